// Tolerance optimizers: the eight classes and their settings, deviations in
// ppm, targeted convergence, the automatic history rules, the skipped
// update of an unfitted optimizer, and the saved-state round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/snapshot.h"
#include "peptide_search/optimizers.h"
#include "support/temp_dir.h"

namespace {

namespace lg = karvost::log;
using karvost::foundation::DIAWorkflowSettings;
using karvost::foundation::Snapshot;
using karvost::foundation::SnapshotError;
using karvost::foundation::Table;
using namespace karvost::peptide_search;

// Checks the tolerance optimizers on small synthetic data, without running a search. The usual
// path is mz_data, then fit_estimator, then update_parameter; the fit has to come first, because
// an unfitted optimizer skips its update and keeps its tolerance. The convergence and optimum
// tests bypass that path: with_history writes the rows and the step count directly, so each rule
// sees exact numbers. The state tests share fitted_optimizers, whose fixed order they index by
// position. Default settings are the baseline, and a test changes single fields before it builds
// the optimizers that depend on them.
DIAWorkflowSettings settings() { return DIAWorkflowSettings{}; }

// Library m/z values and observed values with a constant offset in ppm and
// an alternating +/- spread in ppm around it.
struct MzData {
  // Parallel vectors: targets[i] is the observed value for the library value inputs[i].
  std::vector<double> inputs, targets;
};
// Spaces n library values evenly from 400 to 1200 and shifts each by a relative error. n must not
// be 1, since the spacing divides by n - 1.
MzData mz_data(double offset_ppm, double spread_ppm, std::size_t n = 400) {
  MzData d;
  for (std::size_t i = 0; i < n; ++i) {
    const double mz = 400.0 + 800.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    // Even rows get offset - spread, odd rows offset + spread. With offset 3 and spread 5 the
    // errors alternate between -2 and +8 ppm, so a fit that removes the constant 3 leaves
    // residuals of 5 ppm in size on both sides.
    const double ppm = offset_ppm + ((i % 2) ? spread_ppm : -spread_ppm);
    d.inputs.push_back(mz);
    d.targets.push_back(mz * (1.0 + ppm * 1e-6));
  }
  return d;
}

TEST(Optimizers, ClassesTakeTheirTypeAndSettings) {
  auto s = settings();
  // Each initial value differs from the others, so an optimizer that read the wrong setting would
  // show up in the comparison of current_parameter.
  s.search.initial_ms1_tolerance = 31.0;
  s.search.initial_ms2_tolerance = 32.0;
  s.search.initial_mobility_tolerance = 0.09;
  s.search.target_mobility_tolerance = 0.02;
  struct Case {
    std::unique_ptr<Optimizer> opt;
    const char* type;
    std::string_view group;
    const char* estimator;
    double initial;
    const char* feature;  // empty for targeted
  };
  // Cases hold unique_ptrs and are therefore moved in one by one; an initializer list would have
  // to copy them. The position matters too: the check after the loop casts cases[7] to the
  // targeted mobility class.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<AutomaticRTOptimizer>(s, 900.0), "rt", PRECURSOR_GROUP, "rt", 900.0,
                   "precursor_proportion_detected"});
  cases.push_back({std::make_unique<AutomaticMS2Optimizer>(s), "ms2", FRAGMENT_GROUP, "mz", 32.0,
                   "precursor_proportion_detected"});
  cases.push_back({std::make_unique<AutomaticMS1Optimizer>(s), "ms1", PRECURSOR_GROUP, "mz", 31.0,
                   "mean_isotope_intensity_correlation"});
  cases.push_back({std::make_unique<AutomaticMobilityOptimizer>(s), "mobility", PRECURSOR_GROUP, "mobility", 0.09,
                   "precursor_proportion_detected"});
  // Targeted constructors take the target first and the starting tolerance second, so the expected
  // initial value here is 600 and not 30. The mobility one takes both from the settings.
  cases.push_back({std::make_unique<TargetedRTOptimizer>(s, 30.0, 600.0), "rt", PRECURSOR_GROUP, "rt", 600.0, ""});
  cases.push_back({std::make_unique<TargetedMS2Optimizer>(s, 8.0, 24.0), "ms2", FRAGMENT_GROUP, "mz", 24.0, ""});
  cases.push_back({std::make_unique<TargetedMS1Optimizer>(s, 4.0, 12.0), "ms1", PRECURSOR_GROUP, "mz", 12.0, ""});
  cases.push_back({std::make_unique<TargetedMobilityOptimizer>(s), "mobility", PRECURSOR_GROUP, "mobility", 0.09, ""});
  for (const auto& c : cases) {
    const Optimizer& o = *c.opt;
    SCOPED_TRACE(std::string(o.class_name()));
    EXPECT_EQ(o.parameter_type(), c.type);
    EXPECT_EQ(o.parameter_name(), std::string(c.type) + "_error");
    EXPECT_EQ(o.estimator_group_name(), c.group);
    EXPECT_EQ(o.input_column(), std::string("theoretical_") + c.estimator);
    EXPECT_EQ(o.target_column(), std::string(c.estimator) + "_observed");
    EXPECT_EQ(o.current_parameter, c.initial);
    EXPECT_EQ(o.initial_parameter(), c.initial);
    // Only the two m/z types have a deviation transform, the one that turns differences into ppm;
    // retention time and mobility stay in their own units.
    EXPECT_EQ(o.transform_deviation().has_value(), std::string_view(c.type).starts_with("ms"));
    EXPECT_EQ(o.estimator_config().n_kernels, std::string_view(c.type) == "rt" ? 6 : 2);
    EXPECT_FALSE(o.is_fitted || o.has_converged);
    // The feature name doubles as the marker for the kind of optimizer: an empty string means
    // targeted.
    EXPECT_EQ(o.is_automatic(), *c.feature != '\0');
    if (o.is_automatic()) {
      const auto& a = dynamic_cast<const AutomaticOptimizer&>(o);
      EXPECT_EQ(a.feature_name(), c.feature);
      EXPECT_EQ(a.update_factor, 1.1);
      EXPECT_EQ(a.update_percentile_range, 0.99);
      // maximal_decrease only with try_narrower_values (on for ms2 and rt).
      const bool narrower = std::string_view(c.type) == "ms2" || std::string_view(c.type) == "rt";
      EXPECT_EQ(a.try_narrower_values, narrower);
      EXPECT_EQ(a.maximal_decrease.has_value(), narrower);
      EXPECT_EQ(a.favour_narrower_optimum, std::string_view(c.type) == "rt");
    } else {
      // A targeted optimizer uses its 95 % residual interval as it is, while an automatic one
      // takes the 99 % interval and widens it by a tenth.
      EXPECT_EQ(o.update_factor, 1.0);
      EXPECT_EQ(o.update_percentile_range, 0.95);
    }
  }
  // The target was not passed to the constructor, so 0.02 can only have come from the settings.
  EXPECT_EQ(dynamic_cast<TargetedMobilityOptimizer&>(*cases[7].opt).target_parameter(), 0.02);
  EXPECT_THROW(calibration_config_of("charge"), karvost::KeyError);
}

