// The predictor factory over a checkpoint folder written in the shipped
// layout (random weights with the networks' exact names and shapes).
#include <gtest/gtest.h>

#include <torch/torch.h>

#include "foundation/errors.h"
#include "network_fixtures.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/common/checkpoint.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/irt/chronologer.h"
#include "spectro/predictors.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Writes "fragments/generic", "fragments/generic_mod_{astral,oe480}",
// "irt/chronologer", "irt/chronologer_mod" and "ccs/generic" (".st" with
// ".yaml") under `root`, as the shipped checkpoint folder has them.
void write_checkpoint_folder(const fs::path& root) {
  for (const char* sub : {"fragments", "irt", "ccs", "fdr"}) fs::create_directories(root / sub);

  FragmentBertOptions bert;
  bert.num_frag_types = 4;
  bert.hidden_dim = 16;
  bert.hidden_expand = 2;
  bert.nlayers = 1;
  bert.nheads = 2;
  bert.dropout = 0.1;
  FragmentBert generic(bert);
  testing::randomize(*generic, 1);
  testing::write_checkpoint(root / "fragments", "generic",
                            {{"charged_frag_types", {"b_z1", "b_z2", "y_z1", "y_z2"}},
                             {"hidden_dim", 16},
                             {"hidden_expand", 2},
                             {"nlayers", 1},
                             {"nheads", 2},
                             {"dropout", 0.1}},
                            *generic);

  const ordered_json mod_config = {{"vec_length", 20}, {"n_states", 28}, {"embed_dim", 16},
                                   {"n_blocks", 2},    {"kernel", 3},    {"drop_rate", 0.0},
                                   {"pooling", "masked_mean"}};
  auto chrono_mod = ChronologerModRTImpl::from_config(mod_config);
  testing::randomize(*chrono_mod, 2);
  ordered_json mod_yaml = mod_config;
  mod_yaml["irt_slope"] = 2.0;
  mod_yaml["irt_intercept"] = 10.0;
  mod_yaml["lr"] = 0.001;
  testing::write_checkpoint(root / "irt", "chronologer_mod", mod_yaml, *chrono_mod);

  const ordered_json chrono_config = {{"max_seq_length", 20}, {"n_states", 55}, {"embed_dim", 8},
                                      {"n_blocks", 1},        {"kernel", 3},    {"drop_rate", 0.0},
                                      {"pooling", "flatten"}};
  auto chrono = ChronologerRTImpl::from_config(chrono_config);
  testing::randomize(*chrono, 3);
  testing::write_checkpoint(root / "irt", "chronologer", chrono_config, *chrono);

  CCSLSTMModel ccs(16, 27, 8, 0.1);
  testing::randomize(*ccs, 4);
  testing::write_checkpoint(root / "ccs", "generic",
                            {{"hidden_dim", 16}, {"aa_embedding_size", 27}, {"mod_embedding_dim", 8}, {"dropout", 0.1}},
                            *ccs);
}

TEST(PredictorFactory, BuildsPredictorsFromTheCheckpointFolder) {
  karvost::testing::TempDir dir;
  write_checkpoint_folder(dir.path());
  ScopedCheckpointFolder folder(dir.path());

  // The library's default call: iRT "chronologer_mod", fragments "generic"
  // on "Lumos", no CCS model.
  auto p = create_predictors("cpu", "chronologer_mod", "generic", "Lumos", std::nullopt);
  ASSERT_TRUE(p.irt);
  ASSERT_TRUE(p.fragment);
  EXPECT_FALSE(p.ccs);

  // Results come back in input order whatever the grouping inside.
  const std::vector<std::string> seqs = {"PEPTIDEKAAK", "AC(UniMod:4)DEK", "LGGNEQVTR", "M(UniMod:35)PEPTIDE"};
  const std::vector<std::int64_t> charges = {2, 3, 2, 1};
  const auto irt = p.irt->predict(seqs);
  ASSERT_EQ(irt.size(), seqs.size());
  const auto frags = p.fragment->predict(seqs, charges, 25.0);
  ASSERT_EQ(frags.size(), seqs.size());
  for (std::size_t i = 0; i < seqs.size(); ++i) {
    SCOPED_TRACE(seqs[i]);
    const std::vector<std::string> one = {seqs[i]};
    EXPECT_NEAR(p.irt->predict(one)[0], irt[i], 1e-4);
    const auto alone = p.fragment->predict(one, std::vector<std::int64_t>{charges[i]}, 25.0)[0];
    EXPECT_EQ(alone.fragment_ids, frags[i].fragment_ids);
    for (std::size_t j = 1; j < frags[i].size(); ++j) EXPECT_LE(frags[i].mzs[j - 1], frags[i].mzs[j]);
    for (float v : frags[i].intensities) {
      EXPECT_GE(v, 0.01f);
      EXPECT_LE(v, 1.0f);
    }
  }

  // Absent or empty names give absent predictors without error; an empty
  // instrument drops the fragment predictor.
  auto none = create_predictors("cpu", std::nullopt, "generic", "", "");
  EXPECT_FALSE(none.irt);
  EXPECT_FALSE(none.fragment);
  EXPECT_FALSE(none.ccs);

  // Without ONNX Runtime the experimental switch falls back to the tensor
  // back ends, which give the same values (with it, the ONNX back-end tests
  // cover the switch, the fallback in a process where the runtime cannot load).
  if (!onnx_runtime_available()) {
    auto exp = create_predictors("cpu", "chronologer", "generic", "Astral", "generic", /*experimental=*/true);
    ASSERT_TRUE(exp.irt && exp.fragment && exp.ccs);
    EXPECT_EQ(exp.fragment->predict(seqs, charges, 25.0)[1].fragment_ids,
              p.fragment->predict(seqs, charges, 25.0)[1].fragment_ids);
    EXPECT_EQ(exp.irt->predict(seqs).size(), seqs.size());
    EXPECT_EQ(exp.ccs->predict(seqs, charges).size(), seqs.size());
  }

  // Back-end failures propagate: an instrument class without a checkpoint
  // of the model, an unknown model, a missing checkpoint.
  EXPECT_THROW(create_predictors("cpu", std::nullopt, "deep_cnn", "Lumos"), KeyError);
  EXPECT_THROW(create_predictors("cpu", std::nullopt, "transformer", "QE"), ValueError);
  fs::remove(dir / "ccs" / "generic.yaml");
  EXPECT_THROW(create_predictors("cpu", std::nullopt, std::nullopt, std::nullopt, "generic"), FileNotFoundError);
}

TEST(PredictorFactory, CollisionEnergies) {
  EXPECT_EQ(CollisionEnergies(25).expand(3), (std::vector<float>{25.0f, 25.0f, 25.0f}));
  EXPECT_EQ(CollisionEnergies(std::vector<float>{20, 30}).expand(2), (std::vector<float>{20.0f, 30.0f}));
  EXPECT_THROW(CollisionEnergies(std::vector<float>{20, 30}).expand(3), ValueError);
}

}  // namespace
}  // namespace karvost::spectro
