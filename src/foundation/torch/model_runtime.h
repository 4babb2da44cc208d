#pragma once
// The tensor-library runtime beneath every network: a module's weights as
// named tensors, strict loading of those into a module, the choice of
// device, and the two scopes in which every network call runs.
//
//   StateDict weights = state_dict(*net);          // or from a checkpoint
//   load_state_dict(*other, weights);              // every name and shape must fit
//   const std::string device = get_device("auto");
//   {
//     inference_mode no_grad;
//     disable_tf32 full_precision;
//     auto out = other->forward(x.to(torch::Device(device)));
//   }
//
// Weight names are the dotted member paths of a module down to the tensor
// (torch::nn::Module::named_parameters / named_buffers), so the names of the
// registered submodules are part of any saved weights.
#include <map>
#include <optional>
#include <string>

#include <c10/core/InferenceMode.h>
#include <torch/nn/module.h>

namespace karvost::foundation {

// Tensor name -> tensor (CPU unless said otherwise), in name order.
using StateDict = std::map<std::string, torch::Tensor>;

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

}  // namespace karvost::foundation
