/*
 * Fits one calibration model per measured quantity and turns the spread of its residuals into a
 * search tolerance. Values pass from fit_estimator through predict and deviation to
 * evaluate_residual_distribution; suggest_parameter scales that interval, and usable_proposal
 * decides whether update_parameter may store it in current_parameter. Targeted optimizers count
 * their own updates and set has_converged, while automatic ones leave both to the code that drives
 * them and instead choose among the tolerances recorded by update_history. A model must be fitted
 * before an update has any effect, and history must exist before set_optimal_parameter is called.
 * Restoring builds an optimizer from settings first and then lays the saved state over it.
 */
#include "peptide_search/optimizers.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::peptide_search {

using foundation::DIAWorkflowSettings;
using foundation::Snapshot;
using foundation::Table;
using detail::state_error;

namespace {

// The result refers into settings, but the Optimizer constructor copies it into optimizer_config_,
// so the settings object need not outlive the optimizer.
const foundation::OptimizationParameter& optimization_section(const DIAWorkflowSettings& settings,
                                                               std::string_view type) {
  if (type == "ms2") return settings.optimization.ms2_error;
  if (type == "ms1") return settings.optimization.ms1_error;
  if (type == "rt") return settings.optimization.rt_error;
  if (type == "mobility") return settings.optimization.mobility_error;
  throw KeyError(fmt::format("Unknown optimizer type: {}", type));
}

// deviation walks both spans with one index, so unequal lengths would read past the end of the
// shorter one. There the error reaches the caller; in fit_estimator it is caught and logged.
void check_sizes(std::span<const double> inputs, std::span<const double> targets) {
  if (inputs.size() != targets.size())
    throw ValueError(fmt::format("Inputs and targets must have the same number of values ({} and {})",
                                 inputs.size(), targets.size()));
}

// Zero, negative, infinite and NaN values all fail, the last two through isfinite.
bool usable_tolerance(double value) { return std::isfinite(value) && value > 0.0; }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

// The reference points into CALIBRATION_CONFIG, which lives as long as the program, so an
// Optimizer can keep its address.
const CalibrationModelConfig& calibration_config_of(std::string_view parameter_type) {
  for (const auto& c : CALIBRATION_CONFIG)
    if (c.parameter_type == parameter_type) return c;
  throw KeyError(fmt::format("No calibration model for parameter type {}", parameter_type));
}

// ---- Optimizer -------------------------------------------------------------

Optimizer::Optimizer(const DIAWorkflowSettings& settings, std::string_view parameter_type)
    : parameter_name_(std::string(parameter_type) + "_error"),
      optimizer_config_(optimization_section(settings, parameter_type)),
      estimator_config_(&calibration_config_of(parameter_type)),
      calibration_config_(settings.calibration),
      search_(settings.search) {}

// Creating the model does not fit it: estimator_ can be non-null while is_fitted is still false,
// which is why other methods test the flag as well.
Regressor& Optimizer::estimator() {
  if (!estimator_) estimator_ = make_regressor(estimator_config_->model, estimator_config_->model_arguments());
  return *estimator_;
}

std::vector<double> Optimizer::predict(std::span<const double> inputs) const {
  // is_fitted is a public field and can be set without a model, so the pointer is tested too
  // before it is dereferenced.
  if (!is_fitted || !estimator_) {
    log::debug("{} prediction was skipped as it has not been fitted yet", parameter_name_);
    // With the identity as fallback, the calibrated deviation comes out as zero and the residual
    // equals the observed deviation.
    return std::vector<double>(inputs.begin(), inputs.end());
  }
  return estimator_->predict(inputs);
}

void Optimizer::fit_estimator(std::span<const double> inputs, std::span<const double> targets) {
  // No std::exception leaves this method. After a failed first fit is_fitted stays false, so
  // usable_proposal skips the updates that follow.
  try {
    check_sizes(inputs, targets);
    estimator().fit(inputs, targets);
    // Set only once fit has returned. A later failure does not clear it, in step with the earlier
    // model remaining usable.
    is_fitted = true;
  } catch (const std::exception& e) {
    // The model commits only complete fits, so a previous fit stays in use.
    log::error("Could not fit estimator {}: {}", parameter_name_, e.what());
  }
}

Deviation Optimizer::deviation(std::span<const double> inputs, std::span<const double> targets) const {
  check_sizes(inputs, targets);
  const auto calibrated = predict(inputs);
  Deviation out;
  const std::size_t n = inputs.size();
  out.observed.resize(n);
  out.calibrated.resize(n);
  out.residual.resize(n);
  out.inputs.assign(inputs.begin(), inputs.end());
  // Empty for rt and mobility, whose deviations stay in their own unit; one million for ms1 and
  // ms2.
  const auto transform = transform_deviation();
  for (std::size_t i = 0; i < n; ++i) {
    double observed = targets[i] - inputs[i];
    double calibrated_deviation = calibrated[i] - inputs[i];
    if (transform) {
      // Example: input 500, target 500.005 and prediction 500.004 give a scale of 1000000 / 500 =
      // 2000, so observed is 10 ppm, calibrated 8 ppm and the residual 2 ppm. The input must not
      // be zero here, or the results become infinite or NaN.
      const double scale = *transform / inputs[i];
      observed *= scale;
      calibrated_deviation *= scale;
    }
    out.observed[i] = observed;
    out.calibrated[i] = calibrated_deviation;
    // The input cancels out, leaving target minus prediction, scaled by the same factor as the
    // other two columns.
    out.residual[i] = observed - calibrated_deviation;
  }
  return out;
}

double Optimizer::evaluate_residual_distribution(std::span<const double> inputs,
                                                 std::span<const double> targets) const {
  const double r = update_percentile_range;
  // Written as a negated range test so that NaN is rejected as well. It runs before the fitted
  // check, so a bad range throws even when there is no model.
  if (!(r > 0.0 && r < 1.0)) throw ValueError("Confidence interval must be between 0 and 1");
  if (!is_fitted) return 0.0;
  const auto d = deviation(inputs, targets);
  // For r = 0.95 the two percentiles are 2.5 and 97.5, leaving out the outermost 5 percent of the
  // residuals.
  const double lower = percentile(d.residual, 100.0 * (1.0 - r) / 2.0);
  const double upper = percentile(d.residual, 100.0 * (1.0 + r) / 2.0);
  // Averaging absolute values measures distance from zero, not the width of the interval: bounds
  // of -4 and 6 give 5, and bounds of 3 and 5 give 4 rather than 1. A systematic offset therefore
  // widens the tolerance.
  return (std::abs(lower) + std::abs(upper)) / 2.0;
}

// The update factor and percentile range are not saved; the constructors take them from the
// settings again on restore.
Snapshot Optimizer::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["class"] = std::string(class_name());
  out["parameter_type"] = std::string(parameter_type());
  out["current_parameter"] = current_parameter;
  out["is_fitted"] = is_fitted;
  out["has_converged"] = has_converged;
  out["n_previous_optimizations"] = n_previous_optimizations;
  // Null records that no model was ever created, and restore then leaves estimator_ empty.
  out["estimator"] = estimator_ ? estimator_->to_snapshot() : Snapshot(nullptr);
  return out;
}

