/*
 * Rebuilds trained CCS, iRT and fragment networks as ONNX graphs, node by node, and writes them to
 * a file. Each export_to_onnx overload checks the operator set, creates one OnnxGraphBuilder,
 * hands it with the network to a matching build function, and serializes the graph only after that
 * function has returned. Nothing is computed on sequences here: the strings passed around are
 * names of values in the graph, and an Emitter turns stored weights into initializers and layer
 * nodes. The build functions restate each network's forward pass by hand, so layer names, axis
 * orders and epsilons must stay in step with the torch modules.
 */
#include "spectro/onnx/onnx_export.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/torch/model_runtime.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/ccs/ccs_torch_predictor.h"
#include "spectro/common/blocks.h"
#include "spectro/common/safetensors.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_bilstm.h"
#include "spectro/fragments/fragment_deep_cnn.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/irt_torch_predictor.h"
#include "spectro/onnx/onnx_model.h"

namespace karvost::spectro {

namespace {

using onnx::Attribute;
using onnx::ElementType;
using onnx::OnnxGraphBuilder;
using I = std::int64_t;

// A string in a shape marks an axis whose size is known only at run time, while an integer fixes
// it. Using the same two names for all inputs states that they agree in batch size and length.
const std::string BATCH = "batch_size";
const std::string SEQ = "seq_length";

// Without a request the default ONNX_EXPORT_OPSET is used, and it passes through the same range
// check. The lower bound matters because layer_norm emits LayerNormalization, which first exists
// in operator set 17. So 16 throws and 21 is accepted.
int resolve_opset(std::optional<int> opset_version) {
  const int opset = opset_version.value_or(ONNX_EXPORT_OPSET);
  if (opset < 17 || opset > 21)
    throw ValueError(fmt::format("ONNX export supports operator sets 17 to 21, got {}", opset));
  return opset;
}

// Copies the values out in row-major order as 32-bit floats. The contiguous() call is needed
// because callers pass views such as t() or slice(), whose memory order differs from their logical
// order; reading them directly would store a transposed weight untransposed.
std::vector<float> values_of(const torch::Tensor& t) {
  auto c = t.detach().to(torch::kCPU, torch::kFloat32).contiguous();
  return std::vector<float>(c.data_ptr<float>(), c.data_ptr<float>() + c.numel());
}

// Builds graph pieces from the weights of one network, by weight name.
class Emitter {
 public:
  // Keeps a reference to the builder, which must outlive the emitter. The weight map also has to
  // hold buffers, since batch_norm reads running_mean and running_var from it.
  Emitter(OnnxGraphBuilder& g, const torch::nn::Module& net) : g(g), weights_(foundation::state_dict(net)) {}

  // The reference points into weights_ and is valid as long as the emitter. A missing name throws,
  // so a renamed layer stops the export instead of yielding an incomplete graph.
  const torch::Tensor& tensor(const std::string& name) const {
    auto it = weights_.find(name);
    if (it == weights_.end()) throw KeyError(fmt::format("The network has no weight '{}'", name));
    return it->second;
  }
  // Lets the build functions detect optional layers and find out how many numbered layers a
  // network has, where tensor() would throw.
  bool has(const std::string& name) const { return weights_.count(name) > 0; }

  // Stores the weight with its own shape and returns the graph name that nodes must use as their
  // input.
  std::string weight(const std::string& name) {
    const auto& t = tensor(name);
    return g.initializer(name, values_of(t), t.sizes().vec());
  }
  // For tensors derived from a weight, such as a transpose, slice or stack: the shape written is
  // that of t, not that of the stored weight.
  std::string weight_of(const std::string& name, const torch::Tensor& t) {
    return g.initializer(name, values_of(t), t.sizes().vec());
  }
  // A linear layer's weight transposed for MatMul (in x out).
  std::string weight_t(const std::string& name) { return weight_of(name, tensor(name).t()); }

  // x @ W^T (+ b) over the last axis.
  std::string linear(const std::string& x, const std::string& prefix, bool bias = true) {
    // Torch stores the weight as out x in, hence the transpose. MatMul broadcasts over leading
    // axes, so the same code serves B x F metadata and B x L x F sequences.
    auto y = g.node("MatMul", {x, weight_t(prefix + ".weight")});
    // With bias true the bias weight must exist, or tensor() throws; layers built without one have
    // to pass false.
    if (bias) y = g.node("Add", {y, weight(prefix + ".bias")});
    return y;
  }

  // ModEmbedding with k = 6: the first 6 counts unchanged, the rest
  // projected (bias-free).
  std::string mod_embedding(const std::string& mod, const std::string& prefix) {
    // Slice takes data, starts, ends and axes; axis -1 selects features whatever the rank.
    auto kept = g.node("Slice", {mod, g.ints({0}), g.ints({6}), g.ints({-1})});
    const auto& w = tensor(prefix + ".nn.weight");
    // A projection with zero output rows adds no features, so the result is the six counts alone
    // and no empty matrix enters the graph.
    if (w.size(0) == 0) return kept;
    // The remaining MOD_FEATURE_WIDTH - 6 features must match the projection's input width. The
    // result is 6 + w.size(0) wide.
    auto rest = g.node("Slice", {mod, g.ints({6}), g.ints({MOD_FEATURE_WIDTH}), g.ints({-1})});
    auto projected = g.node("MatMul", {rest, weight_of(prefix + ".nn.weight", w.t())});
    return g.node("Concat", {kept, projected}, {{"axis", I{-1}}});
  }

  // MLPBlock: linear, PReLU (one slope), linear.
  std::string mlp(const std::string& x, const std::string& prefix) {
    auto h = linear(x, prefix + ".nn.0");
    // A single slope broadcasts to any shape. Several slopes would not carry over: ONNX aligns
    // them with the last axis, torch with axis 1.
    h = g.node("PRelu", {h, weight(prefix + ".nn.1.weight")});
    return linear(h, prefix + ".nn.2");
  }

  // Conv1d over B x C x L with explicit padding and dilation.
  std::string conv1d(const std::string& x, const std::string& prefix, I pad_before, I pad_after, I dilation,
                     bool bias = true) {
    // The weight is out x in x kernel, so axis 2 gives the kernel size. The output length is L +
    // pad_before + pad_after - dilation * (kernel - 1); a kernel of 4 without padding or dilation
    // gives L - 3.
    const auto& w = tensor(prefix + ".weight");
    std::vector<std::string> inputs{x, weight(prefix + ".weight")};
    // Unlike linear(), a bias that the network lacks is simply left out here, as Conv takes it as
    // an optional third input.
    if (bias && has(prefix + ".bias")) inputs.push_back(weight(prefix + ".bias"));
    return g.node("Conv", inputs,
                  {{"kernel_shape", std::vector<I>{w.size(2)}},
                   {"pads", std::vector<I>{pad_before, pad_after}},
                   {"dilations", std::vector<I>{dilation}},
                   {"strides", std::vector<I>{1}}});
  }

