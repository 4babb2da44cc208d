#pragma once
// The transformer fragment networks: FragmentBert (model type "generic",
// legacy codes and an instrument index) and FragmentGeneric (model type
// "generic_mod", codes with terminal code 27, no instrument input), with
// their embedding blocks.
//
// Both embed every position from its residue code, its modification atom
// counts and a sinusoidal position table, append a per-sequence metadata
// vector to every position, run the BERT-type encoder stack, add 0.2 times
// the stack's input to its output, map every position to output channels,
// drop the first three positions and arrange the channels as the fragment
// grid.
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "foundation/settings/fields.h"
#include "spectro/common/blocks.h"
#include "spectro/fragments/fragment_network.h"
#include "spectro/fragments/transformer_encoder.h"

namespace karvost::spectro {

// Sinusoidal position table, the persistent buffer `pe` of shape
// 1 x max_len x out_features, with frequencies of base max_len:
//   pe[0, pos, 2i]     = sin(pos * exp(-2i * ln(max_len) / out_features))
//   pe[0, pos, 2i + 1] = cos(pos * exp(-2i * ln(max_len) / out_features))
class FragmentPositionalEncodingImpl : public torch::nn::Module {
 public:
  explicit FragmentPositionalEncodingImpl(std::int64_t out_features, std::int64_t max_len = 200);
  // x: B x L x out_features -> x + pe[0, :L, :].
  torch::Tensor forward(const torch::Tensor& x);

  torch::Tensor pe;
};
TORCH_MODULE(FragmentPositionalEncoding);

// Residue embedding `aa_emb` (out_features - mod_embedding_dim wide) joined
// with the modification embedding `mod_nn`, plus the position table
// `pos_encoder`; positions outside the mask become zero vectors.
class FragmentAAModEmbeddingImpl : public torch::nn::Module {
 public:
  explicit FragmentAAModEmbeddingImpl(std::int64_t out_features, std::int64_t max_len = 200,
                                      std::int64_t aa_embedding_size = 27,
                                      std::int64_t mod_embedding_dim = 8);
  // aa_indices B x L, mod_x B x L x 109, mask B x L (or undefined).
  torch::Tensor forward(const torch::Tensor& aa_indices, const torch::Tensor& mod_x,
                        const torch::Tensor& mask = {});

  std::int64_t aa_embedding_size;
  ModEmbedding mod_nn{nullptr};
  torch::nn::Embedding aa_emb{nullptr};
  FragmentPositionalEncoding pos_encoder{nullptr};
};
TORCH_MODULE(FragmentAAModEmbedding);

// Metadata of FragmentBert: one-hot instrument (max_n_instruments classes)
// and the scaled collision energy through `nn` to out_features - 1
// features, followed by the scaled charge.
class MetaDataEmbeddingImpl : public torch::nn::Module {
 public:
  explicit MetaDataEmbeddingImpl(std::int64_t out_features, std::int64_t max_n_instruments = 8);
  // charges B x 1, nces B x 1 (both already scaled), instrument_indices B.
  torch::Tensor forward(const torch::Tensor& charges, const torch::Tensor& nces,
                        const torch::Tensor& instrument_indices);

  std::int64_t max_n_instruments;
  torch::nn::Linear nn{nullptr};
};
TORCH_MODULE(MetaDataEmbedding);

// Metadata of FragmentGeneric: one-hot precursor charge (clamped to
// 1 .. max_charge, charge 1 is class 0) and the collision energy times
// nce_factor, through `nn` to out_features features.
class ChargeNCEEmbeddingImpl : public torch::nn::Module {
 public:
  ChargeNCEEmbeddingImpl(std::int64_t out_features, std::int64_t max_charge,
                         double nce_factor = 0.1);
  // precursor_charges B (integers), collision_energies B.
  torch::Tensor forward(const torch::Tensor& precursor_charges,
                        const torch::Tensor& collision_energies);

