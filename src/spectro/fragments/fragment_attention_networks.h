#pragma once
// Further fragment networks built on attention, transformer encoders and
// parallel convolutions. No model type selects them; the ensembles use
// them as members. Each takes one batch mapping (BatchFragmentNetwork) and
// returns B x n_frag_types x n_loss_types x max_charge x (L - 3) values in
// 0..1, multiplied by the four-window output mask of "sequence_masks" when
// the batch has one (FragmentAttentionCNN always masks, with codes != 0
// when the batch has no mask).
//
// Weights, in member order (E the embedding or model width, T =
// num_filters x kernel count, keys frag{f}_mod{m}_charge{c}):
//   FragmentAttentionCNN: aa_embedding, mod_projection, input_layer_norm,
//     convs.{i}, batch_norms.{i}, cnn_projection, attention_layers.{i}
//     (in_proj_weight, in_proj_bias, out_proj.*), fragment_head.*
//   FragmentTransformerSimple: aa_embedding, mod_projection, layer_norm,
//     pos_embedding (max_seq_length + 2 rows), transformer_encoder.layers.{i}.*,
//     fragment_head.* (hidden widths d_model / 2, d_model / 4)
//   FragmentCNN: aa_embedding, mod_projection, ce_projection,
//     charge_embedding, conv_layers.{i}, dim_reducer (T x T x 4),
//     fragment_predictors.<key>.{0 linear T -> T/2, 3 linear T/2 -> 1}
//   FragmentTransformer: aa_embedding, position_embedding, mod_projection,
//     ce_projection, charge_embedding, layer_norm, transformer.layers.{i}.*,
//     dim_reducer, fragment_predictors.<key>.{0, 3}
//   FragmentTransformerWithGlobalContext: those of FragmentTransformer,
//     then global_token (1 x 1 x d_model)
#include <cstdint>
#include <vector>

#include <torch/torch.h>

#include "spectro/common/network_blocks.h"
#include "spectro/fragments/fragment_batch_network.h"

namespace karvost::spectro {

struct FragmentAttentionCNNOptions : FragmentFamilyOptions {
  std::int64_t n_filters = 64;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7};
  std::int64_t n_attention_heads = 8;
  std::int64_t n_attention_layers = 2;
};

class FragmentAttentionCNNImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  explicit FragmentAttentionCNNImpl(const FragmentAttentionCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, n_filters;
  std::vector<std::int64_t> kernel_sizes;
  std::int64_t n_attention_heads, n_attention_layers, n_frag_types, n_loss_types, max_charge,
      max_precursor_charge;

  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::LayerNorm input_layer_norm{nullptr};
  torch::nn::ModuleList convs{nullptr};
  torch::nn::ModuleList batch_norms{nullptr};
  torch::nn::Linear cnn_projection{nullptr};
  torch::nn::ModuleList attention_layers{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::BatchNorm1d> norm_list_;
  std::vector<torch::nn::MultiheadAttention> attention_list_;
};
TORCH_MODULE(FragmentAttentionCNN);

struct FragmentTransformerSimpleOptions : FragmentFamilyOptions {
  std::int64_t d_model = 256;
  std::int64_t n_heads = 8;
  std::int64_t n_layers = 6;
  std::int64_t dim_ff = 1024;
  FragmentTransformerSimpleOptions() { dropout = 0.1; }
};

class FragmentTransformerSimpleImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  explicit FragmentTransformerSimpleImpl(const FragmentTransformerSimpleOptions& options = {});
  // A width above max_seq_length + 2 is a ValueError.
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, d_model, n_frag_types, n_loss_types, max_charge, max_precursor_charge;
  std::int64_t positions;  // rows of the position table

  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::LayerNorm layer_norm{nullptr};
  torch::nn::Embedding pos_embedding{nullptr};
  torch::nn::TransformerEncoder transformer_encoder{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(FragmentTransformerSimple);

struct FragmentCNNOptions : FragmentFamilyOptions {
  std::int64_t num_filters = 256;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7};
};

class FragmentCNNImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  explicit FragmentCNNImpl(const FragmentCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t n_frag_types, n_loss_types, max_charge, max_precursor_charge;

  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::Linear ce_projection{nullptr};
  torch::nn::Embedding charge_embedding{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::ModuleList conv_layers{nullptr};
  torch::nn::Conv1d dim_reducer{nullptr};
  torch::nn::ModuleDict fragment_predictors{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::Sequential> heads_;
};
TORCH_MODULE(FragmentCNN);

struct FragmentTransformerOptions : FragmentFamilyOptions {
  std::int64_t d_model = 512;
  std::int64_t n_heads = 8;
  std::int64_t n_layers = 6;
  std::int64_t d_ff = 2048;
  FragmentTransformerOptions() { dropout = 0.1; }
};

class FragmentTransformerImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  explicit FragmentTransformerImpl(const FragmentTransformerOptions& options = {});
  // A width above max_seq_length + 2 is a ValueError.
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t d_model, n_frag_types, n_loss_types, max_charge, max_precursor_charge, max_seq_length;

  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Embedding position_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::Linear ce_projection{nullptr};
  torch::nn::Embedding charge_embedding{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::LayerNorm layer_norm{nullptr};
  torch::nn::TransformerEncoder transformer{nullptr};
  torch::nn::Conv1d dim_reducer{nullptr};
  torch::nn::ModuleDict fragment_predictors{nullptr};
  // Defined only in FragmentTransformerWithGlobalContext.
  torch::Tensor global_token;

 protected:
  std::vector<torch::nn::Sequential> heads_;
};
TORCH_MODULE(FragmentTransformer);

// FragmentTransformer with a learned token before position 0 that every
// position attends to; it is never excluded as a key and is removed from
// the encoder's output.
class FragmentTransformerWithGlobalContextImpl : public FragmentTransformerImpl {
 public:
  explicit FragmentTransformerWithGlobalContextImpl(const FragmentTransformerOptions& options = {});
};
TORCH_MODULE(FragmentTransformerWithGlobalContext);

// Builds per-position sigmoid heads (linear width -> hidden, ReLU, dropout,
// linear hidden -> 1, sigmoid) keyed frag{f}_mod{m}_charge{c}, type-major.
void make_linear_fragment_heads(torch::nn::ModuleDict& dict, std::vector<torch::nn::Sequential>& heads,
                                std::int64_t width, std::int64_t hidden, double dropout, std::int64_t n_frag_types,
                                std::int64_t n_loss_types, std::int64_t max_charge);
// Applies such heads to x (B x P x width) -> B x F x N x C x P.
torch::Tensor run_linear_fragment_heads(std::vector<torch::nn::Sequential>& heads, const torch::Tensor& x,
                                        std::int64_t n_frag_types, std::int64_t n_loss_types,
                                        std::int64_t max_charge);

}  // namespace karvost::spectro
