#pragma once
// Blocks of the recurrent, convolutional and attention-based fragment
// networks and of the further iRT networks: the weight initialisation
// rule, the residue embeddings, the convolution and recurrent layers and
// the convolution trunks both families build on, the BiLSTM encoder, the
// attention pooling blocks, the sinusoidal position table, the fragment
// output head and the four-window output mask. Also the batch mapping
// through which most of these networks take their inputs.
//
// Member names (and positions inside sequences) are the checkpoint format:
// a tensor's name is the dotted path of the names registered here.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <torch/torch.h>

namespace karvost::spectro {

// ---------------------------------------------------------------------------
// Batch mapping

// Named input tensors of one call: "aa_encodings" (int64 B x L),
// "mod_encodings" (float32 B x L x 109), a mask entry (bool B x L; the
// fragment networks call it "sequence_masks", the iRT networks "masks"),
// "collision_energies" (float32 B) and "precursor_charges" (int64 B).
using TensorBatch = std::map<std::string, torch::Tensor>;

// The entry under `key`; KeyError "Missing batch entry '{key}'" when the
// batch has none (or holds an undefined tensor there).
const torch::Tensor& batch_entry(const TensorBatch& batch, const std::string& key);
// The entry under `key`, or an undefined tensor when absent.
torch::Tensor optional_batch_entry(const TensorBatch& batch, const std::string& key);

// ---------------------------------------------------------------------------
// Initialisation

// Initialises one block by its kind, first match:
//   linear layer            weight Xavier-uniform (gain 1), bias 0
//   embedding table         weight normal(0, 0.1), padding row included
//   LSTM                    parameters named *weight* orthogonal, *bias* 0
//   1-D / 2-D convolution   weight Kaiming-normal (fan-out, ReLU gain), bias 0
//   batch / layer norm      weight 1, bias 0
//   anything else           unchanged
void init_block(torch::nn::Module& block);
// Applies init_block to every block of the tree, the inner ones first and
// `module` itself last.
void init_weights(torch::nn::Module& module);

// Kaiming-normal (fan-out, ReLU gain) weights and zero biases for every
// convolution of the tree; weight 1 and bias 0 for every batch
// normalisation. Linear layers and embeddings are left alone.
void init_conv_and_batch_norm(torch::nn::Module& module);
// Orthogonal weights and zero biases for every GRU and LSTM of the tree.
void init_recurrent(torch::nn::Module& module);

// ValueError "{owner}: kernel sizes must be odd so that the convolutions
// keep the sequence length, got {kernel}" for an even or non-positive size.
void require_odd_kernel(const std::string& owner, std::int64_t kernel);

// ---------------------------------------------------------------------------
// Embeddings

// Residue embedding with an optional modification projection, layer
// normalised.
//   aa_embedding.weight   vocab_size x embedding_dim (padding row 0)
//   mod_projection.{weight, bias}   embedding_dim x mod_encoding_dim
//                                   (absent when mod_encoding_dim <= 0)
//   layer_norm.{weight, bias}       embedding_dim
class PeptideEmbeddingImpl : public torch::nn::Module {
 public:
  explicit PeptideEmbeddingImpl(std::int64_t vocab_size = 28, std::int64_t embedding_dim = 128,
                                std::int64_t mod_encoding_dim = 109);
  // aa_encodings B x L, mod_encodings B x L x mod_encoding_dim or
  // undefined -> B x L x embedding_dim.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings = {});

  std::int64_t vocab_size, embedding_dim, mod_encoding_dim;
  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::LayerNorm layer_norm{nullptr};
};
TORCH_MODULE(PeptideEmbedding);

// layer_norm(aa_embedding(codes) + mod_projection(mod_encodings)); the three
// layers belong to the caller. Without modification vectors (undefined
// tensor) or without a projection, layer_norm(aa_embedding(codes)).
torch::Tensor get_embeddings_with_modifications(const torch::Tensor& aa_encodings,
                                                const torch::Tensor& mod_encodings,
                                                torch::nn::Embedding& aa_embedding,
                                                torch::nn::Linear& mod_projection,
                                                torch::nn::LayerNorm& layer_norm);

// ---------------------------------------------------------------------------
// Convolution layers and trunks
//
// The trunks append their blocks to a ModuleList of the caller (whose name
// is the checkpoint prefix) and return them in order, so that the caller
// keeps typed handles for its forward pass. Blocks are built in the order
// listed, which is also the order in which they draw their initial values.

// 1-D convolution that keeps the length for an odd kernel: (kernel - 1) *
// dilation / 2 zeros on each side.
torch::nn::Conv1d same_conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t dilation = 1);
// same_conv, batch normalisation, ReLU, dropout.
torch::nn::Sequential conv_level(std::int64_t in, std::int64_t out, std::int64_t kernel, double dropout,
                                 std::int64_t dilation = 1);