  // Uses the stored running mean and variance, so the result for one sequence does not depend on
  // the rest of the batch. The epsilon is added to the variance and has to equal the one of the
  // torch layer.
  std::string batch_norm(const std::string& x, const std::string& prefix, double eps) {
    return g.node("BatchNormalization",
                  {x, weight(prefix + ".weight"), weight(prefix + ".bias"), weight(prefix + ".running_mean"),
                   weight(prefix + ".running_var")},
                  {{"epsilon", static_cast<float>(eps)}});
  }

  // Normalises over the feature axis alone, so each position is scaled by its own mean and
  // variance.
  std::string layer_norm(const std::string& x, const std::string& prefix, double eps) {
    return g.node("LayerNormalization", {x, weight(prefix + ".weight"), weight(prefix + ".bias")},
                  {{"axis", I{-1}}, {"epsilon", static_cast<float>(eps)}});
  }

  // A float copy of a boolean mask.
  std::string as_float(const std::string& x) { return g.node("Cast", {x}, {{"to", I{1}}}); }

  // One-hot of int64 codes over `depth` classes as 0/1 floats (last axis).
  std::string one_hot(const std::string& codes, I depth) {
    // The two values are the off value and the on value, in that order. The classes form a new
    // last axis: B x L codes give B x L x depth, and B codes give B x depth.
    return g.node("OneHot", {codes, g.ints({depth}), g.initializer("one_hot_values", {0.0f, 1.0f}, {2})},
                  {{"axis", I{-1}}});
  }

  // A per-sequence tensor B x F repeated at every position of `like`
  // (B x L ...): B x L x F.
  std::string per_position(const std::string& meta, const std::string& like, I features) {
    // Takes B and L from the run-time shape of `like`, because neither is known at export. For
    // `like` of 2 x 10 and features 1, the target shape is {2, 10, 1}, and meta is first widened
    // from B x F to B x 1 x F. The features argument has to match the width of meta.
    auto b_l = g.node("Slice", {g.node("Shape", {like}), g.ints({0}), g.ints({2})});
    auto shape = g.node("Concat", {b_l, g.ints({features})}, {{"axis", I{0}}});
    return g.node("Expand", {g.node("Unsqueeze", {meta, g.ints({1})}), shape});
  }

  // Public so that free helpers given an Emitter add their nodes to the same graph.
  OnnxGraphBuilder& g;

