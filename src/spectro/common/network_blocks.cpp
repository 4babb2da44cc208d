/*
 * Provides the shared pieces from which the peptide networks are built: initialisers, embeddings,
 * convolution trunks, recurrent layers, attention, a position table, a fragment output head and
 * pooling. Convolution, recurrent, attention and pooling code takes sequences as batch x positions
 * x features and swaps axes where a library layer wants another order. In masks, true marks a real
 * position; where a mask is optional, an undefined tensor turns masking off. Builders put the same
 * module both in a registered container, which gives its weights their names, and in a typed
 * vector, which the forward helpers run. The order of those vectors therefore ties each builder to
 * its forward helper.
 */
#include "spectro/common/network_blocks.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/errors.h"

namespace karvost::spectro {

namespace rnn_utils = torch::nn::utils::rnn;

// ---------------------------------------------------------------------------
// Batch mapping

const torch::Tensor& batch_entry(const TensorBatch& batch, const std::string& key) {
  // An entry that is present but undefined counts as missing, so callers may use the result
  // without testing it. The reference points into `batch` and must not outlive it.
  auto it = batch.find(key);
  if (it == batch.end() || !it->second.defined()) throw KeyError(fmt::format("Missing batch entry '{}'", key));
  return it->second;
}

// The non-throwing counterpart of batch_entry: an absent key and an undefined entry both come back
// as an undefined tensor, so callers need just one `defined()` test.
torch::Tensor optional_batch_entry(const TensorBatch& batch, const std::string& key) {
  auto it = batch.find(key);
  return it == batch.end() ? torch::Tensor() : it->second;
}

// ---------------------------------------------------------------------------
// Initialisation

namespace {

// Layers built without a bias, or norms without learnable scale and shift, leave these tensors
// undefined; the test lets init_block treat both forms alike.
void zero_if_defined(torch::Tensor& t) {
  if (t.defined()) torch::nn::init::zeros_(t);
}
void one_if_defined(torch::Tensor& t) {
  if (t.defined()) torch::nn::init::ones_(t);
}
// Draws from a normal distribution with standard deviation sqrt(2 / fan_out), where fan_out is
// output channels times kernel size. With 64 output channels and kernel 3, fan_out is 192 and the
// deviation about 0.10. The 0.0 is a leaky slope, which has no effect for plain ReLU.
void kaiming_fan_out(torch::Tensor& w) { torch::nn::init::kaiming_normal_(w, 0.0, torch::kFanOut, torch::kReLU); }

// Walks the module tree depth first and calls `fn` on the children before their parent, the root
// last. Only registered submodules are reached.
template <typename Fn>
void for_each_block(torch::nn::Module& module, const Fn& fn) {
  for (const auto& child : module.children()) for_each_block(*child, fn);
  fn(module);
}

// Works on the parameters the recurrent layer holds itself, telling them apart by name (such as
// weight_ih_l0 and bias_ih_l0). Orthogonal initialisation needs at least two dimensions, so the
// one-dimensional biases take the separate zero branch. The listed tensors share storage with the
// module, so the in-place writes reach it.
void orthogonal_params(torch::nn::Module& rnn) {
  for (auto& p : rnn.named_parameters(/*recurse=*/false)) {
    if (p.key().find("weight") != std::string::npos)
      torch::nn::init::orthogonal_(p.value());
    else if (p.key().find("bias") != std::string::npos)
      torch::nn::init::zeros_(p.value());
  }
}

}  // namespace

// Picks the initialiser by the module's concrete type and handles that one module without
// descending. Kinds not tested here, GRU among them, keep the values they already have;
// init_recurrent is the function that covers GRU.
void init_block(torch::nn::Module& block) {
  torch::NoGradGuard no_grad;
  if (auto* l = block.as<torch::nn::Linear>()) {
    torch::nn::init::xavier_uniform_(l->weight, 1.0);
    zero_if_defined(l->bias);
  } else if (auto* e = block.as<torch::nn::Embedding>()) {
    torch::nn::init::normal_(e->weight, 0.0, 0.1);
  } else if (block.as<torch::nn::LSTM>() != nullptr) {
    orthogonal_params(block);
  } else if (auto* c1 = block.as<torch::nn::Conv1d>()) {
    kaiming_fan_out(c1->weight);
    zero_if_defined(c1->bias);
  } else if (auto* c2 = block.as<torch::nn::Conv2d>()) {
    kaiming_fan_out(c2->weight);
    zero_if_defined(c2->bias);
  } else if (auto* b1 = block.as<torch::nn::BatchNorm1d>()) {
    // Scale 1 and shift 0 make the norm start as plain normalisation.
    one_if_defined(b1->weight);
    zero_if_defined(b1->bias);
  } else if (auto* b2 = block.as<torch::nn::BatchNorm2d>()) {
    one_if_defined(b2->weight);
    zero_if_defined(b2->bias);
  } else if (auto* ln = block.as<torch::nn::LayerNorm>()) {
    one_if_defined(ln->weight);
    zero_if_defined(ln->bias);
  }
}

// Has to run after the submodules are registered, which is why the constructors here call it last:
// a layer added later would keep its library defaults. It also overwrites existing values, so it
// belongs before weight loading.
void init_weights(torch::nn::Module& module) {
  for_each_block(module, [](torch::nn::Module& m) { init_block(m); });
}

// A narrower alternative to init_weights: linear, embedding, recurrent and layer norm modules in
// the tree keep their current values.
void init_conv_and_batch_norm(torch::nn::Module& module) {
  torch::NoGradGuard no_grad;
  for_each_block(module, [](torch::nn::Module& m) {
    if (auto* c = m.as<torch::nn::Conv1d>()) {
      kaiming_fan_out(c->weight);
      zero_if_defined(c->bias);
    } else if (auto* b = m.as<torch::nn::BatchNorm1d>()) {
      one_if_defined(b->weight);
      zero_if_defined(b->bias);
    }
  });
}

// Touches LSTM and GRU layers only, so it can follow another initialiser without disturbing the
// rest of the tree.
void init_recurrent(torch::nn::Module& module) {
  torch::NoGradGuard no_grad;
  for_each_block(module, [](torch::nn::Module& m) {
    if (m.as<torch::nn::LSTM>() != nullptr || m.as<torch::nn::GRU>() != nullptr) orthogonal_params(m);
  });
}

// same_conv pads (kernel - 1) * dilation / 2 on both sides, which is exact for every dilation only
// if kernel - 1 is even. Kernel 4 at dilation 1 would pad 1 per side and return L - 1 positions,
// and the sequence mask would no longer fit the output.
void require_odd_kernel(const std::string& owner, std::int64_t kernel) {
  if (kernel <= 0 || kernel % 2 == 0)
    throw ValueError(fmt::format("{}: kernel sizes must be odd so that the convolutions keep the sequence "
                                 "length, got {}",
                                 owner, kernel));
}

// ---------------------------------------------------------------------------
// Embeddings

PeptideEmbeddingImpl::PeptideEmbeddingImpl(std::int64_t vocab_size_, std::int64_t embedding_dim_,
                                           std::int64_t mod_encoding_dim_)
    : vocab_size(vocab_size_), embedding_dim(embedding_dim_), mod_encoding_dim(mod_encoding_dim_) {
  // The padding index keeps row 0 out of gradient updates. Codes must lie in 0 to vocab_size - 1.
  aa_embedding = register_module(
      "aa_embedding", torch::nn::Embedding(torch::nn::EmbeddingOptions(vocab_size, embedding_dim).padding_idx(0)));
  // With a width of 0 no projection is registered, so the strict checkpoint loading expects no
  // mod_projection weights.
  if (mod_encoding_dim > 0)
    mod_projection = register_module("mod_projection", torch::nn::Linear(mod_encoding_dim, embedding_dim));
  layer_norm = register_module("layer_norm", torch::nn::LayerNorm(torch::nn::LayerNormOptions({embedding_dim})));
  init_weights(*this);
}

torch::Tensor PeptideEmbeddingImpl::forward(const torch::Tensor& aa_encodings, const torch::Tensor& mod_encodings) {
  return get_embeddings_with_modifications(aa_encodings, mod_encodings, aa_embedding, mod_projection, layer_norm);
}

// Adds the projected modification vectors to the residue embeddings before the norm, so that the
// norm scales their sum. Modifications are left out without an error when either the tensor is
// undefined or the network has no projection. They are converted to the embedding's element type
// because the linear layer needs matching types.
torch::Tensor get_embeddings_with_modifications(const torch::Tensor& aa_encodings,
                                                const torch::Tensor& mod_encodings,
                                                torch::nn::Embedding& aa_embedding,
                                                torch::nn::Linear& mod_projection,
                                                torch::nn::LayerNorm& layer_norm) {
  auto x = aa_embedding->forward(aa_encodings);
  if (mod_encodings.defined() && !mod_projection.is_empty())
    x = x + mod_projection->forward(mod_encodings.to(x.scalar_type()));
  return layer_norm->forward(x);
}

// ---------------------------------------------------------------------------
// Convolution layers and trunks

torch::nn::Conv1d same_conv(std::int64_t in, std::int64_t out, std::int64_t kernel, std::int64_t dilation) {
  // The output length is L + 2 * padding - (kernel - 1) * dilation. Kernel 5 with dilation 2 gives
  // padding 4 and a span of 8, so L + 8 - 8 = L.
  return torch::nn::Conv1d(
      torch::nn::Conv1dOptions(in, out, kernel).padding((kernel - 1) * dilation / 2).dilation(dilation));
}

// The position in the Sequential is part of the weight names: the convolution is 0 and the batch
// norm 1. Inserting or reordering layers would break loading of existing checkpoints.
torch::nn::Sequential conv_level(std::int64_t in, std::int64_t out, std::int64_t kernel, double dropout,
                                 std::int64_t dilation) {
  return torch::nn::Sequential(same_conv(in, out, kernel, dilation), torch::nn::BatchNorm1d(out), torch::nn::ReLU(),
                               torch::nn::Dropout(dropout));
}

// Meant to run before layers are built; it stops at the first unsuitable size, and the error names
// that size and `owner`.
void require_kernels(const std::string& owner, const std::vector<std::int64_t>& kernels) {
  if (kernels.empty()) throw ValueError(fmt::format("{} needs at least one kernel size", owner));
  for (auto k : kernels) require_odd_kernel(owner, k);
}

// Conv1d and BatchNorm1d want channels on axis 1, so an 8 x 30 x 64 input reaches `fn` as 8 x 64 x
// 30. `fn` must return a 3-D tensor, whose last two axes are swapped back.
torch::Tensor along_positions(const torch::Tensor& x, const std::function<torch::Tensor(torch::Tensor)>& fn) {
  return fn(x.transpose(1, 2)).transpose(1, 2);
}

// Creates one convolution and one norm per kernel, index i of each belonging together.
// parallel_conv_features pairs the two vectors by that index, so they must have equal lengths on
// entry. Copying a holder shares the module, so weights loaded through the ModuleLists are the
// ones the vectors use.
void add_parallel_convs(torch::nn::ModuleList& convs, std::vector<torch::nn::Conv1d>& conv_list,
                        torch::nn::ModuleList& norms, std::vector<torch::nn::BatchNorm1d>& norm_list,
                        std::int64_t in, std::int64_t filters, const std::vector<std::int64_t>& kernels) {
  for (auto k : kernels) {
    conv_list.push_back(same_conv(in, filters, k));
    convs->push_back(conv_list.back());
  }
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    norm_list.emplace_back(filters);
    norms->push_back(norm_list.back());
  }
}

