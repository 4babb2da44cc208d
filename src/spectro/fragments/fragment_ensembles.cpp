#include "spectro/fragments/fragment_ensembles.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectro/fragments/fragment_attention_networks.h"
#include "spectro/fragments/fragment_bilstm.h"
#include "spectro/fragments/fragment_deep_cnn.h"

namespace karvost::spectro {

namespace {

FragmentPredictionHeadOptions head_options(const FragmentFamilyOptions& o, std::vector<std::int64_t> hidden) {
  FragmentPredictionHeadOptions h;
  h.hidden_dims = std::move(hidden);
  h.dropout = o.dropout;
  h.n_frag_types = o.n_frag_types;
  h.n_loss_types = o.n_loss_types;
  h.max_charge = o.max_charge;
  h.max_precursor_charge = o.max_precursor_charge;
  return h;
}

torch::nn::Conv1d same_conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t dilation = 1) {
  return torch::nn::Conv1d(
      torch::nn::Conv1dOptions(in, out, kernel).padding((kernel - 1) * dilation / 2).dilation(dilation));
}

// conv -> batch norm -> ReLU -> dropout.
torch::nn::Sequential conv_level(std::int64_t in, std::int64_t out, std::int64_t kernel, double dropout,
                                 std::int64_t dilation = 1) {
  return torch::nn::Sequential(same_conv(in, out, kernel, dilation), torch::nn::BatchNorm1d(out), torch::nn::ReLU(),
                               torch::nn::Dropout(dropout));
}

// Registers the bidirectional recurrent layer as "rnn".
void register_rnn(torch::nn::Module& owner, const std::string& type, std::int64_t input, std::int64_t hidden,
                  std::int64_t layers, double dropout, torch::nn::GRU& gru, torch::nn::LSTM& lstm) {
  const double between = layers > 1 ? dropout : 0.0;
  if (type == "GRU") {
    gru = owner.register_module("rnn", torch::nn::GRU(torch::nn::GRUOptions(input, hidden)
                                                          .num_layers(layers)
                                                          .batch_first(true)
                                                          .bidirectional(true)
                                                          .dropout(between)));
  } else if (type == "LSTM") {
    lstm = owner.register_module("rnn", torch::nn::LSTM(torch::nn::LSTMOptions(input, hidden)
                                                            .num_layers(layers)
                                                            .batch_first(true)
                                                            .bidirectional(true)
                                                            .dropout(between)));
  } else {
    throw ValueError(fmt::format("Unknown RNN type: {}", type));
  }
}

// B x L x F through a channels-first block and back.
torch::Tensor along_positions(const torch::Tensor& x, const std::function<torch::Tensor(torch::Tensor)>& fn) {
  return fn(x.transpose(1, 2)).transpose(1, 2);
}

void require_kernels(const char* owner, const std::vector<std::int64_t>& kernels) {
  if (kernels.empty()) throw ValueError(fmt::format("{} needs at least one kernel size", owner));
  for (auto k : kernels) require_odd_kernel(owner, k);
}

void require_width(const TensorBatch& batch, const char* owner) {
  const auto width = batch_entry(batch, "aa_encodings").size(1);
  if (width < 4) throw ValueError(fmt::format("{} needs an encoded width of at least 4, got {}", owner, width));
}

torch::Tensor head_and_mask(FragmentPredictionHead& head, const torch::Tensor& features, const TensorBatch& batch,
                            const torch::Tensor& mask) {
  auto out = head->forward(features, batch_entry(batch, "collision_energies"), batch_entry(batch, "precursor_charges"));
  return apply_four_window_mask(out, mask);
}

}  // namespace

// ---------------------------------------------------------------------------
// Input stage

void FragmentInputStage::register_input_stage(torch::nn::Module& owner, const FragmentFamilyOptions& o) {
  aa_embedding = owner.register_module(
      "aa_embedding",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(o.vocab_size, o.embedding_dim).padding_idx(0)));
  if (o.mod_encoding_dim > 0)
    mod_projection = owner.register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, o.embedding_dim));
  input_layer_norm =
      owner.register_module("input_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({o.embedding_dim})));
}

torch::Tensor FragmentInputStage::embed(const TensorBatch& batch) {
  return get_embeddings_with_modifications(batch_entry(batch, "aa_encodings"),
                                           optional_batch_entry(batch, "mod_encodings"), aa_embedding, mod_projection,
                                           input_layer_norm);
}

