#pragma once
// FragmentBiLSTM, the network of the fragment model type "bilstm":
// PeptideEmbedding, a bidirectional LSTM over the masked lengths, an
// attention stage chosen by text and the fragment output head with its
// kernel-4 convolution.
//
// attention_type (H = hidden_dim):
//   "bahdanau"   the additive-attention context against the last layer's
//                final states, repeated at every position (2H features)
//   "multihead"  multi-head self-attention over the encoder states (2H)
//   "both"       the repeated context, then the self-attention output (4H)
//   other text   the encoder states themselves (2H), no attention member
//
// Weights, in member order:
//   embedding.aa_embedding.weight, embedding.mod_projection.{weight, bias},
//   embedding.layer_norm.{weight, bias}
//   encoder.lstm.{weight_ih, weight_hh, bias_ih, bias_hh}_l{k}[_reverse]
//   bahdanau_attention.{W_h, W_s, v}.weight            ("bahdanau", "both")
//   self_attention.{in_proj_weight, in_proj_bias, out_proj.weight,
//                   out_proj.bias}                     ("multihead", "both")
//   fragment_head.charge_embedding.weight, fragment_head.dim_reduction.0.*,
//   fragment_head.predictors.<key>.{0, 3, 6}.{weight, bias}
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/common/network_blocks.h"
#include "spectro/fragments/fragment_batch_network.h"
#include "spectro/fragments/fragment_network.h"

namespace karvost::spectro {

struct FragmentBiLSTMOptions {
  std::int64_t embedding_dim = 128;
  std::int64_t hidden_dim = 256;
  std::int64_t n_layers = 2;
  double dropout = 0.3;
  std::string attention_type = "bahdanau";
  std::int64_t n_attention_heads = 8;
  std::int64_t vocab_size = 28;
  std::int64_t mod_encoding_dim = 109;
  std::int64_t n_frag_types = 2;
  std::int64_t n_loss_types = 3;
  std::int64_t max_charge = 3;
  std::int64_t max_precursor_charge = 6;
  std::int64_t max_seq_length = 100;  // kept for the checkpoint's YAML; not used
  std::optional<std::int64_t> n_modifications;  // deprecated name; logged, ignored

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("embedding_dim", o.embedding_dim);
    v("hidden_dim", o.hidden_dim);
    v("n_layers", o.n_layers);
    v("dropout", o.dropout);
    v("attention_type", o.attention_type);
    v("n_attention_heads", o.n_attention_heads);
    v("vocab_size", o.vocab_size);
    v("mod_encoding_dim", o.mod_encoding_dim);
    v("n_frag_types", o.n_frag_types);
    v("n_loss_types", o.n_loss_types);
    v("max_charge", o.max_charge);
    v("max_precursor_charge", o.max_precursor_charge);
    v("max_seq_length", o.max_seq_length);
    v("n_modifications", o.n_modifications);
  }
};

class FragmentBiLSTMImpl : public FragmentNetwork, public BatchFragmentNetwork {
 public:
  explicit FragmentBiLSTMImpl(const FragmentBiLSTMOptions& options = {});
  // Every YAML key but `model_name` is a named argument; an unknown key is a
  // TypeError "FragmentBiLSTM got an unexpected keyword argument '{key}'".
  static std::shared_ptr<FragmentBiLSTMImpl> from_config(const nlohmann::ordered_json& kwargs);

  // sequence_masks may be undefined (then codes != 0); mod_encodings may be
  // undefined; instrument_indices is ignored.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                        const torch::Tensor& precursor_charges, const torch::Tensor& collision_energies,
                        const torch::Tensor& sequence_masks,
                        const torch::Tensor& instrument_indices = {}) override;
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, hidden_dim, n_layers;
  std::string attention_type;
  std::int64_t n_frag_types, n_loss_types, max_charge, max_precursor_charge;

  PeptideEmbedding embedding{nullptr};
  BiLSTMEncoder encoder{nullptr};
  BahdanauAttention bahdanau_attention{nullptr};
  torch::nn::MultiheadAttention self_attention{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(FragmentBiLSTM);

}  // namespace karvost::spectro
