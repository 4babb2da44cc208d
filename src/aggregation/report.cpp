#include "aggregation/report.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "aggregation/lfq.h"
#include "aggregation/normalization.h"
#include "aggregation/protein_fdr.h"
#include "aggregation/protein_inference.h"
#include "aggregation/write_results.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "foundation/yaml_json.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"
#include "spectral_library/store.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::DIAWorkflowSettings;
using foundation::DType;
using foundation::Table;
using peptide_search::column_as_double;
using peptide_search::column_as_int64;

namespace fs = std::filesystem;

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A float64 column; NaN entries are marked missing.
Column float_column(std::vector<double> values) {
  std::vector<std::uint8_t> validity;
  if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
    validity.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) validity[i] = std::isnan(values[i]) ? 0 : 1;
  }
  return Column(ColumnData(std::move(values)), std::move(validity));
}

std::vector<std::uint8_t> mask_where(std::span<const double> values, double wanted) {
  std::vector<std::uint8_t> mask(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) mask[i] = values[i] == wanted ? 1 : 0;
  return mask;
}

// decoy == 0 (a missing decoy is no target).
std::vector<std::uint8_t> target_mask(const Table& rows) {
  return mask_where(column_as_double(rows.column("decoy")), 0.0);
}

// The text of a text column's rows (TypeError for another type).
const std::vector<std::string>& text_values(const Column& column) {
  const auto* v = std::get_if<std::vector<std::string>>(&column.data());
  if (!v) throw TypeError(fmt::format("Expected a text column, got {}", foundation::dtype_name(column.dtype())));
  return *v;
}

// Numeric kinds for concatenation: 0 bool/integers, 1 floats, 2 text,
// 3 a list type (must match exactly).
int dtype_kind(DType t) {
  switch (t) {
    case DType::Bool:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt32:
      return 0;
    case DType::Float32:
    case DType::Float64:
      return 1;
    case DType::Text:
      return 2;
    default:
      return 3;
  }
}

DType common_dtype(const std::string& name, const std::vector<DType>& types) {
  DType first = types.front();
  if (std::all_of(types.begin(), types.end(), [&](DType t) { return t == first; })) return first;
  bool any_float = false, any_other = false, all_f32 = true;
  for (DType t : types) {
    const int k = dtype_kind(t);
    if (k == 1) {
      any_float = true;
      if (t != DType::Float32) all_f32 = false;
    } else if (k != 0) {
      any_other = true;
    }
  }
  if (any_other)
    throw TypeError(fmt::format("Cannot concatenate column {} of types {} and {}", name,
                                foundation::dtype_name(first),
                                foundation::dtype_name(*std::find_if(types.begin(), types.end(),
                                                                     [&](DType t) { return t != first; }))));
  if (any_float) {
    // Integers next to float32 columns: float64 holds both exactly enough.
    bool any_int = std::any_of(types.begin(), types.end(), [](DType t) { return dtype_kind(t) == 0; });
    return all_f32 && !any_int ? DType::Float32 : DType::Float64;
  }
  return DType::Int64;
}

Column cast_column(const Column& column, DType type) {
  if (column.dtype() == type) return column;
  if (type == DType::Float64) {
    return Column(ColumnData(column_as_double(column)), column.validity());
  }
  if (type == DType::Int64) {
    return Column(ColumnData(column_as_int64(column, 0)), column.validity());
  }
  throw TypeError(fmt::format("Cannot convert a {} column to {}", foundation::dtype_name(column.dtype()),
                              foundation::dtype_name(type)));
}

// Distinct present values of a scalar column, counted through its text.
std::size_t count_distinct(const Column& column) {
  if (column.dtype() == DType::Text) {
    const auto& v = text_values(column);
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < v.size(); ++i)
      if (column.is_valid(i)) seen.insert(v[i]);
    return seen.size();
  }
  const auto v = column_as_double(column);
  std::unordered_set<double> seen;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (column.is_valid(i) && !std::isnan(v[i])) seen.insert(v[i]);
  return seen.size();
}

double mean_of(const Column& column) {
  const auto v = column_as_double(column);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (column.is_valid(i) && !std::isnan(v[i])) {
      sum += v[i];
      ++n;
    }
  return n ? sum / static_cast<double>(n) : kMissing;
}

