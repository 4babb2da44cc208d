// Shared blocks of the recurrent, convolutional and attention networks:
// weight layout, the position table's batch axis, packing by mask lengths,
// attention masking, the fragment head and the four-window output mask.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "foundation/torch/model_runtime.h"
#include "network_fixtures.h"
#include "spectro/common/network_blocks.h"

namespace karvost::spectro {
namespace {

using testing::Shapes;
using torch::indexing::Slice;

// Row i is true on positions 0 to lengths[i] - 1 and false after them: lengths {2, 5} at width 5
// give 11000 and 11111. A length of 0 leaves an all-false row, the empty case that the packing and
// pooling tests need.
torch::Tensor prefix_mask(const std::vector<std::int64_t>& lengths, std::int64_t width) {
  auto m = torch::zeros({static_cast<std::int64_t>(lengths.size()), width}, torch::kBool);
  for (std::size_t i = 0; i < lengths.size(); ++i) m.index_put_({static_cast<std::int64_t>(i), Slice(0, lengths[i])}, true);
  return m;
}

TEST(PeptideEmbeddingBlock, LayoutAndTheResidueOnlyPath) {
  PeptideEmbedding with_mods(28, 8, 109);
  const Shapes golden = {{"aa_embedding.weight", {28, 8}},  {"mod_projection.weight", {8, 109}},
                         {"mod_projection.bias", {8}},      {"layer_norm.weight", {8}},
                         {"layer_norm.bias", {8}}};
  EXPECT_EQ(testing::shapes_of(*with_mods), golden);
  // A modification width of 0 leaves the projection out of the module, so its state dict has no
  // mod_projection entries and strict loading must not expect them.
  PeptideEmbedding no_mods(28, 8, 0);
  EXPECT_EQ(testing::shapes_of(*no_mods),
            (Shapes{{"aa_embedding.weight", {28, 8}}, {"layer_norm.weight", {8}}, {"layer_norm.bias", {8}}}));

  // The random weights include a nonzero mod_projection bias. Projecting zero vectors would
  // therefore still shift the sum, and the comparison below holds only if the projection is
  // skipped when no modification tensor is passed.
  testing::randomize(*with_mods, 5);
  foundation::inference_mode guard;
  auto aa = torch::tensor({{27, 3, 5, 27, 0}}, torch::kLong);
  auto expected = with_mods->layer_norm->forward(with_mods->aa_embedding->forward(aa));
  EXPECT_TRUE(torch::allclose(with_mods->forward(aa), expected));  // no modification vectors
  auto mods = torch::zeros({1, 5, 109});
  // One feature at position 1 is enough: the comparison covers the whole tensor, so a single
  // changed position makes it fail.
  mods.index_put_({0, 1, 3}, 1.0f);
  EXPECT_FALSE(torch::allclose(with_mods->forward(aa, mods), expected));
}

TEST(InitWeights, FollowsTheRuleOfEachBlockKind) {
  // The embedding (400 x 50 = 20000 values) and the convolution (200 x 3 x 5 = 3000 values) are
  // large so that a measured standard deviation lies well within the 0.01 tolerance. The linear
  // and recurrent layers are checked by exact properties and can stay small.
  torch::nn::Sequential tree(torch::nn::Linear(6, 4), torch::nn::Embedding(torch::nn::EmbeddingOptions(400, 50).padding_idx(0)),
                             torch::nn::Conv1d(torch::nn::Conv1dOptions(3, 200, 5)), torch::nn::LayerNorm(torch::nn::LayerNormOptions({4})),
                             torch::nn::LSTM(torch::nn::LSTMOptions(4, 4)));
  // Overwrites what the constructors left behind. A fresh LayerNorm already holds ones and zeros,
  // so without this step the checks could pass even if init_weights skipped a layer.
  testing::randomize(*tree, 2);
  torch::manual_seed(1);
  init_weights(*tree);
  auto linear = tree[0]->as<torch::nn::Linear>();
  EXPECT_TRUE(linear->bias.eq(0).all().item<bool>());
  // Limit of the Xavier uniform rule, sqrt(6 / (inputs + outputs)): for 6 inputs and 4 outputs it
  // is sqrt(0.6), about 0.775.
  const double bound = std::sqrt(6.0 / (6 + 4));
  EXPECT_LE(linear->weight.abs().max().item<double>(), bound);
  auto embedding = tree[1]->as<torch::nn::Embedding>();
  EXPECT_NEAR(embedding->weight.std().item<double>(), 0.1, 0.01);
  EXPECT_GT(embedding->weight[0].abs().sum().item<double>(), 0.0);  // the padding row is drawn too
  auto conv = tree[2]->as<torch::nn::Conv1d>();
  // The spread follows the fan-out, 200 output channels x kernel 5 = 1000, giving sqrt(0.002),
  // about 0.045. The fan-in of 3 x 5 = 15 would give about 0.365, far outside the tolerance.
  EXPECT_NEAR(conv->weight.std().item<double>(), std::sqrt(2.0 / (200 * 5)), 0.01);
  EXPECT_TRUE(conv->bias.eq(0).all().item<bool>());
  auto norm = tree[3]->as<torch::nn::LayerNorm>();
  EXPECT_TRUE(norm->weight.eq(1).all().item<bool>() && norm->bias.eq(0).all().item<bool>());
  auto lstm = tree[4]->as<torch::nn::LSTM>();
  // Input and hidden size are both 4, so the input and the recurrent matrix are each 16 x 4 (four
  // gates of 4 rows) and one check serves both.
  for (const auto& p : lstm->named_parameters()) {
    if (p.key().find("bias") != std::string::npos) {
      EXPECT_TRUE(p.value().eq(0).all().item<bool>()) << p.key();
    } else {  // 16 x 4 orthogonal: its columns are orthonormal
      auto gram = p.value().t().mm(p.value());
      EXPECT_TRUE(torch::allclose(gram, torch::eye(4), 1e-4, 1e-5)) << p.key();
    }
  }
}

// A batch-major input of exactly max_len sequences must still receive the
// table along its positions, not one table row per sequence.
TEST(PositionalEncodingBlock, TheBatchAxisIsNeverGuessedFromTheExtents) {
  // With a batch of 7 the batch extent equals the table length, the one case where a guess from
  // the extents would pick the wrong axis.
  const std::int64_t d = 6, max_len = 7;
  PositionalEncoding pe(d, max_len, 0.1);
  // Switches the 0.1 dropout off; otherwise random zeros and rescaling would break the comparison
  // with the table.
  pe->eval();
  // Golden rows: pe[pos, 0, 2i] = sin(pos * 10000^(-2i/d)), pe[pos, 0, 2i+1] = cos(...).
  for (std::int64_t pos : {0, 1, 6})
    for (std::int64_t i = 0; i < d / 2; ++i) {
      // For pos 1 and i 1 the angle is 10000^(-1/3), about 0.0464; its sine belongs in column 2
      // and its cosine in column 3.
      const double angle = static_cast<double>(pos) * std::pow(10000.0, -2.0 * static_cast<double>(i) / d);
      EXPECT_NEAR(pe->pe[pos][0][2 * i].item<double>(), std::sin(angle), 1e-6);
      EXPECT_NEAR(pe->pe[pos][0][2 * i + 1].item<double>(), std::cos(angle), 1e-6);
    }
  for (std::int64_t batch : {max_len, std::int64_t{3}, std::int64_t{1}}) {
    // With an input of zeros the output is the added table itself, so each sequence must equal
    // table rows 0 to 3.
    auto x = torch::zeros({batch, 4, d});
    auto out = pe->forward(x);
    for (std::int64_t b = 0; b < batch; ++b)
      EXPECT_TRUE(torch::allclose(out[b], pe->pe.index({Slice(0, 4), 0})))
          << "batch of " << batch << ", sequence " << b;
  }
  PositionalEncoding position_major(d, max_len, 0.1, /*batch_first=*/false);
  position_major->eval();
  // Here the axes are 4 positions, 3 sequences, d features. Selecting index 2 on axis 1 takes the
  // last sequence over all its positions.
  auto y = position_major->forward(torch::zeros({4, 3, d}));
  EXPECT_TRUE(torch::allclose(y.select(1, 2), position_major->pe.index({Slice(0, 4), 0})));

  // An odd width leaves the last sine column without its cosine partner. The next check asks for 8
  // positions from a table of 7.
  EXPECT_THROW(PositionalEncoding(5, 10), ValueError);
  EXPECT_THROW(pe->forward(torch::zeros({2, max_len + 1, d})), ValueError);
}

TEST(RunRecurrent, PacksByMaskLengthsUnlessARowIsEmpty) {
  torch::manual_seed(3);
  torch::nn::GRU gru(torch::nn::GRUOptions(5, 4).batch_first(true).bidirectional(true));
  // An empty holder stands in for the kind that is not used: the GRU runs, and as a GRU has no
  // cell state, the third result stays undefined.
  torch::nn::LSTM no_lstm{nullptr};
  gru->eval();
  foundation::inference_mode guard;
  auto x = torch::randn({3, 6, 5});
  // The lengths are deliberately not in descending order, so packing must also give outputs and
  // final states back in the caller's row order.
  auto [out, h, c] = run_recurrent(gru, no_lstm, x, prefix_mask({6, 2, 4}, 6));
  EXPECT_FALSE(c.defined());
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{3, 6, 8}));
  // Row 1 (length 2) equals the row run alone over its two positions, with
  // zeros beyond; its final states come from its own ends.
  auto [alone, alone_h] = gru->forward(x.index({Slice(1, 2), Slice(0, 2)}));
  EXPECT_TRUE(torch::allclose(out[1].slice(0, 0, 2), alone[0], 1e-5, 1e-6));
  EXPECT_TRUE(out[1].slice(0, 2).eq(0).all().item<bool>());
  // The states have the axes direction, row, feature. Selecting row 1 gives both directions of the
  // short row, to compare with the only row of the separate run.
  EXPECT_TRUE(torch::allclose(h.select(1, 1), alone_h.select(1, 0), 1e-5, 1e-6));