// Fields are assigned one by one as they are read, so an exception halfway leaves this object
// partly overwritten. optimizer_from_snapshot discards it in that case.
void Optimizer::restore(const Snapshot& value) {
  const auto type = detail::state_text(value, "parameter_type");
  if (type != parameter_type())
    state_error("parameter_type", fmt::format("is '{}', but {} optimizes '{}'", type, class_name(), parameter_type()));
  current_parameter = detail::state_tolerance(value, "current_parameter");
  is_fitted = detail::state_bool(value, "is_fitted");
  has_converged = detail::state_bool(value, "has_converged");
  n_previous_optimizations = detail::state_int(value, "n_previous_optimizations", 0);
  const auto& model = detail::state_field(value, "estimator");
  estimator_.reset();
  if (!model.is_null()) estimator_ = regressor_from_snapshot(model);
  // evaluate_residual_distribution trusts is_fitted alone, so a true flag without a fitted model
  // would yield tolerances from uncalibrated values. The reverse, a fitted model with the flag
  // false, is accepted.
  if (is_fitted && !(estimator_ && estimator_->is_fitted()))
    state_error("estimator", "is not a fitted model, but the optimizer is marked fitted");
}

// ---- AutomaticOptimizer ----------------------------------------------------

AutomaticOptimizer::AutomaticOptimizer(const DIAWorkflowSettings& settings, std::string_view parameter_type,
                                       std::string_view feature_name)
    : Optimizer(settings, parameter_type), feature_name_(feature_name) {
  // current_parameter is not set here because initial_parameter() belongs to the concrete classes,
  // which are not yet constructed at this point; each of their constructors sets it.
  const auto& c = optimizer_config();
  update_factor = c.automatic_update_factor;
  update_percentile_range = c.automatic_update_percentile_range;
  try_narrower_values = c.try_narrower_values;
  // Stays empty when narrower values are not tried, and just_converged checks both before it
  // dereferences the value.
  if (try_narrower_values) maximal_decrease = c.maximal_decrease;
  favour_narrower_optimum = c.favour_narrower_optimum;
  maximum_decrease_from_maximum = c.maximum_decrease_from_maximum;
}

