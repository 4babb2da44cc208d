#pragma once
// Protein-group FDR: a q-value for every protein group.
//
// The evidence is every precursor row that the searches scored, targets
// and decoys, passing the precursor FDR or not. Each protein (or gene) of
// it gets a score on each side, target and decoy: the best (lowest)
// precursor q-value of its precursors (q-values share one scale across
// runs and batches, each searched with a classifier of its own), or, with
// a classifier, the cross-fitted decoy probability of its seven features. A target protein
// and the decoy protein of the same name compete, the better one staying
// (as a target and its decoy precursor compete), and counting the decoys
// among the winners along their scores gives q-values. A group's q-value
// is the one at the score of its best member.
//
// Counting over every scored precursor keeps the estimate sound whether
// the precursor filter leaves many decoys or a handful: the decoys of
// the absent proteins stand beside their targets in either case.
//
//   Table with_q = perform_protein_fdr(rows, &evidence);  // rows need `pg`
//   Table with_q = perform_protein_fdr(rows);             // rows are their own evidence
//   // with a classifier of the family (tests use a stub):
//   Table with_q = perform_protein_fdr(rows, my_classifier, &evidence);
#include <cstddef>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "foundation/table.h"

namespace karvost::aggregation {

using foundation::Table;

// A classifier is trained only when the training part of every fold holds
// at least this many decoy proteins; below it the proteins are ranked by
// their best precursor.
inline constexpr std::size_t MIN_DECOY_GROUPS_TO_TRAIN = 50;
// Folds of the cross-fitted classifier scores.
inline constexpr std::size_t PROTEIN_FDR_FOLDS = 3;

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
// is neither 0 nor 1 are left out.
//
// `evidence` (default: the rows themselves) needs `decoy`, `proba` (the
// score is `qval` when the evidence has it, else `proba`) and the id column (`id_column`: "proteins" or "genes", ids joined by ";", a
// missing value standing for the id "nan"); with a classifier also
// `precursor_index`, `run` and `sequence` or `modified_sequence`. A group's
// members are the ids of its `pg` text; a member the evidence does not
// name (on the group's side) is scored by the group's own rows.
// Along ascending score the false discovery rate among the winners is
// decoys / targets, taken at distinct scores; a q-value is its smallest
// value at or after a score, at most 1. Equal scores of a target and its
// decoy are decided by a fair coin (a hash of the name).
//
// With a classifier: the proteins are dealt into PROTEIN_FDR_FOLDS folds by
// a hash of their name (target and decoy together), and each fold is
// scored by a copy of the classifier trained on the other folds' features
// (unscaled; it standardises them itself). When some fold's training part
// holds fewer than MIN_DECOY_GROUPS_TO_TRAIN decoy proteins, none is
// trained and the best precursor ranks them, with an INFO line.
// Without any decoy in the evidence, decoy counting finds no false
// discovery: every group gets q-value 0 and a WARNING says that only the
// precursor FDR holds.
Table perform_protein_fdr(const Table& rows, const Table* evidence = nullptr,
                          const std::string& id_column = "proteins");
Table perform_protein_fdr(const Table& rows, classifiers::ClassifierMixin& classifier,
                          const Table* evidence = nullptr, const std::string& id_column = "proteins");

}  // namespace karvost::aggregation
