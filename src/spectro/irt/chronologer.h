#pragma once
// The Chronologer iRT networks: ChronologerRT (model type "chronologer",
// fixed-vocabulary tokens) and ChronologerModRT (model type
// "chronologer_mod", legacy residue codes with modification atom counts).
//
// Both embed the codes, run n_blocks residual blocks whose block i has
// dilation i + 1, pool over positions, and map the pooled vector to one
// value per sequence. The convolutions read every position of the encoded
// width, code-0 positions included, so the width at which a network was
// trained belongs to the model.
//
// Weight names, in order:
//   ChronologerRT:    seq_embed.weight, resnet_blocks.{i}.<21 block keys>,
//                     output.weight, output.bias
//   ChronologerModRT: seq_embed.embedding.weight,
//                     seq_embed.mod_embedding.nn.weight,
//                     resnet_blocks.{i}.<21 block keys>, output.weight,
//                     output.bias
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/common/blocks.h"

namespace karvost::spectro {

// Forward contract of the iRT networks: codes int64 B x L and modification
// counts float32 B x L x 109 (undefined when the network reads codes only)
// -> one float32 value per sequence (B).
class RTNetwork : public torch::nn::Module {
 public:
  virtual torch::Tensor forward(const torch::Tensor& aa_encodings,
                                const torch::Tensor& mod_encodings) = 0;
  // Width the network's output layer reads with "flatten" pooling (its
  // trained width), also the width at which it was trained otherwise.
  virtual std::int64_t trained_width() const = 0;
};

struct ChronologerRTOptions {
  std::int64_t max_seq_length = 52;
  std::int64_t n_states = 55;
  std::int64_t embed_dim = 64;
  std::int64_t n_blocks = 3;
  std::int64_t kernel = 7;
  double drop_rate = 0.0;
  std::string pooling = "flatten";

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("max_seq_length", o.max_seq_length);
    v("n_states", o.n_states);
    v("embed_dim", o.embed_dim);
    v("n_blocks", o.n_blocks);
    v("kernel", o.kernel);
    v("drop_rate", o.drop_rate);
    v("pooling", o.pooling);
  }
};

class ChronologerRTImpl : public RTNetwork {
 public:
  explicit ChronologerRTImpl(const ChronologerRTOptions& options = {});
  // Built from named YAML arguments; unknown keys are TypeErrors.
  static std::shared_ptr<ChronologerRTImpl> from_config(const nlohmann::ordered_json& kwargs);

  // mod_encodings is ignored and may be undefined.
  torch::Tensor forward(const torch::Tensor& aa_encodings,
                        const torch::Tensor& mod_encodings = {}) override;
  std::int64_t trained_width() const override { return max_seq_length; }
  void reset_parameters();

  std::string pooling;
  std::int64_t max_seq_length;
  torch::nn::Embedding seq_embed{nullptr};
  torch::nn::ModuleList resnet_blocks{nullptr};
  std::vector<ResBlock> blocks;
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Flatten flatten{nullptr};
  torch::nn::Linear output{nullptr};
};
TORCH_MODULE(ChronologerRT);

struct ChronologerModRTOptions {
  std::int64_t vec_length = 52;
  std::int64_t n_states = 27;
  std::int64_t embed_dim = 256;
  std::int64_t n_blocks = 7;
  std::int64_t kernel = 7;
  double drop_rate = 0.1;
  std::string pooling = "masked_mean";

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("vec_length", o.vec_length);
    v("n_states", o.n_states);
    v("embed_dim", o.embed_dim);
    v("n_blocks", o.n_blocks);
    v("kernel", o.kernel);
    v("drop_rate", o.drop_rate);
    v("pooling", o.pooling);
  }
};

class ChronologerModRTImpl : public RTNetwork {
 public:
  explicit ChronologerModRTImpl(const ChronologerModRTOptions& options = {});
  static std::shared_ptr<ChronologerModRTImpl> from_config(const nlohmann::ordered_json& kwargs);

  // Both arguments are required.
  torch::Tensor forward(const torch::Tensor& aa_encodings,
                        const torch::Tensor& mod_encodings) override;
  std::int64_t trained_width() const override { return vec_length; }
  void reset_parameters();

  std::string pooling;
  std::int64_t vec_length;
  AAModEmbedding seq_embed{nullptr};
  torch::nn::ModuleList resnet_blocks{nullptr};
  std::vector<ResBlock> blocks;
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Flatten flatten{nullptr};
  torch::nn::Linear output{nullptr};
};
TORCH_MODULE(ChronologerModRT);

}  // namespace karvost::spectro
