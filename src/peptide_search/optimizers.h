#pragma once
// Calibration and tolerance optimizers of the search.
//
// One optimizer per quantity ("ms2", "rt", "ms1", "mobility") owns the
// calibration model of that quantity (library value -> observed value), the
// search tolerance in use (`current_parameter`) and the rule by which the
// tolerance follows the residuals of the calibration:
//   - targeted optimizers narrow towards a given target tolerance and
//     converge when the residual interval has come down to it;
//   - automatic optimizers propose a tolerance from the residuals, record
//     how well each tolerance searched (`history_df`) and adopt the best one.
//
//   AutomaticRTOptimizer rt(settings, 0.5 * gradient_length);
//   rt.fit_estimator(library_rt, observed_rt);
//   rt.update_parameter(library_rt, observed_rt);
//   auto calibrated = rt.predict(library_rt);
//
// Inputs are library values (the "theoretical_" column), targets the
// observed values ("_observed" column) of the same rows.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/settings/settings_tree.h"
#include "foundation/snapshot.h"
#include "foundation/table.h"
#include "peptide_search/calibration.h"

namespace karvost::peptide_search {

inline constexpr std::string_view PRECURSOR_GROUP = "precursor";
inline constexpr std::string_view FRAGMENT_GROUP = "fragment";
inline constexpr std::string_view RT_ESTIMATOR = "rt";
inline constexpr std::string_view MZ_ESTIMATOR = "mz";
inline constexpr std::string_view ISOTOPE_FEATURE_NAME = "mean_isotope_intensity_correlation";
inline constexpr std::string_view PRECURSOR_FEATURE_NAME = "precursor_proportion_detected";

// The calibration model of one parameter type.
struct CalibrationModelConfig {
  std::string_view parameter_type;  // "ms1", "ms2", "rt", "mobility"
  std::string_view model;           // model name for make_regressor
  int n_kernels;                    // the model's only argument
  // Deviations are multiplied by this over the library value (ppm), or left
  // in the quantity's own unit.
  std::optional<double> transform_deviation;

  nlohmann::ordered_json model_arguments() const { return {{"n_kernels", n_kernels}}; }
};

inline const std::vector<CalibrationModelConfig> CALIBRATION_CONFIG = {
    {"ms1", "LOESSRegression", 2, 1000000.0},
    {"ms2", "LOESSRegression", 2, 1000000.0},
    {"rt", "LOESSRegression", 6, std::nullopt},
    {"mobility", "LOESSRegression", 2, std::nullopt},
};
// The entry of a parameter type; KeyError for an unknown type.
const CalibrationModelConfig& calibration_config_of(std::string_view parameter_type);

// The four columns of Optimizer::deviation, one value per input.
struct Deviation {
  std::vector<double> observed;    // targets - inputs (ppm with a transform)
  std::vector<double> calibrated;  // predict(inputs) - inputs (ppm with a transform)
  std::vector<double> residual;    // observed - calibrated
  std::vector<double> inputs;
  std::size_t size() const noexcept { return inputs.size(); }
};

class Optimizer {
 public:
  virtual ~Optimizer() = default;
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;

  // ---- Class attributes
  // The concrete class's name ("TargetedMS2Optimizer", ...).
  virtual std::string_view class_name() const noexcept = 0;
  // PARAMETER_TYPE: "rt", "ms1", "ms2" or "mobility".
  virtual std::string_view parameter_type() const noexcept = 0;
  // ESTIMATOR_GROUP_NAME: "precursor" or "fragment" rows.
  virtual std::string_view estimator_group_name() const noexcept = 0;
  // ESTIMATOR_NAME: "rt", "mz" or "mobility"; the model maps column
  // "theoretical_" + name to name + "_observed".
  virtual std::string_view estimator_name() const noexcept = 0;
  virtual bool is_automatic() const noexcept = 0;