namespace {

// The tolerance an update may adopt, or none when it must keep the one in
// use: the optimizer has converged (warned), has no fitted model, or the
// residuals give no positive number (both logged at DEBUG).
template <typename O>
std::optional<double> usable_proposal(const O& o, std::span<const double> inputs, std::span<const double> targets) {
  // Convergence is tested first, so a converged optimizer warns and keeps its tolerance whatever
  // the state of its model.
  if (o.has_converged) {
    log::warning("{} has already converged", o.parameter_name());
    return std::nullopt;
  }
  if (!o.is_fitted) {
    log::debug("{} update was skipped as it has not been fitted yet", o.parameter_name());
    return std::nullopt;
  }
  // suggest_parameter is not part of the Optimizer base; each of the two families declares its
  // own, hence the template.
  const double proposal = o.suggest_parameter(inputs, targets);
  // An automatic optimizer whose residuals are all zero proposes 0 and stops here. A targeted one
  // with a positive target and factor proposes a positive value instead.
  if (!usable_tolerance(proposal)) {
    log::debug("{} update was skipped: the proposed tolerance {} is not a positive number", o.parameter_name(),
               proposal);
    return std::nullopt;
  }
  return proposal;
}

}  // namespace

double AutomaticOptimizer::suggest_parameter(std::span<const double> inputs, std::span<const double> targets) const {
  // There is no lower bound: a factor of 1.5 and an interval of 4 give 6, and smaller residuals
  // shrink the result without limit.
  return update_factor * evaluate_residual_distribution(inputs, targets);
}

void AutomaticOptimizer::update_parameter(std::span<const double> inputs, std::span<const double> targets) {
  // Without a model the residual interval reads 0.0; a tolerance of 0 would
  // find nothing, so the tolerance in use stays.
  const auto proposal = usable_proposal(*this, inputs, targets);
  if (!proposal) return;
  // Neither the update count nor the history changes here. Since update_history records the
  // current tolerance, it has to run before the next update for a feature value to be stored with
  // the tolerance that produced it.
  current_parameter = *proposal;
}

void AutomaticOptimizer::update_history(double feature_value, double fwhm_rt, double fwhm_mobility,
                                        double score_cutoff, std::int64_t fdr_clf_index,
                                        std::optional<std::int64_t> batch_index) {
  if (!batch_index && history_.empty())
    throw ValueError(fmt::format("{}: the first history row needs a batch index", parameter_name()));
  HistoryRow row;
  row.parameter = current_parameter;
  row.feature = feature_value;
  row.score_cutoff = score_cutoff;
  row.fwhm_rt = fwhm_rt;
  row.fwhm_mobility = fwhm_mobility;
  // A missing index repeats the previous row's, so consecutive rows can share a batch. The check
  // above guarantees that back() exists.
  row.batch_index = batch_index ? *batch_index : history_.back().batch_index;
  row.fdr_clf_index = fdr_clf_index;
  history_.push_back(row);
}

bool AutomaticOptimizer::batch_substantially_bigger() const {
  // The skip test is strict: with max_skips = 1, the second skip in a row is the first that
  // counts.
  return n_previous_optimizations >= calibration_config().min_steps &&
         num_consecutive_skips > calibration_config().max_skips;
}