  // A row without a true position: every row runs over all positions.
  auto [unpacked, uh, uc] = run_recurrent(gru, no_lstm, x, prefix_mask({6, 0, 4}, 6));
  // Plain unpacked run as the reference: one empty row switches packing off for the whole batch,
  // so the padding of the length 4 row is processed too.
  auto [full, full_h] = gru->forward(x);
  EXPECT_TRUE(torch::allclose(unpacked, full));
  EXPECT_TRUE(torch::allclose(uh, full_h));
}

TEST(BiLSTMEncoderBlock, LayoutAndFinalStatesPerRow) {
  BiLSTMEncoder enc(5, 3, 2, 0.3);
  Shapes golden;
  for (const std::string layer : {"0", "1"})
    for (const std::string dir : {"", "_reverse"}) {
      // The 12 rows are four gates x hidden size 3. Layer 0 reads the 5 input features, layer 1
      // the 6 outputs of both directions below it.
      golden["lstm.weight_ih_l" + layer + dir] = {12, layer == "0" ? 5 : 6};
      golden["lstm.weight_hh_l" + layer + dir] = {12, 3};
      golden["lstm.bias_ih_l" + layer + dir] = {12};
      golden["lstm.bias_hh_l" + layer + dir] = {12};
    }
  EXPECT_EQ(testing::shapes_of(*enc), golden);
  enc->eval();
  foundation::inference_mode guard;
  torch::manual_seed(4);
  auto x = torch::randn({2, 5, 5});
  auto [out, states] = enc->forward(x, prefix_mask({3, 5}, 5));
  const auto& h = std::get<0>(states);
  // The first axis is 2 layers x 2 directions, ordered by layer and then direction, so indices 2
  // and 3 are the forward and backward states of the last layer.
  ASSERT_EQ(h.sizes(), (std::vector<std::int64_t>{4, 2, 3}));
  // Last layer: forward state at the row's last position, backward state at
  // its first.
  EXPECT_TRUE(torch::allclose(h[2][0], out[0][2].slice(0, 0, 3), 1e-5, 1e-6));
  // Features 3 to 5 of the output are the backward half. That direction ends at position 0, which
  // is where its final state is found.
  EXPECT_TRUE(torch::allclose(h[3][0], out[0][0].slice(0, 3), 1e-5, 1e-6));
  EXPECT_TRUE(out[0].slice(0, 3).eq(0).all().item<bool>());
}

