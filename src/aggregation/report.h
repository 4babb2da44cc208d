#pragma once
// The final report tables of one pass: the per-run search results of all
// runs become the precursor report, the fragment report, the per-run
// statistics and the label-free quantity matrices.
//
//   auto tables = build(settings, output_folder, precursor_tables, fragment_tables,
//                       run_names, optimizer_parameters);
//   tables.matrices.at("precursor.matrix");   // precursor_index, one column per run
//   tables.precursors;                        // one row per run and precursor
//
// `build` infers protein groups and their q-values, keeps the rows whose
// group passes fdr.fdr, counts the statistics, quantifies precursors from
// their fragments (and normalises them), quantifies protein groups from
// their precursors, writes the match-between-runs library through the
// writer it is given, and gives the precursor and fragment rows their report
// names. Everything is in memory, in the calling process; build_from_sources
// does the same reading each run's tables only when a step needs them and
// gives the fragment report run by run, so that a study of many runs holds
// the precursor rows and the matrices but never every run's fragments.
//
// Report names: the precursor report gives `ms1_raw_quantity` to
// `weighted_ms1_intensity`, the name that both the fragment report's map and
// the writer's standard map use; `sum_ms1_intensity` keeps its own name, so
// no report carries one column name twice.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "aggregation/run_tables.h"
#include "foundation/table.h"

namespace karvost::peptide_search {
class OptimizerMap;
}

namespace karvost::spectral_library {
class LibraryStore;
}

namespace karvost::classifiers {
class ClassifierMixin;  // classifiers/classifier.h
}

