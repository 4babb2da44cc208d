// The transformer fragment networks: weight layout, strict loading, the
// encoder stack against an independent implementation, channel
// arrangement and mask invariance.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "network_fixtures.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/transformer_encoder.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using testing::Shapes;

// The published BERT encoder layer names below `prefix` ("hidden_nn.bert").
void add_bert_layers(Shapes& s, const std::string& prefix, int nlayers, std::int64_t h,
                     std::int64_t inter) {
  // Layers are numbered from 0, and the index is part of the weight name. Existing keys would be
  // overwritten, so two stacks in one map need different prefixes.
  for (int i = 0; i < nlayers; ++i) {
    const std::string l = prefix + ".layer." + std::to_string(i) + ".";
    // Query, key and value are full h x h matrices whatever the number of heads. A wrong head
    // count therefore cannot show up in a comparison of shapes.
    s[l + "attention.self.query.weight"] = {h, h};
    s[l + "attention.self.query.bias"] = {h};
    s[l + "attention.self.key.weight"] = {h, h};
    s[l + "attention.self.key.bias"] = {h};
    s[l + "attention.self.value.weight"] = {h, h};
    s[l + "attention.self.value.bias"] = {h};
    s[l + "attention.output.dense.weight"] = {h, h};
    s[l + "attention.output.dense.bias"] = {h};
    s[l + "attention.output.LayerNorm.weight"] = {h};
    s[l + "attention.output.LayerNorm.bias"] = {h};
    // Linear weights are stored as {outputs, inputs}: this one widens h to inter, and output.dense
    // below brings inter back to h.
    s[l + "intermediate.dense.weight"] = {inter, h};
    s[l + "intermediate.dense.bias"] = {inter};
    s[l + "output.dense.weight"] = {h, inter};
    s[l + "output.dense.bias"] = {h};
    s[l + "output.LayerNorm.weight"] = {h};
    s[l + "output.LayerNorm.bias"] = {h};
  }
}

// A perceptron with a fixed inner width of 64. Entries 0 and 2 are linear layers, and entry 1
// holds a single learned number without a bias. constant_channels relies on entry 2 being the last
// layer.
void add_mlp(Shapes& s, const std::string& prefix, std::int64_t in, std::int64_t out) {
  s[prefix + ".nn.0.weight"] = {64, in};
  s[prefix + ".nn.0.bias"] = {64};
  s[prefix + ".nn.1.weight"] = {1};
  s[prefix + ".nn.2.weight"] = {out, 64};
  s[prefix + ".nn.2.bias"] = {out};
}

// One parameter of the suite. make builds a new network on each call, so tests can hold several
// networks of the same shape without sharing weights.
struct NetworkCase {
  std::string name;
  std::function<std::shared_ptr<FragmentNetwork>()> make;
  Shapes golden;
  bool legacy_codes;  // terminal positions 0 (FragmentBert) or 27
};

// channels is the total and already includes the modloss channels: 6 with 2 losses leaves 4 for
// output_nn.
FragmentBertOptions bert_options(std::int64_t hidden, std::int64_t expand, std::int64_t layers,
                                 std::int64_t heads, std::int64_t channels, std::int64_t modloss) {
  FragmentBertOptions o;
  o.num_frag_types = channels;
  o.num_modloss_types = modloss;
  o.hidden_dim = hidden;
  o.hidden_expand = expand;
  o.nlayers = layers;
  o.nheads = heads;
  o.dropout = 0.1;
  return o;
}

// hidden_expand is fixed at 2, so the expected inner width of the encoder is twice the hidden one:
// 512 for 256 and 96 for 48.
FragmentGenericOptions generic_options(std::int64_t hidden, std::int64_t layers,
                                       std::int64_t heads, std::int64_t frag_types,
                                       std::int64_t loss_types, std::int64_t max_charge) {
  FragmentGenericOptions o;
  o.n_frag_types = frag_types;
  o.max_charge = max_charge;
  o.hidden_dim = hidden;
  o.hidden_expand = 2;
  o.n_layers = layers;
  o.n_heads = heads;
  o.dropout_rate = 0.1;
  o.n_loss_types = loss_types;
  return o;
}

