#pragma once
// Further retention-time networks beside the two Chronologer networks in
// service. No setting or predictor builds them; rt_model_table() lists
// them by name.
//
// Calling convention (all but Chronologer): one batch mapping with
// "aa_encodings" (int64 B x L; 0 empty, 1..26 residues, 27 a terminus),
// "mod_encodings" (float32 B x L x 109; required by all but RTBiLSTM) and
// optionally "masks" (bool B x L). The result is B x 1. AttentionCNNRTModel
// and RTBiLSTM take their mask from the codes (code != 0) and ignore
// "masks"; the others use "masks" when present and work unmasked without.
//
// Shared pieces (member names are the checkpoint format):
//   stem            aa_embedding (vocab_size x E, padding row 0),
//                   mod_projection (109 -> E), input_layer_norm (or
//                   layer_norm in the transformer networks):
//                   LayerNorm(aa_embedding(codes) + mod_projection(counts))
//   wide head       regressor.{0: F -> 512, 3: 512 -> 256, 6: 256 -> 1}
//   narrowing head  regressor.{0: F -> F/2, 3: F/2 -> 128, 6: 128 -> 1}
//   RegressionHead  regressor.{0, 3, ...}: linear, ReLU, dropout per
//                   hidden width, then linear -> 1
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/common/blocks.h"
#include "spectro/common/network_blocks.h"

namespace karvost::spectro {

// Networks of the batch calling convention.
class BatchRTNetwork {
 public:
  virtual ~BatchRTNetwork() = default;
  // -> B x 1.
  virtual torch::Tensor forward(const TensorBatch& batch) = 0;
};

// Settings that every network of the family takes.
struct RTFamilyOptions {
  std::int64_t vocab_size = 28;
  std::int64_t embedding_dim = 128;
  double dropout = 0.3;
  std::int64_t mod_encoding_dim = 109;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("vocab_size", o.vocab_size);
    v("embedding_dim", o.embedding_dim);
    v("dropout", o.dropout);
    v("mod_encoding_dim", o.mod_encoding_dim);
  }
};

// linear (previous -> h), ReLU, dropout for every hidden width, then linear
// (previous -> 1), as the member `regressor`; init_weights applied.
class RegressionHeadImpl : public torch::nn::Module {
 public:
  explicit RegressionHeadImpl(std::int64_t input_dim, std::vector<std::int64_t> hidden_dims = {512, 256},
                              double dropout = 0.3);
  torch::Tensor forward(const torch::Tensor& x);
  torch::nn::Sequential regressor{nullptr};
};
TORCH_MODULE(RegressionHead);

// conv1, bn1, ReLU, dropout, conv2, bn2, times the mask, plus the input,
// ReLU. Convolutions channels -> channels with kernel_size // 2 zeros on
// each side.
class ResidualBlockImpl : public torch::nn::Module {
 public:
  explicit ResidualBlockImpl(std::int64_t channels, std::int64_t kernel_size = 3, double dropout = 0.1);
  // x B x C x L, mask B x L or undefined.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mask = {});

  torch::nn::Conv1d conv1{nullptr};
  torch::nn::BatchNorm1d bn1{nullptr};
  torch::nn::Conv1d conv2{nullptr};
  torch::nn::BatchNorm1d bn2{nullptr};
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(ResidualBlock);

// The stem of the family.
class RTStem {
 public:
  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::LayerNorm input_layer_norm{nullptr};

 protected:
  // `norm_name` is "input_layer_norm" or "layer_norm".
  void register_stem(torch::nn::Module& owner, std::int64_t vocab_size, std::int64_t width,
                     std::int64_t mod_encoding_dim, const std::string& norm_name = "input_layer_norm");
  // "aa_encodings" and the required "mod_encodings" -> B x L x E.
  torch::Tensor stem(const TensorBatch& batch);
  // "masks" as booleans, or undefined.
  static torch::Tensor batch_masks(const TensorBatch& batch);
};

// ---------------------------------------------------------------------------

struct ChronologerOptions {
  std::int64_t vocab_size = 28;
  std::int64_t mod_encoding_dim = 109;  // stored only: the embedding reads 109 counts
  std::int64_t embed_dim = 256;
  std::int64_t n_blocks = 7;
  std::int64_t kernel = 7;
  double drop_rate = 0.1;
  std::string pooling = "masked_mean";  // "mean" or "masked_mean"

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("vocab_size", o.vocab_size);
    v("mod_encoding_dim", o.mod_encoding_dim);
    v("embed_dim", o.embed_dim);
    v("n_blocks", o.n_blocks);
    v("kernel", o.kernel);
    v("drop_rate", o.drop_rate);
    v("pooling", o.pooling);
  }
};

