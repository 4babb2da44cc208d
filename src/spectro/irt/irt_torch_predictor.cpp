/*
 * Predicts one value per modified sequence with a network restored from a checkpoint. from_ckpt
 * takes the slope and intercept out of the configuration, builds the network from the rest,
 * chooses a tokenizer that fits its width and then loads the weights. At prediction time predict
 * hands tokenizer, scaling and grouping flag to predict_irt_batched, which gets the network's
 * values through a callback to predict_raw.
 */
#include "spectro/irt/irt_torch_predictor.h"

#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "spectro/batched_prediction.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/irt/chronologer.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

namespace {

void check_model_name(const std::string& model_name) {
  if (model_name != "chronologer" && model_name != "chronologer_mod")
    throw ValueError(fmt::format("Unsupported model_name: {}", model_name));
}

// Removes a numeric key from the mapping, returning its value or the
// fallback when absent.
float take_number(nlohmann::ordered_json& config, const std::string& key, float fallback,
                  const std::filesystem::path& ckpt) {
  if (!config.contains(key)) return fallback;
  // A copy, not a reference, because the entry is erased on the next line while the value is still
  // needed.
  auto v = config.at(key);
  // Erased even when the value is null: the configuration goes on to the network, whose
  // from_config raises a TypeError for keys it does not know.
  config.erase(key);
  if (v.is_null()) return fallback;
  // Booleans and quoted numbers are refused too, since neither counts as a JSON number.
  if (!v.is_number())
    throw TypeError(fmt::format("The key '{}' of the checkpoint {} must be a number, got {}", key, ckpt.string(),
                                v.dump()));
  return static_cast<float>(v.get<double>());
}

}  // namespace

iRTTorchPredictor::iRTTorchPredictor(std::shared_ptr<RTNetwork> model, std::shared_ptr<const Tokenizer> tokenizer,
                                     std::string device, float slope, float intercept, bool group_by_length)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      device_(std::move(device)),
      slope_(slope),
      intercept_(intercept),
      group_by_length_(group_by_length) {
  // The checks read the members because the parameters of the same role have already been moved
  // from.
  if (!model_) throw ValueError("iRTTorchPredictor needs a network");
  if (!tokenizer_) throw ValueError("iRTTorchPredictor needs a tokenizer");
}

std::filesystem::path iRTTorchPredictor::default_ckpt(const std::string& model_name) {
  check_model_name(model_name);
  return checkpoint_folder() / "irt" / (model_name + ".st");
}