 private:
  foundation::StateDict weights_;
};

// Called last, on a finished graph. A bare file name has no parent path, and the directory step is
// skipped for it.
void write_graph(const OnnxGraphBuilder& g, const std::filesystem::path& output_path) {
  if (output_path.has_parent_path()) std::filesystem::create_directories(output_path.parent_path());
  const auto bytes = g.serialize();
  // The span only views the serialized bytes, so `bytes` must stay alive until the write returns.
  write_file_bytes(output_path, std::as_bytes(std::span<const char>(bytes.data(), bytes.size())));
}

// ---------------------------------------------------------------------------
// CCS
// ---------------------------------------------------------------------------

// Torch keeps the LSTM gates as (input, forget, cell, output), ONNX as
// (input, output, forget, cell).
torch::Tensor onnx_gate_order(const torch::Tensor& t) {
  // Gates are stacked along axis 0 for weights and biases alike, so one function serves both. With
  // h = 2, rows 0-1, 2-3, 4-5, 6-7 come out as 0-1, 6-7, 2-3, 4-5. Without this the LSTM would
  // still run, but with its gates swapped.
  auto gates = t.chunk(4, 0);
  return torch::cat({gates[0], gates[3], gates[1], gates[2]}, 0);
}

// Both fields are names of graph values. The CCS graph uses the sequence only; the additive
// attention of FragmentBiLSTM also needs the final states.
struct LSTMResult {
  std::string sequence;    // L x B x 2h, zeros past each row's length
  std::string last_final;  // 2 x B x h: the last layer's final states (forward, backward)
};

// A stacked bidirectional LSTM (weights "<prefix>weight_ih_l{k}" etc.) over
// seq (L x B x in), each row over its first (mask count) positions; the
// initial states are zeros or rows 2k, 2k + 1 of h0 / c0 (layers x 2 x 1 x h).
LSTMResult bidirectional_lstm(Emitter& e, std::string seq, const std::string& aa, const std::string& mask,
                              const std::string& prefix, I layers, I hidden, const torch::Tensor* h0 = nullptr,
                              const torch::Tensor* c0 = nullptr) {
  auto& g = e.g;
  // ONNX wants the sequence lengths as int32, which is type code 6. Counting the true values gives
  // a length only if they come first in the row: true, true, true, false gives 3 and covers
  // positions 0 to 2, whereas a gap in the mask would cover the wrong positions.
  auto lengths = g.reduce("ReduceSum", g.node("Cast", {mask}, {{"to", I{6}}}), {1}, false);  // int32 B
  // The batch size is read at run time, since the initial states must be expanded to 2 x B x h and
  // B is symbolic.
  auto batch = g.node("Slice", {g.node("Shape", {aa}), g.ints({0}), g.ints({1})});
  auto state_shape = g.node("Concat", {g.ints({2}), batch, g.ints({hidden})}, {{"axis", I{0}}});
  LSTMResult out;
  for (I l = 0; l < layers; ++l) {
    const auto sfx = std::to_string(l);
    // Stacks forward and backward weights on a new leading axis, forward first, as ONNX holds both
    // directions in one tensor. An input weight becomes 2 x 4h x in.
    auto pair = [&](const std::string& name) {
      return torch::stack({onnx_gate_order(e.tensor(prefix + name + "_l" + sfx)),
                           onnx_gate_order(e.tensor(prefix + name + "_l" + sfx + "_reverse"))});
    };
    auto w = pair("weight_ih"), r = pair("weight_hh");
    // ONNX expects one bias per direction with the input biases first and the recurrent ones after
    // them, each in ONNX gate order.
    auto bias = torch::cat({pair("bias_ih"), pair("bias_hh")}, 1);  // 2 x 8h
    // The inputs are positional: sequence, W, R, B, lengths, then the initial hidden and cell
    // states.
    std::vector<std::string> inputs{seq, e.weight_of(prefix + "W_l" + sfx, w), e.weight_of(prefix + "R_l" + sfx, r),
                                    e.weight_of(prefix + "B_l" + sfx, bias), lengths};
    // Both states must be given to have an effect; otherwise the two optional inputs are left off
    // and the LSTM starts from zeros. Layer 1 takes rows 2 and 3, and the axis of size 1 is
    // expanded to the batch.
    if (h0 && c0) {
      inputs.push_back(g.node("Expand", {e.weight_of("h0_l" + sfx, h0->slice(0, 2 * l, 2 * l + 2)), state_shape}));
      inputs.push_back(g.node("Expand", {e.weight_of("c0_l" + sfx, c0->slice(0, 2 * l, 2 * l + 2)), state_shape}));
    }
    // Of the LSTM's outputs, the first is the sequence as L x 2 x B x h and the second the final
    // hidden states as 2 x B x h.
    auto y = g.node_n("LSTM", inputs, 2, {{"hidden_size", hidden}, {"direction", std::string("bidirectional")}});
    // Overwritten on each pass, so the last layer's value remains.
    out.last_final = y[1];
    // The direction axis has to sit next to the hidden axis before the reshape; merging without
    // the transpose would mix values of different rows of the batch.
    auto t = g.node("Transpose", {y[0]}, {{"perm", std::vector<I>{0, 2, 1, 3}}});  // L x B x 2 x h
    // A 0 in a Reshape target keeps that input axis. The merged output, forward half first, is the
    // next layer's input.
    seq = g.node("Reshape", {t, g.ints({0, 0, 2 * hidden})});
  }
  out.sequence = seq;
  return out;
}

// The charge enters twice: at every position before the convolutions, and again beside the pooled
// vector before the decoder. Here it is a float input, while the fragment graphs take int64
// charges.
void build_ccs_graph(OnnxGraphBuilder& g, CCSLSTMModelImpl& net) {
  Emitter e(g, net);
  auto& enc = *net.ccs_encoder;
  const I a = enc.aa_embedding_size;

  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
  auto charges = g.input("precursor_charges", ElementType::Float, {BATCH});
  auto mask = g.input("sequence_masks", ElementType::Bool, {BATCH, SEQ});

  auto c = g.node("Unsqueeze", {charges, g.ints({1})});  // B x 1
  auto mods = e.mod_embedding(mod, "ccs_encoder.mod_nn");
  auto x = g.node("Concat", {e.one_hot(aa, a), mods, e.per_position(c, aa, 1)}, {{"axis", I{2}}});
  auto mask_f = g.node("Unsqueeze", {e.as_float(mask), g.ints({2})});  // B x L x 1
  // Clears padded positions before the convolutions, whose windows reach from valid positions into
  // the padding and would otherwise pick up its values.
  x = g.node("Mul", {x, mask_f});

  // Inception stage in channel layout: B x D x L -> B x 4D x L.
  auto xt = g.node("Transpose", {x}, {{"perm", std::vector<I>{0, 2, 1}}});
  // The unconvolved input is the first part, so 4D is the input's D channels plus D from each of
  // the three branches. The order must match what the LSTM weights were trained on.
  std::vector<std::string> parts{xt};
  // Padding of (k - 1) / 2 on both sides gives 1, 2 and 3 for kernels 3, 5 and 7. Each branch then
  // keeps length L, which the concatenation over channels requires.
  for (auto [name, k] : {std::pair{"cnn_short", I{3}}, std::pair{"cnn_medium", I{5}}, std::pair{"cnn_long", I{7}}})
    parts.push_back(e.conv1d(xt, std::string("ccs_encoder.input_cnn.") + name, (k - 1) / 2, (k - 1) / 2, 1));
  auto seq = g.node("Transpose", {g.node("Concat", parts, {{"axis", I{1}}})},
                    {{"perm", std::vector<I>{2, 0, 1}}});  // L x B x 4D

  // Two bidirectional layers over each row's own positions; positions past
  // a row's length come out as zeros, as from a packed sequence.
  auto& block = *enc.hidden_nn;
  // The hidden size comes from the block's own initial states, which are passed in so that the
  // LSTM does not start from zeros.
  seq = bidirectional_lstm(e, seq, aa, mask, "ccs_encoder.hidden_nn.rnn.", block.rnn->options.num_layers(),
                           block.rnn_h0.size(2), &block.rnn_h0, &block.rnn_c0)
            .sequence;
  auto h = g.node("Transpose", {seq}, {{"perm", std::vector<I>{1, 0, 2}}});  // B x L x H

  // Attention pooling over the valid positions.
  auto scores = g.node("MatMul", {h, e.weight_t("ccs_encoder.attn_sum.attn.0.weight")});  // B x L x 1
  // The softmax also spreads weight over padding, so the masked weights are divided by their
  // remaining sum. Weights 0.5, 0.3, 0.2 with the last position padded become 0.5, 0.3, 0 and then
  // 0.625, 0.375, 0. Each row needs at least one valid position.
  auto weights = g.node("Mul", {g.node("Softmax", {scores}, {{"axis", I{1}}}), mask_f});
  weights = g.node("Div", {weights, g.reduce("ReduceSum", weights, {1}, true)});
  auto pooled = g.reduce("ReduceSum", g.node("Mul", {h, weights}), {1}, false);  // B x H

  auto out = e.mlp(g.node("Concat", {pooled, c}, {{"axis", I{1}}}), "ccs_decoder");
  // Squeezing axis 1 by number keeps the batch axis even when the batch holds one sequence.
  out = g.node("Squeeze", {out, g.ints({1})});
  g.output("output", out, ElementType::Float, {BATCH});
}

// ---------------------------------------------------------------------------
// iRT (Chronologer)
// ---------------------------------------------------------------------------

std::string res_blocks(Emitter& e, std::string x, const std::vector<ResBlock>& blocks) {
  // Works on B x channels x L, and the blocks run in order, each reading the previous one's
  // output. Names follow the block index, while padding, dilation and epsilon come from the
  // modules, since the weights do not hold them.
  auto& g = e.g;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& blk = *blocks[i];
    const std::string p = "resnet_blocks." + std::to_string(i) + ".";
    auto conv_block = [&](const std::string& in, const ConvBlockImpl& cb, const std::string& name) {
      // Torch holds the dilation as an array with one entry per dimension; a 1-D convolution uses
      // the first.
      const I d = (*cb.conv->options.dilation())[0];
      auto y = e.conv1d(in, p + name + ".conv", cb.pad_before, cb.pad_after, d);
      y = e.batch_norm(y, p + name + ".bn", cb.bn->options.eps());
      return g.node("Relu", {y});
    };
    // Each conv_block ends in its own ReLU, so the sum below adds an already rectified branch to
    // the shortcut and is rectified once more.
    auto y = conv_block(conv_block(x, *blk.conv_block1, "conv_block1"), *blk.conv_block2, "conv_block2");
    std::string shortcut = x;
    // With equal channel counts the input itself is added. Otherwise a convolution changes the
    // channel count; it has no padding, so it keeps length L only with a kernel of 1.
    if (blk.in_channels != blk.out_channels) {
      const I d = (*blk.shortcut_conv->options.dilation())[0];
      shortcut = e.batch_norm(e.conv1d(x, p + "shortcut_conv", 0, 0, d), p + "shortcut_bn",
                              blk.shortcut_bn->options.eps());
    }
    x = g.node("Relu", {g.node("Add", {y, shortcut})});
  }
  return x;
}

std::string pool(Emitter& e, const std::string& x, const std::string& aa, const std::string& pooling) {
  auto& g = e.g;
  // Gives channels * L features, so the output layer's weight then fits a single sequence length,
  // although the input declares that axis as symbolic.
  if (pooling == "flatten") return g.node("Flatten", {x}, {{"axis", I{1}}});
  // Averages over all positions, padding included.
  if (pooling == "mean") return g.reduce("ReduceMean", x, {2}, false);
  if (pooling == "masked_mean") {
    // The iRT graph has no mask input, so residue code 0 is what marks a position to leave out.
    auto m = g.node("Not", {g.node("Equal", {aa, g.initializer_i64("zero", {0}, {})})});
    auto mf = g.node("Unsqueeze", {e.as_float(m), g.ints({1})});  // B x 1 x L
    auto sum = g.reduce("ReduceSum", g.node("Mul", {x, mf}), {2}, false);
    // The floor of 1 guards the division: a row of only zero codes gives 0 / 1 = 0. For codes 5,
    // 7, 0, 0 the sum of two positions is divided by 2.
    auto count = g.node("Max", {g.reduce("ReduceSum", mf, {2}, false), g.scalar(1.0f)});
    return g.node("Div", {sum, count});
  }
  throw ValueError("Unknown pooling: " + pooling);
}

// The network's type decides the graph's inputs: mod_encodings is declared only for
// ChronologerModRTImpl, so callers of the exported model must feed what the graph declares.
void build_irt_graph(OnnxGraphBuilder& g, RTNetwork& network) {
  Emitter e(g, network);
  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  std::string x;
  // Points into the network and is set in both accepted branches; the third throws, so it is not
  // null below.
  const std::vector<ResBlock>* blocks = nullptr;
  std::string pooling;
  if (auto* rt = dynamic_cast<ChronologerRTImpl*>(&network)) {
    // Gather on axis 0 looks up one table row per code: a V x E table and B x L codes give B x L x
    // E.
    x = g.node("Gather", {e.weight("seq_embed.weight"), aa}, {{"axis", I{0}}});
    blocks = &rt->blocks;
    pooling = rt->pooling;
  } else if (auto* mod_rt = dynamic_cast<ChronologerModRTImpl*>(&network)) {
    auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
    auto residues = g.node("Gather", {e.weight("seq_embed.embedding.weight"), aa}, {{"axis", I{0}}});
    x = g.node("Concat", {residues, e.mod_embedding(mod, "seq_embed.mod_embedding")}, {{"axis", I{-1}}});
    blocks = &mod_rt->blocks;
    pooling = mod_rt->pooling;
  } else {
    throw ValueError(fmt::format("The iRT network {} has no ONNX export", network.name()));
  }
  x = g.node("Transpose", {x}, {{"perm", std::vector<I>{0, 2, 1}}});  // B x E x L
  x = res_blocks(e, x, *blocks);
  auto out = e.linear(pool(e, x, aa, pooling), "output");
  g.output("output", g.node("Squeeze", {out, g.ints({1})}), ElementType::Float, {BATCH});
}

// ---------------------------------------------------------------------------
// Fragments (FragmentBert)
// ---------------------------------------------------------------------------

// The encoder stack under `prefix` ("hidden_nn"), post-normalisation layers.
std::string encoder_stack(Emitter& e, std::string x, const std::string& additive_mask, const std::string& prefix,
                          const TransformerEncoderImpl& stack) {
  auto& g = e.g;
  const I heads = stack.config.num_attention_heads;
  // The heads must divide the hidden size evenly, since the two are multiplied again when the
  // heads are merged.
  const I head_size = stack.config.hidden_size / heads;
  const double eps = stack.config.layer_norm_eps;
  // The constants are made once, outside the loop, and shared by all layers.
  const auto scale = g.scalar(static_cast<float>(std::sqrt(static_cast<double>(head_size))));
  const auto inv_sqrt2 = g.scalar(static_cast<float>(1.0 / std::sqrt(2.0)));
  const auto one = g.scalar(1.0f), half = g.scalar(0.5f);
  for (std::size_t i = 0; i < stack.bert->layers.size(); ++i) {
    const std::string p = prefix + ".bert.layer." + std::to_string(i) + ".";
    // Splits B x L x hidden into B x L x heads x head_size, then reorders the axes. Query and
    // value use {0, 2, 1, 3}; the key uses {0, 2, 3, 1}, which is already transposed, so query
    // times key is B x heads x L x L.
    auto split = [&](const std::string& t, std::vector<I> perm) {
      return g.node("Transpose", {g.node("Reshape", {t, g.ints({0, 0, heads, head_size})})}, {{"perm", perm}});
    };
    auto q = split(e.linear(x, p + "attention.self.query"), {0, 2, 1, 3});
    auto k = split(e.linear(x, p + "attention.self.key"), {0, 2, 3, 1});
    auto v = split(e.linear(x, p + "attention.self.value"), {0, 2, 1, 3});
    // The mask is B x 1 x 1 x L and broadcasts over heads and query positions, so it hides padded
    // positions as keys. It is added after the scaling and before the softmax, which turns the
    // huge negative scores into zero weights.
    auto scores = g.node("Add", {g.node("Div", {g.node("MatMul", {q, k}), scale}), additive_mask});
    auto probs = g.node("Softmax", {scores}, {{"axis", I{-1}}});
    // Moves the heads back beside their features, so that the reshape joins the heads of one
    // position and not different positions.
    auto context = g.node("Transpose", {g.node("MatMul", {probs, v})}, {{"perm", std::vector<I>{0, 2, 1, 3}}});
    context = g.node("Reshape", {context, g.ints({0, 0, heads * head_size})});
    // The residual is added before the normalisation, and the result serves as the residual of the
    // feed-forward half below.
    auto attended = e.layer_norm(g.node("Add", {e.linear(context, p + "attention.output.dense"), x}),
                                 p + "attention.output.LayerNorm", eps);
    // Exact GELU: x / 2 * (1 + erf(x / sqrt 2)).
    auto inner = e.linear(attended, p + "intermediate.dense");
    // Spelled out with Erf because ONNX has a Gelu operator only from set 20, while 17 is accepted
    // here. For x = 1 this gives 0.5 * (1 + 0.683) = 0.841.
    auto gelu = g.node("Mul", {g.node("Mul", {inner, half}),
                               g.node("Add", {g.node("Erf", {g.node("Mul", {inner, inv_sqrt2})}), one})});
    x = e.layer_norm(g.node("Add", {e.linear(gelu, p + "output.dense"), attended}), p + "output.LayerNorm", eps);
  }
  return x;
}

void build_fragment_bert_graph(OnnxGraphBuilder& g, FragmentBertImpl& net) {
  // The output below is fixed to channels 0 to 3 under a single loss type, so all four must be
  // channels without modification loss.
  if (net.num_non_modloss < 4)
    throw ValueError("A FragmentBert whose first four output channels include modification-loss channels has no "
                     "ONNX export");
  Emitter e(g, net);
  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
  auto pc = g.input("precursor_charges", ElementType::Int64, {BATCH});
  auto ce = g.input("collision_energies", ElementType::Float, {BATCH});
  auto mask = g.input("sequence_masks", ElementType::Bool, {BATCH, SEQ});
  auto instruments = g.input("instrument_indices", ElementType::Int64, {BATCH});

  // The charge arrives as int64 and has to be cast before it can be scaled.
  auto charges = g.node("Unsqueeze", {g.node("Mul", {e.as_float(pc), g.scalar(static_cast<float>(net.charge_factor))}),
                                      g.ints({1})});
  auto nces = g.node("Unsqueeze", {g.node("Mul", {ce, g.scalar(static_cast<float>(net.nce_factor))}), g.ints({1})});

  // Residue and modification embedding, position table, mask.
  auto x = g.node("Concat",
                  {g.node("Gather", {e.weight("input_nn.aa_emb.weight"), aa}, {{"axis", I{0}}}),
                   e.mod_embedding(mod, "input_nn.mod_nn")},
                  {{"axis", I{-1}}});
  // A one-element tensor with the run-time L, used as the end of the slice through the position
  // table. The table's axis 1 therefore limits how long a sequence can be.
  auto length = g.node("Slice", {g.node("Shape", {aa}), g.ints({1}), g.ints({2})});
  x = g.node("Add", {x, g.node("Slice", {e.weight("input_nn.pos_encoder.pe"), g.ints({0}), length, g.ints({1})})});
  auto mask_f = e.as_float(mask);
  // Masking after the position table is added clears the positional values at padded positions as
  // well. The metadata is joined later and stays present there.
  x = g.node("Mul", {x, g.node("Unsqueeze", {mask_f, g.ints({2})})});

  // Metadata: one-hot instrument and energy through a linear layer, then
  // the charge; repeated at every position.
  auto meta_in = g.node("Concat", {e.one_hot(instruments, net.meta_nn->max_n_instruments), nces}, {{"axis", I{1}}});
  auto meta = g.node("Concat", {e.linear(meta_in, "meta_nn.nn"), charges}, {{"axis", I{1}}});
  // The linear layer's output width plus one for the charge, which bypasses that layer.
  const I meta_width = e.tensor("meta_nn.nn.weight").size(0) + 1;
  auto in = g.node("Concat", {x, e.per_position(meta, aa, meta_width)}, {{"axis", I{2}}});

  // Additive attention mask: 0 where allowed, the lowest float elsewhere.
  auto additive = g.node("Mul", {g.node("Sub", {g.scalar(1.0f), mask_f}),
                                 g.scalar(std::numeric_limits<float>::lowest())});
  additive = g.node("Unsqueeze", {additive, g.ints({1, 2})});  // B x 1 x 1 x L

  auto encoded = encoder_stack(e, in, additive, "hidden_nn", *net.hidden_nn);
  // A fifth of the encoder's input is added to its output as a skip connection around the whole
  // stack.
  auto hidden = g.node("Add", {encoded, g.node("Mul", {in, g.scalar(0.2f)})});
  auto out = e.mlp(hidden, "output_nn");  // B x L x channels

  // Positions from 3 on, channels 0..3 (type t at charge c is channel
  // 2t + c) as B x 2 x 1 x 2 x (L - 3).
  out = g.node("Slice", {out, g.ints({3, 0}), g.ints({std::numeric_limits<I>::max(), 4}), g.ints({1, 2})});
  // Splits the channel axis into type and charge, type outermost: channel 3 becomes type 1, charge
  // index 1.
  out = g.node("Reshape", {out, g.ints({0, 0, 2, 2})});
  out = g.node("Transpose", {out}, {{"perm", std::vector<I>{0, 2, 3, 1}}});
  // Adds a loss axis of size 1, which gives this output the same five-axis layout as the other
  // fragment graphs.
  out = g.node("Unsqueeze", {out, g.ints({2})});
  g.output("output", out, ElementType::Float, {BATCH, I{2}, I{1}, I{2}, std::string("seq_length_minus_3")});
}

// FragmentGeneric ("generic_mod"): the same encoder stacks, a charge and
// energy metadata vector, the main and the loss channels.
void build_fragment_generic_graph(OnnxGraphBuilder& g, FragmentGenericImpl& net) {
  Emitter e(g, net);
  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
  auto pc = g.input("precursor_charges", ElementType::Int64, {BATCH});
  auto ce = g.input("collision_energies", ElementType::Float, {BATCH});
  auto mask = g.input("sequence_masks", ElementType::Bool, {BATCH, SEQ});

  auto x = g.node("Concat",
                  {g.node("Gather", {e.weight("input_nn.aa_emb.weight"), aa}, {{"axis", I{0}}}),
                   e.mod_embedding(mod, "input_nn.mod_nn")},
                  {{"axis", I{-1}}});
  auto length = g.node("Slice", {g.node("Shape", {aa}), g.ints({1}), g.ints({2})});
  x = g.node("Add", {x, g.node("Slice", {e.weight("input_nn.pos_encoder.pe"), g.ints({0}), length, g.ints({1})})});
  auto mask_f = e.as_float(mask);
  x = g.node("Mul", {x, g.node("Unsqueeze", {mask_f, g.ints({2})})});

  // One-hot of the charge clamped to 1 .. max (charge 1 is class 0) and the
  // scaled energy.
  const I max_pc = net.meta_nn->max_charge;
  // With max_pc = 4, charge 6 becomes 4 and then class 3, and charge 0 becomes 1 and then class 0.
  // The clamp keeps the codes within the one-hot depth.
  auto classes = g.node("Sub", {g.node("Min", {g.node("Max", {pc, g.initializer_i64("one", {1}, {})}),
                                               g.initializer_i64("max_charge", {max_pc}, {})}),
                                g.initializer_i64("one", {1}, {})});
  auto nces = g.node("Unsqueeze", {g.node("Mul", {ce, g.scalar(static_cast<float>(net.meta_nn->nce_factor))}),
                                   g.ints({1})});
  // Here the one-hot charge goes through the linear layer with the energy, where the FragmentBert
  // graph appends a scaled charge after it. The layer's output width has to equal net.meta_dim,
  // used on the next line.
  auto meta = e.linear(g.node("Concat", {e.one_hot(classes, max_pc), nces}, {{"axis", I{1}}}), "meta_nn.nn");
  auto in = g.node("Concat", {x, e.per_position(meta, aa, net.meta_dim)}, {{"axis", I{2}}});

  auto additive = g.node("Mul", {g.node("Sub", {g.scalar(1.0f), mask_f}),
                                 g.scalar(std::numeric_limits<float>::lowest())});
  additive = g.node("Unsqueeze", {additive, g.ints({1, 2})});
  auto hidden = g.node("Add", {encoder_stack(e, in, additive, "hidden_nn", *net.hidden_nn),
                               g.node("Mul", {in, g.scalar(0.2f)})});
  auto out = e.mlp(hidden, "output_nn");
  if (net.n_loss_types > 1) {
    // The loss encoder reads the same input as the main encoder, not its output; the main hidden
    // state is added afterwards. With one loss type net.loss_encoder is not touched.
    auto loss_hidden = g.node("Add", {encoder_stack(e, in, additive, "loss_encoder", *net.loss_encoder), hidden});
    // The loss channels follow the main ones, which makes loss index 0 the output of output_nn.
    out = g.node("Concat", {out, e.mlp(loss_hidden, "loss_nn")}, {{"axis", I{2}}});
  }
  // Channel n*C*F + c*F + f is type f, loss n, charge c.
  out = g.node("Slice", {out, g.ints({3}), g.ints({std::numeric_limits<I>::max()}), g.ints({1})});
  // The target axes run from the slowest to the fastest channel index: loss, charge, type. With F
  // = 2 and C = 2, channel 5 is loss 1, charge 0, type 1.
  out = g.node("Reshape", {out, g.ints({0, 0, net.n_loss_types, net.max_charge, net.n_frag_types})});
  out = g.node("Transpose", {out}, {{"perm", std::vector<I>{0, 4, 2, 3, 1}}});
  g.output("output", out, ElementType::Float,
           {BATCH, net.n_frag_types, net.n_loss_types, net.max_charge, std::string("seq_length_minus_3")});
}

// Output position p survives when one of the mask positions p .. p + 3 is
// true: a width-4 max over the mask, applied to B x F x N x C x (L - 3).
std::string four_window_mask(Emitter& e, const std::string& out, const std::string& mask) {
  auto& g = e.g;
  // MaxPool needs a channel axis, hence B x 1 x L. For L = 8 with the first four positions true,
  // the window values are 1, 1, 1, 1, 0. Kernel 4 must match the convolution that shortened the
  // output to L - 3.
  auto window = g.node("MaxPool", {g.node("Unsqueeze", {e.as_float(mask), g.ints({1})})},
                       {{"kernel_shape", std::vector<I>{4}}, {"strides", std::vector<I>{1}}});
  return g.node("Mul", {out, g.node("Reshape", {window, g.ints({0, 1, 1, 1, -1})})});
}

// FragmentDeepCNN ("deep_cnn"): summed embeddings, residual convolutions,
// the kernel-4 reduction and one sigmoid head per type, loss and charge.
void build_fragment_deep_cnn_graph(OnnxGraphBuilder& g, FragmentDeepCNNImpl& net) {
  Emitter e(g, net);
  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
  auto pc = g.input("precursor_charges", ElementType::Int64, {BATCH});
  auto ce = g.input("collision_energies", ElementType::Float, {BATCH});
  auto mask = g.input("sequence_masks", ElementType::Bool, {BATCH, SEQ});

  auto x = g.node("Gather", {e.weight("aa_embedding.weight"), aa}, {{"axis", I{0}}});
  // Present only if the network has the projection; the mod_encodings input is declared either
  // way. The sum requires both to have the same width.
  if (e.has("mod_projection.weight")) x = g.node("Add", {x, e.linear(mod, "mod_projection")});
  auto energy = e.linear(g.node("Unsqueeze", {ce, g.ints({1})}), "ce_projection");  // B x E
  // Clamps to 0 .. max, not 1 .. max as in the generic graph, because the charge itself is the row
  // of the embedding table. The table thus needs max + 1 rows.
  auto clamped = g.node("Min", {g.node("Max", {pc, g.initializer_i64("zero", {0}, {})}),
                                g.initializer_i64("max_charge", {net.max_precursor_charge}, {})});
  auto charge = g.node("Gather", {e.weight("charge_embedding.weight"), clamped}, {{"axis", I{0}}});
  // One vector per sequence, given a length axis of 1 so that it broadcasts to every position.
  x = g.node("Add", {x, g.node("Unsqueeze", {g.node("Add", {energy, charge}), g.ints({1})})});
  x = g.node("Transpose", {x}, {{"perm", std::vector<I>{0, 2, 1}}});
  x = e.conv1d(x, "input_projection", 0, 0, 1);

  // The blocks' batch normalisations are built with the default epsilon.
  constexpr double bn_eps = 1e-5;
  // The block count is found by probing weight names and ends at the first missing index. Within a
  // block, 0 and 4 are convolutions and 1 and 5 their normalisations.
  for (std::size_t i = 0;; ++i) {
    const std::string p = "conv_blocks." + std::to_string(i) + ".";
    if (!e.has(p + "0.weight")) break;
    // Half the kernel on both sides keeps the length only for odd kernels: 5 gives 2. An even
    // kernel would lengthen the output and break the residual sum.
    const I pad = e.tensor(p + "0.weight").size(2) / 2;
    auto y = g.node("Relu", {e.batch_norm(e.conv1d(x, p + "0", pad, pad, 1), p + "1", bn_eps)});
    y = e.batch_norm(e.conv1d(y, p + "4", pad, pad, 1), p + "5", bn_eps);
    x = g.node("Relu", {g.node("Add", {y, x})});
  }
  x = e.conv1d(x, "dim_reducer", 0, 0, 1);  // B x W x (L - 3)

  // The loop order type, loss, charge defines the plane index f * N * C + m * C + c, and the
  // reshape below relies on it. With N = 2 and C = 3, type 1, loss 0, charge 2 is plane 8.
  // Reordering the loops would silently relabel the outputs.
  std::vector<std::string> planes;
  for (I f = 0; f < net.n_frag_types; ++f)
    for (I m = 0; m < net.n_loss_types; ++m)
      for (I c = 0; c < net.max_charge; ++c) {
        const auto p = "fragment_predictors." + fmt::format("frag{}_mod{}_charge{}", f, m, c) + ".";
        auto h = g.node("Relu", {e.conv1d(x, p + "0", 0, 0, 1)});
        planes.push_back(g.node("Sigmoid", {e.conv1d(h, p + "3", 0, 0, 1)}));  // B x 1 x (L - 3)
      }
  auto out = g.node("Concat", planes, {{"axis", I{1}}});
  out = g.node("Reshape", {out, g.ints({0, net.n_frag_types, net.n_loss_types, net.max_charge, -1})});
  // Applied after the sigmoids, so that masked positions are exactly 0; masking before them would
  // give 0.5.
  out = four_window_mask(e, out, mask);
  g.output("output", out, ElementType::Float,
           {BATCH, net.n_frag_types, net.n_loss_types, net.max_charge, std::string("seq_length_minus_3")});
}

// FragmentBiLSTM ("bilstm"): embedding with layer normalisation, the
// bidirectional LSTM, the attention stage of its type and the fragment
// output head with its kernel-4 reduction.
void build_fragment_bilstm_graph(OnnxGraphBuilder& g, FragmentBiLSTMImpl& net) {
  Emitter e(g, net);
  auto aa = g.input("aa_encodings", ElementType::Int64, {BATCH, SEQ});
  auto mod = g.input("mod_encodings", ElementType::Float, {BATCH, SEQ, MOD_FEATURE_WIDTH});
  auto pc = g.input("precursor_charges", ElementType::Int64, {BATCH});
  auto ce = g.input("collision_energies", ElementType::Float, {BATCH});
  auto mask = g.input("sequence_masks", ElementType::Bool, {BATCH, SEQ});

  auto x = g.node("Gather", {e.weight("embedding.aa_embedding.weight"), aa}, {{"axis", I{0}}});
  if (e.has("embedding.mod_projection.weight")) x = g.node("Add", {x, e.linear(mod, "embedding.mod_projection")});
  x = e.layer_norm(x, "embedding.layer_norm", net.embedding->layer_norm->options.eps());

  // The size per direction, so the encoder's states are twice as wide.
  const I hidden = net.encoder->hidden_dim;
  // No initial states are passed, so every layer starts from zeros.
  auto lstm = bidirectional_lstm(e, g.node("Transpose", {x}, {{"perm", std::vector<I>{1, 0, 2}}}), aa, mask,
                                 "encoder.lstm.", net.encoder->num_layers, hidden);
  auto states = g.node("Transpose", {lstm.sequence}, {{"perm", std::vector<I>{1, 0, 2}}});  // B x L x 2H

  // Used with Where, which picks a value instead of multiplying, so infinity cannot turn into NaN
  // at the valid positions.
  const auto minus_inf = g.scalar(-std::numeric_limits<float>::infinity());
  std::string context;
  if (!net.bahdanau_attention.is_empty()) {
    // Additive attention against the last layer's final states.
    auto last = g.node("Transpose", {lstm.last_final}, {{"perm", std::vector<I>{1, 0, 2}}});
    last = g.node("Reshape", {last, g.ints({0, -1})});  // B x 2H (forward, backward)
    // The projected final state is B x 1 x A and broadcasts against the projected B x L x A
    // states.
    auto energy = g.node("Tanh", {g.node("Add", {e.linear(states, "bahdanau_attention.W_h", false),
                                                  g.node("Unsqueeze", {e.linear(last, "bahdanau_attention.W_s", false),
                                                                       g.ints({1})})})});
    auto scores = g.node("Squeeze", {e.linear(energy, "bahdanau_attention.v", false), g.ints({2})});  // B x L
    auto weights = g.node("Softmax", {g.node("Where", {mask, scores, minus_inf})}, {{"axis", I{1}}});
    auto pooled = g.reduce("ReduceSum", g.node("Mul", {g.node("Unsqueeze", {weights, g.ints({2})}), states}), {1},
                           false);  // B x 2H
    // Repeated at every position so that the context has the same shape as the states and can be
    // joined with the self-attention output.
    context = e.per_position(pooled, aa, 2 * hidden);
  }
  std::string self_attended;
  if (!net.self_attention.is_empty()) {
    // Multi-head self-attention with the pad positions masked as keys.
    const I width = 2 * hidden, heads = net.self_attention->options.num_heads(), head_dim = width / heads;
    const auto& in_w = e.tensor("self_attention.in_proj_weight");
    const auto& in_b = e.tensor("self_attention.in_proj_bias");
    // Torch stores the query, key and value projections stacked in one weight of 3 * width rows;
    // part selects a third. For width 4, part 1 is rows 4 to 7.
    auto project = [&](int part, std::vector<I> perm) {
      auto w = in_w.slice(0, part * width, (part + 1) * width);
      auto b = in_b.slice(0, part * width, (part + 1) * width);
      auto y = g.node("MatMul", {states, e.weight_of("in_proj_w", w.t())});
      y = g.node("Add", {y, e.weight_of("in_proj_b", b)});
      return g.node("Transpose", {g.node("Reshape", {y, g.ints({0, 0, heads, head_dim})})}, {{"perm", perm}});
    };
    auto q = project(0, {0, 2, 1, 3}), k = project(1, {0, 2, 3, 1}), v = project(2, {0, 2, 1, 3});
    // Scaling the query before the product gives the same scores as dividing the product by
    // sqrt(head_dim).
    q = g.node("Mul", {q, g.scalar(static_cast<float>(1.0 / std::sqrt(static_cast<double>(head_dim))))});
    auto key_mask = g.node("Unsqueeze", {mask, g.ints({1, 2})});  // B x 1 x 1 x L
    auto scores = g.node("Where", {key_mask, g.node("MatMul", {q, k}), minus_inf});
    auto context_h = g.node("MatMul", {g.node("Softmax", {scores}, {{"axis", I{-1}}}), v});
    auto merged = g.node("Reshape", {g.node("Transpose", {context_h}, {{"perm", std::vector<I>{0, 2, 1, 3}}}),
                                     g.ints({0, 0, width})});
    self_attended = e.linear(merged, "self_attention.out_proj");
  }
  std::string features;
  // The choice sets the feature width the output head receives: 4H for "both", otherwise 2H. Any
  // other type name uses the LSTM states directly.
  if (net.attention_type == "bahdanau")
    features = context;
  else if (net.attention_type == "multihead")
    features = self_attended;
  else if (net.attention_type == "both")
    features = g.node("Concat", {context, self_attended}, {{"axis", I{2}}});
  else
    features = states;

  // Output head: energy and charge embedding appended at every position,
  // the kernel-4 reduction, one perceptron with a sigmoid per output plane.
  auto& head = *net.fragment_head;
  auto clamped = g.node("Min", {g.node("Max", {pc, g.initializer_i64("zero", {0}, {})}),
                                g.initializer_i64("max_charge", {head.max_precursor_charge}, {})});
  auto charges = g.node("Gather", {e.weight("fragment_head.charge_embedding.weight"), clamped}, {{"axis", I{0}}});
  auto energies = g.node("Unsqueeze", {ce, g.ints({1})});
  // The widths given to per_position must match the tensors: 1 for the energy and 16 for the
  // charge embedding. The join order must match the channels of the reduction's weight.
  auto f = g.node("Concat", {features, e.per_position(energies, aa, 1), e.per_position(charges, aa, 16)},
                  {{"axis", I{2}}});
  f = g.node("Transpose", {f}, {{"perm", std::vector<I>{0, 2, 1}}});
  f = g.node("Relu", {e.conv1d(f, "fragment_head.dim_reduction.0", 0, 0, 1)});
  // Back to features last, because the predictors are linear layers rather than convolutions.
  f = g.node("Transpose", {f}, {{"perm", std::vector<I>{0, 2, 1}}});  // B x (L - 3) x W
  std::vector<std::string> planes;
  for (I t = 0; t < head.n_frag_types; ++t)
    for (I m = 0; m < head.n_loss_types; ++m)
      for (I c = 0; c < head.max_charge; ++c) {
        const auto p = "fragment_head.predictors." + fmt::format("frag{}_mod{}_charge{}", t, m, c) + ".";
        auto h = f;
        I index = 0;
        // A linear layer with a successor three indices on is a hidden layer and gets a ReLU; the
        // last one gets the sigmoid. With weights at 0 and 3, layer 0 is hidden and layer 3 is the
        // output. Dropout emits no node.
        while (e.has(p + std::to_string(index + 3) + ".weight")) {  // linear, ReLU, dropout
          h = g.node("Relu", {e.linear(h, p + std::to_string(index))});
          index += 3;
        }
        planes.push_back(g.node("Sigmoid", {e.linear(h, p + std::to_string(index))}));  // B x P x 1
      }
  // Planes are joined on the last axis and then moved before the positions, since the reshape
  // splits axis 1 in the loop order type, loss, charge.
  auto out = g.node("Transpose", {g.node("Concat", planes, {{"axis", I{2}}})}, {{"perm", std::vector<I>{0, 2, 1}}});
  out = g.node("Reshape", {out, g.ints({0, head.n_frag_types, head.n_loss_types, head.max_charge, -1})});
  out = four_window_mask(e, out, mask);
  g.output("output", out, ElementType::Float,
           {BATCH, head.n_frag_types, head.n_loss_types, head.max_charge, std::string("seq_length_minus_3")});
}

}  // namespace

