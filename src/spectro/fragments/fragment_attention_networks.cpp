/*
 * Builds and runs networks that turn a batch of token codes into values per fragment type, loss
 * type, charge and position. Two of them pass token features, energies and charges to a
 * FragmentPredictionHead; the others add energy and charge to the embeddings, shorten the sequence
 * with a convolution and run one small head per combination. Constructors register each repeated
 * layer in a LibTorch container and keep a typed handle to the same module in a vector, which
 * forward iterates. Each forward checks the width first and ends in apply_four_window_mask.
 */
#include "spectro/fragments/fragment_attention_networks.h"

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::spectro {

namespace {

// Code 0 is the padding code: LibTorch zeroes row 0 when the table is built and gives it no
// gradient.
torch::nn::Embedding padded_embedding(std::int64_t rows, std::int64_t width) {
  return torch::nn::Embedding(torch::nn::EmbeddingOptions(rows, width).padding_idx(0));
}

// The forwards ask for 4 tokens. In the networks with a dim_reducer a shorter input would not fill
// its width-4 kernel, and LibTorch would fail there without naming the network.
void require_width(const char* owner, std::int64_t width, std::int64_t at_least) {
  if (width < at_least)
    throw ValueError(fmt::format("{} needs an encoded width of at least {}, got {}", owner, at_least, width));
}

// A width equal to `rows` is accepted, because positions count from 0: 32 tokens use rows 0 to 31
// of a 32-row table.
void require_positions(const char* owner, std::int64_t width, std::int64_t rows) {
  if (width > rows)
    throw ValueError(fmt::format("{} holds a position table of {} positions, the batch has width {}", owner, rows,
                                 width));
}

// Collision energy (one feature through `ce`) and charge (clamped, looked
// up in `charges`) features, B x 1 x width, the same at every position.
torch::Tensor energy_and_charge(torch::nn::Linear& ce, torch::nn::Embedding& charges, const TensorBatch& batch,
                                std::int64_t max_precursor_charge, torch::ScalarType type) {
  const auto& energies = batch_entry(batch, "collision_energies");
  const auto& precursor = batch_entry(batch, "precursor_charges");
  // The linear layer takes one input feature, so the B energies become a B x 1 column. The reshape
  // fails if the batch does not hold exactly one energy per row.
  auto e = ce->forward(energies.to(type).reshape({energies.size(0), 1}));
  // The callers size `charges` with max_precursor_charge + 1 rows, so max_precursor_charge is the
  // highest index the lookup accepts.
  auto c = charges->forward(clamp_charges(precursor, max_precursor_charge)).to(type);
  return (e + c).unsqueeze(1);
}

}  // namespace

// Appends one head per combination, with charge running fastest: head (f, m, c) lands at index (f
// * n_loss_types + m) * max_charge + c, so with 2 loss types and 3 charges, (1, 0, 2) is number 8.
// run_linear_fragment_heads relies on this order, so `heads` must be empty on entry. `dict` makes
// the parameters visible to the owning module under their keys. The closing sigmoid keeps values
// between 0 and 1.
void make_linear_fragment_heads(torch::nn::ModuleDict& dict, std::vector<torch::nn::Sequential>& heads,
                                std::int64_t width, std::int64_t hidden, double dropout, std::int64_t n_frag_types,
                                std::int64_t n_loss_types, std::int64_t max_charge) {
  for (std::int64_t f = 0; f < n_frag_types; ++f)
    for (std::int64_t m = 0; m < n_loss_types; ++m)
      for (std::int64_t c = 0; c < max_charge; ++c) {
        torch::nn::Sequential head(torch::nn::Linear(width, hidden), torch::nn::ReLU(), torch::nn::Dropout(dropout),
                                   torch::nn::Linear(hidden, 1), torch::nn::Sigmoid());
        dict->update({{fragment_head_key(f, m, c), head.ptr()}});
        heads.push_back(head);
      }
}

// `x` is B x P x width. Stacking gives B x heads x P, and the reshape splits the head axis without
// moving data, so the counts must be those the heads were made with. For 2 fragment types, 1 loss
// type and 3 charges, 6 planes become 2 x 1 x 3.
torch::Tensor run_linear_fragment_heads(std::vector<torch::nn::Sequential>& heads, const torch::Tensor& x,
                                        std::int64_t n_frag_types, std::int64_t n_loss_types,
                                        std::int64_t max_charge) {
  std::vector<torch::Tensor> planes;
  planes.reserve(heads.size());
  for (auto& head : heads) planes.push_back(head->forward(x).squeeze(-1));  // B x P
  return torch::stack(planes, 1).reshape({x.size(0), n_frag_types, n_loss_types, max_charge, x.size(1)});
}

// ---------------------------------------------------------------------------

FragmentAttentionCNNImpl::FragmentAttentionCNNImpl(const FragmentAttentionCNNOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      n_filters(o.n_filters),
      kernel_sizes(o.kernel_sizes),
      n_attention_heads(o.n_attention_heads),
      n_attention_layers(o.n_attention_layers),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge) {
  require_kernels("FragmentAttentionCNN", kernel_sizes);
  const auto e = embedding_dim;
  aa_embedding = register_module("aa_embedding", padded_embedding(vocab_size, e));
  if (o.mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, e));
  input_layer_norm = register_module("input_layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({e})));
  convs = register_module("convs", torch::nn::ModuleList());
  batch_norms = register_module("batch_norms", torch::nn::ModuleList());
  add_parallel_convs(convs, conv_list_, batch_norms, norm_list_, e, n_filters, kernel_sizes);
  // The branches are joined on the channel axis, so 3 kernel sizes with 64 filters each give 192
  // input features.
  cnn_projection = register_module(
      "cnn_projection", torch::nn::Linear(n_filters * static_cast<std::int64_t>(kernel_sizes.size()), e));
  attention_layers = register_module("attention_layers", torch::nn::ModuleList());
  for (std::int64_t i = 0; i < n_attention_layers; ++i) {
    // LibTorch requires the embedding width to be divisible by the number of heads. Pushing the
    // stored handle, not a new module, makes training and weight loading act on the layer that
    // forward runs.
    attention_list_.emplace_back(torch::nn::MultiheadAttentionOptions(e, n_attention_heads).dropout(o.dropout));
    attention_layers->push_back(attention_list_.back());
  }
  fragment_head = register_module("fragment_head", FragmentPredictionHead(e, fragment_head_options(o, {256, 128})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  // Stays after the last registration, since only then does the module passed in have all its
  // children.
  init_weights(*this);
}

torch::Tensor FragmentAttentionCNNImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  require_width("FragmentAttentionCNN", aa.size(1), 4);
  auto mask = optional_batch_entry(batch, "sequence_masks");
  // Without a given mask, non-zero codes count as real tokens: 5 7 0 0 gives true true false
  // false. From here on the mask is defined.
  mask = mask.defined() ? mask.to(torch::kBool) : aa.ne(0);
  auto x = get_embeddings_with_modifications(aa, optional_batch_entry(batch, "mod_encodings"), aa_embedding,
                                             mod_projection, input_layer_norm);
  auto channels = x.transpose(1, 2);  // B x E x L
  // B x 1 x L, so it broadcasts over the channels. Kernels reaching from real tokens into padding,
  // and layer biases, can leave non-zero features there; the product clears them before the
  // branches are mixed.
  auto channel_mask = mask.to(x.scalar_type()).unsqueeze(1);
  std::vector<torch::Tensor> branches;
  for (std::size_t i = 0; i < conv_list_.size(); ++i)
    branches.push_back(torch::relu(norm_list_[i]->forward(conv_list_[i]->forward(channels))) * channel_mask);
  x = cnn_projection->forward(torch::cat(branches, 1).transpose(1, 2));  // B x L x E
  // Residual step: each layer's result is added to its own input, so the shape stays B x L x E.
  for (auto& attention : attention_list_) x = x + batch_self_attention(attention, x, mask);
  x = dropout->forward(x);
  auto out = fragment_head->forward(x, batch_entry(batch, "collision_energies"),
                                    batch_entry(batch, "precursor_charges"));
  return apply_four_window_mask(out, mask);
}

// ---------------------------------------------------------------------------

FragmentTransformerSimpleImpl::FragmentTransformerSimpleImpl(const FragmentTransformerSimpleOptions& o)
    : vocab_size(o.vocab_size),
      d_model(o.d_model),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge),
      positions(o.max_seq_length + 2) {
  aa_embedding = register_module("aa_embedding", padded_embedding(vocab_size, d_model));
  if (o.mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, d_model));
  layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model})));
  // The table has max_seq_length + 2 rows, and forward checks the batch width against that number,
  // so a maximum of 30 admits 32 tokens.
  pos_embedding = register_module("pos_embedding", torch::nn::Embedding(positions, d_model));
  transformer_encoder = register_module(
      "transformer_encoder", make_transformer_encoder(d_model, o.n_heads, o.n_layers, o.dim_ff, o.dropout));
  // The hidden widths follow d_model by integer division: 256 gives 128 and 64.
  fragment_head = register_module("fragment_head",
                                  FragmentPredictionHead(d_model, fragment_head_options(o, {d_model / 2, d_model / 4})));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  init_weights(*this);
}

torch::Tensor FragmentTransformerSimpleImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  const auto width = aa.size(1);
  require_width("FragmentTransformerSimple", width, 4);
  require_positions("FragmentTransformerSimple", width, positions);
  // May stay undefined; unlike FragmentAttentionCNN, this network derives no mask from the codes
  // and passes the tensor on as it is.
  auto mask = optional_batch_entry(batch, "sequence_masks");
  auto x = aa_embedding->forward(aa) +
           pos_embedding->forward(torch::arange(width, torch::TensorOptions().dtype(torch::kLong).device(aa.device())))
               .unsqueeze(0);
  auto mods = optional_batch_entry(batch, "mod_encodings");
  // Modifications count only when the batch has them and the network was built with a projection;
  // with mod_encoding_dim 0 they are ignored.
  if (mods.defined() && !mod_projection.is_empty()) x = x + mod_projection->forward(mods.to(x.scalar_type()));
  x = layer_norm->forward(x);
  x = batch_transformer_encoder(transformer_encoder, x, mask);
  x = dropout->forward(x);
  auto out = fragment_head->forward(x, batch_entry(batch, "collision_energies"),
                                    batch_entry(batch, "precursor_charges"));
  return apply_four_window_mask(out, mask);
}

// ---------------------------------------------------------------------------