  std::int64_t max_charge;
  double nce_factor;
  torch::nn::Linear nn{nullptr};
};
TORCH_MODULE(ChargeNCEEmbedding);

struct FragmentBertOptions {
  std::int64_t num_frag_types = 4;
  std::int64_t num_modloss_types = 0;
  std::int64_t hidden_dim = 256;
  std::int64_t hidden_expand = 4;
  std::int64_t nlayers = 4;
  std::int64_t nheads = 8;
  double dropout = 0.1;
  bool mask_modloss = false;
  bool output_attentions = false;
  double nce_factor = 0.01;
  double charge_factor = 0.1;
};

// Network of the fragment model type "generic". Output B x 2 x 1 x 2 x
// (L - 3): channel 2t + c is fragment type t (0 = b, 1 = y, the y plane in
// the position order of the b ions) at fragment charge c + 1.
class FragmentBertImpl : public FragmentNetwork {
 public:
  explicit FragmentBertImpl(const FragmentBertOptions& options);
  // Every argument is required.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                        const torch::Tensor& precursor_charges,
                        const torch::Tensor& collision_energies,
                        const torch::Tensor& sequence_masks,
                        const torch::Tensor& instrument_indices) override;

  bool output_attentions() const { return output_attentions_; }
  // Also sets the flag of the main stack and of the loss stack.
  void set_output_attentions(bool on);

  std::int64_t num_modloss_types;
  std::int64_t num_non_modloss;
  bool mask_modloss;
  double nce_factor;
  double charge_factor;

  torch::nn::Dropout dropout{nullptr};
  FragmentAAModEmbedding input_nn{nullptr};
  MetaDataEmbedding meta_nn{nullptr};
  TransformerEncoder hidden_nn{nullptr};
  MLPBlock output_nn{nullptr};
  torch::nn::ModuleList modloss_nn{nullptr};  // [0] encoder, [1] perceptron; may be absent
  TransformerEncoder modloss_encoder{nullptr};
  MLPBlock modloss_mlp{nullptr};

  // The main stack's attention weights of the last forward, when the flag
  // is on.
  std::vector<torch::Tensor> attentions;

 private:
  bool output_attentions_ = false;
};
TORCH_MODULE(FragmentBert);

struct FragmentGenericOptions {
  std::int64_t n_frag_types = 2;
  std::int64_t max_charge = 2;
  std::int64_t hidden_dim = 256;
  std::int64_t hidden_expand = 4;
  std::int64_t n_layers = 4;
  std::int64_t n_heads = 8;
  double dropout_rate = 0.1;
  std::int64_t meta_dim = 8;
  double nce_factor = 0.01;
  std::int64_t max_precursor_charge = 5;
  std::optional<std::int64_t> n_loss_types;
  std::optional<std::int64_t> n_modifications;  // deprecated name of n_loss_types

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("n_frag_types", o.n_frag_types, {.required = true});
    v("max_charge", o.max_charge, {.required = true});
    v("hidden_dim", o.hidden_dim, {.required = true});
    v("hidden_expand", o.hidden_expand, {.required = true});
    v("n_layers", o.n_layers, {.required = true});
    v("n_heads", o.n_heads, {.required = true});
    v("dropout_rate", o.dropout_rate, {.required = true});
    v("meta_dim", o.meta_dim);
    v("nce_factor", o.nce_factor);
    v("max_precursor_charge", o.max_precursor_charge);
    v("n_loss_types", o.n_loss_types);
    v("n_modifications", o.n_modifications);
  }
};

// Network of the fragment model type "generic_mod". Output B x n_frag_types
// x n_loss_types x max_charge x (L - 3); position p is fragment number
// p + 1 of every type.
class FragmentGenericImpl : public FragmentNetwork {
 public:
  explicit FragmentGenericImpl(const FragmentGenericOptions& options);
  // Built from named YAML arguments (every key an argument; unknown keys
  // and missing required ones are TypeErrors).
  static std::shared_ptr<FragmentGenericImpl> from_config(const nlohmann::ordered_json& kwargs);

  // instrument_indices is ignored and may be undefined.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                        const torch::Tensor& precursor_charges,
                        const torch::Tensor& collision_energies,
                        const torch::Tensor& sequence_masks,
                        const torch::Tensor& instrument_indices = {}) override;

  std::int64_t n_frag_types, n_loss_types, max_charge, hidden_dim, hidden_expand, n_layers,
      n_heads;
  double dropout_rate;
  std::int64_t meta_dim;
  double nce_factor;
  std::int64_t max_precursor_charge;

  FragmentAAModEmbedding input_nn{nullptr};
  ChargeNCEEmbedding meta_nn{nullptr};
  torch::nn::Dropout dropout{nullptr};
  TransformerEncoder hidden_nn{nullptr};
  MLPBlock output_nn{nullptr};
  TransformerEncoder loss_encoder{nullptr};
  MLPBlock loss_nn{nullptr};
};
TORCH_MODULE(FragmentGeneric);

}  // namespace karvost::spectro
