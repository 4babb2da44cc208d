#pragma once
// Hybrid, multi-scale and ensemble fragment networks. No model type
// selects them. Each takes one batch mapping (BatchFragmentNetwork) and
// returns B x n_frag_types x n_loss_types x max_charge x (L - 3).
//
// The five single networks share an input stage, registered first:
// aa_embedding (vocab_size x E, padding row 0), mod_projection (linear
// mod_encoding_dim -> E; absent when mod_encoding_dim <= 0) and
// input_layer_norm (E); its output is input_layer_norm(embedding +
// projected counts). Their outputs are multiplied by the four-window
// output mask of "sequence_masks" when the batch has one. Every network
// applies init_weights to its whole tree at the end of its construction.
//
// Weights after the input stage, in member order:
//   FragmentHybridCNNRNN: conv1, bn1, conv2, bn2, rnn (GRU or LSTM,
//     bidirectional), attention.attention_weights (with use_attention),
//     fragment_head.*
//   FragmentParallelCNNRNN: cnn_convs.{i}, cnn_bns.{i}, rnn, fragment_head.*
//   FragmentMultiScaleCNN: scale_branches.{i}.{0 conv, 1 bn, 4 conv, 5 bn},
//     fragment_head.*
//   FragmentHierarchicalCNN: hierarchical_layers.{i}.{0 conv, 1 bn},
//     fragment_head.* (hidden widths num_filters / 2, 128)
//   FragmentDilatedCNN: input_projection, dilated_layers.{i}.{0 conv, 1 bn},
//     fragment_head.* (hidden widths num_filters / 2, 128)
//   FragmentEnsembleModel: models.{i}.*, then ensemble_weights ("weighted")
//     or stacking_layer.{0, 3, 6} ("stacked")
//   FragmentDynamicEnsembleModel: models.{i}.*, gating_network.{0, 3, 6},
//     aa_embedding
//   FragmentBootstrapEnsembleModel: models.{i}.*
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <torch/torch.h>

#include "spectro/common/ensemble_members.h"
#include "spectro/common/network_blocks.h"
#include "spectro/fragments/fragment_batch_network.h"

namespace karvost::spectro {

// The shared input stage of the five single networks.
class FragmentInputStage {
 protected:
  void register_input_stage(torch::nn::Module& owner, const FragmentFamilyOptions& o);
  // aa_encodings and (optional) mod_encodings of the batch -> B x L x E.
  torch::Tensor embed(const TensorBatch& batch);
  // Mask of the batch as booleans, or undefined.
  static torch::Tensor batch_mask(const TensorBatch& batch);

