#pragma once
// A classifier that no setting selects, on the interface of the family,
// on LibTorch tensors.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "classifiers/classifier.h"
#include "classifiers/standard_scaler.h"

namespace karvost::classifiers {

// Multilayer perceptron: ReLU hidden layers (128, 64, 32, 8), one logistic
// output, Adam at 0.001 with L2 penalty 1e-4, mini-batches of min(200, n),
// at most `epochs` (200) passes, early stopping on the accuracy of a 20 %
// validation share (10 passes without an improvement above 1e-4; the best
// weights are kept).
class MLPClassifier final : public ClassifierMixin {
 public:
  struct Params {
    std::vector<std::int64_t> hidden_layer_sizes = {128, 64, 32, 8};
    std::int64_t epochs = 200;
    double learning_rate_init = 0.001;
    double alpha = 1e-4;
    bool early_stopping = true;
    double validation_fraction = 0.2;
    std::int64_t n_iter_no_change = 10;
    double tol = 1e-4;
    std::optional<std::int64_t> random_seed;
    std::optional<int> n_threads;
  };
  MLPClassifier() = default;
  explicit MLPClassifier(Params params) : params_(std::move(params)) {}
  using ClassifierMixin::fit;
  using ClassifierMixin::predict_proba;
  bool fitted() const override { return fitted_; }
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  NDArray<float> predict_proba(const NDArray<float>& x) const override;
  Snapshot to_state_dict() const override;
  // Restores a state of this class; a map with "network_state_dict" (a
  // network classifier's state) leaves it unfitted; any other map is a
  // ValueError "Unknown state dict format".
  void from_state_dict(const Snapshot& state) override;
  std::unique_ptr<ClassifierMixin> clone() const override { return std::make_unique<MLPClassifier>(*this); }
  void reseed(std::uint64_t seed) override { params_.random_seed = static_cast<std::int64_t>(seed); }

 private:
  Params params_;
  StandardScaler scaler_;
  // Per layer: weights (fan_in x fan_out, row-major) and biases.
  std::vector<std::vector<double>> coefs_, intercepts_;
  std::vector<std::int64_t> layer_units_;
  std::int64_t n_iter_ = 0;
  bool fitted_ = false;
};

}  // namespace karvost::classifiers