TEST(Optimizers, DeviationIsInPpmOfTheLibraryValueForMz) {
  auto s = settings();
  TargetedMS1Optimizer ms1(s, 5.0, 30.0);
  const std::vector<double> inputs = {500.0, 1000.0};
  // 0.0025 / 500 is 5e-6, and -0.005 / 1000 is -5e-6: different absolute errors, equal relative
  // ones.
  const std::vector<double> targets = {500.0025, 999.995};  // +5 and -5 ppm
  // Unfitted: the calibration is the identity, the whole offset is residual.
  auto d = ms1.deviation(inputs, targets);
  EXPECT_NEAR(d.observed[0], 5.0, 1e-6);
  EXPECT_NEAR(d.observed[1], -5.0, 1e-6);
  EXPECT_EQ(d.calibrated[0], 0.0);
  EXPECT_NEAR(d.residual[1], -5.0, 1e-6);
  EXPECT_EQ(d.inputs, inputs);

  // Fitted to a constant +5 ppm offset: calibrated deviation 5, residual 0.
  const auto data = mz_data(5.0, 0.0);
  ms1.fit_estimator(data.inputs, data.targets);
  ASSERT_TRUE(ms1.is_fitted);
  // The earlier result was computed with the identity calibration, so the deviation has to be
  // recomputed after the fit.
  d = ms1.deviation(data.inputs, data.targets);
  // A stride of 37 samples eleven rows across the whole m/z range, at both even and odd positions.
  for (std::size_t i = 0; i < d.size(); i += 37) {
    EXPECT_NEAR(d.calibrated[i], 5.0, 1e-6);
    EXPECT_NEAR(d.residual[i], 0.0, 1e-6);
  }

  // Retention time stays in seconds.
  TargetedRTOptimizer rt(s, 10.0, 100.0);
  // In ppm the same pair would give 20000, so the 12 shows that no transform was applied.
  d = rt.deviation(std::vector<double>{600.0}, std::vector<double>{612.0});
  EXPECT_EQ(d.observed[0], 12.0);
}

