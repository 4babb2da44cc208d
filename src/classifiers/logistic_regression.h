#pragma once
// A classifier that no setting selects, on the interface of the family.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "classifiers/classifier.h"
#include "classifiers/standard_scaler.h"

namespace karvost::classifiers {

// L2-regularised logistic regression (C = 1, intercept unpenalised), solved
// by Newton's method to convergence (at most 100 iterations).
class LogisticRegressionClassifier final : public ClassifierMixin {
 public:
  explicit LogisticRegressionClassifier(std::optional<int> n_threads = std::nullopt) : n_threads_(n_threads) {}
  using ClassifierMixin::fit;
  using ClassifierMixin::predict_proba;
  bool fitted() const override { return fitted_; }
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  NDArray<float> predict_proba(const NDArray<float>& x) const override;
  Snapshot to_state_dict() const override;
  void from_state_dict(const Snapshot& state) override;
  std::unique_ptr<ClassifierMixin> clone() const override {
    return std::make_unique<LogisticRegressionClassifier>(*this);
  }

 private:
  std::optional<int> n_threads_;
  StandardScaler scaler_;
  std::vector<double> coef_;
  double intercept_ = 0.0;
  bool fitted_ = false;
};

}  // namespace karvost::classifiers