// ValueError "{owner} needs at least one kernel size" for an empty list,
// then require_odd_kernel for every size.
void require_kernels(const std::string& owner, const std::vector<std::int64_t>& kernels);

// x (B x L x F) through a channels-first block and back to B x L x F'.
torch::Tensor along_positions(const torch::Tensor& x, const std::function<torch::Tensor(torch::Tensor)>& fn);

// Parallel convolutions: one same_conv (in -> filters) per kernel size
// appended to `convs`, then one batch normalisation (filters) per kernel
// size appended to `norms`.
void add_parallel_convs(torch::nn::ModuleList& convs, std::vector<torch::nn::Conv1d>& conv_list,
                        torch::nn::ModuleList& norms, std::vector<torch::nn::BatchNorm1d>& norm_list,
                        std::int64_t in, std::int64_t filters, const std::vector<std::int64_t>& kernels);
// relu(norm_i(conv_i(x))) along the positions of x (B x L x F), one output
// B x L x filters per convolution.
std::vector<torch::Tensor> parallel_conv_features(std::vector<torch::nn::Conv1d>& convs,
                                                  std::vector<torch::nn::BatchNorm1d>& norms, const torch::Tensor& x);

// The multi-scale trunk: one branch per kernel size, {0 same_conv in ->
// filters, 1 batch norm, 2 ReLU, 3 dropout, 4 same_conv filters -> filters,
// 5 batch norm, 6 ReLU, 7 dropout}.
std::vector<torch::nn::Sequential> add_scale_branches(torch::nn::ModuleList& list, std::int64_t in,
                                                      std::int64_t filters, const std::vector<std::int64_t>& kernels,
                                                      double dropout);
// The hierarchical trunk: `levels` conv_levels, the first in -> filters,
// the others filters -> filters.
std::vector<torch::nn::Sequential> add_hierarchical_levels(torch::nn::ModuleList& list, std::int64_t in,
                                                           std::int64_t filters, std::int64_t levels,
                                                           std::int64_t kernel, double dropout);
// The dilated trunk: `layers` conv_levels filters -> filters, layer i with
// dilation rates[i mod their count] (at least one rate).
std::vector<torch::nn::Sequential> add_dilated_levels(torch::nn::ModuleList& list, std::int64_t filters,
                                                      std::int64_t layers, std::int64_t kernel,
                                                      const std::vector<std::int64_t>& rates, double dropout);
// Every branch along the positions of x (B x L x F), times the mask: one
// output per branch.
std::vector<torch::Tensor> masked_branches(std::vector<torch::nn::Sequential>& branches, const torch::Tensor& x,
                                           const torch::Tensor& mask);
// x through the levels one after another, times the mask after each.
torch::Tensor masked_levels(std::vector<torch::nn::Sequential>& levels, torch::Tensor x, const torch::Tensor& mask);

// ---------------------------------------------------------------------------
// Recurrent layers over masked rows

// Runs a batch-major GRU or LSTM (exactly one of the two defined) over x
// (B x L x F). With a mask whose every row has at least one true position,
// each row runs over its first (number of true positions) positions only,
// rows in any order, and the output is padded back with zeros to width L.
// Without a mask, or when some row has none, every row runs over all L
// positions. Returns (output B x L x directions * hidden, final hidden
// states); the final cell states of an LSTM are the third element
// (undefined for a GRU).
std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> run_recurrent(torch::nn::GRU& gru, torch::nn::LSTM& lstm,
                                                                      const torch::Tensor& x,
                                                                      const torch::Tensor& mask);

// Registers a bidirectional batch-major recurrent layer as "rnn" of
// `owner`: a GRU into `gru` for type "GRU", an LSTM into `lstm` for
// "LSTM", with `dropout` between layers when there are several.
// ValueError "Unknown RNN type: {type}" for another type.
void register_rnn(torch::nn::Module& owner, const std::string& type, std::int64_t input, std::int64_t hidden,
                  std::int64_t layers, double dropout, torch::nn::GRU& gru, torch::nn::LSTM& lstm);

