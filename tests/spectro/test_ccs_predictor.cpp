// The tensor CCS predictor: loading by model name, charge scaling, input
// order and independence of a precursor's value from its call.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "network_fixtures.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/ccs/ccs_torch_predictor.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

// The sizes match the networks built in the tests. The charge factor differs from the 0.1 they
// expect, so a predictor that took it from the YAML would be caught.
const nlohmann::ordered_json kConfig = {
    {"hidden_dim", 32}, {"aa_embedding_size", 27}, {"mod_embedding_dim", 8}, {"dropout", 0.1}, {"charge_factor", 7.0}};

// Randomizes the caller's network in place before writing, so `net` and the file hold the same
// weights and can be compared later.
std::filesystem::path write_ccs(const std::filesystem::path& ckpts, CCSLSTMModelImpl& net) {
  std::filesystem::create_directories(ckpts / "ccs");
  testing::randomize(net, 12, 0.2);
  return testing::write_checkpoint(ckpts / "ccs", "generic", kConfig, net);
}

TEST(CCSTorchPredictor, PredictsEachPrecursorIndependentlyOfItsCall) {
  karvost::testing::TempDir dir;
  CCSLSTMModelImpl net(32, 27, 8, 0.1);
  write_ccs(dir.path(), net);
  // No path is passed to from_ckpt, so the model is found by name below this folder; the file must
  // be written and the folder set first.
  ScopedCheckpointFolder folder(dir.path());
  auto predictor = CCSTorchPredictor::from_ckpt("generic", std::nullopt, "cpu");
  EXPECT_FLOAT_EQ(predictor->charge_factor(), 0.1f);  // whatever the YAML says
  EXPECT_FALSE(predictor->group_by_length());

  // Lengths 13, 7, 7 and 7 force padding in a joint batch. PEPTIDE appears twice so that only its
  // charge, 2 or 3, differs.
  const std::vector<std::string> seqs = {"GTFIIDPGGVIRK", "PEPTIDE", "C(UniMod:4)AMPLER", "PEPTIDE"};
  const std::vector<std::int64_t> charges = {3, 2, 2, 3};
  auto together = predictor->predict(seqs, charges);
  ASSERT_EQ(together.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    auto alone = predictor->predict(std::span(&seqs[i], 1), std::span(&charges[i], 1));
    EXPECT_NEAR(together[i], alone[0], 1e-4) << seqs[i];
  }
  EXPECT_GT(std::abs(together[1] - together[3]), 1e-6);  // the charge counts

  // Run once per length group, the values land at the same places.
  CCSTorchPredictor grouped(predictor->model(), std::make_shared<ModifiedSequenceTokenizer>(std::nullopt, true),
                            "cpu", 0.1f, /*group_by_length=*/true);
  // The groups are index 0 (13 residues) and indices 1 to 3 (7 residues). Values left in group
  // order with the shorter group first would put that of index 0 last.
  auto by_group = grouped.predict(seqs, charges);
  for (std::size_t i = 0; i < seqs.size(); ++i) EXPECT_NEAR(by_group[i], together[i], 1e-4) << seqs[i];

  // Charge 2 reaches the network as 0.2.
  ModifiedSequenceTokenizer tokenizer(std::nullopt, true);
  const std::vector<std::string> one = {"PEPTIDE"};
  auto tokens = tokenizer.encode(one);
  auto t = to_tensor(tokens.aa_encodings, tokens.mod_encodings, tokens.sequence_masks);
  // write_ccs leaves the network in training mode, where dropout would spoil the comparison.
  net.eval();
  inference_mode guard;
  auto direct = net.forward(t.aa_encodings, t.mod_encodings, torch::tensor({0.2f}), t.sequence_masks);
  // together[1] is PEPTIDE at charge 2, computed there beside a longer sequence and here alone,
  // hence a tolerance.
  EXPECT_NEAR(direct[0].item<float>(), together[1], 1e-5);
}

TEST(CCSTorchPredictor, CheckpointErrors) {
  karvost::testing::TempDir dir;
  CCSLSTMModelImpl net(32, 27, 8, 0.1);
  auto path = write_ccs(dir.path(), net);
  try {
    // The path is valid, so only the capital letter can cause the refusal.
    CCSTorchPredictor::from_ckpt("Generic", path, "cpu");
    FAIL() << "model names are compared exactly";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported model_name: Generic");
  }
  auto config = kConfig;
  // The weights stay complete; only the YAML lacks a key.
  config.erase("mod_embedding_dim");
  save_checkpoint(dir / "partial.st", config, state_dict(net));
  try {
    CCSTorchPredictor::from_ckpt("generic", dir / "partial.st", "cpu");
    FAIL() << "a missing size must be refused";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'mod_embedding_dim'"), std::string::npos) << e.what();
  }
  config = kConfig;
  // The copy is restored first, so this is the only difference: width 16 wants initial LSTM states
  // of width 8, the file holds 16.
  config["hidden_dim"] = 16;  // weights of another size
  save_checkpoint(dir / "other.st", config, state_dict(net));
  EXPECT_THROW(CCSTorchPredictor::from_ckpt("generic", dir / "other.st", "cpu"), std::exception);
}

}  // namespace
}  // namespace karvost::spectro
