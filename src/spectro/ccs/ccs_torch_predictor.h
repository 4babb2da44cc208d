#pragma once
// The LibTorch back end of CCSPredictor: CCSLSTMModel over legacy
// modified-sequence tokens, each call padded to its longest sequence.
//
// Model type "generic" only (checkpoint "generic.st" in the folder "ccs" of
// the checkpoint folder unless a path is given); the YAML keys
// `hidden_dim`, `aa_embedding_size`, `mod_embedding_dim` and `dropout` are
// required, other keys are ignored. Charges enter the network times 0.1.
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

// The network (spectro/ccs/ccs_model.h); only its name is needed here, so
// that users of the predictor need no tensor-library header.
class CCSLSTMModelImpl;
class CCSLSTMModel;

class CCSTorchPredictor : public CCSPredictor {
 public:
  // The network must be loaded, in evaluation mode and on `device`.
  CCSTorchPredictor(CCSLSTMModel model, std::shared_ptr<const Tokenizer> tokenizer, std::string device,
                    float charge_factor = 1.0f, bool group_by_length = false);

  // "generic.st" under checkpoint_folder() / "ccs", read at call time;
  // ValueError "Unsupported model_name: {}" for another name.
  static std::filesystem::path default_ckpt(const std::string& model_name);

  // ValueError "Unsupported model_name: {model_name}" for a name other than
  // "generic" (compared exactly), before any file is read. Device absent
  // means "auto".
  static std::unique_ptr<CCSTorchPredictor> from_ckpt(
      const std::string& model_name, const std::optional<std::filesystem::path>& ckpt_file = std::nullopt,
      const std::optional<std::string>& device = std::nullopt, bool torch_compile = false);

  std::vector<float> predict(std::span<const std::string> modified_sequences,
                             std::span<const std::int64_t> precursor_charges) const override;

  // One network call on encoded rows with their scaled charges.
  std::vector<float> predict_encoded(const EncodedBatch& tokens, std::span<const float> scaled_charges) const;

  const std::string& device() const noexcept { return device_; }
  float charge_factor() const noexcept { return charge_factor_; }
  bool group_by_length() const noexcept { return group_by_length_; }
  CCSLSTMModel model() const noexcept;

 private:
  std::shared_ptr<CCSLSTMModelImpl> model_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::string device_;
  float charge_factor_;
  bool group_by_length_;
};

}  // namespace karvost::spectro