  // ---- Fields set at construction
  // parameter type + "_error", as "rt_error".
  const std::string& parameter_name() const noexcept { return parameter_name_; }
  const foundation::OptimizationParameter& optimizer_config() const noexcept { return optimizer_config_; }
  const CalibrationModelConfig& estimator_config() const noexcept { return *estimator_config_; }
  const foundation::Calibration& calibration_config() const noexcept { return calibration_config_; }
  const foundation::Search& search() const noexcept { return search_; }
  std::optional<double> transform_deviation() const noexcept { return estimator_config_->transform_deviation; }
  std::string input_column() const { return "theoretical_" + std::string(estimator_name()); }
  std::string target_column() const { return std::string(estimator_name()) + "_observed"; }

  // ---- Operations
  virtual double initial_parameter() const = 0;
  // The calibration model, created on first use from estimator_config().
  Regressor& estimator();
  // The model, or null when none has been created yet.
  const Regressor* estimator_if_created() const noexcept { return estimator_.get(); }
  // Proposes and adopts a new tolerance from the residuals of the current
  // calibration (see the subclasses). An optimizer without a fitted model,
  // or whose proposal is not a positive finite number, keeps its tolerance.
  virtual void update_parameter(std::span<const double> inputs, std::span<const double> targets) = 0;
  // Calibrated values of the inputs; the inputs unchanged when not fitted.
  std::vector<double> predict(std::span<const double> inputs) const;
  // Fits the model; on failure logs "Could not fit estimator {}: {}" and
  // keeps the previous state (and model).
  void fit_estimator(std::span<const double> inputs, std::span<const double> targets);
  Deviation deviation(std::span<const double> inputs, std::span<const double> targets) const;
  // Mean absolute value of the residuals' percentiles at 100(1 - r)/2 and
  // 100(1 + r)/2 for r = update_percentile_range; 0.0 when not fitted.
  // ValueError "Confidence interval must be between 0 and 1".
  double evaluate_residual_distribution(std::span<const double> inputs, std::span<const double> targets) const;

  // The optimizer's state as a snapshot value: class, parameter type,
  // current_parameter, is_fitted, has_converged, n_previous_optimizations,
  // the model, plus the subclass's fields. See optimizer_from_snapshot.
  virtual foundation::Snapshot to_snapshot() const;

  // ---- State
  double current_parameter = 0.0;
  double update_factor = 1.0;
  double update_percentile_range = 0.95;
  std::int64_t n_previous_optimizations = 0;
  bool has_converged = false;
  bool is_fitted = false;

 protected:
  Optimizer(const foundation::DIAWorkflowSettings& settings, std::string_view parameter_type);
  // Reads the base fields back from a snapshot (bounds-checked).
  virtual void restore(const foundation::Snapshot& value);
  friend std::unique_ptr<Optimizer> optimizer_from_snapshot(const foundation::Snapshot&,
                                                            const foundation::DIAWorkflowSettings&);

 private:
  std::string parameter_name_;
  foundation::OptimizationParameter optimizer_config_;
  const CalibrationModelConfig* estimator_config_;
  foundation::Calibration calibration_config_;
  foundation::Search search_;
  std::unique_ptr<Regressor> estimator_;
};

// The optimum row of an automatic optimizer's history.
struct OptimalParameters {
  double score_cutoff = 0.0;
  double fwhm_rt = 0.0;
  double fwhm_mobility = 0.0;
  std::int64_t fdr_clf_index = -1;
  std::int64_t batch_index = 0;
};

// One row of an automatic optimizer's history.
struct HistoryRow {
  double parameter = 0.0;
  double feature = 0.0;
  double score_cutoff = 0.0;
  double fwhm_rt = 0.0;
  double fwhm_mobility = 0.0;
  std::int64_t batch_index = 0;
  std::int64_t fdr_clf_index = -1;
};

class AutomaticOptimizer : public Optimizer {
 public:
  bool is_automatic() const noexcept override { return true; }
  // FEATURE_NAME: the history's feature column.
  const std::string& feature_name() const noexcept { return feature_name_; }

