// The tensor fragment predictor: checkpoints by model type and instrument,
// the factory, grouping by length, scaling and the sparse result.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "network_fixtures.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/predictors.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

namespace fd = karvost::foundation;

// The four channel names stand for num_frag_types = 4 in bert_options(), and the sizes must agree
// with it as well.
const nlohmann::ordered_json kBertConfig = {
    {"charged_frag_types", {"b_z1", "b_z2", "y_z1", "y_z2"}},
    {"hidden_dim", 32},
    {"hidden_expand", 2},
    {"nlayers", 1},
    {"nheads", 4},
    {"dropout", 0.1},
    {"comment", "other keys are ignored"}};

// model_name is needed in a checkpoint's YAML but is not a constructor argument, so callers
// building a network directly have to erase it first.
const nlohmann::ordered_json kGenericModConfig = {
    {"model_name", "generic_mod"}, {"n_frag_types", 2}, {"n_loss_types", 3}, {"max_charge", 2},
    {"hidden_dim", 32},           {"hidden_expand", 2}, {"n_layers", 1},     {"n_heads", 4},
    {"dropout_rate", 0.1}};

// These values repeat kBertConfig. If they drift apart, the weights written by write_generic no
// longer fit the network built from its YAML.
FragmentBertOptions bert_options() {
  FragmentBertOptions o;
  o.num_frag_types = 4;
  o.hidden_dim = 32;
  o.hidden_expand = 2;
  o.nlayers = 1;
  o.nheads = 4;
  return o;
}

// Puts the checkpoint at fragments/generic.st below ckpts, the place the tests and the factory
// read it from.
void write_generic(const std::filesystem::path& ckpts, std::uint64_t seed) {
  FragmentBertImpl net(bert_options());
  testing::randomize(net, seed, 0.3);
  std::filesystem::create_directories(ckpts / "fragments");
  testing::write_checkpoint(ckpts / "fragments", "generic", kBertConfig, net);
}

// Returned in eval mode, because one test calls forward on it directly and compares raw values.
std::shared_ptr<FragmentGenericImpl> generic_mod_net(std::uint64_t seed) {
  auto config = kGenericModConfig;
  config.erase("model_name");
  auto net = FragmentGenericImpl::from_config(config);
  testing::randomize(*net, seed, 0.3);
  net->eval();
  return net;
}

void write_chronologer_mod(const std::filesystem::path& ckpts) {
  ChronologerModRTOptions o;
  // The same two numbers go into the YAML below and must stay equal to it for the weights to load.
  o.embed_dim = 32;
  o.n_blocks = 2;
  ChronologerModRTImpl net(o);
  testing::randomize(net, 5, 0.1);
  std::filesystem::create_directories(ckpts / "irt");
  testing::write_checkpoint(ckpts / "irt", "chronologer_mod", {{"embed_dim", 32}, {"n_blocks", 2}}, net);
}