// The operator set is checked before any node is built, and the file is written after the build,
// so an error in either step leaves no output file.
void export_to_onnx(const CCSTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version) {
  OnnxGraphBuilder g("CCSLSTMModel", resolve_opset(opset_version));
  auto net = predictor.model();
  build_ccs_graph(g, *net);
  write_graph(g, output_path);
  log::info("CCS model exported to: {}", output_path.string());
}

// A network type or pooling mode that build_irt_graph does not know throws before write_graph is
// reached.
void export_to_onnx(const iRTTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version) {
  OnnxGraphBuilder g("Chronologer", resolve_opset(opset_version));
  build_irt_graph(g, predictor.model());
  write_graph(g, output_path);
  log::info("iRT model exported to: {} (graph builder)", output_path.string());
}

void export_to_onnx(const FragmentTorchPredictor& predictor, const std::filesystem::path& output_path,
                    std::optional<int> opset_version) {
  auto& network = predictor.model();
  OnnxGraphBuilder g(network.name(), resolve_opset(opset_version));
  // The concrete type selects the builder. All four builders end in the axis order batch, type,
  // loss, charge, position, with L - 3 positions. A type that matches none throws before anything
  // is written.
  if (auto* bert = dynamic_cast<FragmentBertImpl*>(&network))
    build_fragment_bert_graph(g, *bert);
  else if (auto* generic = dynamic_cast<FragmentGenericImpl*>(&network))
    build_fragment_generic_graph(g, *generic);
  else if (auto* cnn = dynamic_cast<FragmentDeepCNNImpl*>(&network))
    build_fragment_deep_cnn_graph(g, *cnn);
  else if (auto* bilstm = dynamic_cast<FragmentBiLSTMImpl*>(&network))
    build_fragment_bilstm_graph(g, *bilstm);
  else
    throw ValueError(fmt::format("The fragment network {} has no ONNX export", network.name()));
  write_graph(g, output_path);
  log::info("Fragment model exported to: {} (graph builder)", output_path.string());
}

}  // namespace karvost::spectro