namespace karvost::aggregation {

// Rows kept per run and precursor in the fragment report.
inline constexpr std::size_t MAX_N_FRAGMENTS = 12;

// Name of the report column specification in the package data folder
// "consts".
inline constexpr std::string_view REPORT_SPEC_FILE = "dia_report_spec.yml";

// Renames of the fragment report, applied all at once (no chaining); names
// a table lacks are ignored.
extern const std::vector<std::pair<std::string, std::string>> KARVOST_COLUMN_MAP;

// Renames of the precursor report (all at once), then the names it drops.
extern const std::vector<std::pair<std::string, std::string>> PRECURSOR_REPORT_RENAMES;
extern const std::vector<std::string> PRECURSOR_REPORT_DROPPED;

// The current tolerance (`current_parameter`) of each optimizer of one run,
// by parameter type: "rt", "ms1", "ms2", "mobility". An absent type reads as
// missing in the statistics.
using OptimizerParameters = std::map<std::string, double>;

// The tolerances of a run's saved optimizer map (only current_parameter is
// read).
OptimizerParameters optimizer_parameters(const peptide_search::OptimizerMap& optimizers);

// ---- Report column specification ---------------------------------------

enum class ColumnType { Int, Float, Str, Bool };

struct ColumnSpec {
  ColumnType type = ColumnType::Str;
  std::string description;
  bool fragment_level = false;
};

// Column name -> entry, in the file's order.
using ColumnSpecs = std::vector<std::pair<std::string, ColumnSpec>>;

// Path of the report column specification: data_dir()/consts/dia_report_spec.yml.
std::filesystem::path report_spec_path();

// Reads the report column specification (a YAML mapping of column name to an entry with
// `type` one of "int", "float", "str", "bool", `description` and
// `fragment_level`). ValueError naming the column for an entry that is not
// a mapping, an unknown type name, or a missing key; the errors of
// load_yaml for a missing or malformed file. Read again on every call.
ColumnSpecs load_column_specs(const std::optional<std::filesystem::path>& path = std::nullopt);

// The table restricted to the columns named in the report column file and
// precursor_index, in the table's order.
foundation::Table drop_unknown_columns(const foundation::Table& table,
                                       const std::optional<std::filesystem::path>& spec_path = std::nullopt);

// ---- Steps of build ----------------------------------------------------

// Concatenates the precursor tables (in run order), infers protein groups
// by `inference_strategy` ("library", "maximum_parsimony", "heuristic") over
// the `group_level` column, adds pg_qval and keeps the rows whose group's
// q-value is at most `fdr` (a missing q-value fails); targets first, then
// with `keep_decoys` the decoys. ValueError "No PSMs found, can't continue"
// for an empty list, "combined psm file is empty, can't continue" for no
// rows, "Unknown inference strategy: ..." for another strategy. The
// protein groups are ranked by their best precursor unless a classifier is
// given; `evidence` is every precursor row the searches scored (see
// perform_protein_fdr), the rows themselves when null. Logs at INFO how
// many target precursors and groups the protein-group filter removed.
foundation::Table aggregate_precursor_tables(const std::string& inference_strategy, const std::string& group_level,
                                             double fdr, const std::vector<foundation::Table>& precursor_tables,
                                             bool keep_decoys, classifiers::ClassifierMixin* classifier = nullptr,
                                             const foundation::Table* evidence = nullptr);

// aggregate_precursor_tables after the concatenation: the rows of all runs
// given as one table (released column by column as the passing rows are
// taken).
foundation::Table protein_groups_passing_fdr(foundation::Table rows, const std::string& inference_strategy,
                                             const std::string& group_level, double fdr, bool keep_decoys,
                                             classifiers::ClassifierMixin* classifier = nullptr,
                                             const foundation::Table* evidence = nullptr);

// The columns of a search's scored precursor rows that the protein-group
// FDR reads as its evidence (those of them the table has).
foundation::Table protein_evidence_columns(const foundation::Table& precursors);

// The statistics of one run's target rows, one row per channel in the given
// order: run, precursors, proteins, fwhm_rt, fwhm_mobility, rt_error,
// ms1_error, ms2_error, mobility_error.
foundation::Table build_run_stat_df(const OptimizerParameters& optimizers, const std::string& run_name,
                                    const foundation::Table& run_targets, const std::vector<int>& channels = {0});

// The channel set of the statistics: the integers of `channel_filter`
// (channel 0 alone when empty text), intersected with `target_channels`
// when `multiplexing` is on, ascending.
std::vector<int> stat_channels(const std::string& channel_filter, bool multiplexing,
                               const std::string& target_channels);

// The RunStatsTable: every run's rows (run order), each channel's row
// (ascending). ValueError when the run names and optimizer maps differ in
// number.
foundation::Table build_stat_df(const std::string& channel_filter, bool multiplexing,
                                const std::string& target_channels, const std::vector<std::string>& run_names,
                                const foundation::Table& precursors,
                                const std::vector<OptimizerParameters>& optimizers);

// "precursor.matrix" (key precursor_index) and, with `peptide_level_lfq`,
// "peptide.matrix" (key pg holding the modified sequence), from the
// fragments of the target precursors; each only when the fragment filter
// leaves rows.
std::map<std::string, foundation::Table> build_lfq_tables(std::size_t min_nonnan, std::size_t num_samples_quadratic,
                                                          bool peptide_level_lfq, bool normalize_lfq,
                                                          std::size_t min_k_fragments, double min_correlation,
                                                          const std::vector<std::string>& run_names,
                                                          const std::vector<foundation::Table>& fragment_tables,
                                                          const foundation::Table& precursors);

// What the match-between-runs library writer receives: the target rows (still
// under their search names, with the quantity columns when made), the file to
// write, and exactly one source: the base library path (generated libraries)
// or the opened library store.
struct MbrLibraryRequest {
  const foundation::Table& precursors;
  std::filesystem::path output_path;
  std::optional<std::filesystem::path> base_library;
  const spectral_library::LibraryStore* store = nullptr;
  const foundation::DIAWorkflowSettings& settings;
};
using MbrLibraryWriter = std::function<void(const MbrLibraryRequest&)>;

// Writes "spectral_library.mbr.ddb" in `output_folder` from the target rows
// through `writer`. No library file in the settings: ERROR "Cannot build MBR
// library: no library file specified" and nothing written; no target rows:
// WARNING and nothing written; no writer: WARNING and nothing written.
void build_mbr_library(const std::filesystem::path& output_folder, const foundation::Table& precursors,
                       const foundation::DIAWorkflowSettings& settings, const MbrLibraryWriter& writer);

// The fragment report: all runs' fragment rows renamed by KARVOST_COLUMN_MAP,
// fragment ids as text with their pieces, the ion's mean correlation, the
// best MAX_N_FRAGMENTS rows per (filename, precursor_index), restricted to
// the columns of the report column file. The text columns it makes
// (filename, fragment_id, number, charge, loss) are dictionary-encoded.
foundation::Table convert_to_standard_report(const std::vector<foundation::Table>& fragment_tables,
                                             const std::optional<std::filesystem::path>& spec_path = std::nullopt);

// The fragment report of runs whose rows all carry their run's name as
// `run` (as `build` sets it), given part by part: the rows of one run at a
// time in ascending run-name order, so that no more than one run's
// fragments are in memory. The parts concatenated are exactly the table
// convert_to_standard_report gives for the same runs (column types are
// common to all runs). First every run's table is added, in run order
// (its ion correlations and column types are kept; the table can go);
// then each call of `parts` reads every run's table once more from the
// source.
class FragmentReportStream {
 public:
  FragmentReportStream(RunTableSource fragments, std::vector<std::string> run_names,
                       const std::optional<std::filesystem::path>& spec_path = std::nullopt);
  ~FragmentReportStream();
  FragmentReportStream(FragmentReportStream&&) noexcept;
  FragmentReportStream& operator=(FragmentReportStream&&) noexcept;