// The number of residues of a plain or modified sequence text.
std::size_t residues(const std::string& seq) {
  return std::count_if(seq.begin(), seq.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The ASSERTs in this helper leave the helper and not the calling test, so a caller carries on
// after a failure.
void expect_valid(const SparseFragments& f, const std::string& seq, int max_charge, int n_losses) {
  // Equal lengths come first because the loop indexes all three arrays with one counter.
  ASSERT_EQ(f.mzs.size(), f.size());
  ASSERT_EQ(f.intensities.size(), f.size());
  EXPECT_TRUE(std::is_sorted(f.mzs.begin(), f.mzs.end())) << seq;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // Fragment numbers and charges count from 1, types and losses from 0. That is why the loss
    // bound is strict while the charge bound is not.
    const auto [type, number, charge, loss] = fd::parse_fragment_id(f.fragment_ids[i]);
    EXPECT_LE(type, 1u) << seq;
    EXPECT_GE(number, 1u) << seq;
    EXPECT_LE(number, residues(seq) - 1) << seq;
    EXPECT_GE(charge, 1u) << seq;
    EXPECT_LE(charge, static_cast<unsigned>(max_charge)) << seq;
    EXPECT_LT(loss, static_cast<unsigned>(n_losses)) << seq;
    EXPECT_GT(f.mzs[i], 0.0) << seq;
    // Intensities are relative to the precursor's largest value, so 1 is the top, and cells below
    // 0.01 are not listed.
    EXPECT_GE(f.intensities[i], 0.01f) << seq;
    EXPECT_LE(f.intensities[i], 1.0f) << seq;
  }
}

void expect_same(const SparseFragments& a, const SparseFragments& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  // Equal m/z may come in either order; compare by id.
  std::map<std::uint32_t, float> ia, ib;
  // An id listed twice would collapse into one entry, which the second size comparison can reveal.
  for (std::size_t i = 0; i < a.size(); ++i) ia[a.fragment_ids[i]] = a.intensities[i];
  for (std::size_t i = 0; i < b.size(); ++i) ib[b.fragment_ids[i]] = b.intensities[i];
  ASSERT_EQ(ia.size(), ib.size()) << what;
  for (const auto& [id, v] : ia) {
    // The check must precede ib[id], since operator[] would insert a missing id with intensity 0.
    // With equal map sizes, finding all ids of a in b means both hold the same ids.
    ASSERT_TRUE(ib.count(id)) << what << " lacks " << fd::decode_fragment_id(id);
    // The tolerance leaves room for rounding that differs when the same sequence runs in a batch
    // of another shape.
    EXPECT_NEAR(v, ib[id], 2e-5) << what << " " << fd::decode_fragment_id(id);
  }
}

TEST(FragmentPredictorFactory, BuildsTheDefaultPredictorsFromTheCheckpointFolder) {
  karvost::testing::TempDir dir;
  write_generic(dir.path(), 3);
  write_chronologer_mod(dir.path());
  // The factory call below passes names and no path, so it reaches the files through this folder,
  // which must stay in scope until then.
  ScopedCheckpointFolder folder(dir.path());

  auto predictors = create_predictors("cpu", "chronologer_mod", "generic", "Lumos", std::nullopt);
  ASSERT_TRUE(predictors.irt);
  ASSERT_TRUE(predictors.fragment);
  // No CCS model is named, so that predictor stays empty while the other two are built.
  EXPECT_FALSE(predictors.ccs);

  const std::vector<std::string> seqs = {"PEPTIDEKAAGR", "LGGNEQVT", "AC(UniMod:4)DEFGHIKLM", "M(UniMod:35)PEPTIDE"};
  const std::vector<std::int64_t> charges = {2, 3, 2, 1};
  auto fragments = predictors.fragment->predict(seqs, charges, 25.0);
  ASSERT_EQ(fragments.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // The bounds come from the model and not from the precursors: channel names up to z2 allow
    // fragment charge 2, also for the precursor of charge 3.
    expect_valid(fragments[i], seqs[i], 2, 1);
    // An empty list must stop the test here, because max_element would return the end iterator and
    // the next check dereferences it.
    ASSERT_FALSE(fragments[i].empty());
    // Every no-loss cell has an m/z, so the largest own cell is listed at 1.
    EXPECT_FLOAT_EQ(*std::max_element(fragments[i].intensities.begin(), fragments[i].intensities.end()), 1.0f);
  }
  auto irts = predictors.irt->predict(seqs);
  EXPECT_EQ(irts.size(), seqs.size());

  // Without an instrument there is no fragment predictor.
  auto without = create_predictors("cpu", std::nullopt, "generic", "", std::nullopt);
  // An empty instrument turns the fragment predictor off even though a model name is given.
  EXPECT_FALSE(without.fragment);
  EXPECT_FALSE(without.irt);
}

TEST(FragmentTorchPredictor, ResultsComeBackInInputOrderWhateverTheGrouping) {
  karvost::testing::TempDir dir;
  write_generic(dir.path(), 4);
  // "generic" is opened by the path of its file, while the models with one checkpoint per
  // instrument are given a folder.
  auto predictor = FragmentTorchPredictor::from_ckpt("generic", dir / "fragments/generic.st", "cpu", "Lumos");
  EXPECT_TRUE(predictor->group_by_length());
  EXPECT_EQ(predictor->instrument_index(), 1);
  EXPECT_EQ(FragmentTorchPredictor::from_ckpt("generic", dir / "fragments/generic.st", "cpu", "Astral")
                ->instrument_index(),
            4);

  // Lengths 12, 8, 12 run as two groups, the 8 first.
  const std::vector<std::string> seqs = {"PEPTIDEKAAGR", "LGGNEQVT", "GTFIIDPGGVIR"};
  const std::vector<std::int64_t> charges = {2, 2, 3};
  // The middle sequence is computed first, so the rows have to be put back in place. A mix-up
  // would pair a result with another sequence's own run below.
  auto together = predictor->predict(seqs, charges, 25.0);
  ASSERT_EQ(together.size(), 3u);
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    // A span over one element gives a call of one precursor with no other length to group.
    auto alone = predictor->predict(std::span(&seqs[i], 1), std::span(&charges[i], 1), 25.0);
    expect_same(together[i], alone[0], seqs[i]);
  }

  // One energy for all, or one per precursor.
  const std::vector<std::string> twice = {"PEPTIDEKAAGR", "PEPTIDEKAAGR"};
  const std::vector<std::int64_t> twice_charges = {2, 2};
  auto same = predictor->predict(twice, twice_charges, 25.0);
  expect_same(same[0], same[1], "one energy");
  auto each = predictor->predict(twice, twice_charges, std::vector<float>{25.0f, 25.0f});
  expect_same(each[0], same[0], "energies as an array");
  // Same sequence and charge, so a difference can come from the energies alone. It shows that each
  // row receives its own value.
  auto differ = predictor->predict(twice, twice_charges, std::vector<float>{10.0f, 40.0f});
  EXPECT_NE(differ[0].intensities, differ[1].intensities);
}