// The expected shapes are written out by hand instead of being taken from a network, so a renamed
// or resized layer shows as a difference. Each case copies its map when it is pushed.
std::vector<NetworkCase> network_cases() {
  std::vector<NetworkCase> cases;
  {
    // "generic" at hidden width 256 with four channel names, none a loss.
    Shapes s;
    s["input_nn.mod_nn.nn.weight"] = {2, 103};
    // The widths follow from the hidden size: 240 is 256 - 16 here and 248 is 256 - 8 in the next
    // line, the same differences the 32 wide case writes out. The 27 rows cover the codes 0 to 26.
    s["input_nn.aa_emb.weight"] = {27, 240};
    s["input_nn.pos_encoder.pe"] = {1, 200, 248};
    s["meta_nn.nn.weight"] = {7, 9};
    s["meta_nn.nn.bias"] = {7};
    // 1024 is the hidden width 256 times the expansion 4.
    add_bert_layers(s, "hidden_nn.bert", 2, 256, 1024);
    add_mlp(s, "output_nn", 256, 4);
    cases.push_back({"FragmentBert_256",
                     [] { return std::make_shared<FragmentBertImpl>(bert_options(256, 4, 2, 8, 4, 0)); },
                     s, true});
  }
  {
    // Six channels of which two are modification losses: the loss stack.
    Shapes s;
    s["input_nn.mod_nn.nn.weight"] = {2, 103};
    s["input_nn.aa_emb.weight"] = {27, 32 - 16};
    s["input_nn.pos_encoder.pe"] = {1, 200, 32 - 8};
    s["meta_nn.nn.weight"] = {7, 9};
    s["meta_nn.nn.bias"] = {7};
    add_bert_layers(s, "hidden_nn.bert", 2, 32, 64);
    // Of the six channels the two losses go to a perceptron of their own, which leaves 4 here and
    // 2 in modloss_nn.1.
    add_mlp(s, "output_nn", 32, 4);
    // The loss stack has one layer although the main stack has two, so its depth does not follow
    // nlayers.
    add_bert_layers(s, "modloss_nn.0.bert", 1, 32, 64);
    add_mlp(s, "modloss_nn.1", 32, 2);
    cases.push_back({"FragmentBert_modloss",
                     [] { return std::make_shared<FragmentBertImpl>(bert_options(32, 2, 2, 4, 6, 2)); },
                     s, true});
  }
  {
    // "generic_mod": hidden 256, meta 8, 2 types, 3 losses, 2 charges,
    // largest precursor charge 5.
    Shapes s;
    s["input_nn.mod_nn.nn.weight"] = {2, 103};
    // One row more than in the FragmentBert cases, because terminal positions carry code 27 and
    // the table must reach from 0 to 27.
    s["input_nn.aa_emb.weight"] = {28, 240};
    s["input_nn.pos_encoder.pe"] = {1, 200, 248};
    s["meta_nn.nn.weight"] = {8, 6};
    s["meta_nn.nn.bias"] = {8};
    add_bert_layers(s, "hidden_nn.bert", 2, 256, 512);
    // The channels without a loss: 2 types times 2 charges.
    add_mlp(s, "output_nn", 256, 4);
    add_bert_layers(s, "loss_encoder.bert", 1, 256, 512);
    // The remaining losses: 2 types times 2 charges times (3 - 1) losses gives 8. The first loss
    // type is the plain fragment, which output_nn covers.
    add_mlp(s, "loss_nn", 256, 8);
    cases.push_back({"FragmentGeneric_256",
                     [] { return std::make_shared<FragmentGenericImpl>(generic_options(256, 2, 8, 2, 3, 2)); },
                     s, false});
  }
  {
    // The same network at hidden width 48 with one main layer, so the expected shapes are also
    // checked away from 256 and two layers. 48 divides evenly among the 4 heads.
    Shapes s;
    s["input_nn.mod_nn.nn.weight"] = {2, 103};
    s["input_nn.aa_emb.weight"] = {28, 48 - 8 - 8};
    s["input_nn.pos_encoder.pe"] = {1, 200, 48 - 8};
    s["meta_nn.nn.weight"] = {8, 6};
    s["meta_nn.nn.bias"] = {8};
    add_bert_layers(s, "hidden_nn.bert", 1, 48, 96);
    add_mlp(s, "output_nn", 48, 2 * 2);
    add_bert_layers(s, "loss_encoder.bert", 1, 48, 96);
    add_mlp(s, "loss_nn", 48, 2 * 2 * 2);
    cases.push_back({"FragmentGeneric_small",
                     [] { return std::make_shared<FragmentGenericImpl>(generic_options(48, 1, 4, 2, 3, 2)); },
                     s, false});
  }
  return cases;
}