  // Without convergence, current_parameter = suggest_parameter(); after
  // convergence a warning "{} has already converged" and no change.
  void update_parameter(std::span<const double> inputs, std::span<const double> targets) override;
  // update_factor x evaluate_residual_distribution.
  double suggest_parameter(std::span<const double> inputs, std::span<const double> targets) const;
  // Appends a history row with the current tolerance; without a batch index
  // the last row's (ValueError when there is none).
  void update_history(double feature_value, double fwhm_rt, double fwhm_mobility, double score_cutoff,
                      std::int64_t fdr_clf_index, std::optional<std::int64_t> batch_index = std::nullopt);
  // At least calibration.min_steps updates and more than
  // calibration.max_skips skips in a row.
  bool batch_substantially_bigger() const;
  // The feature has stopped improving (or, when trying narrower values,
  // has fallen twice or the tolerance has stopped moving).
  bool just_converged() const;
  // Position of the optimum row. ValueError "No history found".
  std::size_t find_optimal_index() const;
  // current_parameter = the optimum row's parameter; returns that row's
  // search parameters.
  OptimalParameters set_optimal_parameter();
  // Filtered precursor rows per elution group (NaN for no group).
  virtual double get_feature_value(const foundation::Table& filtered_precursors,
                                   std::int64_t n_elution_groups) const;

  const std::vector<HistoryRow>& history() const noexcept { return history_; }
  // The history as a table: parameter, <feature name>, score_cutoff,
  // fwhm_rt, fwhm_mobility (float64), batch_index, fdr_clf_index (int64).
  foundation::Table history_df() const;

  foundation::Snapshot to_snapshot() const override;

  bool try_narrower_values = false;
  std::optional<double> maximal_decrease;
  bool favour_narrower_optimum = false;
  double maximum_decrease_from_maximum = 0.1;
  std::int64_t num_consecutive_skips = 0;

 protected:
  AutomaticOptimizer(const foundation::DIAWorkflowSettings& settings, std::string_view parameter_type,
                     std::string_view feature_name);
  void restore(const foundation::Snapshot& value) override;

 private:
  std::string feature_name_;
  std::vector<HistoryRow> history_;
};

class TargetedOptimizer : public Optimizer {
 public:
  bool is_automatic() const noexcept override { return false; }
  double target_parameter() const noexcept { return target_parameter_; }
  double initial_parameter() const override { return initial_parameter_; }
  // Without convergence: one more update, the suggestion becomes the
  // tolerance, and convergence when it is at or below the target after at
  // least calibration.min_steps updates.
  void update_parameter(std::span<const double> inputs, std::span<const double> targets) override;
  // update_factor x max(evaluate_residual_distribution, target).
  double suggest_parameter(std::span<const double> inputs, std::span<const double> targets) const;

  foundation::Snapshot to_snapshot() const override;

 protected:
  TargetedOptimizer(const foundation::DIAWorkflowSettings& settings, std::string_view parameter_type,
                    double target_parameter, double initial_parameter);
  bool check_convergence(double new_parameter) const;
  void restore(const foundation::Snapshot& value) override;

 private:
  double target_parameter_;
  double initial_parameter_;
};

// ---- The eight concrete optimizers ----------------------------------------

class AutomaticRTOptimizer final : public AutomaticOptimizer {
 public:
  AutomaticRTOptimizer(const foundation::DIAWorkflowSettings& settings, double initial_parameter);
  std::string_view class_name() const noexcept override { return "AutomaticRTOptimizer"; }
  std::string_view parameter_type() const noexcept override { return "rt"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return RT_ESTIMATOR; }
  double initial_parameter() const override { return initial_parameter_; }
  foundation::Snapshot to_snapshot() const override;

 protected:
  void restore(const foundation::Snapshot& value) override;