TEST(Optimizers, UnfittedOptimizersPredictIdentityAndKeepTheirTolerance) {
  auto s = settings();
  const auto data = mz_data(0.0, 3.0);
  AutomaticMS2Optimizer automatic(s);
  TargetedMS2Optimizer targeted(s, 10.0, 30.0);
  lg::CaptureScope capture(lg::Level::DEBUG);
  EXPECT_EQ(automatic.predict(data.inputs), data.inputs);
  EXPECT_TRUE(capture.contains(lg::Level::DEBUG, "ms2_error prediction was skipped as it has not been fitted yet"));
  // An unfitted optimizer reports an interval of 0.0 even though these residuals are 3 ppm wide.
  // An update that used this value would collapse the tolerance, which is why update_parameter has
  // to skip before it gets that far.
  EXPECT_EQ(automatic.evaluate_residual_distribution(data.inputs, data.targets), 0.0);
  automatic.update_parameter(data.inputs, data.targets);
  targeted.update_parameter(data.inputs, data.targets);
  EXPECT_EQ(automatic.current_parameter, 30.0);  // not 1.1 x 0.0
  EXPECT_EQ(targeted.current_parameter, 30.0);   // not straight to the target
  // A skipped update does not count as a step, so it cannot bring the optimizer closer to
  // min_steps.
  EXPECT_EQ(targeted.n_previous_optimizations, 0);
  EXPECT_TRUE(capture.contains(lg::Level::DEBUG, "ms2_error update was skipped as it has not been fitted yet"));

  // Once fitted, the automatic optimizer follows the residuals: the
  // alternating +/-3 ppm give an interval of 3 ppm, times 1.1.
  automatic.fit_estimator(data.inputs, data.targets);
  automatic.update_parameter(data.inputs, data.targets);
  EXPECT_NEAR(automatic.current_parameter, 3.3, 0.1);  // within 3 %
}

TEST(Optimizers, FailedFitIsLoggedAndKeepsThePreviousModel) {
  auto s = settings();
  AutomaticMS1Optimizer ms1(s);
  {
    lg::CaptureScope capture(lg::Level::ERROR);
    // The failure is logged and does not reach the caller as an exception, so is_fitted is the way
    // to tell that no model exists.
    ms1.fit_estimator(std::vector<double>{500.0, 600.0}, std::vector<double>{500.0, 600.0});
    EXPECT_TRUE(capture.contains(lg::Level::ERROR, "Could not fit estimator ms1_error:"));
    EXPECT_FALSE(ms1.is_fitted);
  }
  const auto data = mz_data(4.0, 1.0);
  ms1.fit_estimator(data.inputs, data.targets);
  ASSERT_TRUE(ms1.is_fitted);
  // Predictions are taken before the failing fit so that they can be compared exactly afterwards.
  // A refit that cleared or partly overwrote the model would change them.
  const auto before = ms1.predict(data.inputs);
  // A new capture starts after the good fit, so the message found below belongs to the one-point
  // fit.
  lg::CaptureScope capture(lg::Level::ERROR);
  ms1.fit_estimator(std::vector<double>{1.0}, std::vector<double>{1.0});
  EXPECT_TRUE(capture.contains(lg::Level::ERROR, "At least two datapoints required for fitting."));
  EXPECT_TRUE(ms1.is_fitted);
  EXPECT_EQ(ms1.predict(data.inputs), before);
}

TEST(Optimizers, ResidualIntervalNeedsARangeStrictlyInsideZeroAndOne) {
  auto s = settings();
  TargetedMS2Optimizer ms2(s, 10.0, 30.0);
  const auto data = mz_data(0.0, 2.0);
  // The fit is needed to reach real residuals, since an unfitted optimizer reports an interval of
  // 0.0.
  ms2.fit_estimator(data.inputs, data.targets);
  for (double r : {0.0, 1.0, -0.5, 1.5}) {
    // The assignment stands outside the try block: an out-of-range value can be stored, and it is
    // the evaluation that rejects it. Both end points are refused as well as the values beyond
    // them.
    ms2.update_percentile_range = r;
    try {
      ms2.evaluate_residual_distribution(data.inputs, data.targets);
      ADD_FAILURE() << r;
    } catch (const karvost::ValueError& e) {
      EXPECT_STREQ(e.what(), "Confidence interval must be between 0 and 1");
    }
  }
}

