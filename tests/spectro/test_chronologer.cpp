// The Chronologer iRT networks: weight layout, strict loading, pooling of
// empty rows and the reach of the dilated residual blocks.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "network_fixtures.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/irt/chronologer.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using testing::Shapes;

// The 21 keys of residual block i with c channels.
void add_res_block(Shapes& s, int i, std::int64_t c, std::int64_t kernel) {
  // Three convolutions with 2 entries and three batch norms with 5 make 6 + 15 = 21.
  const std::string b = "resnet_blocks." + std::to_string(i) + ".";
  auto bn = [&](const std::string& p) {
    s[b + p + ".weight"] = {c};
    s[b + p + ".bias"] = {c};
    s[b + p + ".running_mean"] = {c};
    s[b + p + ".running_var"] = {c};
    // A counter without dimensions, so its shape is empty.
    s[b + p + ".num_batches_tracked"] = {};
  };
  s[b + "conv_block1.conv.weight"] = {c, c, 1};
  s[b + "conv_block1.conv.bias"] = {c};
  bn("conv_block1.bn");
  // Only this convolution is wider than 1, so it alone lets a block look at neighbouring
  // positions.
  s[b + "conv_block2.conv.weight"] = {c, c, kernel};
  s[b + "conv_block2.conv.bias"] = {c};
  bn("conv_block2.bn");
  s[b + "shortcut_conv.weight"] = {c, c, 1};
  s[b + "shortcut_conv.bias"] = {c};
  bn("shortcut_bn");
}

// `make` builds a fresh network on each call, so a test can hold a source and a separately loaded
// copy of the same layout.
struct RTCase {
  std::string name;
  std::function<std::shared_ptr<RTNetwork>()> make;
  Shapes golden;
  std::size_t entries;  // the number of weight entries the layout states
  bool with_mods;
};

std::vector<RTCase> rt_cases() {
  std::vector<RTCase> cases;
  {
    Shapes s;
    s["seq_embed.weight"] = {55, 64};
    // 3 * 21 block entries, the embedding and the two output entries make 66.
    for (int i = 0; i < 3; ++i) add_res_block(s, i, 64, 7);
    // Flattening gives one weight per channel and position, which ties the network to width 52.
    s["output.weight"] = {1, 64 * 52};
    s["output.bias"] = {1};
    cases.push_back({"ChronologerRT_defaults", [] { return std::make_shared<ChronologerRTImpl>(); },
                     s, 66, false});
  }
  {
    Shapes s;
    s["seq_embed.embedding.weight"] = {27, 128};
    // 122 projected features and the 6 outside the projection make 128; with the 128 of the
    // residue embedding that is the 256 channels of the blocks.
    s["seq_embed.mod_embedding.nn.weight"] = {122, 103};
    for (int i = 0; i < 7; ++i) add_res_block(s, i, 256, 7);
    // One weight per channel and none per position: the pooling has already averaged the width
    // away.
    s["output.weight"] = {1, 256};
    s["output.bias"] = {1};
    cases.push_back({"ChronologerModRT_defaults",
                     [] { return std::make_shared<ChronologerModRTImpl>(); }, s, 151, true});
  }
  {
    // An odd embedding width gives the residue part the extra feature.
    ChronologerModRTOptions o;
    // 15 splits into 8 residue features and 7 modification features, the latter being 1 projected
    // plus 6.
    o.embed_dim = 15;
    o.n_blocks = 2;
    o.kernel = 5;
    o.vec_length = 20;
    o.pooling = "flatten";
    Shapes s;
    s["seq_embed.embedding.weight"] = {27, 8};
    s["seq_embed.mod_embedding.nn.weight"] = {1, 103};
    for (int i = 0; i < 2; ++i) add_res_block(s, i, 15, 5);
    s["output.weight"] = {1, 15 * 20};
    s["output.bias"] = {1};
    // The factory captures `o` by value because it runs long after this scope has ended.
    cases.push_back({"ChronologerModRT_odd_flatten",
                     [o] { return std::make_shared<ChronologerModRTImpl>(o); }, s, 4 + 2 * 21, true});
  }
  return cases;
}

// Codes of n residues (1..26) at width w, code 0 beyond.
torch::Tensor codes(const std::vector<std::int64_t>& residues, std::int64_t width, std::uint64_t seed) {
  // Seeding on each call makes the residues depend on the seed and the counts, not on the width:
  // the same arguments at two widths give the same sequence with more or fewer zeros behind it.
  torch::manual_seed(seed);
  auto out = torch::zeros({static_cast<std::int64_t>(residues.size()), width}, torch::kLong);
  // The upper bound of randint is exclusive, so codes run from 1 to 26. A count of 0 writes an
  // empty slice and leaves the row all zero.
  for (std::size_t i = 0; i < residues.size(); ++i)
    out.index_put_({static_cast<std::int64_t>(i), torch::indexing::Slice(0, residues[i])},
                   torch::randint(1, 27, {residues[i]}, torch::kLong));
  return out;
}

torch::Tensor run(RTNetwork& net, const torch::Tensor& aa, bool with_mods) {
  inference_mode guard;
  // Stays undefined for networks without modifications and is passed on like that.
  torch::Tensor mods;
  if (with_mods) {
    mods = torch::zeros({aa.size(0), aa.size(1), 109});
    mods.index_put_({torch::indexing::Slice(), 1, 0}, 2.0f);  // a modification on position 1
    // Clears modifications on code-0 positions, so a row without residues carries none either. The
    // mask gets a last axis of 1 to broadcast over the 109 features.
    mods = mods * aa.ne(0).unsqueeze(-1);
  }
  return net.forward(aa, mods);
}

