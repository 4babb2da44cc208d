/*
 * Combines several retention-time networks into one prediction per batch row. Each ensemble
 * constructor checks its options, has create_rt_member build the sub-networks under the registered
 * list models, and then registers whatever parameters its own way of combining needs. A forward
 * pass stacks the sub-network outputs along dimension 1 and reduces that dimension by a mean,
 * learned weights, a small stacking network or a per-row gate. The registration order sets the
 * parameter order, so reordering those calls changes how parameters line up with anything that
 * relies on position. The last part builds the networks from named arguments and maps registry
 * names to builders.
 */
#include "spectro/irt/rt_ensembles.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectro/common/config_args.h"
#include "spectro/irt/chronologer.h"

namespace karvost::spectro {

namespace {

// A name added here also needs a branch in create_rt_member, whose last branch takes whatever
// allowed name is left as the transformer.
const std::vector<std::string> ENSEMBLE_TYPES = {"cnn", "deep_cnn", "hybrid", "parallel", "attention", "transformer"};
// Serves both the gated and the bootstrap ensemble, so "deep_cnn", "parallel" and "attention" are
// a ValueError there although create_rt_member can build them.
const std::vector<std::string> GATED_TYPES = {"cnn", "hybrid", "transformer"};

// Sub-networks of the types (member i of types[i mod their count]), each
// with the shared settings.
std::vector<RTEnsembleMember> make_members(torch::nn::ModuleList& list, std::int64_t n,
                                            const std::vector<std::string>& types, const RTFamilyOptions& shared,
                                            const std::vector<std::string>& allowed, const char* owner) {
  // With n = 5 and types cnn, hybrid, transformer the members are cnn, hybrid, transformer, cnn,
  // hybrid; with n = 2 the transformer is left out.
  return build_members<BatchRTNetwork>(list, n, types, owner, "sub-network", [&](const std::string& type) {
    return create_rt_member(type, shared, allowed);
  });
}

}  // namespace

RTEnsembleMember create_rt_member(const std::string& model_type, const RTFamilyOptions& shared,
                                  const std::vector<std::string>& allowed) {
  // Runs before anything is built, and against the caller's own list, so one name can pass for one
  // ensemble and throw for another.
  if (std::find(allowed.begin(), allowed.end(), model_type) == allowed.end())
    throw ValueError(fmt::format("Unknown model type: {}", model_type));
  using N = BatchRTNetwork;
  if (model_type == "cnn") return member_of<N>(RTCNN(with_shared<RTCNNOptions>(shared)));
  if (model_type == "deep_cnn") return member_of<N>(RTDeepCNN(with_shared<RTDeepCNNOptions>(shared)));
  if (model_type == "hybrid") return member_of<N>(RTHybridCNNRNN(with_shared<RTHybridCNNRNNOptions>(shared)));
  if (model_type == "parallel") return member_of<N>(RTParallelCNNRNN(with_shared<RTParallelCNNRNNOptions>(shared)));
  if (model_type == "attention")
    return member_of<N>(AttentionCNNRTModel(with_shared<AttentionCNNRTModelOptions>(shared)));
  // Filled by hand because the embedding width goes into a field of another name, d_model; the
  // options not set below keep their defaults.
  TransformerRTModelOptions o;  // "transformer"
  o.vocab_size = shared.vocab_size;
  o.d_model = shared.embedding_dim;
  o.dropout = shared.dropout;
  o.mod_encoding_dim = shared.mod_encoding_dim;
  return member_of<N>(TransformerRTModel(o));
}

// ---------------------------------------------------------------------------

EnsembleRTModelImpl::EnsembleRTModelImpl(const EnsembleRTModelOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      ensemble_method(o.ensemble_method),
      num_models(o.num_models),
      model_types(o.model_types) {
  // The constructor and forward both treat the last case as "stacked" and rely on this check. The
  // method must not change after construction, since only the parameters of the chosen one are
  // registered.
  if (ensemble_method != "averaged" && ensemble_method != "weighted" && ensemble_method != "stacked")
    throw ValueError(fmt::format("Unknown ensemble method: {}", ensemble_method));
  models = register_module("models", torch::nn::ModuleList());
  members = make_members(models, num_models, model_types, o, ENSEMBLE_TYPES, "EnsembleRTModel");
  // The parameter holds the input of a softmax, not the weights themselves. With three members
  // each entry starts at 1/3, and the softmax of equal entries is again 1/3 each, so an untrained
  // weighted ensemble equals the averaged one.
  if (ensemble_method == "weighted")
    ensemble_weights =
        register_parameter("ensemble_weights", torch::full({num_models}, 1.0 / static_cast<double>(num_models)));
  else if (ensemble_method == "stacked")
    stacking_layer = register_module(
        "stacking_layer", torch::nn::Sequential(torch::nn::Linear(num_models, 64), torch::nn::ReLU(),
                                                torch::nn::Dropout(o.dropout), torch::nn::Linear(64, 1)));
}

torch::Tensor EnsembleRTModelImpl::forward(const TensorBatch& batch) {
  auto outs = stack_members(members, batch);  // B x n x 1
  if (ensemble_method == "averaged") return outs.mean(1);
  if (ensemble_method == "weighted") {
    // The softmax keeps the weights positive with a sum of 1, and the 1 x n x 1 shape applies them
    // to every row. Weights 0.25, 0.25, 0.5 on outputs 10, 20, 30 give 2.5 + 5 + 15 = 22.5.
    auto w = torch::softmax(ensemble_weights, 0).to(outs.scalar_type()).view({1, num_models, 1});
    return (outs * w).sum(1);
  }
  // Only the last dimension is dropped, giving the B x n input the first linear layer expects even
  // when B or n is 1.
  return stacking_layer->forward(outs.squeeze(-1));  // "stacked"
}

// ---------------------------------------------------------------------------

DynamicEnsembleRTModelImpl::DynamicEnsembleRTModelImpl(const DynamicEnsembleRTModelOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim), num_models(o.num_models), model_types(o.model_types) {
  models = register_module("models", torch::nn::ModuleList());
  members = make_members(models, num_models, model_types, o, GATED_TYPES, "DynamicEnsembleRTModel");
  const auto g = o.gating_hidden_dim;
  // The input width is the mean embedding plus the five values of sequence_features, so 128 + 5 =
  // 133 for an embedding_dim of 128; both must change together. The network ends in raw scores,
  // which gate turns into weights. Inserting a layer shifts the indices in the parameter names.
  gating_network = register_module(
      "gating_network",
      torch::nn::Sequential(torch::nn::Linear(embedding_dim + 5, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, num_models)));
  // The gate's code embedding is a member with weights of its own, so that
  // a trained network gives the same gate at every call.
  aa_embedding = register_module(
      "aa_embedding", torch::nn::Embedding(torch::nn::EmbeddingOptions(vocab_size, embedding_dim).padding_idx(0)));
}

torch::Tensor DynamicEnsembleRTModelImpl::gate(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  // The mask may be absent from the batch; the embedding mean and the sequence features receive
  // the same one, so they describe the same positions.
  auto mask = optional_batch_entry(batch, "masks");
  auto embedded = masked_mean(aa_embedding->forward(aa), mask);
  auto features = sequence_features(aa, mask).to(embedded.scalar_type());
  // Joined along dimension 1 to B x (embedding_dim + 5); the softmax also runs over dimension 1,
  // so each row's weights sum to 1 independently of the other rows.
  return torch::softmax(gating_network->forward(torch::cat({embedded, features}, 1)), 1);
}

torch::Tensor DynamicEnsembleRTModelImpl::forward(const TensorBatch& batch) {
  // The trailing dimension lines the weights up with the outputs. Without it, 3 rows and 3 members
  // would broadcast to 3 x 3 x 3 and mix rows without an error.
  auto weights = gate(batch).unsqueeze(-1);   // B x n x 1
  auto outs = stack_members(members, batch);  // B x n x 1
  return (outs * weights.to(outs.scalar_type())).sum(1);
}

// ---------------------------------------------------------------------------

BootstrapEnsembleRTModelImpl::BootstrapEnsembleRTModelImpl(const BootstrapEnsembleRTModelOptions& o)
    : vocab_size(o.vocab_size), embedding_dim(o.embedding_dim), num_models(o.num_models), model_type(o.model_type) {
  if (num_models < 2)
    throw ValueError(
        fmt::format("BootstrapEnsembleRTModel needs at least 2 sub-networks to estimate a spread, got {}", num_models));
  models = register_module("models", torch::nn::ModuleList());
  // A list of one type gives every member that type, since i mod 1 is 0. The class does no
  // resampling of data itself; members differ only through their own weights.
  members = make_members(models, num_models, {model_type}, o, GATED_TYPES, "BootstrapEnsembleRTModel");
}

torch::Tensor BootstrapEnsembleRTModelImpl::forward(const TensorBatch& batch) {
  return stack_members(members, batch).mean(1);
}

std::pair<torch::Tensor, torch::Tensor> BootstrapEnsembleRTModelImpl::predict_with_uncertainty(
    const TensorBatch& batch) {
  // One pass serves both results, so the mean and the spread describe the same outputs. The mode
  // is left as it is: in training mode, active dropout in the members adds to the spread.
  auto outs = stack_members(members, batch);
  // For three members with outputs 9, 10, 11 the mean is 10 and the deviation sqrt((1 + 0 + 1) /
  // 2) = 1.
  return {outs.mean(1), outs.std(1, /*unbiased=*/true)};
}

// ---------------------------------------------------------------------------
// Named arguments, read through the option records' field lists

std::shared_ptr<EnsembleRTModelImpl> ensemble_rt_from_config(const nlohmann::ordered_json& kwargs) {
  // An option can be set by name only if the record's fields function lists it.
  return network_from_config<EnsembleRTModelImpl, EnsembleRTModelOptions>(kwargs, "EnsembleRTModel");
}

std::shared_ptr<DynamicEnsembleRTModelImpl> dynamic_ensemble_rt_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<DynamicEnsembleRTModelImpl, DynamicEnsembleRTModelOptions>(kwargs,
                                                                                         "DynamicEnsembleRTModel");
}

std::shared_ptr<BootstrapEnsembleRTModelImpl> bootstrap_ensemble_rt_from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<BootstrapEnsembleRTModelImpl, BootstrapEnsembleRTModelOptions>(
      kwargs, "BootstrapEnsembleRTModel");
}