TEST(TargetedOptimizer, ConvergesAtTheTargetAfterMinSteps) {
  auto s = settings();
  // Residual interval 5 ppm below the target 8.33: proposes the target, and
  // converges at the second update (calibration.min_steps 2).
  const auto narrow = mz_data(3.0, 5.0);
  TargetedMS2Optimizer ms2(s, 8.33, 30.0);
  ms2.fit_estimator(narrow.inputs, narrow.targets);
  EXPECT_NEAR(ms2.evaluate_residual_distribution(narrow.inputs, narrow.targets), 5.0, 0.1);
  // With a factor of 1.0 the proposal is the larger of the 5 ppm interval and the 8.33 target, so
  // the tolerance goes from 30 to exactly 8.33. Reaching the target is not enough to converge, as
  // this is only the first of two required steps.
  ms2.update_parameter(narrow.inputs, narrow.targets);
  EXPECT_EQ(ms2.current_parameter, 8.33);
  EXPECT_EQ(ms2.n_previous_optimizations, 1);
  EXPECT_FALSE(ms2.has_converged);
  ms2.update_parameter(narrow.inputs, narrow.targets);
  EXPECT_TRUE(ms2.has_converged);
  EXPECT_EQ(ms2.n_previous_optimizations, 2);
  {
    lg::CaptureScope capture(lg::Level::WARNING);
    // After convergence an update only warns; neither the tolerance nor the step count may move.
    ms2.update_parameter(narrow.inputs, narrow.targets);
    EXPECT_TRUE(capture.contains(lg::Level::WARNING, "ms2_error has already converged"));
    EXPECT_EQ(ms2.n_previous_optimizations, 2);
  }

  // Residuals wider than the target: the tolerance follows them and never
  // converges; with min_steps 4 even a narrow one waits for four updates.
  const auto wide = mz_data(0.0, 20.0);
  TargetedMS2Optimizer wide_ms2(s, 8.33, 30.0);
  wide_ms2.fit_estimator(wide.inputs, wide.targets);
  // Five updates are well past min_steps, so it is the width of the residuals alone, 20 against
  // 8.33, that prevents convergence.
  for (int i = 0; i < 5; ++i) wide_ms2.update_parameter(wide.inputs, wide.targets);
  EXPECT_NEAR(wide_ms2.current_parameter, 20.0, 0.4);
  EXPECT_FALSE(wide_ms2.has_converged);

  s.calibration.min_steps = 4;
  TargetedMS1Optimizer ms1(s, 8.33, 30.0);
  ms1.fit_estimator(narrow.inputs, narrow.targets);
  // The tolerance sits at the target from the first update on, so the step count decides: i = 3
  // must still be unconverged and i = 4 converged.
  for (int i = 1; i <= 4; ++i) {
    ms1.update_parameter(narrow.inputs, narrow.targets);
    EXPECT_EQ(ms1.has_converged, i == 4) << i;
  }
}

// An automatic optimizer with a given history of (parameter, feature).
template <typename T = AutomaticRTOptimizer>
std::unique_ptr<AutomaticOptimizer> with_history(const DIAWorkflowSettings& s,
                                                 const std::vector<std::pair<double, double>>& rows,
                                                 std::int64_t n_previous) {
  std::unique_ptr<AutomaticOptimizer> o;
  // The retention-time class also needs a starting tolerance, hence the compile-time branch. Its
  // value does not matter when rows are given, because the loop overwrites it.
  if constexpr (std::is_same_v<T, AutomaticRTOptimizer>) o = std::make_unique<T>(s, 100.0);
  else o = std::make_unique<T>(s);
  std::int64_t batch = 0;
  for (const auto& [parameter, feature] : rows) {
    // update_history records the tolerance held at the time of the call, so it must be set before
    // each row is added. After the loop the optimizer holds the tolerance of the last row.
    o->current_parameter = parameter;
    // Every column is derived from the row number, which makes a row recognisable later. Row 2
    // gets an RT width of 6.0, a score cutoff of 1.0, classifier index 1 and batch index 2; row 0
    // gets classifier index -1.
    o->update_history(feature, 4.0 + batch, 0.01, 0.5 * batch, batch - 1, batch);
    ++batch;
  }
  // The step count is set by hand so that it can disagree with the number of rows, as the
  // convergence cases need.
  o->n_previous_optimizations = n_previous;
  return o;
}

