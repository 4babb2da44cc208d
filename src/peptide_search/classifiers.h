#pragma once
// Binary classifiers that separate target from decoy candidates by their
// features. Every classifier standardises its inputs itself and gives, per
// row, the probabilities (target, decoy).
//
//   FCNClassifier clf({.batch_size = 5000, .epochs = 10, .n_threads = 4, .random_seed = 42});
//   clf.fit(x, y);                       // x: n x features, y: n labels (1 = decoy)
//   NDArray<float> p = clf.predict_proba(x);   // n x 2
//   Snapshot state = clf.to_state_dict();      // and from_state_dict(state)
//
// The tensor library stays inside the implementation files: this header
// can be included anywhere without pulling LibTorch in.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/snapshot.h"

namespace karvost::peptide_search {

using foundation::Snapshot;

class ClassifierMixin {
 public:
  virtual ~ClassifierMixin() = default;

  virtual bool fitted() const = 0;
  // x: n x features; y: n labels (0 target, 1 decoy) or n x classes one-hot.
  virtual void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) = 0;
  // The class of each row (argmax of predict_proba).
  virtual std::vector<std::int64_t> predict(const NDArray<float>& x) const;
  // n x 2 float32: column 0 target, column 1 decoy.
  virtual NDArray<float> predict_proba(const NDArray<float>& x) const = 0;
  virtual Snapshot to_state_dict() const = 0;
  virtual void from_state_dict(const Snapshot& state) = 0;
  // An independent deep copy (weights, scaler, settings).
  virtual std::unique_ptr<ClassifierMixin> clone() const = 0;
  // Seeds the randomness of the next fits (initialisation, splits,
  // shuffling); a classifier without randomness ignores it.
  virtual void reseed(std::uint64_t /*seed*/) {}

  // ValueError "Input data must have batch and feature dimension.
  // (n_samples, n_features)" unless x is two-dimensional, "Input data must
  // have the same number of features as the fitted classifier." unless it
  // has `input_dim` columns.
  static void check_input_dimension(const NDArray<float>& x, std::int64_t input_dim);
};

// ---------------------------------------------------------------------------
// The classifier of the search: a small fully connected network.
// ---------------------------------------------------------------------------

struct FCNOptions {
  std::int64_t input_dim = 10;
  std::int64_t output_dim = 2;
  double test_size = 0.2;
  std::int64_t batch_size = 1000;
  std::int64_t epochs = 10;
  double learning_rate = 0.0002;
  double weight_decay = 1e-05;
  std::vector<std::int64_t> layers = {100, 50, 20, 5};
  double dropout = 0.001;
  std::optional<int> n_threads;  // no value -> 1
  std::string device = "cpu";    // "auto" picks a CUDA GPU when one is usable
  // Seeds the generator of network initialisation, dropout, the held-out
  // split and mini-batch shuffling at every fit (general.random_seed); with
  // no value every fit draws fresh randomness.
  std::optional<std::int64_t> random_seed;
};

// The mini-batch schedule of a fit on n_train rows. The configured batch
// size and epochs stand when they give at least kMinFitSteps optimisation
// steps; otherwise the batches shrink (not below kMinBatchRows, nor above
// the rows) and, when that is not enough, the passes grow, so that every
// fit trains about kMinFitSteps steps whatever its number of rows.
inline constexpr std::int64_t kMinFitSteps = 300;
inline constexpr std::int64_t kMinBatchRows = 64;
struct FitSchedule {
  std::int64_t batch_size;
  std::int64_t epochs;
};
FitSchedule fit_schedule(std::int64_t n_train, std::int64_t batch_size, std::int64_t epochs);

// Rows per forward pass when predicting; in evaluation mode the rows do not
// influence each other, so chunks give the same values as one pass.
inline constexpr std::int64_t kPredictChunkRows = 65536;

class FCNClassifier final : public ClassifierMixin {
 public:
  explicit FCNClassifier(FCNOptions options = {});
  ~FCNClassifier() override;
  FCNClassifier(const FCNClassifier& other);
  FCNClassifier& operator=(const FCNClassifier& other);
  FCNClassifier(FCNClassifier&&) noexcept;
  FCNClassifier& operator=(FCNClassifier&&) noexcept;

  bool fitted() const override { return fitted_; }
  // Trains with Adam on binary cross-entropy. Warm start: training goes on
  // from the existing network unless its input width differs from x's
  // columns (then a new one is built, with a warning). Fewer training rows
  // than batch_size train in batches sized to the rows (fit_schedule); fewer than 2 rows
  // leave the weights untouched (warning), as batch normalisation needs 2.
  // ValueError for an empty x or labels of another length.
  void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) override;
  // RuntimeError "Classifier has not been fitted yet." before fitting.
  NDArray<float> predict_proba(const NDArray<float>& x) const override;
  Snapshot to_state_dict() const override;
  void from_state_dict(const Snapshot& state) override;
  std::unique_ptr<ClassifierMixin> clone() const override;
  void reseed(std::uint64_t seed) override { options_.random_seed = static_cast<std::int64_t>(seed); }

  const FCNOptions& options() const noexcept { return options_; }
  FCNOptions& options() noexcept { return options_; }
  bool has_network() const noexcept;
  const std::vector<float>& mu() const noexcept { return mu_; }
  const std::vector<float>& sigma() const noexcept { return sigma_; }
  // Optimisation steps of the latest fit (0 when no batch could be formed).
  std::int64_t last_fit_steps() const noexcept { return last_fit_steps_; }

 private:
  struct Net;  // the LibTorch network
  FCNOptions options_;
  std::unique_ptr<Net> net_;
  std::vector<float> mu_, sigma_;
  bool fitted_ = false;
  std::int64_t last_fit_steps_ = 0;
};

// ---------------------------------------------------------------------------
// Classifiers that no setting selects, on the same interface.
// ---------------------------------------------------------------------------

// Feature standardisation fitted on the training rows: (x - mean) / scale,
// scale the standard deviation (divisor n), 1 for a constant column.
struct StandardScaler {
  std::vector<double> mean, var, scale;
  std::int64_t n_samples_seen = 0;

  void fit(const NDArray<float>& x);
  std::vector<double> transform(const NDArray<float>& x) const;  // row-major, doubles
  bool fitted() const noexcept { return n_samples_seen > 0; }
  void to_state(Snapshot& state) const;     // scaler_mean, scaler_var, scaler_scale, scaler_n_samples_seen
  void from_state(const Snapshot& state);
};

// L2-regularised logistic regression (C = 1, intercept unpenalised), solved
// by Newton's method to convergence (at most 100 iterations).
class LogisticRegressionClassifier final : public ClassifierMixin {
 public:
  explicit LogisticRegressionClassifier(std::optional<int> n_threads = std::nullopt) : n_threads_(n_threads) {}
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

// Gradient-boosted trees (on XGBoost): 100 estimators, depth 5, rate 0.1,
// binary logistic objective, silent; `params` override or add booster
// parameters by name (LightGBM's names n_estimators, max_depth,
// learning_rate, objective "binary" and verbose are understood).
class LGBMClassifier final : public ClassifierMixin {
 public:
  explicit LGBMClassifier(Snapshot params = Snapshot::object(), std::optional<int> n_threads = std::nullopt);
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

// A classifier class by model type: "fcn", "lgbm", "logreg", "mlp"; the
// factory builds one with its defaults. ValueError "Unknown model type:
// {model_type}" for anything else.
using ClassifierFactory = std::function<std::unique_ptr<ClassifierMixin>()>;
ClassifierFactory get_fdr_clf_cls(const std::string& model_type);

}  // namespace karvost::peptide_search