TEST(AttentionPooling, MaskedPositionsGetNoWeightAndEmptyRowsAreRefused) {
  BahdanauAttention additive(4, 6);
  SelfAttention scored(4);
  testing::randomize(*additive, 7);
  testing::randomize(*scored, 8);
  EXPECT_EQ(testing::shapes_of(*additive),
            (Shapes{{"W_h.weight", {6, 4}}, {"W_s.weight", {6, 4}}, {"v.weight", {1, 6}}}));
  EXPECT_EQ(testing::shapes_of(*scored), (Shapes{{"attention_weights.weight", {1, 4}}, {"attention_weights.bias", {1}}}));
  foundation::inference_mode guard;
  torch::manual_seed(9);
  auto states = torch::randn({2, 5, 4});
  auto final = torch::randn({2, 4});
  auto mask = prefix_mask({2, 5}, 5);
  auto [context, weights] = additive->forward(states, final, mask);
  EXPECT_TRUE(weights[0].slice(0, 2).eq(0).all().item<bool>());
  EXPECT_NEAR(weights[0].sum().item<double>(), 1.0, 1e-6);
  EXPECT_TRUE(torch::allclose(context[0], (weights[0].unsqueeze(-1) * states[0]).sum(0), 1e-5, 1e-6));
  // Changing a masked position changes nothing.
  auto changed = states.clone();
  // Position 4 lies beyond the two true positions of row 0. Only row 0 is compared below, because
  // for row 1, which is full, nothing is masked.
  changed.index_put_({0, 4}, 100.0f);
  EXPECT_TRUE(torch::allclose(scored->forward(changed, mask)[0], scored->forward(states, mask)[0]));
  EXPECT_TRUE(torch::allclose(std::get<0>(additive->forward(changed, final, mask))[0], context[0]));

  // One empty row refuses the whole batch, even though row 1 is full: a row without true positions
  // has nothing over which weights could sum to 1.
  auto empty = prefix_mask({0, 5}, 5);
  EXPECT_THROW(additive->forward(states, final, empty), ValueError);
  EXPECT_THROW(scored->forward(states, empty), ValueError);
}