// Every convolution reads the same `x`, and the results come back separately in kernel order, each
// with the input's length. No mask is applied here, so padded positions still hold values
// afterwards.
std::vector<torch::Tensor> parallel_conv_features(std::vector<torch::nn::Conv1d>& convs,
                                                  std::vector<torch::nn::BatchNorm1d>& norms, const torch::Tensor& x) {
  std::vector<torch::Tensor> out;
  out.reserve(convs.size());
  for (std::size_t i = 0; i < convs.size(); ++i)
    out.push_back(along_positions(x, [&](torch::Tensor c) { return torch::relu(norms[i]->forward(convs[i]->forward(c))); }));
  return out;
}

// Builds one independent two-convolution branch per kernel for masked_branches. Within a branch
// the convolutions sit at indices 0 and 4 and the norms at 1 and 5, which fixes their weight
// names.
std::vector<torch::nn::Sequential> add_scale_branches(torch::nn::ModuleList& list, std::int64_t in,
                                                      std::int64_t filters, const std::vector<std::int64_t>& kernels,
                                                      double dropout) {
  std::vector<torch::nn::Sequential> branches;
  for (auto k : kernels) {
    torch::nn::Sequential branch(same_conv(in, filters, k), torch::nn::BatchNorm1d(filters), torch::nn::ReLU(),
                                 torch::nn::Dropout(dropout), same_conv(filters, filters, k),
                                 torch::nn::BatchNorm1d(filters), torch::nn::ReLU(), torch::nn::Dropout(dropout));
    branches.push_back(branch);
    list->push_back(branch);
  }
  return branches;
}