bool AutomaticOptimizer::just_converged() const {
  // Two successive changes need three rows.
  if (history_.size() < 3 || n_previous_optimizations < calibration_config().min_steps) return false;
  const auto n = history_.size();
  const double f1 = history_[n - 1].feature;
  const double f2 = history_[n - 2].feature;
  const double f3 = history_[n - 3].feature;
  // Dividing by the absolute value keeps the sign meaningful for negative features: going from
  // -0.2 to -0.1 gives +0.5, a gain. A NaN feature makes the comparisons on it false.
  const double d1 = (f1 - f2) / std::abs(f2);
  const double d2 = (f2 - f3) / std::abs(f3);
  if (try_narrower_values && maximal_decrease) {
    const double p1 = history_[n - 1].parameter;
    const double p2 = history_[n - 2].parameter;
    // With maximal_decrease = 0.2, features 1.0, 0.7, 0.5 change by -0.30 and about -0.29, so both
    // falls count. A single steep fall is not enough.
    const bool fell_twice = d1 < -*maximal_decrease && d2 < -*maximal_decrease;
    // Moving from 10 to 9.6 is a change of 0.04 and counts as settled; moving to 9.4 is 0.06 and
    // does not. This alone is sufficient, even when the feature is NaN.
    const bool parameter_settled = std::abs((p1 - p2) / p2) < 0.05;
    return fell_twice || parameter_settled;
  }
  // Both of the last two steps must gain less than 10 percent, and falls qualify too: 0.50, 0.54,
  // 0.56 gains 8 and about 4 percent, so it has converged.
  return d1 < 0.1 && d2 < 0.1;
}

std::size_t AutomaticOptimizer::find_optimal_index() const {
  if (history_.empty()) throw ValueError("No history found");
  // A single row is the optimum even if its feature is NaN.
  if (history_.size() == 1) return 0;
  // Rows without a feature value (NaN) are never the optimum.
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    // Without this skip a NaN in the first row would become best and stay there, as nothing
    // compares greater than NaN.
    if (std::isnan(history_[i].feature)) continue;
    // The strict comparison keeps the earliest row among equal features.
    if (!best || history_[i].feature > history_[*best].feature) best = i;
  }
  if (!best) {
    log::debug("{} has no feature values in its history; the first row is the optimum", parameter_name());
    return 0;
  }
  if (!favour_narrower_optimum) return *best;
  const double maximum = history_[*best].feature;
  // The absolute value keeps the threshold below a negative maximum: with a fraction of 0.1, a
  // maximum of 0.8 gives 0.72 and -0.5 gives -0.55. Without it the latter would be -0.45, which no
  // row could exceed.
  const double threshold = maximum - maximum_decrease_from_maximum * std::abs(maximum);
  std::optional<std::size_t> narrowest;
  for (std::size_t i = 0; i < history_.size(); ++i) {
    // The negated form also drops NaN features, for which the comparison is false.
    if (!(history_[i].feature > threshold)) continue;
    if (!narrowest || history_[i].parameter < history_[*narrowest].parameter) narrowest = i;
  }
  // When the maximum or the allowed decrease is zero, the threshold equals the maximum and the
  // strict test admits no row, so the plain best is used.
  return narrowest ? *narrowest : *best;
}

OptimalParameters AutomaticOptimizer::set_optimal_parameter() {
  // An empty history throws inside find_optimal_index before the vector is indexed.
  const auto& row = history_[find_optimal_index()];
  current_parameter = row.parameter;
  return {row.score_cutoff, row.fwhm_rt, row.fwhm_mobility, row.fdr_clf_index, row.batch_index};
}

double AutomaticOptimizer::get_feature_value(const Table& filtered_precursors,
                                             std::int64_t n_elution_groups) const {
  // NaN marks the row as having no feature value, and find_optimal_index passes over it. Otherwise
  // 150 rows for 200 groups give 0.75.
  if (n_elution_groups <= 0) return kNaN;
  return static_cast<double>(filtered_precursors.num_rows()) / static_cast<double>(n_elution_groups);
}