  // The next run's table (runs in order); ValueError after the last.
  void add_run(const foundation::Table& fragments);
  // Reads and adds every run not added yet.
  void add_all_runs();

  // Calls `emit` with each part in report order; at least once (a part
  // without rows, or a table without columns when no run has any column).
  // ValueError before every run was added; ValueError when a run's rows
  // name another file than the run.
  void parts(const std::function<void(const foundation::Table&)>& emit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The precursor report: PRECURSOR_REPORT_RENAMES, then PRECURSOR_REPORT_DROPPED.
foundation::Table revise_precursor_df_columns(const foundation::Table& precursors);

// ---- build --------------------------------------------------------------

struct ReportTables {
  // "precursor.matrix", "peptide.matrix", "pg.matrix": those that were made.
  std::map<std::string, foundation::Table> matrices;
  foundation::Table precursors;  // PrecursorReport
  foundation::Table fragments;   // FragmentReport (empty from build_from_sources)
  foundation::Table stats;       // RunStatsTable
  // The FragmentReport part by part (set by build_from_sources).
  std::shared_ptr<FragmentReportStream> fragment_stream;
};

struct BuildOptions {
  // Writes the match-between-runs library (with general.save_mbr_library).
  MbrLibraryWriter mbr_library_writer;
  // The report column specification; data_dir()/consts/... when unset.
  std::optional<std::filesystem::path> spec_path;
  // The protein-group classifier; the best precursor ranks the groups when
  // null.
  classifiers::ClassifierMixin* protein_fdr_classifier = nullptr;
  // Every precursor row that each run's searches scored (passing or not),
  // the evidence of the protein-group FDR; the passing rows alone when it
  // has no run.
  RunTableSource protein_evidence;
};

// The report tables of one pass. Sets the `run` column of every given table
// to its run name, in place. ValueError "Only precursor-level protein
// quantification is currently supported." for another quantity level;
// "Number of psm_dfs, frag_dfs and optimization_managers must be equal to
// the number of rawfiles" when the lists differ in length; ValueError when
// two runs share a name; ValueError "No target precursor passed the
// protein-group FDR of {}%; there is nothing to report" when the protein
// filter leaves no target row (the reports would all be empty); the errors
// of the steps above.
ReportTables build(const foundation::DIAWorkflowSettings& settings, const std::filesystem::path& output_folder,
                   std::vector<foundation::Table>& precursor_tables, std::vector<foundation::Table>& fragment_tables,
                   const std::vector<std::string>& run_names, const std::vector<OptimizerParameters>& optimizers,
                   std::string_view protein_quantity_level = "precursor", const BuildOptions& options = {});

// The same as build with the per-run tables read from sources as each step
// needs them: the precursor tables once (each run's text columns
// dictionary-encoded as it is read), the fragment tables twice (quantities
// and ion correlations), and once more each time the fragment report's
// parts are asked for. The result's `fragments` is empty; its
// `fragment_stream` gives the FragmentReport. The loaded tables get their
// `run` column as in build; the callers' tables are not changed.
ReportTables build_from_sources(const foundation::DIAWorkflowSettings& settings,
                                const std::filesystem::path& output_folder, const RunTableSource& precursor_tables,
                                const RunTableSource& fragment_tables, const std::vector<std::string>& run_names,
                                const std::vector<OptimizerParameters>& optimizers,
                                std::string_view protein_quantity_level = "precursor",
                                const BuildOptions& options = {});

// Every column of `table` that holds the rows of `from` under the names of
// `to`, all renames at once (a -> b and b -> c move a to b and b to c). Names
// the table lacks are ignored; ValueError when two columns would end with one
// name.
foundation::Table rename_columns(const foundation::Table& table,
                                 const std::vector<std::pair<std::string, std::string>>& renames);

// Tables one after another with the union of their columns in first-seen
// order; a column a table lacks is missing there; integer and float columns
// of different widths are widened to a common type. TypeError for columns of
// one name with incompatible kinds (text and numbers).
foundation::Table concat_tables(const std::vector<foundation::Table>& tables);

}  // namespace karvost::aggregation
