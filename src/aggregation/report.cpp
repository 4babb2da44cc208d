#include "aggregation/report.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <exception>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "aggregation/lfq.h"
#include "aggregation/normalization.h"
#include "aggregation/protein_fdr.h"
#include "aggregation/protein_inference.h"
#include "aggregation/float_text.h"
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

// Read access to the rows of a text column, plain or dictionary-encoded
// (TypeError for another type).
class TextColumn {
 public:
  explicit TextColumn(const Column& column) : column_(column) {
    if (column.dtype() != DType::Text)
      throw TypeError(fmt::format("Expected a text column, got {}", foundation::dtype_name(column.dtype())));
  }
  const std::string& operator[](std::size_t i) const { return column_.text_at(i); }
  std::size_t size() const noexcept { return column_.size(); }

 private:
  const Column& column_;
};

TextColumn text_values(const Column& column) { return TextColumn(column); }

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

// The union of the parts' columns in first-seen order, with the types each
// column has in the parts that hold it.
template <typename TablePtr>
std::pair<std::vector<std::string>, std::unordered_map<std::string, std::vector<DType>>> column_union(
    const std::vector<TablePtr>& parts) {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::vector<DType>> types;
  for (const auto* t : parts)
    for (const auto& n : t->column_names()) {
      auto [it, inserted] = types.try_emplace(n);
      if (inserted) names.push_back(n);
      it->second.push_back(t->dtype(n));
    }
  return {std::move(names), std::move(types)};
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
  const auto [names, types] = column_union(parts);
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
                                 classifiers::ClassifierMixin* classifier, const Table* evidence) {
  if (precursor_tables.empty()) throw ValueError("No PSMs found, can't continue");
  log::info("Aggregating {} PSM dataframes", precursor_tables.size());
  return protein_groups_passing_fdr(concat_tables(precursor_tables), inference_strategy, group_level, fdr,
                                    keep_decoys, classifier, evidence);
}

Table protein_evidence_columns(const Table& precursors) {
  Table out;
  for (const char* name : {"precursor_index", "decoy", "proba", "qval", "proteins", "genes", "sequence",
                           "modified_sequence", "channel", "run"})
    if (precursors.has_column(name)) out.add_column(name, precursors.column_ptr(name));
  return out;
}

namespace {

// mods and mod_sites as text without missing values (a missing value
// becomes empty text; numbers become their text).
Column text_without_missing(const Column& col) {
  if (col.dtype() == DType::Text && !col.has_nulls()) return col;
  if (col.is_dictionary()) {
    const foundation::DictText& d = col.dict();
    auto texts = std::make_shared<std::vector<std::string>>(*d.dictionary);
    std::uint32_t empty = 0;
    const auto found = std::find(texts->begin(), texts->end(), std::string());
    if (found == texts->end()) {
      empty = static_cast<std::uint32_t>(texts->size());
      texts->emplace_back();
    } else {
      empty = static_cast<std::uint32_t>(found - texts->begin());
    }
    foundation::DictText out;
    out.codes = d.codes;
    for (std::size_t i = 0; i < out.codes.size(); ++i)
      if (!col.is_valid(i)) out.codes[i] = empty;
    out.dictionary = std::move(texts);
    return Column(ColumnData(std::move(out)));
  }
  std::vector<std::string> text(col.size());
  for (std::size_t i = 0; i < col.size(); ++i) {
    if (!col.is_valid(i)) continue;
    text[i] = col.dtype() == DType::Text ? col.text_at(i) : col.cell_text(i);
  }
  return Column(ColumnData(std::move(text)));
}

// The rows at the positions, column by column; each column of `rows` is
// released once taken, so that the wide rows are never held twice.
Table take_releasing(Table&& rows, std::span<const std::int64_t> order) {
  Table out;
  const std::vector<std::string> names = rows.column_names();
  for (const auto& name : names) {
    out.add_column(name, rows.column(name).take(order));
    rows.drop_column(name);
  }
  return out;
}

}  // namespace