// A batch of sequences of the given residue counts at width `width`:
// residues at positions 1..n, terminal positions at 0 and n + 1 (code 0 or
// 27), random modification counts on a few residues.
struct Batch {
  // Copying a Batch copies tensor handles, not data. A test that writes into a copy has to clone
  // the tensor first.
  torch::Tensor aa, mods, charges, energies, masks, instruments;
};

// width must be at least the largest residue count plus 2 for the two terminal positions: 10
// residues need 12. Each row also needs two residues or more, since position 2 receives
// modification counts.
Batch make_batch(const std::vector<std::int64_t>& residues, std::int64_t width, bool legacy,
                 std::uint64_t seed) {
  // All random draws below follow this seed, so equal arguments give an equal batch. Adding or
  // reordering draws changes the later ones.
  torch::manual_seed(seed);
  const auto b = static_cast<std::int64_t>(residues.size());
  Batch out;
  out.aa = torch::zeros({b, width}, torch::kLong);
  out.mods = torch::zeros({b, width, 109});
  out.masks = torch::zeros({b, width}, torch::kBool);
  for (std::int64_t i = 0; i < b; ++i) {
    const auto n = residues[i];
    // The upper bound of randint is exclusive, so residue codes run from 1 to 26 and never collide
    // with 0 or 27.
    out.aa.index_put_({i, torch::indexing::Slice(1, n + 1)}, torch::randint(1, 27, {n}, torch::kLong));
    // With legacy codes the terminal positions keep 0, the same code as padding. The mask alone
    // tells the two apart.
    if (!legacy) {
      out.aa.index_put_({i, 0}, 27);
      out.aa.index_put_({i, n + 1}, 27);
    }
    // The mask includes both terminals: 7 residues give 9 true positions.
    out.masks.index_put_({i, torch::indexing::Slice(0, n + 2)}, true);
    out.mods.index_put_({i, 2}, torch::randint(0, 4, {109}).to(torch::kFloat32));
  }
  out.charges = torch::randint(1, 5, {b}, torch::kLong);
  out.energies = torch::full({b}, 25.0f);
  out.instruments = torch::randint(0, 5, {b}, torch::kLong);
  return out;
}

// Inference mode turns off gradient tracking but not dropout, so a network must be in eval mode
// before it comes here if two runs are to agree.
torch::Tensor run(FragmentNetwork& net, const Batch& x) {
  inference_mode guard;
  return net.forward(x.aa, x.mods, x.charges, x.energies, x.masks, x.instruments);
}

// Test names and failure messages show the case by its name.
void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

class FragmentNetworkTest : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(FragmentNetworkTest, WeightNamesAndShapesFollowTheCheckpointLayout) {
  auto net = GetParam().make();
  // Comparing whole maps catches a missing weight, an additional one and a changed shape alike.
  EXPECT_EQ(testing::shapes_of(*net), GetParam().golden);
}