std::vector<int> parse_int_list(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty()) {
      std::size_t used = 0;
      int value = 0;
      try {
        value = std::stoi(piece, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used != piece.size()) throw ValueError(fmt::format("Invalid channel number: {}", piece));
      out.push_back(value);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// ---- Names -----------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>> KARVOST_COLUMN_MAP = {
    {"run", "filename"},
    {"rt_observed", "rt"},
    {"decoy", "is_decoy"},
    {"qval", "precursor_qvalue"},
    {"base_width_rt", "elution_peak_width_rt"},
    {"sequence", "stripped_sequence"},
    {"proteins", "protein_accessions"},
    {"genes", "protein_names"},
    {"pg_qval", "protein_qvalue"},
    {"charge", "precursor_charge"},
    {"weighted_ms1_intensity", "ms1_raw_quantity"},
};

// sum_ms1_intensity is not renamed here: ms1_raw_quantity belongs to
// weighted_ms1_intensity, which the writer's standard map renames.
const std::vector<std::pair<std::string, std::string>> PRECURSOR_REPORT_RENAMES = {
    {"base_width_mobility", "mobility_width"},
    {"isotope_intensity_correlation", "precursor_isotope_correlation"},
    {"cycle_fwhm", "rt_fwhm"},
    {"n_K", "n_lys"},
    {"n_R", "n_arg"},
    {"n_P", "n_pro"},
    {"proba", "precursor_proba"},
    {"pg_master", "protein_group"},
    {"pg", "protein_groups"},
    {"rt", "empirical_rt"},
    {"rt_observed", "rt"},
    {"mobility", "empirical_mobility"},
    {"mobility_observed", "mobility"},
    {"mz", "empirical_mz"},
};

// The 68 names dropped after the renames; the last 15 are the additional
// feature columns of the search.
const std::vector<std::string> PRECURSOR_REPORT_DROPPED = {
    "weighted_mass_deviation", "weighted_mass_error", "n_observations", "intensity_correlation",
    "height_correlation", "intensity_fraction", "height_fraction", "intensity_fraction_weighted",
    "height_fraction_weighted", "f_masked", "fragment_scan_correlation", "template_scan_correlation",
    "fragment_frame_correlation", "top3_frame_correlation", "template_frame_correlation",
    "top_3_ms2_mass_error", "mean_ms2_mass_error", "n_overlapping", "mean_overlapping_intensity",
    "mean_overlapping_mass_error", "rank", "score",
    "mean_observation_score", "sum_b_ion_intensity", "sum_y_ion_intensity", "diff_b_y_ion_intensity",
    "mono_ms1_intensity", "top_ms1_intensity", "mono_ms1_height", "top_ms1_height", "sum_ms1_height",
    "weighted_ms1_height", "isotope_height_correlation", "top3_b_ion_correlation", "top3_y_ion_correlation",
    "_candidate_index", "candidate_index", "original_index", "elution_group_index", "delta_frame_peak",
    "scan_center", "scan_start", "scan_stop", "frame_center", "frame_start", "frame_stop", "channel",
    "valid", "mod_seq_hash", "mod_seq_charge_hash", "theoretical_mobility", "theoretical_mz",
    "theoretical_rt",
    "ms2_mean_intensity_correlation", "ms2_median_correlation", "ms2_correlation_std", "n_fragments_over_95",
    "n_fragments_over_90", "n_fragments_over_80", "n_fragments_over_50", "n_fragments_over_0",
    "hyperscore_intensity", "hyperscore_theoretical_intensity", "hyperscore_inverse_mass_error",
    "log10_b_ion_intensity", "log10_y_ion_intensity", "longest_b_series", "longest_y_series"};

OptimizerParameters optimizer_parameters(const peptide_search::OptimizerMap& optimizers) {
  OptimizerParameters out;
  for (const auto& [type, optimizer] : optimizers)
    if (optimizer) out[type] = optimizer->current_parameter;
  return out;
}

Table rename_columns(const Table& table, const std::vector<std::pair<std::string, std::string>>& renames) {
  std::unordered_map<std::string, std::string> map;
  for (const auto& [from, to] : renames)
    if (table.has_column(from) && !map.count(from)) map.emplace(from, to);
  std::vector<std::string> names;
  names.reserve(table.num_columns());
  std::unordered_set<std::string> seen;
  for (const auto& n : table.column_names()) {
    auto it = map.find(n);
    names.push_back(it == map.end() ? n : it->second);
    if (!seen.insert(names.back()).second)
      throw ValueError(fmt::format("Renaming gives two columns named {}", names.back()));
  }
  Table out;
  for (std::size_t c = 0; c < table.num_columns(); ++c)
    out.add_column(names[c], table.column_ptr(table.column_names()[c]));
  return out;
}

Table concat_tables(const std::vector<Table>& tables) {
  std::vector<const Table*> parts;
  for (const auto& t : tables)
    if (t.num_columns() > 0) parts.push_back(&t);
  if (parts.empty()) return Table();
  bool same = true;
  for (const auto* t : parts) {
    if (t->column_names() != parts.front()->column_names()) {
      same = false;
      break;
    }
    for (std::size_t c = 0; c < t->num_columns(); ++c)
      if (t->column(c).dtype() != parts.front()->column(c).dtype()) same = false;
    if (!same) break;
  }
  if (same) {
    std::vector<Table> copies;
    copies.reserve(parts.size());
    for (const auto* t : parts) copies.push_back(*t);
    return Table::concat(copies);
  }
  // Union of the columns in first-seen order, each at a common type.
  std::vector<std::string> names;
  std::unordered_map<std::string, std::vector<DType>> types;
  for (const auto* t : parts)
    for (const auto& n : t->column_names()) {
      auto [it, inserted] = types.try_emplace(n);
      if (inserted) names.push_back(n);
      it->second.push_back(t->dtype(n));
    }
  Table out;
  for (const auto& n : names) {
    const DType type = common_dtype(n, types.at(n));
    std::vector<Column> cast;
    cast.reserve(parts.size());
    for (const auto* t : parts)
      cast.push_back(t->has_column(n) ? cast_column(t->column(n), type) : Column::nulls(type, t->num_rows()));
    std::vector<const Column*> ptrs;
    for (const auto& c : cast) ptrs.push_back(&c);
    out.add_column(n, Column::concat(ptrs));
  }
  return out;
}

// ---- Report column specification -------------------------------------------

fs::path report_spec_path() { return foundation::data_dir() / "consts" / std::string(REPORT_SPEC_FILE); }

ColumnSpecs load_column_specs(const std::optional<fs::path>& path) {
  const fs::path file = path ? *path : report_spec_path();
  const auto tree = foundation::load_yaml(file);
  if (!tree.is_object())
    throw ValueError(fmt::format("The report column specification {} must be a mapping", file.string()));
  ColumnSpecs specs;
  specs.reserve(tree.size());
  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) throw ValueError(fmt::format("Column specification of {} must be a mapping", name));
    for (const char* key : {"type", "description", "fragment_level"})
      if (!entry.contains(key)) throw ValueError(fmt::format("Column specification of {} lacks '{}'", name, key));
    ColumnSpec spec;
    const auto& type = entry.at("type");
    const std::string type_name = type.is_string() ? type.get<std::string>() : type.dump();
    if (type_name == "int") {
      spec.type = ColumnType::Int;
    } else if (type_name == "float") {
      spec.type = ColumnType::Float;
    } else if (type_name == "str") {
      spec.type = ColumnType::Str;
    } else if (type_name == "bool") {
      spec.type = ColumnType::Bool;
    } else {
      throw ValueError(fmt::format("Unknown type {} of column {}: expected int, float, str or bool", type_name, name));
    }
    if (!entry.at("description").is_string())
      throw ValueError(fmt::format("Description of column {} must be text", name));
    if (!entry.at("fragment_level").is_boolean())
      throw ValueError(fmt::format("fragment_level of column {} must be true or false", name));
    spec.description = entry.at("description").get<std::string>();
    spec.fragment_level = entry.at("fragment_level").get<bool>();
    specs.emplace_back(name, std::move(spec));
  }
  return specs;
}