TEST(FragmentTorchPredictor, ScalesEachPrecursorByItsLargestValue) {
  struct Case {
    float constant;
    // 2 types, 2 charges and 7 - 1 = 6 fragment positions make 24 cells.
    std::size_t listed;  // of the 2 x 2 x 6 cells of a 7-residue peptide
  };
  // At 0.5 each cell equals the maximum and scales to 1, so all 24 are listed. At -0.5 plain
  // division by the maximum would also give 1, but a precursor without a positive value must yield
  // an empty list.
  for (const Case c : {Case{0.5f, 24}, Case{-0.5f, 0}}) {
    auto net = std::make_shared<FragmentBertImpl>(bert_options());
    testing::randomize(*net, 1);
    {
      torch::NoGradGuard no_grad;
      auto last = net->output_nn->nn[2]->as<torch::nn::Linear>();
      // Zero weights and one bias make all cells equal whatever the sequence. This has to follow
      // randomize, which would overwrite them.
      last->weight.zero_();
      last->bias.fill_(c.constant);
    }
    net->eval();
    // The predictor is assembled from its parts here, so no checkpoint is read. The converter's
    // one loss and two charges match the four channels of the network.
    FragmentTorchPredictor predictor(net, "cpu", std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, true),
                                     SparseFragmentConverter({"noloss"}, 2, true), "QE", true, true);
    const std::vector<std::string> seqs = {"PEPTIDE"};
    const std::vector<std::int64_t> charges = {2};
    auto out = predictor.predict(seqs, charges, 25.0);
    ASSERT_EQ(out[0].size(), c.listed) << c.constant;
    for (float v : out[0].intensities) EXPECT_FLOAT_EQ(v, 1.0f);
  }
}

