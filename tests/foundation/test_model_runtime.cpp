// The tensor runtime beneath the networks: named weights and their strict
// loading, devices and the inference scopes.
#include "foundation/torch/model_runtime.h"

#include <string>

#include <gtest/gtest.h>

#include <ATen/Context.h>
#include <torch/torch.h>

#include "foundation/errors.h"

namespace karvost::foundation {
namespace {

struct TinyNetImpl : torch::nn::Module {
  TinyNetImpl() {
    fc = register_module("fc", torch::nn::Linear(4, 3));
    norm = register_module("norm", torch::nn::BatchNorm1d(3));
    blocks = register_module("blocks", torch::nn::ModuleList(torch::nn::Linear(3, 2)));
  }
  torch::nn::Linear fc{nullptr};
  torch::nn::BatchNorm1d norm{nullptr};
  torch::nn::ModuleList blocks{nullptr};
};
TORCH_MODULE(TinyNet);

// Strict loading: one error lists every missing, unexpected and misshapen
// name; a matching mapping loads values and the network is ready.
TEST(StrictLoading, ReportsEveryProblemAndLoadsWhatFits) {
  TinyNet net;
  StateDict good = state_dict(*net);
  EXPECT_TRUE(good.count("norm.running_mean"));
  EXPECT_TRUE(good.count("norm.num_batches_tracked"));
  EXPECT_TRUE(good.count("blocks.0.weight"));

  StateDict bad;
  for (const auto& [k, v] : good) bad[k] = torch::zeros_like(v);
  bad.erase("fc.bias");
  bad.erase("blocks.0.bias");
  bad["extra.weight"] = torch::zeros({1});
  bad["fc.weight"] = torch::zeros({4, 4});
  TinyNet target;
  try {
    load_state_dict(*target, bad);
    ADD_FAILURE() << "loaded";
  } catch (const RuntimeError& e) {
    const std::string msg = e.what();
    EXPECT_NE(msg.find("Missing key(s) in state_dict: \"fc.bias\", \"blocks.0.bias\"."), std::string::npos)
        << msg;
    EXPECT_NE(msg.find("Unexpected key(s) in state_dict: \"extra.weight\"."), std::string::npos) << msg;
    EXPECT_NE(msg.find("size mismatch for fc.weight: copying a param with shape [4, 4] from checkpoint, the "
                       "shape in current model is [3, 4]."),
              std::string::npos)
        << msg;
  }

  torch::manual_seed(11);
  StateDict weights;
  for (const auto& [k, v] : good) weights[k] = v.is_floating_point() ? torch::randn_like(v) : v + 5;
  // A double-precision tensor is converted to the parameter's type.
  weights["fc.bias"] = weights["fc.bias"].to(torch::kFloat64);
  TinyNet ready;
  ready->train();
  const std::string device = initialize_model_weights(*ready, weights, "auto");
  EXPECT_EQ(device, "cpu");
  EXPECT_FALSE(ready->is_training());
  for (const auto& [k, v] : state_dict(*ready)) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(torch::allclose(v.to(torch::kFloat64), weights.at(k).to(torch::kFloat64)));
  }
}

TEST(ModelRuntime, DevicesAndScopes) {
  // No GPU here: "auto" and absent resolve to the CPU, other texts pass.
  EXPECT_EQ(get_device(), "cpu");
  EXPECT_EQ(get_device("auto"), "cpu");
  EXPECT_EQ(get_device("cuda:1"), "cuda:1");
  EXPECT_EQ(get_device("cpu"), "cpu");

  EXPECT_FALSE(c10::InferenceMode::is_enabled());
  const auto leaf = torch::ones({2}, torch::requires_grad());
  EXPECT_TRUE(leaf.mul(2).requires_grad());
  {
    inference_mode guard;
    EXPECT_TRUE(c10::InferenceMode::is_enabled());
    EXPECT_FALSE(leaf.mul(2).requires_grad());
  }
  EXPECT_FALSE(c10::InferenceMode::is_enabled());

  // The precision switches come back after the scope, also by an exception.
  auto& ctx = at::globalContext();
  const auto saved_precision = ctx.float32MatmulPrecision();
  const bool saved_cudnn = ctx.allowTF32CuDNN();
  ctx.setAllowTF32CuBLAS(true);
  ctx.setAllowTF32CuDNN(true);
  try {
    disable_tf32 outer;
    EXPECT_FALSE(ctx.allowTF32CuBLAS());
    EXPECT_FALSE(ctx.allowTF32CuDNN());
    {
      disable_tf32 inner;
      EXPECT_FALSE(ctx.allowTF32CuBLAS());
    }
    EXPECT_FALSE(ctx.allowTF32CuBLAS());
    throw ValueError("boom");
  } catch (const ValueError&) {
  }
  EXPECT_TRUE(ctx.allowTF32CuBLAS());
  EXPECT_TRUE(ctx.allowTF32CuDNN());
  ctx.setFloat32MatmulPrecision(saved_precision);
  ctx.setAllowTF32CuDNN(saved_cudnn);
}

}  // namespace
}  // namespace karvost::foundation