Table drop_unknown_columns(const Table& table, const std::optional<fs::path>& spec_path) {
  const auto specs = load_column_specs(spec_path);
  std::unordered_set<std::string> known;
  for (const auto& [name, spec] : specs) known.insert(name);
  known.insert("precursor_index");
  std::vector<std::string> keep;
  for (const auto& n : table.column_names())
    if (known.count(n)) keep.push_back(n);
  return table.select(keep);
}

// ---- Precursor rows and protein groups ---------------------------------------

Table aggregate_precursor_tables(const std::string& inference_strategy, const std::string& group_level, double fdr,
                                 const std::vector<Table>& precursor_tables, bool keep_decoys,
                                 ProteinGroupClassifier* classifier) {
  if (precursor_tables.empty()) throw ValueError("No PSMs found, can't continue");
  log::info("Aggregating {} PSM dataframes", precursor_tables.size());
  Table rows = concat_tables(precursor_tables);
  log::info("Inferering protein groups");

  if (rows.has_column("mods") && rows.has_column("mod_sites")) {
    for (const char* name : {"mods", "mod_sites"}) {
      const Column& col = rows.column(name);
      std::vector<std::string> text(col.size());
      for (std::size_t i = 0; i < col.size(); ++i) {
        if (!col.is_valid(i)) continue;
        text[i] = col.dtype() == DType::Text ? text_values(col)[i] : col.cell_text(i);
      }
      rows.add_column(name, std::move(text));
    }
  }

  if (rows.empty()) {
    log::error("combined psm file is empty, can't continue");
    throw ValueError("combined psm file is empty, can't continue");
  }

  if (inference_strategy == "library") {
    rows.add_column("pg", rows.column_ptr(group_level));
    rows.add_column("pg_master", rows.column_ptr(group_level));
    log::debug("Inference strategy: library. Using library grouping for protein inference");
  } else if (inference_strategy == "maximum_parsimony") {
    rows = group_proteins(rows, group_level, "decoy", false);
    log::debug("Inference strategy: maximum_parsimony. Using maximum parsimony for protein inference");
  } else if (inference_strategy == "heuristic") {
    rows = group_proteins(rows, group_level, "decoy", true);
    log::debug("Inference strategy: heuristic. Using maximum parsimony with grouping for protein inference");
  } else {
    throw ValueError(fmt::format("Unknown inference strategy: {}. Valid options are 'library',  "
                                 "'maximum_parsimony' and 'heuristic'",
                                 inference_strategy));
  }

  log::info("Performing protein FDR filtering at {}%", format_float(fdr * 100.0));
  // The protein-group FDR reads a few columns: it runs on those alone, with
  // each row's position, so that the wide rows are copied once, straight
  // into their final order.
  const std::string position_column = "_aggregation_row_position";
  Table slim;
  for (const std::string& name : {std::string("pg"), std::string("decoy"), std::string("precursor_index"),
                                 std::string("proba"), std::string("run"), std::string("proteins"),
                                 std::string("genes"), std::string("sequence"), std::string("modified_sequence"),
                                 group_level})
    if (rows.has_column(name) && !slim.has_column(name)) slim.add_column(name, rows.column_ptr(name));
  {
    std::vector<std::int64_t> position(rows.num_rows());
    for (std::size_t i = 0; i < position.size(); ++i) position[i] = static_cast<std::int64_t>(i);
    slim.add_column(position_column, std::move(position));
  }
  const Table scored = classifier ? perform_protein_fdr(slim, *classifier) : perform_protein_fdr(slim);

  // Rows whose group passes (a missing q-value does not), and of those the
  // targets unless decoys are kept, in the order the FDR step gives.
  const Column& q = scored.column("pg_qval");
  const auto qv = column_as_double(q);
  const auto decoy = column_as_double(scored.column("decoy"));
  const auto position = scored.values<std::int64_t>(position_column);
  std::vector<std::int64_t> order;
  std::vector<double> kept_q;
  std::unordered_set<std::string_view> groups;
  std::unordered_set<std::int64_t> precursors;
  const Column& pg_col = scored.column("pg");
  const auto* pg_text = std::get_if<std::vector<std::string>>(&pg_col.data());
  const auto pidx = column_as_int64(scored.column("precursor_index"));
  for (std::size_t i = 0; i < qv.size(); ++i) {
    const bool pass = q.is_valid(i) && qv[i] <= fdr;
    const bool target = decoy[i] == 0.0;
    if (pass && (keep_decoys || target)) {
      order.push_back(position[i]);
      kept_q.push_back(qv[i]);
    }
    if (pass && target) {
      if (pg_text && pg_col.is_valid(i)) groups.insert((*pg_text)[i]);
      precursors.insert(pidx[i]);
    }
  }
  Table out = rows.take(order);
  out.add_column("pg_qval", std::move(kept_q));
  log::info("DIA search output aggregated: {} unique protein groups and {} unique precursors identified",
            pg_text ? groups.size() : count_distinct(out.column("pg")), precursors.size());
  return out;
}

// ---- Statistics ----------------------------------------------------------------

std::vector<int> stat_channels(const std::string& channel_filter, bool multiplexing,
                               const std::string& target_channels) {
  std::vector<int> channels = channel_filter.empty() ? std::vector<int>{0} : parse_int_list(channel_filter);
  std::set<int> set(channels.begin(), channels.end());
  if (multiplexing) {
    const auto targets = parse_int_list(target_channels);
    std::set<int> wanted(targets.begin(), targets.end());
    std::set<int> both;
    std::set_intersection(set.begin(), set.end(), wanted.begin(), wanted.end(), std::inserter(both, both.end()));
    set = std::move(both);
  }
  return {set.begin(), set.end()};
}