TEST_P(FragmentNetworkTest, LoadsACheckpointStrictlyAndReproducesItsOutputs) {
  karvost::testing::TempDir dir;
  auto source = GetParam().make();
  // Random weights make the source differ from a newly built network, so a load that changed
  // nothing would fail the comparison below.
  testing::randomize(*source, 11);
  source->eval();
  auto path = testing::write_checkpoint(dir.path(), "net", {{"note", "test"}}, *source);

  auto [config, weights] = load_config_and_state_dict(path);
  auto loaded = GetParam().make();
  initialize_model_weights(*loaded, weights, "cpu");
  auto batch = make_batch({7, 10}, 12, GetParam().legacy_codes, 3);
  // Exact equality is possible because both networks do the same arithmetic on the same weights.
  // No eval() is called on the loaded one here, so this also depends on initialize_model_weights
  // leaving dropout off.
  EXPECT_TRUE(torch::equal(run(*source, batch), run(*loaded, batch)));

  // A weight too many is refused.
  weights["extra.weight"] = torch::zeros({1});
  // A new network is used so that the load is refused for the extra name and the networks compared
  // above stay out of it.
  auto other = GetParam().make();
  EXPECT_THROW(load_state_dict(*other, weights), std::exception);
}

TEST_P(FragmentNetworkTest, PadPositionsDoNotChangeTheSequencesOwnPositions) {
  auto net = GetParam().make();
  testing::randomize(*net, 5, 0.2);
  net->eval();
  const bool legacy = GetParam().legacy_codes;
  // Row 0 fills the width; row 1 has 6 residues, so 8 encoded positions and
  // 5 output positions of its own.
  auto batch = make_batch({10, 6}, 12, legacy, 7);
  auto base = run(*net, batch);

  // Garbage on the pad positions of row 1 (codes and modification counts).
  auto noisy = batch;
  // Without the clones the writes below would also land in batch, which the rest of the test still
  // reads. The mask stays shared and unchanged, so the garbage remains marked as padding.
  noisy.aa = batch.aa.clone();
  noisy.mods = batch.mods.clone();
  using torch::indexing::Slice;
  noisy.aa.index_put_({1, Slice(8, 12)}, torch::tensor({5, 9, 13, 2}, torch::kLong));
  noisy.mods.index_put_({1, Slice(8, 12)}, 3.0f);
  auto with_noise = run(*net, noisy);
  // Output is three positions shorter than the input, so the 8 encoded positions of row 1 give 5
  // of its own.
  EXPECT_LT(testing::max_abs_diff(base.index({1, "...", Slice(0, 5)}),
                                  with_noise.index({1, "...", Slice(0, 5)})),
            1e-5);
  // Row 0 has no padding and the same input in both runs, so a difference here would mean that
  // rows influence each other.
  EXPECT_LT(testing::max_abs_diff(base[0], with_noise[0]), 1e-5);

  // Row 1 alone at its own width gives the same values at its positions.
  Batch alone;
  // Slicing 1 to 2 keeps a batch dimension of size 1, where indexing with 1 would drop it.
  alone.aa = batch.aa.slice(0, 1, 2).slice(1, 0, 8);
  alone.mods = batch.mods.slice(0, 1, 2).slice(1, 0, 8);
  alone.masks = batch.masks.slice(0, 1, 2).slice(1, 0, 8);
  alone.charges = batch.charges.slice(0, 1, 2);
  alone.energies = batch.energies.slice(0, 1, 2);
  alone.instruments = batch.instruments.slice(0, 1, 2);
  auto single = run(*net, alone);
  // 8 encoded positions minus 3. This must hold before the values are compared, so it ends the
  // test on failure.
  ASSERT_EQ(single.size(-1), 5);
  EXPECT_LT(testing::max_abs_diff(single[0], base.index({1, "...", Slice(0, 5)})), 1e-5);

  // A width of 3 leaves no output position.
  Batch tiny = alone;
  // The other fields are still those of the single row. The call must return an empty last
  // dimension, 3 - 3 = 0, and not throw.
  tiny.aa = alone.aa.slice(1, 0, 3);
  tiny.mods = alone.mods.slice(1, 0, 3);
  tiny.masks = alone.masks.slice(1, 0, 3);
  EXPECT_EQ(run(*net, tiny).size(-1), 0);
}

// The case names become part of the test names, so they must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Networks, FragmentNetworkTest, ::testing::ValuesIn(network_cases()),
                         [](const auto& info) { return info.param.name; });

