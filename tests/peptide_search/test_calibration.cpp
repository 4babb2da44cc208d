// Calibration models: LOESS on known curves, the reduction of kernels and
// degree for small fits (and that it does not stick), the kernel functions
// at their edges, the fit errors and the saved-state round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/snapshot.h"
#include "peptide_search/calibration.h"

namespace {

namespace lg = karvost::log;
using karvost::NDArray;
using karvost::foundation::Snapshot;
using karvost::foundation::SnapshotError;
using namespace karvost::peptide_search;

std::vector<double> linspace(double lo, double hi, std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(n - 1);
  return v;
}

template <typename F>
std::vector<double> eval_at(const std::vector<double>& x, F f) {
  std::vector<double> y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = f(x[i]);
  return y;
}

double max_abs_error(const std::vector<double>& a, const std::vector<double>& b) {
  double e = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) e = std::max(e, std::abs(a[i] - b[i]));
  return e;
}

TEST(Loess, ReproducesAStraightLineEverywhereEvenWithOutliersAtTheEnds) {
  // Every local polynomial of a line is that line, and the blend of equal
  // polynomials is the polynomial, inside the data and beyond it. The
  // outermost points (smallest and largest x) are dropped before fitting,
  // so wild values there must not matter.
  auto x = linspace(100.0, 1000.0, 200);
  auto line = [](double v) { return 3.0 + 0.5 * v; };
  auto y = eval_at(x, line);
  y.front() = 1e6;
  y.back() = -1e6;
  for (int kernels : {1, 2, 3, 6}) {
    LOESSRegression model(kernels);
    model.fit(x, y);
    const auto probe = linspace(0.0, 1500.0, 61);
    EXPECT_LT(max_abs_error(model.predict(probe), eval_at(probe, line)), 1e-8) << kernels << " kernels";
  }
}

TEST(Loess, RecoversASmoothCurve) {
  // A retention-time warp of a 60-min gradient: the fitted curve follows it
  // to a small fraction of a second over the range of the data.
  auto x = linspace(0.0, 3600.0, 2000);
  auto warp = [](double t) { return 1.1 * t + 120.0 * std::sin(t / 3600.0 * std::numbers::pi) + 30.0; };
  LOESSRegression model(6);
  model.fit(x, eval_at(x, warp));
  const auto inner = linspace(50.0, 3550.0, 400);
  EXPECT_LT(max_abs_error(model.predict(inner), eval_at(inner, warp)), 0.5);
  EXPECT_EQ(model.fitted_n_kernels(), 6);
  EXPECT_EQ(model.beta().rows(), 3);
  EXPECT_EQ(model.beta().cols(), 6);
}

TEST(Loess, TwoPointsFarOffTheCurveAtItsEndDoNotBendIt) {
  // A run's retention-time calibration from 90 confident precursors, the
  // last two of which were matched at other peaks, 900 and 1100 s early
  // (as a sparse library's calibration took them). Fitted as they are,
  // they turn the last kernel's polynomial over, and the latest library
  // precursors are searched far from where they elute.
  std::vector<double> x = linspace(160.0, 1860.0, 90), y;
  auto line = [](double v) { return 0.95 * v - 120.0; };
  for (std::size_t i = 0; i < x.size(); ++i) y.push_back(line(x[i]) + 30.0 * std::sin(1.7 * static_cast<double>(i)));
  x.insert(x.end(), {1869.0, 1918.0});
  y.insert(y.end(), {979.0, 818.0});
  LOESSRegression model(6);
  model.fit(x, y);
  const auto probe = linspace(1500.0, 1900.0, 9);
  const auto p = model.predict(probe);
  for (std::size_t i = 0; i < p.size(); ++i) {
    EXPECT_NEAR(p[i], line(probe[i]), 40.0) << probe[i];
    if (i > 0) EXPECT_GT(p[i], p[i - 1]) << probe[i];
  }
  // Points on the curve keep it exactly: a line with no point off it.
  const auto xs = linspace(0.0, 10.0, 50);
  LOESSRegression exact(6);
  exact.fit(xs, eval_at(xs, line));
  EXPECT_LT(max_abs_error(exact.predict(xs), eval_at(xs, line)), 1e-8);
}