Table AutomaticOptimizer::history_df() const {
  const auto n = history_.size();
  std::vector<double> parameter(n), feature(n), score_cutoff(n), fwhm_rt(n), fwhm_mobility(n);
  std::vector<std::int64_t> batch_index(n), fdr_clf_index(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = history_[i];
    parameter[i] = r.parameter;
    feature[i] = r.feature;
    score_cutoff[i] = r.score_cutoff;
    fwhm_rt[i] = r.fwhm_rt;
    fwhm_mobility[i] = r.fwhm_mobility;
    batch_index[i] = r.batch_index;
    fdr_clf_index[i] = r.fdr_clf_index;
  }
  // The order of these columns is a contract with restore, which checks names and types by
  // position.
  Table t;
  t.add_column("parameter", std::move(parameter));
  t.add_column(feature_name_, std::move(feature));
  t.add_column("score_cutoff", std::move(score_cutoff));
  t.add_column("fwhm_rt", std::move(fwhm_rt));
  t.add_column("fwhm_mobility", std::move(fwhm_mobility));
  t.add_column("batch_index", std::move(batch_index));
  t.add_column("fdr_clf_index", std::move(fdr_clf_index));
  return t;
}

Snapshot AutomaticOptimizer::to_snapshot() const {
  Snapshot out = Optimizer::to_snapshot();
  out["history_df"] = foundation::snapshot_table(history_df());
  out["num_consecutive_skips"] = num_consecutive_skips;
  return out;
}

void AutomaticOptimizer::restore(const Snapshot& value) {
  Optimizer::restore(value);
  num_consecutive_skips = detail::state_int(value, "num_consecutive_skips", 0);
  Table t;
  try {
    t = foundation::table_from_snapshot(detail::state_field(value, "history_df"));
  } catch (const std::exception& e) {
    // An error that already carries this prefix, such as one for a missing field, passes through
    // unchanged rather than being wrapped in a second message.
    if (std::string_view(e.what()).starts_with("Invalid calibration state")) throw;
    state_error("history_df", fmt::format("is not a table ({})", e.what()));
  }
  // Slot 1 only keeps the positions aligned; the lambda below compares that column with
  // feature_name_, which differs between optimizers.
  const std::vector<std::string> expected = {"parameter",     "" /* feature */, "score_cutoff", "fwhm_rt",
                                             "fwhm_mobility", "batch_index",    "fdr_clf_index"};
  // Checked first so that the fixed positions 0 to 6 used below exist.
  if (t.num_columns() != expected.size())
    state_error("history_df", fmt::format("has {} columns, {} expected", t.num_columns(), expected.size()));
  // Name and nulls are verified before the values are read, because the rows are later filled from
  // plain spans that carry no validity information.
  const auto column = [&](std::size_t i) -> const std::string& {
    const auto& name = t.column_names()[i];
    const auto& want = i == 1 ? feature_name_ : expected[i];
    if (name != want) state_error("history_df", fmt::format("has column '{}' where '{}' belongs", name, want));
    if (t.column(i).has_nulls()) state_error("history_df", fmt::format("has missing values in '{}'", name));
    return name;
  };
  // These spans view the storage of t, so t has to stay alive and unchanged until the rows are
  // copied.
  std::vector<std::span<const double>> floats;
  std::vector<std::span<const std::int64_t>> ints;
  try {
    // The first five columns are floating point and the last two integers, matching history_df.
    for (std::size_t i = 0; i < 5; ++i) floats.push_back(t.values<double>(column(i)));
    for (std::size_t i = 5; i < 7; ++i) ints.push_back(t.values<std::int64_t>(column(i)));
  } catch (const TypeError& e) {
    state_error("history_df", fmt::format("has a column of the wrong type ({})", e.what()));
  }
  std::vector<HistoryRow> rows(t.num_rows());
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const double p = floats[0][r];
    // Zero is accepted here, unlike in usable_tolerance. The other floating point columns are not
    // range-checked, so a NaN feature is allowed.
    if (!std::isfinite(p) || p < 0.0)
      state_error("history_df", fmt::format("holds the tolerance {} in row {}", p, r));
    // Aggregate initialization relies on the declaration order of HistoryRow; reordering its
    // fields would silently swap values of the same type.
    rows[r] = {p, floats[1][r], floats[2][r], floats[3][r], floats[4][r], ints[0][r], ints[1][r]};
  }
  // The history is replaced only after every row has passed.
  history_ = std::move(rows);
}

// ---- TargetedOptimizer -----------------------------------------------------

