/*
 * Builds the composite fragment networks and the ensembles that combine several of them. The
 * single networks share one pattern: check the options, register the input stage and their own
 * layers, then in forward embed the batch, extract features at the original width and finish with
 * the common head and mask. The ensembles create their members through one factory, stack the
 * members' outputs along a new axis 1 and reduce that axis by a mean, learned weights, a stacking
 * layer or a per-peptide gate. Stacking works only if the members agree on output shape, which is
 * why the shared settings are copied into each of them.
 */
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

// Called first in the forward methods of the single networks, so a batch that is too narrow fails
// with the network's name instead of an error from inside a convolution. Width 4 is the smallest
// that leaves a position after a window of four.
void require_width(const TensorBatch& batch, const char* owner) {
  const auto width = batch_entry(batch, "aa_encodings").size(1);
  if (width < 4) throw ValueError(fmt::format("{} needs an encoded width of at least 4, got {}", owner, width));
}

// Shared last step of the single networks. Callers apply dropout to the features beforehand, and
// the features keep the input width, while the mask passed on still has one entry per input
// position.
torch::Tensor head_and_mask(FragmentPredictionHead& head, const torch::Tensor& features, const TensorBatch& batch,
                            const torch::Tensor& mask) {
  auto out = head->forward(features, batch_entry(batch, "collision_energies"), batch_entry(batch, "precursor_charges"));
  return apply_four_window_mask(out, mask);
}

}  // namespace

// ---------------------------------------------------------------------------
// Input stage

void FragmentInputStage::register_input_stage(torch::nn::Module& owner, const FragmentFamilyOptions& o) {
  // The layers are registered on the owning network, so their weights appear directly under its
  // own names; the holders kept here refer to the same modules that embed uses later.
  aa_embedding = owner.register_module(
      "aa_embedding",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(o.vocab_size, o.embedding_dim).padding_idx(0)));
  // With mod_encoding_dim at 0 or below no projection is registered, and the checkpoint then has
  // no weights for it.
  if (o.mod_encoding_dim > 0)
    mod_projection = owner.register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, o.embedding_dim));
  input_layer_norm =
      owner.register_module("input_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({o.embedding_dim})));
}

// A batch without "mod_encodings" passes an undefined tensor on; only "aa_encodings" is fetched as
// a required entry.
torch::Tensor FragmentInputStage::embed(const TensorBatch& batch) {
  return get_embeddings_with_modifications(batch_entry(batch, "aa_encodings"),
                                           optional_batch_entry(batch, "mod_encodings"), aa_embedding, mod_projection,
                                           input_layer_norm);
}

// Returns an undefined tensor when the batch has no mask, rather than deriving one from the codes
// as FragmentBiLSTM does. The helpers that receive the result therefore have to handle both cases.
torch::Tensor FragmentInputStage::batch_mask(const TensorBatch& batch) {
  auto mask = optional_batch_entry(batch, "sequence_masks");
  return mask.defined() ? mask.to(torch::kBool) : mask;
}

// ---------------------------------------------------------------------------

