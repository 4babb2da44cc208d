// The tensor iRT predictor: the real Chronologer checkpoint, widths,
// grouping, calibration keys and checkpoint errors.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "network_fixtures.h"
#include "spectro/batched_prediction.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/irt_torch_predictor.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

TEST(iRTTorchPredictor, ReproducesThePublishedChronologerModel) {
  // The shipped copy of the public model.
  const auto folder = karvost::testing::source_dir() / "data/ckpts/irt";
  ASSERT_TRUE(std::filesystem::exists(folder / "chronologer.st")) << "no shipped checkpoint in " << folder;
  auto predictor = iRTTorchPredictor::from_ckpt("chronologer", folder / "chronologer.st", "cpu");
  EXPECT_FALSE(predictor->group_by_length());
  const std::vector<std::string> seqs = {"PEPTIDEK", "LGGNEQVTR", "C(UniMod:4)DEFGHIK"};
  const auto values = predictor->predict(seqs);
  ASSERT_EQ(values.size(), 3u);
  EXPECT_NEAR(values[0], 4.2037, 1e-3);
  EXPECT_NEAR(values[1], 2.9017, 1e-3);
  EXPECT_NEAR(values[2], 5.0910, 1e-3);
}

std::filesystem::path write_chronologer(const std::filesystem::path& dir, const std::string& name,
                                        const nlohmann::ordered_json& config, std::uint64_t seed) {
  ChronologerRTImpl net;  // defaults: width 52, "flatten" pooling
  testing::randomize(net, seed, 0.1);
  return testing::write_checkpoint(dir, name, config, net);
}

// A "flatten" network reads exactly its trained width. Without
// `max_seq_length` in the YAML the tokens are encoded at the network's own
// width, not at the longest sequence of the call.
TEST(iRTTorchPredictor, ChronologerWithoutAWidthUsesTheNetworksWidth) {
  karvost::testing::TempDir dir;
  auto without = write_chronologer(dir.path(), "without", {{"pooling", "flatten"}}, 3);
  auto with = write_chronologer(dir.path(), "with", {{"max_seq_length", 52}, {"pooling", "flatten"}}, 3);
  const std::vector<std::string> seqs = {"PEPTIDEK", "LGGNEQVTR", "GTFIIDPGGVIR"};
  auto a = iRTTorchPredictor::from_ckpt("chronologer", without, "cpu")->predict(seqs);
  auto b = iRTTorchPredictor::from_ckpt("chronologer", with, "cpu")->predict(seqs);
  ASSERT_EQ(a.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], 1e-6) << seqs[i];
}

std::filesystem::path write_chronologer_mod(const std::filesystem::path& dir, const std::string& name,
                                            nlohmann::ordered_json config, bool loss_weights) {
  ChronologerModRTOptions o;
  o.embed_dim = 32;
  o.n_blocks = 2;
  ChronologerModRTImpl net(o);
  testing::randomize(net, 9, 0.1);
  config["embed_dim"] = 32;
  config["n_blocks"] = 2;
  auto weights = state_dict(net);
  if (loss_weights) weights["loss_function.weight"] = torch::ones({3});
  auto path = dir / (name + ".st");
  save_checkpoint(path, config, weights);
  return path;
}