// The Chronologer blocks with mean or masked-mean pooling. Same weights (and
// names) as ChronologerModRT of equal sizes: seq_embed.embedding.weight,
// seq_embed.mod_embedding.nn.weight, resnet_blocks.{i}.*, output.{weight,
// bias}.
class ChronologerImpl : public torch::nn::Module {
 public:
  // ValueError "Pooling must be one of mean or masked_mean" otherwise.
  explicit ChronologerImpl(const ChronologerOptions& options = {});
  // aa_encodings B x L, mod_encodings B x L x 109 -> B values.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings);
  void reset_parameters();

  std::int64_t vocab_size, mod_encoding_dim, embed_dim;
  std::string pooling;
  AAModEmbedding seq_embed{nullptr};
  torch::nn::ModuleList resnet_blocks{nullptr};
  std::vector<ResBlock> blocks;
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Linear output{nullptr};
};
TORCH_MODULE(Chronologer);

// ---------------------------------------------------------------------------

struct AttentionCNNRTModelOptions : RTFamilyOptions {
  std::int64_t n_filters = 64;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7};
  std::int64_t n_attention_heads = 8;
  std::int64_t n_attention_layers = 2;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("n_filters", o.n_filters);
    v("kernel_sizes", o.kernel_sizes);
    v("n_attention_heads", o.n_attention_heads);
    v("n_attention_layers", o.n_attention_layers);
  }
};

// stem, convs.{i} / batch_norms.{i} (each masked), cnn_projection,
// attention_layers.{i} (residual self-attention), masked mean, dropout,
// regressor (RegressionHead(E)).
class AttentionCNNRTModelImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit AttentionCNNRTModelImpl(const AttentionCNNRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, n_filters;
  std::vector<std::int64_t> kernel_sizes;
  std::int64_t n_attention_heads, n_attention_layers;
  torch::nn::ModuleList convs{nullptr};
  torch::nn::ModuleList batch_norms{nullptr};
  torch::nn::Linear cnn_projection{nullptr};
  torch::nn::ModuleList attention_layers{nullptr};
  torch::nn::Dropout dropout{nullptr};
  RegressionHead regressor{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::BatchNorm1d> norm_list_;
  std::vector<torch::nn::MultiheadAttention> attention_list_;
};
TORCH_MODULE(AttentionCNNRTModel);

struct TransformerRTModelOptions {
  std::int64_t d_model = 256;
  std::int64_t n_heads = 8;
  std::int64_t n_layers = 6;
  std::int64_t dim_ff = 1024;
  double dropout = 0.1;
  std::int64_t max_seq_length = 65;
  std::int64_t vocab_size = 28;
  std::int64_t mod_encoding_dim = 109;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("d_model", o.d_model);
    v("n_heads", o.n_heads);
    v("n_layers", o.n_layers);
    v("dim_ff", o.dim_ff);
    v("dropout", o.dropout);
    v("max_seq_length", o.max_seq_length);
    v("vocab_size", o.vocab_size);
    v("mod_encoding_dim", o.mod_encoding_dim);
  }
};

// stem (layer_norm), pos_encoding, transformer_encoder.layers.{i}.*,
// masked mean, pooling_dropout, narrowing regressor. Inputs wider than
// max_seq_length are a ValueError.
class TransformerRTModelImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit TransformerRTModelImpl(const TransformerRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, d_model;
  torch::Tensor global_token;  // only with the global context
  PositionalEncoding pos_encoding{nullptr};
  torch::nn::TransformerEncoder transformer_encoder{nullptr};
  torch::nn::Dropout pooling_dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 protected:
  TransformerRTModelImpl(const TransformerRTModelOptions& options, bool global_context);
};
TORCH_MODULE(TransformerRTModel);

// TransformerRTModel with a learned vector (global_token, 1 x 1 x d_model)
// in front of every row; its encoder output is what the head reads. The
// position table holds max_seq_length + 1 positions.
class TransformerWithGlobalContextRTModelImpl : public TransformerRTModelImpl {
 public:
  explicit TransformerWithGlobalContextRTModelImpl(const TransformerRTModelOptions& options = {});
};
TORCH_MODULE(TransformerWithGlobalContextRTModel);

struct RTBiLSTMOptions : RTFamilyOptions {
  std::int64_t hidden_dim = 256;
  std::int64_t n_layers = 2;
  std::string attention_type = "bahdanau";  // "bahdanau", "multihead", "both", other: none
  std::int64_t n_attention_heads = 8;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("hidden_dim", o.hidden_dim);
    v("n_layers", o.n_layers);
    v("attention_type", o.attention_type);
    v("n_attention_heads", o.n_attention_heads);
  }
};