TEST(AutomaticOptimizer, JustConverged) {
  const auto s = settings();
  struct Case {
    const char* what;
    bool ms1;  // MS1: try_narrower_values off; RT: on with maximal_decrease 0.2
    std::vector<std::pair<double, double>> rows;
    std::int64_t n_previous;
    bool expected;
  };
  // The tolerance step 80 to 78 is 2.5 %, inside the 5 % limit, while 80 to 60 is 25 %. Falls are
  // measured against the row before: 0.50 to 0.35 to 0.20 loses 30 % and then 43 %, both above the
  // maximal decrease of 20 %, but 0.35 to 0.34 loses only 3 %. For MS1 the feature alone decides:
  // gains of 7 % and 3 % are a plateau although the tolerance halves, and gains of 33 % and 25 %
  // are not.
  const std::vector<Case> cases = {
      {"parameters within 5 %", false, {{120, 0.30}, {80, 0.32}, {78, 0.33}}, 3, true},
      {"still narrowing and improving", false, {{120, 0.30}, {80, 0.32}, {60, 0.33}}, 3, false},
      {"feature fell twice", false, {{120, 0.50}, {80, 0.35}, {60, 0.20}}, 3, true},
      {"fell once only", false, {{120, 0.50}, {80, 0.35}, {60, 0.34}}, 3, false},
      {"two rows", false, {{120, 0.30}, {118, 0.30}}, 3, false},
      {"too few updates", false, {{120, 0.30}, {80, 0.32}, {78, 0.33}}, 1, false},
      {"plateau without narrower values", true, {{30, 0.30}, {20, 0.32}, {10, 0.33}}, 2, true},
      {"still improving without narrower values", true, {{30, 0.30}, {20, 0.40}, {10, 0.50}}, 2, false},
  };
  for (const auto& c : cases) {
    const auto o = c.ms1 ? with_history<AutomaticMS1Optimizer>(s, c.rows, c.n_previous)
                         : with_history(s, c.rows, c.n_previous);
    EXPECT_EQ(o->just_converged(), c.expected) << c.what;
  }
}

TEST(AutomaticOptimizer, FindOptimalIndex) {
  auto s = settings();
  // Rows 1, 2 and 4 lie above 0.45. The narrowest tolerance among them is 60, shared by rows 2 and
  // 4, so retention time picks row 2 and MS1 picks row 1 with 0.50.
  const std::vector<std::pair<double, double>> rows = {{100, 0.30}, {80, 0.50}, {60, 0.48}, {40, 0.20}, {60, 0.47}};
  // RT favours the narrowest tolerance within 10 % of the best feature
  // (0.45 here), the first on ties; MS1 takes the best feature.
  EXPECT_EQ(with_history(s, rows, 2)->find_optimal_index(), 2u);
  EXPECT_EQ(with_history<AutomaticMS1Optimizer>(s, rows, 2)->find_optimal_index(), 1u);
  // A maximum of 0 leaves nothing strictly above the threshold: the first
  // row with the largest feature.
  EXPECT_EQ(with_history(s, {{100, -1.0}, {80, 0.0}, {60, 0.0}}, 2)->find_optimal_index(), 1u);
  // Rows without a feature value are never the optimum.
  EXPECT_EQ(with_history<AutomaticMS1Optimizer>(s, {{100, NAN}, {80, 0.2}, {60, 0.1}}, 2)->find_optimal_index(), 1u);
  EXPECT_EQ(with_history(s, {{100, 0.3}}, 1)->find_optimal_index(), 0u);
  try {
    with_history(s, {}, 0)->find_optimal_index();
    ADD_FAILURE();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "No history found");
  }

  auto rt = with_history(s, rows, 2);
  // 55 appears in no history row, so finding 60 afterwards proves that the optimum was written
  // back to the optimizer.
  rt->current_parameter = 55.0;
  const auto optimum = rt->set_optimal_parameter();
  EXPECT_EQ(rt->current_parameter, 60.0);
  // These are the values with_history derived for row 2; they show that the whole row is returned,
  // not just its tolerance.
  EXPECT_EQ(optimum.batch_index, 2);
  EXPECT_EQ(optimum.fdr_clf_index, 1);
  EXPECT_EQ(optimum.fwhm_rt, 6.0);
  EXPECT_EQ(optimum.score_cutoff, 1.0);
}

TEST(AutomaticOptimizer, BatchSubstantiallyBigger) {
  const auto s = settings();  // min_steps 2, max_skips 1
  struct Case {
    std::int64_t n_previous, skips;
    bool expected;
  };
  // The step count must reach min_steps (2) and the skips must exceed max_skips (1). So {2, 2}
  // passes, {2, 1} fails because one skip is still allowed, and {1, 5} fails because many skips do
  // not make up for a missing step.
  for (const auto& c : std::vector<Case>{{2, 2, true}, {3, 5, true}, {1, 5, false}, {2, 1, false}, {0, 0, false}}) {
    AutomaticMobilityOptimizer o(s);
    o.n_previous_optimizations = c.n_previous;
    o.num_consecutive_skips = c.skips;
    EXPECT_EQ(o.batch_substantially_bigger(), c.expected) << c.n_previous << " " << c.skips;
  }
}