// Sets the last linear layer of a perceptron to give channel k the value
// values[k] everywhere.
void constant_channels(MLPBlock& mlp, const std::vector<float>& values) {
  // Writing in place into parameters that require gradients throws unless gradient recording is
  // off.
  torch::NoGradGuard no_grad;
  auto last = mlp->nn[2]->as<torch::nn::Linear>();
  // With zero weights the output is the bias alone, whatever the input and the earlier layers.
  // values needs one entry per output channel.
  last->weight.zero_();
  last->bias.copy_(torch::tensor(values));
}

TEST(FragmentNetworkLayout, ChannelsAreArrangedAsTypeLossChargePosition) {
  {
    // FragmentBert: channel 2t + c is type t at charge c + 1; loss channels
    // are computed but never reach the grid.
    FragmentBertImpl net(bert_options(32, 2, 1, 4, 6, 2));
    // Randomizing comes before the constants, as it would otherwise overwrite them.
    testing::randomize(net, 1);
    constant_channels(net.output_nn, {0, 1, 2, 3});
    // The values 4 and 5 appear nowhere in the expected grid, so a loss channel reaching it would
    // be noticed.
    constant_channels(net.modloss_mlp, {4, 5});
    net.eval();
    auto out = run(net, make_batch({7, 5}, 9, true, 2));
    // 2 sequences, 2 types, 1 loss, 2 charges, and 9 - 3 = 6 positions.
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{2, 2, 1, 2, 6}));
    // For example type 1 at charge index 1 must hold 2 * 1 + 1 = 3.
    for (int t = 0; t < 2; ++t)
      for (int c = 0; c < 2; ++c)
        EXPECT_TRUE(torch::allclose(out.index({torch::indexing::Slice(), t, 0, c}),
                                    torch::full({2, 6}, float(2 * t + c))))
            << "type " << t << " charge " << c;
  }
  {
    // FragmentGeneric: channel n*C*F + c*F + f is type f, loss n, charge c.
    const std::int64_t F = 2, N = 3, C = 2;
    FragmentGenericImpl net(generic_options(48, 1, 4, F, N, C));
    testing::randomize(net, 1);
    constant_channels(net.output_nn, {0, 1, 2, 3});
    // Numbering goes on where output_nn ends, so each channel of the joined output holds its own
    // index.
    constant_channels(net.loss_nn, {4, 5, 6, 7, 8, 9, 10, 11});
    net.eval();
    auto out = run(net, make_batch({7, 5}, 9, false, 2));
    ASSERT_EQ(out.sizes(), (std::vector<std::int64_t>{2, F, N, C, 6}));
    // For example type 1, loss 2, charge index 1 reads channel 2 * 2 * 2 + 1 * 2 + 1 = 11, the
    // last one.
    for (int f = 0; f < F; ++f)
      for (int n = 0; n < N; ++n)
        for (int c = 0; c < C; ++c)
          EXPECT_TRUE(torch::allclose(out.index({torch::indexing::Slice(), f, n, c}),
                                      torch::full({2, 6}, float(n * C * F + c * F + f))))
              << "type " << f << " loss " << n << " charge " << c;
  }
}

TEST(FragmentNetworkLayout, GenericModArgumentsComeFromTheYamlMapping) {
  nlohmann::ordered_json kwargs = {{"n_frag_types", 2}, {"max_charge", 2}, {"hidden_dim", 48},
                                   {"hidden_expand", 2}, {"n_layers", 1},  {"n_heads", 4},
                                   {"dropout_rate", 0.1}, {"n_modifications", 3}};
  auto net = FragmentGenericImpl::from_config(kwargs);
  EXPECT_EQ(net->n_loss_types, 3);  // the former name stands in for n_loss_types

  // The copy keeps all valid arguments, so the misspelled key is the sole reason for the error.
  auto unknown = kwargs;
  unknown["n_loss_typ"] = 3;
  try {
    FragmentGenericImpl::from_config(unknown);
    FAIL() << "an unknown argument must be refused";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "FragmentGeneric got an unexpected keyword argument 'n_loss_typ'");
  }
  // With neither name for the loss count given, the error is a ValueError and not the TypeError of
  // an ordinary missing argument.
  auto missing = kwargs;
  missing.erase("n_modifications");
  EXPECT_THROW(FragmentGenericImpl::from_config(missing), ValueError);
  // Now two things are missing, and the TypeError for hidden_dim takes precedence over the
  // ValueError for the loss count.
  missing.erase("hidden_dim");
  EXPECT_THROW(FragmentGenericImpl::from_config(missing), TypeError);
}