// Builds a chain for masked_levels in which only the first level changes the width. With in 64,
// filters 128 and three levels the widths run 64 to 128, 128 to 128, 128 to 128. Zero levels give
// an empty chain, which passes its input through.
std::vector<torch::nn::Sequential> add_hierarchical_levels(torch::nn::ModuleList& list, std::int64_t in,
                                                           std::int64_t filters, std::int64_t levels,
                                                           std::int64_t kernel, double dropout) {
  std::vector<torch::nn::Sequential> out;
  for (std::int64_t i = 0; i < levels; ++i) {
    auto level = conv_level(i == 0 ? in : filters, filters, kernel, dropout);
    out.push_back(level);
    list->push_back(level);
  }
  return out;
}

// The width stays at `filters` throughout, so the input must already have that many features.
// Rates are reused in a cycle: five layers with rates 1, 2, 4 get 1, 2, 4, 1, 2, which at kernel 3
// lets one output position see 1 + 2 * 10 = 21 inputs.
std::vector<torch::nn::Sequential> add_dilated_levels(torch::nn::ModuleList& list, std::int64_t filters,
                                                      std::int64_t layers, std::int64_t kernel,
                                                      const std::vector<std::int64_t>& rates, double dropout) {
  // The cycle below takes the index modulo the number of rates, so an empty list would divide by
  // zero.
  if (rates.empty()) throw ValueError("The dilated trunk needs at least one dilation rate");
  std::vector<torch::nn::Sequential> out;
  for (std::int64_t i = 0; i < layers; ++i) {
    auto layer = conv_level(filters, filters, kernel, dropout, rates[static_cast<std::size_t>(i) % rates.size()]);
    out.push_back(layer);
    list->push_back(layer);
  }
  return out;
}