TEST(Loess, TooFewPointsLowerKernelsAndDegreeForThatFitOnly) {
  auto line = [](double v) { return 2.0 * v - 1.0; };
  LOESSRegression model;  // 6 kernels of degree 2 need 18 points
  {
    lg::CaptureScope capture(lg::Level::WARNING);
    const auto x = linspace(0.0, 9.0, 10);
    model.fit(x, eval_at(x, line));
    EXPECT_TRUE(capture.contains(lg::Level::WARNING,
                                 "Curve fitting with 6 kernels and polynomials of 2 degree requires at least 18 "
                                 "datapoints."));
    EXPECT_TRUE(capture.contains(lg::Level::WARNING, "Number of kernels will be reduced to 3 kernels."));
    EXPECT_FALSE(capture.contains(lg::Level::WARNING, "Polynomial degree will be reduced"));
  }
  EXPECT_EQ(model.fitted_n_kernels(), 3);
  EXPECT_EQ(model.fitted_polynomial_degree(), 2);
  EXPECT_EQ(model.n_kernels(), 6);

  // A later fit with enough points uses the configured values again.
  lg::CaptureScope capture(lg::Level::WARNING);
  const auto x = linspace(0.0, 99.0, 100);
  model.fit(x, eval_at(x, line));
  EXPECT_EQ(capture.count(lg::Level::WARNING), 0u);
  EXPECT_EQ(model.fitted_n_kernels(), 6);
  EXPECT_EQ(model.fitted_polynomial_degree(), 2);
  EXPECT_EQ(model.scale_mean().size(), 6u);
}

TEST(Loess, TwoPointsLowerToOneLinearKernelAndThenHaveNothingLeft) {
  LOESSRegression model;
  lg::CaptureScope capture(lg::Level::WARNING);
  const std::vector<double> x = {1.0, 2.0}, y = {1.0, 2.0};
  EXPECT_THROW(model.fit(x, y), karvost::ValueError);
  EXPECT_TRUE(capture.contains(lg::Level::WARNING, "Number of kernels will be reduced to 1 kernels."));
  EXPECT_TRUE(capture.contains(lg::Level::WARNING, "Polynomial degree will be reduced to 1."));
  EXPECT_FALSE(model.is_fitted());
  EXPECT_EQ(model.polynomial_degree(), 2);
}