TargetedOptimizer::TargetedOptimizer(const DIAWorkflowSettings& settings, std::string_view parameter_type,
                                     double target_parameter, double initial_parameter)
    : Optimizer(settings, parameter_type), target_parameter_(target_parameter), initial_parameter_(initial_parameter) {
  current_parameter = initial_parameter_;
  update_factor = optimizer_config().targeted_update_factor;
  update_percentile_range = optimizer_config().targeted_update_percentile_range;
}

double TargetedOptimizer::suggest_parameter(std::span<const double> inputs, std::span<const double> targets) const {
  const double interval = evaluate_residual_distribution(inputs, targets);
  // The target acts as a floor before scaling: target 7 and interval 5 give 7 times the factor.
  // NaN is passed on explicitly because what std::max returns for it depends on the argument
  // order, and usable_proposal then rejects it.
  return update_factor * (std::isnan(interval) ? interval : std::max(interval, target_parameter_));
}

bool TargetedOptimizer::check_convergence(double new_parameter) const {
  // A proposal is at least update_factor times the target, so with a positive target convergence
  // requires a factor of at most 1. With factor 1, target 7 and interval 5, the proposal of 7
  // meets the test.
  return new_parameter <= target_parameter_ && n_previous_optimizations >= calibration_config().min_steps;
}

void TargetedOptimizer::update_parameter(std::span<const double> inputs, std::span<const double> targets) {
  // Without a model the residual interval reads 0.0 and the proposal would
  // be the target itself, with no evidence behind it.
  const auto maybe = usable_proposal(*this, inputs, targets);
  if (!maybe) return;
  const double proposal = *maybe;
  // Incremented before the convergence check so that this update counts: with min_steps = 2, the
  // second update can already converge.
  n_previous_optimizations += 1;
  // Once true, later calls stop in usable_proposal, so the tolerance adopted just below remains in
  // use.
  has_converged = check_convergence(proposal);
  current_parameter = proposal;
  log::debug("{}: {} <= {}", parameter_name(), proposal, target_parameter_);
}

Snapshot TargetedOptimizer::to_snapshot() const {
  Snapshot out = Optimizer::to_snapshot();
  out["target_parameter"] = target_parameter_;
  out["initial_parameter"] = initial_parameter_;
  return out;
}

void TargetedOptimizer::restore(const Snapshot& value) {
  // Target and initial values were read by the factory (they are
  // constructor arguments); the base fields follow.
  Optimizer::restore(value);
}

// ---- Concrete optimizers ---------------------------------------------------

AutomaticRTOptimizer::AutomaticRTOptimizer(const DIAWorkflowSettings& settings, double initial_parameter)
    : AutomaticOptimizer(settings, "rt", PRECURSOR_FEATURE_NAME), initial_parameter_(initial_parameter) {
  current_parameter = initial_parameter_;
}

Snapshot AutomaticRTOptimizer::to_snapshot() const {
  Snapshot out = AutomaticOptimizer::to_snapshot();
  // This start value comes from the caller and not from the settings, so it must be saved; the
  // other automatic optimizers read theirs from the search settings.
  out["initial_parameter"] = initial_parameter_;
  return out;
}

// The saved initial value has already gone in through the constructor, so only the inherited state
// is read.
void AutomaticRTOptimizer::restore(const Snapshot& value) { AutomaticOptimizer::restore(value); }

AutomaticMS2Optimizer::AutomaticMS2Optimizer(const DIAWorkflowSettings& settings)
    : AutomaticOptimizer(settings, "ms2", PRECURSOR_FEATURE_NAME) {
  // The virtual call is well defined here: the base, including its copy of the search settings, is
  // complete, and the override of this final class is the one that runs.
  current_parameter = initial_parameter();
}

AutomaticMS1Optimizer::AutomaticMS1Optimizer(const DIAWorkflowSettings& settings)
    : AutomaticOptimizer(settings, "ms1", ISOTOPE_FEATURE_NAME) {
  current_parameter = initial_parameter();
}

