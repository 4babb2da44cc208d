/*
 * Builds the layers that the networks stack: embeddings, a perceptron, convolution blocks and
 * pooling. AAModEmbedding yields B x L x features, while ConvBlock, ResBlock and apply_pooling
 * take B x C x L, so a caller must swap the last two axes in between. Constructors fix the sizes
 * and register the members but do not call reset_parameters, so a new block has the library's
 * default initialisation until that is called or weights are loaded.
 */
#include "spectro/common/blocks.h"

#include <algorithm>

#include "foundation/errors.h"

namespace karvost::spectro {

// A negative k is treated as 0. For out_features 120 and k 6, nn maps the other 109 - 6 = 103
// counts to 114 features, and the 6 kept ones bring the width back to 120.
ModEmbeddingImpl::ModEmbeddingImpl(std::int64_t out_features_, std::int64_t k_)
    : k(std::max<std::int64_t>(0, k_)), out_features(out_features_) {
  if (out_features < k)
    throw ValueError("ModEmbedding needs out_features (" + std::to_string(out_features) +
                     ") of at least k (" + std::to_string(k) + ")");
  nn = register_module(
      "nn", torch::nn::Linear(torch::nn::LinearOptions(MOD_FEATURE_WIDTH - k, out_features - k)
                                  .bias(false)));
}

torch::Tensor ModEmbeddingImpl::forward(const torch::Tensor& mod_x) {
  if (k == 0) return nn->forward(mod_x);
  auto kept = mod_x.slice(-1, 0, k);
  auto projected = nn->forward(mod_x.slice(-1, k));
  return torch::cat({kept, projected}, -1);
}

MLPBlockImpl::MLPBlockImpl(std::int64_t in_features, std::int64_t out_features,
                           std::int64_t intermediate_features) {
  // A single PReLU slope works for any layout. One slope per feature would be matched against axis
  // 1, which is not the last axis of a B x L x C input.
  nn = register_module(
      "nn", torch::nn::Sequential(
                torch::nn::Linear(in_features, intermediate_features),
                torch::nn::PReLU(torch::nn::PReLUOptions().num_parameters(1)),
                torch::nn::Linear(intermediate_features, out_features)));
}

torch::Tensor MLPBlockImpl::forward(const torch::Tensor& x) { return nn->forward(x); }

AAModEmbeddingImpl::AAModEmbeddingImpl(std::int64_t vocab_size_, std::int64_t embedding_dim,
                                       std::int64_t padding_idx)
    : vocab_size(vocab_size_) {
  // The residue part takes the larger half of an odd width: 241 gives 121 + 120. The other half
  // must hold the 6 unchanged counts, so an embedding_dim below 12 throws in ModEmbedding.
  embedding = register_module(
      "embedding",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(vocab_size, embedding_dim - embedding_dim / 2)
                               .padding_idx(padding_idx)));
  mod_embedding = register_module("mod_embedding", ModEmbedding(embedding_dim / 2, 6));
}

torch::Tensor AAModEmbeddingImpl::forward(const torch::Tensor& x, const torch::Tensor& mod_x) {
  return torch::cat({embedding->forward(x), mod_embedding->forward(mod_x)}, -1);
}

ConvBlockImpl::ConvBlockImpl(std::int64_t in_chs, std::int64_t out_chs, std::int64_t kernel,
                             std::int64_t d_rate) {
  // Kernel 9 with dilation 1 needs 8 zeros, split 4 and 4; kernel 4 needs 3, split 1 and 2. An
  // even kernel with dilation 2 is symmetric again: 2 * 3 = 6, split 3 and 3.
  const auto total = d_rate * (kernel - 1);
  pad_before = total / 2;
  pad_after = total - pad_before;
  // Symmetric padding is done by the convolution itself; an asymmetric one
  // (even kernels) by an explicit pad in forward.
  const auto conv_padding = pad_before == pad_after ? pad_before : 0;
  conv = register_module("conv", torch::nn::Conv1d(torch::nn::Conv1dOptions(in_chs, out_chs, kernel)
                                                       .dilation(d_rate)
                                                       .padding(conv_padding)
                                                       .bias(true)));
  bn = register_module("bn", torch::nn::BatchNorm1d(out_chs));
  act = register_module("act", torch::nn::ReLU());
}