// The encoder stack against LibTorch's own post-normalisation encoder layer
// with GELU, given the same weights.
TEST(TransformerEncoderStack, MatchesAnIndependentEncoderLayer) {
  // inter is 2 * h, matching the expansion 2 passed to our stack. A single layer is built, so it
  // can be compared with one reference layer.
  const std::int64_t h = 32, heads = 4, inter = 64, b = 3, l = 9;
  TransformerEncoder ours(h, 2, heads, 1, 0.1);
  testing::randomize(*ours, 4, 0.2);
  ours->eval();

  torch::nn::TransformerEncoderLayer ref(
      torch::nn::TransformerEncoderLayerOptions(h, heads).dim_feedforward(inter).activation(torch::kGELU));
  {
    torch::NoGradGuard no_grad;
    auto& layer = ours->bert->layers[0];
    auto& self = layer->attention->self_attention;
    // LibTorch keeps the three projections in one 96 x 32 matrix, stacked as query, key, value.
    // Another order would still fit the shape but compute something else.
    ref->self_attn->in_proj_weight.copy_(
        torch::cat({self->query->weight, self->key->weight, self->value->weight}));
    ref->self_attn->in_proj_bias.copy_(torch::cat({self->query->bias, self->key->bias, self->value->bias}));
    ref->self_attn->out_proj->weight.copy_(layer->attention->output->dense->weight);
    ref->self_attn->out_proj->bias.copy_(layer->attention->output->dense->bias);
    // In a post-normalisation layer norm1 follows the attention and norm2 the feed-forward part,
    // so the two must not be swapped.
    ref->norm1->weight.copy_(layer->attention->output->layer_norm->weight);
    ref->norm1->bias.copy_(layer->attention->output->layer_norm->bias);
    ref->linear1->weight.copy_(layer->intermediate->dense->weight);
    ref->linear1->bias.copy_(layer->intermediate->dense->bias);
    ref->linear2->weight.copy_(layer->output->dense->weight);
    ref->linear2->bias.copy_(layer->output->dense->bias);
    ref->norm2->weight.copy_(layer->output->layer_norm->weight);
    ref->norm2->bias.copy_(layer->output->layer_norm->bias);
    // LibTorch layers start with an eps of 1e-5; both norms of the reference are set to 1e-8 for
    // the comparison.
    ref->norm1->options.eps(1e-08);
    ref->norm2->options.eps(1e-08);
  }
  // The reference has dropout by default too, which would make its output random in training mode.
  ref->eval();

  torch::manual_seed(9);
  auto x = torch::randn({b, l, h});
  auto mask = torch::ones({b, l}, torch::kBool);
  // Of the 9 positions row 0 keeps all, row 1 the first 5 and row 2 the first 2.
  mask.index_put_({1, torch::indexing::Slice(5)}, false);
  mask.index_put_({2, torch::indexing::Slice(2)}, false);

  inference_mode guard;
  auto got = ours->forward(x, mask).hidden_states;
  // The reference takes sequence before batch, hence the transposes, and its padding mask is true
  // where a position is ignored, the reverse of ours. The empty argument between them is the
  // attention mask.
  auto expected = ref->forward(x.transpose(0, 1), {}, mask.logical_not()).transpose(0, 1);
  EXPECT_LT(testing::max_abs_diff(got, expected), 1e-4);
  // Without a mask every position attends to every other.
  auto unmasked = ours->forward(x).hidden_states;
  auto expected_unmasked = ref->forward(x.transpose(0, 1)).transpose(0, 1);
  EXPECT_LT(testing::max_abs_diff(unmasked, expected_unmasked), 1e-4);
}

}  // namespace
}  // namespace karvost::spectro