// The group count is ignored because the feature is a mean over rows rather than a proportion.
double AutomaticMS1Optimizer::get_feature_value(const Table& filtered_precursors, std::int64_t) const {
  const auto& column = filtered_precursors.column("isotope_intensity_correlation");
  double sum = 0.0;
  std::size_t count = 0;
  const auto add = [&](auto values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double v = static_cast<double>(values[i]);
      // Nulls and NaN are left out of both sum and count, so 0.8, null and 0.6 average to 0.7
      // instead of being diluted by the gap.
      if (column.is_valid(i) && !std::isnan(v)) {
        sum += v;
        ++count;
      }
    }
  };
  // The column may hold either float width; every type other than Float32 is requested as double.
  if (column.dtype() == foundation::DType::Float32) add(column.values<float>());
  else add(column.values<double>());
  // With no usable value the result is NaN, which avoids a division by zero and keeps the row from
  // being chosen over rows with a value.
  return count ? sum / static_cast<double>(count) : kNaN;
}

AutomaticMobilityOptimizer::AutomaticMobilityOptimizer(const DIAWorkflowSettings& settings)
    : AutomaticOptimizer(settings, "mobility", PRECURSOR_FEATURE_NAME) {
  current_parameter = initial_parameter();
}

TargetedRTOptimizer::TargetedRTOptimizer(const DIAWorkflowSettings& settings, double target_parameter,
                                         double initial_parameter)
    : TargetedOptimizer(settings, "rt", target_parameter, initial_parameter) {}

TargetedMS2Optimizer::TargetedMS2Optimizer(const DIAWorkflowSettings& settings, double target_parameter,
                                           double initial_parameter)
    : TargetedOptimizer(settings, "ms2", target_parameter, initial_parameter) {}

TargetedMS1Optimizer::TargetedMS1Optimizer(const DIAWorkflowSettings& settings, double target_parameter,
                                           double initial_parameter)
    : TargetedOptimizer(settings, "ms1", target_parameter, initial_parameter) {}

// Takes both tolerances from the settings. The private overload accepts explicit ones, so that a
// restored optimizer keeps its saved target even when the settings differ.
TargetedMobilityOptimizer::TargetedMobilityOptimizer(const DIAWorkflowSettings& settings)
    : TargetedMobilityOptimizer(settings, settings.search.target_mobility_tolerance,
                                settings.search.initial_mobility_tolerance) {}

TargetedMobilityOptimizer::TargetedMobilityOptimizer(const DIAWorkflowSettings& settings, double target_parameter,
                                                     double initial_parameter)
    : TargetedOptimizer(settings, "mobility", target_parameter, initial_parameter) {}

// ---- Restoring -------------------------------------------------------------

std::unique_ptr<Optimizer> optimizer_from_snapshot(const Snapshot& value, const DIAWorkflowSettings& settings) {
  const std::string cls = detail::state_text(value, "class");
  std::unique_ptr<Optimizer> out;
  // The saved target and initial values are constructor arguments, so they are read before the
  // object exists.
  const auto targeted = [&]<typename T>() {
    const double target = detail::state_tolerance(value, "target_parameter");
    const double initial = detail::state_tolerance(value, "initial_parameter");
    // Plain new is used because the matching TargetedMobilityOptimizer constructor is private and
    // befriends this function, not std::make_unique.
    return std::unique_ptr<Optimizer>(new T(settings, target, initial));
  };
  if (cls == "AutomaticRTOptimizer")
    out = std::make_unique<AutomaticRTOptimizer>(settings, detail::state_tolerance(value, "initial_parameter"));
  else if (cls == "AutomaticMS2Optimizer") out = std::make_unique<AutomaticMS2Optimizer>(settings);
  else if (cls == "AutomaticMS1Optimizer") out = std::make_unique<AutomaticMS1Optimizer>(settings);
  else if (cls == "AutomaticMobilityOptimizer") out = std::make_unique<AutomaticMobilityOptimizer>(settings);
  else if (cls == "TargetedRTOptimizer") out = targeted.operator()<TargetedRTOptimizer>();
  else if (cls == "TargetedMS2Optimizer") out = targeted.operator()<TargetedMS2Optimizer>();
  else if (cls == "TargetedMS1Optimizer") out = targeted.operator()<TargetedMS1Optimizer>();
  else if (cls == "TargetedMobilityOptimizer") out = targeted.operator()<TargetedMobilityOptimizer>();
  else state_error("class", fmt::format("names an unknown optimizer '{}'", cls));
  // Runs after construction so that the saved tolerance replaces the initial one. If it throws,
  // the unique_ptr destroys the object and no half-restored optimizer is returned.
  out->restore(value);
  return out;
}

}  // namespace karvost::peptide_search