 public:
  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::LayerNorm input_layer_norm{nullptr};
};

struct FragmentHybridCNNRNNOptions : FragmentFamilyOptions {
  std::int64_t cnn_filters = 256;
  std::int64_t cnn_kernel_size = 3;
  std::int64_t rnn_hidden_dim = 256;
  std::int64_t rnn_layers = 2;
  std::string rnn_type = "GRU";  // "GRU" or "LSTM"
  // Builds the `attention` member. Its weights belong to the network but
  // the forward pass does not use them: the head reads per-position
  // features, and a pooled vector has no place in them.
  bool use_attention = true;
};

// Two convolutions, then a bidirectional recurrent layer over the masked
// lengths, then the fragment head.
class FragmentHybridCNNRNNImpl : public torch::nn::Module, public FragmentInputStage, public BatchFragmentNetwork {
 public:
  // ValueError "Unknown RNN type: {rnn_type}" for a type other than "GRU"
  // and "LSTM"; an even kernel is a ValueError.
  explicit FragmentHybridCNNRNNImpl(const FragmentHybridCNNRNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t cnn_filters, rnn_hidden_dim;
  std::string rnn_type;
  bool use_attention;
  torch::nn::Conv1d conv1{nullptr};
  torch::nn::BatchNorm1d bn1{nullptr};
  torch::nn::Conv1d conv2{nullptr};
  torch::nn::BatchNorm1d bn2{nullptr};
  torch::nn::GRU gru{nullptr};    // registered as "rnn" for "GRU"
  torch::nn::LSTM lstm{nullptr};  // registered as "rnn" for "LSTM"
  SelfAttention attention{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};
};
TORCH_MODULE(FragmentHybridCNNRNN);

struct FragmentParallelCNNRNNOptions : FragmentFamilyOptions {
  std::int64_t cnn_filters = 256;
  std::vector<std::int64_t> cnn_kernel_sizes = {3, 5, 7};
  std::int64_t rnn_hidden_dim = 256;
  std::int64_t rnn_layers = 2;
  std::string rnn_type = "GRU";
};

// Parallel convolutions of every kernel size beside a recurrent layer over
// the embeddings, joined (convolutions first) for the fragment head.
class FragmentParallelCNNRNNImpl : public torch::nn::Module,
                                   public FragmentInputStage,
                                   public BatchFragmentNetwork {
 public:
  explicit FragmentParallelCNNRNNImpl(const FragmentParallelCNNRNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t cnn_filters, rnn_hidden_dim;
  std::vector<std::int64_t> cnn_kernel_sizes;
  std::string rnn_type;
  torch::nn::ModuleList cnn_convs{nullptr};
  torch::nn::ModuleList cnn_bns{nullptr};
  torch::nn::GRU gru{nullptr};
  torch::nn::LSTM lstm{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};

 private:
  std::vector<torch::nn::Conv1d> conv_list_;
  std::vector<torch::nn::BatchNorm1d> norm_list_;
};
TORCH_MODULE(FragmentParallelCNNRNN);

struct FragmentMultiScaleCNNOptions : FragmentFamilyOptions {
  std::int64_t num_filters = 256;
  std::vector<std::int64_t> kernel_sizes = {3, 5, 7, 9, 11};
  // "max" or "avg": both build the same network, as the branches keep their
  // positions and nothing is pooled.
  std::string pooling_type = "max";
};

// One two-convolution branch per kernel size, joined for the fragment head.
class FragmentMultiScaleCNNImpl : public torch::nn::Module, public FragmentInputStage, public BatchFragmentNetwork {
 public:
  // pooling_type "both" (which would size the head for features the
  // branches never produce) and any text but "max" and "avg" are refused
  // with a ValueError.
  explicit FragmentMultiScaleCNNImpl(const FragmentMultiScaleCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t num_filters;
  std::vector<std::int64_t> kernel_sizes;
  std::string pooling_type;
  torch::nn::ModuleList scale_branches{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};

 private:
  std::vector<torch::nn::Sequential> branch_list_;
};
TORCH_MODULE(FragmentMultiScaleCNN);

struct FragmentHierarchicalCNNOptions : FragmentFamilyOptions {
  std::int64_t num_filters = 256;
  std::int64_t num_levels = 3;
  std::int64_t kernel_size = 3;
};

// Convolution levels one after another, each masked.
class FragmentHierarchicalCNNImpl : public torch::nn::Module,
                                    public FragmentInputStage,
                                    public BatchFragmentNetwork {
 public:
  explicit FragmentHierarchicalCNNImpl(const FragmentHierarchicalCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t num_filters, num_levels, kernel_size;
  torch::nn::ModuleList hierarchical_layers{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};

 private:
  std::vector<torch::nn::Sequential> level_list_;
};
TORCH_MODULE(FragmentHierarchicalCNN);

struct FragmentDilatedCNNOptions : FragmentFamilyOptions {
  std::int64_t num_filters = 256;
  std::int64_t num_layers = 4;
  std::int64_t kernel_size = 3;
  std::vector<std::int64_t> dilation_rates = {1, 2, 4, 8};
};

// A kernel-1 projection, then dilated convolutions (layer i with dilation
// dilation_rates[i mod their count]), each masked, no residual sums.
class FragmentDilatedCNNImpl : public torch::nn::Module, public FragmentInputStage, public BatchFragmentNetwork {
 public:
  explicit FragmentDilatedCNNImpl(const FragmentDilatedCNNOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t num_filters, num_layers, kernel_size;
  std::vector<std::int64_t> dilation_rates;
  torch::nn::Conv1d input_projection{nullptr};
  torch::nn::ModuleList dilated_layers{nullptr};
  FragmentPredictionHead fragment_head{nullptr};
  torch::nn::Dropout dropout{nullptr};

 private:
  std::vector<torch::nn::Sequential> layer_list_;
};
TORCH_MODULE(FragmentDilatedCNN);

// ---------------------------------------------------------------------------
// Ensembles

// A member network and its batch interface (the same object).
using FragmentEnsembleMember = EnsembleMember<BatchFragmentNetwork>;

// Builds a member of a kind with the shared settings: "cnn" FragmentCNN,
// "deep_cnn" FragmentDeepCNN, "bilstm" FragmentBiLSTM, "hybrid"
// FragmentHybridCNNRNN, "parallel" FragmentParallelCNNRNN, "attention_cnn"
// FragmentAttentionCNN, "transformer" FragmentTransformer and
// "transformer_simple" FragmentTransformerSimple (both with d_model =
// embedding_dim). Every member receives the ensemble's batch mapping
// through BatchFragmentNetwork, the "deep_cnn" and "bilstm" members too.
// A kind outside `allowed` is a ValueError "Unknown model type: {kind}".
FragmentEnsembleMember create_fragment_member(const std::string& kind, const FragmentFamilyOptions& shared,
                                              const std::vector<std::string>& allowed);

struct FragmentEnsembleModelOptions : FragmentFamilyOptions {
  std::string ensemble_method = "weighted";  // "averaged", "weighted" or "stacked"
  std::int64_t n_models = 3;
  std::vector<std::string> model_types = {"cnn", "bilstm", "transformer"};
};

// Members of kinds model_types[i mod their count], combined by their mean,
// by the softmax of learned weights, or by a stacking perceptron applied
// per position (unbounded output).
class FragmentEnsembleModelImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  // ValueError "Unknown ensemble method: {method}" at construction for a
  // method other than the three; n_models below 1 or an empty model_types
  // is a ValueError.
  explicit FragmentEnsembleModelImpl(const FragmentEnsembleModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::string ensemble_method;
  std::int64_t n_models;
  std::vector<std::string> model_types;
  std::int64_t n_frag_types, n_loss_types, max_charge;
  torch::nn::ModuleList models{nullptr};
  torch::Tensor ensemble_weights;
  torch::nn::Sequential stacking_layer{nullptr};
  std::vector<FragmentEnsembleMember> members;
};
TORCH_MODULE(FragmentEnsembleModel);

struct FragmentDynamicEnsembleModelOptions : FragmentFamilyOptions {
  std::int64_t num_models = 3;
  std::vector<std::string> model_types = {"cnn", "bilstm", "transformer"};
  std::int64_t gating_hidden_dim = 64;
};

// Members weighed per row by a gate over the row's mean residue embedding
// and five sequence features. Member kinds: "cnn", "bilstm", "transformer".
class FragmentDynamicEnsembleModelImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  explicit FragmentDynamicEnsembleModelImpl(const FragmentDynamicEnsembleModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;
  // The gate's softmax weights, B x num_models.
  torch::Tensor gate(const TensorBatch& batch);

  std::int64_t num_models;
  std::vector<std::string> model_types;
  torch::nn::ModuleList models{nullptr};
  torch::nn::Sequential gating_network{nullptr};
  torch::nn::Embedding aa_embedding{nullptr};
  std::vector<FragmentEnsembleMember> members;
};
TORCH_MODULE(FragmentDynamicEnsembleModel);

struct FragmentBootstrapEnsembleModelOptions : FragmentFamilyOptions {
  std::int64_t num_models = 5;
  std::string model_type = "cnn";  // "cnn", "bilstm" or "transformer"
};

// Members of one kind; forward is their mean.
class FragmentBootstrapEnsembleModelImpl : public torch::nn::Module, public BatchFragmentNetwork {
 public:
  // Fewer than 2 members is a ValueError: the spread of a single member is
  // not defined.
  explicit FragmentBootstrapEnsembleModelImpl(const FragmentBootstrapEnsembleModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;
  // (mean, standard deviation with divisor num_models - 1) over the members.
  std::pair<torch::Tensor, torch::Tensor> predict_with_uncertainty(const TensorBatch& batch);

  std::int64_t num_models;
  std::string model_type;
  torch::nn::ModuleList models{nullptr};
  std::vector<FragmentEnsembleMember> members;

 private:
  torch::Tensor member_outputs(const TensorBatch& batch);
};
TORCH_MODULE(FragmentBootstrapEnsembleModel);

}  // namespace karvost::spectro
