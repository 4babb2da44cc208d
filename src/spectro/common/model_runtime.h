#pragma once
// The tensor-library runtime beneath every predictor: checkpoints as named
// torch tensors, strict loading of those into LibTorch modules, the choice
// of device, host arrays to tensors, and the two scopes in which every
// network call runs.
//
// Weight names are the dotted member paths of a module down to the tensor
// (torch::nn::Module::named_parameters / named_buffers), so the names of the
// registered submodules are part of the checkpoint format.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

#include "foundation/array.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/safetensors.h"

namespace karvost::spectro {

// Tensor name -> tensor (CPU unless said otherwise), in name order.
using StateDict = std::map<std::string, torch::Tensor>;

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

// Every parameter and buffer of `module` by its dotted name (detached, on
// the module's device).
StateDict state_dict(const torch::nn::Module& module);

// Loads `weights` into `module` strictly: every parameter and buffer must
// have a tensor of the same name and shape, and no tensor may be left over.
// All problems are reported together in one RuntimeError:
//   Error(s) in loading state_dict for <Module>:
//   	Missing key(s) in state_dict: "a.weight", "b.bias".
//   	Unexpected key(s) in state_dict: "c.weight".
//   	size mismatch for d.weight: copying a param with shape [3, 4] from checkpoint, the shape in current model is [4, 4].
// Values are converted to the parameter's element type and device.
void load_state_dict(torch::nn::Module& module, const StateDict& weights);

// "cuda" when the tensor library reports a usable CUDA device and "cpu"
// otherwise for an absent device or "auto"; any other text unchanged.
std::string get_device(const std::optional<std::string>& device = std::nullopt);

// Prepares a network for inference: strict weight loading, evaluation mode,
// then the move to the resolved device. Returns the resolved device text.
// Graph compilation (`torch_compile`) does not exist in LibTorch's C++ API:
// when it is asked for, a warning is logged and the network runs as is.
std::string initialize_model_weights(torch::nn::Module& module, const StateDict& weights,
                                     const std::optional<std::string>& device = std::nullopt,
                                     bool torch_compile = false);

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

// A scope in which the tensor library records no gradient information.
// Usage: `inference_mode guard;` around every network call.
class inference_mode {
 public:
  inference_mode() = default;
  inference_mode(const inference_mode&) = delete;
  inference_mode& operator=(const inference_mode&) = delete;

 private:
  c10::InferenceMode guard_;
};

// A scope in which GPU matrix products and convolutions use full IEEE
// float32 arithmetic (TF32 off); the previous switches come back when the
// scope ends, also through an exception. Nested scopes restore in order.
class disable_tf32 {
 public:
  disable_tf32();
  ~disable_tf32();
  disable_tf32(const disable_tf32&) = delete;
  disable_tf32& operator=(const disable_tf32&) = delete;

 private:
  int matmul_precision_ = 0;  // the saved at::Float32MatmulPrecision
  bool cudnn_ = false;
};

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
