#pragma once
// A stand-in protein-group classifier for the tests: its decoy probability
// is a function of a group's features as it is given them (unscaled), so
// the q-values follow from the scores; it records what it was fitted on.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "classifiers/classifier.h"

namespace karvost::aggregation {

class FeatureRankStub final : public classifiers::ClassifierMixin {
 public:
  using Score = std::function<double(std::span<const double> features)>;
  explicit FeatureRankStub(Score score) : score_(std::move(score)) {}

  bool fitted() const override { return fits > 0; }
  void fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool = false) override {
    ++fits;
    train_x = x.flat().to_vector();
    train_features = static_cast<std::size_t>(x.dim(1));
    train_rows = static_cast<std::size_t>(y.dim(0));
  }
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool = false) override {
    fit(classifiers::to_double(x), y);
  }
  NDArray<double> predict_proba(const NDArray<double>& x) const override {
    const auto n = x.dim(0), k = x.dim(1);
    std::vector<double> p;
    for (std::int64_t i = 0; i < n; ++i) {
      const double s = score_(std::span<const double>(x.data() + i * k, static_cast<std::size_t>(k)));
      p.push_back(1.0 - s);
      p.push_back(s);
    }
    return NDArray<double>(std::move(p), {n, 2});
  }
  NDArray<float> predict_proba(const NDArray<float>& x) const override {
    return classifiers::to_float(predict_proba(classifiers::to_double(x)));
  }
  foundation::Snapshot to_state_dict() const override { return {{"_fitted", fitted()}}; }
  void from_state_dict(const foundation::Snapshot&) override {}
  std::unique_ptr<ClassifierMixin> clone() const override { return std::make_unique<FeatureRankStub>(*this); }

  int fits = 0;
  std::vector<double> train_x;
  std::size_t train_features = 0, train_rows = 0;

 private:
  Score score_;
};

}  // namespace karvost::aggregation
