/*
 * Builds the LibTorch CCS predictor from a checkpoint and runs its network on batches. from_ckpt
 * checks the model name, reads configuration and weights, creates the network, fills it and passes
 * it with the resolved device to the constructor. predict gives the tokenizer and settings to
 * predict_ccs_batched along with a callback to predict_encoded, which makes the network call and
 * returns plain host floats.
 */
#include "spectro/ccs/ccs_torch_predictor.h"

#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "spectro/batched_prediction.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

namespace {

void check_model_name(const std::string& model_name) {
  if (model_name != "generic") throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
}

// The result is a reference into config, so config must outlive it; from_ckpt converts each value
// at once with get. The ckpt path serves the error texts only.
const nlohmann::ordered_json& required(const nlohmann::ordered_json& config, const std::string& key,
                                       const std::filesystem::path& ckpt, bool integer) {
  // A configuration that is not a mapping, such as null, is reported as a missing key, and at()
  // below is reached only when the key exists.
  if (!config.is_object() || !config.contains(key))
    throw KeyError(fmt::format("The configuration of the checkpoint {} has no key '{}'", ckpt.string(), key));
  const auto& v = config.at(key);
  // is_number also accepts integers, so a dropout written as 0 passes, while a hidden_dim written
  // as 64.0 is refused.
  if (integer ? !v.is_number_integer() : !v.is_number())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be {}, got {}", key, ckpt.string(),
                                integer ? "an integer" : "a number", v.dump()));
  return v;
}

}  // namespace

// ptr() throws the library's own error on an empty holder, so an empty one becomes a null pointer
// first and the body can report it as a ValueError.
CCSTorchPredictor::CCSTorchPredictor(CCSLSTMModel model, std::shared_ptr<const Tokenizer> tokenizer,
                                     std::string device, float charge_factor, bool group_by_length)
    : model_(model.is_empty() ? nullptr : model.ptr()),
      tokenizer_(std::move(tokenizer)),
      device_(std::move(device)),
      charge_factor_(charge_factor),
      group_by_length_(group_by_length) {
  if (!model_) throw ValueError("CCSTorchPredictor needs a network");
  if (!tokenizer_) throw ValueError("CCSTorchPredictor needs a tokenizer");
}

// The returned holder shares the module with the predictor, so a change to its parameters or mode
// affects later predictions.
CCSLSTMModel CCSTorchPredictor::model() const noexcept { return CCSLSTMModel(model_); }

std::filesystem::path CCSTorchPredictor::default_ckpt(const std::string& model_name) {
  check_model_name(model_name);
  return checkpoint_folder() / "ccs" / "generic.st";
}

std::unique_ptr<CCSTorchPredictor> CCSTorchPredictor::from_ckpt(const std::string& model_name,
                                                                const std::optional<std::filesystem::path>& ckpt_file,
                                                                const std::optional<std::string>& device,
                                                                bool torch_compile) {
  check_model_name(model_name);
  const auto path = ckpt_file ? *ckpt_file : default_ckpt(model_name);
  auto [config, weights] = load_config_and_state_dict(path);
  const auto hidden_dim = required(config, "hidden_dim", path, true).get<std::int64_t>();
  const auto aa_embedding_size = required(config, "aa_embedding_size", path, true).get<std::int64_t>();
  const auto mod_embedding_dim = required(config, "mod_embedding_dim", path, true).get<std::int64_t>();
  const auto dropout = required(config, "dropout", path, false).get<double>();
  CCSLSTMModel net(hidden_dim, aa_embedding_size, mod_embedding_dim, dropout);
  // The weights are loaded into net in place. net is a shared holder, so the predictor built below
  // gets this same module.
  const auto resolved = initialize_model_weights(*net, weights, device, torch_compile);
  return std::make_unique<CCSTorchPredictor>(
      net, std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, /*legacy=*/true), resolved,
      /*charge_factor=*/0.1f, /*group_by_length=*/false);
}

std::vector<float> CCSTorchPredictor::predict_encoded(const EncodedBatch& tokens,
                                                      std::span<const float> scaled_charges) const {
  // Both guards are named so that they last until the return; unnamed temporaries would be gone
  // before the forward call.
  disable_tf32 full_precision;
  inference_mode guard;
  auto t = to_tensor(tokens.aa_encodings, tokens.mod_encodings, tokens.sequence_masks, device_);
  // from_blob neither copies nor owns the caller's memory. clone gives the tensor its own storage,
  // which to(device_) alone would not do on the CPU, where it returns the same tensor. The
  // const_cast only satisfies the signature, as clone just reads.
  auto charges = torch::from_blob(const_cast<float*>(scaled_charges.data()),
                                  {static_cast<std::int64_t>(scaled_charges.size())}, torch::kFloat32)
                     .clone()
                     .to(device_);
  // The pointer range below is valid only for contiguous float data in host memory, hence both
  // conversions.
  auto out = model_->forward(t.aa_encodings, t.mod_encodings, charges, t.sequence_masks)
                 .to(torch::kCPU, torch::kFloat32)
                 .contiguous();
  return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

std::vector<float> CCSTorchPredictor::predict(std::span<const std::string> modified_sequences,
                                              std::span<const std::int64_t> precursor_charges) const {
  // The charge factor is handed over here because predict_encoded expects charges that are already
  // scaled and does not apply it.
  return predict_ccs_batched(*tokenizer_, group_by_length_, charge_factor_, modified_sequences, precursor_charges,
                             [this](const EncodedBatch& tokens, std::span<const float> scaled_charges) {
                               return predict_encoded(tokens, scaled_charges);
                             });
}

std::unique_ptr<CCSPredictor> make_ccs_torch_predictor(const std::string& model_name, const std::string& device) {
  // With no path given, from_ckpt falls back to default_ckpt, and torch_compile stays false.
  return CCSTorchPredictor::from_ckpt(model_name, std::nullopt, device);
}

}  // namespace karvost::spectro