// Test names and failure messages show the case by its name.
void PrintTo(const RTCase& c, std::ostream* os) { *os << c.name; }

class RTNetworkTest : public ::testing::TestWithParam<RTCase> {};

TEST_P(RTNetworkTest, WeightNamesAndShapesFollowTheCheckpointLayout) {
  auto net = GetParam().make();
  auto got = testing::shapes_of(*net);
  EXPECT_EQ(got, GetParam().golden);
  // The count is stated apart from the table, so a slip in building the golden keys shows up as
  // well.
  EXPECT_EQ(got.size(), GetParam().entries);
}

TEST_P(RTNetworkTest, LoadsACheckpointStrictlyAndReproducesItsOutputs) {
  karvost::testing::TempDir dir;
  auto source = GetParam().make();
  testing::randomize(*source, 21, 0.1);
  // In eval mode batch norm uses its stored running statistics; in training mode it would use
  // those of the batch and update the stored ones.
  source->eval();
  auto path = testing::write_checkpoint(dir.path(), "rt", {{"note", "test"}}, *source);
  auto [config, weights] = load_config_and_state_dict(path);
  auto loaded = GetParam().make();
  initialize_model_weights(*loaded, weights, "cpu");
  // A flattening network accepts only the width it was built for, 20 in the smallest case, which
  // still holds the longest row of 14 residues.
  const auto width = loaded->trained_width();
  auto aa = codes({9, 14, 5}, width, 4);
  auto out = run(*loaded, aa, GetParam().with_mods);
  ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{3}));
  EXPECT_TRUE(torch::equal(out, run(*source, aa, GetParam().with_mods)));

  // Dropping a single entry is enough to test strictness. It comes last because the load above
  // needs the full set.
  weights.erase(weights.begin());
  auto incomplete = GetParam().make();
  EXPECT_THROW(load_state_dict(*incomplete, weights), std::exception);
}

// The test framework allows only letters, digits and underscores in these names, and they must be
// unique.
INSTANTIATE_TEST_SUITE_P(Networks, RTNetworkTest, ::testing::ValuesIn(rt_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(ChronologerPooling, AnAllZeroRowGivesTheOutputBias) {
  ChronologerModRTImpl mod_net;  // masked_mean by default
  testing::randomize(mod_net, 3, 0.1);
  mod_net.eval();
  ChronologerRTOptions o;
  // Has to be set here: by default this network flattens, as its 64 * 52 output weights show.
  o.pooling = "masked_mean";
  ChronologerRTImpl rt_net(o);
  testing::randomize(rt_net, 3, 0.1);
  rt_net.eval();

  auto aa = codes({0, 12}, 52, 1);  // row 0 holds no residue
  auto mod_out = run(mod_net, aa, true);
  auto rt_out = run(rt_net, aa, false);
  // A mean over no positions must come out as zero rather than 0 / 0; the output weights then add
  // nothing and the bias is left.
  EXPECT_FLOAT_EQ(mod_out[0].item<float>(), mod_net.output->bias[0].item<float>());
  EXPECT_FLOAT_EQ(rt_out[0].item<float>(), rt_net.output->bias[0].item<float>());
  // A row with residues must differ from the bias, or the checks above would prove nothing.
  EXPECT_NE(mod_out[1].item<float>(), mod_net.output->bias[0].item<float>());

  try {
    ChronologerRTOptions bad;
    bad.pooling = "max";
    ChronologerRTImpl refused(bad);
    FAIL() << "an unknown pooling must be refused";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Pooling must be one of flatten, mean, or masked_mean");
  }
}

// Block i convolves with dilation i + 1, so three blocks of kernel 7 reach
// 3 * (1 + 2 + 3) = 18 positions: code-0 positions further than that from
// the last residue do not change a masked-mean prediction, nearer ones do.
TEST(ChronologerBlocks, DilationsGrowByOnePerBlock) {
  // Masked-mean pooling is needed both to run at several widths and to keep code-0 positions from
  // entering the mean directly.
  ChronologerRTOptions o;
  o.pooling = "masked_mean";
  ChronologerRTImpl net(o);
  testing::randomize(net, 8, 0.3);
  net.eval();
  const std::int64_t n = 10;
  auto at_width = [&](std::int64_t width) {
    return run(net, codes({n}, width, 6), false)[0].item<double>();
  };
  // The last residue is at index 9. Going back through the blocks it sees up to 9 + 9 = 18, then
  // 24, then 27 = n + 17. Width n + 18 still contains index 27, width n + 17 ends just before it.
  const double far = at_width(n + 40);
  EXPECT_NEAR(at_width(n + 18), far, 1e-5);  // position n + 18 is out of reach
  EXPECT_GT(std::abs(at_width(n + 17) - far), 1e-4);  // position n + 17 is in reach
}

TEST(ChronologerArguments, YamlKeysAreConstructorArguments) {
  auto net = ChronologerRTImpl::from_config({{"max_seq_length", 30}, {"n_blocks", 2}, {"pooling", "flatten"}});
  EXPECT_EQ(net->blocks.size(), 2u);
  // 30 positions of 64 channels: the configured length must reach the output layer.
  EXPECT_EQ(net->output->weight.size(1), 64 * 30);
  try {
    // `vec_length` is valid for this network, so the refusal must name the other key.
    ChronologerModRTImpl::from_config({{"vec_length", 30}, {"max_seq_length", 30}});
    FAIL() << "an argument of the other network must be refused";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "ChronologerModRT got an unexpected keyword argument 'max_seq_length'");
  }
}

}  // namespace
}  // namespace karvost::spectro
