#pragma once
// The classifier of the search: a small fully connected network on
// LibTorch.
//
//   FCNClassifier clf({.batch_size = 5000, .epochs = 10, .n_threads = 4, .random_seed = 42});
//   clf.fit(x, y);                             // x: n x features, y: n labels (1 = decoy)
//   NDArray<float> p = clf.predict_proba(x);   // n x 2
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classifiers/classifier.h"

namespace karvost::classifiers {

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
  // Kept in stored states; the network trains and predicts on one thread
  // (its tensors are too small to gain from more, and one count gives the
  // same numbers on every setting).
  std::optional<int> n_threads;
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

  using ClassifierMixin::fit;
  using ClassifierMixin::predict_proba;
  bool fitted() const override { return fitted_; }
  // Trains with Adam on binary cross-entropy. Warm start: training goes on
  // from the existing network unless its input width differs from x's
  // columns (then a new one is built, with a warning). Fewer training rows
  // than batch_size train in batches sized to the rows (fit_schedule); fewer than 2 rows
  // leave the weights untouched (warning), as batch normalisation needs 2.
  // Runs on one thread, so a seeded fit gives the same network whatever
  // n_threads is (and so does predict_proba).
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

}  // namespace karvost::classifiers