TEST(FragmentTorchPredictor, PerInstrumentCheckpointsAndModelNames) {
  karvost::testing::TempDir dir;
  auto net = generic_mod_net(2);
  // The folder holds just the oe480 file at first, so the instrument decides whether a load
  // succeeds.
  testing::write_checkpoint(dir.path(), "generic_mod_oe480", kGenericModConfig, *net);

  // "QE+" is a QE class instrument: the oe480 file.
  auto predictor = FragmentTorchPredictor::from_ckpt("generic_mod", dir.path(), "cpu", "QE+");
  EXPECT_FALSE(predictor->include_instrument_input());
  // Three names for the n_loss_types of 3 in the YAML.
  EXPECT_EQ(predictor->sparse_fragment_converter().mz_generator().loss_types(),
            (std::vector<std::string>{"noloss", "H2O", "NH3"}));
  // The lengths 9 and 3 fall into different groups, and "SEQ" has no more than two fragment
  // positions per type.
  const std::vector<std::string> seqs = {"PEPTIDEKR", "SEQ"};
  const std::vector<std::int64_t> charges = {2, 3};
  auto out = predictor->predict(seqs, charges, 25.0);
  for (std::size_t i = 0; i < seqs.size(); ++i) expect_valid(out[i], seqs[i], 2, 3);

  // An Astral is a ThermoTOF: it reads the astral file, absent here.
  EXPECT_THROW(FragmentTorchPredictor::from_ckpt("generic_mod", dir.path(), "cpu", "Astral"), FileNotFoundError);
  // instrument_ckpt only composes a path: the folder "f" need not exist. These two models have
  // "_small" between the model name and the instrument suffix, unlike generic_mod.
  EXPECT_EQ(FragmentTorchPredictor::instrument_ckpt("deep_cnn", "f", "Orbitrap Astral"),
            std::filesystem::path("f") / "deep_cnn_small_astral.st");
  EXPECT_EQ(FragmentTorchPredictor::instrument_ckpt("bilstm", "f", "QEHF"),
            std::filesystem::path("f") / "bilstm_small_oe480.st");
  // These instruments are known but have no file assigned for this model. That is a KeyError,
  // distinct from the FileNotFoundError for an assigned file that is absent.
  for (const std::string instrument : {"Lumos", "timsTOF", "SciexTOF"}) {
    try {
      FragmentTorchPredictor::from_ckpt("generic_mod", dir.path(), "cpu", instrument);
      FAIL() << instrument << " has no generic_mod checkpoint";
    } catch (const KeyError& e) {
      // The quotes are part of the search, so the message has to cite the instrument as it was
      // passed.
      EXPECT_NE(std::string(e.what()).find("'" + instrument + "'"), std::string::npos) << e.what();
    }
  }
  // A name that is no known instrument is refused for "generic" too, although its checkpoint does
  // not depend on the instrument.
  EXPECT_THROW(FragmentTorchPredictor::from_ckpt("generic", dir.path(), "cpu", "Orbitrap 9000"), KeyError);
  try {
    // The model name differs from a supported one just by its capital letter.
    FragmentTorchPredictor::from_ckpt("Generic", std::nullopt, "cpu", "QE");
    FAIL() << "model names are compared exactly";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported model_name: Generic");
  }

  // "deep_cnn" and "bilstm" build their networks; a checkpoint without
  // weights fails the strict load.
  for (const std::string model : {"deep_cnn", "bilstm"}) {
    auto file = FragmentTorchPredictor::instrument_ckpt(model, dir.path(), "QE");
    // The YAML is valid, so construction succeeds and the RuntimeError comes from the weights.
    save_checkpoint(file, {{"model_name", model}, {"n_loss_types", 3}, {"max_charge", 2}}, {});
    EXPECT_THROW(FragmentTorchPredictor::from_ckpt(model, dir.path(), "cpu", "QE"), RuntimeError);
  }

  // A YAML without model_name, or with a key the network does not take.
  auto broken = kGenericModConfig;
  broken.erase("model_name");
  // Complete weights are stored so that the YAML is the sole defect. The file now exists, so the
  // earlier FileNotFoundError for Astral no longer applies.
  save_checkpoint(dir / "generic_mod_astral.st", broken, state_dict(*net));
  EXPECT_THROW(FragmentTorchPredictor::from_ckpt("generic_mod", dir.path(), "cpu", "Astral"), KeyError);
  // Starting again from the full config restores model_name; otherwise the KeyError would come up
  // again before the unknown key is seen.
  broken = kGenericModConfig;
  broken["n_layer"] = 1;
  save_checkpoint(dir / "generic_mod_astral.st", broken, state_dict(*net));
  EXPECT_THROW(FragmentTorchPredictor::from_ckpt("generic_mod", dir.path(), "cpu", "Astral"), TypeError);
}

