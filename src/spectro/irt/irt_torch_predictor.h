#pragma once
// The LibTorch back end of iRTPredictor: a Chronologer network, its
// tokenizer and the linear map of the checkpoint onto the iRT scale.
//
// Model types (checkpoints "chronologer.st" and "chronologer_mod.st" in the
// folder "irt" of the checkpoint folder unless a path is given):
//   "chronologer"      ChronologerRT, ChronologerTokenizer at the YAML's
//                      `max_seq_length`, or at the network's own
//                      max_seq_length when the YAML has none (the width its
//                      output layer reads); one network call per predict.
//   "chronologer_mod"  ChronologerModRT, legacy ModifiedSequenceTokenizer at
//                      the YAML's `vec_length`; without `vec_length` each
//                      call is encoded at its longest sequence and run once
//                      per group of equal encoded length.
// YAML keys `irt_slope` (1.0) and `irt_intercept` (0.0) map the raw output;
// "chronologer_mod" also drops `lr`, `loss_function`, `n_source` and the
// weights under "loss_function."; every other key is a constructor argument
// of the network.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectro/predictors.h"
#include "spectro/tokenizers/tokenizer.h"

namespace karvost::spectro {

// The network interface (spectro/irt/chronologer.h); only its name is
// needed here, so that users of the predictor need no tensor-library
// header.
class RTNetwork;

class iRTTorchPredictor : public iRTPredictor {
 public:
  // The network must be loaded, in evaluation mode and on `device`.
  iRTTorchPredictor(std::shared_ptr<RTNetwork> model, std::shared_ptr<const Tokenizer> tokenizer,
                    std::string device, float slope = 1.0f, float intercept = 0.0f,
                    bool group_by_length = false);

  // "chronologer.st" / "chronologer_mod.st" under checkpoint_folder() /
  // "irt", read at call time; ValueError "Unsupported model_name: {}" for
  // another name.
  static std::filesystem::path default_ckpt(const std::string& model_name);

  // ValueError "Unsupported model_name: {model_name}" before any file is
  // read. Device absent means "auto".
  static std::unique_ptr<iRTTorchPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::optional<std::string>& device = std::nullopt, bool torch_compile = false);

  std::vector<float> predict(std::span<const std::string> modified_sequences) const override;

  // The raw network output of one group of encoded rows, before slope and
  // intercept. The rows go through the network in slices of
  // ROWS_PER_NETWORK_CALL.
  std::vector<float> predict_raw(const EncodedBatch& tokens) const;

  static constexpr std::int64_t ROWS_PER_NETWORK_CALL = 64;

  const std::string& device() const noexcept { return device_; }
  float slope() const noexcept { return slope_; }
  float intercept() const noexcept { return intercept_; }
  bool group_by_length() const noexcept { return group_by_length_; }
  const Tokenizer& tokenizer() const noexcept { return *tokenizer_; }
  RTNetwork& model() const noexcept { return *model_; }

 private:
  std::shared_ptr<RTNetwork> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::string device_;
  float slope_;
  float intercept_;
  bool group_by_length_;
};

}  // namespace karvost::spectro
