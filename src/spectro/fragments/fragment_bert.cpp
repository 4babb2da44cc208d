/*
 * Turns residue codes, modification features, precursor charge and collision energy into a grid of
 * fragment values by type, loss, charge and position. Both networks build a per-position embedding
 * and append the same metadata vector to every position. They encode the result and add back a
 * fifth of the encoder's input. A main head and a loss branch then yield channels that are joined,
 * trimmed of the leading positions and reshaped. The concatenated widths must add up to the
 * encoder width, and the order of channels must match the final reshape.
 */
#include "spectro/fragments/fragment_bert.h"

#include <cmath>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "spectro/common/config_args.h"

namespace karvost::spectro {

namespace {

// Repeats a per-sequence vector B x F at every position: B x L x F.
torch::Tensor repeat_per_position(const torch::Tensor& meta, std::int64_t length) {
  // Expand returns a view in which all positions share the same memory, so the result must not be
  // written in place; the callers' concatenation copies it.
  return meta.unsqueeze(1).expand({meta.size(0), length, meta.size(1)});
}

}  // namespace

// ---------------------------------------------------------------------------
// Embeddings
// ---------------------------------------------------------------------------

FragmentPositionalEncodingImpl::FragmentPositionalEncodingImpl(std::int64_t out_features,
                                                               std::int64_t max_len) {
  auto table = torch::zeros({max_len, out_features});
  auto position = torch::arange(max_len, torch::kFloat32).unsqueeze(1);
  auto even = torch::arange(0, out_features, 2, torch::kFloat32);
  // Frequencies fall geometrically from 1 in the first column pair towards 1 / max_len. With
  // max_len 200 and 248 features, the last pair uses about 1 / 192.
  auto div_term = torch::exp(even * (-std::log(static_cast<double>(max_len)) /
                                     static_cast<double>(out_features)));
  auto angles = position * div_term;  // max_len x ceil(out / 2)
  using torch::indexing::Slice;
  table.index_put_({Slice(), Slice(0, torch::indexing::None, 2)}, torch::sin(angles));
  // An odd width has one cosine column fewer than sine columns. For 5 features, angles has 3
  // columns, sines fill 0, 2 and 4, and cosines take the first 2 angles for columns 1 and 3.
  const auto n_odd = out_features / 2;
  table.index_put_({Slice(), Slice(1, torch::indexing::None, 2)},
                   torch::cos(angles.slice(1, 0, n_odd)));
  // The leading axis of size 1 broadcasts over the batch. As a buffer, the table is saved with the
  // weights and follows the module between devices, but is not a trainable parameter.
  pe = register_buffer("pe", table.unsqueeze(0));
}

torch::Tensor FragmentPositionalEncodingImpl::forward(const torch::Tensor& x) {
  const auto length = x.size(1);
  // Checked here because slice clamps its end to the table size, so a longer input would otherwise
  // surface as a shape mismatch in the addition, or broadcast a one-row table.
  if (length > pe.size(1))
    throw ValueError("Encoded width " + std::to_string(length) +
                     " exceeds the position table of " + std::to_string(pe.size(1)) +
                     " positions");
  return x + pe.slice(1, 0, length);
}

FragmentAAModEmbeddingImpl::FragmentAAModEmbeddingImpl(std::int64_t out_features,
                                                       std::int64_t max_len,
                                                       std::int64_t aa_embedding_size_,
                                                       std::int64_t mod_embedding_dim)
    : aa_embedding_size(aa_embedding_size_) {
  mod_nn = register_module("mod_nn", ModEmbedding(mod_embedding_dim, 6));
  // The residue part takes the width the modification part leaves, so the two concatenate to
  // out_features, the width of the position table. Code 0 is padding: its row starts at zero and
  // receives no gradient.
  aa_emb = register_module(
      "aa_emb", torch::nn::Embedding(
                    torch::nn::EmbeddingOptions(aa_embedding_size, out_features - mod_embedding_dim)
                        .padding_idx(0)));
  pos_encoder = register_module("pos_encoder", FragmentPositionalEncoding(out_features, max_len));
}

torch::Tensor FragmentAAModEmbeddingImpl::forward(const torch::Tensor& aa_indices,
                                                  const torch::Tensor& mod_x,
                                                  const torch::Tensor& mask) {
  auto x = torch::cat({aa_emb->forward(aa_indices), mod_nn->forward(mod_x)}, -1);
  x = pos_encoder->forward(x);
  // The mask comes after the position table is added; masking earlier would leave masked positions
  // carrying their position vectors.
  if (mask.defined()) x = x * mask.unsqueeze(-1).to(x.scalar_type());
  return x;
}

MetaDataEmbeddingImpl::MetaDataEmbeddingImpl(std::int64_t out_features,
                                             std::int64_t max_n_instruments_)
    : max_n_instruments(max_n_instruments_) {
  // The input is the one-hot instrument plus one energy value. One output feature is held back
  // because forward appends the charge directly, which brings the total to out_features.
  nn = register_module("nn", torch::nn::Linear(max_n_instruments + 1, out_features - 1));
}

torch::Tensor MetaDataEmbeddingImpl::forward(const torch::Tensor& charges, const torch::Tensor& nces,
                                             const torch::Tensor& instrument_indices) {
  // one_hot needs integer indices and raises an error for an index outside 0 .. max_n_instruments
  // - 1. The cast to the energies' type lets both go through the linear layer together.
  auto one_hot =
      torch::one_hot(instrument_indices.to(torch::kLong), max_n_instruments).to(nces.scalar_type());
  auto features = nn->forward(torch::cat({one_hot, nces}, 1));
  return torch::cat({features, charges}, 1);
}

ChargeNCEEmbeddingImpl::ChargeNCEEmbeddingImpl(std::int64_t out_features, std::int64_t max_charge_,
                                               double nce_factor_)
    : max_charge(max_charge_), nce_factor(nce_factor_) {
  nn = register_module("nn", torch::nn::Linear(max_charge + 1, out_features));
}

torch::Tensor ChargeNCEEmbeddingImpl::forward(const torch::Tensor& precursor_charges,
                                              const torch::Tensor& collision_energies) {
  // Clamping keeps one_hot in range, so out-of-range charges share the end classes. With
  // max_charge 5, charge 0 becomes class 0 and charge 9 becomes class 4.
  auto classes = precursor_charges.to(torch::kLong).clamp(1, max_charge) - 1;
  auto one_hot = torch::one_hot(classes, max_charge).to(torch::kFloat32);
  // Scaling happens here, so callers pass the raw energy: 30 at a factor of 0.01 enters the layer
  // as 0.3.
  auto nces = (collision_energies.to(torch::kFloat32) * nce_factor).unsqueeze(1);
  return nn->forward(torch::cat({one_hot, nces}, 1));
}

// ---------------------------------------------------------------------------
// FragmentBert
// ---------------------------------------------------------------------------

FragmentBertImpl::FragmentBertImpl(const FragmentBertOptions& o)
    : num_modloss_types(o.num_modloss_types),
      num_non_modloss(o.num_frag_types - o.num_modloss_types),
      mask_modloss(o.mask_modloss || o.num_modloss_types == 0),
      nce_factor(o.nce_factor),
      charge_factor(o.charge_factor) {
  if (o.num_modloss_types < 0 || num_non_modloss < 0)
    throw ValueError("FragmentBert needs 0 <= num_modloss_types <= num_frag_types, got " +
                     std::to_string(o.num_modloss_types) + " of " +
                     std::to_string(o.num_frag_types));
  // forward keeps exactly four channels and reshapes them to 2 x 2, which fails with fewer.
  if (o.num_frag_types < 4)
    throw ValueError("FragmentBert needs at least 4 output channels (b and y at charges 1 and 2), got " +
                     std::to_string(o.num_frag_types));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  // The 8 features left out here are supplied by meta_nn, so the joined input is hidden_dim wide,
  // as the encoder and the residual sum in forward require.
  input_nn = register_module("input_nn", FragmentAAModEmbedding(o.hidden_dim - 8));
  meta_nn = register_module("meta_nn", MetaDataEmbedding(8));
  hidden_nn = register_module("hidden_nn", TransformerEncoder(o.hidden_dim, o.hidden_expand, o.nheads,
                                                              o.nlayers, o.dropout,
                                                              o.output_attentions));
  output_nn = register_module("output_nn", MLPBlock(o.hidden_dim, num_non_modloss));
  if (num_modloss_types > 0) {
    // The typed members are kept beside the ModuleList because the list holds its entries as plain
    // modules. Registering the list alone also registers both entries, under modloss_nn.0 and
    // modloss_nn.1.
    modloss_encoder = TransformerEncoder(o.hidden_dim, o.hidden_expand, o.nheads, 1, o.dropout,
                                         o.output_attentions);
    modloss_mlp = MLPBlock(o.hidden_dim, num_modloss_types);
    modloss_nn = register_module("modloss_nn", torch::nn::ModuleList(modloss_encoder, modloss_mlp));
  }
  output_attentions_ = o.output_attentions;
}

void FragmentBertImpl::set_output_attentions(bool on) {
  output_attentions_ = on;
  hidden_nn->output_attentions = on;
  // The loss stack exists only when num_modloss_types is above 0; otherwise its holder is empty
  // and must not be dereferenced.
  if (modloss_encoder) modloss_encoder->output_attentions = on;
}

torch::Tensor FragmentBertImpl::forward(const torch::Tensor& aa_encodings,
                                        const torch::Tensor& mod_encodings,
                                        const torch::Tensor& precursor_charges,
                                        const torch::Tensor& collision_energies,
                                        const torch::Tensor& sequence_masks,
                                        const torch::Tensor& instrument_indices) {
  if (!instrument_indices.defined())
    throw ValueError("FragmentBert needs instrument_indices");
  const auto length = aa_encodings.size(1);
  // Charge and energy are scaled here because MetaDataEmbedding expects scaled B x 1 columns. By
  // default, charge 2 becomes 0.2 and energy 30 becomes 0.3.
  auto charges = precursor_charges.to(torch::kFloat32).unsqueeze(1) * charge_factor;
  auto nces = collision_energies.to(torch::kFloat32).unsqueeze(1) * nce_factor;

  auto in = dropout->forward(input_nn->forward(aa_encodings, mod_encodings, sequence_masks));
  auto meta = meta_nn->forward(charges, nces, instrument_indices);
  in = torch::cat({in, repeat_per_position(meta, length)}, 2);

  auto encoded = hidden_nn->forward(in, sequence_masks);
  // Clearing when the flag is off keeps weights of an earlier batch from being read as those of
  // this one.
  if (output_attentions_)
    attentions = encoded.attentions;
  else
    attentions.clear();
  auto hidden = dropout->forward(encoded.hidden_states + 0.2 * in);
  auto out = output_nn->forward(hidden);

  if (num_modloss_types > 0) {
    torch::Tensor loss;
    // Masked losses are zeros of the same type and device as out, so the channel count stays the
    // same while the loss stack is not run.
    if (mask_modloss) {
      loss = torch::zeros({out.size(0), out.size(1), num_modloss_types}, out.options());
    } else {
      // The loss stack reads the original input rather than the main stack's output; the main
      // result joins only through this sum.
      auto loss_hidden = modloss_encoder->forward(in, sequence_masks).hidden_states + hidden;
      loss = modloss_mlp->forward(loss_hidden);
    }
    out = torch::cat({out, loss}, 2);
  }

  // Drop positions 0..2; channel 2t + c is type t at fragment charge c + 1.
  out = out.slice(1, std::min<std::int64_t>(3, length)).slice(2, 0, 4);
  // For L = 10, seven positions remain and channel 3 is type 1 at charge 2. The permute moves
  // positions last, and unsqueeze adds the single loss axis: B x 2 x 1 x 2 x 7. Sequences of three
  // or fewer positions give an empty last axis.
  const auto b = out.size(0), positions = out.size(1);
  return out.reshape({b, positions, 2, 2}).permute({0, 2, 3, 1}).unsqueeze(2).contiguous();
}

// ---------------------------------------------------------------------------
// FragmentGeneric
// ---------------------------------------------------------------------------

namespace {

// n_loss_types wins when both names are set; the deprecated name counts only on its own. Having
// neither is an error, since there is no default.
std::int64_t resolve_loss_types(const FragmentGenericOptions& o) {
  if (o.n_modifications) {
    log::debug("n_modifications is deprecated, use n_loss_types instead");
    if (!o.n_loss_types) return *o.n_modifications;
  }
  if (!o.n_loss_types)
    throw ValueError("FragmentGeneric needs n_loss_types (or its former name n_modifications)");
  return *o.n_loss_types;
}

}  // namespace

FragmentGenericImpl::FragmentGenericImpl(const FragmentGenericOptions& o)
    : n_frag_types(o.n_frag_types),
      n_loss_types(resolve_loss_types(o)),
      max_charge(o.max_charge),
      hidden_dim(o.hidden_dim),
      hidden_expand(o.hidden_expand),
      n_layers(o.n_layers),
      n_heads(o.n_heads),
      dropout_rate(o.dropout_rate),
      meta_dim(o.meta_dim),
      nce_factor(o.nce_factor),
      max_precursor_charge(o.max_precursor_charge) {
  // At least one loss type is needed because type 0 comes from output_nn and loss_nn is sized for
  // n_loss_types - 1.
  if (n_loss_types < 1)
    throw ValueError("FragmentGeneric needs n_loss_types of at least 1, got " +
                     std::to_string(n_loss_types));
  // The table takes codes 0 .. 27 and widths up to 200. With the default sizes, 240 residue, 8
  // modification and 8 metadata features make up hidden_dim 256.
  input_nn = register_module("input_nn", FragmentAAModEmbedding(hidden_dim - meta_dim, 200, 28, 8));
  meta_nn = register_module("meta_nn",
                            ChargeNCEEmbedding(meta_dim, max_precursor_charge, nce_factor));
  dropout = register_module("dropout", torch::nn::Dropout(dropout_rate));
  hidden_nn = register_module(
      "hidden_nn", TransformerEncoder(hidden_dim, hidden_expand, n_heads, n_layers, dropout_rate));
  output_nn = register_module("output_nn", MLPBlock(hidden_dim, n_frag_types * max_charge));
  loss_encoder = register_module(
      "loss_encoder", TransformerEncoder(hidden_dim, hidden_expand, n_heads, 1, dropout_rate));
  // Together the two heads give F * N * C channels. For 2 types, 3 losses and 2 charges, output_nn
  // makes 4 and loss_nn makes 8, 12 in all.
  loss_nn = register_module(
      "loss_nn", MLPBlock(hidden_dim, n_frag_types * (n_loss_types - 1) * max_charge));
}

std::shared_ptr<FragmentGenericImpl> FragmentGenericImpl::from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<FragmentGenericImpl, FragmentGenericOptions>(kwargs, "FragmentGeneric");
}

