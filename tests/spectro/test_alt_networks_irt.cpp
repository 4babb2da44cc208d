// The further retention-time networks: weight layout, strict loading,
// output shape, which mask each network reads, the ensembles, the registry
// and the construction-time refusals of settings that cannot work.
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "alt_network_golden.h"
#include "foundation/errors.h"
#include "network_fixtures.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/rt_alt_networks.h"
#include "spectro/irt/rt_ensembles.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using namespace testing;
using torch::indexing::Slice;

// Shrinks any options type that has an embedding_dim to 8 and leaves its other settings at their
// defaults. The 8 recurs as a literal in the expected shape tables below, so a change here must be
// carried into them.
template <typename Options>
Options small() {
  Options o;
  o.embedding_dim = 8;
  return o;
}

// Two views of one network: module owns it and net is a plain pointer to the same object. net is
// valid only while module, or another owner, keeps the network alive.
struct Built {
  std::shared_ptr<torch::nn::Module> module;
  BatchRTNetwork* net;
};
// The holder's shared pointer converts to the module base and its raw pointer to the network
// interface, so this compiles only for implementations that derive from both. The copy of p in the
// result keeps the network alive after h is gone.
template <typename Holder>
Built built(Holder h) {
  auto p = h.ptr();
  return {p, p.get()};
}

// CodesOnly: the mask comes from the codes and "masks" is ignored;
// UsesMasks: "masks" changes the result when the batch has padding.
enum class MaskRule { CodesOnly, UsesMasks };

// make and golden are functions rather than values, so each call to make gives a separate network
// with its own weights. The strict-load test depends on that when it builds a source, a target and
// an incomplete target from one case. The name becomes part of the test's name, which GoogleTest
// limits to letters, digits and underscores and requires to be unique.
struct RTCase {
  std::string name;
  std::function<Built()> make;
  std::function<Shapes()> golden;
  MaskRule rule;
};

// Sizes are passed output first, as in torch's linear weights: mod_projection maps 109
// modification features to e. The 109 must agree with the last dimension of mod_encodings in
// make_batch. The norm name is a parameter because the transformers register theirs as layer_norm.
void add_stem(Shapes& s, std::int64_t e, const std::string& norm = "input_layer_norm") {
  add_embedding(s, "aa_embedding", 28, e);
  add_linear(s, "mod_projection", e, 109);
  add_norm(s, norm, e);
}
// Maps f features to 512, 256 and then 1. The numbers in the names are positions in a sequential
// container; the positions skipped hold layers without weights, so inserting or removing a layer
// there would rename the later weights.
void add_wide_head(Shapes& s, const std::string& p, std::int64_t f) {
  add_linear(s, p + ".0", 512, f);
  add_linear(s, p + ".3", 256, 512);
  add_linear(s, p + ".6", 1, 256);
}
// The first layer halves its input and the second has a fixed width of 128. For f = 256 the widths
// run 256, 128, 128, 1, while the small f = 4 used below gives 4, 2, 128, 1, so the head actually
// widens in the middle.
void add_narrowing_head(Shapes& s, const std::string& p, std::int64_t f) {
  add_linear(s, p + ".0", f / 2, f);
  add_linear(s, p + ".3", 128, f / 2);
  add_linear(s, p + ".6", 1, 128);
}

// Each kernel size has its own convolution over the embedding, and their outputs are joined, so
// the head's input grows with the number of kernels. With nf = 4 and kernels {3, 5} it reads 8
// features; with nf = 256 and four kernels it reads 1024.
Shapes rt_cnn_golden(std::int64_t e, std::int64_t nf, const std::vector<std::int64_t>& kernels) {
  Shapes s;
  add_stem(s, e);
  for (std::size_t i = 0; i < kernels.size(); ++i) add_conv(s, "convs." + std::to_string(i), nf, e, kernels[i]);
  for (std::size_t i = 0; i < kernels.size(); ++i) add_bn(s, "batch_norms." + std::to_string(i), nf);
  add_wide_head(s, "regressor", nf * static_cast<std::int64_t>(kernels.size()));
  return s;
}

// A convolution of width 1 first changes e channels to nf. After that both convolutions of each
// block keep nf channels, so the head's input is nf whatever the number of blocks.
Shapes rt_deep_golden(std::int64_t e, std::int64_t nf, std::int64_t blocks, std::int64_t k) {
  Shapes s;
  add_stem(s, e);
  add_conv(s, "input_projection", nf, e, 1);
  for (std::int64_t i = 0; i < blocks; ++i) {
    const auto b = "blocks." + std::to_string(i);
    add_conv(s, b + ".conv1", nf, nf, k);
    add_bn(s, b + ".bn1", nf);
    add_conv(s, b + ".conv2", nf, nf, k);
    add_bn(s, b + ".bn2", nf);
  }
  add_narrowing_head(s, "regressor", nf);
  return s;
}

