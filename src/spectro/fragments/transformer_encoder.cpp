/*
 * Runs a batch of vectors through a stack of post-normalised self-attention layers.
 * TransformerEncoderImpl turns its arguments into a BertConfig and a 0/1 mask into an additive
 * one, and BertEncoderImpl then hands the hidden states from layer to layer. Within a layer, the
 * attention result and then the feed-forward result each go through the same kind of residual
 * block. Attention probabilities travel back beside the hidden states and are collected only when
 * a list is passed in. The strings given to register_module make up the weight names, so renaming
 * one breaks the match with stored weights.
 */
#include "spectro/fragments/transformer_encoder.h"

#include <cmath>
#include <limits>

#include "foundation/errors.h"

namespace karvost::spectro {

torch::Tensor invert_attention_mask(const torch::Tensor& mask, torch::ScalarType dtype) {
  torch::Tensor extended;
  // The inserted axes of size 1 broadcast over the heads and, for a B x L mask, over the query
  // positions too. A masked position is therefore hidden as a key but still gets an output vector
  // of its own.
  if (mask.dim() == 3)
    extended = mask.unsqueeze(1);
  else if (mask.dim() == 2)
    extended = mask.unsqueeze(1).unsqueeze(2);
  else
    throw ValueError("An attention mask must have 2 or 3 dimensions, got " +
                     std::to_string(mask.dim()));
  // Finite rather than minus infinity: 0 times infinity would give NaN at the allowed positions,
  // and a row that is masked throughout would become NaN in the softmax.
  const double lowest = dtype == torch::kFloat64 ? std::numeric_limits<double>::lowest()
                        : dtype == torch::kFloat16
                            ? -65504.0
                            : static_cast<double>(std::numeric_limits<float>::lowest());
  // The cast comes first because torch refuses to subtract a boolean tensor. A mask row 1, 1, 0
  // then becomes 0, 0, lowest.
  extended = extended.to(dtype);
  return (1.0 - extended) * lowest;
}

BertSelfAttentionImpl::BertSelfAttentionImpl(const BertConfig& config)
    : num_attention_heads(config.num_attention_heads) {
  // The sign test stands before the remainder, so a head count of 0 never reaches the division. A
  // hidden size of 256 with 8 heads gives 32 per head; with 6 heads 4 would be left over, and the
  // constructor throws.
  if (config.num_attention_heads <= 0 || config.hidden_size % config.num_attention_heads != 0)
    throw ValueError("The hidden size (" + std::to_string(config.hidden_size) +
                     ") is not a multiple of the number of attention heads (" +
                     std::to_string(config.num_attention_heads) + ")");
  attention_head_size = config.hidden_size / config.num_attention_heads;
  query = register_module("query", torch::nn::Linear(config.hidden_size, config.hidden_size));
  key = register_module("key", torch::nn::Linear(config.hidden_size, config.hidden_size));
  value = register_module("value", torch::nn::Linear(config.hidden_size, config.hidden_size));
  dropout = register_module("dropout", torch::nn::Dropout(config.attention_probs_dropout_prob));
}

std::pair<torch::Tensor, torch::Tensor> BertSelfAttentionImpl::forward(
    const torch::Tensor& x, const torch::Tensor& additive_mask) {
  const auto b = x.size(0), l = x.size(1);
  // Splits the last axis into heads and moves the heads ahead of the positions, so that matmul
  // works on each head separately: with 8 heads, B x L x 256 becomes B x 8 x L x 32.
  auto heads = [&](const torch::Tensor& t) {
    return t.view({b, l, num_attention_heads, attention_head_size}).permute({0, 2, 1, 3});
  };
  auto q = heads(query->forward(x));
  auto k = heads(key->forward(x));
  auto v = heads(value->forward(x));
  // The division keeps the spread of the dot products from growing with the head size, which would
  // saturate the softmax. For 32 values per head the divisor is about 5.66.
  auto scores = torch::matmul(q, k.transpose(-1, -2)) /
                std::sqrt(static_cast<double>(attention_head_size));
  // Added before the softmax, so the weights of the allowed keys still sum to 1. An undefined mask
  // leaves every position visible.
  if (additive_mask.defined()) scores = scores + additive_mask;
  auto probs = torch::softmax(scores, -1);
  // Dropout touches only the weights used here; the probabilities returned to the caller are those
  // before dropout.
  auto context = torch::matmul(dropout->forward(probs), v);
  // After permute the memory order no longer follows the axes, and view would throw without the
  // contiguous copy.
  context = context.permute({0, 2, 1, 3}).contiguous().view({b, l, num_attention_heads * attention_head_size});
  return {context, probs};
}

// in_features is the hidden size after attention and the intermediate size after the feed-forward
// block. The projection ends at the hidden size in both cases, as the sum with the input requires.
BertResidualOutputImpl::BertResidualOutputImpl(std::int64_t in_features, const BertConfig& config) {
  dense = register_module("dense", torch::nn::Linear(in_features, config.hidden_size));
  layer_norm = register_module(
      "LayerNorm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({config.hidden_size})
                                            .eps(config.layer_norm_eps)));
  dropout = register_module("dropout", torch::nn::Dropout(config.hidden_dropout_prob));
}