// embedding (PeptideEmbedding), encoder (BiLSTMEncoder),
// bahdanau_attention, self_attention, dropout, regressor
// (RegressionHead(4H for "both", else 2H)).
class RTBiLSTMImpl : public torch::nn::Module, public BatchRTNetwork {
 public:
  explicit RTBiLSTMImpl(const RTBiLSTMOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, hidden_dim, n_layers;
  std::string attention_type;
  PeptideEmbedding embedding{nullptr};
  BiLSTMEncoder encoder{nullptr};
  BahdanauAttention bahdanau_attention{nullptr};
  torch::nn::MultiheadAttention self_attention{nullptr};
  torch::nn::Dropout dropout{nullptr};
  RegressionHead regressor{nullptr};
};
TORCH_MODULE(RTBiLSTM);

struct RTCNNOptions : RTFamilyOptions {
  std::int64_t num_filters = 256;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7, 9};

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_filters", o.num_filters);
    v("kernel_sizes", o.kernel_sizes);
  }
};

// stem, convs.{i}, batch_norms.{i} (masked max each), dropout, wide
// regressor.
class RTCNNImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit RTCNNImpl(const RTCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, num_filters;
  std::vector<std::int64_t> kernel_sizes;
  torch::nn::ModuleList convs{nullptr};
  torch::nn::ModuleList batch_norms{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::BatchNorm1d> norm_list_;
};
TORCH_MODULE(RTCNN);

struct RTDeepCNNOptions : RTFamilyOptions {
  std::int64_t num_filters = 256;
  std::int64_t num_blocks = 4;
  std::int64_t kernel_size = 3;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_filters", o.num_filters);
    v("num_blocks", o.num_blocks);
    v("kernel_size", o.kernel_size);
  }
};

// stem, input_projection, blocks.{i} (ResidualBlock), average over all
// positions, dropout, narrowing regressor.
class RTDeepCNNImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit RTDeepCNNImpl(const RTDeepCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, num_filters, num_blocks;
  torch::nn::Conv1d input_projection{nullptr};
  torch::nn::ModuleList blocks{nullptr};
  torch::nn::AdaptiveAvgPool1d global_pool{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<ResidualBlock> block_list_;
};
TORCH_MODULE(RTDeepCNN);

struct RTHybridCNNRNNOptions : RTFamilyOptions {
  std::int64_t cnn_filters = 256;
  std::int64_t cnn_kernel_size = 3;
  std::int64_t rnn_hidden_dim = 256;
  std::int64_t rnn_layers = 2;
  std::string rnn_type = "GRU";
  bool use_attention = true;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("cnn_filters", o.cnn_filters);
    v("cnn_kernel_size", o.cnn_kernel_size);
    v("rnn_hidden_dim", o.rnn_hidden_dim);
    v("rnn_layers", o.rnn_layers);
    v("rnn_type", o.rnn_type);
    v("use_attention", o.use_attention);
  }
};

// stem, conv1, bn1, conv2, bn2, rnn (over the mask lengths, unpacked to the
// full width), attention (SelfAttention pooling; masked mean without it),
// dropout, wide regressor.
class RTHybridCNNRNNImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  // ValueError "Unknown RNN type: {rnn_type}".
  explicit RTHybridCNNRNNImpl(const RTHybridCNNRNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, cnn_filters, rnn_hidden_dim;
  std::string rnn_type;
  bool use_attention;
  torch::nn::Conv1d conv1{nullptr};
  torch::nn::BatchNorm1d bn1{nullptr};
  torch::nn::Conv1d conv2{nullptr};
  torch::nn::BatchNorm1d bn2{nullptr};
  torch::nn::GRU gru{nullptr};    // registered as "rnn"
  torch::nn::LSTM lstm{nullptr};  // registered as "rnn"
  SelfAttention attention{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};
};
TORCH_MODULE(RTHybridCNNRNN);

struct RTParallelCNNRNNOptions : RTFamilyOptions {
  std::int64_t cnn_filters = 256;
  std::vector<std::int64_t> cnn_kernel_sizes = {3, 5, 7};
  std::int64_t rnn_hidden_dim = 256;
  std::int64_t rnn_layers = 2;
  std::string rnn_type = "GRU";

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("cnn_filters", o.cnn_filters);
    v("cnn_kernel_sizes", o.cnn_kernel_sizes);
    v("rnn_hidden_dim", o.rnn_hidden_dim);
    v("rnn_layers", o.rnn_layers);
    v("rnn_type", o.rnn_type);
  }
};

