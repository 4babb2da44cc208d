#pragma once
// Helpers of the network and predictor tests: random weights, the weight
// names and shapes of a module, and checkpoints written in the exact
// on-disk format.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/common/torch_checkpoint.h"

namespace karvost::spectro::testing {

using Shapes = std::map<std::string, std::vector<std::int64_t>>;

// Name -> shape of every parameter and buffer of a module.
inline Shapes shapes_of(const torch::nn::Module& module) {
  Shapes out;
  for (const auto& [name, tensor] : state_dict(module)) out[name] = tensor.sizes().vec();
  return out;
}

// Fills every weight with seeded random values of a sensible size, and the
// batch-normalisation statistics with plausible ones, so that a test
// network gives outputs that depend on every weight.
inline void randomize(torch::nn::Module& module, std::uint64_t seed, double scale = 0.3) {
  torch::NoGradGuard no_grad;
  torch::manual_seed(seed);
  for (auto& p : module.named_parameters(true)) p.value().normal_(0.0, scale);
  for (auto& b : module.named_buffers(true)) {
    const auto& name = b.key();
    auto& t = b.value();
    if (name.ends_with("running_var"))
      t.uniform_(0.5, 1.5);
    else if (name.ends_with("running_mean"))
      t.normal_(0.0, 0.1);
  }
}

// Writes the module's weights and `config` as "<dir>/<name>.st" + ".yaml".
inline std::filesystem::path write_checkpoint(const std::filesystem::path& dir,
                                              const std::string& name,
                                              const nlohmann::ordered_json& config,
                                              const torch::nn::Module& module) {
  auto path = dir / (name + ".st");
  save_checkpoint(path, config, state_dict(module));
  return path;
}

// Largest absolute difference of two tensors of the same shape.
inline double max_abs_diff(const torch::Tensor& a, const torch::Tensor& b) {
  EXPECT_EQ(a.sizes(), b.sizes());
  if (a.numel() == 0) return 0.0;
  return (a.to(torch::kFloat64) - b.to(torch::kFloat64)).abs().max().item<double>();
}

}  // namespace karvost::spectro::testing
