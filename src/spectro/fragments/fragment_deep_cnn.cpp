/*
 * Scores each fragment type, loss and charge at each cleavage window with a purely convolutional
 * network. Residue, modification, energy and charge embeddings are summed, refined by residual
 * blocks, shortened by three positions and passed to one small head per output combination. The
 * constructor fills typed lists of blocks and heads next to the registered containers, and forward
 * walks those lists. Their order is a contract: the final reshape assumes the nesting in which the
 * heads were created. The batch form supplies a mask when none is given, since the tensor form
 * insists on one.
 */
#include "spectro/fragments/fragment_deep_cnn.h"

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "spectro/common/config_args.h"

namespace karvost::spectro {

void note_deprecated_n_modifications() {
  log::debug("n_modifications is deprecated, use n_loss_types instead");
}

FragmentDeepCNNImpl::FragmentDeepCNNImpl(const FragmentDeepCNNOptions& o)
    : n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge) {
  if (o.n_modifications) note_deprecated_n_modifications();
  // Padding by kernel_size / 2 keeps the length only for odd kernels: 3 pads 1 and maps L to L,
  // while 4 would pad 2 and give L + 1, which breaks the residual sum.
  require_odd_kernel("FragmentDeepCNN", o.kernel_size);
  if (n_frag_types < 1 || n_loss_types < 1 || max_charge < 1)
    throw ValueError(fmt::format("FragmentDeepCNN needs at least one fragment type, loss and charge, got {}, {}, {}",
                                 n_frag_types, n_loss_types, max_charge));
  const auto e = o.embedding_dim, w = o.num_filters;
  // Code 0 is the padding index: its row starts at zero and receives no gradient.
  aa_embedding = register_module(
      "aa_embedding", torch::nn::Embedding(torch::nn::EmbeddingOptions(o.vocab_size, e).padding_idx(0)));
  if (o.mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(o.mod_encoding_dim, e));
  ce_projection = register_module("ce_projection", torch::nn::Linear(1, e));
  // Charges index the table directly, so the extra row lets max_precursor_charge itself be a valid
  // index.
  charge_embedding = register_module("charge_embedding", torch::nn::Embedding(max_precursor_charge + 1, e));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
  input_projection = register_module("input_projection", torch::nn::Conv1d(torch::nn::Conv1dOptions(e, w, 1)));
  conv_blocks = register_module("conv_blocks", torch::nn::ModuleList());
  const auto pad = o.kernel_size / 2;
  for (std::int64_t i = 0; i < o.num_blocks; ++i) {
    torch::nn::Sequential block(
        torch::nn::Conv1d(torch::nn::Conv1dOptions(w, w, o.kernel_size).padding(pad)), torch::nn::BatchNorm1d(w),
        torch::nn::ReLU(), torch::nn::Dropout(o.dropout),
        torch::nn::Conv1d(torch::nn::Conv1dOptions(w, w, o.kernel_size).padding(pad)), torch::nn::BatchNorm1d(w));
    // The list and the vector share the same module; the list exposes its weights under
    // conv_blocks, and the vector keeps the Sequential type that forward calls.
    conv_blocks->push_back(block);
    blocks_.push_back(block);
  }
  dim_reducer = register_module("dim_reducer", torch::nn::Conv1d(torch::nn::Conv1dOptions(w, w, 4)));
  fragment_predictors = register_module("fragment_predictors", torch::nn::ModuleDict());
  for (std::int64_t f = 0; f < n_frag_types; ++f)
    for (std::int64_t m = 0; m < n_loss_types; ++m)
      for (std::int64_t c = 0; c < max_charge; ++c) {
        // The channel count is halved with integer division, so num_filters has to be at least 2
        // for the hidden layer to have a channel.
        torch::nn::Sequential head(torch::nn::Conv1d(torch::nn::Conv1dOptions(w, w / 2, 1)), torch::nn::ReLU(),
                                   torch::nn::Dropout(o.dropout),
                                   torch::nn::Conv1d(torch::nn::Conv1dOptions(w / 2, 1, 1)), torch::nn::Sigmoid());
        fragment_predictors->update({{fragment_head_key(f, m, c), head.ptr()}});
        // Heads are appended with charge varying fastest, then loss, then type. With 2 types, 3
        // losses and 3 charges, type 1, loss 0, charge 2 sits at (1 * 3 + 0) * 3 + 2 = 11.
        heads_.push_back(head);
      }
}

std::shared_ptr<FragmentDeepCNNImpl> FragmentDeepCNNImpl::from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<FragmentDeepCNNImpl, FragmentDeepCNNOptions>(kwargs, "FragmentDeepCNN");
}

torch::Tensor FragmentDeepCNNImpl::forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                                           const torch::Tensor& precursor_charges,
                                           const torch::Tensor& collision_energies,
                                           const torch::Tensor& sequence_masks,
                                           const torch::Tensor& /*instrument_indices*/) {
  if (!sequence_masks.defined()) throw ValueError("FragmentDeepCNN needs sequence_masks");
  const auto b = aa_encodings.size(0), length = aa_encodings.size(1);
  if (length < 4) throw ValueError(fmt::format("FragmentDeepCNN needs an encoded width of at least 4, got {}", length));
  auto x = aa_embedding->forward(aa_encodings);  // B x L x E
  if (mod_encodings.defined() && !mod_projection.is_empty())
    x = x + mod_projection->forward(mod_encodings.to(x.scalar_type()));
  // The reshape accepts energies as B or B x 1, but there must be exactly one per peptide.
  auto energy = ce_projection->forward(collision_energies.to(x.scalar_type()).reshape({b, 1}));  // B x E
  auto charge = charge_embedding->forward(clamp_charges(precursor_charges, max_precursor_charge));
  // The inserted dimension broadcasts the per-peptide energy and charge vectors over all L
  // positions.
  x = x + energy.unsqueeze(1) + charge.unsqueeze(1);
  x = dropout->forward(x).transpose(1, 2);  // B x E x L
  x = input_projection->forward(x);         // B x W x L
  // Each block ends in batch normalization without an activation, so the ReLU is applied once,
  // after the shortcut is added.
  for (auto& block : blocks_) x = torch::relu(block->forward(x) + x);
  x = dim_reducer->forward(x);  // B x W x (L - 3)
  const auto positions = x.size(2);
  std::vector<torch::Tensor> planes;
  planes.reserve(heads_.size());
  for (auto& head : heads_) planes.push_back(head->forward(x).squeeze(1));  // B x (L - 3)
  // Stacking gives B x heads x positions; the reshape splits the head axis into type, loss and
  // charge and is right only for the order in which heads_ was filled.
  auto out = torch::stack(planes, 1).reshape({b, n_frag_types, n_loss_types, max_charge, positions});
  return apply_four_window_mask(out, sequence_masks);
}

torch::Tensor FragmentDeepCNNImpl::forward(const TensorBatch& batch) {
  const auto& aa = batch_entry(batch, "aa_encodings");
  auto mask = optional_batch_entry(batch, "sequence_masks");
  // Derived here because the tensor form throws on an undefined mask.
  if (!mask.defined()) mask = aa.ne(0);
  return forward(aa, optional_batch_entry(batch, "mod_encodings"), batch_entry(batch, "precursor_charges"),
                 batch_entry(batch, "collision_energies"), mask, {});
}

}  // namespace karvost::spectro