TEST(FragmentPredictionHeadBlock, HeadKeysInCreationOrderAndLayout) {
  FragmentPredictionHeadOptions o;
  o.n_frag_types = 2;
  o.n_loss_types = 2;
  o.max_charge = 3;
  FragmentPredictionHead head(10, o);
  const std::vector<std::string> keys = {
      "frag0_mod0_charge0", "frag0_mod0_charge1", "frag0_mod0_charge2", "frag0_mod1_charge0",
      "frag0_mod1_charge1", "frag0_mod1_charge2", "frag1_mod0_charge0", "frag1_mod0_charge1",
      "frag1_mod0_charge2", "frag1_mod1_charge0", "frag1_mod1_charge1", "frag1_mod1_charge2"};
  // The order matters as well as the set: the fragment type varies slowest and the charge fastest,
  // 2 x 2 x 3 = 12 heads. A map of shapes alone would not show a changed order.
  EXPECT_EQ(head->predictors->keys(), keys);
  // The 27 channels are the 10 input features, 16 from the charge embedding and 1 for the
  // collision energy.
  Shapes golden = {{"charge_embedding.weight", {7, 16}},
                   {"dim_reduction.0.weight", {27, 27, 4}},
                   {"dim_reduction.0.bias", {27}}};
  for (const auto& k : keys) {
    const auto p = "predictors." + k + ".";
    golden[p + "0.weight"] = {256, 27};
    golden[p + "0.bias"] = {256};
    golden[p + "3.weight"] = {128, 256};
    golden[p + "3.bias"] = {128};
    golden[p + "6.weight"] = {1, 128};
    golden[p + "6.bias"] = {1};
  }
  EXPECT_EQ(testing::shapes_of(*head), golden);
}

