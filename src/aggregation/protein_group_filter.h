#pragma once
// The protein-group filter of the report: the precursor rows of all runs,
// their protein groups inferred, the groups' q-values, and the rows whose
// group passes the FDR.
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::classifiers {
class ClassifierMixin;  // classifiers/classifier.h
}

namespace karvost::aggregation {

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

}  // namespace karvost::aggregation
