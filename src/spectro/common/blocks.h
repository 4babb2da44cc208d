#pragma once
// Network blocks shared by the iRT, CCS and fragment networks.
//
// Every block registers its members under the names that the checkpoints
// use: a tensor's name in a weights file is the dotted path of these member
// names, so the names (and the positions inside sequences) are part of the
// checkpoint format.
#include <cstdint>
#include <string>

#include <torch/torch.h>

namespace karvost::spectro {

// Width of the per-position modification vector: one atom count per entry
// of the element list the tokenizer encodes.
inline constexpr std::int64_t MOD_FEATURE_WIDTH = 109;

// Modification embedding. Of the MOD_FEATURE_WIDTH atom counts of a
// position, the first k (C, H, N, O, P, S for k = 6) pass unchanged and the
// rest go through the bias-free linear layer `nn` to out_features - k
// features. With k = 0 every count goes through `nn`.
//   nn.weight  (out_features - k) x (109 - k)
class ModEmbeddingImpl : public torch::nn::Module {
 public:
  explicit ModEmbeddingImpl(std::int64_t out_features, std::int64_t k = 6);
  // mod_x: ... x 109 -> ... x out_features.
  torch::Tensor forward(const torch::Tensor& mod_x);

  std::int64_t k;
  std::int64_t out_features;
  torch::nn::Linear nn{nullptr};
};
TORCH_MODULE(ModEmbedding);

// Two-layer perceptron over the last axis: linear, PReLU with one shared
// slope, linear.
//   nn.0.weight  intermediate x in    nn.0.bias  intermediate
//   nn.1.weight  1
//   nn.2.weight  out x intermediate   nn.2.bias  out
class MLPBlockImpl : public torch::nn::Module {
 public:
  MLPBlockImpl(std::int64_t in_features, std::int64_t out_features,
               std::int64_t intermediate_features = 64);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Sequential nn{nullptr};
};
TORCH_MODULE(MLPBlock);

// Residue embedding `embedding` (vocab_size rows, embedding_dim -
// embedding_dim / 2 wide) joined with the modification embedding
// `mod_embedding` (ModEmbedding(embedding_dim / 2, k = 6)), residue part
// first.
class AAModEmbeddingImpl : public torch::nn::Module {
 public:
  AAModEmbeddingImpl(std::int64_t vocab_size, std::int64_t embedding_dim,
                     std::int64_t padding_idx = 0);
  // x: codes B x L, mod_x: B x L x 109 -> B x L x embedding_dim.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mod_x);

  std::int64_t vocab_size;
  torch::nn::Embedding embedding{nullptr};
  ModEmbedding mod_embedding{nullptr};
};
TORCH_MODULE(AAModEmbedding);

// ReLU(batch normalisation(convolution(x))), a 1-D convolution with
// dilation d_rate and length-preserving zero padding: d_rate * (kernel - 1)
// zero positions in all, the smaller half before the first position.
//   conv.weight out x in x kernel, conv.bias, bn.{weight, bias,
//   running_mean, running_var, num_batches_tracked}
class ConvBlockImpl : public torch::nn::Module {
 public:
  ConvBlockImpl(std::int64_t in_chs, std::int64_t out_chs, std::int64_t kernel,
                std::int64_t d_rate);
  // x: B x in_chs x L -> B x out_chs x L.
  torch::Tensor forward(const torch::Tensor& x);
  // Initialisation of an untrained block.
  void reset_parameters();

  std::int64_t pad_before, pad_after;
  torch::nn::Conv1d conv{nullptr};
  torch::nn::BatchNorm1d bn{nullptr};
  torch::nn::ReLU act{nullptr};
};
TORCH_MODULE(ConvBlock);

// Residual block: ReLU(conv_block2(conv_block1(x)) + shortcut), the
// shortcut being x itself when the channel counts are equal and
// shortcut_bn(shortcut_conv(x)) otherwise. The shortcut members always
// exist (and carry weights), also when unused.
class ResBlockImpl : public torch::nn::Module {
 public:
  ResBlockImpl(std::int64_t in_channels, std::int64_t out_channels, std::int64_t kernel,
               std::int64_t d_rate);
  torch::Tensor forward(const torch::Tensor& x);
  void reset_parameters();

  std::int64_t in_channels, out_channels;
  ConvBlock conv_block1{nullptr};
  ConvBlock conv_block2{nullptr};
  torch::nn::ReLU act{nullptr};
  torch::nn::Conv1d shortcut_conv{nullptr};
  torch::nn::BatchNorm1d shortcut_bn{nullptr};
};
TORCH_MODULE(ResBlock);

// Pooling of x (B x C x L) over positions. mask: B x L, true at non-zero
// codes. "flatten" (needs `flatten`): B x (C * L), channel-major; "mean":
// mean over all L positions; "masked_mean": sum of x times the mask divided
// by the row's number of true positions (at least 1). Any other text:
// ValueError "Unknown pooling: {pooling}".
torch::Tensor apply_pooling(const torch::Tensor& x, const torch::Tensor& mask,
                            const std::string& pooling, torch::nn::Flatten* flatten);

}  // namespace karvost::spectro