// Bidirectional batch-major LSTM over the masked lengths of the rows.
//   lstm.weight_ih_l{k}[_reverse], weight_hh_l{k}[_reverse],
//   bias_ih_l{k}[_reverse], bias_hh_l{k}[_reverse]
class BiLSTMEncoderImpl : public torch::nn::Module {
 public:
  BiLSTMEncoderImpl(std::int64_t input_dim, std::int64_t hidden_dim = 256, std::int64_t num_layers = 2,
                    double dropout = 0.3);
  // x B x L x input_dim, mask B x L or undefined -> (output B x L x 2H,
  // (final hidden, final cell) each (2 num_layers) x B x H, layer by layer,
  // forward direction before backward).
  std::tuple<torch::Tensor, std::tuple<torch::Tensor, torch::Tensor>> forward(const torch::Tensor& x,
                                                                              const torch::Tensor& mask = {});

  std::int64_t hidden_dim, num_layers;
  torch::nn::LSTM lstm{nullptr};
};
TORCH_MODULE(BiLSTMEncoder);

// ---------------------------------------------------------------------------
// Attention pooling

// Additive attention of the positions against a final hidden state.
//   W_h.weight, W_s.weight  attention_dim x hidden_dim;  v.weight 1 x attention_dim
class BahdanauAttentionImpl : public torch::nn::Module {
 public:
  explicit BahdanauAttentionImpl(std::int64_t hidden_dim, std::int64_t attention_dim = 256);
  // hidden_states B x L x H, final_hidden B x H, mask B x L or undefined ->
  // (context B x H, weights B x L). A mask row without a true position is a
  // ValueError (its weights would not be numbers).
  std::tuple<torch::Tensor, torch::Tensor> forward(const torch::Tensor& hidden_states,
                                                   const torch::Tensor& final_hidden,
                                                   const torch::Tensor& mask = {});

  torch::nn::Linear W_h{nullptr};
  torch::nn::Linear W_s{nullptr};
  torch::nn::Linear v{nullptr};
};
TORCH_MODULE(BahdanauAttention);

// Attention pooling by one learned score per position.
//   attention_weights.{weight 1 x H, bias 1}
class SelfAttentionImpl : public torch::nn::Module {
 public:
  explicit SelfAttentionImpl(std::int64_t hidden_dim);
  // x B x L x H, mask B x L or undefined -> B x H. A mask row without a
  // true position is a ValueError.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mask = {});

  torch::nn::Linear attention_weights{nullptr};
};
TORCH_MODULE(SelfAttention);

// Multi-head self-attention of a batch-major input (B x L x E) with the
// positions where `mask` (B x L, may be undefined) is false excluded as
// keys. The library's attention is position-major; this does the turns.
torch::Tensor batch_self_attention(torch::nn::MultiheadAttention& attention, const torch::Tensor& x,
                                   const torch::Tensor& mask);

// A stack of standard encoder layers over a batch-major input (B x L x E),
// the positions where `mask` (B x L, may be undefined) is false excluded as
// keys.
torch::Tensor batch_transformer_encoder(torch::nn::TransformerEncoder& encoder, const torch::Tensor& x,
                                        const torch::Tensor& mask);

// n_layers standard encoder layers (self-attention, then linear to dim_ff,
// ReLU, linear back; each followed by dropout, the residual sum and a layer
// normalisation), weights layers.{i}.{self_attn, linear1, linear2, norm1,
// norm2}.*.
torch::nn::TransformerEncoder make_transformer_encoder(std::int64_t d_model, std::int64_t n_heads,
                                                       std::int64_t n_layers, std::int64_t dim_ff, double dropout);

// ---------------------------------------------------------------------------
// Sinusoidal position table

// Adds pe[l, 0, :] to position l of every sequence, then dropout.
//   pe  max_len x 1 x d_model (a persistent buffer):
//   pe[pos, 0, 2i] = sin(pos * exp(-2i ln(10000) / d_model)),
//   pe[pos, 0, 2i + 1] = cos(...)
// The batch axis is told at construction, never guessed from the extents:
// batch_first (the default) reads B x L x d_model, otherwise L x B x
// d_model. d_model must be even and positive (ValueError otherwise); an
// input longer than max_len positions, or whose last axis is not d_model,
// is a ValueError.
class PositionalEncodingImpl : public torch::nn::Module {
 public:
  explicit PositionalEncodingImpl(std::int64_t d_model, std::int64_t max_len = 500, double dropout = 0.1,
                                  bool batch_first = true);
  torch::Tensor forward(const torch::Tensor& x);

