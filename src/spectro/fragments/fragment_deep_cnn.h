#pragma once
// FragmentDeepCNN, the network of the fragment model type "deep_cnn":
// summed per-position embeddings (residue, modification counts, collision
// energy, precursor charge), a residual convolution stack, a kernel-4
// convolution from L to L - 3 positions and one sigmoid head per fragment
// type, loss and charge.
//
// Weights (E = embedding_dim, W = num_filters), in member order:
//   aa_embedding.weight                 vocab_size x E
//   mod_projection.{weight E x 109, bias E}   (absent when mod_encoding_dim <= 0)
//   ce_projection.{weight E x 1, bias E}
//   charge_embedding.weight             (max_precursor_charge + 1) x E
//   input_projection.{weight W x E x 1, bias W}
//   conv_blocks.{i}.{0,4}.{weight W x W x kernel_size, bias W}
//   conv_blocks.{i}.{1,5}.{weight, bias, running_mean, running_var,
//                          num_batches_tracked}
//   dim_reducer.{weight W x W x 4, bias W}
//   fragment_predictors.frag{f}_mod{m}_charge{c}.0.{weight W/2 x W x 1, bias}
//   fragment_predictors.frag{f}_mod{m}_charge{c}.3.{weight 1 x W/2 x 1, bias}
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/fragments/fragment_batch_network.h"
#include "spectro/fragments/fragment_network.h"

namespace karvost::spectro {

struct FragmentDeepCNNOptions {
  std::int64_t vocab_size = 28;
  std::int64_t embedding_dim = 128;
  std::int64_t num_filters = 256;
  std::int64_t num_blocks = 4;
  std::int64_t kernel_size = 3;
  double dropout = 0.3;
  std::int64_t max_seq_length = 100;  // kept for the checkpoint's YAML; not used
  std::int64_t mod_encoding_dim = 109;
  std::int64_t n_frag_types = 2;
  std::int64_t n_loss_types = 3;
  std::int64_t max_charge = 3;
  std::int64_t max_precursor_charge = 6;
  // Deprecated name of n_loss_types: accepted, logged at debug level and
  // otherwise ignored.
  std::optional<std::int64_t> n_modifications;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("vocab_size", o.vocab_size);
    v("embedding_dim", o.embedding_dim);
    v("num_filters", o.num_filters);
    v("num_blocks", o.num_blocks);
    v("kernel_size", o.kernel_size);
    v("dropout", o.dropout);
    v("max_seq_length", o.max_seq_length);
    v("mod_encoding_dim", o.mod_encoding_dim);
    v("n_frag_types", o.n_frag_types);
    v("n_loss_types", o.n_loss_types);
    v("max_charge", o.max_charge);
    v("max_precursor_charge", o.max_precursor_charge);
    v("n_modifications", o.n_modifications);
  }
};

class FragmentDeepCNNImpl : public FragmentNetwork, public BatchFragmentNetwork {
 public:
  // An even kernel_size is a ValueError (the residual sums need
  // length-preserving convolutions).
  explicit FragmentDeepCNNImpl(const FragmentDeepCNNOptions& options = {});
  // Every YAML key but `model_name` is a named argument; an unknown key is a
  // TypeError "FragmentDeepCNN got an unexpected keyword argument '{key}'".
  static std::shared_ptr<FragmentDeepCNNImpl> from_config(const nlohmann::ordered_json& kwargs);

  // sequence_masks is required (ValueError when undefined); mod_encodings
  // may be undefined; instrument_indices is ignored.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                        const torch::Tensor& precursor_charges, const torch::Tensor& collision_energies,
                        const torch::Tensor& sequence_masks,
                        const torch::Tensor& instrument_indices = {}) override;
  // The batch form; without "sequence_masks" the mask is codes != 0.
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t n_frag_types, n_loss_types, max_charge, max_precursor_charge;

  torch::nn::Embedding aa_embedding{nullptr};
  torch::nn::Linear mod_projection{nullptr};
  torch::nn::Linear ce_projection{nullptr};
  torch::nn::Embedding charge_embedding{nullptr};
  torch::nn::Dropout dropout{nullptr};
  torch::nn::Conv1d input_projection{nullptr};
  torch::nn::ModuleList conv_blocks{nullptr};
  torch::nn::Conv1d dim_reducer{nullptr};
  torch::nn::ModuleDict fragment_predictors{nullptr};

 private:
  std::vector<torch::nn::Sequential> blocks_;
  std::vector<torch::nn::Sequential> heads_;
};
TORCH_MODULE(FragmentDeepCNN);

// Second name under which the fragment package also offers the network.
using FragmentDeepCNNWrapper = FragmentDeepCNN;

// Logs the debug message of the deprecated argument name n_modifications.
void note_deprecated_n_modifications();

}  // namespace karvost::spectro
