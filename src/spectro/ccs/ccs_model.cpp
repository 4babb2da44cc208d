/*
 * Builds the CCS network and its forward pass, from encoded residues to one value per row. The
 * encoder joins its inputs along the feature axis, widens them fourfold by convolution, runs the
 * LSTM and pools over positions; the decoder turns the pooled vector into the result. The mask is
 * used three times: to zero padded inputs, to give the LSTM its row lengths, and to keep padding
 * out of the pooling. The LSTM may shorten the position axis, so the pooling step cuts the mask to
 * match. The names given at registration are the weight names, so renaming one breaks loading of
 * saved weights.
 */
#include "spectro/ccs/ccs_model.h"

#include "foundation/errors.h"

namespace karvost::spectro {

namespace {

// Padding (kernel - 1) / 2 on both sides keeps the length only for odd kernels: kernel 5 pads 2 +
// 2 and consumes 4. An even kernel would shorten the output by one and break the concatenation in
// InceptionBlockImpl::forward.
torch::nn::Conv1d same_length_conv(std::int64_t width, std::int64_t kernel) {
  return torch::nn::Conv1d(
      torch::nn::Conv1dOptions(width, width, kernel).padding((kernel - 1) / 2).bias(true));
}

}  // namespace

InceptionBlockImpl::InceptionBlockImpl(std::int64_t embedding_hidden) {
  cnn_short = register_module("cnn_short", same_length_conv(embedding_hidden, 3));
  cnn_medium = register_module("cnn_medium", same_length_conv(embedding_hidden, 5));
  cnn_long = register_module("cnn_long", same_length_conv(embedding_hidden, 7));
}

torch::Tensor InceptionBlockImpl::forward(const torch::Tensor& x) {
  // Conv1d convolves over the last axis, so features and positions trade places here and are
  // swapped back before joining.
  auto channels = x.transpose(1, 2);  // B x W x T
  return torch::cat({x, cnn_short->forward(channels).transpose(1, 2),
                     cnn_medium->forward(channels).transpose(1, 2),
                     cnn_long->forward(channels).transpose(1, 2)},
                    2);
}

LSTMBlockImpl::LSTMBlockImpl(std::int64_t in_features, std::int64_t out_features,
                             std::int64_t rnn_layer, bool bidirectional) {
  std::int64_t hidden = out_features;
  // Both directions are concatenated in the output, so each gets half the width; an odd
  // out_features could not be met exactly.
  if (bidirectional) {
    if (out_features % 2 != 0) throw ValueError("'out_features' must be able to be divided by 2");
    hidden = out_features / 2;
  }
  // One initial state per layer and direction: two bidirectional layers with out_features 256 give
  // 4 x 1 x 128.
  const auto rows = bidirectional ? rnn_layer * 2 : rnn_layer;
  // Registered as parameters so that they are stored with the weights, but without gradient, so
  // backpropagation does not change them.
  rnn_h0 = register_parameter("rnn_h0", torch::zeros({rows, 1, hidden}), /*requires_grad=*/false);
  rnn_c0 = register_parameter("rnn_c0", torch::zeros({rows, 1, hidden}), /*requires_grad=*/false);
  rnn = register_module("rnn", torch::nn::LSTM(torch::nn::LSTMOptions(in_features, hidden)
                                                   .num_layers(rnn_layer)
                                                   .bidirectional(bidirectional)
                                                   .batch_first(true)));
  reset_parameters();
}

void LSTMBlockImpl::reset_parameters() {
  // The in-place fill must stay out of autograd's record.
  torch::NoGradGuard no_grad;
  torch::nn::init::xavier_uniform_(rnn_h0);
  torch::nn::init::xavier_uniform_(rnn_c0);
}

torch::Tensor LSTMBlockImpl::forward(const torch::Tensor& x, const torch::Tensor& mask) {
  namespace rnn_utils = torch::nn::utils::rnn;
  const auto batch = x.size(0);
  // The sum equals a row's length only if its valid positions come first without gaps. Packing
  // needs the lengths as int64 on the CPU, and each must be at least 1.
  auto lengths = mask.sum(1).to(torch::kCPU, torch::kLong);
  // The stored state has batch size 1 and is repeated for every row; the batch is the second axis
  // of the states even with batch_first.
  auto h0 = rnn_h0.repeat({1, batch, 1});
  auto c0 = rnn_c0.repeat({1, batch, 1});
  // Rows may come in any length order; unpacking restores the order of the input.
  auto packed = rnn_utils::pack_padded_sequence(x, lengths, /*batch_first=*/true,
                                                /*enforce_sorted=*/false);
  auto result = rnn->forward_with_packed_input(packed, std::make_tuple(h0, c0));
  auto padded = rnn_utils::pad_packed_sequence(std::get<0>(result), /*batch_first=*/true);
  return std::get<0>(padded);
}

AttentionSumBlockImpl::AttentionSumBlockImpl(std::int64_t in_features) {
  attn = register_module(
      "attn", torch::nn::Sequential(
                  torch::nn::Linear(torch::nn::LinearOptions(in_features, 1).bias(false)),
                  torch::nn::Softmax(torch::nn::SoftmaxOptions(1))));
}

torch::Tensor AttentionSumBlockImpl::forward(const torch::Tensor& x, const torch::Tensor& mask) {
  auto weights = attn->forward(x);  // B x T' x 1
  // x may have fewer positions than the mask, since the LSTM output ends at the longest row of the
  // call.
  auto valid = mask.slice(1, 0, x.size(1)).unsqueeze(-1).to(weights.scalar_type());
  weights = weights * valid;
  // The softmax also gave weight to padding, so the remainder is scaled back to sum 1: weights
  // 0.5, 0.3, 0.2 with the last position masked become 0.625, 0.375, 0.
  weights = weights / weights.sum(1, /*keepdim=*/true);
  return (x * weights).sum(1);
}

CCSEncoderImpl::CCSEncoderImpl(std::int64_t out_features, std::int64_t aa_embedding_size_,
                               std::int64_t mod_embedding_dim)
    : aa_embedding_size(aa_embedding_size_) {
  // The last 1 is the charge column; the sum must match the concatenation in forward.
  const auto width = aa_embedding_size + mod_embedding_dim + 1;
  mod_nn = register_module("mod_nn", ModEmbedding(mod_embedding_dim));
  input_cnn = register_module("input_cnn", InceptionBlock(width));
  // The factor 4 is the unchanged input plus three convolutions of the same width.
  hidden_nn = register_module("hidden_nn", LSTMBlock(4 * width, out_features));
  attn_sum = register_module("attn_sum", AttentionSumBlock(out_features));
}

torch::Tensor CCSEncoderImpl::forward(const torch::Tensor& aa_indices, const torch::Tensor& mod_x,
                                      const torch::Tensor& charges, const torch::Tensor& mask) {
  auto mods = mod_nn->forward(mod_x);
  // one_hot needs int64 codes from 0 to aa_embedding_size - 1 and fails on others.
  auto one_hot = torch::one_hot(aa_indices.to(torch::kLong), aa_embedding_size).to(mods.scalar_type());
  auto per_position = charges.unsqueeze(1).expand({charges.size(0), aa_indices.size(1), 1});
  auto x = torch::cat({one_hot, mods, per_position}, 2);
  // The convolutions reach across the end of a row, so padded positions are zeroed first;
  // otherwise their codes and the charge would leak into the last valid positions.
  x = x * mask.unsqueeze(-1).to(x.scalar_type());
  x = input_cnn->forward(x);
  x = hidden_nn->forward(x, mask);
  return attn_sum->forward(x, mask);
}

CCSLSTMModelImpl::CCSLSTMModelImpl(std::int64_t hidden_dim, std::int64_t aa_embedding_size,
                                   std::int64_t mod_embedding_dim, double dropout_rate) {
  dropout = register_module("dropout", torch::nn::Dropout(dropout_rate));
  ccs_encoder =
      register_module("ccs_encoder", CCSEncoder(hidden_dim, aa_embedding_size, mod_embedding_dim));
  // The extra input is the charge, appended again after pooling.
  ccs_decoder = register_module("ccs_decoder", MLPBlock(hidden_dim + 1, 1));
}

torch::Tensor CCSLSTMModelImpl::forward(const torch::Tensor& aa_encodings,
                                        const torch::Tensor& mod_encodings,
                                        const torch::Tensor& precursor_charges,
                                        const torch::Tensor& sequence_masks) {
  auto c = precursor_charges.to(torch::kFloat32).unsqueeze(1);  // B x 1
  auto x = ccs_encoder->forward(aa_encodings, mod_encodings, c, sequence_masks);
  x = dropout->forward(x);
  // Joined after dropout, so the charge itself is never dropped.
  x = torch::cat({x, c}, 1);
  return ccs_decoder->forward(x).squeeze(-1);
}

}  // namespace karvost::spectro