FragmentCNNImpl::FragmentCNNImpl(const FragmentCNNOptions& o)
    : n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge) {
  require_kernels("FragmentCNN", o.kernel_sizes);
  const auto e = o.embedding_dim;
  // Channel count after joining one branch per kernel size. It is also the input width of the
  // heads, whose hidden layer has half of it.
  const auto t = o.num_filters * static_cast<std::int64_t>(o.kernel_sizes.size());
  aa_embedding = register_module("aa_embedding", padded_embedding(o.vocab_size, e));
  if (o.mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, e));
  ce_projection = register_module("ce_projection", torch::nn::Linear(1, e));
  charge_embedding = register_module("charge_embedding", torch::nn::Embedding(max_precursor_charge + 1, e));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  conv_layers = register_module("conv_layers", torch::nn::ModuleList());
  for (auto k : o.kernel_sizes) {
    conv_list_.push_back(same_conv(e, o.num_filters, k));
    conv_layers->push_back(conv_list_.back());
  }
  // Kernel 4 with stride 1 and no padding: L tokens give L - 3 outputs, so 10 become 7, and output
  // p covers tokens p to p + 3.
  dim_reducer = register_module("dim_reducer", torch::nn::Conv1d(torch::nn::Conv1dOptions(t, t, 4)));
  fragment_predictors = register_module("fragment_predictors", torch::nn::ModuleDict());
  make_linear_fragment_heads(fragment_predictors, heads_, t, t / 2, o.dropout, n_frag_types, n_loss_types,
                             max_charge);
}

torch::Tensor FragmentCNNImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  require_width("FragmentCNN", aa.size(1), 4);
  auto x = aa_embedding->forward(aa);
  auto mods = optional_batch_entry(batch, "mod_encodings");
  if (mods.defined() && !mod_projection.is_empty()) x = x + mod_projection->forward(mods.to(x.scalar_type()));
  x = x + energy_and_charge(ce_projection, charge_embedding, batch, max_precursor_charge, x.scalar_type());
  x = dropout->forward(x).transpose(1, 2);  // B x E x L
  std::vector<torch::Tensor> branches;
  // Every branch must keep the length L, because the concatenation on the channel axis below needs
  // equal lengths.
  for (auto& conv : conv_list_) branches.push_back(torch::relu(conv->forward(x)));
  auto reduced = dim_reducer->forward(torch::cat(branches, 1)).transpose(1, 2);  // B x (L - 3) x T
  auto out = run_linear_fragment_heads(heads_, reduced, n_frag_types, n_loss_types, max_charge);
  return apply_four_window_mask(out, optional_batch_entry(batch, "sequence_masks"));
}