torch::Tensor FragmentGenericImpl::forward(const torch::Tensor& aa_encodings,
                                           const torch::Tensor& mod_encodings,
                                           const torch::Tensor& precursor_charges,
                                           const torch::Tensor& collision_energies,
                                           const torch::Tensor& sequence_masks,
                                           const torch::Tensor& /*instrument_indices*/) {
  const auto length = aa_encodings.size(1);
  auto in = dropout->forward(input_nn->forward(aa_encodings, mod_encodings, sequence_masks));
  // Charges and energies go in unscaled, unlike in FragmentBert, because this embedding clamps and
  // scales them itself.
  auto meta = meta_nn->forward(precursor_charges, collision_energies);
  in = torch::cat({in, repeat_per_position(meta, length)}, 2);

  auto hidden = dropout->forward(hidden_nn->forward(in, sequence_masks).hidden_states + 0.2 * in);
  auto out = output_nn->forward(hidden);
  auto loss = loss_nn->forward(loss_encoder->forward(in, sequence_masks).hidden_states + hidden);
  // The main channels must come first, since they are read back as loss 0.
  out = torch::cat({out, loss}, 2);

  // Drop positions 0..2; channel n*C*F + c*F + f is type f, loss n, charge c.
  out = out.slice(1, std::min<std::int64_t>(3, length));
  const auto b = out.size(0), positions = out.size(1);
  // The reshape follows the channel order with type varying fastest. With 2 types and 2 charges,
  // channel 5 is loss 1, charge index 0, type 1. The permute then gives type, loss, charge,
  // position.
  return out.reshape({b, positions, n_loss_types, max_charge, n_frag_types})
      .permute({0, 4, 2, 3, 1})
      .contiguous();
}

}  // namespace karvost::spectro