torch::Tensor FragmentInputStage::batch_mask(const TensorBatch& batch) {
  auto mask = optional_batch_entry(batch, "sequence_masks");
  return mask.defined() ? mask.to(torch::kBool) : mask;
}

// ---------------------------------------------------------------------------

FragmentHybridCNNRNNImpl::FragmentHybridCNNRNNImpl(const FragmentHybridCNNRNNOptions& o)
    : cnn_filters(o.cnn_filters), rnn_hidden_dim(o.rnn_hidden_dim), rnn_type(o.rnn_type), use_attention(o.use_attention) {
  if (rnn_type != "GRU" && rnn_type != "LSTM") throw ValueError(fmt::format("Unknown RNN type: {}", rnn_type));
  require_odd_kernel("FragmentHybridCNNRNN", o.cnn_kernel_size);
  register_input_stage(*this, o);
  conv1 = register_module("conv1", same_conv(o.embedding_dim, cnn_filters, o.cnn_kernel_size));
  bn1 = register_module("bn1", torch::nn::BatchNorm1d(cnn_filters));
  conv2 = register_module("conv2", same_conv(cnn_filters, cnn_filters, o.cnn_kernel_size));
  bn2 = register_module("bn2", torch::nn::BatchNorm1d(cnn_filters));
  register_rnn(*this, rnn_type, cnn_filters, rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  if (use_attention) attention = register_module("attention", SelfAttention(2 * rnn_hidden_dim));
  fragment_head = register_module("fragment_head", FragmentPredictionHead(2 * rnn_hidden_dim, head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentHybridCNNRNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentHybridCNNRNN");
  auto mask = batch_mask(batch);
  auto x = along_positions(embed(batch), [&](torch::Tensor c) {
    c = torch::relu(bn1->forward(conv1->forward(c)));
    return torch::relu(bn2->forward(conv2->forward(c)));
  });
  x = times_mask(x, mask);
  x = std::get<0>(run_recurrent(gru, lstm, x, mask));
  return head_and_mask(fragment_head, dropout->forward(x), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentParallelCNNRNNImpl::FragmentParallelCNNRNNImpl(const FragmentParallelCNNRNNOptions& o)
    : cnn_filters(o.cnn_filters),
      rnn_hidden_dim(o.rnn_hidden_dim),
      cnn_kernel_sizes(o.cnn_kernel_sizes),
      rnn_type(o.rnn_type) {
  if (rnn_type != "GRU" && rnn_type != "LSTM") throw ValueError(fmt::format("Unknown RNN type: {}", rnn_type));
  require_kernels("FragmentParallelCNNRNN", cnn_kernel_sizes);
  register_input_stage(*this, o);
  cnn_convs = register_module("cnn_convs", torch::nn::ModuleList());
  cnn_bns = register_module("cnn_bns", torch::nn::ModuleList());
  for (auto k : cnn_kernel_sizes) {
    conv_list_.push_back(same_conv(o.embedding_dim, cnn_filters, k));
    cnn_convs->push_back(conv_list_.back());
  }
  for (std::size_t i = 0; i < cnn_kernel_sizes.size(); ++i) {
    norm_list_.emplace_back(cnn_filters);
    cnn_bns->push_back(norm_list_.back());
  }
  register_rnn(*this, rnn_type, o.embedding_dim, rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  const auto width = cnn_filters * static_cast<std::int64_t>(cnn_kernel_sizes.size()) + 2 * rnn_hidden_dim;
  fragment_head = register_module("fragment_head", FragmentPredictionHead(width, head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentParallelCNNRNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentParallelCNNRNN");
  auto mask = batch_mask(batch);
  auto x = embed(batch);
  std::vector<torch::Tensor> parts;
  for (std::size_t i = 0; i < conv_list_.size(); ++i)
    parts.push_back(times_mask(
        along_positions(x, [&](torch::Tensor c) { return torch::relu(norm_list_[i]->forward(conv_list_[i]->forward(c))); }),
        mask));
  parts.push_back(std::get<0>(run_recurrent(gru, lstm, x, mask)));
  return head_and_mask(fragment_head, dropout->forward(torch::cat(parts, -1)), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentMultiScaleCNNImpl::FragmentMultiScaleCNNImpl(const FragmentMultiScaleCNNOptions& o)
    : num_filters(o.num_filters), kernel_sizes(o.kernel_sizes), pooling_type(o.pooling_type) {
  if (pooling_type == "both")
    throw ValueError(
        "FragmentMultiScaleCNN does not support pooling_type 'both': its branches keep every position and "
        "produce no pooled features for a doubled head; use 'max' or 'avg'");
  if (pooling_type != "max" && pooling_type != "avg")
    throw ValueError(fmt::format("Unknown pooling_type for FragmentMultiScaleCNN: {} (expected 'max' or 'avg')",
                                 pooling_type));
  require_kernels("FragmentMultiScaleCNN", kernel_sizes);
  register_input_stage(*this, o);
  scale_branches = register_module("scale_branches", torch::nn::ModuleList());
  for (auto k : kernel_sizes) {
    torch::nn::Sequential branch(same_conv(o.embedding_dim, num_filters, k), torch::nn::BatchNorm1d(num_filters),
                                 torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                                 same_conv(num_filters, num_filters, k), torch::nn::BatchNorm1d(num_filters),
                                 torch::nn::ReLU(), torch::nn::Dropout(o.dropout));
    branch_list_.push_back(branch);
    scale_branches->push_back(branch);
  }
  const auto width = num_filters * static_cast<std::int64_t>(kernel_sizes.size());
  fragment_head = register_module("fragment_head", FragmentPredictionHead(width, head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentMultiScaleCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentMultiScaleCNN");
  auto mask = batch_mask(batch);
  auto x = embed(batch);
  std::vector<torch::Tensor> parts;
  for (auto& branch : branch_list_)
    parts.push_back(times_mask(along_positions(x, [&](torch::Tensor c) { return branch->forward(c); }), mask));
  return head_and_mask(fragment_head, dropout->forward(torch::cat(parts, -1)), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentHierarchicalCNNImpl::FragmentHierarchicalCNNImpl(const FragmentHierarchicalCNNOptions& o)
    : num_filters(o.num_filters), num_levels(o.num_levels), kernel_size(o.kernel_size) {
  require_odd_kernel("FragmentHierarchicalCNN", kernel_size);
  if (num_levels < 1) throw ValueError(fmt::format("FragmentHierarchicalCNN needs at least one level, got {}", num_levels));
  register_input_stage(*this, o);
  hierarchical_layers = register_module("hierarchical_layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < num_levels; ++i) {
    auto level = conv_level(i == 0 ? o.embedding_dim : num_filters, num_filters, kernel_size, o.dropout);
    level_list_.push_back(level);
    hierarchical_layers->push_back(level);
  }
  fragment_head =
      register_module("fragment_head", FragmentPredictionHead(num_filters, head_options(o, {num_filters / 2, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentHierarchicalCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentHierarchicalCNN");
  auto mask = batch_mask(batch);
  auto x = embed(batch);
  for (auto& level : level_list_)
    x = times_mask(along_positions(x, [&](torch::Tensor c) { return level->forward(c); }), mask);
  return head_and_mask(fragment_head, dropout->forward(x), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentDilatedCNNImpl::FragmentDilatedCNNImpl(const FragmentDilatedCNNOptions& o)
    : num_filters(o.num_filters), num_layers(o.num_layers), kernel_size(o.kernel_size), dilation_rates(o.dilation_rates) {
  require_odd_kernel("FragmentDilatedCNN", kernel_size);
  if (dilation_rates.empty()) throw ValueError("FragmentDilatedCNN needs at least one dilation rate");
  register_input_stage(*this, o);
  input_projection =
      register_module("input_projection", torch::nn::Conv1d(torch::nn::Conv1dOptions(o.embedding_dim, num_filters, 1)));
  dilated_layers = register_module("dilated_layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < num_layers; ++i) {
    const auto d = dilation_rates[static_cast<std::size_t>(i) % dilation_rates.size()];
    auto layer = conv_level(num_filters, num_filters, kernel_size, o.dropout, d);
    layer_list_.push_back(layer);
    dilated_layers->push_back(layer);
  }
  fragment_head =
      register_module("fragment_head", FragmentPredictionHead(num_filters, head_options(o, {num_filters / 2, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentDilatedCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentDilatedCNN");
  auto mask = batch_mask(batch);
  auto x = times_mask(along_positions(embed(batch), [&](torch::Tensor c) { return input_projection->forward(c); }), mask);
  for (auto& layer : layer_list_)
    x = times_mask(along_positions(x, [&](torch::Tensor c) { return layer->forward(c); }), mask);
  return head_and_mask(fragment_head, dropout->forward(x), batch, mask);
}

// ---------------------------------------------------------------------------
// Ensembles

namespace {

template <typename Holder>
FragmentEnsembleMember member_of(Holder holder) {
  auto ptr = holder.ptr();
  return {ptr, ptr.get()};
}

const std::vector<std::string> ALL_KINDS = {"cnn",      "deep_cnn",      "bilstm",      "hybrid",
                                            "parallel", "attention_cnn", "transformer", "transformer_simple"};
const std::vector<std::string> GATED_KINDS = {"cnn", "bilstm", "transformer"};

template <typename Options>
Options with_shared(const FragmentFamilyOptions& shared) {
  Options o;
  static_cast<FragmentFamilyOptions&>(o) = shared;
  return o;
}

std::vector<FragmentEnsembleMember> build_members(torch::nn::ModuleList& list, std::int64_t n,
                                                  const std::vector<std::string>& kinds,
                                                  const FragmentFamilyOptions& shared,
                                                  const std::vector<std::string>& allowed, const char* owner) {
  if (n < 1) throw ValueError(fmt::format("{} needs at least one member, got {}", owner, n));
  if (kinds.empty()) throw ValueError(fmt::format("{} needs at least one model type", owner));
  std::vector<FragmentEnsembleMember> members;
  for (std::int64_t i = 0; i < n; ++i) {
    members.push_back(create_fragment_member(kinds[static_cast<std::size_t>(i) % kinds.size()], shared, allowed));
    list->push_back(members.back().module);
  }
  return members;
}

torch::Tensor stack_members(std::vector<FragmentEnsembleMember>& members, const TensorBatch& batch) {
  std::vector<torch::Tensor> outs;
  outs.reserve(members.size());
  for (auto& m : members) outs.push_back(m.network->forward(batch));
  return torch::stack(outs, 1);  // B x n x F x N x C x P
}

}  // namespace

FragmentEnsembleMember create_fragment_member(const std::string& kind, const FragmentFamilyOptions& shared,
                                              const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end())
    throw ValueError(fmt::format("Unknown model type: {}", kind));
  if (kind == "cnn") return member_of(FragmentCNN(with_shared<FragmentCNNOptions>(shared)));
  if (kind == "deep_cnn") {
    FragmentDeepCNNOptions o;
    o.vocab_size = shared.vocab_size;
    o.embedding_dim = shared.embedding_dim;
    o.dropout = shared.dropout;
    o.max_seq_length = shared.max_seq_length;
    o.mod_encoding_dim = shared.mod_encoding_dim;
    o.n_frag_types = shared.n_frag_types;
    o.n_loss_types = shared.n_loss_types;
    o.max_charge = shared.max_charge;
    o.max_precursor_charge = shared.max_precursor_charge;
    return member_of(FragmentDeepCNN(o));
  }
  if (kind == "bilstm") {
    FragmentBiLSTMOptions o;
    o.vocab_size = shared.vocab_size;
    o.embedding_dim = shared.embedding_dim;
    o.dropout = shared.dropout;
    o.max_seq_length = shared.max_seq_length;
    o.mod_encoding_dim = shared.mod_encoding_dim;
    o.n_frag_types = shared.n_frag_types;
    o.n_loss_types = shared.n_loss_types;
    o.max_charge = shared.max_charge;
    o.max_precursor_charge = shared.max_precursor_charge;
    return member_of(FragmentBiLSTM(o));
  }
  if (kind == "hybrid") return member_of(FragmentHybridCNNRNN(with_shared<FragmentHybridCNNRNNOptions>(shared)));
  if (kind == "parallel") return member_of(FragmentParallelCNNRNN(with_shared<FragmentParallelCNNRNNOptions>(shared)));
  if (kind == "attention_cnn") return member_of(FragmentAttentionCNN(with_shared<FragmentAttentionCNNOptions>(shared)));
  if (kind == "transformer") {
    auto o = with_shared<FragmentTransformerOptions>(shared);
    o.d_model = shared.embedding_dim;
    return member_of(FragmentTransformer(o));
  }
  auto o = with_shared<FragmentTransformerSimpleOptions>(shared);  // "transformer_simple"
  o.d_model = shared.embedding_dim;
  return member_of(FragmentTransformerSimple(o));
}

FragmentEnsembleModelImpl::FragmentEnsembleModelImpl(const FragmentEnsembleModelOptions& o)
    : ensemble_method(o.ensemble_method),
      n_models(o.n_models),
      model_types(o.model_types),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge) {
  if (ensemble_method != "averaged" && ensemble_method != "weighted" && ensemble_method != "stacked")
    throw ValueError(fmt::format("Unknown ensemble method: {}", ensemble_method));
  models = register_module("models", torch::nn::ModuleList());
  members = build_members(models, n_models, model_types, o, ALL_KINDS, "FragmentEnsembleModel");
  if (ensemble_method == "weighted") {
    ensemble_weights = register_parameter("ensemble_weights", torch::full({n_models}, 1.0 / static_cast<double>(n_models)));
  } else if (ensemble_method == "stacked") {
    const auto heads = n_frag_types * n_loss_types * max_charge;
    stacking_layer = register_module(
        "stacking_layer",
        torch::nn::Sequential(torch::nn::Linear(n_models * heads, 256), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                              torch::nn::Linear(256, 128), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                              torch::nn::Linear(128, heads)));
  }
  init_weights(*this);
}

torch::Tensor FragmentEnsembleModelImpl::forward(const TensorBatch& batch) {
  auto outs = stack_members(members, batch);  // B x n x F x N x C x P
  if (ensemble_method == "averaged") return outs.mean(1);
  if (ensemble_method == "weighted") {
    auto w = torch::softmax(ensemble_weights, 0).to(outs.scalar_type());
    return (outs * w.view({1, n_models, 1, 1, 1, 1})).sum(1);
  }
  // "stacked": per position, the members' values in the order member, type,
  // loss, charge go through the stacking layer.
  const auto b = outs.size(0), positions = outs.size(5);
  auto per_position = outs.permute({0, 5, 1, 2, 3, 4}).reshape({b, positions, -1});
  auto stacked = stacking_layer->forward(per_position);  // B x P x O
  return stacked.reshape({b, positions, n_frag_types, n_loss_types, max_charge}).permute({0, 2, 3, 4, 1}).contiguous();
}

FragmentDynamicEnsembleModelImpl::FragmentDynamicEnsembleModelImpl(const FragmentDynamicEnsembleModelOptions& o)
    : num_models(o.num_models), model_types(o.model_types) {
  models = register_module("models", torch::nn::ModuleList());
  members = build_members(models, num_models, model_types, o, GATED_KINDS, "FragmentDynamicEnsembleModel");
  const auto g = o.gating_hidden_dim;
  gating_network = register_module(
      "gating_network",
      torch::nn::Sequential(torch::nn::Linear(o.embedding_dim + 5, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, num_models)));
  aa_embedding = register_module(
      "aa_embedding",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(o.vocab_size, o.embedding_dim).padding_idx(0)));
  init_weights(*this);
}

torch::Tensor FragmentDynamicEnsembleModelImpl::gate(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  auto mask = optional_batch_entry(batch, "sequence_masks");
  auto embedded = masked_mean(aa_embedding->forward(aa), mask);  // B x E
  auto features = sequence_features(aa, mask).to(embedded.scalar_type());
  return torch::softmax(gating_network->forward(torch::cat({embedded, features}, 1)), 1);
}

torch::Tensor FragmentDynamicEnsembleModelImpl::forward(const TensorBatch& batch) {
  auto weights = gate(batch);                 // B x n
  auto outs = stack_members(members, batch);  // B x n x F x N x C x P
  return (outs * weights.to(outs.scalar_type()).view({outs.size(0), num_models, 1, 1, 1, 1})).sum(1);
}

FragmentBootstrapEnsembleModelImpl::FragmentBootstrapEnsembleModelImpl(const FragmentBootstrapEnsembleModelOptions& o)
    : num_models(o.num_models), model_type(o.model_type) {
  if (num_models < 2)
    throw ValueError(fmt::format("FragmentBootstrapEnsembleModel needs at least 2 members to estimate a spread, got {}",
                                 num_models));
  models = register_module("models", torch::nn::ModuleList());
  members = build_members(models, num_models, {model_type}, o, GATED_KINDS, "FragmentBootstrapEnsembleModel");
  init_weights(*this);
}

torch::Tensor FragmentBootstrapEnsembleModelImpl::member_outputs(const TensorBatch& batch) {
  return stack_members(members, batch);
}

torch::Tensor FragmentBootstrapEnsembleModelImpl::forward(const TensorBatch& batch) {
  return member_outputs(batch).mean(1);
}

std::pair<torch::Tensor, torch::Tensor> FragmentBootstrapEnsembleModelImpl::predict_with_uncertainty(
    const TensorBatch& batch) {
  auto outs = member_outputs(batch);
  return {outs.mean(1), outs.std(1, /*unbiased=*/true)};
}

}  // namespace karvost::spectro
