#pragma once
// BERT-type transformer encoder stack of the transformer fragment networks.
//
// Standard post-normalisation encoder layers: multi-head self-attention with
// an additive mask, output projection, residual and layer normalisation,
// then a GELU feed-forward block with its own residual and layer
// normalisation. The weights carry the names of the published BERT encoder
// layout, below the member that holds the stack:
//   layer.{i}.attention.self.query.{weight,bias}
//   layer.{i}.attention.self.key.{weight,bias}
//   layer.{i}.attention.self.value.{weight,bias}
//   layer.{i}.attention.output.dense.{weight,bias}
//   layer.{i}.attention.output.LayerNorm.{weight,bias}
//   layer.{i}.intermediate.dense.{weight,bias}
//   layer.{i}.output.dense.{weight,bias}
//   layer.{i}.output.LayerNorm.{weight,bias}
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

namespace karvost::spectro {

// Settings of the encoder stack (settings, not weights).
struct BertConfig {
  std::int64_t hidden_size = 256;
  std::int64_t intermediate_size = 1024;
  std::int64_t num_attention_heads = 8;
  std::int64_t num_hidden_layers = 4;
  std::string hidden_act = "gelu";
  double hidden_dropout_prob = 0.1;
  double attention_probs_dropout_prob = 0.1;
  double layer_norm_eps = 1e-08;
  double initializer_range = 0.02;
  bool is_decoder = false;
  bool add_cross_attention = false;
  std::int64_t chunk_size_feed_forward = 0;
  bool output_attentions = false;
  std::string attn_implementation = "eager";
};

// The additive attention mask: a B x L mask (0/1 or boolean) becomes
// B x 1 x 1 x L, a B x L x L mask B x 1 x L x L, holding 0 where attention is
// allowed and the lowest finite value of `dtype` elsewhere.
torch::Tensor invert_attention_mask(const torch::Tensor& mask,
                                    torch::ScalarType dtype = torch::kFloat32);

class BertSelfAttentionImpl : public torch::nn::Module {
 public:
  explicit BertSelfAttentionImpl(const BertConfig& config);
  // x: B x L x H; additive_mask: broadcastable to B x heads x L x L, or
  // undefined. Returns (context B x L x H, attention probabilities
  // B x heads x L x L).
  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x,
                                                  const torch::Tensor& additive_mask);

  std::int64_t num_attention_heads;
  std::int64_t attention_head_size;
  torch::nn::Linear query{nullptr}, key{nullptr}, value{nullptr};
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(BertSelfAttention);

// Projection, dropout and layer normalisation of a sub-layer's result added
// to its input (used after the attention and after the feed-forward block).
class BertResidualOutputImpl : public torch::nn::Module {
 public:
  BertResidualOutputImpl(std::int64_t in_features, const BertConfig& config);
  torch::Tensor forward(const torch::Tensor& hidden, const torch::Tensor& input);

  torch::nn::Linear dense{nullptr};
  torch::nn::LayerNorm layer_norm{nullptr};  // registered as "LayerNorm"
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(BertResidualOutput);

class BertAttentionImpl : public torch::nn::Module {
 public:
  explicit BertAttentionImpl(const BertConfig& config);
  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x,
                                                  const torch::Tensor& additive_mask);

  BertSelfAttention self_attention{nullptr};  // registered as "self"
  BertResidualOutput output{nullptr};
};
TORCH_MODULE(BertAttention);

class BertIntermediateImpl : public torch::nn::Module {
 public:
  explicit BertIntermediateImpl(const BertConfig& config);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Linear dense{nullptr};
};
TORCH_MODULE(BertIntermediate);

class BertLayerImpl : public torch::nn::Module {
 public:
  explicit BertLayerImpl(const BertConfig& config);
  std::pair<torch::Tensor, torch::Tensor> forward(const torch::Tensor& x,
                                                  const torch::Tensor& additive_mask);

  BertAttention attention{nullptr};
  BertIntermediate intermediate{nullptr};
  BertResidualOutput output{nullptr};
};
TORCH_MODULE(BertLayer);

// The stack: `layer`, a list of num_hidden_layers encoder layers.
class BertEncoderImpl : public torch::nn::Module {
 public:
  explicit BertEncoderImpl(const BertConfig& config);
  // Returns the last layer's hidden states; when `attentions` is given, the
  // attention probabilities of every layer are appended to it.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& additive_mask,
                        std::vector<torch::Tensor>* attentions = nullptr);

  torch::nn::ModuleList layer{nullptr};
  std::vector<BertLayer> layers;
};
TORCH_MODULE(BertEncoder);

// Output of TransformerEncoder: the last layer's hidden states, and the
// per-layer attention probabilities when the flag is on (else empty).
struct TransformerEncoderOutput {
  torch::Tensor hidden_states;
  std::vector<torch::Tensor> attentions;
};

// Wrapper of the stack as the fragment networks use it; the stack's weights
// sit under `bert`.
class TransformerEncoderImpl : public torch::nn::Module {
 public:
  TransformerEncoderImpl(std::int64_t hidden_dim, std::int64_t hidden_expand, std::int64_t nheads,
                         std::int64_t nlayers, double dropout, bool output_attentions = false);
  // x: B x L x hidden_dim; attention_mask: B x L of 0/1 or booleans, or
  // undefined for no masking.
  TransformerEncoderOutput forward(const torch::Tensor& x,
                                   const torch::Tensor& attention_mask = {});

  BertConfig config;
  bool output_attentions;
  BertEncoder bert{nullptr};
};
TORCH_MODULE(TransformerEncoder);

}  // namespace karvost::spectro
