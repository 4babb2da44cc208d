/*
 * Predicts fragment values for a batch of encoded peptides with a bidirectional LSTM and an
 * optional attention stage. Control runs from the embedding through the encoder and the chosen
 * attention to dropout, the output head and a final mask over the shortened positions. The text in
 * attention_type settles at construction which attention modules exist and how wide the head's
 * input is, so the branches in forward have to produce exactly that width. The batch form only
 * looks its tensors up by name and hands them to the tensor form.
 */
#include "spectro/fragments/fragment_bilstm.h"

#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectro/common/config_args.h"
#include "spectro/fragments/fragment_deep_cnn.h"

namespace karvost::spectro {

FragmentBiLSTMImpl::FragmentBiLSTMImpl(const FragmentBiLSTMOptions& o)
    : vocab_size(o.vocab_size),
      embedding_dim(o.embedding_dim),
      hidden_dim(o.hidden_dim),
      n_layers(o.n_layers),
      attention_type(o.attention_type),
      n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge) {
  // Tests whether the option was set, not its value, so a configured 0 is logged too.
  if (o.n_modifications) note_deprecated_n_modifications();
  const auto h2 = 2 * hidden_dim;
  embedding = register_module("embedding", PeptideEmbedding(vocab_size, embedding_dim, o.mod_encoding_dim));
  encoder = register_module("encoder", BiLSTMEncoder(embedding_dim, hidden_dim, n_layers, o.dropout));
  // A module that is not chosen stays an empty holder and adds no weights; forward relies on
  // is_empty() to skip the context.
  if (attention_type == "bahdanau" || attention_type == "both")
    bahdanau_attention = register_module("bahdanau_attention", BahdanauAttention(h2));
  // Multi-head attention splits its width evenly, so h2 must be divisible by n_attention_heads:
  // the defaults give 512 / 8 = 64 per head.
  if (attention_type == "multihead" || attention_type == "both")
    self_attention = register_module(
        "self_attention",
        torch::nn::MultiheadAttention(torch::nn::MultiheadAttentionOptions(h2, o.n_attention_heads).dropout(o.dropout)));
  FragmentPredictionHeadOptions head;
  head.hidden_dims = {256, 128};
  head.dropout = o.dropout;
  head.n_frag_types = n_frag_types;
  head.n_loss_types = n_loss_types;
  head.max_charge = max_charge;
  head.max_precursor_charge = max_precursor_charge;
  head.use_cnn_reduction = true;
  // With hidden_dim 256, h2 is 512 and "both" doubles it to 1024, because forward concatenates two
  // outputs of width h2.
  fragment_head =
      register_module("fragment_head", FragmentPredictionHead(attention_type == "both" ? 2 * h2 : h2, head));
  dropout = register_module("dropout", torch::nn::Dropout(o.dropout));
}

std::shared_ptr<FragmentBiLSTMImpl> FragmentBiLSTMImpl::from_config(const nlohmann::ordered_json& kwargs) {
  return network_from_config<FragmentBiLSTMImpl, FragmentBiLSTMOptions>(kwargs, "FragmentBiLSTM");
}

torch::Tensor FragmentBiLSTMImpl::forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                                          const torch::Tensor& precursor_charges,
                                          const torch::Tensor& collision_energies,
                                          const torch::Tensor& sequence_masks,
                                          const torch::Tensor& /*instrument_indices*/) {
  const auto length = aa_encodings.size(1);
  // A kernel of 4 leaves length - 3 positions, so a width of 4 still yields one and anything
  // shorter yields none.
  if (length < 4) throw ValueError(fmt::format("FragmentBiLSTM needs an encoded width of at least 4, got {}", length));
  auto mask = sequence_masks.defined() ? sequence_masks.to(torch::kBool) : aa_encodings.ne(0);
  auto x = embedding->forward(aa_encodings, mod_encodings);
  auto [states, finals] = encoder->forward(x, mask);
  const auto& final_hidden = std::get<0>(finals);  // (2 layers) x B x H
  torch::Tensor features;
  torch::Tensor context;
  if (!bahdanau_attention.is_empty()) {
    const auto layers = final_hidden.size(0);
    // The last two rows are the two directions of the top layer: with two layers there are four
    // rows, and rows 2 and 3 are taken.
    auto last = torch::cat({final_hidden[layers - 2], final_hidden[layers - 1]}, -1);  // B x 2H
    // The single context vector is repeated by expand, which shares memory between positions, so
    // it must not be written in place.
    context = std::get<0>(bahdanau_attention->forward(states, last, mask)).unsqueeze(1).expand(
        {states.size(0), length, states.size(2)});
  }
  if (attention_type == "bahdanau") {
    features = context;
  } else if (attention_type == "multihead") {
    features = batch_self_attention(self_attention, states, mask);
  } else if (attention_type == "both") {
    features = torch::cat({context, batch_self_attention(self_attention, states, mask)}, -1);
  } else {
    features = states;
  }
  features = dropout->forward(features);
  auto out = fragment_head->forward(features, collision_energies, precursor_charges);
  return apply_four_window_mask(out, mask);
}

torch::Tensor FragmentBiLSTMImpl::forward(const TensorBatch& batch) {
  return forward(batch_entry(batch, "aa_encodings"), optional_batch_entry(batch, "mod_encodings"),
                 batch_entry(batch, "precursor_charges"), batch_entry(batch, "collision_energies"),
                 optional_batch_entry(batch, "sequence_masks"), {});
}

}  // namespace karvost::spectro
