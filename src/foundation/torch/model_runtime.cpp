/*
 * Copies weights between a module and a map of named tensors, and brings a module into its
 * inference state. Reading and loading walk the module the same way, parameters first and then
 * buffers, through all submodules, so what state_dict returns fits load_state_dict on a module of
 * the same structure. initialize_model_weights chains loading, evaluation mode, device choice and
 * the move. The TF32 scope changes ATen's process-wide context, so other threads feel it too while
 * it lives.
 */
#include "foundation/torch/model_runtime.h"

#include <set>
#include <utility>
#include <vector>

#include <ATen/Context.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <torch/cuda.h>
#include <torch/utils.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::foundation {

namespace {

std::string shape_text(c10::IntArrayRef sizes) { return fmt::format("[{}]", fmt::join(sizes, ", ")); }

}  // namespace

StateDict state_dict(const torch::nn::Module& module) {
  StateDict out;
  // A detached tensor shares storage with the parameter: later in-place changes to the module show
  // through the map, and the other way round.
  for (const auto& item : module.named_parameters(true)) out.emplace(item.key(), item.value().detach());
  for (const auto& item : module.named_buffers(true)) out.emplace(item.key(), item.value().detach());
  return out;
}

void load_state_dict(torch::nn::Module& module, const StateDict& weights) {
  std::vector<std::pair<std::string, torch::Tensor>> targets;
  for (const auto& item : module.named_parameters(true)) targets.emplace_back(item.key(), item.value());
  for (const auto& item : module.named_buffers(true)) targets.emplace_back(item.key(), item.value());

  std::vector<std::string> missing, mismatched;
  std::set<std::string> expected;
  // Everything is compared before the first copy, so a failed check leaves the module's weights as
  // they were.
  for (const auto& [name, target] : targets) {
    expected.insert(name);
    auto it = weights.find(name);
    if (it == weights.end()) {
      missing.push_back(fmt::format("\"{}\"", name));
    } else if (!it->second.sizes().equals(target.sizes())) {
      // Shapes must be equal because copy_ broadcasts: a [1, 4] tensor would otherwise fill a [3,
      // 4] parameter silently.
      mismatched.push_back(fmt::format(
          "size mismatch for {}: copying a param with shape {} from checkpoint, the shape in current model is {}.",
          name, shape_text(it->second.sizes()), shape_text(target.sizes())));
    }
  }
  std::vector<std::string> unexpected;
  for (const auto& [name, tensor] : weights)
    if (!expected.count(name)) unexpected.push_back(fmt::format("\"{}\"", name));

  if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
    std::string msg = fmt::format("Error(s) in loading state_dict for {}:", module.name());
    if (!missing.empty()) msg += fmt::format("\n\tMissing key(s) in state_dict: {}.", fmt::join(missing, ", "));
    if (!unexpected.empty())
      msg += fmt::format("\n\tUnexpected key(s) in state_dict: {}.", fmt::join(unexpected, ", "));
    for (const auto& m : mismatched) msg += "\n\t" + m;
    throw RuntimeError(msg);
  }

  // Autograd refuses an in-place write to a leaf that requires gradients, so recording is off for
  // the copies. Each target is a handle to the module's own tensor, and copy_ fills it in place.
  torch::NoGradGuard no_grad;
  for (auto& [name, target] : targets) target.copy_(weights.at(name));
}

std::string get_device(const std::optional<std::string>& device) {
  if (!device || *device == "auto") return torch::cuda::is_available() ? "cuda" : "cpu";
  return *device;
}

std::string initialize_model_weights(torch::nn::Module& module, const StateDict& weights,
                                     const std::optional<std::string>& device, bool torch_compile) {
  load_state_dict(module, weights);
  module.eval();
  if (torch_compile)
    log::warning("Graph compilation is not available in this build; {} runs uncompiled", module.name());
  const std::string resolved = get_device(device);
  module.to(torch::Device(resolved));
  return resolved;
}

disable_tf32::disable_tf32() {
  auto& ctx = at::globalContext();
  // The CUDA matmul switch of this LibTorch is the float32 matmul precision
  // ("highest" means no TF32); saving the precision restores it exactly.
  matmul_precision_ = static_cast<int>(ctx.float32MatmulPrecision());
  cudnn_ = ctx.allowTF32CuDNN();
  ctx.setAllowTF32CuBLAS(false);
  ctx.setAllowTF32CuDNN(false);
}

disable_tf32::~disable_tf32() {
  auto& ctx = at::globalContext();
  // Restoring the precision rather than an on/off switch keeps "high" and "medium" apart, as both
  // allow TF32.
  ctx.setFloat32MatmulPrecision(static_cast<at::Float32MatmulPrecision>(matmul_precision_));
  ctx.setAllowTF32CuDNN(cudnn_);
}

}  // namespace karvost::foundation