const std::map<std::string, RTModelBuilder>& rt_model_table() {
  using J = nlohmann::ordered_json;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Names here differ from the sub-network types: "hybrid_cnn_rnn" against "hybrid",
  // "parallel_cnn_rnn" against "parallel", "attention_cnn" against "attention". The spelled-out
  // return types convert each pointer to the common Module base. A repeated key would be dropped
  // silently, the first entry winning.
  static const std::map<std::string, RTModelBuilder> table = {
      {"bilstm", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return rt_bilstm_from_config(k); }},
      {"chronologer", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return chronologer_from_config(k); }},
      {"chronologer_legacy",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return ChronologerRTImpl::from_config(k); }},
      {"chronologer_mod",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return ChronologerModRTImpl::from_config(k); }},
      {"attention_cnn",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return attention_cnn_rt_from_config(k); }},
      {"transformer", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return transformer_rt_from_config(k); }},
      {"transformer_with_global_context",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return transformer_global_rt_from_config(k); }},
      {"cnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return rt_cnn_from_config(k); }},
      {"deep_cnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return rt_deep_cnn_from_config(k); }},
      {"hybrid_cnn_rnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return rt_hybrid_from_config(k); }},
      {"parallel_cnn_rnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return rt_parallel_from_config(k); }},
      {"ensemble", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return ensemble_rt_from_config(k); }},
      {"dynamic_ensemble",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return dynamic_ensemble_rt_from_config(k); }},
      {"bootstrap_ensemble",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return bootstrap_ensemble_rt_from_config(k); }},
      {"multiscale_cnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return multiscale_rt_from_config(k); }},
      {"hierarchical_cnn",
       [](const J& k) -> std::shared_ptr<torch::nn::Module> { return hierarchical_rt_from_config(k); }},
      {"dilated_cnn", [](const J& k) -> std::shared_ptr<torch::nn::Module> { return dilated_rt_from_config(k); }},
  };
  return table;
}

}  // namespace karvost::spectro