TEST(Loess, FailedFitKeepsThePreviousFit) {
  const auto x = linspace(0.0, 10.0, 50);
  LOESSRegression model(2);
  model.fit(x, eval_at(x, [](double v) { return v * v; }));
  const auto before = model.predict(x);
  // Two distinct x values inside the percentile filter cannot carry a
  // quadratic: the weighted system is singular.
  const std::vector<double> bad_x = {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
  const std::vector<double> bad_y(bad_x.size(), 1.0);
  LOESSRegression single(1);
  EXPECT_THROW(single.fit(bad_x, bad_y), karvost::ValueError);
  EXPECT_THROW(model.fit(bad_x, bad_y), karvost::ValueError);
  EXPECT_EQ(model.predict(x), before);
  EXPECT_EQ(model.fitted_n_kernels(), 2);
}

TEST(Loess, InputErrors) {
  LOESSRegression model;
  const std::vector<double> one = {1.0};
  EXPECT_THROW(
      {
        try {
          model.fit(one, one);
        } catch (const karvost::ValueError& e) {
          EXPECT_STREQ(e.what(), "At least two datapoints required for fitting.");
          throw;
        }
      },
      karvost::ValueError);
  const NDArray<double> two_features(std::vector<double>(20, 1.0), {10, 2});
  try {
    model.fit(two_features, std::vector<double>(10, 1.0));
    FAIL() << "two features accepted";
  } catch (const karvost::ValueError& e) {
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Input arrays with more than one feature not yet supported."));
  }
  const NDArray<double> column(linspace(0.0, 1.0, 30), {30, 1});
  EXPECT_NO_THROW(model.fit(column, linspace(0.0, 1.0, 30)));
  EXPECT_THROW(model.fit(linspace(0, 1, 5), linspace(0, 1, 6)), karvost::ValueError);
  EXPECT_THROW(LOESSRegression(0), karvost::ValueError);
  EXPECT_THROW(LOESSRegression().predict(one), karvost::RuntimeError);
}

TEST(Loess, KernelFunctionsAtTheirEdges) {
  EXPECT_DOUBLE_EQ(tricube(0.0), 1.0 + 1e-6);
  EXPECT_DOUBLE_EQ(tricube(1.0), 1e-6);
  EXPECT_DOUBLE_EQ(tricube(-1.0), 1e-6);
  EXPECT_EQ(tricube(1.0000001), 0.0);
  EXPECT_DOUBLE_EQ(tricube(0.5), std::pow(1.0 - 0.125, 3) + 1e-6);
  EXPECT_EQ(left_open_tricube(-7.0), 1.0);
  EXPECT_EQ(left_open_tricube(0.5), tricube(0.5));
  EXPECT_EQ(left_open_tricube(2.0), 0.0);
  EXPECT_EQ(right_open_tricube(7.0), 1.0);
  EXPECT_EQ(right_open_tricube(-0.5), tricube(-0.5));
  EXPECT_EQ(right_open_tricube(-2.0), 0.0);
}

TEST(Loess, WeightsOfOneKernelAndBeyondTheOutermostKernels) {
  const auto x = linspace(0.0, 100.0, 300);
  auto curve = [](double v) { return std::sqrt(v + 1.0); };
  const auto y = eval_at(x, curve);

  // One kernel: every weight is 1, the model is one global polynomial.
  LOESSRegression single(1);
  single.fit(x, y);
  const auto w1 = single.kernel_weights(std::vector<double>{-50.0, 10.0, 500.0});
  EXPECT_TRUE((w1.array() == 1.0).all());

  // Far outside the data only the first or the last kernel counts, and the
  // prediction is that kernel's polynomial alone.
  LOESSRegression model(4);
  model.fit(x, y);
  const std::vector<double> far = {-1000.0, 1000.0};
  const auto w = model.kernel_weights(far);
  EXPECT_EQ(w(0, 0), 1.0);
  EXPECT_EQ(w(1, 3), 1.0);
  EXPECT_EQ(w.row(0).tail(3).sum(), 0.0);
  EXPECT_EQ(w.row(1).head(3).sum(), 0.0);
  const auto& b = model.beta();
  const auto p = model.predict(far);
  EXPECT_DOUBLE_EQ(p[0], b(0, 0) + b(1, 0) * -1000.0 + b(2, 0) * 1e6);
  EXPECT_DOUBLE_EQ(p[1], b(0, 3) + b(1, 3) * 1000.0 + b(2, 3) * 1e6);
  // Inside, the weights of each row sum to 1.
  const auto inner = model.kernel_weights(linspace(1.0, 99.0, 50));
  for (Eigen::Index r = 0; r < inner.rows(); ++r) EXPECT_NEAR(inner.row(r).sum(), 1.0, 1e-12);
}

TEST(Loess, UniformPlacementFallsBackToDensityWhenAKernelIsNearlyEmpty) {
  // Nearly all points at the low end: an even split leaves kernels empty.
  std::vector<double> x = linspace(0.0, 1.0, 100);
  x.push_back(50.0);
  x.push_back(99.0);
  x.push_back(100.0);
  const auto y = eval_at(x, [](double v) { return 2.0 * v; });
  LOESSRegression model(4, 2.0, 2, true);
  lg::CaptureScope capture(lg::Level::WARNING);
  model.fit(x, y);
  EXPECT_TRUE(capture.contains(lg::Level::WARNING,
                               "Too few datapoints per kernel. Uniform kernels will be replaced by density kernels."));
  EXPECT_NEAR(model.predict(std::vector<double>{0.5})[0], 1.0, 1e-8);
}

TEST(GlobalModels, LinearAndPolynomialFits) {
  const auto x = linspace(-5.0, 5.0, 40);
  LinearRegression linear;
  linear.fit(x, eval_at(x, [](double v) { return 4.0 - 2.0 * v; }));
  EXPECT_NEAR(linear.intercept(), 4.0, 1e-12);
  EXPECT_NEAR(linear.slope(), -2.0, 1e-12);

  PolynomialRegression poly;
  const auto parabola = [](double v) { return 1.0 + 0.5 * v - 0.25 * v * v; };
  poly.fit(x, eval_at(x, parabola));
  EXPECT_NEAR(poly.intercept(), 1.0, 1e-12);
  EXPECT_NEAR(poly.coefficients()[0], 0.5, 1e-12);
  EXPECT_NEAR(poly.coefficients()[1], -0.25, 1e-12);
  EXPECT_LT(max_abs_error(poly.predict(x), eval_at(x, parabola)), 1e-10);

  const std::vector<double> same(5, 2.0);
  EXPECT_THROW(linear.fit(same, same), karvost::ValueError);  // singular
}

TEST(Regressors, ConstructedByName) {
  EXPECT_EQ(make_regressor("LOESSRegression", {{"n_kernels", 2}})->name(), "LOESSRegression");
  auto loess = make_regressor("LOESSRegression", {{"n_kernels", 3}, {"polynomial_degree", 1}});
  EXPECT_EQ(dynamic_cast<LOESSRegression&>(*loess).n_kernels(), 3);
  EXPECT_EQ(dynamic_cast<LOESSRegression&>(*loess).polynomial_degree(), 1);
  EXPECT_EQ(make_regressor("LinearRegression")->name(), "LinearRegression");
  EXPECT_EQ(make_regressor("PolynomialRegression")->name(), "PolynomialRegression");
  EXPECT_THROW(make_regressor("SplineRegression"), karvost::ValueError);
  EXPECT_THROW(make_regressor("LOESSRegression", {{"bandwidth", 2}}), karvost::ValueError);
  EXPECT_THROW(make_regressor("LinearRegression", {{"n_kernels", 2}}), karvost::ValueError);
}

// Predictions compared bit for bit.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Regressors, SnapshotRoundTripIsBitExact) {
  const auto x = linspace(400.0, 1200.0, 12);  // few points: kernels are lowered
  const auto y = eval_at(x, [](double v) { return v * (1.0 + 5e-6) + 1e-4 * std::sin(v); });
  std::vector<std::unique_ptr<Regressor>> models;
  models.push_back(std::make_unique<LOESSRegression>(6));
  models.push_back(std::make_unique<LinearRegression>());
  models.push_back(std::make_unique<PolynomialRegression>());
  models.push_back(std::make_unique<LOESSRegression>(2));  // left unfitted
  const lg::CaptureScope quiet(lg::Level::WARNING);
  for (std::size_t i = 0; i < 3; ++i) models[i]->fit(x, y);
  const auto probe = linspace(300.0, 1300.0, 77);
  for (const auto& model : models) {
    // Through CBOR, as the state file stores it.
    const auto bytes = Snapshot::to_cbor(model->to_snapshot());
    const auto back = regressor_from_snapshot(Snapshot::from_cbor(bytes));
    EXPECT_EQ(back->name(), model->name());
    EXPECT_EQ(back->is_fitted(), model->is_fitted());
    EXPECT_EQ(back->to_snapshot(), model->to_snapshot());
    if (model->is_fitted()) {
      EXPECT_TRUE(same_bits(back->predict(probe), model->predict(probe))) << model->name();
    }
  }
  const auto restored = regressor_from_snapshot(Snapshot::from_cbor(Snapshot::to_cbor(models[0]->to_snapshot())));
  const auto& loess = dynamic_cast<const LOESSRegression&>(*restored);
  EXPECT_EQ(loess.n_kernels(), 6);
  EXPECT_EQ(loess.fitted_n_kernels(), 4);
}