 private:
  double initial_parameter_;
};

class AutomaticMS2Optimizer final : public AutomaticOptimizer {
 public:
  explicit AutomaticMS2Optimizer(const foundation::DIAWorkflowSettings& settings);
  std::string_view class_name() const noexcept override { return "AutomaticMS2Optimizer"; }
  std::string_view parameter_type() const noexcept override { return "ms2"; }
  std::string_view estimator_group_name() const noexcept override { return FRAGMENT_GROUP; }
  std::string_view estimator_name() const noexcept override { return MZ_ESTIMATOR; }
  double initial_parameter() const override { return search().initial_ms2_tolerance; }
};

class AutomaticMS1Optimizer final : public AutomaticOptimizer {
 public:
  explicit AutomaticMS1Optimizer(const foundation::DIAWorkflowSettings& settings);
  std::string_view class_name() const noexcept override { return "AutomaticMS1Optimizer"; }
  std::string_view parameter_type() const noexcept override { return "ms1"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return MZ_ESTIMATOR; }
  double initial_parameter() const override { return search().initial_ms1_tolerance; }
  // Mean "isotope_intensity_correlation" of the filtered precursors (NaN
  // without rows).
  double get_feature_value(const foundation::Table& filtered_precursors,
                           std::int64_t n_elution_groups) const override;
};

class AutomaticMobilityOptimizer final : public AutomaticOptimizer {
 public:
  explicit AutomaticMobilityOptimizer(const foundation::DIAWorkflowSettings& settings);
  std::string_view class_name() const noexcept override { return "AutomaticMobilityOptimizer"; }
  std::string_view parameter_type() const noexcept override { return "mobility"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return "mobility"; }
  double initial_parameter() const override { return search().initial_mobility_tolerance; }
};

class TargetedRTOptimizer final : public TargetedOptimizer {
 public:
  TargetedRTOptimizer(const foundation::DIAWorkflowSettings& settings, double target_parameter,
                      double initial_parameter);
  std::string_view class_name() const noexcept override { return "TargetedRTOptimizer"; }
  std::string_view parameter_type() const noexcept override { return "rt"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return RT_ESTIMATOR; }
};

class TargetedMS2Optimizer final : public TargetedOptimizer {
 public:
  TargetedMS2Optimizer(const foundation::DIAWorkflowSettings& settings, double target_parameter,
                       double initial_parameter);
  std::string_view class_name() const noexcept override { return "TargetedMS2Optimizer"; }
  std::string_view parameter_type() const noexcept override { return "ms2"; }
  std::string_view estimator_group_name() const noexcept override { return FRAGMENT_GROUP; }
  std::string_view estimator_name() const noexcept override { return MZ_ESTIMATOR; }
};

class TargetedMS1Optimizer final : public TargetedOptimizer {
 public:
  TargetedMS1Optimizer(const foundation::DIAWorkflowSettings& settings, double target_parameter,
                       double initial_parameter);
  std::string_view class_name() const noexcept override { return "TargetedMS1Optimizer"; }
  std::string_view parameter_type() const noexcept override { return "ms1"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return MZ_ESTIMATOR; }
};

// Target search.target_mobility_tolerance, initial
// search.initial_mobility_tolerance.
class TargetedMobilityOptimizer final : public TargetedOptimizer {
 public:
  explicit TargetedMobilityOptimizer(const foundation::DIAWorkflowSettings& settings);
  std::string_view class_name() const noexcept override { return "TargetedMobilityOptimizer"; }
  std::string_view parameter_type() const noexcept override { return "mobility"; }
  std::string_view estimator_group_name() const noexcept override { return PRECURSOR_GROUP; }
  std::string_view estimator_name() const noexcept override { return "mobility"; }

 private:
  friend std::unique_ptr<Optimizer> optimizer_from_snapshot(const foundation::Snapshot&,
                                                            const foundation::DIAWorkflowSettings&);
  TargetedMobilityOptimizer(const foundation::DIAWorkflowSettings& settings, double target_parameter,
                            double initial_parameter);
};

// An optimizer written by Optimizer::to_snapshot(), with its settings-given
// fields (configuration sections) from `settings` and its state from the
// snapshot. SnapshotError (a ValueError) naming the field for an unknown
// class, a missing or mistyped field, a NaN or negative tolerance, or
// mismatched array sizes.
std::unique_ptr<Optimizer> optimizer_from_snapshot(const foundation::Snapshot& value,
                                                   const foundation::DIAWorkflowSettings& settings);

}  // namespace karvost::peptide_search