// stem, cnn_convs.{i}, cnn_bns.{i} (masked max each), rnn over the stem
// (masked mean), joined convolutions first, dropout, wide regressor.
class RTParallelCNNRNNImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit RTParallelCNNRNNImpl(const RTParallelCNNRNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim;
  torch::nn::ModuleList cnn_convs{nullptr};
  torch::nn::ModuleList cnn_bns{nullptr};
  torch::nn::GRU gru{nullptr};
  torch::nn::LSTM lstm{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::BatchNorm1d> norm_list_;
};
TORCH_MODULE(RTParallelCNNRNN);

struct MultiScaleCNNRTModelOptions : RTFamilyOptions {
  std::int64_t num_filters = 256;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7, 9, 11};
  std::string pooling_type = "max";  // "max", "avg" or "both"

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_filters", o.num_filters);
    v("kernel_sizes", o.kernel_sizes);
    v("pooling_type", o.pooling_type);
  }
};

// stem, scale_branches.{i}.{0 conv, 1 bn, 4 conv, 5 bn} (each masked),
// pooled per branch ("max": maximum with masked positions as 0, "avg":
// masked mean, "both": that maximum then the masked mean), dropout, wide
// regressor (twice as wide for "both").
class MultiScaleCNNRTModelImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  // Another pooling_type is a ValueError at construction.
  explicit MultiScaleCNNRTModelImpl(const MultiScaleCNNRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, num_filters;
  std::vector<std::int64_t> kernel_sizes;
  std::string pooling_type;
  torch::nn::ModuleList scale_branches{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<torch::nn::Sequential> branch_list_;
};
TORCH_MODULE(MultiScaleCNNRTModel);

struct HierarchicalCNNRTModelOptions : RTFamilyOptions {
  std::int64_t num_filters = 256;
  std::int64_t num_levels = 3;
  std::int64_t kernel_size = 3;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_filters", o.num_filters);
    v("num_levels", o.num_levels);
    v("kernel_size", o.kernel_size);
  }
};

// stem, hierarchical_layers.{i}.{0 conv, 1 bn} (each masked), average over
// all positions, dropout, narrowing regressor.
class HierarchicalCNNRTModelImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit HierarchicalCNNRTModelImpl(const HierarchicalCNNRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, num_filters, num_levels;
  torch::nn::ModuleList hierarchical_layers{nullptr};
  torch::nn::AdaptiveAvgPool1d global_pool{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<torch::nn::Sequential> level_list_;
};
TORCH_MODULE(HierarchicalCNNRTModel);

struct DilatedCNNRTModelOptions : RTFamilyOptions {
  std::int64_t num_filters = 256;
  std::int64_t num_layers = 4;
  std::int64_t kernel_size = 3;
  std::vector<std::int64_t> dilation_rates = {1, 2, 4, 8};

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_filters", o.num_filters);
    v("num_layers", o.num_layers);
    v("kernel_size", o.kernel_size);
    v("dilation_rates", o.dilation_rates);
  }
};

// stem, input_projection, dilated_layers.{i}.{0 conv, 1 bn} (each masked),
// average over all positions, dropout, narrowing regressor.
class DilatedCNNRTModelImpl : public torch::nn::Module, public RTStem, public BatchRTNetwork {
 public:
  explicit DilatedCNNRTModelImpl(const DilatedCNNRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim, num_filters, num_layers, kernel_size;
  std::vector<std::int64_t> dilation_rates;
  torch::nn::Conv1d input_projection{nullptr};
  torch::nn::ModuleList dilated_layers{nullptr};
  torch::nn::AdaptiveAvgPool1d global_pool{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Sequential regressor{nullptr};

 private:
  std::vector<torch::nn::Sequential> layer_list_;
};
TORCH_MODULE(DilatedCNNRTModel);

// ---------------------------------------------------------------------------
// Construction from named arguments (every key an argument; an unknown key
// is a TypeError "{class} got an unexpected keyword argument '{key}'").

std::shared_ptr<ChronologerImpl> chronologer_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<AttentionCNNRTModelImpl> attention_cnn_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<TransformerRTModelImpl> transformer_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<TransformerWithGlobalContextRTModelImpl> transformer_global_rt_from_config(
    const nlohmann::ordered_json& kwargs);
std::shared_ptr<RTBiLSTMImpl> rt_bilstm_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<RTCNNImpl> rt_cnn_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<RTDeepCNNImpl> rt_deep_cnn_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<RTHybridCNNRNNImpl> rt_hybrid_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<RTParallelCNNRNNImpl> rt_parallel_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<MultiScaleCNNRTModelImpl> multiscale_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<HierarchicalCNNRTModelImpl> hierarchical_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<DilatedCNNRTModelImpl> dilated_rt_from_config(const nlohmann::ordered_json& kwargs);

}  // namespace karvost::spectro