TEST(FragmentPredictionHeadBlock, ChargesClampAndShortInputsWithoutTheConvolution) {
  FragmentPredictionHeadOptions o;
  o.hidden_dims = {8};
  o.n_loss_types = 1;
  o.max_charge = 2;
  o.max_precursor_charge = 4;
  FragmentPredictionHead head(5, o);
  testing::randomize(*head, 11);
  head->eval();
  foundation::inference_mode guard;
  torch::manual_seed(12);
  auto x = torch::randn({4, 9, 5});
  auto energies = torch::full({4}, 25.0f);
  // All four rows repeat the same sequence and energy, so a difference between output rows can
  // come only from the charge.
  auto out = head->forward(x.slice(0, 0, 1).expand({4, 9, 5}), energies, torch::tensor({4, 9, 0, -2}, torch::kLong));
  // Axes: row, fragment type, loss, fragment charge, position. The kernel of 4 turns 9 positions
  // into 6.
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{4, 2, 1, 2, 6}));
  EXPECT_TRUE(out.ge(0).all().item<bool>() && out.le(1).all().item<bool>());
  EXPECT_TRUE(torch::equal(out[0], out[1]));  // charge 9 uses the row of charge 4
  EXPECT_TRUE(torch::equal(out[2], out[3]));  // charge -2 uses row 0
  EXPECT_FALSE(torch::equal(out[0], out[2]));
  // Three positions are fewer than the kernel of 4, so the head refuses them.
  EXPECT_THROW(head->forward(x.slice(1, 0, 3), energies, torch::ones({4}, torch::kLong)), ValueError);

  o.use_cnn_reduction = false;
  FragmentPredictionHead plain(5, o);
  testing::randomize(*plain, 13);
  plain->eval();
  auto charges = torch::full({4}, 2, torch::kLong);
  auto short_out = plain->forward(x.slice(1, 0, 3), energies, charges);
  // Without the convolution, three positions still yield one output position.
  ASSERT_EQ(short_out.sizes(), (std::vector<std::int64_t>{4, 2, 1, 2, 1}));
  auto zeros_out = plain->forward(torch::zeros({4, 3, 5}), energies, charges);
  EXPECT_TRUE(torch::equal(short_out, zeros_out));  // computed from a position of zeros
  // Longer inputs keep positions 3 .. L - 1.
  auto long_out = plain->forward(x, energies, charges);
  ASSERT_EQ(long_out.size(4), 6);
  // Dropping the first 3 of 9 input positions leaves 6, of which the head keeps original positions
  // 6 to 8. These are the last three of long_out, which also shows that positions do not influence
  // each other here.
  auto tail = plain->forward(x.slice(1, 3), energies, charges);
  EXPECT_TRUE(torch::allclose(long_out.slice(4, 3), tail));
}

TEST(FourWindowMask, KeepsThePositionsOfEachRow) {
  auto mask = prefix_mask({6, 12, 1}, 12);
  auto reduced = four_window_mask(mask);
  ASSERT_EQ(reduced.sizes(), (std::vector<std::int64_t>{3, 9}));
  // Lengths are kept and only cut at the new width: 6 stays 6, 12 becomes 9, 1 stays 1. Requiring
  // four true positions per window would instead give 3, 9 and 0.
  auto expected = prefix_mask({6, 9, 1}, 9);
  EXPECT_TRUE(torch::equal(reduced, expected));
  auto out = torch::ones({3, 2, 1, 2, 9});
  auto masked = apply_four_window_mask(out, mask);
  EXPECT_TRUE(masked[0].index({Slice(), Slice(), Slice(), Slice(0, 6)}).eq(1).all().item<bool>());
  EXPECT_TRUE(masked[0].index({Slice(), Slice(), Slice(), Slice(6)}).eq(0).all().item<bool>());
  EXPECT_TRUE(masked[1].eq(1).all().item<bool>());
  // An undefined mask means no masking: the output comes back unchanged.
  EXPECT_TRUE(torch::equal(apply_four_window_mask(out, {}), out));
}

}  // namespace
}  // namespace karvost::spectro