TEST(iRTTorchPredictor, ChronologerModGroupsByLengthAndMapsOntoTheCheckpointsScale) {
  karvost::testing::TempDir dir;
  auto plain = write_chronologer_mod(dir.path(), "plain", {}, false);
  auto calibrated = write_chronologer_mod(
      dir.path(), "calibrated",
      {{"irt_slope", 2.0}, {"irt_intercept", -3.0}, {"lr", 0.001}, {"loss_function", "mse"}, {"n_source", 1}},
      true);

  auto raw = iRTTorchPredictor::from_ckpt("chronologer_mod", plain, "cpu");
  EXPECT_TRUE(raw->group_by_length());
  // Three encoded lengths, one text twice.
  const std::vector<std::string> seqs = {"PEPTIDEKAAGR", "LGGNEQVT", "M(UniMod:35)PEPTIDEK", "LGGNEQVT", "SAMPLERK"};
  auto together = raw->predict(seqs);
  ASSERT_EQ(together.size(), seqs.size());
  // Batch shape changes the BLAS blocking, so values agree to rounding, not bit for bit.
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    auto alone = raw->predict(std::span(&seqs[i], 1));
    EXPECT_NEAR(together[i], alone[0], 1e-6) << seqs[i];
  }
  EXPECT_NEAR(together[1], together[3], 1e-6);
  EXPECT_NE(together[0], together[2]);  // the modification counts

  auto scaled = iRTTorchPredictor::from_ckpt("chronologer_mod", calibrated, "cpu");
  auto mapped = scaled->predict(seqs);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_FLOAT_EQ(mapped[i], together[i] * 2.0f - 3.0f);

  // With vec_length every call is encoded at that width, in one call.
  auto fixed = write_chronologer_mod(dir.path(), "fixed", {{"vec_length", 30}}, false);
  auto at_width = iRTTorchPredictor::from_ckpt("chronologer_mod", fixed, "cpu");
  EXPECT_FALSE(at_width->group_by_length());
  // A call larger than one slice of rows keeps every value at its place.
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 2 * iRTTorchPredictor::ROWS_PER_NETWORK_CALL + 3; ++i)
    many.push_back(seqs[i % seqs.size()] + std::string(i % 7, 'A'));
  const auto values = at_width->predict(many);
  ASSERT_EQ(values.size(), many.size());
  for (std::size_t i : {std::size_t{0}, std::size_t{70}, many.size() - 1})
    EXPECT_NEAR(values[i], at_width->predict(std::span(&many[i], 1))[0], 1e-5) << many[i];
}

// The batching both back ends share: grouped values land on their own rows,
// scaled; a network answering a group with too few or too many values is an
// error, not rows left unset or written past.
TEST(iRTBatching, GroupedValuesReturnToTheirRowsAndWrongCountsFail) {
  const ModifiedSequenceTokenizer tokenizer(std::nullopt, /*legacy=*/true);
  const std::vector<std::string> seqs = {"PEPTIDEK", "LGR", "LGGNEQVTR", "AAK"};
  // Each row's raw value is its encoded length, so a row placed wrongly shows.
  const RawValuesFn by_width = [](const EncodedBatch& tokens) {
    return std::vector<float>(static_cast<std::size_t>(tokens.size()), static_cast<float>(tokens.width()));
  };
  const auto grouped = predict_irt_batched(tokenizer, true, 2.0f, 1.0f, seqs, "network", by_width);
  const auto single = tokenizer.encode(seqs).width();
  ASSERT_EQ(grouped.size(), 4u);
  EXPECT_EQ(grouped[1], grouped[3]);
  EXPECT_LT(grouped[1], grouped[0]);
  EXPECT_LT(grouped[0], grouped[2]);
  EXPECT_EQ(grouped[2], 2.0f * static_cast<float>(single) + 1.0f);  // the longest runs at the call's width

  for (const int extra : {-1, 1}) {
    const RawValuesFn wrong = [&](const EncodedBatch& tokens) {
      return std::vector<float>(static_cast<std::size_t>(tokens.size() + extra), 0.0f);
    };
    for (const bool group : {true, false}) {
      try {
        predict_irt_batched(tokenizer, group, 1.0f, 0.0f, seqs, "network", wrong);
        ADD_FAILURE() << "no error for " << extra << " values, grouped " << group;
      } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find("The iRT network gave"), std::string::npos) << e.what();
      }
    }
  }
}

TEST(iRTTorchPredictor, CheckpointErrors) {
  karvost::testing::TempDir dir;
  try {
    iRTTorchPredictor::from_ckpt("chronologer_v2");
    FAIL() << "an unknown model must be refused";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported model_name: chronologer_v2");
  }
  // A key that is no argument of the network.
  auto foreign = write_chronologer(dir.path(), "foreign", {{"vec_length", 52}}, 1);
  EXPECT_THROW(iRTTorchPredictor::from_ckpt("chronologer", foreign, "cpu"), TypeError);
  // Weights under "loss_function." load only for "chronologer_mod".
  {
    ChronologerRTImpl net;
    auto weights = state_dict(net);
    weights["loss_function.weight"] = torch::ones({3});
    save_checkpoint(dir / "extra.st", {{"max_seq_length", 52}}, weights);
    EXPECT_THROW(iRTTorchPredictor::from_ckpt("chronologer", dir / "extra.st", "cpu"), std::exception);
  }
  auto with_loss = write_chronologer_mod(dir.path(), "with_loss", {}, true);
  EXPECT_NO_THROW(iRTTorchPredictor::from_ckpt("chronologer_mod", with_loss, "cpu"));
}

}  // namespace
}  // namespace karvost::spectro
