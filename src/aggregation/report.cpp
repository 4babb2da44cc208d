#include "aggregation/report.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <unordered_set>

#include "aggregation/float_text.h"
#include "aggregation/normalization.h"
#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/table_union.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::column_as_double;
using foundation::DIAWorkflowSettings;
using foundation::DType;
using foundation::float_column;
using foundation::Table;

namespace fs = std::filesystem;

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
  return foundation::concat_tables_releasing(std::move(tables));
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
    rows = protein_groups_passing_fdr(foundation::concat_tables_releasing(std::move(tables)), fdr.inference_strategy, fdr.group_level,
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
