// The protein-group perceptron: learning, reproducibility at its seed, its
// stopping rule and its own standardisation.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "classifiers/protein_group_mlp.h"
#include "foundation/errors.h"

namespace karvost::classifiers {
namespace {

NDArray<double> matrix(std::vector<double> values, std::int64_t columns) {
  const auto rows = static_cast<std::int64_t>(values.size()) / columns;
  return NDArray<double>(std::move(values), {rows, columns});
}

NDArray<std::int64_t> labels(std::vector<std::int64_t> y) {
  const auto n = static_cast<std::int64_t>(y.size());
  return NDArray<std::int64_t>(std::move(y), {n});
}

TEST(ProteinGroupMLP, LearnsSeparableGroupsAndIsReproducible) {
  // Two features: targets low, decoys high, with some spread.
  std::vector<double> x;
  std::vector<std::int64_t> y;
  for (int i = 0; i < 60; ++i) {
    const bool decoy = i % 3 == 0;
    x.push_back((decoy ? 1.0 : -1.0) + 0.3 * std::sin(i));
    x.push_back(0.5 * std::cos(3 * i));
    y.push_back(decoy);
  }
  const NDArray<double> features = matrix(x, 2);
  ProteinGroupMLP a, b;
  a.fit(features, labels(y));
  b.fit(features, labels(y));
  const NDArray<double> pa = a.predict_proba(features);
  const NDArray<double> pb = b.predict_proba(features);
  ASSERT_EQ(pa.shape(), (std::vector<std::int64_t>{60, 2}));
  EXPECT_EQ(pa.flat().to_vector(), pb.flat().to_vector());  // seed 0 both times
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_EQ(pa(i, 1) > 0.5, y[i] == 1) << i;
    EXPECT_DOUBLE_EQ(pa(i, 0) + pa(i, 1), 1.0) << i;
  }
  EXPECT_LE(a.n_epochs(), 200u);
  EXPECT_LT(a.loss_curve().back(), a.loss_curve().front());

  EXPECT_THROW(a.predict_proba(matrix(x, 3)), ValueError);
  EXPECT_THROW(ProteinGroupMLP().predict_proba(features), RuntimeError);
  EXPECT_THROW(a.fit(matrix(x, 2), labels({0, 1})), ValueError);
}

TEST(ProteinGroupMLP, StandardisesItsFeaturesOnTheTrainingRows) {
  // The same groups on another scale and offset, or with a constant
  // column added, are the same groups to the perceptron.
  std::vector<double> x, shifted, with_constant;
  std::vector<std::int64_t> y;
  for (int i = 0; i < 40; ++i) {
    const double v = (i % 2 ? 1.0 : -1.0) + 0.4 * std::sin(7 * i);
    x.push_back(v);
    shifted.push_back(1000.0 + 250.0 * v);
    with_constant.push_back(v);
    with_constant.push_back(0.1);
    y.push_back(i % 2);
  }
  ProteinGroupMLP plain, moved, constant;
  plain.fit(matrix(x, 1), labels(y));
  moved.fit(matrix(shifted, 1), labels(y));
  constant.fit(matrix(with_constant, 2), labels(y));
  const NDArray<double> p = plain.predict_proba(matrix(x, 1));
  const NDArray<double> q = moved.predict_proba(matrix(shifted, 1));
  const NDArray<double> r = constant.predict_proba(matrix(with_constant, 2));
  for (std::int64_t i = 0; i < 40; ++i) {
    EXPECT_NEAR(p(i, 1), q(i, 1), 1e-9) << i;
    EXPECT_EQ(p(i, 1) > 0.5, y[static_cast<std::size_t>(i)] == 1) << i;
    EXPECT_EQ(r(i, 1) > 0.5, y[static_cast<std::size_t>(i)] == 1) << i;
  }
}

TEST(ProteinGroupMLP, StopsWhenTheLossStopsFalling) {
  const NDArray<double> x = matrix({0, 1, 2, 3}, 1);
  const NDArray<std::int64_t> y = labels({0, 0, 1, 1});
  // A tolerance no loss can beat: the first epoch sets the best loss, the
  // next eleven count as no improvement, and the twelfth ends training.
  ProteinGroupMLP stalled({.tol = 1e9});
  stalled.fit(x, y);
  EXPECT_EQ(stalled.n_epochs(), 12u);
  ProteinGroupMLP capped({.max_epochs = 5});
  capped.fit(x, y);
  EXPECT_EQ(capped.n_epochs(), 5u);
}

TEST(ProteinGroupMLP, RefusesAStateWhoseShapesDoNotFit) {
  ProteinGroupMLP clf;
  clf.fit(matrix({0, 1, 2, 3, 4, 5}, 2), labels({0, 1, 1}));
  Snapshot state = clf.to_state_dict();
  state["hidden_units"] = 99;
  ProteinGroupMLP other;
  EXPECT_THROW(other.from_state_dict(state), ValueError);
  EXPECT_FALSE(other.fitted());
}

}  // namespace
}  // namespace karvost::classifiers
