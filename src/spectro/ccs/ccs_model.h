#pragma once
// The CCS network: one-hot residues, modification embedding and the scaled
// charge per position, an inception convolution stage, a two-layer
// bidirectional LSTM over each row's own positions, attention pooling over
// the valid positions, and a small perceptron on the pooled vector and the
// charge.
//
// Weight names (A = aa_embedding_size, M = mod_embedding_dim, H =
// hidden_dim, D = A + M + 1):
//   ccs_encoder.mod_nn.nn.weight                       (M - 6) x 103
//   ccs_encoder.input_cnn.cnn_{short,medium,long}.{weight,bias}
//                                                      D x D x {3,5,7}, D
//   ccs_encoder.hidden_nn.rnn_h0, rnn_c0               4 x 1 x H/2
//   ccs_encoder.hidden_nn.rnn.{weight_ih,weight_hh,bias_ih,bias_hh}_l{0,1}[_reverse]
//   ccs_encoder.attn_sum.attn.0.weight                 1 x H
//   ccs_decoder.nn.{0,1,2}.*                           MLPBlock(H + 1, 1)
#include <cstdint>

#include <torch/torch.h>

#include "spectro/common/blocks.h"

namespace karvost::spectro {

// The input and its convolutions of kernel 3, 5 and 7 (length-preserving),
// joined along the features: B x T x W -> B x T x 4W.
class InceptionBlockImpl : public torch::nn::Module {
 public:
  explicit InceptionBlockImpl(std::int64_t embedding_hidden);
  torch::Tensor forward(const torch::Tensor& x);

  torch::nn::Conv1d cnn_short{nullptr}, cnn_medium{nullptr}, cnn_long{nullptr};
};
TORCH_MODULE(InceptionBlock);

// LSTM with learned initial states `rnn_h0`, `rnn_c0` (layers x directions
// rows), run over each row's first (mask count) positions and padded back
// with zeros to the longest length of the call.
class LSTMBlockImpl : public torch::nn::Module {
 public:
  LSTMBlockImpl(std::int64_t in_features, std::int64_t out_features, std::int64_t rnn_layer = 2,
                bool bidirectional = true);
  // x: B x T x in_features, mask: B x T -> B x T' x out_features, T' the
  // longest mask length of the call.
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mask);
  void reset_parameters();

  torch::Tensor rnn_h0, rnn_c0;
  torch::nn::LSTM rnn{nullptr};
};
TORCH_MODULE(LSTMBlock);

// Softmax attention over the valid positions: `attn` = [0] bias-free linear
// W -> 1, [1] softmax over positions; the weights are restricted to the
// mask and renormalised. B x T' x W -> B x W.
class AttentionSumBlockImpl : public torch::nn::Module {
 public:
  explicit AttentionSumBlockImpl(std::int64_t in_features);
  torch::Tensor forward(const torch::Tensor& x, const torch::Tensor& mask);

  torch::nn::Sequential attn{nullptr};
};
TORCH_MODULE(AttentionSumBlock);

class CCSEncoderImpl : public torch::nn::Module {
 public:
  CCSEncoderImpl(std::int64_t out_features, std::int64_t aa_embedding_size,
                 std::int64_t mod_embedding_dim);
  // aa_indices B x T, mod_x B x T x 109, charges B x 1, mask B x T -> B x H.
  torch::Tensor forward(const torch::Tensor& aa_indices, const torch::Tensor& mod_x,
                        const torch::Tensor& charges, const torch::Tensor& mask);

  std::int64_t aa_embedding_size;
  ModEmbedding mod_nn{nullptr};
  InceptionBlock input_cnn{nullptr};
  LSTMBlock hidden_nn{nullptr};
  AttentionSumBlock attn_sum{nullptr};
};
TORCH_MODULE(CCSEncoder);

class CCSLSTMModelImpl : public torch::nn::Module {
 public:
  CCSLSTMModelImpl(std::int64_t hidden_dim, std::int64_t aa_embedding_size,
                   std::int64_t mod_embedding_dim, double dropout);
  // aa_encodings int64 B x T (legacy codes), mod_encodings float32
  // B x T x 109, precursor_charges float32 B (already scaled),
  // sequence_masks bool B x T -> B collision cross sections.
  torch::Tensor forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings,
                        const torch::Tensor& precursor_charges,
                        const torch::Tensor& sequence_masks);

  torch::nn::Dropout dropout{nullptr};
  CCSEncoder ccs_encoder{nullptr};
  MLPBlock ccs_decoder{nullptr};
};
TORCH_MODULE(CCSLSTMModel);

}  // namespace karvost::spectro