  std::int64_t d_model, max_len;
  bool batch_first;
  torch::nn::Dropout dropout{nullptr};
  torch::Tensor pe;
};
TORCH_MODULE(PositionalEncoding);

// ---------------------------------------------------------------------------
// Fragment output head

struct FragmentPredictionHeadOptions {
  std::vector<std::int64_t> hidden_dims = {256, 128};
  double dropout = 0.3;
  std::int64_t n_frag_types = 2;
  std::int64_t n_loss_types = 5;
  std::int64_t max_charge = 3;
  std::int64_t max_precursor_charge = 6;
  bool use_cnn_reduction = true;
};

// Key of the head of fragment type f, loss m and charge index c (0-based):
// "frag{f}_mod{m}_charge{c}".
std::string fragment_head_key(std::int64_t frag, std::int64_t loss, std::int64_t charge);

// One sigmoid head per fragment type, loss and charge over the per-position
// features joined with the collision energy and 16 charge features
// (W = input_dim + 17 features).
//   charge_embedding.weight            (max_precursor_charge + 1) x 16
//   dim_reduction.0.{weight W x W x 4, bias W}   (with use_cnn_reduction)
//   predictors.<key>.{0, 3, 6}.{weight, bias}    for hidden widths (256, 128)
class FragmentPredictionHeadImpl : public torch::nn::Module {
 public:
  FragmentPredictionHeadImpl(std::int64_t input_dim, const FragmentPredictionHeadOptions& options = {});
  // x B x L x input_dim, collision_energies B, precursor_charges B ->
  // B x n_frag_types x n_loss_types x max_charge x L_out, values in 0..1.
  // With the convolution L_out = L - 3 (L >= 4 required, ValueError
  // otherwise); without it L_out = L - 3 for L > 3 and 1 (a position of
  // zeros) for L <= 3.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& collision_energies,
                        const torch::Tensor& precursor_charges);

  std::int64_t n_frag_types, n_loss_types, max_charge, max_precursor_charge;
  bool use_cnn_reduction;
  torch::nn::Embedding charge_embedding{nullptr};
  torch::nn::Sequential dim_reduction{nullptr};
  torch::nn::ModuleDict predictors{nullptr};
  // The heads in creation order (type-major, then loss, then charge).
  std::vector<torch::nn::Sequential> heads;
};
TORCH_MODULE(FragmentPredictionHead);

// ---------------------------------------------------------------------------
// Four-window output mask

// reduced[b, p] for p = 0 .. L - 4: true when one of mask[b, p .. p + 3] is
// true. mask B x L (L >= 4) -> bool B x (L - 3).
torch::Tensor four_window_mask(const torch::Tensor& mask);
// output (B x ... x (L - 3)) times the four-window mask of `mask`, the same
// factor along every axis between the batch and the positions. An
// undefined mask leaves the output unchanged.
torch::Tensor apply_four_window_mask(const torch::Tensor& output, const torch::Tensor& mask);

// ---------------------------------------------------------------------------
// Pooling over positions (x B x L x F, mask B x L or undefined)

// Sum of x times the mask over positions divided by the row's true count
// (at least 1); without a mask the plain mean.
torch::Tensor masked_mean(const torch::Tensor& x, const torch::Tensor& mask);
// x times the mask, masked positions then set to -1e9, maximum over
// positions; without a mask the plain maximum.
torch::Tensor masked_max(const torch::Tensor& x, const torch::Tensor& mask);
// x times the mask (as a B x L x 1 factor); an undefined mask leaves x.
torch::Tensor times_mask(const torch::Tensor& x, const torch::Tensor& mask);

// Five features per row: length / 100 (true mask positions, or L without a
// mask), then the fractions of the row's valid positions whose code is at
// most 5, 6 to 10, 11 to 15 and above 15 (the length taken as at least 1).
// aa_encodings B x L, mask B x L or undefined -> float32 B x 5.
torch::Tensor sequence_features(const torch::Tensor& aa_encodings, const torch::Tensor& mask);

// Charges turned into whole numbers and clamped to 0 .. max_charge.
torch::Tensor clamp_charges(const torch::Tensor& precursor_charges, std::int64_t max_charge);

}  // namespace karvost::spectro