Table build_run_stat_df(const OptimizerParameters& optimizers, const std::string& run_name,
                        const Table& run_targets, const std::vector<int>& channels) {
  std::vector<std::string> runs;
  std::vector<std::int64_t> precursors, proteins;
  std::vector<double> fwhm_rt, fwhm_mobility;
  const std::vector<double> channel_of_row =
      run_targets.has_column("channel") ? column_as_double(run_targets.column("channel"))
                                        : std::vector<double>(run_targets.num_rows(), 0.0);
  for (int channel : channels) {
    const Table rows = run_targets.filter(mask_where(channel_of_row, static_cast<double>(channel)));
    runs.push_back(run_name);
    precursors.push_back(static_cast<std::int64_t>(rows.num_rows()));
    proteins.push_back(rows.has_column("pg") ? static_cast<std::int64_t>(count_distinct(rows.column("pg"))) : 0);
    fwhm_rt.push_back(rows.has_column("cycle_fwhm") ? mean_of(rows.column("cycle_fwhm")) : kMissing);
    fwhm_mobility.push_back(rows.has_column("mobility_fwhm") ? mean_of(rows.column("mobility_fwhm")) : kMissing);
  }
  Table out;
  out.add_column("run", std::move(runs));
  out.add_column("precursors", std::move(precursors));
  out.add_column("proteins", std::move(proteins));
  out.add_column("fwhm_rt", float_column(std::move(fwhm_rt)));
  out.add_column("fwhm_mobility", float_column(std::move(fwhm_mobility)));
  for (const char* type : {"rt", "ms1", "ms2", "mobility"}) {
    auto it = optimizers.find(type);
    out.add_column(std::string(type) + "_error",
                   float_column(std::vector<double>(channels.size(), it == optimizers.end() ? kMissing : it->second)));
  }
  return out;
}

Table build_stat_df(const std::string& channel_filter, bool multiplexing, const std::string& target_channels,
                    const std::vector<std::string>& run_names, const Table& precursors,
                    const std::vector<OptimizerParameters>& optimizers) {
  log::info("Building search statistics");
  const auto channels = stat_channels(channel_filter, multiplexing, target_channels);
  if (run_names.size() != optimizers.size())
    throw ValueError(fmt::format("Got {} run names and {} optimizer maps", run_names.size(), optimizers.size()));
  std::vector<std::string> wanted;
  for (const char* name : {"run", "channel", "pg", "cycle_fwhm", "mobility_fwhm", "decoy"})
    if (precursors.has_column(name)) wanted.push_back(name);
  const Table targets = precursors.select(wanted).filter(target_mask(precursors));
  // Row positions of each run's target rows, in row order.
  std::unordered_map<std::string_view, std::vector<std::int64_t>> rows_by_run;
  const auto& runs = text_values(targets.column("run"));
  for (std::size_t i = 0; i < runs.size(); ++i) rows_by_run[runs[i]].push_back(static_cast<std::int64_t>(i));
  std::vector<Table> parts;
  for (std::size_t i = 0; i < run_names.size(); ++i) {
    auto it = rows_by_run.find(run_names[i]);
    const Table run_rows = it == rows_by_run.end() ? targets.slice(0, 0) : targets.take(it->second);
    parts.push_back(build_run_stat_df(optimizers[i], run_names[i], run_rows, channels));
  }
  Table out = concat_tables(parts);
  if (out.num_columns() == 0) out = build_run_stat_df({}, "", Table(), {});
  return out;
}

// ---- Quantities ----------------------------------------------------------------

std::map<std::string, Table> build_lfq_tables(std::size_t min_nonnan, std::size_t num_samples_quadratic,
                                              bool peptide_level_lfq, bool normalize_lfq,
                                              std::size_t min_k_fragments, double min_correlation,
                                              const std::vector<std::string>& run_names,
                                              const std::vector<Table>& fragment_tables, const Table& precursors) {
  log::debug("Performing label free quantification");
  std::map<std::string, Table> matrices;
  std::vector<std::string> wanted;
  for (const char* name : {"precursor_index", "pg", "modified_sequence"})
    if (precursors.has_column(name)) wanted.push_back(name);
  const Table targets = precursors.select(wanted).filter(target_mask(precursors));
  const auto all = accumulate_frag_df(targets, run_names, fragment_tables);

  const auto by_precursor =
      filter_frag_df(all.intensity, all.correlation, min_correlation, min_k_fragments, "precursor_index");
  if (!by_precursor.intensity.empty()) {
    Table m = lfq(by_precursor.intensity, num_samples_quadratic, min_nonnan, normalize_lfq, "precursor_index",
                  "fragment_id");
    matrices.emplace("precursor.matrix", rename_columns(m, {{"pg", "precursor_index"}}));
  }
  if (peptide_level_lfq) {
    const auto by_peptide =
        filter_frag_df(all.intensity, all.correlation, min_correlation, min_k_fragments, "modified_sequence");
    if (!by_peptide.intensity.empty())
      matrices.emplace("peptide.matrix", lfq(by_peptide.intensity, num_samples_quadratic, min_nonnan,
                                             normalize_lfq, "modified_sequence", "fragment_id"));
  }
  return matrices;
}

namespace {

// Per precursor row, its run's value in a matrix keyed by an integer column
// (missing when the key is absent from the matrix).
std::vector<double> matrix_values_by_int_key(const Table& matrix, const std::string& key,
                                             const std::vector<std::string>& run_names, const Table& rows,
                                             const std::string& row_key) {
  std::unordered_map<std::int64_t, std::size_t> row_of;
  const auto keys = column_as_int64(matrix.column(key));
  for (std::size_t i = 0; i < keys.size(); ++i) row_of.emplace(keys[i], i);
  std::vector<std::vector<double>> cols;
  for (const auto& r : run_names)
    cols.push_back(matrix.has_column(r) ? column_as_double(matrix.column(r)) : std::vector<double>(keys.size(), 0.0));
  std::unordered_map<std::string, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  const auto row_keys = column_as_int64(rows.column(row_key), std::numeric_limits<std::int64_t>::min());
  const auto& runs = text_values(rows.column("run"));
  std::vector<double> out(rows.num_rows(), kMissing);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto m = row_of.find(row_keys[i]);
    auto r = run_index.find(runs[i]);
    if (m != row_of.end() && r != run_index.end()) out[i] = cols[r->second][m->second];
  }
  return out;
}

