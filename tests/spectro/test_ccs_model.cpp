// The CCS network: weight layout, strict loading and independence of a
// sequence's value from the padding of its batch.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "network_fixtures.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/common/torch_checkpoint.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using testing::Shapes;

// H = 32, A = 27, M = 8, so D = 36.
Shapes golden_ccs() {
  // D is one more than A + M: 27 + 8 + 1 = 36.
  const std::int64_t h = 32, d = 36;
  Shapes s;
  // 109 - 103 leaves 6 modification features outside this projection, and 2 + 6 makes M = 8.
  s["ccs_encoder.mod_nn.nn.weight"] = {2, 103};
  s["ccs_encoder.input_cnn.cnn_short.weight"] = {d, d, 3};
  s["ccs_encoder.input_cnn.cnn_short.bias"] = {d};
  s["ccs_encoder.input_cnn.cnn_medium.weight"] = {d, d, 5};
  s["ccs_encoder.input_cnn.cnn_medium.bias"] = {d};
  s["ccs_encoder.input_cnn.cnn_long.weight"] = {d, d, 7};
  s["ccs_encoder.input_cnn.cnn_long.bias"] = {d};
  // The first extent is 2 layers times 2 directions; one direction is h / 2 = 16 wide, so the two
  // together give h.
  s["ccs_encoder.hidden_nn.rnn_h0"] = {4, 1, h / 2};
  s["ccs_encoder.hidden_nn.rnn_c0"] = {4, 1, h / 2};
  for (std::string suffix : {"", "_reverse"}) {
    const std::string r = "ccs_encoder.hidden_nn.rnn.";
    // An LSTM stacks its four gates in one matrix, hence 4 * 16 = 2 * h rows. Layer 0 reads 4 * d
    // = 144 features, layer 1 the h that both directions of layer 0 put out.
    s[r + "weight_ih_l0" + suffix] = {2 * h, 4 * d};
    s[r + "weight_ih_l1" + suffix] = {2 * h, h};
    for (std::string k : {"0", "1"}) {
      s[r + "weight_hh_l" + k + suffix] = {2 * h, h / 2};
      s[r + "bias_ih_l" + k + suffix] = {2 * h};
      s[r + "bias_hh_l" + k + suffix] = {2 * h};
    }
  }
  s["ccs_encoder.attn_sum.attn.0.weight"] = {1, h};
  s["ccs_decoder.nn.0.weight"] = {64, h + 1};
  s["ccs_decoder.nn.0.bias"] = {64};
  s["ccs_decoder.nn.1.weight"] = {1};
  s["ccs_decoder.nn.2.weight"] = {1, 64};
  s["ccs_decoder.nn.2.bias"] = {1};
  return s;
}

// Legacy codes of sequences of the given residue counts at width w: 0 at
// both termini and beyond, the mask true on n + 2 positions.
struct Batch {
  torch::Tensor aa, mods, charges, masks;
};

// Needs n + 2 <= width and one charge per row. Seven residues at width 9 take codes 1 to 7 and
// mask 0 to 8, which leaves no padding.
Batch make_batch(const std::vector<std::vector<std::int64_t>>& residues, std::int64_t width,
                 const std::vector<float>& charges) {
  const auto b = static_cast<std::int64_t>(residues.size());
  Batch out;
  out.aa = torch::zeros({b, width}, torch::kLong);
  out.mods = torch::zeros({b, width, 109});
  out.masks = torch::zeros({b, width}, torch::kBool);
  for (std::int64_t i = 0; i < b; ++i) {
    const auto n = static_cast<std::int64_t>(residues[i].size());
    out.aa.index_put_({i, torch::indexing::Slice(1, n + 1)}, torch::tensor(residues[i], torch::kLong));
    out.masks.index_put_({i, torch::indexing::Slice(0, n + 2)}, true);
    out.mods.index_put_({i, 2, 0}, 2.0f);  // a modification on the second residue
    out.mods.index_put_({i, 0, 1}, 3.0f);  // and one on the N-terminus
  }
  out.charges = torch::tensor(charges);
  return out;
}

// The mode is left as it is: a network still in training mode would apply dropout and change its
// values from run to run.
torch::Tensor run(CCSLSTMModelImpl& net, const Batch& x) {
  inference_mode guard;
  return net.forward(x.aa, x.mods, x.charges, x.masks);
}

TEST(CCSNetwork, WeightNamesAndShapesFollowTheCheckpointLayout) {
  CCSLSTMModelImpl net(32, 27, 8, 0.1);
  EXPECT_EQ(testing::shapes_of(net), golden_ccs());
}

TEST(CCSNetwork, LoadsACheckpointStrictlyAndReproducesItsOutputs) {
  karvost::testing::TempDir dir;
  CCSLSTMModelImpl source(32, 27, 8, 0.1);
  testing::randomize(source, 2, 0.2);
  source.eval();
  auto path = testing::write_checkpoint(dir.path(), "generic", {{"hidden_dim", 32}}, source);
  auto [config, weights] = load_config_and_state_dict(path);
  CCSLSTMModelImpl loaded(32, 27, 8, 0.1);
  initialize_model_weights(loaded, weights, "cpu");
  auto batch = make_batch({{16, 5, 16, 20, 9, 4, 5}, {1, 3, 4}}, 9, {0.2f, 0.3f});
  // Exact equality is fair because both networks hold the same weights and see the same batch. It
  // also needs `loaded` out of training mode; the test calls no eval() on it, so
  // initialize_model_weights has to see to that.
  EXPECT_TRUE(torch::equal(run(loaded, batch), run(source, batch)));

  // A = 28 makes D = 37, so convolution weights for 36 channels no longer fit.
  CCSLSTMModelImpl other_size(32, 28, 8, 0.1);  // another one-hot width
  EXPECT_THROW(load_state_dict(other_size, weights), std::exception);
}

TEST(CCSNetwork, ASequencesValueDoesNotDependOnItsBatch) {
  CCSLSTMModelImpl net(32, 27, 8, 0.1);
  testing::randomize(net, 6, 0.2);
  net.eval();
  // Codes count letters from A = 1, so P is 16 and T is 20.
  const std::vector<std::int64_t> peptide = {16, 5, 16, 20, 9, 4, 5};  // PEPTIDE
  auto alone = run(net, make_batch({peptide}, 9, {0.2f}));
  // Width 16 holds 14 residues and two termini. The peptide in row 1 then has 7 padded positions,
  // against none at width 9.
  auto among_longer = run(
      net, make_batch({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, peptide, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
                      16, {0.3f, 0.2f, 0.2f}));
  EXPECT_NEAR(alone[0].item<float>(), among_longer[1].item<float>(), 1e-5);
  // The charge enters the value.
  auto other_charge = run(net, make_batch({peptide}, 9, {0.3f}));
  EXPECT_GT(std::abs(other_charge[0].item<float>() - alone[0].item<float>()), 1e-6);
}

TEST(CCSNetwork, AnOddHiddenWidthIsRefused) {
  try {
    // Half of 33 is no whole width for one LSTM direction.
    CCSLSTMModelImpl net(33, 27, 8, 0.1);
    FAIL() << "an odd hidden width must be refused";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "'out_features' must be able to be divided by 2");
  }
}

}  // namespace
}  // namespace karvost::spectro