Table protein_groups_passing_fdr(Table rows, const std::string& inference_strategy, const std::string& group_level,
                                 double fdr, bool keep_decoys, classifiers::ClassifierMixin* classifier,
                                 const Table* evidence) {
  log::info("Inferering protein groups");

  if (rows.has_column("mods") && rows.has_column("mod_sites")) {
    for (const char* name : {"mods", "mod_sites"}) rows.add_column(name, text_without_missing(rows.column(name)));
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
  std::vector<std::int64_t> order;
  std::vector<double> kept_q;
  std::size_t n_groups = 0, n_precursors = 0;
  bool pg_is_text = false;
  {
    const std::string position_column = "_aggregation_row_position";
    Table slim;
    for (const std::string& name : {std::string("pg"), std::string("decoy"), std::string("precursor_index"),
                                   std::string("proba"), std::string("qval"), std::string("run"), std::string("proteins"),
                                   std::string("genes"), std::string("sequence"), std::string("modified_sequence"),
                                   group_level})
      if (rows.has_column(name) && !slim.has_column(name)) slim.add_column(name, rows.column_ptr(name));
    {
      std::vector<std::int64_t> position(rows.num_rows());
      for (std::size_t i = 0; i < position.size(); ++i) position[i] = static_cast<std::int64_t>(i);
      slim.add_column(position_column, std::move(position));
    }
    // The passing rows serve as their own evidence when no other is given
    // (an analysis without the searches' scored rows).
    const Table* scored_rows = evidence != nullptr && evidence->num_rows() > 0 ? evidence : nullptr;
    const Table scored = classifier ? perform_protein_fdr(slim, *classifier, scored_rows, group_level)
                                    : perform_protein_fdr(slim, scored_rows, group_level);
    slim = Table();

    // Rows whose group passes (a missing q-value does not), and of those the
    // targets unless decoys are kept, in the order the FDR step gives.
    const Column& q = scored.column("pg_qval");
    const auto qv = column_as_double(q);
    const auto decoy = column_as_double(scored.column("decoy"));
    const auto position = scored.values<std::int64_t>(position_column);
    std::unordered_set<std::string_view> groups, groups_before;
    std::unordered_set<std::int64_t> precursors, precursors_before;
    const Column& pg_col = scored.column("pg");
    pg_is_text = pg_col.dtype() == DType::Text;
    const auto pidx = column_as_int64(scored.column("precursor_index"));
    for (std::size_t i = 0; i < qv.size(); ++i) {
      const bool pass = q.is_valid(i) && qv[i] <= fdr;
      const bool target = decoy[i] == 0.0;
      if (pass && (keep_decoys || target)) {
        order.push_back(position[i]);
        kept_q.push_back(qv[i]);
      }
      if (target) {
        if (pg_is_text && pg_col.is_valid(i)) groups_before.insert(pg_col.text_at(i));
        precursors_before.insert(pidx[i]);
      }
      if (pass && target) {
        if (pg_is_text && pg_col.is_valid(i)) groups.insert(pg_col.text_at(i));
        precursors.insert(pidx[i]);
      }
    }
    n_groups = groups.size();
    n_precursors = precursors.size();
    if (pg_is_text) {
      log::info("The protein-group filter at {}% removed {} of {} target precursors and {} of {} target protein groups",
                format_float(fdr * 100.0), precursors_before.size() - precursors.size(), precursors_before.size(),
                groups_before.size() - groups.size(), groups_before.size());
    } else {
      log::info("The protein-group filter at {}% removed {} of {} target precursors", format_float(fdr * 100.0),
                precursors_before.size() - precursors.size(), precursors_before.size());
    }
  }
  Table out = take_releasing(std::move(rows), order);
  out.add_column("pg_qval", std::move(kept_q));
  log::info("DIA search output aggregated: {} unique protein groups and {} unique precursors identified",
            pg_is_text ? n_groups : count_distinct(out.column("pg")), n_precursors);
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

namespace {

// The target rows with the columns the quantities read.
Table lfq_targets(const Table& precursors) {
  std::vector<std::string> wanted;
  for (const char* name : {"precursor_index", "pg", "modified_sequence"})
    if (precursors.has_column(name)) wanted.push_back(name);
  return precursors.select(wanted).filter(target_mask(precursors));
}

// "precursor.matrix" and "peptide.matrix" from the fragments of all runs
// side by side.
std::map<std::string, Table> lfq_matrices(const FragmentMatrices& all, std::size_t min_nonnan,
                                          std::size_t num_samples_quadratic, bool peptide_level_lfq,
                                          bool normalize_lfq, std::size_t min_k_fragments, double min_correlation) {
  std::map<std::string, Table> matrices;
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

}  // namespace

std::map<std::string, Table> build_lfq_tables(std::size_t min_nonnan, std::size_t num_samples_quadratic,
                                              bool peptide_level_lfq, bool normalize_lfq,
                                              std::size_t min_k_fragments, double min_correlation,
                                              const std::vector<std::string>& run_names,
                                              const std::vector<Table>& fragment_tables, const Table& precursors) {
  log::debug("Performing label free quantification");
  const Table targets = lfq_targets(precursors);
  return lfq_matrices(accumulate_frag_df(targets, run_names, fragment_tables), min_nonnan, num_samples_quadratic,
                      peptide_level_lfq, normalize_lfq, min_k_fragments, min_correlation);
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
  Table targets = precursors.filter(target_mask(precursors));
  // The library writer reads the sequences as plain text.
  if (targets.has_column("modified_sequence"))
    targets.add_column("modified_sequence", targets.column("modified_sequence").decoded());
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

// The output column `name` at the referenced rows, at the common type of
// `types` (the column's types in every run that has it; missing where a
// table lacks it, a float64 column of missing values when no run has it).
Column gather_rows(const std::vector<const Table*>& tables, const std::string& name, const std::vector<DType>& types,
                   const std::vector<RowRef>& refs) {
  if (types.empty()) return Column::nulls(DType::Float64, refs.size());
  const DType type = common_dtype(name, types);
  const std::size_t m = refs.size();
  std::vector<const Column*> source(tables.size(), nullptr);
  for (std::size_t t = 0; t < tables.size(); ++t)
    if (tables[t]->has_column(name)) source[t] = &tables[t]->column(name);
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
    case DType::Float32: {
      // One type throughout (common_dtype widens mixed ones).
      std::visit(
          [&](const auto& first) {
            using V = std::decay_t<decltype(first)>;
            if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::vector<std::int32_t>> ||
                          std::is_same_v<V, std::vector<std::uint32_t>> || std::is_same_v<V, std::vector<float>>) {
              V out(m);
              fill(out, [](const Column& c, std::size_t row) { return std::get<V>(c.data())[row]; });
              data = std::move(out);
            }
          },
          Column::nulls(type, 0).data());
      break;
    }
    case DType::Text: {
      std::vector<std::string> out(m);
      fill(out, [](const Column& c, std::size_t row) { return c.text_at(row); });
      data = std::move(out);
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

constexpr std::array<const char*, 6> kFragmentColumnsRead = {"precursor_index", "fragment_id", "correlation",
                                                             "intensity",       "mz_observed", "filename"};

// Step 1: one run's fragment rows under the report's names; KeyError for a
// table that lacks a column the report reads.
Table renamed_fragment_table(const Table& fragments) {
  Table t = rename_columns(fragments, KARVOST_COLUMN_MAP);
  for (const char* name : kFragmentColumnsRead)
    if (!t.has_column(name)) throw KeyError(fmt::format("Column not found: {}", name));
  return t;
}

// Step 2: the column names and types of every renamed run, and from them
// the report's columns in the order the steps give them: the renamed
// fragment columns (fragment_id becoming text in its place), then the
// pieces of the fragment text, the ion, its mean correlation and the two
// copies; restricted to the report column file and precursor_index.
struct FragmentSchema {
  std::vector<std::string> names;                               // first-seen order
  std::unordered_map<std::string, std::vector<DType>> types;    // per name, in run order

  void add(const Table& renamed) {
    for (std::size_t c = 0; c < renamed.num_columns(); ++c) {
      const auto& n = renamed.column_names()[c];
      auto [it, inserted] = types.try_emplace(n);
      if (inserted) names.push_back(n);
      it->second.push_back(renamed.column(c).dtype());
    }
  }
  std::vector<DType> types_of(const std::string& name) const {
    auto it = types.find(name);
    return it == types.end() ? std::vector<DType>{} : it->second;
  }
};

std::vector<std::string> fragment_report_columns(const FragmentSchema& schema, const std::optional<fs::path>& spec_path) {
  std::vector<std::string> all = schema.names;
  {
    std::unordered_set<std::string> seen(all.begin(), all.end());
    for (const char* n : {"fragment_ion_type", "number", "charge", "loss", "fragment_ion", "correlation_mean",
                          "fragment_peak_area", "fragment_mz"})
      if (seen.insert(n).second) all.push_back(n);
  }
  std::unordered_set<std::string> known;
  for (const auto& [name, spec] : load_column_specs(spec_path)) known.insert(name);
  known.insert("precursor_index");
  std::vector<std::string> columns;
  for (const auto& n : all)
    if (known.count(n) && n != "fragment_ion" && n != "fragment_ion_type") columns.push_back(n);
  return columns;
}

// The ion of a row: fragment type and number (all its charges and losses).
std::uint32_t ion_of(std::int64_t id) {
  const auto u = static_cast<std::uint32_t>(id);
  return static_cast<std::uint32_t>(((u >> 14) & 7u) * 64u + ((u >> 8) & 63u));
}

// Step 3: the mean correlation of every (precursor, ion) over all rows of
// all runs, summed run by run in run order. Precursors get dense slots
// (consecutive rows mostly share one); each slot holds its few ions with
// their sums.
class IonCorrelations {
 public:
  // Adds one renamed table's rows; gives the slot of every row (-1 without
  // a precursor).
  std::vector<std::int32_t> add(const Table& t) {
    const Column& f = t.column("fragment_id");
    const Column& c = t.column("correlation");
    std::vector<std::int32_t> slots = row_slots(t, true);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] < 0) continue;
      IonSum& e = find_ion(sums_[static_cast<std::size_t>(slots[i])], ion_of(int_at(f, i)));
      const double v = double_at(c, i);
      if (!std::isnan(v)) {
        e.sum += v;
        ++e.n;
      }
    }
    return slots;
  }

  // The slots of the rows of a table whose rows were added before (-1
  // without a precursor or for a precursor never added).
  std::vector<std::int32_t> slots_of(const Table& t) const { return const_cast<IonCorrelations*>(this)->row_slots(t, false); }

  double mean(std::int32_t slot, std::int64_t fragment_id) const {
    if (slot < 0) return kMissing;
    const std::uint32_t ion = ion_of(fragment_id);
    for (const auto& e : sums_[static_cast<std::size_t>(slot)])
      if (e.ion == ion) return e.n ? e.sum / static_cast<double>(e.n) : kMissing;
    return kMissing;
  }

 private:
  struct IonSum {
    std::uint32_t ion;
    double sum;
    std::size_t n;
  };
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
  std::vector<std::vector<IonSum>> sums_;

  static IonSum& find_ion(std::vector<IonSum>& ions, std::uint32_t ion) {
    for (auto& e : ions)
      if (e.ion == ion) return e;
    ions.push_back({ion, 0.0, 0});
    return ions.back();
  }

  // Slots per row; with `create` new precursors get a new slot (never
  // when called through slots_of).
  std::vector<std::int32_t> row_slots(const Table& t, bool create) {
    const Column& p = t.column("precursor_index");
    std::vector<std::int32_t> slots(t.num_rows(), -1);
    std::int64_t last_precursor = 0;
    std::int32_t last_slot = -1;
    bool have_last = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!p.is_valid(i)) continue;
      const std::int64_t precursor = int_at(p, i);
      if (!have_last || precursor != last_precursor) {
        last_precursor = precursor;
        have_last = true;
        auto it = slot_of_.find(precursor);
        if (it != slot_of_.end()) {
          last_slot = static_cast<std::int32_t>(it->second);
        } else if (create) {
          last_slot = static_cast<std::int32_t>(sums_.size());
          slot_of_.emplace(precursor, static_cast<std::uint32_t>(sums_.size()));
          sums_.emplace_back();
        } else {
          last_slot = -1;
        }
      }
      slots[i] = last_slot;
    }
    return slots;
  }
};