// ---------------------------------------------------------------------------

FragmentTransformerImpl::FragmentTransformerImpl(const FragmentTransformerOptions& o)
    : d_model(o.d_model),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge),
      max_seq_length(o.max_seq_length) {
  aa_embedding = register_module("aa_embedding", padded_embedding(o.vocab_size, d_model));
  position_embedding = register_module("position_embedding", torch::nn::Embedding(max_seq_length + 2, d_model));
  if (o.mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, d_model));
  ce_projection = register_module("ce_projection", torch::nn::Linear(1, d_model));
  charge_embedding = register_module("charge_embedding", torch::nn::Embedding(max_precursor_charge + 1, d_model));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({d_model})));
  transformer =
      register_module("transformer", make_transformer_encoder(d_model, o.n_heads, o.n_layers, o.d_ff, o.dropout));
  dim_reducer = register_module("dim_reducer", torch::nn::Conv1d(torch::nn::Conv1dOptions(d_model, d_model, 4)));
  fragment_predictors = register_module("fragment_predictors", torch::nn::ModuleDict());
  make_linear_fragment_heads(fragment_predictors, heads_, d_model, d_model / 2, o.dropout, n_frag_types,
                             n_loss_types, max_charge);
}

torch::Tensor FragmentTransformerImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  const auto b = aa.size(0), width = aa.size(1);
  // This forward also serves the derived class, told apart by its defined global_token, so that
  // width errors name the right network.
  const char* owner = global_token.defined() ? "FragmentTransformerWithGlobalContext" : "FragmentTransformer";
  require_width(owner, width, 4);
  require_positions(owner, width, max_seq_length + 2);
  // Positions are added before the global token is put in front, so that token gets no position
  // and the table needs no extra row for it.
  auto x = aa_embedding->forward(aa) +
           position_embedding
               ->forward(torch::arange(width, torch::TensorOptions().dtype(torch::kLong).device(aa.device())))
               .unsqueeze(0);
  auto mods = optional_batch_entry(batch, "mod_encodings");
  if (mods.defined() && !mod_projection.is_empty()) x = x + mod_projection->forward(mods.to(x.scalar_type()));
  x = x + energy_and_charge(ce_projection, charge_embedding, batch, max_precursor_charge, x.scalar_type());
  auto mask = optional_batch_entry(batch, "sequence_masks");
  // Kept apart from `mask`: the encoder's keys may grow by one column for the global token, while
  // the final output mask must keep the token width L.
  auto keys = mask.defined() ? mask.to(torch::kBool) : torch::Tensor();
  if (global_token.defined()) {
    x = torch::cat({global_token.to(x.scalar_type()).expand({b, 1, d_model}), x}, 1);
    // The new column is true, so the global token can be attended to in every row: true true false
    // becomes true true true false. keys.options() keeps it boolean and on the same device.
    if (keys.defined()) keys = torch::cat({torch::ones({b, 1}, keys.options()), keys}, 1);
  }
  x = layer_norm->forward(dropout->forward(x));
  x = batch_transformer_encoder(transformer, x, keys);
  // Drops index 0, the global token, so the convolution again sees L positions and yields L - 3
  // outputs; otherwise the first window would include it.
  if (global_token.defined()) x = x.slice(1, 1);
  auto reduced = dim_reducer->forward(x.transpose(1, 2)).transpose(1, 2);  // B x (L - 3) x d_model
  auto out = run_linear_fragment_heads(heads_, reduced, n_frag_types, n_loss_types, max_charge);
  return apply_four_window_mask(out, mask);
}

// The base constructor builds the whole network; defining the parameter afterwards is what
// switches the inherited forward to its global-token path. The 1 x 1 x d_model shape lets forward
// expand it over the batch. It adds "global_token" to the named parameters, so weights of the base
// network lack one entry under strict loading.
FragmentTransformerWithGlobalContextImpl::FragmentTransformerWithGlobalContextImpl(
    const FragmentTransformerOptions& options)
    : FragmentTransformerImpl(options) {
  global_token = register_parameter("global_token", torch::randn({1, 1, d_model}));
}

}  // namespace karvost::spectro