FragmentHybridCNNRNNImpl::FragmentHybridCNNRNNImpl(const FragmentHybridCNNRNNOptions& o)
    : cnn_filters(o.cnn_filters), rnn_hidden_dim(o.rnn_hidden_dim), rnn_type(o.rnn_type), use_attention(o.use_attention) {
  // Checked before anything is registered; the comparison is case-sensitive, so "gru" is rejected.
  if (rnn_type != "GRU" && rnn_type != "LSTM") throw ValueError(fmt::format("Unknown RNN type: {}", rnn_type));
  require_odd_kernel("FragmentHybridCNNRNN", o.cnn_kernel_size);
  register_input_stage(*this, o);
  conv1 = register_module("conv1", same_conv(o.embedding_dim, cnn_filters, o.cnn_kernel_size));
  bn1 = register_module("bn1", torch::nn::BatchNorm1d(cnn_filters));
  conv2 = register_module("conv2", same_conv(cnn_filters, cnn_filters, o.cnn_kernel_size));
  bn2 = register_module("bn2", torch::nn::BatchNorm1d(cnn_filters));
  // The recurrent layer reads the second convolution's output, hence cnn_filters as its input
  // width. The gru and lstm holders are both passed so that rnn_type can decide which is filled.
  register_rnn(*this, rnn_type, cnn_filters, rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  if (use_attention) attention = register_module("attention", SelfAttention(2 * rnn_hidden_dim));
  // The recurrent output joins two directions, so the head takes 2 * rnn_hidden_dim features.
  fragment_head = register_module("fragment_head", FragmentPredictionHead(2 * rnn_hidden_dim, fragment_head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  // Comes after the last registration, because a module added later could not be reached through
  // *this at this point.
  init_weights(*this);
}

torch::Tensor FragmentHybridCNNRNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentHybridCNNRNN");
  auto mask = batch_mask(batch);
  // Conv1d expects channels before positions while the embedding has features last, so the lambda
  // has to receive and return the channel-first layout. Odd kernels keep the width unchanged.
  auto x = along_positions(embed(batch), [&](torch::Tensor c) {
    c = torch::relu(bn1->forward(conv1->forward(c)));
    return torch::relu(bn2->forward(conv2->forward(c)));
  });
  // The convolutions let residues near the end spill into padded positions, so these are cleared
  // again before the recurrent pass.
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
  // Fills the registered lists and the typed vectors together; forward uses the vectors, so a
  // layer added to only one side would be either unsaved or unused.
  add_parallel_convs(cnn_convs, conv_list_, cnn_bns, norm_list_, o.embedding_dim, cnn_filters, cnn_kernel_sizes);
  register_rnn(*this, rnn_type, o.embedding_dim, rnn_hidden_dim, o.rnn_layers, o.dropout, gru, lstm);
  // One block of cnn_filters per kernel plus both recurrent directions. For example, three kernels
  // of 64 filters and a hidden size of 128 give 3 * 64 + 2 * 128 = 448 features.
  const auto width = cnn_filters * static_cast<std::int64_t>(cnn_kernel_sizes.size()) + 2 * rnn_hidden_dim;
  fragment_head = register_module("fragment_head", FragmentPredictionHead(width, fragment_head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentParallelCNNRNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentParallelCNNRNN");
  auto mask = batch_mask(batch);
  auto x = embed(batch);
  // Both paths start from the same embedding: the recurrent layer reads x directly, not the
  // convolutions' output.
  auto parts = parallel_conv_features(conv_list_, norm_list_, x);
  // The loop variable is a reference, so the masked tensor replaces the entry in parts.
  for (auto& part : parts) part = times_mask(part, mask);
  // The recurrent features go last. The head's learned weights are tied to this column order, so
  // changing it would make saved weights meaningless without any shape error.
  parts.push_back(std::get<0>(run_recurrent(gru, lstm, x, mask)));
  return head_and_mask(fragment_head, dropout->forward(torch::cat(parts, -1)), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentMultiScaleCNNImpl::FragmentMultiScaleCNNImpl(const FragmentMultiScaleCNNOptions& o)
    : num_filters(o.num_filters), kernel_sizes(o.kernel_sizes), pooling_type(o.pooling_type) {
  // Tested before the general check so that "both" gets a message explaining why it cannot work
  // here, not the one for unknown text.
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
  branch_list_ = add_scale_branches(scale_branches, o.embedding_dim, num_filters, kernel_sizes, o.dropout);
  // The branches are concatenated, so each kernel size adds num_filters features: four kernels of
  // 64 filters give 256.
  const auto width = num_filters * static_cast<std::int64_t>(kernel_sizes.size());
  fragment_head = register_module("fragment_head", FragmentPredictionHead(width, fragment_head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentMultiScaleCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentMultiScaleCNN");
  auto mask = batch_mask(batch);
  // The branches keep every position, which lets their outputs be joined along the feature axis
  // and still match the mask.
  auto parts = masked_branches(branch_list_, embed(batch), mask);
  return head_and_mask(fragment_head, dropout->forward(torch::cat(parts, -1)), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentHierarchicalCNNImpl::FragmentHierarchicalCNNImpl(const FragmentHierarchicalCNNOptions& o)
    : num_filters(o.num_filters), num_levels(o.num_levels), kernel_size(o.kernel_size) {
  require_odd_kernel("FragmentHierarchicalCNN", kernel_size);
  // Without a level the features would keep embedding_dim columns, whereas the head is built for
  // num_filters.
  if (num_levels < 1) throw ValueError(fmt::format("FragmentHierarchicalCNN needs at least one level, got {}", num_levels));
  register_input_stage(*this, o);
  hierarchical_layers = register_module("hierarchical_layers", torch::nn::ModuleList());
  level_list_ =
      add_hierarchical_levels(hierarchical_layers, o.embedding_dim, num_filters, num_levels, kernel_size, o.dropout);
  // The first hidden width follows num_filters by integer division, so 256 filters give hidden
  // layers of 128 and 128.
  fragment_head =
      register_module("fragment_head", FragmentPredictionHead(num_filters, fragment_head_options(o, {num_filters / 2, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentHierarchicalCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentHierarchicalCNN");
  auto mask = batch_mask(batch);
  // The levels run in sequence, each on the previous one's output, so only the last result with
  // num_filters columns reaches the head.
  auto x = masked_levels(level_list_, embed(batch), mask);
  return head_and_mask(fragment_head, dropout->forward(x), batch, mask);
}

// ---------------------------------------------------------------------------

FragmentDilatedCNNImpl::FragmentDilatedCNNImpl(const FragmentDilatedCNNOptions& o)
    : num_filters(o.num_filters), num_layers(o.num_layers), kernel_size(o.kernel_size), dilation_rates(o.dilation_rates) {
  require_odd_kernel("FragmentDilatedCNN", kernel_size);
  // The layers take their dilation from this list, so an empty one leaves nothing to choose from.
  if (dilation_rates.empty()) throw ValueError("FragmentDilatedCNN needs at least one dilation rate");
  register_input_stage(*this, o);
  // A kernel of 1 changes the feature count from embedding_dim to num_filters without mixing
  // neighbouring positions.
  input_projection =
      register_module("input_projection", torch::nn::Conv1d(torch::nn::Conv1dOptions(o.embedding_dim, num_filters, 1)));
  dilated_layers = register_module("dilated_layers", torch::nn::ModuleList());
  layer_list_ = add_dilated_levels(dilated_layers, num_filters, num_layers, kernel_size, dilation_rates, o.dropout);
  fragment_head =
      register_module("fragment_head", FragmentPredictionHead(num_filters, fragment_head_options(o, {num_filters / 2, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentDilatedCNNImpl::forward(const TensorBatch& batch) {
  require_width(batch, "FragmentDilatedCNN");
  auto mask = batch_mask(batch);
  // The projection has a bias, so even zero vectors at padded positions come out non-zero; masking
  // here keeps them from leaking into the dilated layers.
  auto x = times_mask(along_positions(embed(batch), [&](torch::Tensor c) { return input_projection->forward(c); }), mask);
  x = masked_levels(layer_list_, x, mask);
  return head_and_mask(fragment_head, dropout->forward(x), batch, mask);
}

// ---------------------------------------------------------------------------
// Ensembles

namespace {

// Names accepted by FragmentEnsembleModel. A new kind needs an entry here and a branch in
// create_fragment_member, since the factory's last branch takes any allowed name that is left
// over.
const std::vector<std::string> ALL_KINDS = {"cnn",      "deep_cnn",      "bilstm",      "hybrid",
                                            "parallel", "attention_cnn", "transformer", "transformer_simple"};
// The narrower choice for the dynamic and bootstrap ensembles; a kind outside it is refused there
// even though the factory can build it.
const std::vector<std::string> GATED_KINDS = {"cnn", "bilstm", "transformer"};

// Members of the kinds (member i of kinds[i mod their count]), each with
// the shared settings.
std::vector<FragmentEnsembleMember> make_members(torch::nn::ModuleList& list, std::int64_t n,
                                                  const std::vector<std::string>& kinds,
                                                  const FragmentFamilyOptions& shared,
                                                  const std::vector<std::string>& allowed, const char* owner) {
  // For kinds "cnn" and "bilstm" and n = 3, the members are cnn, bilstm, cnn. The lambda is called
  // with a kind and returns a newly built network, so two members of the same kind do not share
  // weights.
  return build_members<BatchFragmentNetwork>(list, n, kinds, owner, "member", [&](const std::string& kind) {
    return create_fragment_member(kind, shared, allowed);
  });
}

}  // namespace

// Turns a kind name into a network that carries the ensemble's shared settings, with the allowed
// list checked before the name is matched. Settings that belong to one kind only, such as its
// layer counts, keep that kind's defaults.
FragmentEnsembleMember create_fragment_member(const std::string& kind, const FragmentFamilyOptions& shared,
                                              const std::vector<std::string>& allowed) {
  if (std::find(allowed.begin(), allowed.end(), kind) == allowed.end())
    throw ValueError(fmt::format("Unknown model type: {}", kind));
  using N = BatchFragmentNetwork;
  if (kind == "cnn") return member_of<N>(FragmentCNN(with_shared<FragmentCNNOptions>(shared)));
  // FragmentDeepCNNOptions does not derive from the family options, so the common fields are
  // copied by hand. A field added to the shared settings has to be added here as well;
  // num_filters, num_blocks and kernel_size keep their defaults.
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
    return member_of<N>(FragmentDeepCNN(o));
  }
  // Copied field by field for the same reason as "deep_cnn". hidden_dim and attention_type are
  // left alone, so these members use 256 and "bahdanau".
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
    return member_of<N>(FragmentBiLSTM(o));
  }
  if (kind == "hybrid") return member_of<N>(FragmentHybridCNNRNN(with_shared<FragmentHybridCNNRNNOptions>(shared)));
  if (kind == "parallel")
    return member_of<N>(FragmentParallelCNNRNN(with_shared<FragmentParallelCNNRNNOptions>(shared)));
  if (kind == "attention_cnn")
    return member_of<N>(FragmentAttentionCNN(with_shared<FragmentAttentionCNNOptions>(shared)));
  if (kind == "transformer") {
    // The transformers name their width d_model, so the shared embedding_dim has to be carried
    // over explicitly.
    auto o = with_shared<FragmentTransformerOptions>(shared);
    o.d_model = shared.embedding_dim;
    return member_of<N>(FragmentTransformer(o));
  }
  // Reached by elimination: the allowed check has already refused unknown names.
  auto o = with_shared<FragmentTransformerSimpleOptions>(shared);  // "transformer_simple"
  o.d_model = shared.embedding_dim;
  return member_of<N>(FragmentTransformerSimple(o));
}

FragmentEnsembleModelImpl::FragmentEnsembleModelImpl(const FragmentEnsembleModelOptions& o)
    : ensemble_method(o.ensemble_method),
      n_models(o.n_models),
      model_types(o.model_types),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge) {
  // Validated before the members are built, so a misspelt method fails without the cost of
  // creating them.
  if (ensemble_method != "averaged" && ensemble_method != "weighted" && ensemble_method != "stacked")
    throw ValueError(fmt::format("Unknown ensemble method: {}", ensemble_method));
  models = register_module("models", torch::nn::ModuleList());
  members = make_members(models, n_models, model_types, o, ALL_KINDS, "FragmentEnsembleModel");
  if (ensemble_method == "weighted") {
    // Equal entries become equal shares in forward: four models start from 0.25 each, and the
    // softmax again gives 0.25 each.
    ensemble_weights = register_parameter("ensemble_weights", torch::full({n_models}, 1.0 / static_cast<double>(n_models)));
  } else if (ensemble_method == "stacked") {
    // With 2 types, 3 losses and 3 charges there are 18 values per position, so four members feed
    // 72 inputs into the stacking layer and 18 come out.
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
    // The softmax keeps the shares positive and summing to 1 whatever values training gives the
    // raw parameters.
    auto w = torch::softmax(ensemble_weights, 0).to(outs.scalar_type());
    return (outs * w.view({1, n_models, 1, 1, 1, 1})).sum(1);
  }
  // "stacked": per position, the members' values in the order member, type,
  // loss, charge go through the stacking layer.
  const auto b = outs.size(0), positions = outs.size(5);
  // Moving positions to axis 1 lets the linear layers treat each position separately with the same
  // weights. With 18 values per member, member 1, type 0, loss 2, charge 1 lands in column 18 + 0
  // * 9 + 2 * 3 + 1 = 25.
  auto per_position = outs.permute({0, 5, 1, 2, 3, 4}).reshape({b, positions, -1});
  auto stacked = stacking_layer->forward(per_position);  // B x P x O
  // Undoes the flattening and moves positions back to the end; contiguous() copies the permuted
  // view so that callers may use view() on it.
  return stacked.reshape({b, positions, n_frag_types, n_loss_types, max_charge}).permute({0, 2, 3, 4, 1}).contiguous();
}

FragmentDynamicEnsembleModelImpl::FragmentDynamicEnsembleModelImpl(const FragmentDynamicEnsembleModelOptions& o)
    : num_models(o.num_models), model_types(o.model_types) {
  models = register_module("models", torch::nn::ModuleList());
  members = make_members(models, num_models, model_types, o, GATED_KINDS, "FragmentDynamicEnsembleModel");
  const auto g = o.gating_hidden_dim;
  // The input is the mean residue embedding plus the five values per peptide from
  // sequence_features, so changing that count means changing the 5 here. The last layer gives one
  // score per member.
  gating_network = register_module(
      "gating_network",
      torch::nn::Sequential(torch::nn::Linear(o.embedding_dim + 5, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, g), torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
                            torch::nn::Linear(g, num_models)));
  // The gate has its own residue table, separate from the members' embeddings, so its weights
  // train independently of theirs.
  aa_embedding = register_module(
      "aa_embedding",
      torch::nn::Embedding(torch::nn::EmbeddingOptions(o.vocab_size, o.embedding_dim).padding_idx(0)));
  init_weights(*this);
}

// Computes one row of member weights per peptide from its sequence alone: energy and precursor
// charge are not consulted. The softmax runs over axis 1, so each row sums to 1.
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
  // The weights are viewed as B x n x 1 x 1 x 1 x 1, so one peptide's weight for a member applies
  // to all of that member's types, losses, charges and positions.
  return (outs * weights.to(outs.scalar_type()).view({outs.size(0), num_models, 1, 1, 1, 1})).sum(1);
}

FragmentBootstrapEnsembleModelImpl::FragmentBootstrapEnsembleModelImpl(const FragmentBootstrapEnsembleModelOptions& o)
    : num_models(o.num_models), model_type(o.model_type) {
  // The unbiased deviation divides by n - 1, which would be zero for a single member and turn the
  // spread into NaN.
  if (num_models < 2)
    throw ValueError(fmt::format("FragmentBootstrapEnsembleModel needs at least 2 members to estimate a spread, got {}",
                                 num_models));
  models = register_module("models", torch::nn::ModuleList());
  // A list of one kind makes i mod 1 always 0, so the members share kind and settings and differ
  // in their weights alone.
  members = make_members(models, num_models, {model_type}, o, GATED_KINDS, "FragmentBootstrapEnsembleModel");
  init_weights(*this);
}

// Gives the unreduced B x n x ... stack, the common source for both the plain mean and the spread.
torch::Tensor FragmentBootstrapEnsembleModelImpl::member_outputs(const TensorBatch& batch) {
  return stack_members(members, batch);
}

torch::Tensor FragmentBootstrapEnsembleModelImpl::forward(const TensorBatch& batch) {
  return member_outputs(batch).mean(1);
}

std::pair<torch::Tensor, torch::Tensor> FragmentBootstrapEnsembleModelImpl::predict_with_uncertainty(
    const TensorBatch& batch) {
  // The members run once and both statistics come from that result, so they describe the same
  // predictions even when dropout is active. Members predicting 0.2, 0.4 and 0.6 give a mean of
  // 0.4 and a deviation of 0.2.
  auto outs = member_outputs(batch);
  return {outs.mean(1), outs.std(1, /*unbiased=*/true)};
}

}  // namespace karvost::spectro