torch::Tensor BertResidualOutputImpl::forward(const torch::Tensor& hidden,
                                              const torch::Tensor& input) {
  return layer_norm->forward(dropout->forward(dense->forward(hidden)) + input);
}

BertAttentionImpl::BertAttentionImpl(const BertConfig& config) {
  self_attention = register_module("self", BertSelfAttention(config));
  output = register_module("output", BertResidualOutput(config.hidden_size, config));
}

std::pair<torch::Tensor, torch::Tensor> BertAttentionImpl::forward(
    const torch::Tensor& x, const torch::Tensor& additive_mask) {
  auto [context, probs] = self_attention->forward(x, additive_mask);
  return {output->forward(context, x), probs};
}

BertIntermediateImpl::BertIntermediateImpl(const BertConfig& config) {
  // forward computes GELU whatever the setting says, so another activation name is refused here
  // instead of being silently ignored.
  if (config.hidden_act != "gelu")
    throw ValueError("Unsupported activation of the encoder stack: " + config.hidden_act);
  dense = register_module("dense", torch::nn::Linear(config.hidden_size, config.intermediate_size));
}

torch::Tensor BertIntermediateImpl::forward(const torch::Tensor& x) {
  // Exact (erf) GELU, the "gelu" of the published layout.
  return torch::gelu(dense->forward(x));
}

BertLayerImpl::BertLayerImpl(const BertConfig& config) {
  attention = register_module("attention", BertAttention(config));
  intermediate = register_module("intermediate", BertIntermediate(config));
  output = register_module("output", BertResidualOutput(config.intermediate_size, config));
}

std::pair<torch::Tensor, torch::Tensor> BertLayerImpl::forward(const torch::Tensor& x,
                                                               const torch::Tensor& additive_mask) {
  auto [attended, probs] = attention->forward(x, additive_mask);
  // The second residual starts from the attention block's output, not from x, which that output
  // already contains.
  return {output->forward(intermediate->forward(attended), attended), probs};
}

BertEncoderImpl::BertEncoderImpl(const BertConfig& config) {
  // Both containers hold the same layer objects: the ModuleList registers the weights as
  // layer.{i}, the typed vector is what forward calls. They must be filled together and in the
  // same order.
  layer = register_module("layer", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < config.num_hidden_layers; ++i) {
    layers.emplace_back(config);
    layer->push_back(layers.back());
  }
}

torch::Tensor BertEncoderImpl::forward(const torch::Tensor& x, const torch::Tensor& additive_mask,
                                       std::vector<torch::Tensor>* attentions) {
  auto hidden = x;
  for (auto& l : layers) {
    auto [next, probs] = l->forward(hidden, additive_mask);
    hidden = next;
    if (attentions) attentions->push_back(probs);
  }
  return hidden;
}

TransformerEncoderImpl::TransformerEncoderImpl(std::int64_t hidden_dim, std::int64_t hidden_expand,
                                               std::int64_t nheads, std::int64_t nlayers,
                                               double dropout, bool output_attentions_)
    : output_attentions(output_attentions_) {
  config.hidden_size = hidden_dim;
  // hidden_expand is a factor, not a width: 256 with a factor of 4 gives 1024.
  config.intermediate_size = hidden_dim * hidden_expand;
  config.num_attention_heads = nheads;
  config.num_hidden_layers = nlayers;
  config.hidden_act = "gelu";
  config.hidden_dropout_prob = dropout;
  config.attention_probs_dropout_prob = dropout;
  config.layer_norm_eps = 1e-08;
  config.initializer_range = 0.02;
  config.is_decoder = false;
  config.add_cross_attention = false;
  config.chunk_size_feed_forward = 0;
  config.output_attentions = false;
  config.attn_implementation = "eager";
  bert = register_module("bert", BertEncoder(config));
}

TransformerEncoderOutput TransformerEncoderImpl::forward(const torch::Tensor& x,
                                                         const torch::Tensor& attention_mask) {
  TransformerEncoderOutput out;
  torch::Tensor additive;
  // Built in the type of x, so that the fill value fits the scores it is added to. Without a mask
  // the tensor stays undefined, which the attention layers take as no masking.
  if (attention_mask.defined()) additive = invert_attention_mask(attention_mask, x.scalar_type());
  out.hidden_states = bert->forward(x, additive, output_attentions ? &out.attentions : nullptr);
  return out;
}

}  // namespace karvost::spectro