// In a call with a longer sequence, a "generic_mod" group of n residues runs
// at width n + 4 and yields n + 1 positions, two more than the precursor's
// own n - 1. Their values must not take part in the precursor's maximum,
// or its intensities would depend on the other sequences of the call.
TEST(FragmentTorchPredictor, IntensitiesDoNotDependOnTheBatch) {
  const std::vector<std::string> seqs = {"PEPTIDEK", "SAMPLER", "LGGNEQVTR", "ACDEFGHK", "MKWVTFISLL"};
  // At 24 residues it is longer than all others, whose longest has 10, so their groups are cut
  // from wider token rows.
  const std::string longest = "GTFIIDPGGVIRGTFIIDPAAVIR";
  ModifiedSequenceTokenizer tokens_of(std::nullopt, false);

  // Not all random weights put a larger value beyond a precursor's own positions. The loop looks
  // for a seed that does, since without one the comparison below would prove nothing. Seeds 1 to
  // 29 are tried.
  for (std::uint64_t seed = 1;; ++seed) {
    ASSERT_LT(seed, 30u) << "no seed shows positions beyond a precursor exceeding its own maximum";
    auto net = generic_mod_net(seed);
    // Does some precursor of the batch have a larger raw value beyond its own
    // positions than within them?
    std::vector<std::string> batch = seqs;
    // Appended last, so index i means the same sequence in seqs and in batch.
    batch.push_back(longest);
    const auto tokens = tokens_of.encode(batch);
    bool shows_fault = false;
    // Groups the rows as the predictor does, so the raw values seen here have the widths of a real
    // call.
    for (const auto& group : group_sequences_by_length(tokens.aa_encodings)) {
      auto sub = tokens.take(group.rows, group.length);
      auto t = to_tensor(sub.aa_encodings, sub.mod_encodings, sub.sequence_masks);
      inference_mode guard;
      const auto b = sub.size();
      // Charge 2 and energy 25 are also what the predict calls below use, so the condition found
      // here applies to them.
      auto raw = net->forward(t.aa_encodings, t.mod_encodings, torch::full({b}, 2, torch::kLong),
                              torch::full({b}, 25.0f), t.sequence_masks, {});
      // 8 residues give a group length of 12, 9 output positions and 7 own ones.
      const auto own = group.length - 4 - 1;  // residues - 1
      // The size check comes first because amax fails on an empty slice. The maxima run over
      // types, losses, charges and positions, leaving one number per row, and one such row is
      // enough.
      if (raw.size(4) > own &&
          (raw.slice(4, own).amax({1, 2, 3, 4}) > raw.slice(4, 0, own).amax({1, 2, 3, 4})).any().item<bool>())
        shows_fault = true;
    }
    if (!shows_fault) continue;

    // Losses and charges repeat kGenericModConfig, from which the network was built.
    FragmentTorchPredictor predictor(net, "cpu", std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, false),
                                     SparseFragmentConverter({"noloss", "H2O", "NH3"}, 2), "QE", true, false);
    const std::vector<std::int64_t> charges(batch.size(), 2);
    auto together = predictor.predict(batch, charges, 25.0);
    // The longest sequence is left out: it is there to widen the batch, not to be compared.
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // Alone, a sequence has no longer neighbour, so its result is the reference the batch must
      // reproduce.
      auto alone = predictor.predict(std::span(&seqs[i], 1), std::span(&charges[i], 1), 25.0);
      expect_same(together[i], alone[0], seqs[i]);
      expect_valid(together[i], seqs[i], 2, 3);
    }
    // One seed that meets the condition is enough.
    break;
  }
}

}  // namespace
}  // namespace karvost::spectro
