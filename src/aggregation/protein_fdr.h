#pragma once
// Protein-group FDR: a q-value for every protein group.
//
// The precursor rows of all runs are summarised per (`pg`, `decoy`) into
// seven features; a small perceptron learns to tell target groups from
// decoy groups, its decoy probability orders the groups (too few decoy
// groups to learn from: their best precursor does), and target-decoy
// counting along that order gives the q-values, scaled by targets / decoys.
//
//   Table with_q = perform_protein_fdr(rows);   // rows need `pg`
//   // or with any classifier of the family (tests use a stub):
//   Table with_q = perform_protein_fdr(rows, my_classifier);
#include <cstddef>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "foundation/table.h"

namespace karvost::aggregation {

using foundation::Table;

// The default classifier is trained only when its training groups hold at
// least this many decoy groups; below it the groups are ranked by their
// best precursor.
inline constexpr std::size_t MIN_DECOY_GROUPS_TO_TRAIN = 50;

// The features of a protein group, in the order the classifier sees them.
inline const std::vector<std::string> PROTEIN_GROUP_FEATURES = {
    "count", "mean_score", "n_peptides", "n_precursor", "n_runs", "best_score", "worst_score"};

// One row per (`pg`, `decoy`) group, in ascending order of `pg` then
// `decoy`: `pg`, `decoy` (int64), the seven features, and `genes`,
// `proteins` (the group's first values; `genes` is empty text when the
// rows have no such column). Rows with a missing `pg`, or a `decoy` other
// than 0 or 1, belong to no group. `n_peptides` counts distinct `sequence`,
// or distinct `modified_sequence` when there is no `sequence` column.
// KeyError "Missing required columns: ..." when `pg`, `decoy`,
// `precursor_index`, `proba`, `run`, `proteins` or both sequence columns
// are absent.
Table protein_group_features(const Table& rows);

// The rows with `pg_qval` (float64) appended: first every target row, then
// every decoy row, each part in row order; every row of a group carries its
// group's q-value, a row without a group a missing one. Rows whose `decoy`
// is neither 0 nor 1 are left out. The classifier is fitted on the training
// groups' unscaled features (it standardises them itself) and its decoy
// probability (column 1 of predict_proba, in double precision) ranks every
// group. The default classifier is a classifiers::ProteinGroupMLP with its
// defaults; the split of training groups is drawn with seed 42. Without a
// classifier given, training groups with fewer than
// MIN_DECOY_GROUPS_TO_TRAIN decoy groups train none: the groups are ranked
// by their best (lowest) precursor `proba`, then by more precursors, then
// by the lower mean, and an INFO line says so. A classifier given is always
// trained.
// When there is no decoy group, decoy counting finds no false discovery and
// the targets/decoys scaling is undefined: every group then gets q-value 0
// (no classifier is trained) and a WARNING says that only the precursor FDR
// holds. A single group cannot be split into training and test groups:
// ValueError.
Table perform_protein_fdr(const Table& rows);
Table perform_protein_fdr(const Table& rows, classifiers::ClassifierMixin& classifier);

}  // namespace karvost::aggregation