std::vector<double> matrix_values_by_text_key(const Table& matrix, const std::string& key,
                                              const std::vector<std::string>& run_names, const Table& rows,
                                              const std::string& row_key) {
  std::unordered_map<std::string_view, std::size_t> row_of;
  const auto& keys = text_values(matrix.column(key));
  for (std::size_t i = 0; i < keys.size(); ++i) row_of.emplace(keys[i], i);
  std::vector<std::vector<double>> cols;
  for (const auto& r : run_names)
    cols.push_back(matrix.has_column(r) ? column_as_double(matrix.column(r)) : std::vector<double>(keys.size(), 0.0));
  std::unordered_map<std::string_view, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  const Column& row_key_col = rows.column(row_key);
  const auto& row_keys = text_values(row_key_col);
  const auto& runs = text_values(rows.column("run"));
  std::vector<double> out(rows.num_rows(), kMissing);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!row_key_col.is_valid(i)) continue;
    auto m = row_of.find(row_keys[i]);
    auto r = run_index.find(runs[i]);
    if (m != row_of.end() && r != run_index.end()) out[i] = cols[r->second][m->second];
  }
  return out;
}

// The target rows with ms2_quantity as (pg, precursor_index) x runs, rows in
// ascending (pg, precursor_index) order, the first value where a pair
// repeats in a run; a run without a value is a column of missing values.
Table protein_group_input(const Table& rows, const std::vector<std::string>& run_names) {
  const Column& q = rows.column("ms2_quantity");
  const auto qv = column_as_double(q);
  const auto decoy = column_as_double(rows.column("decoy"));
  const Column& pg_col = rows.column("pg");
  const auto& pg = text_values(pg_col);
  const auto pidx = column_as_int64(rows.column("precursor_index"));
  const auto& runs = text_values(rows.column("run"));
  std::unordered_map<std::string_view, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < qv.size(); ++i)
    if (decoy[i] == 0.0 && q.is_valid(i) && !std::isnan(qv[i]) && pg_col.is_valid(i) &&
        run_index.count(runs[i]))
      picked.push_back(i);
  if (picked.empty()) return Table();
  std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
    if (pg[a] != pg[b]) return pg[a] < pg[b];
    return pidx[a] < pidx[b];
  });
  std::vector<std::string> out_pg;
  std::vector<std::int64_t> out_pidx;
  std::vector<std::vector<double>> values(run_names.size());
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const std::size_t i = picked[k];
    if (out_pg.empty() || out_pg.back() != pg[i] || out_pidx.back() != pidx[i]) {
      out_pg.push_back(pg[i]);
      out_pidx.push_back(pidx[i]);
      for (auto& v : values) v.push_back(kMissing);
    }
    double& cell = values[run_index.at(runs[i])].back();
    if (std::isnan(cell)) cell = qv[i];
  }
  Table out;
  out.add_column("pg", std::move(out_pg));
  out.add_column("precursor_index", std::move(out_pidx));
  for (std::size_t r = 0; r < run_names.size(); ++r) out.add_column(run_names[r], float_column(std::move(values[r])));
  return out;
}

}  // namespace

// ---- Match-between-runs library ------------------------------------------------

void build_mbr_library(const fs::path& output_folder, const Table& precursors, const DIAWorkflowSettings& settings,
                       const MbrLibraryWriter& writer) {
  std::optional<fs::path> base_library;
  std::unique_ptr<spectral_library::LibraryStore> store;
  if (settings.library.generate) {
    base_library = output_folder / "base_spectral_library.ddb";
  } else if (!settings.library.library_file) {
    log::error("Cannot build MBR library: no library file specified");
    return;
  }
  log::info("Writing MBR spectral library");
  const Table targets = precursors.filter(target_mask(precursors));
  if (targets.empty()) {
    log::warning("No precursors found, skipping library building");
    return;
  }
  if (!writer) {
    log::warning("No match-between-runs library writer is available; {} is not written",
                 (output_folder / "spectral_library.mbr.ddb").string());
    return;
  }
  if (!base_library) {
    const fs::path& file = *settings.library.library_file;
    if (!fs::exists(file)) {
      log::error("Cannot build MBR library: library file {} not found", file.string());
      return;
    }
    store = std::make_unique<spectral_library::LibraryStore>(file, /*read_only=*/true);
  }
  writer(MbrLibraryRequest{.precursors = targets,
                           .output_path = output_folder / "spectral_library.mbr.ddb",
                           .base_library = base_library,
                           .store = store.get(),
                           .settings = settings});
  log::info("MBR spectral library written to disk");
}

// ---- Fragment report -------------------------------------------------------------

