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
// Each step has its own header, included here: the protein-group filter,
// the statistics, the quantities, the match-between-runs library, the
// fragment report, and the report's column names and column specification.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aggregation/fragment_report.h"
#include "aggregation/protein_group_filter.h"
#include "aggregation/report_columns.h"
#include "aggregation/report_mbr_library.h"
#include "aggregation/report_names.h"
#include "aggregation/report_quantities.h"
#include "aggregation/run_statistics.h"
#include "aggregation/run_tables.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"

namespace karvost::classifiers {
class ClassifierMixin;  // classifiers/classifier.h
}

namespace karvost::aggregation {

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

}  // namespace karvost::aggregation
