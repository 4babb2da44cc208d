#pragma once
// A classifier that no setting selects, on the interface of the family.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "classifiers/standard_scaler.h"

namespace karvost::classifiers {

// Gradient-boosted trees (on XGBoost): 100 estimators, depth 5, rate 0.1,
// binary logistic objective, silent; `params` override or add booster
// parameters by name (LightGBM's names n_estimators, max_depth,
// learning_rate, objective "binary" and verbose are understood).
// Named after its model type "lgbm" in the classifier table, it runs on XGBoost, not LightGBM.
class LGBMClassifier final : public ClassifierMixin {
 public:
  explicit LGBMClassifier(Snapshot params = Snapshot::object(), std::optional<int> n_threads = std::nullopt);
  using ClassifierMixin::fit;
  using ClassifierMixin::predict_proba;
  bool fitted() const override { return fitted_; }
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  NDArray<float> predict_proba(const NDArray<float>& x) const override;
  Snapshot to_state_dict() const override;
  void from_state_dict(const Snapshot& state) override;
  std::unique_ptr<ClassifierMixin> clone() const override { return std::make_unique<LGBMClassifier>(*this); }

  // The model parameters after defaults and overrides.
  const Snapshot& params() const noexcept { return params_; }

 private:
  Snapshot params_;
  std::optional<int> n_threads_;
  StandardScaler scaler_;
  std::string model_json_;  // the booster's model, XGBoost's JSON format
  std::int64_t n_features_ = 0;
  std::vector<std::int64_t> classes_;
  bool fitted_ = false;
};

}  // namespace karvost::classifiers