namespace {

// One cell of a scalar numeric column as a double / an integer (missing as
// NaN / 0; the caller checks validity where it matters).
double double_at(const Column& c, std::size_t row) {
  if (!c.is_valid(row)) return kMissing;
  switch (c.dtype()) {
    case DType::Bool: return static_cast<double>(std::get<std::vector<std::uint8_t>>(c.data())[row]);
    case DType::Int32: return static_cast<double>(std::get<std::vector<std::int32_t>>(c.data())[row]);
    case DType::Int64: return static_cast<double>(std::get<std::vector<std::int64_t>>(c.data())[row]);
    case DType::UInt32: return static_cast<double>(std::get<std::vector<std::uint32_t>>(c.data())[row]);
    case DType::Float32: return static_cast<double>(std::get<std::vector<float>>(c.data())[row]);
    case DType::Float64: return std::get<std::vector<double>>(c.data())[row];
    default: throw TypeError(fmt::format("Expected a numeric column, got {}", foundation::dtype_name(c.dtype())));
  }
}

std::int64_t int_at(const Column& c, std::size_t row) {
  switch (c.dtype()) {
    case DType::Bool: return std::get<std::vector<std::uint8_t>>(c.data())[row];
    case DType::Int32: return std::get<std::vector<std::int32_t>>(c.data())[row];
    case DType::Int64: return std::get<std::vector<std::int64_t>>(c.data())[row];
    case DType::UInt32: return std::get<std::vector<std::uint32_t>>(c.data())[row];
    case DType::Float32: return static_cast<std::int64_t>(std::get<std::vector<float>>(c.data())[row]);
    case DType::Float64: return static_cast<std::int64_t>(std::get<std::vector<double>>(c.data())[row]);
    default: throw TypeError(fmt::format("Expected a numeric column, got {}", foundation::dtype_name(c.dtype())));
  }
}

// A row of one of the fragment tables.
struct RowRef {
  std::uint32_t table;
  std::uint32_t row;
};

// The output column `name` at the referenced rows, at the common type of the
// tables' columns of that name (missing where a table lacks it).
Column gather_rows(const std::vector<Table>& tables, const std::string& name, const std::vector<RowRef>& refs) {
  std::vector<DType> types;
  for (const auto& t : tables)
    if (t.has_column(name)) types.push_back(t.dtype(name));
  if (types.empty()) return Column::nulls(DType::Float64, refs.size());
  const DType type = common_dtype(name, types);
  const std::size_t m = refs.size();
  std::vector<const Column*> source(tables.size(), nullptr);
  for (std::size_t t = 0; t < tables.size(); ++t)
    if (tables[t].has_column(name)) source[t] = &tables[t].column(name);
  std::vector<std::uint8_t> valid(m, 1);
  auto fill = [&](auto& out, auto get) {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t k) {
      const Column* c = source[refs[k].table];
      if (!c || !c->is_valid(refs[k].row)) {
        valid[k] = 0;
        return;
      }
      out[k] = get(*c, refs[k].row);
    });
  };
  ColumnData data;
  switch (type) {
    case DType::Bool:
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32:
    case DType::Text: {
      // One type throughout (common_dtype widens mixed ones).
      std::visit(
          [&](const auto& first) {
            using V = std::decay_t<decltype(first)>;
            if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::vector<std::int32_t>> ||
                          std::is_same_v<V, std::vector<std::uint32_t>> || std::is_same_v<V, std::vector<float>> ||
                          std::is_same_v<V, std::vector<std::string>>) {
              V out(m);
              fill(out, [](const Column& c, std::size_t row) { return std::get<V>(c.data())[row]; });
              data = std::move(out);
            }
          },
          Column::nulls(type, 0).data());
      break;
    }
    case DType::Int64: {
      std::vector<std::int64_t> out(m);
      fill(out, [](const Column& c, std::size_t row) { return int_at(c, row); });
      data = std::move(out);
      break;
    }
    case DType::Float64: {
      std::vector<double> out(m);
      fill(out, [](const Column& c, std::size_t row) { return double_at(c, row); });
      data = std::move(out);
      break;
    }
    default:
      throw TypeError(fmt::format("The fragment report cannot hold the list column {}", name));
  }
  if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
  return Column(std::move(data), std::move(valid));
}

}  // namespace