// A row kept for the report with its sort keys.
struct Keyed {
  std::int64_t precursor;
  double mean;
  RowRef ref;
};

// Step 5: the rows of one file by precursor, then descending mean
// correlation (missing last), then row order; the first MAX_N_FRAGMENTS
// rows of each precursor stay.
std::vector<Keyed> best_rows_of_file(const std::vector<RowRef>& refs, const std::vector<const Column*>& precursor_col,
                                     const std::function<double(const RowRef&)>& mean_at) {
  std::vector<Keyed> rows(refs.size());
  bool by_precursor = true;  // the rows come in ascending precursor order
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto& r = refs[k];
    rows[k] = {int_at(*precursor_col[r.table], r.row), mean_at(r), r};
    if (k > 0 && rows[k].precursor < rows[k - 1].precursor) by_precursor = false;
  }
  auto better = [](const Keyed& a, const Keyed& b) {
    const bool an = std::isnan(a.mean), bn = std::isnan(b.mean);
    if (an || bn) return !an && bn;
    return a.mean > b.mean;
  };
  if (!by_precursor) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.precursor != b.precursor) return a.precursor < b.precursor;
      return better(a, b);
    });
  }
  // Rows in precursor order (as a search writes them, or sorted above):
  // each precursor's rows are ordered on their own, which gives the order
  // of the stable sort over all rows. The kept rows move forward in place.
  std::size_t n_kept = 0;
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end].precursor == rows[begin].precursor) ++end;
    if (by_precursor) {
      // Insertion sort: stable, and without a buffer for the few rows of a
      // precursor; std::stable_sort for many.
      if (end - begin <= 64) {
        for (std::size_t i = begin + 1; i < end; ++i) {
          const Keyed row = rows[i];
          std::size_t j = i;
          for (; j > begin && better(row, rows[j - 1]); --j) rows[j] = rows[j - 1];
          rows[j] = row;
        }
      } else {
        std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                         rows.begin() + static_cast<std::ptrdiff_t>(end), better);
      }
    }
    for (std::size_t k = begin; k < std::min(end, begin + MAX_N_FRAGMENTS); ++k) rows[n_kept++] = rows[k];
    begin = end;
  }
  rows.resize(n_kept);
  return rows;
}