torch::Tensor ConvBlockImpl::forward(const torch::Tensor& x) {
  auto in = x;
  // The pair pads the last axis, the positions. conv was built with padding 0 in this case, so
  // nothing is padded twice.
  if (pad_before != pad_after)
    in = torch::constant_pad_nd(x, {pad_before, pad_after}, 0.0);
  return act->forward(bn->forward(conv->forward(in)));
}

void ConvBlockImpl::reset_parameters() {
  torch::NoGradGuard no_grad;
  // The standard deviation is sqrt(2 / (out_chs * kernel)), about 0.059 for 64 channels and kernel
  // 9. The convolution's bias and the running statistics of bn keep their values.
  torch::nn::init::kaiming_normal_(conv->weight, 0.0, torch::kFanOut, torch::kReLU);
  torch::nn::init::ones_(bn->weight);
  torch::nn::init::zeros_(bn->bias);
}

ResBlockImpl::ResBlockImpl(std::int64_t in_channels_, std::int64_t out_channels_,
                           std::int64_t kernel, std::int64_t d_rate)
    : in_channels(in_channels_), out_channels(out_channels_) {
  // Kernel 1 needs no padding and only mixes channels, bringing them to out_channels before
  // conv_block2 looks at neighbouring positions.
  conv_block1 = register_module("conv_block1", ConvBlock(in_channels, out_channels, 1, d_rate));
  conv_block2 = register_module("conv_block2", ConvBlock(out_channels, out_channels, kernel, d_rate));
  act = register_module("act", torch::nn::ReLU());
  // With kernel 1 the dilation has no effect and the length is kept, so the result can be added to
  // the main path.
  shortcut_conv = register_module(
      "shortcut_conv",
      torch::nn::Conv1d(torch::nn::Conv1dOptions(in_channels, out_channels, 1).dilation(d_rate)));
  shortcut_bn = register_module("shortcut_bn", torch::nn::BatchNorm1d(out_channels));
}

torch::Tensor ResBlockImpl::forward(const torch::Tensor& x) {
  auto shortcut = in_channels == out_channels ? x : shortcut_bn->forward(shortcut_conv->forward(x));
  auto y = conv_block2->forward(conv_block1->forward(x));
  // y has already been through a ReLU, so this one matters only where the shortcut is negative.
  return act->forward(y + shortcut);
}

void ResBlockImpl::reset_parameters() {
  conv_block1->reset_parameters();
  conv_block2->reset_parameters();
  torch::NoGradGuard no_grad;
  torch::nn::init::kaiming_normal_(shortcut_conv->weight, 0.0, torch::kFanOut, torch::kReLU);
  torch::nn::init::ones_(shortcut_bn->weight);
  torch::nn::init::zeros_(shortcut_bn->bias);
}

torch::Tensor apply_pooling(const torch::Tensor& x, const torch::Tensor& mask,
                            const std::string& pooling, torch::nn::Flatten* flatten) {
  // The mask is not used here or for "mean", so padded positions count in both.
  if (pooling == "flatten") {
    if (flatten == nullptr || flatten->is_empty())
      throw ValueError("flatten module required for flatten pooling");
    return (*flatten)->forward(x);
  }
  if (pooling == "mean") return x.mean(2);
  if (pooling == "masked_mean") {
    auto m = mask.to(x.scalar_type()).unsqueeze(1);  // B x 1 x L
    // A row with no true position gives 0 / 1 = 0 instead of 0 / 0. For values 2, 4, 9 with mask
    // 1, 1, 0 the result is 6 / 2 = 3, where "mean" gives 5.
    auto counts = m.sum(2).clamp_min(1.0);             // B x 1
    return (x * m).sum(2) / counts;
  }
  throw ValueError("Unknown pooling: " + pooling);
}

}  // namespace karvost::spectro