Table convert_to_standard_report(const std::vector<Table>& fragment_tables, const std::optional<fs::path>& spec_path) {
  std::vector<Table> tables;
  for (const auto& t : fragment_tables)
    if (t.num_columns() > 0) tables.push_back(rename_columns(t, KARVOST_COLUMN_MAP));
  if (tables.empty()) return Table();
  for (const auto& t : tables)
    for (const char* name : {"precursor_index", "fragment_id", "correlation", "intensity", "mz_observed", "filename"})
      if (!t.has_column(name)) throw KeyError(fmt::format("Column not found: {}", name));

  // The report's columns, in the order the steps give them: the renamed
  // fragment columns (fragment_id becoming text in its place), then the
  // pieces of the fragment text, the ion, its mean correlation and the two
  // copies; restricted to the report column file and precursor_index.
  std::vector<std::string> schema;
  {
    std::unordered_set<std::string> seen;
    for (const auto& t : tables)
      for (const auto& n : t.column_names())
        if (seen.insert(n).second) schema.push_back(n);
    for (const char* n : {"fragment_ion_type", "number", "charge", "loss", "fragment_ion", "correlation_mean",
                          "fragment_peak_area", "fragment_mz"})
      if (seen.insert(n).second) schema.push_back(n);
  }
  std::unordered_set<std::string> known;
  for (const auto& [name, spec] : load_column_specs(spec_path)) known.insert(name);
  known.insert("precursor_index");
  std::vector<std::string> columns;
  for (const auto& n : schema)
    if (known.count(n) && n != "fragment_ion" && n != "fragment_ion_type") columns.push_back(n);

  std::vector<const Column*> precursor_col, id_col;
  for (const auto& t : tables) {
    precursor_col.push_back(&t.column("precursor_index"));
    id_col.push_back(&t.column("fragment_id"));
  }

  // The ion of a row: fragment type and number (all its charges and losses).
  auto ion_of = [](std::int64_t id) {
    const auto u = static_cast<std::uint32_t>(id);
    return static_cast<std::uint32_t>(((u >> 14) & 7u) * 64u + ((u >> 8) & 63u));
  };

  // Mean correlation of every (precursor, ion) over all rows of all runs.
  // Precursors get dense slots (consecutive rows mostly share one); each slot
  // holds its few ions with their sums.
  struct IonSum {
    std::uint32_t ion;
    double sum;
    std::size_t n;
  };
  std::unordered_map<std::int64_t, std::uint32_t> slot_of;
  std::vector<std::vector<IonSum>> sums;
  auto slot_for = [&](std::int64_t precursor) {
    auto [it, inserted] = slot_of.try_emplace(precursor, static_cast<std::uint32_t>(sums.size()));
    if (inserted) sums.emplace_back();
    return it->second;
  };
  auto find_ion = [](std::vector<IonSum>& ions, std::uint32_t ion) -> IonSum& {
    for (auto& e : ions)
      if (e.ion == ion) return e;
    ions.push_back({ion, 0.0, 0});
    return ions.back();
  };
  // Per table: slot of every row (-1 without a precursor).
  std::vector<std::vector<std::int32_t>> row_slot(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Column& p = tables[t].column("precursor_index");
    const Column& f = tables[t].column("fragment_id");
    const Column& c = tables[t].column("correlation");
    const std::size_t rows = tables[t].num_rows();
    auto& slots = row_slot[t];
    slots.assign(rows, -1);
    std::int64_t last_precursor = 0;
    std::int32_t last_slot = -1;
    for (std::size_t i = 0; i < rows; ++i) {
      if (!p.is_valid(i)) continue;
      const std::int64_t precursor = int_at(p, i);
      if (last_slot < 0 || precursor != last_precursor) {
        last_precursor = precursor;
        last_slot = static_cast<std::int32_t>(slot_for(precursor));
      }
      slots[i] = last_slot;
      IonSum& e = find_ion(sums[static_cast<std::size_t>(last_slot)], ion_of(int_at(f, i)));
      const double v = double_at(c, i);
      if (!std::isnan(v)) {
        e.sum += v;
        ++e.n;
      }
    }
  }
  auto mean_at = [&](std::size_t t, std::size_t i) {
    auto& ions = sums[static_cast<std::size_t>(row_slot[t][i])];
    const std::uint32_t ion = ion_of(int_at(*id_col[t], i));
    for (const auto& e : ions)
      if (e.ion == ion) return e.n ? e.sum / static_cast<double>(e.n) : kMissing;
    return kMissing;
  };

  // Files in ascending text order (rows without a file name last); the rows
  // of each file in table order.
  std::map<std::string, std::vector<RowRef>> by_file;
  std::vector<RowRef> no_file;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Column& col = tables[t].column("filename");
    const auto& files = text_values(col);
    std::vector<RowRef>* bucket = nullptr;
    const std::string* last = nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (row_slot[t][i] < 0) continue;  // no precursor: no mean to join, no row
      if (!col.is_valid(i)) {
        no_file.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
        continue;
      }
      if (!last || *last != files[i]) {
        last = &files[i];
        bucket = &by_file[files[i]];
      }
      bucket->push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<std::pair<const std::string*, std::vector<RowRef>*>> files;
  for (auto& [name, refs] : by_file) files.emplace_back(&name, &refs);
  files.emplace_back(nullptr, &no_file);

  // Per file: by precursor, then descending mean correlation (missing last),
  // then row order; the first MAX_N_FRAGMENTS rows of each precursor stay.
  struct Keyed {
    std::int64_t precursor;
    double mean;
    RowRef ref;
  };
  std::vector<std::vector<Keyed>> kept_of_file(files.size());
  tbb::parallel_for(std::size_t{0}, files.size(), [&](std::size_t fi) {
    const auto& refs = *files[fi].second;
    std::vector<Keyed> rows(refs.size());
    for (std::size_t k = 0; k < refs.size(); ++k) {
      const auto& r = refs[k];
      rows[k] = {int_at(*precursor_col[r.table], r.row), mean_at(r.table, r.row), r};
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Keyed& a, const Keyed& b) {
      if (a.precursor != b.precursor) return a.precursor < b.precursor;
      const bool an = std::isnan(a.mean), bn = std::isnan(b.mean);
      if (an || bn) return !an && bn;
      return a.mean > b.mean;
    });
    auto& kept = kept_of_file[fi];
    std::size_t run_length = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      run_length = k > 0 && rows[k].precursor == rows[k - 1].precursor ? run_length + 1 : 1;
      if (run_length <= MAX_N_FRAGMENTS) kept.push_back(rows[k]);
    }
  });
  // The row lists go; the names stay (the output points at them).
  for (auto& f : files) std::vector<RowRef>().swap(*f.second);

  std::vector<RowRef> refs;
  std::vector<double> means;
  std::vector<std::uint32_t> file_of;  // index into `files`
  {
    std::size_t m = 0;
    for (const auto& k : kept_of_file) m += k.size();
    refs.reserve(m);
    means.reserve(m);
    file_of.reserve(m);
    for (std::size_t fi = 0; fi < kept_of_file.size(); ++fi) {
      for (const auto& k : kept_of_file[fi]) {
        refs.push_back(k.ref);
        means.push_back(k.mean);
        file_of.push_back(static_cast<std::uint32_t>(fi));
      }
      std::vector<Keyed>().swap(kept_of_file[fi]);
    }
  }
  const std::size_t m = refs.size();

  Table out;
  for (const auto& name : columns) {
    if (name == "fragment_id" || name == "number" || name == "charge" || name == "loss") {
      // Each distinct fragment id is decoded once (ids hold 18 bits); an id
      // of an unknown type or loss fails the report.
      constexpr std::uint32_t kIdMask = (1u << 18) - 1;
      std::vector<std::int32_t> slot(kIdMask + 1, -1);
      std::vector<std::string> texts;
      std::vector<std::uint32_t> id_of(m);
      for (std::size_t k = 0; k < m; ++k) {
        const auto id = static_cast<std::uint32_t>(int_at(*id_col[refs[k].table], refs[k].row)) & kIdMask;
        id_of[k] = id;
        if (slot[id] >= 0) continue;
        slot[id] = static_cast<std::int32_t>(texts.size());
        const std::string full = foundation::decode_fragment_id(id);
        if (name == "fragment_id") texts.push_back(full);
        else if (name == "number") texts.push_back(std::to_string((id >> 8) & 63u));
        else if (name == "charge") texts.push_back(std::to_string((id >> 4) & 15u));
        else texts.push_back(std::string(foundation::encoded_loss_type_to_string(id & 15u)));
      }
      std::vector<std::string> text(m);
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t k) { text[k] = texts[static_cast<std::size_t>(slot[id_of[k]])]; });
      out.add_column(name, std::move(text));
    } else if (name == "filename") {
      std::vector<std::string> text(m);
      std::vector<std::uint8_t> valid(m, 1);
      tbb::parallel_for(std::size_t{0}, m, [&](std::size_t k) {
        const std::string* file = files[file_of[k]].first;
        if (file) text[k] = *file;
        else valid[k] = 0;
      });
      if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
      out.add_column(name, Column(ColumnData(std::move(text)), std::move(valid)));
    } else if (name == "correlation_mean") {
      out.add_column(name, float_column(means));
    } else {
      const std::string source = name == "fragment_peak_area" ? "intensity"
                                 : name == "fragment_mz"      ? "mz_observed"
                                                              : name;
      Column col = gather_rows(tables, source, refs);
      if (name == "is_decoy") {
        const auto dv = column_as_double(col);
        std::vector<std::uint8_t> flags(dv.size());
        for (std::size_t i = 0; i < dv.size(); ++i) flags[i] = dv[i] != 0.0 && !std::isnan(dv[i]) ? 1 : 0;
        col = Column(ColumnData(std::move(flags)), col.validity());
      }
      out.add_column(name, std::move(col));
    }
  }
  return out;
}