// The kept rows of the report, in report order, with the file each belongs
// to (a code into the file names, -1 for none).
struct KeptRows {
  std::vector<RowRef> refs;
  std::vector<double> means;
  std::vector<std::int32_t> file;
};

// A dictionary column of the texts of the distinct fragment ids at the
// rows (ids hold 18 bits; each is decoded once). An id of an unknown type
// or loss fails the report.
Column fragment_text_column(const std::string& name, const std::vector<const Column*>& id_col,
                            const std::vector<RowRef>& refs) {
  constexpr std::uint32_t kIdMask = (1u << 18) - 1;
  std::vector<std::int32_t> slot(kIdMask + 1, -1);
  std::vector<std::string> texts;
  foundation::DictText out;
  out.codes.resize(refs.size());
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(int_at(*id_col[refs[k].table], refs[k].row)) & kIdMask;
    if (slot[id] < 0) {
      slot[id] = static_cast<std::int32_t>(texts.size());
      if (name == "fragment_id") texts.push_back(foundation::decode_fragment_id(id));
      else if (name == "number") texts.push_back(std::to_string((id >> 8) & 63u));
      else if (name == "charge") texts.push_back(std::to_string((id >> 4) & 15u));
      else texts.push_back(std::string(foundation::encoded_loss_type_to_string(id & 15u)));
    }
    out.codes[k] = static_cast<std::uint32_t>(slot[id]);
  }
  out.dictionary = std::make_shared<const std::vector<std::string>>(std::move(texts));
  return Column(ColumnData(std::move(out)));
}

