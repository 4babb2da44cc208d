#pragma once
// Checkpoints as torch tensors: host tensors of the safetensors reader to
// and from torch tensors, the reading and writing of checkpoints as named
// torch tensors, the token matrices of a network call as tensors, and the
// developer export of training checkpoints.
//
// The module side (named weights, strict loading, devices, the inference
// scopes) is the foundation's tensor runtime, foundation/torch/model_runtime.h;
// its names are taken into this namespace, where the predictors call them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/array.h"
#include "foundation/torch/model_runtime.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/safetensors.h"

namespace karvost::spectro {

using foundation::disable_tf32;
using foundation::get_device;
using foundation::inference_mode;
using foundation::initialize_model_weights;
using foundation::load_state_dict;
using foundation::state_dict;
using foundation::StateDict;

// Host tensor <-> torch tensor (copies). Element types without a LibTorch
// counterpart (U16, U32, U64) throw ValueError naming the tensor's dtype.
torch::Tensor to_torch(const HostTensor& tensor);
HostTensor from_torch(const torch::Tensor& tensor);
StateDict to_torch(const HostStateDict& tensors);
HostStateDict from_torch(const StateDict& tensors);

// Reads a checkpoint (see checkpoint.h for the pairing, suffixes and
// errors). Returns (configuration, weights on the CPU with the element type
// and shape stored in the file).
std::pair<nlohmann::ordered_json, StateDict> load_config_and_state_dict(const std::filesystem::path& ckpt_path);

// Writes a checkpoint in the exact on-disk format (weights plus YAML beside
// them); the suffix of `weights_path` chooses plain or zstd form. Returns
// (weights path, YAML path).
std::pair<std::filesystem::path, std::filesystem::path> save_checkpoint(const std::filesystem::path& weights_path,
                                                                        const nlohmann::ordered_json& config,
                                                                        const StateDict& weights);

// The token matrices of a call as tensors on a device: codes as int64,
// modification vectors as float32, masks as bool. An absent input stays
// absent, as an undefined tensor (`!t.defined()`).
struct TokenTensors {
  torch::Tensor aa_encodings;
  torch::Tensor mod_encodings;
  torch::Tensor sequence_masks;
};
TokenTensors to_tensor(const NDArray<std::int64_t>& aa_encodings,
                       const std::optional<NDArray<float>>& mod_encodings,
                       const std::optional<NDArray<bool>>& seq_mask, const std::string& device = "cpu");

// A training checkpoint as the outside training framework's loader gives it:
// the module's hyper-parameters and the weights of its member `model`.
struct TrainingCheckpoint {
  nlohmann::ordered_json hyper_parameters = nlohmann::ordered_json::object();
  StateDict model_state;
};
// Loads a training checkpoint (the role of the training module class's own
// loader). `read_training_checkpoint` is the loader for our own training
// format: a safetensors file whose metadata entry "hyper_parameters" holds
// the hyper-parameters as JSON text and whose tensors named "model.<name>"
// are the network's weights (other tensors, e.g. optimiser state, ignored).
using TrainingCheckpointLoader = std::function<TrainingCheckpoint(const std::filesystem::path&)>;
TrainingCheckpoint read_training_checkpoint(const std::filesystem::path& path);

// Developer export of a training checkpoint into a model checkpoint: output
// path defaults to the training checkpoint's path with suffix ".st" (its
// parent folders are created); a missing training checkpoint throws
// FileNotFoundError naming it; `training_param_keys` are left out of the
// configuration. Writes "<out>.st" and "<out>.yaml"; returns both paths.
std::pair<std::filesystem::path, std::filesystem::path> training_ckpt_to_safetensor(
    const TrainingCheckpointLoader& module_loader, const std::filesystem::path& training_ckpt_path,
    const std::optional<std::filesystem::path>& output_path = std::nullopt,
    const std::optional<std::vector<std::string>>& training_param_keys = std::nullopt);

}  // namespace karvost::spectro