// ---- Precursor report ----------------------------------------------------------------

Table revise_precursor_df_columns(const Table& precursors) {
  Table out = rename_columns(precursors, PRECURSOR_REPORT_RENAMES);
  for (const auto& name : PRECURSOR_REPORT_DROPPED)
    if (out.has_column(name)) out.drop_column(name);
  return out;
}

// ---- build --------------------------------------------------------------------------------

ReportTables build(const DIAWorkflowSettings& settings, const fs::path& output_folder,
                   std::vector<Table>& precursor_tables, std::vector<Table>& fragment_tables,
                   const std::vector<std::string>& run_names, const std::vector<OptimizerParameters>& optimizers,
                   std::string_view protein_quantity_level, const BuildOptions& options) {
  if (protein_quantity_level != "precursor")
    throw ValueError("Only precursor-level protein quantification is currently supported.");
  log::info("Processing search outputs");
  const std::size_t runs = run_names.size();
  if (precursor_tables.size() != runs || fragment_tables.size() != runs || optimizers.size() != runs)
    throw ValueError("Number of psm_dfs, frag_dfs and optimization_managers must be equal to the number of rawfiles");
  // Runs are told apart by name everywhere below (matrix columns, the
  // statistics, the report rows): two runs of one name would be merged.
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& name : run_names)
      if (!seen.insert(name).second)
        throw ValueError(fmt::format("Run names must be unique, but {} names two runs (runs are named by their "
                                     "file stem; rename one of the files)",
                                     name));
  }
  tbb::parallel_for(std::size_t{0}, 2 * runs, [&](std::size_t k) {
    Table& t = k < runs ? precursor_tables[k] : fragment_tables[k - runs];
    const std::string& name = run_names[k % runs];
    if (t.num_columns() > 0) t.add_column("run", std::vector<std::string>(t.num_rows(), name));
  });

  const auto& fdr = settings.fdr;
  Table rows = aggregate_precursor_tables(fdr.inference_strategy, fdr.group_level, fdr.fdr, precursor_tables,
                                          fdr.keep_decoys, options.protein_fdr_classifier);
  // Without a single target left every report would be empty; an analysis
  // that ends so must not look like a success.
  {
    const auto decoy = column_as_double(rows.column("decoy"));
    if (std::none_of(decoy.begin(), decoy.end(), [](double d) { return d == 0.0; }))
      throw ValueError(fmt::format("No target precursor passed the protein-group FDR of {}%; there is nothing "
                                   "to report",
                                   format_float(fdr.fdr * 100.0)));
  }

  ReportTables result;
  result.stats = build_stat_df(settings.search.channel_filter, settings.multiplexing.enabled,
                               settings.multiplexing.target_channels, run_names, rows, optimizers);

  const auto& out = settings.output;
  result.matrices = build_lfq_tables(static_cast<std::size_t>(out.min_nonnan),
                                     static_cast<std::size_t>(out.num_samples_quadratic), out.peptide_level_lfq,
                                     out.normalize_lfq, static_cast<std::size_t>(out.min_k_fragments),
                                     out.min_correlation, run_names, fragment_tables, rows);

  auto precursor_matrix = result.matrices.find("precursor.matrix");
  if (precursor_matrix != result.matrices.end() && !precursor_matrix->second.empty()) {
    rows.add_column("ms2_raw_quantity",
                    float_column(matrix_values_by_int_key(precursor_matrix->second, "precursor_index", run_names,
                                                          rows, "precursor_index")));
    rows = normalize_precursor_quantities(rows, "ms2_raw_quantity", "ms2_quantity", fdr.fdr, 4096, 3.0, 0.4);
  } else {
    log::warning("Failed to calculate precursor ms2 quantities");
  }

  if (settings.general.save_mbr_library)
    build_mbr_library(output_folder, rows, settings, options.mbr_library_writer);

  result.fragments = convert_to_standard_report(fragment_tables, options.spec_path);

  if (rows.has_column("ms2_quantity")) {
    const Table input = protein_group_input(rows, run_names);
    if (!input.empty()) {
      Table pg_matrix = lfq(input, static_cast<std::size_t>(out.num_samples_quadratic),
                            static_cast<std::size_t>(out.min_nonnan), out.normalize_lfq, "pg", "precursor_index");
      rows.add_column("protein_quantity", float_column(matrix_values_by_text_key(pg_matrix, "pg", run_names, rows, "pg")));
      result.matrices["pg.matrix"] = std::move(pg_matrix);
    }
  }

  result.precursors = revise_precursor_df_columns(rows);
  return result;
}

}  // namespace karvost::aggregation