TEST(AutomaticOptimizer, HistoryRowsAndFeatureValues) {
  const auto s = settings();
  AutomaticMS1Optimizer ms1(s);
  // The batch index may be left out only when an earlier row can supply it, so on an empty history
  // the call throws.
  EXPECT_THROW(ms1.update_history(0.5, 4.0, 0.01, 0.0, -1), karvost::ValueError);  // no batch yet
  ms1.update_history(0.5, 4.0, 0.01, 0.2, 0, 3);
  // Changing the tolerance between the calls shows that each row stores the value of its own
  // moment: 30.0, then 12.0.
  ms1.current_parameter = 12.0;
  ms1.update_history(0.6, 4.5, 0.02, 0.3, 1);  // batch index carried over
  const Table h = ms1.history_df();
  EXPECT_EQ(h.column_names(), (std::vector<std::string>{"parameter", "mean_isotope_intensity_correlation",
                                                        "score_cutoff", "fwhm_rt", "fwhm_mobility", "batch_index",
                                                        "fdr_clf_index"}));
  EXPECT_EQ(h.values<double>("parameter")[0], 30.0);
  EXPECT_EQ(h.values<double>("parameter")[1], 12.0);
  EXPECT_EQ(h.values<std::int64_t>("batch_index")[1], 3);
  EXPECT_EQ(h.values<std::int64_t>("fdr_clf_index")[1], 1);

  Table precursors;
  precursors.add_column("isotope_intensity_correlation", std::vector<float>{0.5f, 1.0f, NAN});
  // The MS1 feature is the mean of the correlations that are not NaN, (0.5 + 1.0) / 2; the count
  // passed as second argument does not enter into it.
  EXPECT_DOUBLE_EQ(ms1.get_feature_value(precursors, 10), 0.75);
  AutomaticMS2Optimizer ms2(s);
  // The MS2 feature divides the number of rows, including the one with NaN, by the count passed
  // in: 3 / 12.
  EXPECT_DOUBLE_EQ(ms2.get_feature_value(precursors, 12), 0.25);
  // A count of zero gives NaN, where a plain 3.0 / 0 would be infinite. The difference matters
  // because an infinite feature would win as the optimum, while NaN rows are passed over.
  EXPECT_TRUE(std::isnan(ms2.get_feature_value(precursors, 0)));

  // A converged automatic optimizer keeps its tolerance.
  const auto data = mz_data(0.0, 3.0);
  ms2.fit_estimator(data.inputs, data.targets);
  ms2.has_converged = true;
  lg::CaptureScope capture(lg::Level::WARNING);
  ms2.update_parameter(data.inputs, data.targets);
  // An update would have moved the tolerance to about 3.3 ppm, so 30 shows that it was not
  // touched.
  EXPECT_EQ(ms2.current_parameter, 30.0);
  EXPECT_TRUE(capture.contains(lg::Level::WARNING, "ms2_error has already converged"));
}

// ---- Saved state -----------------------------------------------------------