// The encoder runs in both directions, so whatever reads its output sees 2 * h features. The last
// argument of add_rnn is the number of gate blocks stacked in a recurrent weight, 4 for an LSTM
// and 3 for a GRU.
Shapes rt_bilstm_golden(std::int64_t e, std::int64_t h, const std::string& attention) {
  Shapes s;
  add_embedding(s, "embedding.aa_embedding", 28, e);
  add_linear(s, "embedding.mod_projection", e, 109);
  add_norm(s, "embedding.layer_norm", e);
  add_rnn(s, "encoder.lstm", e, h, 1, 4);
  if (attention == "bahdanau" || attention == "both") {
    add_linear(s, "bahdanau_attention.W_h", 256, 2 * h, false);
    add_linear(s, "bahdanau_attention.W_s", 256, 2 * h, false);
    add_linear(s, "bahdanau_attention.v", 1, 256, false);
  }
  if (attention == "multihead" || attention == "both") add_mha(s, "self_attention", 2 * h);
  // With "both", the two attention results are joined before the head. For h = 4 that gives 16
  // inputs, against 8 for a single attention or for none.
  add_wide_head(s, "regressor.regressor", attention == "both" ? 4 * h : 2 * h);
  return s;
}

// The global token takes a position of its own, so the positional table has 21 rows instead of 20
// for a max_seq_length of 20. The token is stored once, as {1, 1, 16}, independent of batch size
// and sequence length.
Shapes transformer_rt_golden(bool global) {
  Shapes s;
  add_stem(s, 16, "layer_norm");
  if (global) s["global_token"] = {1, 1, 16};
  s["pos_encoding.pe"] = {global ? 21 : 20, 1, 16};
  add_encoder_layers(s, "transformer_encoder", 16, 16, 1);
  add_narrowing_head(s, "regressor", 16);
  return s;
}