TEST(Regressors, DamagedSnapshotsNameTheirField) {
  const auto x = linspace(0.0, 10.0, 40);
  LOESSRegression model(3);
  model.fit(x, x);
  const Snapshot good = model.to_snapshot();
  struct Case {
    const char* field;
    std::function<void(Snapshot&)> damage;
  };
  const std::vector<Case> cases = {
      {"scale_mean", [](Snapshot& s) { s["scale_mean"] = karvost::foundation::snapshot_array(std::vector<double>{1.0}); }},
      {"scale_max", [](Snapshot& s) { s["scale_max"] = "wide"; }},
      {"beta", [](Snapshot& s) { s["beta"] = karvost::foundation::snapshot_array(std::vector<double>(9, 0.0), {9, 1}); }},
      {"beta", [](Snapshot& s) { s["beta"] = karvost::foundation::snapshot_array(std::vector<double>(9, NAN), {3, 3}); }},
      {"fitted_n_kernels", [](Snapshot& s) { s["fitted_n_kernels"] = 7; }},
      {"n_kernels", [](Snapshot& s) { s["n_kernels"] = -2; }},
      {"kernel_size", [](Snapshot& s) { s["kernel_size"] = NAN; }},
      {"is_fitted", [](Snapshot& s) { s.erase("is_fitted"); }},
      {"model", [](Snapshot& s) { s["model"] = "Other"; }},
  };
  for (const auto& c : cases) {
    Snapshot damaged = good;
    c.damage(damaged);
    try {
      regressor_from_snapshot(damaged);
      ADD_FAILURE() << "accepted damaged " << c.field;
    } catch (const SnapshotError& e) {
      EXPECT_NE(std::string_view(e.what()).find(std::string("'") + c.field + "'"), std::string_view::npos)
          << e.what();
    }
  }
}

TEST(Percentile, LinearInterpolationIgnoringNaN) {
  const std::vector<double> v = {4.0, 1.0, NAN, 3.0, 2.0};
  EXPECT_DOUBLE_EQ(percentile(v, 0.0), 1.0);
  EXPECT_DOUBLE_EQ(percentile(v, 50.0), 2.5);
  EXPECT_DOUBLE_EQ(percentile(v, 100.0), 4.0);
  EXPECT_DOUBLE_EQ(percentile(v, 10.0), 1.3);  // rank 0.3 between 1 and 2
  EXPECT_TRUE(std::isnan(percentile(std::vector<double>{NAN}, 50.0)));
}

}  // namespace