std::vector<std::unique_ptr<Optimizer>> fitted_optimizers(const DIAWorkflowSettings& s) {
  // The order is relied on elsewhere: index 3 stays unfitted, index 5 is marked converged, and the
  // damaged-state test takes its bases from indices 0, 3 and 5. A new optimizer belongs at the
  // end.
  std::vector<std::unique_ptr<Optimizer>> all;
  all.push_back(std::make_unique<AutomaticRTOptimizer>(s, 1800.0));
  all.push_back(std::make_unique<AutomaticMS2Optimizer>(s));
  all.push_back(std::make_unique<AutomaticMS1Optimizer>(s));
  all.push_back(std::make_unique<AutomaticMobilityOptimizer>(s));
  all.push_back(std::make_unique<TargetedRTOptimizer>(s, 60.0, 1800.0));
  all.push_back(std::make_unique<TargetedMS2Optimizer>(s, 8.33, 30.0));
  all.push_back(std::make_unique<TargetedMS1Optimizer>(s, 5.0, 30.0));
  all.push_back(std::make_unique<TargetedMobilityOptimizer>(s));
  for (std::size_t k = 0; k < all.size(); ++k) {
    auto& o = *all[k];
    // Few points for RT: its model lowers the kernel count, which must be
    // restored with the state.
    std::vector<double> x, y;
    const std::size_t n = o.parameter_type() == "rt" ? 11 : 300;
    for (std::size_t i = 0; i < n; ++i) {
      // t runs from 0 to 1 and is scaled to a plausible range for each type: 0 to 3600 for rt, 0.7
      // to 1.3 for mobility and 400 to 1200 for m/z.
      const double t = static_cast<double>(i) / static_cast<double>(n - 1);
      const double v = o.parameter_type() == "rt" ? 3600.0 * t : o.parameter_type() == "mobility" ? 0.7 + 0.6 * t
                                                                                                    : 400.0 + 800 * t;
      x.push_back(v);
      // A constant shift of 3 ppm plus a sine ripple of 1 ppm, both relative to v. The ripple
      // keeps the fitted coefficients from being round numbers, which a bit-exact comparison would
      // hardly test.
      y.push_back(v * (1.0 + 3e-6) + 1e-3 * std::sin(37.0 * t) * v / 1000.0);
    }
    if (k != 3) o.fit_estimator(x, y);  // the mobility optimizer stays unfitted
    o.update_parameter(x, y);
    if (auto* a = dynamic_cast<AutomaticOptimizer*>(&o)) {
      a->update_history(0.25, 5.5, 0.012, 0.7, 0, 1);
      // The tolerance shrinks between the two calls so that the history rows differ in it; the
      // second row also carries a NaN feature, which the saved state has to preserve.
      a->current_parameter *= 0.9;
      a->update_history(NAN, 5.25, 0.011, 0.75, 1, 2);
      a->n_previous_optimizations = 2;
      a->num_consecutive_skips = 1;
    }
  }
  // One update leaves a targeted optimizer short of the two required steps, so the flag is set by
  // hand to have a true value in the round trip.
  all[5]->has_converged = true;
  return all;
}

// Compares the bytes because == would accept 0.0 for -0.0 and would reject a NaN that was restored
// exactly.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(OptimizerState, RoundTripThroughAStateFileIsBitExact) {
  const auto s = settings();
  const karvost::testing::TempDir dir;
  const lg::CaptureScope quiet(lg::Level::WARNING);
  const auto originals = fitted_optimizers(s);
  Snapshot file = Snapshot::object();
  // Class names are the keys, so each optimizer in the list must be of a different class or it
  // would overwrite another's state.
  for (const auto& o : originals) file[std::string(o->class_name())] = o->to_snapshot();
  karvost::foundation::save_pickle(file, dir / "state.pkl");
  const Snapshot back = karvost::foundation::load_pickle(dir / "state.pkl");

  std::vector<double> probe;
  // The probes run from 0.5 to 4000.5, which lies outside every fitted range at the upper end, so
  // extrapolation has to match bit for bit as well.
  for (int i = 0; i <= 50; ++i) probe.push_back(0.5 + 80.0 * i);
  for (const auto& o : originals) {
    SCOPED_TRACE(std::string(o->class_name()));
    const auto r = optimizer_from_snapshot(back.at(std::string(o->class_name())), s);
    EXPECT_EQ(r->class_name(), o->class_name());
    EXPECT_EQ(r->parameter_type(), o->parameter_type());
    EXPECT_TRUE(same_bits(r->current_parameter, o->current_parameter));
    EXPECT_EQ(r->is_fitted, o->is_fitted);
    EXPECT_EQ(r->has_converged, o->has_converged);
    EXPECT_EQ(r->n_previous_optimizations, o->n_previous_optimizations);
    EXPECT_TRUE(same_bits(r->initial_parameter(), o->initial_parameter()));
    const auto a = r->predict(probe), b = o->predict(probe);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
    // Saving the restored optimizer again must give the same snapshot, which also covers saved
    // fields that have no check of their own here.
    EXPECT_EQ(r->to_snapshot(), o->to_snapshot());
    if (o->is_automatic()) {
      const auto& ra = dynamic_cast<const AutomaticOptimizer&>(*r);
      const auto& oa = dynamic_cast<const AutomaticOptimizer&>(*o);
      // The second history row has a NaN feature, so this holds only if equals treats matching NaN
      // values as equal.
      EXPECT_TRUE(ra.history_df().equals(oa.history_df()));
      EXPECT_EQ(ra.num_consecutive_skips, 1);
    } else {
      EXPECT_TRUE(same_bits(dynamic_cast<const TargetedOptimizer&>(*r).target_parameter(),
                            dynamic_cast<const TargetedOptimizer&>(*o).target_parameter()));
    }
    if (o->parameter_type() == "rt") {
      // The dereference relies on both rt optimizers having been fitted, so that an estimator
      // exists.
      const auto& model = dynamic_cast<const LOESSRegression&>(*r->estimator_if_created());
      // The configured and the fitted kernel count are separate values. Restoring only the
      // configured 6 would not match a model that was fitted with 3.
      EXPECT_EQ(model.n_kernels(), 6);
      EXPECT_EQ(model.fitted_n_kernels(), 3);  // 11 points, degree 2
    }
  }
}