// Options with several settings are expanded into one case per setting, so that each layout is
// checked. The lambdas capture options by value because they run long after this function's locals
// are gone.
std::vector<RTCase> rt_cases() {
  std::vector<RTCase> cases;
  {
    // Two kernels with 4 filters give the 8 channels that cnn_projection reads. Its output width,
    // also 8, must be divisible by the number of attention heads, here 2.
    auto o = small<AttentionCNNRTModelOptions>();
    o.n_filters = 4;
    o.kernel_sizes = {3, 5};
    o.n_attention_heads = 2;
    o.n_attention_layers = 1;
    cases.push_back({"AttentionCNNRTModel", [o] { return built(AttentionCNNRTModel(o)); },
                     [] {
                       Shapes s;
                       add_stem(s, 8);
                       add_conv(s, "convs.0", 4, 8, 3);
                       add_conv(s, "convs.1", 4, 8, 5);
                       add_bn(s, "batch_norms.0", 4);
                       add_bn(s, "batch_norms.1", 4);
                       add_linear(s, "cnn_projection", 8, 8);
                       add_mha(s, "attention_layers.0", 8);
                       add_wide_head(s, "regressor.regressor", 8);
                       return s;
                     },
                     MaskRule::CodesOnly});
  }
  // Both transformers are built from the same options, so the differences in their expected tables
  // come from the global token alone. max_seq_length must be at least WIDTH, since the shared
  // batches are 12 columns wide.
  for (bool global : {false, true}) {
    TransformerRTModelOptions o;
    o.d_model = 16;
    o.n_heads = 2;
    o.n_layers = 1;
    o.dim_ff = 16;
    o.max_seq_length = 20;
    cases.push_back({global ? "TransformerWithGlobalContextRTModel" : "TransformerRTModel",
                     [o, global] {
                       return global ? built(TransformerWithGlobalContextRTModel(o)) : built(TransformerRTModel(o));
                     },
                     [global] { return transformer_rt_golden(global); }, MaskRule::UsesMasks});
  }
  // The element type is a string rather than a character pointer, so the names can be joined with
  // + and each lambda keeps its own copy.
  for (const std::string attention : {"bahdanau", "multihead", "both", "none"}) {
    auto o = small<RTBiLSTMOptions>();
    o.hidden_dim = 4;
    o.n_layers = 1;
    o.n_attention_heads = 2;
    o.attention_type = attention;
    cases.push_back({"RTBiLSTM_" + attention, [o] { return built(RTBiLSTM(o)); },
                     [attention] { return rt_bilstm_golden(8, 4, attention); }, MaskRule::CodesOnly});
  }
  {
    auto o = small<RTCNNOptions>();
    o.num_filters = 4;
    o.kernel_sizes = {3, 5};
    cases.push_back({"RTCNN", [o] { return built(RTCNN(o)); }, [] { return rt_cnn_golden(8, 4, {3, 5}); },
                     MaskRule::UsesMasks});
  }
  {
    // 16 filters make the head 16, 8, 128, 1. The kernel size is left at its default, which the
    // expected table pins to 3.
    auto o = small<RTDeepCNNOptions>();
    o.num_filters = 16;
    o.num_blocks = 2;
    cases.push_back({"RTDeepCNN", [o] { return built(RTDeepCNN(o)); }, [] { return rt_deep_golden(8, 16, 2, 3); },
                     MaskRule::UsesMasks});
  }
  for (const std::string rnn : {"GRU", "LSTM"}) {
    auto o = small<RTHybridCNNRNNOptions>();
    o.cnn_filters = 6;
    o.rnn_hidden_dim = 4;
    o.rnn_layers = 1;
    o.rnn_type = rnn;
    // Ties the attention flag to the recurrent type, so two cases cover both values of each
    // setting. The attention weights are therefore expected in the GRU table and absent from the
    // LSTM one.
    o.use_attention = rnn == "GRU";
    cases.push_back({"RTHybridCNNRNN_" + rnn, [o] { return built(RTHybridCNNRNN(o)); },
                     [rnn] {
                       Shapes s;
                       add_stem(s, 8);
                       add_conv(s, "conv1", 6, 8, 3);
                       add_bn(s, "bn1", 6);
                       add_conv(s, "conv2", 6, 6, 3);
                       add_bn(s, "bn2", 6);
                       add_rnn(s, "rnn", 6, 4, 1, rnn == "GRU" ? 3 : 4);
                       if (rnn == "GRU") add_linear(s, "attention.attention_weights", 1, 8);
                       // The head reads 8 features in both variants: 4 hidden units in each of two
                       // directions. Attention pooling changes how positions are combined, not how
                       // many features come out.
                       add_wide_head(s, "regressor", 8);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  {
    // The recurrent branch reads the 8-wide embedding directly rather than the convolutions'
    // output. The head joins both branches: 2 kernels with 3 filters give 6, two directions with 2
    // units give 4, together 10. rnn_type stays at its default, for which the table expects the 3
    // gate blocks of a GRU.
    auto o = small<RTParallelCNNRNNOptions>();
    o.cnn_filters = 3;
    o.cnn_kernel_sizes = {3, 5};
    o.rnn_hidden_dim = 2;
    o.rnn_layers = 1;
    cases.push_back({"RTParallelCNNRNN", [o] { return built(RTParallelCNNRNN(o)); },
                     [] {
                       Shapes s;
                       add_stem(s, 8);
                       add_conv(s, "cnn_convs.0", 3, 8, 3);
                       add_conv(s, "cnn_convs.1", 3, 8, 5);
                       add_bn(s, "cnn_bns.0", 3);
                       add_bn(s, "cnn_bns.1", 3);
                       add_rnn(s, "rnn", 8, 2, 1, 3);
                       add_wide_head(s, "regressor", 3 * 2 + 4);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  // Max and average pooling each yield one value per channel, so "both" doubles the head's input:
  // 2 branches with 3 filters give 6, or 12 with both poolings.
  for (const std::string pooling : {"max", "avg", "both"}) {
    auto o = small<MultiScaleCNNRTModelOptions>();
    o.num_filters = 3;
    o.kernel_sizes = {3, 5};
    o.pooling_type = pooling;
    cases.push_back({"MultiScaleCNNRTModel_" + pooling, [o] { return built(MultiScaleCNNRTModel(o)); },
                     [pooling] {
                       Shapes s;
                       add_stem(s, 8);
                       for (std::int64_t i = 0; i < 2; ++i) {
                         const auto b = "scale_branches." + std::to_string(i);
                         const std::int64_t k = i == 0 ? 3 : 5;
                         add_conv(s, b + ".0", 3, 8, k);
                         add_bn(s, b + ".1", 3);
                         add_conv(s, b + ".4", 3, 3, k);
                         add_bn(s, b + ".5", 3);
                       }
                       add_wide_head(s, "regressor", pooling == "both" ? 12 : 6);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  {
    // The first level changes 8 embedding channels to 4 and the next keeps 4. The head reads 4
    // features, not 8, so the levels are not joined side by side in front of it.
    auto o = small<HierarchicalCNNRTModelOptions>();
    o.num_filters = 4;
    o.num_levels = 2;
    cases.push_back({"HierarchicalCNNRTModel", [o] { return built(HierarchicalCNNRTModel(o)); },
                     [] {
                       Shapes s;
                       add_stem(s, 8);
                       add_conv(s, "hierarchical_layers.0.0", 4, 8, 3);
                       add_bn(s, "hierarchical_layers.0.1", 4);
                       add_conv(s, "hierarchical_layers.1.0", 4, 4, 3);
                       add_bn(s, "hierarchical_layers.1.1", 4);
                       add_narrowing_head(s, "regressor", 4);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  {
    // Three layers with two rates covers a rate list shorter than the number of layers. Dilation
    // spreads a kernel without adding weights, so all three layers have the same shapes and this
    // table cannot show which rate each one received.
    auto o = small<DilatedCNNRTModelOptions>();
    o.num_filters = 4;
    o.num_layers = 3;
    o.dilation_rates = {1, 2};
    cases.push_back({"DilatedCNNRTModel", [o] { return built(DilatedCNNRTModel(o)); },
                     [] {
                       Shapes s;
                       add_stem(s, 8);
                       add_conv(s, "input_projection", 4, 8, 1);
                       for (int i = 0; i < 3; ++i) {
                         add_conv(s, "dilated_layers." + std::to_string(i) + ".0", 4, 4, 3);
                         add_bn(s, "dilated_layers." + std::to_string(i) + ".1", 4);
                       }
                       add_narrowing_head(s, "regressor", 4);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  // The sub-networks take the embedding size from the ensemble but keep their own defaults
  // otherwise, hence 256 filters, four kernels and 4 blocks here. "weighted" adds one number per
  // member; "stacked" adds a small network from the 2 member predictions to 1.
  for (const std::string method : {"weighted", "stacked"}) {
    auto o = small<EnsembleRTModelOptions>();
    o.num_models = 2;
    o.ensemble_method = method;
    o.model_types = {"cnn", "deep_cnn"};
    cases.push_back({"EnsembleRTModel_" + method, [o] { return built(EnsembleRTModel(o)); },
                     [method] {
                       Shapes s = with_prefix(rt_cnn_golden(8, 256, {3, 5, 7, 9}), "models.0.");
                       merge(s, with_prefix(rt_deep_golden(8, 256, 4, 3), "models.1."));
                       if (method == "weighted") {
                         s["ensemble_weights"] = {2};
                       } else {
                         add_linear(s, "stacking_layer.0", 64, 2);
                         add_linear(s, "stacking_layer.3", 1, 64);
                       }
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  {
    // One listed type for two members makes the type list repeat, so both members are
    // convolutional. The gate has its own code embedding, apart from those inside the members, and
    // ends in one output per member.
    auto o = small<DynamicEnsembleRTModelOptions>();
    o.num_models = 2;
    o.model_types = {"cnn"};
    cases.push_back({"DynamicEnsembleRTModel", [o] { return built(DynamicEnsembleRTModel(o)); },
                     [] {
                       Shapes s;
                       for (int i = 0; i < 2; ++i)
                         merge(s, with_prefix(rt_cnn_golden(8, 256, {3, 5, 7, 9}), "models." + std::to_string(i) + "."));
                       add_linear(s, "gating_network.0", 64, 13);
                       add_linear(s, "gating_network.3", 64, 64);
                       add_linear(s, "gating_network.6", 2, 64);
                       add_embedding(s, "aa_embedding", 28, 8);
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  {
    // No weights exist beyond those of the members, because their predictions are averaged rather
    // than combined by a trained layer.
    auto o = small<BootstrapEnsembleRTModelOptions>();
    o.num_models = 2;
    cases.push_back({"BootstrapEnsembleRTModel", [o] { return built(BootstrapEnsembleRTModel(o)); },
                     [] {
                       Shapes s;
                       for (int i = 0; i < 2; ++i)
                         merge(s, with_prefix(rt_cnn_golden(8, 256, {3, 5, 7, 9}), "models." + std::to_string(i) + "."));
                       return s;
                     },
                     MaskRule::UsesMasks});
  }
  return cases;
}

// Even the longest row is shorter than WIDTH, so each row has padding. The UsesMasks comparison
// needs that: without padding, dropping the masks could not change the result.
const std::vector<std::int64_t> LENGTHS = {9, 6, 4};
constexpr std::int64_t WIDTH = 12;

// Codes of the tokenizer (27 at both termini), zero beyond each row's
// length; "masks" true on the row's positions.
TensorBatch make_batch(std::uint64_t seed, const std::vector<std::int64_t>& lengths = LENGTHS,
                       std::int64_t width = WIDTH) {
  // Seeds torch's global generator, so the same arguments give the same batch. Random draws made
  // later by the caller also continue from this seed.
  torch::manual_seed(seed);
  const auto b = static_cast<std::int64_t>(lengths.size());
  auto aa = torch::zeros({b, width}, torch::kLong);
  auto mask = torch::zeros({b, width}, torch::kBool);
  for (std::int64_t i = 0; i < b; ++i) {
    const auto n = lengths[static_cast<std::size_t>(i)];
    // The upper bound of randint is exclusive, so the codes are 1 to 26 and no position inside a
    // row is 0, the value that marks padding. The termini are written afterwards because this fill
    // would overwrite them. A row of length 4 might read 27, 5, 12, 27, followed by zeros.
    aa.index_put_({i, Slice(0, n)}, torch::randint(1, 27, {n}, torch::kLong));
    aa.index_put_({i, 0}, 27);
    aa.index_put_({i, n - 1}, 27);
    mask.index_put_({i, Slice(0, n)}, true);
  }
  // Modification values lie between 0 and 0.5 and are exactly zero in the padding, so these
  // features add no signal beyond a row's end.
  auto mods = torch::rand({b, width, 109}) * mask.unsqueeze(-1).to(torch::kFloat32) * 0.5;
  return {{"aa_encodings", aa}, {"mod_encodings", mods}, {"masks", mask}};
}

// Takes the batch by value, so the entry is removed from a copy of the map and the caller can go
// on using the original.
TensorBatch without_masks(TensorBatch batch) {
  batch.erase("masks");
  return batch;
}

torch::Tensor run(BatchRTNetwork& net, const TensorBatch& batch) {
  inference_mode guard;
  return net.forward(batch);
}

class RTFamilyTest : public ::testing::TestWithParam<RTCase> {};

// The two tables must be equal, so an unexpected weight fails the test just as a missing or
// wrongly shaped one does.
TEST_P(RTFamilyTest, WeightNamesAndShapesFollowTheMemberTables) {
  auto net = GetParam().make();
  EXPECT_EQ(shapes_of(*net.module), GetParam().golden());
}

TEST_P(RTFamilyTest, StrictLoadShapeAndMaskSource) {
  karvost::testing::TempDir dir;
  auto source = GetParam().make();
  randomize(*source.module, 23, 0.2);
  // Evaluation mode turns dropout off and makes batch normalization use its stored statistics, so
  // repeated runs on one batch can be compared.
  source.module->eval();
  auto path = write_checkpoint(dir.path(), "rt", {{"note", "test"}}, *source.module);
  auto [config, weights] = load_config_and_state_dict(path);
  auto loaded = GetParam().make();
  // No eval() call follows for this network, so the comparison with source further down also
  // relies on the loader leaving it in evaluation mode.
  initialize_model_weights(*loaded.module, weights, "cpu");

  const auto batch = make_batch(7);
  auto out = run(*loaded.net, batch);
  // A fatal check, because the comparisons that follow index and subtract rows. Every network
  // returns one column per row, giving {3, 1} for three sequences.
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
  // The test weights must make the output depend on the sequence, or the
  // comparisons below would hold for any network.
  EXPECT_GT((out - out[0]).abs().max().item<double>(), 1e-6) << out;
  EXPECT_LT(max_abs_diff(out, run(*source.net, batch)), 1e-5);

  // Both kinds of network must accept a batch without "masks". Those that read masks then have
  // nothing to tell them where the padding begins, so their output has to move by more than the
  // tolerance.
  auto unmasked = run(*loaded.net, without_masks(batch));
  if (GetParam().rule == MaskRule::CodesOnly) {
    EXPECT_LT(max_abs_diff(out, unmasked), 1e-6);
  } else {
    EXPECT_GT(max_abs_diff(out, unmasked), 1e-6);
  }

  // Drops one entry from an otherwise complete set. Strict loading must refuse it, since that
  // weight would otherwise silently keep its random starting value.
  weights.erase(std::prev(weights.end()));
  auto incomplete = GetParam().make();
  EXPECT_THROW(load_state_dict(*incomplete.module, weights), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Networks, RTFamilyTest, ::testing::ValuesIn(rt_cases()),
                         [](const auto& info) { return info.param.name; });

// The recurrent output is padded back to the batch's full width, so masks
// as wide as the codes work when every sequence is shorter than the width.
TEST(RTHybrids, MasksNarrowerThanTheWidthAreRead) {
  auto h = small<RTHybridCNNRNNOptions>();
  h.cnn_filters = 6;
  h.rnn_hidden_dim = 4;
  RTHybridCNNRNN hybrid(h);
  auto p = small<RTParallelCNNRNNOptions>();
  p.cnn_filters = 3;
  p.rnn_hidden_dim = 2;
  RTParallelCNNRNN parallel(p);
  hybrid->eval();
  parallel->eval();
  // The longest row has 6 positions in 12 columns. Unpacking a recurrent output to the longest row
  // would give 6 columns, which could not be combined with a mask of 12.
  const auto batch = make_batch(3, {6, 4, 3}, 12);
  for (BatchRTNetwork* net : {static_cast<BatchRTNetwork*>(hybrid.ptr().get()),
                              static_cast<BatchRTNetwork*>(parallel.ptr().get())}) {
    auto out = run(*net, batch);
    EXPECT_EQ(out.sizes(), (std::vector<std::int64_t>{3, 1}));
    EXPECT_TRUE(torch::isfinite(out).all().item<bool>());
  }
}

TEST(RTEnsembles, DefaultTypesCycleAndAFreshWeightingIsEqual) {
  auto o = small<EnsembleRTModelOptions>();
  o.num_models = 4;
  // The weights are left as constructed. Randomizing them, as other tests do, would also change
  // the ensemble's own weighting and break the comparison with a plain mean.
  EnsembleRTModel ensemble(o);
  EXPECT_NE(dynamic_cast<RTCNNImpl*>(ensemble->members[0].module.get()), nullptr);
  EXPECT_NE(dynamic_cast<RTHybridCNNRNNImpl*>(ensemble->members[1].module.get()), nullptr);
  EXPECT_NE(dynamic_cast<TransformerRTModelImpl*>(ensemble->members[2].module.get()), nullptr);
  // The fourth member wraps round to the first of the three default types.
  EXPECT_NE(dynamic_cast<RTCNNImpl*>(ensemble->members[3].module.get()), nullptr);
  ensemble->eval();
  const auto batch = make_batch(5);
  inference_mode guard;
  auto sum = torch::zeros({3, 1});
  for (auto& m : ensemble->members) sum = sum + m.network->forward(batch);
  EXPECT_LT(max_abs_diff(ensemble->forward(batch), sum / 4), 1e-5);
}

// The gate's code embedding is a trained member: two calls, and a network
// loaded from the same weights, give the same gate.
TEST(RTEnsembles, TheGateIsRepeatableAndComesFromTheWeights) {
  auto o = small<DynamicEnsembleRTModelOptions>();
  o.num_models = 2;
  o.model_types = {"cnn"};
  DynamicEnsembleRTModel source(o);
  randomize(*source, 31, 0.2);
  source->eval();
  // Starts with random weights of its own, so equal gates after loading show that everything the
  // gate depends on is part of the saved state.
  DynamicEnsembleRTModel copy(o);
  load_state_dict(*copy, state_dict(*source));
  copy->eval();
  const auto batch = make_batch(2);
  inference_mode guard;
  auto gate = source->gate(batch);
  EXPECT_TRUE(torch::equal(gate, source->gate(batch)));
  EXPECT_TRUE(torch::equal(gate, copy->gate(batch)));
  EXPECT_TRUE(torch::allclose(gate.sum(1), torch::ones({3})));
  // Stacking two {3, 1} outputs along dimension 1 gives {3, 2, 1}. The gate is {3, 2} and gains a
  // last dimension to match, so summing over the members returns to {3, 1}.
  auto outs = torch::stack({source->members[0].network->forward(batch), source->members[1].network->forward(batch)}, 1);
  EXPECT_LT(max_abs_diff(source->forward(batch), (outs * gate.unsqueeze(-1)).sum(1)), 1e-5);
}

TEST(RTEnsembles, BootstrapSpread) {
  auto o = small<BootstrapEnsembleRTModelOptions>();
  o.num_models = 2;
  BootstrapEnsembleRTModel boot(o);
  randomize(*boot, 41, 0.2);
  boot->eval();
  const auto batch = make_batch(6);
  inference_mode guard;
  auto [mean, spread] = boot->predict_with_uncertainty(batch);
  auto a = boot->members[0].network->forward(batch), b = boot->members[1].network->forward(batch);
  EXPECT_LT(max_abs_diff(mean, (a + b) / 2), 1e-6);
  // The spread is the sample standard deviation, which divides by n - 1. For predictions 1 and 3
  // the mean is 2, the squared deviations add up to 2, and the root of 2 / 1 is 1.414, equal to |1
  // - 3| / sqrt(2). With a single member the divisor would be zero.
  EXPECT_LT(max_abs_diff(spread, (a - b).abs() / std::sqrt(2.0)), 1e-6);
}

TEST(RTFamily, SettingsThatCannotWorkAreRefusedAtConstruction) {
  struct Refusal {
    std::string name;
    std::function<void()> build;
    std::string message;  // empty: any ValueError
  };
  const std::vector<Refusal> refusals = {
      {"unknown ensemble method",
       [] {
         auto e = small<EnsembleRTModelOptions>();
         e.ensemble_method = "median";
         EnsembleRTModel{e};
       },
       "Unknown ensemble method: median"},
      {"unknown sub-network",
       [] {
         auto e = small<EnsembleRTModelOptions>();
         // The valid name comes first, so the refusal has to come from looking past the first
         // entry.
         e.model_types = {"cnn", "chronologer"};
         EnsembleRTModel{e};
       },
       "Unknown model type: chronologer"},
      {"sub-network the gated ensemble does not offer",
       [] {
         auto d = small<DynamicEnsembleRTModelOptions>();
         d.model_types = {"attention"};
         DynamicEnsembleRTModel{d};
       },
       "Unknown model type: attention"},
      {"bootstrap of one",
       [] {
         auto b = small<BootstrapEnsembleRTModelOptions>();
         b.num_models = 1;
         BootstrapEnsembleRTModel{b};
       },
       ""},
      {"unknown pooling",
       [] {
         auto m = small<MultiScaleCNNRTModelOptions>();
         m.pooling_type = "sum";
         MultiScaleCNNRTModel{m};
       },
       ""},
      {"unknown recurrent layer",
       [] {
         auto h = small<RTParallelCNNRNNOptions>();
         h.rnn_type = "RNN";
         RTParallelCNNRNN{h};
       },
       "Unknown RNN type: RNN"},
      {"Chronologer with flatten pooling",
       [] {
         ChronologerOptions c;
         c.pooling = "flatten";
         Chronologer{c};
       },
       "Pooling must be one of mean or masked_mean"},
  };
  // ADD_FAILURE does not end the test, so one setting that is wrongly accepted does not hide the
  // rest. An exception other than ValueError is not caught here and fails the test.
  for (const auto& r : refusals) {
    try {
      r.build();
      ADD_FAILURE() << r.name << " was built";
    } catch (const ValueError& e) {
      if (!r.message.empty()) {
        EXPECT_EQ(std::string(e.what()), r.message) << r.name;
      }
    }
  }
}

TEST(RTFamily, DefaultHeadsAndWidthLimits) {
  MultiScaleCNNRTModelOptions both;
  both.pooling_type = "both";
  MultiScaleCNNRTModel multiscale(both);
  // Two poolings of 256 filters for each of the five default kernels give 2560 inputs.
  EXPECT_EQ(multiscale->regressor[0]->as<torch::nn::Linear>()->weight.sizes(),
            (std::vector<std::int64_t>{512, 2 * 256 * 5}));

  TransformerRTModelOptions t;
  t.d_model = 8;
  t.n_heads = 2;
  t.n_layers = 1;
  t.dim_ff = 16;
  t.max_seq_length = 10;
  TransformerRTModel transformer(t);
  TransformerWithGlobalContextRTModel global(t);
  transformer->eval();
  global->eval();
  // The batch width equals max_seq_length. The variant with a global token must accept it too,
  // although the token brings its sequence to 11 positions.
  EXPECT_EQ(run(*transformer, make_batch(1, {8}, 10)).sizes(), (std::vector<std::int64_t>{1, 1}));
  EXPECT_EQ(run(*global, make_batch(1, {8}, 10)).sizes(), (std::vector<std::int64_t>{1, 1}));
  // The sequence still has 8 positions and only the padding grew, so the limit applies to the
  // width of the batch, not to the length of its rows.
  EXPECT_THROW(run(*transformer, make_batch(1, {8}, 11)), ValueError);
  EXPECT_THROW(run(*global, make_batch(1, {8}, 11)), ValueError);
  // Five columns are within the limit, so the width cannot be the cause. "masks" is optional for
  // this network, which leaves the absent "mod_encodings" as the reason for the KeyError.
  EXPECT_THROW(run(*transformer, TensorBatch{{"aa_encodings", torch::ones({1, 5}, torch::kLong)}}), KeyError);
}

TEST(RTBiLSTMNetwork, WithoutAttentionItPredictsFromTheJoinedFinalStates) {
  auto o = small<RTBiLSTMOptions>();
  o.hidden_dim = 4;
  o.n_layers = 1;
  o.attention_type = "none";
  RTBiLSTM net(o);
  EXPECT_TRUE(net->bahdanau_attention.is_empty());
  EXPECT_TRUE(net->self_attention.is_empty());
  randomize(*net, 12, 0.3);
  net->eval();
  auto batch = make_batch(9);
  batch.erase("mod_encodings");  // optional for this network
  inference_mode guard;
  const auto& aa = batch.at("aa_encodings");
  // Repeats the network's path by hand, with the mask taken from the nonzero codes. With one
  // layer, h[0] and h[1] are the final states of the forward and backward directions; joined, they
  // give the 8 features the head expects.
  auto [states, finals] = net->encoder->forward(net->embedding->forward(aa), aa.ne(0));
  const auto& h = std::get<0>(finals);
  auto expected = net->regressor->forward(torch::cat({h[0], h[1]}, -1));
  EXPECT_LT(max_abs_diff(net->forward(batch), expected), 1e-6);
}

TEST(ChronologerNetwork, SharesTheWeightLayoutOfChronologerModRT) {
  ChronologerOptions o;
  o.embed_dim = 16;
  o.n_blocks = 2;
  o.kernel = 5;
  Chronologer net(o);
  Shapes golden;
  golden["seq_embed.embedding.weight"] = {28, 8};
  // Only a weight is listed, so this projection from 103 inputs to 2 has no bias.
  golden["seq_embed.mod_embedding.nn.weight"] = {2, 103};
  for (int i = 0; i < 2; ++i) {
    const auto b = "resnet_blocks." + std::to_string(i);
    add_conv(golden, b + ".conv_block1.conv", 16, 16, 1);
    add_bn(golden, b + ".conv_block1.bn", 16);
    add_conv(golden, b + ".conv_block2.conv", 16, 16, 5);
    add_bn(golden, b + ".conv_block2.bn", 16);
    // The shortcut has its own convolution and normalization even though the block's input and
    // output both have 16 channels.
    add_conv(golden, b + ".shortcut_conv", 16, 16, 1);
    add_bn(golden, b + ".shortcut_bn", 16);
  }
  add_linear(golden, "output", 1, 16);
  EXPECT_EQ(shapes_of(*net), golden);

  randomize(*net, 4, 0.1);
  net->eval();
  auto batch = make_batch(2, {5, 7}, 9);
  auto aa = batch.at("aa_encodings").clone();
  // Works on a clone so the batch stays intact. The modification values of this row remain
  // nonzero, so the result also shows that pooling leaves positions out by their codes. The output
  // has one dimension here, {2}, unlike the {3, 1} of the batch interface.
  aa[0].zero_();  // a row without residues pools to zeros and yields the bias
  inference_mode guard;
  auto out = net->forward(aa, batch.at("mod_encodings"));
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{2}));
  EXPECT_FLOAT_EQ(out[0].item<float>(), net->output->bias[0].item<float>());
}

TEST(RTModelTable, EveryNameBuildsItsClassFromNamedArguments) {
  using J = nlohmann::ordered_json;
  struct Entry {
    std::string name;
    J kwargs;
    std::function<bool(torch::nn::Module*)> is_class;
  };
  // The null pointers passed in serve only to carry a type and are not dereferenced. The returned
  // check uses dynamic_cast, so a class derived from the expected one would pass too.
  auto is = [](auto* probe) {
    using T = std::remove_pointer_t<decltype(probe)>;
    return std::function<bool(torch::nn::Module*)>([](torch::nn::Module* m) { return dynamic_cast<T*>(m) != nullptr; });
  };
  // Arguments not given keep their defaults, so these must fit them: a d_model of 8, for example,
  // has to be divisible by the default number of heads.
  const std::vector<Entry> entries = {
      {"bilstm", {{"embedding_dim", 8}, {"hidden_dim", 4}, {"n_layers", 1}}, is((RTBiLSTMImpl*)nullptr)},
      {"chronologer", {{"embed_dim", 16}, {"n_blocks", 1}}, is((ChronologerImpl*)nullptr)},
      {"chronologer_legacy", {{"n_blocks", 1}}, is((ChronologerRTImpl*)nullptr)},
      {"chronologer_mod", {{"embed_dim", 16}, {"n_blocks", 1}}, is((ChronologerModRTImpl*)nullptr)},
      {"attention_cnn", {{"embedding_dim", 8}, {"n_attention_heads", 2}, {"kernel_sizes", {3}}},
       is((AttentionCNNRTModelImpl*)nullptr)},
      {"transformer", {{"d_model", 8}, {"n_layers", 1}, {"dim_ff", 8}}, is((TransformerRTModelImpl*)nullptr)},
      {"transformer_with_global_context", {{"d_model", 8}, {"n_layers", 1}, {"dim_ff", 8}},
       is((TransformerWithGlobalContextRTModelImpl*)nullptr)},
      {"cnn", {{"embedding_dim", 8}, {"num_filters", 4}, {"kernel_sizes", {3, 5}}}, is((RTCNNImpl*)nullptr)},
      {"deep_cnn", {{"embedding_dim", 8}, {"num_filters", 4}, {"num_blocks", 1}}, is((RTDeepCNNImpl*)nullptr)},
      {"hybrid_cnn_rnn", {{"embedding_dim", 8}, {"cnn_filters", 4}, {"rnn_hidden_dim", 2}, {"rnn_type", "LSTM"}},
       is((RTHybridCNNRNNImpl*)nullptr)},
      {"parallel_cnn_rnn", {{"embedding_dim", 8}, {"cnn_filters", 4}, {"cnn_kernel_sizes", {3}}, {"rnn_hidden_dim", 2}},
       is((RTParallelCNNRNNImpl*)nullptr)},
      {"ensemble", {{"embedding_dim", 8}, {"num_models", 1}, {"model_types", {"cnn"}}},
       is((EnsembleRTModelImpl*)nullptr)},
      {"dynamic_ensemble", {{"embedding_dim", 8}, {"num_models", 1}, {"model_types", {"cnn"}}},
       is((DynamicEnsembleRTModelImpl*)nullptr)},
      {"bootstrap_ensemble", {{"embedding_dim", 8}, {"num_models", 2}}, is((BootstrapEnsembleRTModelImpl*)nullptr)},
      {"multiscale_cnn", {{"embedding_dim", 8}, {"num_filters", 2}, {"kernel_sizes", {3}}, {"pooling_type", "both"}},
       is((MultiScaleCNNRTModelImpl*)nullptr)},
      {"hierarchical_cnn", {{"embedding_dim", 8}, {"num_filters", 4}, {"num_levels", 1}},
       is((HierarchicalCNNRTModelImpl*)nullptr)},
      {"dilated_cnn", {{"embedding_dim", 8}, {"num_filters", 4}, {"dilation_rates", {1, 3}}},
       is((DilatedCNNRTModelImpl*)nullptr)},
  };
  const auto& table = rt_model_table();
  std::set<std::string> listed, expected;
  for (const auto& [name, builder] : table) listed.insert(name);
  for (const auto& e : entries) expected.insert(e.name);
  // Comparing whole sets works in both directions: a name added to the table needs an entry here,
  // and an entry whose name left the table fails.
  EXPECT_EQ(listed, expected);
  for (const auto& e : entries) {
    ASSERT_TRUE(table.count(e.name)) << e.name;
    auto net = table.at(e.name)(e.kwargs);
    EXPECT_TRUE(e.is_class(net.get())) << e.name;
    // A copy with one unknown key added. The same arguments have just built a network, so the
    // TypeError can only come from the extra key, which must not be ignored.
    auto with_foreign = e.kwargs;
    with_foreign["not_an_argument"] = 1;
    EXPECT_THROW(table.at(e.name)(with_foreign), TypeError) << e.name;
  }
  try {
    // The text looks like a list but must not be parsed as one. The message has to name both the
    // class and the argument so the bad setting can be found.
    table.at("cnn")({{"kernel_sizes", "3, 5"}});
    FAIL() << "a text where a list belongs must be refused";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "RTCNN argument 'kernel_sizes' must be a list of integers");
  }
}

}  // namespace
}  // namespace karvost::spectro
