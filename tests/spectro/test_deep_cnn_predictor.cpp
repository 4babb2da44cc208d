// The fragment model types "deep_cnn" and "bilstm" end to end: the
// checkpoint of the instrument class, YAML keys as constructor arguments,
// and predictions that are the loaded network's own.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "network_fixtures.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_bilstm.h"
#include "spectro/fragments/fragment_deep_cnn.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

using J = nlohmann::ordered_json;

struct ModelType {
  std::string name;    // model type
  std::string prefix;  // checkpoint file prefix
  // YAML of a small network with n_loss_types losses and max_charge charges.
  std::function<J(int losses, int charges)> config;
  std::function<std::shared_ptr<torch::nn::Module>(const J&)> build;
};

std::vector<ModelType> model_types() {
  return {
      {"deep_cnn", "deep_cnn_small",
       [](int losses, int charges) {
         return J{{"model_name", "deep_cnn"}, {"embedding_dim", 8}, {"num_filters", 6}, {"num_blocks", 1},
                  {"n_loss_types", losses},   {"max_charge", charges}};
       },
       [](const J& kwargs) -> std::shared_ptr<torch::nn::Module> { return FragmentDeepCNNImpl::from_config(kwargs); }},
      {"bilstm", "bilstm_small",
       [](int losses, int charges) {
         return J{{"model_name", "bilstm"}, {"embedding_dim", 8}, {"hidden_dim", 4}, {"n_layers", 1},
                  {"n_loss_types", losses}, {"max_charge", charges}};
       },
       [](const J& kwargs) -> std::shared_ptr<torch::nn::Module> { return FragmentBiLSTMImpl::from_config(kwargs); }},
  };
}

// Writes the ThermoTOF and QE checkpoints of a model type into `dir`: the QE
// network has one loss and two charges, the ThermoTOF one two losses and
// one charge, so the loaded predictor shows which file it read.
void write_instrument_checkpoints(const ModelType& type, const std::filesystem::path& dir) {
  for (const auto& [suffix, losses, charges, seed] :
       std::vector<std::tuple<std::string, int, int, int>>{{"_oe480", 1, 2, 11}, {"_astral", 2, 1, 12}}) {
    auto config = type.config(losses, charges);
    auto kwargs = config;
    kwargs.erase("model_name");
    auto net = type.build(kwargs);
    testing::randomize(*net, static_cast<std::uint64_t>(seed), 0.2);
    testing::write_checkpoint(dir, type.prefix + suffix, config, *net);
  }
}

class InstrumentCheckpointTest : public ::testing::TestWithParam<ModelType> {};

TEST_P(InstrumentCheckpointTest, TheInstrumentClassPicksTheFile) {
  karvost::testing::TempDir dir;
  write_instrument_checkpoints(GetParam(), dir.path());
  const std::vector<std::string> seqs = {"PEPTIDEK", "AC(UniMod:4)DEFGHIK", "LLLK"};
  const std::vector<std::int64_t> charges = {2, 3, 2};

  auto qe = FragmentTorchPredictor::from_ckpt(GetParam().name, dir.path(), "cpu", "QE+");
  EXPECT_EQ(qe->instrument(), "QE+");
  EXPECT_FALSE(qe->include_instrument_input());
  EXPECT_TRUE(qe->group_by_length());
  auto tokens = qe->tokenizer().encode(seqs);
  const std::vector<float> energies(3, 25.0f);
  const std::vector<std::int64_t> own = {7, 8, 3};
  auto grid = qe->predict_grid(tokens, charges, energies, own);
  EXPECT_EQ(grid.shape(), (std::vector<std::int64_t>{3, 2, 1, 2, tokens.width() - 3}));

  // The predictor's grid is the QE network's output, scaled per precursor.
  auto [config, weights] = load_config_and_state_dict(dir.path() / (GetParam().prefix + "_oe480.st"));
  config.erase("model_name");
  auto reference = GetParam().build(config);
  initialize_model_weights(*reference, weights, "cpu");
  auto& net = dynamic_cast<FragmentNetwork&>(*reference);
  torch::Tensor raw;
  {
    inference_mode guard;
    auto t = to_tensor(tokens.aa_encodings, tokens.mod_encodings, tokens.sequence_masks);
    raw = net.forward(t.aa_encodings, t.mod_encodings, torch::tensor(charges), torch::tensor(energies), t.sequence_masks,
                      {});
  }
  auto got = torch::from_blob(const_cast<float*>(grid.data()), grid.shape(), torch::kFloat32);
  for (std::int64_t r = 0; r < 3; ++r) {
    // Position p of a row is zero past its own mask; where the raw value is
    // the largest of the row's own positions, the scaled one is 1.
    auto row = raw[r].index({"...", torch::indexing::Slice(0, own[static_cast<std::size_t>(r)])});
    auto scaled = row / row.max().clamp_min(1e-6);
    EXPECT_TRUE(torch::allclose(got[r].index({"...", torch::indexing::Slice(0, own[static_cast<std::size_t>(r)])}),
                                scaled, 1e-5, 1e-6))
        << "row " << r;
  }
  auto fragments = qe->predict(seqs, charges, CollisionEnergies(25.0));
  ASSERT_EQ(fragments.size(), 3u);
  for (const auto& f : fragments) {
    EXPECT_FALSE(f.empty());
    for (float v : f.intensities) EXPECT_TRUE(v >= 0.01f && v <= 1.0f);
  }

  auto astral = FragmentTorchPredictor::from_ckpt(GetParam().name, dir.path(), "cpu", "Astral");
  auto astral_grid = astral->predict_grid(tokens, charges, energies, own);
  EXPECT_EQ(astral_grid.shape(), (std::vector<std::int64_t>{3, 2, 2, 1, tokens.width() - 3}));

  try {
    FragmentTorchPredictor::from_ckpt(GetParam().name, dir.path(), "cpu", "Lumos");
    FAIL() << "Lumos has no checkpoint of this model type";
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("Lumos"), std::string::npos) << e.what();
  }
}

TEST_P(InstrumentCheckpointTest, AnUnknownYamlKeyFailsTheConstruction) {
  karvost::testing::TempDir dir;
  auto config = GetParam().config(1, 2);
  auto kwargs = config;
  kwargs.erase("model_name");
  auto net = GetParam().build(kwargs);
  config["attention_layers"] = 3;
  testing::write_checkpoint(dir.path(), GetParam().prefix + "_oe480", config, *net);
  EXPECT_THROW(FragmentTorchPredictor::from_ckpt(GetParam().name, dir.path(), "cpu", "QE"), TypeError);
}

INSTANTIATE_TEST_SUITE_P(ModelTypes, InstrumentCheckpointTest, ::testing::ValuesIn(model_types()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace karvost::spectro