// Runs the branches side by side on the same `x`. A convolution spreads real content into
// neighbouring padded positions, so each result is zeroed there again.
std::vector<torch::Tensor> masked_branches(std::vector<torch::nn::Sequential>& branches, const torch::Tensor& x,
                                           const torch::Tensor& mask) {
  std::vector<torch::Tensor> out;
  out.reserve(branches.size());
  for (auto& branch : branches)
    out.push_back(times_mask(along_positions(x, [&](torch::Tensor c) { return branch->forward(c); }), mask));
  return out;
}

// Runs the levels one after another and masks after each, so that the next level reads zeros from
// padding and not spilled or shifted values. The incoming `x` is not masked here; the first level
// sees it as given.
torch::Tensor masked_levels(std::vector<torch::nn::Sequential>& levels, torch::Tensor x, const torch::Tensor& mask) {
  for (auto& level : levels)
    x = times_mask(along_positions(x, [&](torch::Tensor c) { return level->forward(c); }), mask);
  return x;
}

// ---------------------------------------------------------------------------
// Recurrent layers

std::tuple<torch::Tensor, torch::Tensor, torch::Tensor> run_recurrent(torch::nn::GRU& gru, torch::nn::LSTM& lstm,
                                                                      const torch::Tensor& x,
                                                                      const torch::Tensor& mask) {
  const bool is_gru = !gru.is_empty();
  // The comparison holds both when the two holders are filled (true == true) and when both are
  // empty (false == false), so one test rejects both cases.
  if (is_gru == !lstm.is_empty()) throw ValueError("run_recurrent needs exactly one of a GRU and an LSTM");
  // Kept for unpacking, which would otherwise cut the output to the longest row: with 30 positions
  // and a longest peptide of 22, the result would have 22 and no longer match the mask.
  const auto width = x.size(1);
  torch::Tensor lengths;
  if (mask.defined()) {
    // A row's length is its count of true positions, and packing takes that many from the start,
    // so the true positions must come first: 1 1 1 0 gives 3. Packing wants the lengths as int64
    // on the CPU.
    lengths = mask.to(torch::kBool).sum(1).to(torch::kCPU, torch::kLong);
    // Packing rejects a length of 0. One row without a true position, or an empty batch, therefore
    // sends the whole batch down the unpacked path, where the layer also reads the padding of the
    // other rows.
    if (lengths.numel() == 0 || lengths.min().item<std::int64_t>() <= 0) lengths = torch::Tensor();
  }
  if (!lengths.defined()) {
    if (is_gru) {
      auto [out, h] = gru->forward(x);
      // A GRU has no cell state, so the third result stays undefined.
      return {out, h, torch::Tensor()};
    }
    auto [out, state] = lstm->forward(x);
    return {out, std::get<0>(state), std::get<1>(state)};
  }
  // Packing makes the backward direction start at each row's last real position and the final
  // states stop there. Without enforced sorting, rows may come in any length order, and the
  // library restores that order in outputs and states.
  auto packed = rnn_utils::pack_padded_sequence(x, lengths, /*batch_first=*/true, /*enforce_sorted=*/false);
  if (is_gru) {
    auto [out, h] = gru->forward_with_packed_input(packed);
    // Positions beyond a row's length are filled with 0.0, up to the original width.
    auto padded = std::get<0>(rnn_utils::pad_packed_sequence(out, true, 0.0, width));
    return {padded, h, torch::Tensor()};
  }
  auto [out, state] = lstm->forward_with_packed_input(packed);
  auto padded = std::get<0>(rnn_utils::pad_packed_sequence(out, true, 0.0, width));
  return {padded, std::get<0>(state), std::get<1>(state)};
}

