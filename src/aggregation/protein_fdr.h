#pragma once
// Protein-group FDR: a q-value for every protein group.
//
// The precursor rows of all runs are summarised per (`pg`, `decoy`) into
// seven features; a small perceptron learns to tell target groups from
// decoy groups, its decoy probability orders the groups, and target-decoy
// counting along that order gives the q-values, scaled by targets / decoys.
//
//   Table with_q = perform_protein_fdr(rows);   // rows need `pg`
//   // or with any classifier (tests use a stub):
//   Table with_q = perform_protein_fdr(rows, my_classifier);
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

using foundation::Table;

// The features of a protein group, in the order the classifier sees them.
inline const std::vector<std::string> PROTEIN_GROUP_FEATURES = {
    "count", "mean_score", "n_peptides", "n_precursor", "n_runs", "best_score", "worst_score"};

// A binary classifier of protein groups. It receives features that are
// already standardised (row-major, rows x n_features) and labels (0 target,
// 1 decoy), and gives the probability of class 1 for each row.
class ProteinGroupClassifier {
 public:
  virtual ~ProteinGroupClassifier() = default;
  virtual void fit(std::span<const double> x, std::size_t n_features,
                   std::span<const std::uint8_t> y) = 0;
  virtual std::vector<double> predict_decoy_proba(std::span<const double> x,
                                                  std::size_t n_features) const = 0;
};

// The perceptron of the protein-group FDR: one hidden layer of ReLU units,
// one logistic output, cross-entropy plus an L2 penalty, Adam, mini-batches
// of min(batch_size, rows) reshuffled every epoch, weights and biases drawn
// uniformly from +-sqrt(6 / (fan_in + fan_out)). Training ends after
// max_epochs, or earlier once the epoch loss has for more than
// n_iter_no_change epochs in a row not fallen tol below the best loss.
// Every draw comes from one generator seeded with `seed`.
struct ProteinGroupMLPOptions {
  std::size_t hidden_units = 100;
  double alpha = 1e-4;  // L2 penalty: alpha / 2 * sum of squared weights / batch rows
  double learning_rate = 1e-3;
  double beta1 = 0.9;
  double beta2 = 0.999;
  double epsilon = 1e-8;
  std::size_t batch_size = 200;
  std::size_t max_epochs = 200;
  std::size_t n_iter_no_change = 10;
  double tol = 1e-4;
  std::uint64_t seed = 0;
};

class ProteinGroupMLP final : public ProteinGroupClassifier {
 public:
  explicit ProteinGroupMLP(ProteinGroupMLPOptions options = {}) : options_(options) {}
  // ValueError for no rows, or labels of another length than the rows.
  void fit(std::span<const double> x, std::size_t n_features,
           std::span<const std::uint8_t> y) override;
  // RuntimeError "Classifier has not been fitted yet." before fit;
  // ValueError for another feature count than at fit.
  std::vector<double> predict_decoy_proba(std::span<const double> x,
                                          std::size_t n_features) const override;

  bool fitted() const noexcept { return n_features_ > 0; }
  // Epochs run by the latest fit, and the training loss after each of them.
  std::size_t n_epochs() const noexcept { return loss_curve_.size(); }
  const std::vector<double>& loss_curve() const noexcept { return loss_curve_; }

 private:
  ProteinGroupMLPOptions options_;
  std::size_t n_features_ = 0;
  std::vector<double> w1_, b1_, w2_;  // w1: n_features x hidden (row-major), w2: hidden
  double b2_ = 0.0;
  std::vector<double> loss_curve_;
};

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
// is neither 0 nor 1 are left out. The default classifier is a
// ProteinGroupMLP with its defaults; the split of training groups is drawn
// with seed 42 and the scaler is fitted on the training groups.
// When there is no decoy group, decoy counting finds no false discovery and
// the targets/decoys scaling is undefined: every group then gets q-value 0
// (no classifier is trained) and a WARNING says that only the precursor FDR
// holds. A single group cannot be split into training and test groups:
// ValueError.
Table perform_protein_fdr(const Table& rows);
Table perform_protein_fdr(const Table& rows, ProteinGroupClassifier& classifier);

}  // namespace karvost::aggregation