std::unique_ptr<iRTTorchPredictor> iRTTorchPredictor::from_ckpt(const std::string& model_name,
                                                                const std::optional<std::filesystem::path>& ckpt_file,
                                                                const std::optional<std::string>& device,
                                                                bool torch_compile) {
  // default_ckpt makes the same check but is skipped when a file is given, so the name is tested
  // here before anything is read.
  check_model_name(model_name);
  const auto path = ckpt_file ? *ckpt_file : default_ckpt(model_name);
  auto [config, weights] = load_config_and_state_dict(path);
  // An empty configuration is treated as a mapping without keys, which leaves the network at its
  // default options.
  if (config.is_null()) config = nlohmann::ordered_json::object();
  if (!config.is_object())
    throw TypeError(fmt::format("The configuration of the checkpoint {} must be a mapping", path.string()));
  const float slope = take_number(config, "irt_slope", 1.0f, path);
  const float intercept = take_number(config, "irt_intercept", 0.0f, path);

  std::shared_ptr<RTNetwork> net;
  std::shared_ptr<const Tokenizer> tokenizer;
  bool group_by_length = false;
  if (model_name == "chronologer") {
    const auto width = optional_config_int(config, "max_seq_length", path);
    auto rt = ChronologerRTImpl::from_config(config);
    // Without a width in the YAML, the network's own max_seq_length: with
    // "flatten" pooling its output layer reads exactly that width, and the
    // convolutions of the other poolings were trained at it.
    tokenizer = std::make_shared<ChronologerTokenizer>(width ? *width : rt->max_seq_length);
    net = rt;
  } else {
    // None of these is an option of ChronologerModRT, so each would make from_config fail. Erasing
    // an absent key does nothing.
    for (const char* key : {"lr", "loss_function", "n_source"}) config.erase(key);
    const auto vec_length = optional_config_int(config, "vec_length", path);
    net = ChronologerModRTImpl::from_config(config);
    tokenizer = std::make_shared<ModifiedSequenceTokenizer>(vec_length, /*legacy=*/true);
    // With a vec_length the tokenizer is given that width and grouping stays off; without one it
    // is given no width, and sequences are grouped by length instead.
    group_by_length = !vec_length.has_value();
    // erase returns the next valid iterator, so the loop steps forward itself only when an entry
    // is kept. The dot in the prefix limits the removal to entries below loss_function, for which
    // the network has no counterpart.
    for (auto it = weights.begin(); it != weights.end();)
      it = it->first.starts_with("loss_function.") ? weights.erase(it) : std::next(it);
  }
  // The returned device is the one stored in the predictor, because predict_raw must put its
  // inputs where the weights are, even when the caller named no device.
  const auto resolved = initialize_model_weights(*net, weights, device, torch_compile);
  return std::make_unique<iRTTorchPredictor>(net, tokenizer, resolved, slope, intercept, group_by_length);
}

std::vector<float> iRTTorchPredictor::predict_raw(const EncodedBatch& tokens) const {
  inference_mode guard;
  auto t = to_tensor(tokens.aa_encodings, tokens.mod_encodings, std::nullopt, device_);
  // Rows are independent (evaluation mode), so the batch runs in slices:
  // the dilated convolutions are about three times faster on slices of 64
  // rows than on a whole call of 512 at the full width.
  const auto rows = t.aa_encodings.size(0);
  std::vector<torch::Tensor> parts;
  // slice cuts an end beyond the last row back to the row count. With slices of 64, 150 rows run
  // as 64, 64 and 22.
  for (std::int64_t start = 0; start < rows; start += ROWS_PER_NETWORK_CALL) {
    auto aa = t.aa_encodings.slice(0, start, start + ROWS_PER_NETWORK_CALL);
    // An undefined tensor cannot be sliced, so it is passed on undefined, which ChronologerRT
    // accepts.
    auto mods = t.mod_encodings.defined() ? t.mod_encodings.slice(0, start, start + ROWS_PER_NETWORK_CALL)
                                          : torch::Tensor();
    parts.push_back(model_->forward(aa, mods));
  }
  // The parts are joined in row order, so value i belongs to row i. The raw pointer below needs
  // one contiguous float32 block in CPU memory.
  auto out = torch::cat(parts).to(torch::kCPU, torch::kFloat32).contiguous();
  return std::vector<float>(out.data_ptr<float>(), out.data_ptr<float>() + out.numel());
}

std::vector<float> iRTTorchPredictor::predict(std::span<const std::string> modified_sequences) const {
  // Without rows predict_raw would collect no parts, and torch::cat throws on an empty list.
  if (modified_sequences.empty()) return {};
  // Has to stay a named local: it must live until the return, as the network runs inside the call
  // below.
  disable_tf32 full_precision;
  return predict_irt_batched(*tokenizer_, group_by_length_, slope_, intercept_, modified_sequences, "network",
                             [this](const EncodedBatch& tokens) { return predict_raw(tokens); });
}

// This route offers no choice of file: it uses the default checkpoint of the model name, and an
// unsupported name throws in from_ckpt.
std::unique_ptr<iRTPredictor> make_irt_torch_predictor(const std::string& model_name, const std::string& device) {
  return iRTTorchPredictor::from_ckpt(model_name, std::nullopt, device);
}

}  // namespace karvost::spectro
