#pragma once
// The classifier of the protein-group FDR: a perceptron with one hidden
// layer, computed in double precision.
//
//   ProteinGroupMLP clf;                         // the defaults below, seed 0
//   clf.fit(x_train, y_train);                   // NDArray<double>, n x features
//   NDArray<double> p = clf.predict_proba(x);    // n x 2 (target, decoy)
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "classifiers/classifier.h"
#include "classifiers/standard_scaler.h"

namespace karvost::classifiers {

// One hidden layer of ReLU units, one logistic output, cross-entropy plus
// an L2 penalty, Adam, mini-batches of min(batch_size, rows) reshuffled
// every epoch, weights and biases drawn uniformly from
// +-sqrt(6 / (fan_in + fan_out)). Training ends after max_epochs, or
// earlier once the epoch loss has for more than n_iter_no_change epochs in
// a row not fallen tol below the best loss. Every draw comes from one
// generator seeded with `seed`.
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

class ProteinGroupMLP final : public ClassifierMixin {
 public:
  explicit ProteinGroupMLP(ProteinGroupMLPOptions options = {}) : options_(options) {}

  bool fitted() const override { return n_features_ > 0; }
  // Standardises the features on these rows (StandardScaler), then trains.
  // ValueError for no rows, or labels of another length than the rows.
  void fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  // Float features are widened to double.
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  // RuntimeError "Classifier has not been fitted yet." before fit;
  // ValueError for another feature count than at fit.
  NDArray<double> predict_proba(const NDArray<double>& x) const override;
  NDArray<float> predict_proba(const NDArray<float>& x) const override;
  // _fitted, and when fitted the scaler (scaler_mean, scaler_var,
  // scaler_scale, scaler_n_samples_seen), hidden_units, coef_0 (features x
  // hidden), intercept_0, coef_1 (hidden), intercept_1 and n_iter.
  Snapshot to_state_dict() const override;
  // ValueError for arrays whose shapes do not fit together.
  void from_state_dict(const Snapshot& state) override;
  std::unique_ptr<ClassifierMixin> clone() const override { return std::make_unique<ProteinGroupMLP>(*this); }
  void reseed(std::uint64_t seed) override { options_.seed = seed; }

  const ProteinGroupMLPOptions& options() const noexcept { return options_; }
  // Epochs run by the latest fit, and the training loss after each of them.
  std::size_t n_epochs() const noexcept { return loss_curve_.size(); }
  const std::vector<double>& loss_curve() const noexcept { return loss_curve_; }

 private:
  // Trains on standardised rows (row-major, n x n_features).
  void train(const std::vector<double>& x, std::size_t n_features, const std::vector<double>& y);

  ProteinGroupMLPOptions options_;
  StandardScaler scaler_;
  std::size_t n_features_ = 0;
  std::vector<double> w1_, b1_, w2_;  // w1: n_features x hidden (row-major), w2: hidden
  double b2_ = 0.0;
  std::vector<double> loss_curve_;
};

}  // namespace karvost::classifiers