// Step 6: the report's columns at the kept rows. `types` gives each source
// column's types over all runs.
Table fragment_report_rows(const std::vector<const Table*>& tables, const KeptRows& kept,
                           const std::vector<std::string>& file_names, const std::vector<std::string>& columns,
                           const FragmentSchema& schema) {
  const std::size_t m = kept.refs.size();
  std::vector<const Column*> id_col;
  for (const Table* t : tables) id_col.push_back(&t->column("fragment_id"));
  Table out;
  for (const auto& name : columns) {
    if (name == "fragment_id" || name == "number" || name == "charge" || name == "loss") {
      out.add_column(name, fragment_text_column(name, id_col, kept.refs));
    } else if (name == "filename") {
      foundation::DictText files;
      files.dictionary = std::make_shared<const std::vector<std::string>>(
          file_names.empty() ? std::vector<std::string>{std::string()} : file_names);
      files.codes.resize(m);
      std::vector<std::uint8_t> valid(m, 1);
      for (std::size_t k = 0; k < m; ++k) {
        if (kept.file[k] >= 0) files.codes[k] = static_cast<std::uint32_t>(kept.file[k]);
        else valid[k] = 0;
      }
      if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
      out.add_column(name, Column(ColumnData(std::move(files)), std::move(valid)));
    } else if (name == "correlation_mean") {
      out.add_column(name, float_column(kept.means));
    } else {
      const std::string source = name == "fragment_peak_area" ? "intensity"
                                 : name == "fragment_mz"      ? "mz_observed"
                                                              : name;
      Column col = gather_rows(tables, source, schema.types_of(source), kept.refs);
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

}  // namespace

Table convert_to_standard_report(const std::vector<Table>& fragment_tables, const std::optional<fs::path>& spec_path) {
  std::vector<Table> tables;
  for (const auto& t : fragment_tables)
    if (t.num_columns() > 0) tables.push_back(renamed_fragment_table(t));
  if (tables.empty()) return Table();
  std::vector<const Table*> table_ptrs;
  FragmentSchema schema;
  for (const auto& t : tables) {
    table_ptrs.push_back(&t);
    schema.add(t);
  }
  const std::vector<std::string> columns = fragment_report_columns(schema, spec_path);

  IonCorrelations ions;
  std::vector<std::vector<std::int32_t>> row_slot(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) row_slot[t] = ions.add(tables[t]);
  std::vector<const Column*> precursor_col, id_col;
  for (const auto& t : tables) {
    precursor_col.push_back(&t.column("precursor_index"));
    id_col.push_back(&t.column("fragment_id"));
  }
  auto mean_at = [&](const RowRef& r) { return ions.mean(row_slot[r.table][r.row], int_at(*id_col[r.table], r.row)); };

  // Step 4: files in ascending text order (rows without a file name last);
  // the rows of each file in table order.
  std::map<std::string, std::vector<RowRef>> by_file;
  std::vector<RowRef> no_file;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Column& col = tables[t].column("filename");
    std::vector<RowRef>* bucket = nullptr;
    const std::string* last = nullptr;
    for (std::size_t i = 0; i < col.size(); ++i) {
      if (row_slot[t][i] < 0) continue;  // no precursor: no mean to join, no row
      if (!col.is_valid(i)) {
        no_file.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
        continue;
      }
      const std::string& file = col.text_at(i);
      if (!last || *last != file) {
        last = &file;
        bucket = &by_file[file];
      }
      bucket->push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<std::string> file_names;
  std::vector<std::vector<RowRef>*> file_rows;
  for (auto& [name, refs] : by_file) {
    file_names.push_back(name);
    file_rows.push_back(&refs);
  }
  file_rows.push_back(&no_file);

  std::vector<std::vector<Keyed>> kept_of_file(file_rows.size());
  tbb::parallel_for(std::size_t{0}, file_rows.size(), [&](std::size_t fi) {
    kept_of_file[fi] = best_rows_of_file(*file_rows[fi], precursor_col, mean_at);
    std::vector<RowRef>().swap(*file_rows[fi]);
  });
  KeptRows kept;
  for (std::size_t fi = 0; fi < kept_of_file.size(); ++fi) {
    const auto code = fi < file_names.size() ? static_cast<std::int32_t>(fi) : -1;
    for (const auto& k : kept_of_file[fi]) {
      kept.refs.push_back(k.ref);
      kept.means.push_back(k.mean);
      kept.file.push_back(code);
    }
    std::vector<Keyed>().swap(kept_of_file[fi]);
  }
  return fragment_report_rows(table_ptrs, kept, file_names, columns, schema);
}

// ---- Fragment report, run by run ---------------------------------------------------

struct FragmentReportStream::State {
  RunTableSource fragments;
  std::vector<std::string> run_names;
  std::optional<fs::path> spec_path;
  IonCorrelations ions;
  FragmentSchema schema;
  std::vector<std::uint8_t> has_columns;  // per run: its table has any column
  std::size_t added = 0;
};

FragmentReportStream::FragmentReportStream(RunTableSource fragments, std::vector<std::string> run_names,
                                           const std::optional<fs::path>& spec_path)
    : state_(std::make_unique<State>()) {
  if (run_names.size() != fragments.count)
    throw ValueError(fmt::format("Got {} run names for {} fragment tables", run_names.size(), fragments.count));
  state_->fragments = std::move(fragments);
  state_->run_names = std::move(run_names);
  state_->spec_path = spec_path;
}

FragmentReportStream::~FragmentReportStream() = default;
FragmentReportStream::FragmentReportStream(FragmentReportStream&&) noexcept = default;
FragmentReportStream& FragmentReportStream::operator=(FragmentReportStream&&) noexcept = default;

void FragmentReportStream::add_run(const Table& fragments) {
  State& s = *state_;
  if (s.added >= s.run_names.size()) throw ValueError("Every run's fragments were added already");
  ++s.added;
  s.has_columns.push_back(fragments.num_columns() > 0 ? 1 : 0);
  if (fragments.num_columns() == 0) return;
  const Table t = renamed_fragment_table(fragments);
  s.schema.add(t);
  s.ions.add(t);
}

void FragmentReportStream::add_all_runs() {
  for (std::size_t r = state_->added; r < state_->fragments.count; ++r) add_run(state_->fragments.load(r));
}

void FragmentReportStream::parts(const std::function<void(const Table&)>& emit) const {
  const State& s = *state_;
  if (s.added != s.run_names.size()) throw ValueError("The fragment report needs every run's fragments first");
  if (std::none_of(s.has_columns.begin(), s.has_columns.end(), [](std::uint8_t h) { return h != 0; })) {
    emit(Table());
    return;
  }
  const std::vector<std::string> columns = fragment_report_columns(s.schema, s.spec_path);
  // Runs in ascending name order: the files of the report.
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < s.run_names.size(); ++r)
    if (s.has_columns[r]) order.push_back(r);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return s.run_names[a] < s.run_names[b]; });
  // One run's part: its rows with a precursor, the best of each precursor.
  auto part_of = [&](std::size_t r) {
    const Table t = renamed_fragment_table(s.fragments.load(r));
    const std::vector<std::int32_t> slots = s.ions.slots_of(t);
    const Column& files = t.column("filename");
    const Column* precursor = &t.column("precursor_index");
    const Column& ids = t.column("fragment_id");
    std::vector<RowRef> refs;
    refs.reserve(t.num_rows());
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
      if (slots[i] < 0) continue;
      if (!files.is_valid(i) || files.text_at(i) != s.run_names[r])
        throw ValueError(fmt::format("Fragment rows of run {} name another file", s.run_names[r]));
      refs.push_back({0, static_cast<std::uint32_t>(i)});
    }
    const auto best = best_rows_of_file(refs, {precursor}, [&](const RowRef& ref) {
      return s.ions.mean(slots[ref.row], int_at(ids, ref.row));
    });
    KeptRows kept;
    kept.refs.reserve(best.size());
    for (const auto& k : best) {
      kept.refs.push_back(k.ref);
      kept.means.push_back(k.mean);
      kept.file.push_back(0);
    }
    return fragment_report_rows({&t}, kept, {s.run_names[r]}, columns, s.schema);
  };
  // The next runs' parts are read and made while the caller takes the
  // current one, so that reading overlaps writing: kAhead parts are in the
  // making at once (each in a task group of its own, so that waiting for
  // one part lets this thread help with any), and kAhead + 1 parts at most
  // are held.
  constexpr std::size_t kAhead = 3;
  bool emitted = false;
  std::array<tbb::task_group, kAhead> readers;
  std::array<Table, kAhead> next;
  std::array<std::exception_ptr, kAhead> failure;
  auto prepare = [&](std::size_t k) {
    const std::size_t slot = k % kAhead;
    readers[slot].run([&, k, slot] {
      try {
        next[slot] = part_of(order[k]);
      } catch (...) {
        failure[slot] = std::current_exception();
      }
    });
  };
  auto wait_all = [&] {
    for (auto& r : readers) r.wait();
  };
  for (std::size_t k = 0; k < std::min(kAhead, order.size()); ++k) prepare(k);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t slot = k % kAhead;
    readers[slot].wait();
    if (failure[slot]) {
      wait_all();
      std::rethrow_exception(failure[slot]);
    }
    Table part = std::move(next[slot]);
    next[slot] = Table();
    if (k + kAhead < order.size()) prepare(k + kAhead);
    try {
      if (part.num_rows() > 0 || !emitted) {
        emit(part);
        emitted = true;
      }
    } catch (...) {
      wait_all();
      throw;
    }
  }
  if (!emitted) emit(fragment_report_rows({}, KeptRows{}, {}, columns, s.schema));
}