// Fills just one of the two holders, as run_recurrent requires; the other must arrive empty. Both
// kinds are registered as "rnn", so the weight name prefix is the same for either type. Being
// bidirectional, the layer returns 2 * hidden features: hidden 128 gives 256.
void register_rnn(torch::nn::Module& owner, const std::string& type, std::int64_t input, std::int64_t hidden,
                  std::int64_t layers, double dropout, torch::nn::GRU& gru, torch::nn::LSTM& lstm) {
  // The library applies this dropout between stacked layers, so with a single layer there is
  // nowhere for it to act.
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

BiLSTMEncoderImpl::BiLSTMEncoderImpl(std::int64_t input_dim, std::int64_t hidden_dim_, std::int64_t num_layers_,
                                     double dropout)
    : hidden_dim(hidden_dim_), num_layers(num_layers_) {
  lstm = register_module("lstm", torch::nn::LSTM(torch::nn::LSTMOptions(input_dim, hidden_dim)
                                                     .num_layers(num_layers)
                                                     .batch_first(true)
                                                     .bidirectional(true)
                                                     .dropout(num_layers > 1 ? dropout : 0.0)));
  init_weights(*this);
}

// The output is batch x positions x 2 * hidden_dim; both states are 2 * num_layers x batch x
// hidden_dim, even though the input is batch first.
std::tuple<torch::Tensor, std::tuple<torch::Tensor, torch::Tensor>> BiLSTMEncoderImpl::forward(
    const torch::Tensor& x, const torch::Tensor& mask) {
  // Constructing from nullptr gives an empty holder, which steers run_recurrent to the LSTM.
  torch::nn::GRU no_gru{nullptr};
  auto [out, h, c] = run_recurrent(no_gru, lstm, x, mask);
  return {out, {h, c}};
}

// ---------------------------------------------------------------------------
// Attention pooling

namespace {

// A softmax over a row that is masked throughout is 0 / 0 and yields NaN, which would spread into
// the pooled output; the poolers therefore reject such rows first. An empty mask passes, as it has
// no scores to normalise.
void require_true_position(const torch::Tensor& mask, const char* owner) {
  if (mask.defined() && mask.numel() > 0 && !mask.to(torch::kBool).any(1).all().item<bool>())
    throw ValueError(fmt::format("{} needs at least one true mask position in every row", owner));
}

// Minus infinity becomes a weight of exactly 0, and the real positions still sum to 1: scores 1,
// 1, 5 with mask 1 1 0 give 0.5, 0.5, 0. Filling must come before the softmax, since zeroing
// weights afterwards would break that sum.
torch::Tensor masked_softmax(torch::Tensor scores, const torch::Tensor& mask) {
  if (mask.defined())
    scores = scores.masked_fill(mask.to(torch::kBool).logical_not(), -std::numeric_limits<float>::infinity());
  return torch::softmax(scores, 1);
}

}  // namespace

BahdanauAttentionImpl::BahdanauAttentionImpl(std::int64_t hidden_dim, std::int64_t attention_dim) {
  W_h = register_module("W_h", torch::nn::Linear(torch::nn::LinearOptions(hidden_dim, attention_dim).bias(false)));
  W_s = register_module("W_s", torch::nn::Linear(torch::nn::LinearOptions(hidden_dim, attention_dim).bias(false)));
  v = register_module("v", torch::nn::Linear(torch::nn::LinearOptions(attention_dim, 1).bias(false)));
  init_weights(*this);
}

// Scores each position against one query per row. The projected query gets an extra axis (batch x
// 1 x attention_dim) to broadcast over the positions, and `v` reduces each sum to one number.
// Returns the weighted sum of the states (batch x hidden_dim) and the weights (batch x positions).
// `final_hidden` must be as wide as the states.
std::tuple<torch::Tensor, torch::Tensor> BahdanauAttentionImpl::forward(const torch::Tensor& hidden_states,
                                                                        const torch::Tensor& final_hidden,
                                                                        const torch::Tensor& mask) {
  require_true_position(mask, "BahdanauAttention");
  auto scores =
      v->forward(torch::tanh(W_h->forward(hidden_states) + W_s->forward(final_hidden).unsqueeze(1))).squeeze(-1);
  auto weights = masked_softmax(scores, mask);
  auto context = (weights.unsqueeze(-1) * hidden_states).sum(1);
  return {context, weights};
}

// Does not initialise its layer itself, so the library's default values stand unless an owner runs
// init_weights over the tree.
SelfAttentionImpl::SelfAttentionImpl(std::int64_t hidden_dim) {
  attention_weights = register_module("attention_weights", torch::nn::Linear(hidden_dim, 1));
}

// There is no query here: a position's score comes from its own features alone. The result is
// batch x features.
torch::Tensor SelfAttentionImpl::forward(const torch::Tensor& x, const torch::Tensor& mask) {
  require_true_position(mask, "SelfAttention");
  auto weights = masked_softmax(attention_weights->forward(x).squeeze(-1), mask);
  return (weights.unsqueeze(-1) * x).sum(1);
}

// The attention layer works on positions x batch x features, hence the swaps. Its padding mask has
// the opposite sense, true meaning ignore, so the mask is inverted. Each row needs a true
// position, or its softmax is NaN.
torch::Tensor batch_self_attention(torch::nn::MultiheadAttention& attention, const torch::Tensor& x,
                                   const torch::Tensor& mask) {
  auto q = x.transpose(0, 1);
  torch::Tensor key_padding;
  if (mask.defined()) key_padding = mask.to(torch::kBool).logical_not();
  auto out = std::get<0>(attention->forward(q, q, q, key_padding, /*need_weights=*/false));
  return out.transpose(0, 1);
}

torch::Tensor batch_transformer_encoder(torch::nn::TransformerEncoder& encoder, const torch::Tensor& x,
                                        const torch::Tensor& mask) {
  torch::Tensor key_padding;
  if (mask.defined()) key_padding = mask.to(torch::kBool).logical_not();
  // The empty braces stand for the position-to-position mask: every position may attend to all
  // real ones. Outputs at padded positions are not zeroed, so later pooling still needs the mask.
  return encoder->forward(x.transpose(0, 1), {}, key_padding).transpose(0, 1);
}

torch::nn::TransformerEncoder make_transformer_encoder(std::int64_t d_model, std::int64_t n_heads,
                                                       std::int64_t n_layers, std::int64_t dim_ff, double dropout) {
  // Each head gets d_model / n_heads features, 256 over 8 heads being 32 each. Testing n_heads
  // first keeps the remainder from dividing by zero.
  if (n_heads <= 0 || d_model % n_heads != 0)
    throw ValueError(fmt::format("The model width {} must be a multiple of the number of heads {}", d_model, n_heads));
  // Serves as a template: the encoder makes its own n_layers copies of it.
  torch::nn::TransformerEncoderLayer layer(
      torch::nn::TransformerEncoderLayerOptions(d_model, n_heads).dim_feedforward(dim_ff).dropout(dropout));
  return torch::nn::TransformerEncoder(torch::nn::TransformerEncoderOptions(layer, n_layers));
}

// ---------------------------------------------------------------------------
// Sinusoidal position table

PositionalEncodingImpl::PositionalEncodingImpl(std::int64_t d_model_, std::int64_t max_len_, double rate,
                                               bool batch_first_)
    : d_model(d_model_), max_len(max_len_), batch_first(batch_first_) {
  // Sine fills the even columns and cosine the odd ones from the same frequencies, so both halves
  // must be equally large. A width of 5 would give three frequencies but only two cosine columns.
  if (d_model <= 0 || d_model % 2 != 0)
    throw ValueError(fmt::format("PositionalEncoding needs an even, positive d_model, got {}", d_model));
  if (max_len <= 0) throw ValueError(fmt::format("PositionalEncoding needs a positive max_len, got {}", max_len));
  dropout = register_module("dropout", torch::nn::Dropout(rate));
  auto position = torch::arange(max_len, torch::kFloat32).unsqueeze(1);  // max_len x 1
  // Frequency i is 10000^(-2i / d_model), computed through the exponential. For d_model 4 these
  // are 1 and 0.01, so position 1 becomes sin 1, cos 1, sin 0.01, cos 0.01, about 0.841, 0.540,
  // 0.010, 1.000.
  auto div_term =
      torch::exp(torch::arange(0, d_model, 2, torch::kFloat32) * (-std::log(10000.0) / static_cast<double>(d_model)));
  auto table = torch::zeros({max_len, d_model}, torch::kFloat32);
  using torch::indexing::Slice;
  table.index_put_({Slice(), Slice(0, torch::indexing::None, 2)}, torch::sin(position * div_term));
  table.index_put_({Slice(), Slice(1, torch::indexing::None, 2)}, torch::cos(position * div_term));
  // As a buffer the table is not trained, but it moves with the module and belongs to its state.
  // Strict loading compares its shape, so a checkpoint fits only the same max_len and d_model.
  pe = register_buffer("pe", table.unsqueeze(1));  // max_len x 1 x d_model
}

torch::Tensor PositionalEncodingImpl::forward(const torch::Tensor& x) {
  if (x.dim() != 3 || x.size(2) != d_model)
    throw ValueError(fmt::format("PositionalEncoding expects a 3-D input with {} features, got shape {}", d_model,
                                 fmt::join(x.sizes().vec(), " x ")));
  // The position axis depends on the layout, while the feature check above holds for both.
  const auto positions = x.size(batch_first ? 1 : 0);
  if (positions > max_len)
    throw ValueError(fmt::format("PositionalEncoding holds {} positions, the input has {}", max_len, positions));
  // Shorter inputs use the first rows of the table. The axis of size 1 broadcasts over the batch,
  // so it must line up with the batch axis of `x`.
  auto table = pe.slice(0, 0, positions).to(x.scalar_type());  // positions x 1 x d_model
  if (batch_first) table = table.transpose(0, 1);              // 1 x positions x d_model
  return dropout->forward(x + table);
}

// ---------------------------------------------------------------------------
// Fragment output head

std::string fragment_head_key(std::int64_t frag, std::int64_t loss, std::int64_t charge) {
  // The result becomes part of the checkpoint's weight names, so its format must not change.
  // Indices start at 0, so charge index 0 is the first charge plane.
  return fmt::format("frag{}_mod{}_charge{}", frag, loss, charge);
}

FragmentPredictionHeadImpl::FragmentPredictionHeadImpl(std::int64_t input_dim,
                                                       const FragmentPredictionHeadOptions& o)
    : n_frag_types(o.n_frag_types),
      n_loss_types(o.n_loss_types),
      max_charge(o.max_charge),
      max_precursor_charge(o.max_precursor_charge),
      use_cnn_reduction(o.use_cnn_reduction) {
  // A max_precursor_charge of 0 is allowed and leaves an embedding table with the single row 0.
  if (n_frag_types < 1 || n_loss_types < 1 || max_charge < 1 || max_precursor_charge < 0)
    throw ValueError(fmt::format("FragmentPredictionHead needs at least one fragment type, loss and charge, got "
                                 "n_frag_types {}, n_loss_types {}, max_charge {}, max_precursor_charge {}",
                                 n_frag_types, n_loss_types, max_charge, max_precursor_charge));
  // The extra 17 features are those forward appends: 1 for the collision energy and 16 for the
  // charge embedding. An input of 256 gives 273.
  const auto width = input_dim + 17;
  // One row more than the maximum, because clamped charges run from 0 to max_precursor_charge
  // inclusive.
  charge_embedding = register_module("charge_embedding", torch::nn::Embedding(max_precursor_charge + 1, 16));
  // Kernel 4 without padding turns L positions into L - 3, one for each window of four neighbours.
  if (use_cnn_reduction)
    dim_reduction = register_module(
        "dim_reduction", torch::nn::Sequential(torch::nn::Conv1d(torch::nn::Conv1dOptions(width, width, 4)),
                                               torch::nn::ReLU(), torch::nn::Dropout(o.dropout)));
  predictors = register_module("predictors", torch::nn::ModuleDict());
  // The loop order, charge fastest and fragment type slowest, fixes the order of `heads`, on which
  // the reshape in forward relies. With 2 losses and 3 charges, f 1, m 0, c 2 lands at index (1 *
  // 2 + 0) * 3 + 2 = 8.
  for (std::int64_t f = 0; f < n_frag_types; ++f)
    for (std::int64_t m = 0; m < n_loss_types; ++m)
      for (std::int64_t c = 0; c < max_charge; ++c) {
        torch::nn::Sequential head;
        auto previous = width;
        for (auto h : o.hidden_dims) {
          head->push_back(torch::nn::Linear(previous, h));
          head->push_back(torch::nn::ReLU());
          head->push_back(torch::nn::Dropout(o.dropout));
          previous = h;
        }
        // With no hidden sizes this is the only linear layer, straight from `width` to 1. The
        // sigmoid after it keeps predictions between 0 and 1.
        head->push_back(torch::nn::Linear(previous, 1));
        head->push_back(torch::nn::Sigmoid());
        // The dictionary supplies the weight names, while `heads` supplies the typed handles and
        // the order used in forward.
        predictors->update({{fragment_head_key(f, m, c), head.ptr()}});
        heads.push_back(head);
      }
  init_weights(*this);
}

torch::Tensor FragmentPredictionHeadImpl::forward(const torch::Tensor& x, const torch::Tensor& collision_energies,
                                                  const torch::Tensor& precursor_charges) {
  const auto b = x.size(0), length = x.size(1);
  auto charges = charge_embedding->forward(clamp_charges(precursor_charges, max_precursor_charge));  // B x 16
  // Needs exactly one energy per row, given as B or B x 1; another count makes the reshape fail.
  // The value is repeated at each position, as is the charge embedding below.
  auto energies = collision_energies.to(x.scalar_type()).reshape({b, 1, 1}).expand({b, length, 1});
  auto features = torch::cat({x, energies, charges.to(x.scalar_type()).unsqueeze(1).expand({b, length, 16})}, -1);
  const auto width = features.size(2);
  if (use_cnn_reduction) {
    // The convolution needs a full window of four, so shorter input is an error on this path,
    // unlike the paths below.
    if (length < 4)
      throw ValueError(fmt::format("FragmentPredictionHead needs at least 4 positions, got {}", length));
    features = dim_reduction->forward(features.transpose(1, 2)).transpose(1, 2);  // B x (L - 3) x W
  } else if (length > 3) {
    // Dropping the first three positions gives L - 3, the same count as the convolution, so one
    // output mask fits both: 30 positions become 27.
    features = features.slice(1, 3);
  } else {
    // With three positions or fewer nothing would remain, so a single all-zero position stands in
    // and the heads still give an output of valid shape.
    features = torch::zeros({b, 1, width}, features.options());
  }
  const auto positions = features.size(1);
  std::vector<torch::Tensor> planes;
  planes.reserve(heads.size());
  for (auto& head : heads) planes.push_back(head->forward(features).squeeze(-1));  // B x L_out
  // Stacking gives B x heads x positions, and the reshape splits the middle axis into fragment
  // type, loss and charge. It is correct only because the heads were built in that nesting order.
  return torch::stack(planes, 1).reshape({b, n_frag_types, n_loss_types, max_charge, positions});
}

// ---------------------------------------------------------------------------
// Masks and pooling

torch::Tensor four_window_mask(const torch::Tensor& mask) {
  // A window is true if any of its four positions is real, giving L - 3 entries to match the
  // fragment head. The mask 1 1 0 0 0 0 has windows 1 1 0 0, 1 0 0 0 and 0 0 0 0, so the result is
  // 1 1 0.
  if (mask.dim() != 2 || mask.size(1) < 4)
    throw ValueError(fmt::format("The four-window output mask needs a B x L mask with L >= 4, got shape {}",
                                 fmt::join(mask.sizes().vec(), " x ")));
  return mask.to(torch::kBool).unfold(1, 4, 1).any(-1);
}

torch::Tensor apply_four_window_mask(const torch::Tensor& output, const torch::Tensor& mask) {
  if (!mask.defined()) return output;
  auto reduced = four_window_mask(mask);  // B x P
  // Places the batch on the first axis and the positions on the last, with ones between, so the
  // mask broadcasts for any number of middle axes: a five-axis output gets B x 1 x 1 x 1 x P. The
  // last axis of `output` must hold L - 3 positions.
  std::vector<std::int64_t> shape(static_cast<std::size_t>(output.dim()), 1);
  shape.front() = reduced.size(0);
  shape.back() = reduced.size(1);
  return output * reduced.to(output.scalar_type()).reshape(shape);
}

// Padding counts neither in the sum nor in the divisor: values 2, 4, 9 with mask 1 1 0 give 6 / 2
// = 3. The lower bound of 1 turns a row without real positions into zeros instead of NaN.
torch::Tensor masked_mean(const torch::Tensor& x, const torch::Tensor& mask) {
  if (!mask.defined()) return x.mean(1);
  auto m = mask.to(x.scalar_type()).unsqueeze(-1);
  return (x * m).sum(1) / m.sum(1).clamp_min(1.0);
}

torch::Tensor masked_max(const torch::Tensor& x, const torch::Tensor& mask) {
  if (!mask.defined()) return std::get<0>(x.max(1));
  auto m = mask.to(torch::kBool).unsqueeze(-1);
  // Zeroing alone would let padding win over negative features, so masked positions are set far
  // below ordinary values. A row with no true position returns -1e9 for each feature.
  auto values = (x * m.to(x.scalar_type())).masked_fill(m.logical_not(), -1000000000.0);
  return std::get<0>(values.max(1));
}

// Multiplying keeps the shape and needs a mask of batch x positions; the added last axis spreads
// it over the features.
torch::Tensor times_mask(const torch::Tensor& x, const torch::Tensor& mask) {
  if (!mask.defined()) return x;
  return x * mask.to(x.scalar_type()).unsqueeze(-1);
}

// Returns five numbers per row: the length divided by 100, then the shares of real positions whose
// code falls in each of four ranges. Codes 3, 7, 12, 20 and a masked 0 give 0.04, 0.25, 0.25,
// 0.25, 0.25. Without a mask each position counts, code 0 included, which then falls in the first
// range.
torch::Tensor sequence_features(const torch::Tensor& aa_encodings, const torch::Tensor& mask) {
  auto valid = mask.defined() ? mask.to(torch::kBool) : torch::ones_like(aa_encodings, torch::kBool);
  auto lengths = valid.sum(1).to(torch::kFloat32);
  // A row without real positions is divided by 1, so its shares are 0 and not NaN.
  auto divisor = lengths.clamp_min(1.0);
  auto count = [&](const torch::Tensor& in_range) { return (in_range & valid).sum(1).to(torch::kFloat32) / divisor; };
  const auto& c = aa_encodings;
  return torch::stack({lengths / 100.0, count(c.le(5)), count(c.ge(6) & c.le(10)), count(c.ge(11) & c.le(15)),
                       count(c.gt(15))},
                      1);
}

// Keeps the embedding lookup within its table: with a maximum of 6, charge 9 uses row 6 and a
// negative charge row 0. Fractional values lose their fraction in the conversion, before the
// clamp.
torch::Tensor clamp_charges(const torch::Tensor& precursor_charges, std::int64_t max_charge) {
  return precursor_charges.to(torch::kLong).clamp(0, max_charge);
}

}  // namespace karvost::spectro