TEST(OptimizerState, DamagedStatesNameTheirField) {
  const auto s = settings();
  const lg::CaptureScope quiet(lg::Level::WARNING);
  const auto originals = fitted_optimizers(s);
  const Snapshot rt = originals[0]->to_snapshot();       // automatic, fitted
  const Snapshot ms2 = originals[5]->to_snapshot();      // targeted
  const Snapshot mobility = originals[3]->to_snapshot();  // automatic, unfitted
  struct Case {
    // Points to one of the intact snapshots above, which several cases share.
    const Snapshot* base;
    // The field the error must name. It need not be the one that was changed: setting is_fitted on
    // the unfitted mobility state is reported as a missing estimator.
    const char* field;
    std::function<void(Snapshot&)> damage;
  };
  const auto history_with = [](Table t) { return karvost::foundation::snapshot_table(t); };
  // The damage covers NaN, negative, fractional and wrongly typed values, an erased field, a class
  // unknown to the loader, and fields that contradict each other, such as an rt class with
  // parameter type ms2.
  const std::vector<Case> cases = {
      {&rt, "current_parameter", [](Snapshot& v) { v["current_parameter"] = NAN; }},
      {&rt, "current_parameter", [](Snapshot& v) { v["current_parameter"] = -3.0; }},
      {&rt, "current_parameter", [](Snapshot& v) { v["current_parameter"] = "wide"; }},
      {&ms2, "target_parameter", [](Snapshot& v) { v["target_parameter"] = NAN; }},
      {&ms2, "initial_parameter", [](Snapshot& v) { v.erase("initial_parameter"); }},
      {&rt, "class", [](Snapshot& v) { v["class"] = "AutomaticChargeOptimizer"; }},
      {&rt, "parameter_type", [](Snapshot& v) { v["parameter_type"] = "ms2"; }},
      {&rt, "n_previous_optimizations", [](Snapshot& v) { v["n_previous_optimizations"] = -1; }},
      {&rt, "num_consecutive_skips", [](Snapshot& v) { v["num_consecutive_skips"] = 0.5; }},
      {&mobility, "estimator", [](Snapshot& v) { v["is_fitted"] = true; }},
      {&rt, "scale_mean",
       [](Snapshot& v) { v["estimator"]["scale_mean"] = karvost::foundation::snapshot_array(std::vector<double>{1.0}); }},
      {&rt, "history_df", [](Snapshot& v) { v["history_df"] = 3; }},
      {&rt, "history_df",
       [&](Snapshot& v) {
         // Renaming the feature column leaves a table of the right shape that lacks the column
         // this class reads its feature from.
         Table t = dynamic_cast<const AutomaticOptimizer&>(*originals[0]).history_df();
         t.rename_column("precursor_proportion_detected", "other");
         v["history_df"] = history_with(t);
       }},
      {&rt, "history_df",
       [&](Snapshot& v) {
         Table t = dynamic_cast<const AutomaticOptimizer&>(*originals[0]).history_df();
         // The history has two rows, so the substitute column has two values as well; what is
         // wrong is the negative tolerance, not the length.
         t.add_column("parameter", std::vector<double>{-1.0, 2.0});
         v["history_df"] = history_with(t);
       }},
      {&rt, "history_df",
       [&](Snapshot& v) {
         Table t = dynamic_cast<const AutomaticOptimizer&>(*originals[0]).history_df();
         // The numbers are whole, but the column is float where the history keeps 64-bit integers,
         // so the column type itself must be checked.
         t.add_column("batch_index", std::vector<float>{1.0f, 2.0f});
         v["history_df"] = history_with(t);
       }},
  };
  for (const auto& c : cases) {
    // Each case damages its own copy; otherwise the changes to the shared rt state would pile up
    // and a later case could fail for an earlier reason.
    Snapshot damaged = *c.base;
    c.damage(damaged);
    try {
      optimizer_from_snapshot(damaged, s);
      ADD_FAILURE() << "accepted damaged " << c.field;
    } catch (const SnapshotError& e) {
      // The quotes are part of the search, so that a shorter name cannot match inside a longer
      // one, as parameter would in current_parameter.
      EXPECT_NE(std::string_view(e.what()).find(std::string("'") + c.field + "'"), std::string_view::npos)
          << e.what();
    }
  }
}

}  // namespace
