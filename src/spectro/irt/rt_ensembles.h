#pragma once
// Ensembles of the further retention-time networks, and the table of every
// retention-time network class by registry name. Nothing in the program
// reads the table; it lets a developer build any of the networks from the
// named arguments of a YAML mapping.
//
// Weights, in member order:
//   EnsembleRTModel: models.{i}.*, then ensemble_weights ("weighted") or
//     stacking_layer.{0: n -> 64, 3: 64 -> 1} ("stacked")
//   DynamicEnsembleRTModel: models.{i}.*, gating_network.{0, 3, 6},
//     aa_embedding (vocab_size x embedding_dim, padding row 0)
//   BootstrapEnsembleRTModel: models.{i}.*
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "spectro/common/ensemble_members.h"
#include "spectro/irt/rt_alt_networks.h"

namespace karvost::spectro {

// A sub-network and its batch interface (the same object).
using RTEnsembleMember = EnsembleMember<BatchRTNetwork>;

// Builds a sub-network of a type with the shared settings (vocab_size,
// embedding_dim, dropout, mod_encoding_dim; the rest at their defaults):
// "cnn" RTCNN, "deep_cnn" RTDeepCNN, "hybrid" RTHybridCNNRNN, "parallel"
// RTParallelCNNRNN, "attention" AttentionCNNRTModel, "transformer"
// TransformerRTModel (d_model = embedding_dim). A type outside `allowed`
// is a ValueError "Unknown model type: {model_type}".
RTEnsembleMember create_rt_member(const std::string& model_type, const RTFamilyOptions& shared,
                                  const std::vector<std::string>& allowed);

struct EnsembleRTModelOptions : RTFamilyOptions {
  std::string ensemble_method = "weighted";  // "averaged", "weighted", "stacked"
  std::int64_t num_models = 3;
  std::vector<std::string> model_types = {"cnn", "hybrid", "transformer"};

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("ensemble_method", o.ensemble_method);
    v("num_models", o.num_models);
    v("model_types", o.model_types);
  }
};

class EnsembleRTModelImpl : public torch::nn::Module, public BatchRTNetwork {
 public:
  // ValueError "Unknown ensemble method: {method}" at construction for any
  // other method; num_models below 1 or an empty model_types is a
  // ValueError.
  explicit EnsembleRTModelImpl(const EnsembleRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;

  std::int64_t vocab_size, embedding_dim;
  std::string ensemble_method;
  std::int64_t num_models;
  std::vector<std::string> model_types;
  torch::nn::ModuleList models{nullptr};
  torch::Tensor ensemble_weights;
  torch::nn::Sequential stacking_layer{nullptr};
  std::vector<RTEnsembleMember> members;
};
TORCH_MODULE(EnsembleRTModel);

struct DynamicEnsembleRTModelOptions : RTFamilyOptions {
  std::int64_t num_models = 3;
  std::vector<std::string> model_types = {"cnn", "hybrid", "transformer"};
  std::int64_t gating_hidden_dim = 64;

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_models", o.num_models);
    v("model_types", o.model_types);
    v("gating_hidden_dim", o.gating_hidden_dim);
  }
};

// Sub-networks ("cnn", "hybrid", "transformer") weighed per row by a gate
// over the row's mean code embedding (the trained member aa_embedding,
// averaged over the masked positions) and five sequence features.
class DynamicEnsembleRTModelImpl : public torch::nn::Module, public BatchRTNetwork {
 public:
  explicit DynamicEnsembleRTModelImpl(const DynamicEnsembleRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;
  // The gate's softmax weights, B x num_models.
  torch::Tensor gate(const TensorBatch& batch);

  std::int64_t vocab_size, embedding_dim, num_models;
  std::vector<std::string> model_types;
  torch::nn::ModuleList models{nullptr};
  torch::nn::Sequential gating_network{nullptr};
  torch::nn::Embedding aa_embedding{nullptr};
  std::vector<RTEnsembleMember> members;
};
TORCH_MODULE(DynamicEnsembleRTModel);

struct BootstrapEnsembleRTModelOptions : RTFamilyOptions {
  std::int64_t num_models = 5;
  std::string model_type = "cnn";  // "cnn", "hybrid" or "transformer"

  // The named arguments, in the order they are read.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    RTFamilyOptions::fields(v, o);
    v("num_models", o.num_models);
    v("model_type", o.model_type);
  }
};

class BootstrapEnsembleRTModelImpl : public torch::nn::Module, public BatchRTNetwork {
 public:
  // Fewer than 2 sub-networks is a ValueError: the spread of one is not
  // defined.
  explicit BootstrapEnsembleRTModelImpl(const BootstrapEnsembleRTModelOptions& options = {});
  torch::Tensor forward(const TensorBatch& batch) override;
  // (mean, standard deviation with divisor num_models - 1), each B x 1.
  std::pair<torch::Tensor, torch::Tensor> predict_with_uncertainty(const TensorBatch& batch);

  std::int64_t vocab_size, embedding_dim, num_models;
  std::string model_type;
  torch::nn::ModuleList models{nullptr};
  std::vector<RTEnsembleMember> members;
};
TORCH_MODULE(BootstrapEnsembleRTModel);

std::shared_ptr<EnsembleRTModelImpl> ensemble_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<DynamicEnsembleRTModelImpl> dynamic_ensemble_rt_from_config(const nlohmann::ordered_json& kwargs);
std::shared_ptr<BootstrapEnsembleRTModelImpl> bootstrap_ensemble_rt_from_config(const nlohmann::ordered_json& kwargs);

// Registry name -> builder from named arguments (every key an argument).
// "chronologer" builds Chronologer, "chronologer_legacy" ChronologerRT,
// "chronologer_mod" ChronologerModRT; the other 14 names build the networks
// of the batch calling convention (castable to BatchRTNetwork).
using RTModelBuilder = std::function<std::shared_ptr<torch::nn::Module>(const nlohmann::ordered_json& kwargs)>;
const std::map<std::string, RTModelBuilder>& rt_model_table();

}  // namespace karvost::spectro