// ---- Precursor report ----------------------------------------------------------------

Table revise_precursor_df_columns(const Table& precursors) {
  Table out = rename_columns(precursors, PRECURSOR_REPORT_RENAMES);
  for (const auto& name : PRECURSOR_REPORT_DROPPED)
    if (out.has_column(name)) out.drop_column(name);
  return out;
}

// ---- build --------------------------------------------------------------------------------

namespace {

// The checks every build starts with.
void check_build_inputs(std::string_view protein_quantity_level, std::size_t precursor_tables,
                        std::size_t fragment_tables, const std::vector<std::string>& run_names,
                        const std::vector<OptimizerParameters>& optimizers) {
  if (protein_quantity_level != "precursor")
    throw ValueError("Only precursor-level protein quantification is currently supported.");
  log::info("Processing search outputs");
  const std::size_t runs = run_names.size();
  if (precursor_tables != runs || fragment_tables != runs || optimizers.size() != runs)
    throw ValueError("Number of psm_dfs, frag_dfs and optimization_managers must be equal to the number of rawfiles");
  // Runs are told apart by name everywhere below (matrix columns, the
  // statistics, the report rows): two runs of one name would be merged.
  std::unordered_set<std::string_view> seen;
  for (const auto& name : run_names)
    if (!seen.insert(name).second)
      throw ValueError(fmt::format("Run names must be unique, but {} names two runs (runs are named by their "
                                   "file stem; rename one of the files)",
                                   name));
}

// Without a single target left every report would be empty; an analysis
// that ends so must not look like a success.
void check_any_target(const Table& rows, double fdr) {
  const auto decoy = column_as_double(rows.column("decoy"));
  if (std::none_of(decoy.begin(), decoy.end(), [](double d) { return d == 0.0; }))
    throw ValueError(fmt::format("No target precursor passed the protein-group FDR of {}%; there is nothing "
                                 "to report",
                                 format_float(fdr * 100.0)));
}

// A run column: the run's name on every row, held once.
Column run_column(const std::string& name, std::size_t rows) {
  foundation::DictText d;
  d.codes.assign(rows, 0);
  d.dictionary = std::make_shared<const std::vector<std::string>>(1, name);
  return Column(ColumnData(std::move(d)));
}

// Steps 3 to 9 of build, from the precursor rows that passed the protein
// groups' FDR: the statistics, the matrices (from `fragment_matrices`,
// given the target rows), the precursor quantities, the match-between-runs
// library, the fragment report (`fragment_report`, called at its place in
// the order), the protein-group quantities and the precursor report.
ReportTables finish_reports(const DIAWorkflowSettings& settings, const fs::path& output_folder, Table rows,
                            const std::vector<std::string>& run_names,
                            const std::vector<OptimizerParameters>& optimizers, const BuildOptions& options,
                            const std::function<FragmentMatrices(const Table& targets)>& fragment_matrices,
                            const std::function<void(ReportTables&)>& fragment_report) {
  const auto& fdr = settings.fdr;
  check_any_target(rows, fdr.fdr);

  ReportTables result;
  result.stats = build_stat_df(settings.search.channel_filter, settings.multiplexing.enabled,
                               settings.multiplexing.target_channels, run_names, rows, optimizers);

  const auto& out = settings.output;
  log::debug("Performing label free quantification");
  result.matrices = lfq_matrices(fragment_matrices(lfq_targets(rows)), static_cast<std::size_t>(out.min_nonnan),
                                 static_cast<std::size_t>(out.num_samples_quadratic), out.peptide_level_lfq,
                                 out.normalize_lfq, static_cast<std::size_t>(out.min_k_fragments),
                                 out.min_correlation);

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

  fragment_report(result);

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

// Columns of the precursor tables that the report drops and that no step
// before reads: they are dropped as each run is read. channel (statistics)
// and original_index and elution_group_index (the match-between-runs
// library) stay until the report drops them.
bool dropped_on_reading(const std::string& name) {
  static const std::unordered_set<std::string> dropped = [] {
    std::unordered_set<std::string> s(PRECURSOR_REPORT_DROPPED.begin(), PRECURSOR_REPORT_DROPPED.end());
    for (const char* kept : {"channel", "original_index", "elution_group_index"}) s.erase(kept);
    return s;
  }();
  return dropped.count(name) > 0;
}

// Tables one after another as concat_tables gives them, column by column;
// each part's column is released once it is concatenated.
Table concat_releasing(std::vector<Table>&& tables) {
  std::vector<Table*> parts;
  for (auto& t : tables)
    if (t.num_columns() > 0) parts.push_back(&t);
  if (parts.empty()) return Table();
  const auto [names, types] = column_union(parts);
  Table out;
  for (const auto& n : names) {
    const DType type = common_dtype(n, types.at(n));
    std::vector<Column> cast;
    std::vector<const Column*> ptrs;
    cast.reserve(parts.size());
    for (auto* t : parts) {
      if (t->has_column(n) && t->dtype(n) == type) {
        ptrs.push_back(&t->column(n));
      } else {
        cast.push_back(t->has_column(n) ? cast_column(t->column(n), type) : Column::nulls(type, t->num_rows()));
        ptrs.push_back(&cast.back());
      }
    }
    out.add_column(n, Column::concat(ptrs));
    ptrs.clear();
    cast.clear();
    for (auto* t : parts)
      if (t->has_column(n)) t->drop_column(n);
  }
  return out;
}

// Every run's scored precursor rows, with the run's name, text columns
// dictionary-encoded; an empty table when the source has no run.
Table load_protein_evidence(const RunTableSource& source, const std::vector<std::string>& run_names) {
  if (source.count == 0) return Table();
  if (source.count != run_names.size())
    throw ValueError(fmt::format("The protein-group evidence has {} runs, the reports {}", source.count,
                                 run_names.size()));
  std::vector<Table> tables(source.count);
  tbb::parallel_for(std::size_t{0}, source.count, [&](std::size_t r) {
    Table t = source.load_selected(r, [](const std::string& name) { return name != "run"; });
    if (t.num_columns() == 0) return;
    Table slim;
    for (std::size_t c = 0; c < t.num_columns(); ++c) {
      const Column& col = t.column(c);
      slim.add_column(t.column_names()[c], col.dtype() == DType::Text ? Column(col.dictionary_encoded()) : col);
    }
    slim.add_column("run", run_column(run_names[r], t.num_rows()));
    tables[r] = std::move(slim);
  });
  return concat_releasing(std::move(tables));
}

}  // namespace

ReportTables build(const DIAWorkflowSettings& settings, const fs::path& output_folder,
                   std::vector<Table>& precursor_tables, std::vector<Table>& fragment_tables,
                   const std::vector<std::string>& run_names, const std::vector<OptimizerParameters>& optimizers,
                   std::string_view protein_quantity_level, const BuildOptions& options) {
  check_build_inputs(protein_quantity_level, precursor_tables.size(), fragment_tables.size(), run_names, optimizers);
  const std::size_t runs = run_names.size();
  tbb::parallel_for(std::size_t{0}, 2 * runs, [&](std::size_t k) {
    Table& t = k < runs ? precursor_tables[k] : fragment_tables[k - runs];
    const std::string& name = run_names[k % runs];
    if (t.num_columns() > 0) t.add_column("run", std::vector<std::string>(t.num_rows(), name));
  });

  const auto& fdr = settings.fdr;
  const Table evidence = load_protein_evidence(options.protein_evidence, run_names);
  Table rows = aggregate_precursor_tables(fdr.inference_strategy, fdr.group_level, fdr.fdr, precursor_tables,
                                          fdr.keep_decoys, options.protein_fdr_classifier, &evidence);
  return finish_reports(
      settings, output_folder, std::move(rows), run_names, optimizers, options,
      [&](const Table& targets) { return accumulate_frag_df(targets, run_names, fragment_tables); },
      [&](ReportTables& result) { result.fragments = convert_to_standard_report(fragment_tables, options.spec_path); });
}

ReportTables build_from_sources(const DIAWorkflowSettings& settings, const fs::path& output_folder,
                                const RunTableSource& precursor_tables, const RunTableSource& fragment_tables,
                                const std::vector<std::string>& run_names,
                                const std::vector<OptimizerParameters>& optimizers,
                                std::string_view protein_quantity_level, const BuildOptions& options) {
  check_build_inputs(protein_quantity_level, precursor_tables.count, fragment_tables.count, run_names, optimizers);
  const std::size_t runs = run_names.size();

  // The precursor tables, read in parallel: each gets its run column, its
  // text columns dictionary-encoded and the columns nothing reads dropped.
  Table rows;
  {
    if (runs == 0) throw ValueError("No PSMs found, can't continue");
    log::info("Aggregating {} PSM dataframes", runs);
    std::vector<Table> tables(runs);
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      // The dropped columns (most of the search's features) are never read.
      Table t = precursor_tables.load_selected(r, [](const std::string& name) { return !dropped_on_reading(name); });
      if (t.num_columns() == 0) return;
      Table slim;
      for (std::size_t c = 0; c < t.num_columns(); ++c) {
        const std::string& name = t.column_names()[c];
        if (dropped_on_reading(name)) continue;
        if (name == "run") {
          // Replaced where it stands, as build replaces it.
          slim.add_column(name, run_column(run_names[r], t.num_rows()));
          continue;
        }
        const Column& col = t.column(c);
        slim.add_column(name, col.dtype() == DType::Text ? Column(col.dictionary_encoded()) : col);
      }
      if (!slim.has_column("run")) slim.add_column("run", run_column(run_names[r], t.num_rows()));
      tables[r] = std::move(slim);
    });
    const auto& fdr = settings.fdr;
    const Table evidence = load_protein_evidence(options.protein_evidence, run_names);
    rows = protein_groups_passing_fdr(concat_releasing(std::move(tables)), fdr.inference_strategy, fdr.group_level,
                                      fdr.fdr, fdr.keep_decoys, options.protein_fdr_classifier, &evidence);
  }

  // Each run's fragments are read (several runs at once), reduced for the
  // matrices and added to the ion correlations of the fragment report (in
  // run order), then dropped.
  RunTableSource with_run{runs, [source = fragment_tables, names = run_names](std::size_t r) {
                            Table t = source.load(r);
                            if (t.num_columns() > 0) t.add_column("run", run_column(names[r], t.num_rows()));
                            return t;
                          }};
  auto stream = std::make_shared<FragmentReportStream>(with_run, run_names, options.spec_path);
  auto fragment_pass = [&](const Table& targets) {
    FragmentAccumulator accumulator(targets, runs);
    const std::size_t batch = std::max<std::size_t>(1, static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()));
    for (std::size_t first = 0; first < runs; first += batch) {
      const std::size_t last = std::min(runs, first + batch);
      std::vector<Table> loaded(last - first);
      tbb::parallel_for(first, last, [&](std::size_t r) {
        loaded[r - first] = with_run.load(r);
        accumulator.add(r, loaded[r - first]);
      });
      for (auto& t : loaded) {
        stream->add_run(t);
        t = Table();
      }
    }
    return accumulator.finish(targets, run_names);
  };
  return finish_reports(settings, output_folder, std::move(rows), run_names, optimizers, options, fragment_pass,
                        [&](ReportTables& result) { result.fragment_stream = stream; });
}

}  // namespace karvost::aggregation
