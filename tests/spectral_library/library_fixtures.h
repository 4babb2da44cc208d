#pragma once
// Fixtures of the precursor, decoy and batch tests: a checkpoint folder in
// the shipped layout with small random networks (exact weight names and
// shapes, so the predictors load them like trained ones), and a small base
// library built from a FASTA text with the default settings.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/settings/settings_tree.h"
#include "spectral_library/base_library.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/irt/chronologer.h"
#include "spectro/network_fixtures.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library::fixtures {

// Writes "fragments/generic", "irt/chronologer_mod", "irt/chronologer" and,
// with `with_ccs`, "ccs/generic" under `root`.
inline void write_test_checkpoints(const std::filesystem::path& root, bool with_ccs = true) {
  namespace sp = karvost::spectro;
  using nlohmann::ordered_json;
  for (const char* sub : {"fragments", "irt", "ccs", "fdr"}) std::filesystem::create_directories(root / sub);

  sp::FragmentBertOptions bert;
  bert.num_frag_types = 4;
  bert.hidden_dim = 16;
  bert.hidden_expand = 2;
  bert.nlayers = 1;
  bert.nheads = 2;
  bert.dropout = 0.1;
  sp::FragmentBert generic(bert);
  sp::testing::randomize(*generic, 11);
  sp::testing::write_checkpoint(root / "fragments", "generic",
                                {{"charged_frag_types", {"b_z1", "b_z2", "y_z1", "y_z2"}},
                                 {"hidden_dim", 16},
                                 {"hidden_expand", 2},
                                 {"nlayers", 1},
                                 {"nheads", 2},
                                 {"dropout", 0.1}},
                                *generic);

  const ordered_json mod_config = {{"vec_length", 40}, {"n_states", 28}, {"embed_dim", 16},
                                   {"n_blocks", 1},    {"kernel", 3},    {"drop_rate", 0.0},
                                   {"pooling", "masked_mean"}};
  auto chrono_mod = sp::ChronologerModRTImpl::from_config(mod_config);
  sp::testing::randomize(*chrono_mod, 12);
  sp::testing::write_checkpoint(root / "irt", "chronologer_mod", mod_config, *chrono_mod);

  const ordered_json chrono_config = {{"max_seq_length", 52}, {"n_states", 55}, {"embed_dim", 8},
                                      {"n_blocks", 1},        {"kernel", 3},    {"drop_rate", 0.0},
                                      {"pooling", "flatten"}};
  auto chrono = sp::ChronologerRTImpl::from_config(chrono_config);
  sp::testing::randomize(*chrono, 13);
  sp::testing::write_checkpoint(root / "irt", "chronologer", chrono_config, *chrono);

  if (with_ccs) {
    sp::CCSLSTMModel ccs(16, 27, 8, 0.1);
    sp::testing::randomize(*ccs, 14);
    sp::testing::write_checkpoint(
        root / "ccs", "generic",
        {{"hidden_dim", 16}, {"aa_embedding_size", 27}, {"mod_embedding_dim", 8}, {"dropout", 0.1}}, *ccs);
  }
}

// Three small proteins: about 20 modified peptides with the defaults.
inline const char* SMALL_FASTA =
    ">sp|P10001|ALPHA_HUMAN Alpha OS=Homo sapiens GN=ALP\n"
    "MSLLTEVETPIRNEWGCRCNDSSDPLVVAASIIGILHLILWILDRLFFKCIYRFFEHGLK\n"
    ">sp|P10002|BETA_HUMAN Beta OS=Homo sapiens GN=BET\n"
    "MKTAYIAKQRQISFVKSHFSRQLEERLGLIEVQAPILSRVGDGTQDNLSGAEKAVQVK\n"
    ">sp|P10003|GAMMA_HUMAN Gamma OS=Homo sapiens GN=GAM\n"
    "MPEPTIDEKLGGNEQVTRACDEFGHIKRYLSTVLTSKYR\n";

// Default settings on one thread, without hardware acceleration.
inline foundation::DIAWorkflowSettings small_settings() {
  foundation::DIAWorkflowSettings s;
  s.general.n_threads = 1;
  s.general.use_hardware_acceleration = false;
  s.general.random_seed = 42;
  return s;
}

// "base_spectral_library.ddb" in `dir` from SMALL_FASTA.
inline std::filesystem::path build_small_base(const std::filesystem::path& dir,
                                              const foundation::DIAWorkflowSettings& settings = small_settings()) {
  const auto fasta = dir / "small.fasta";
  std::ofstream(fasta, std::ios::binary) << SMALL_FASTA;
  const auto base = dir / std::string(BASE_LIBRARY_FILE_NAME);
  create_base_library(base, {fasta}, settings);
  return base;
}

}  // namespace karvost::spectral_library::fixtures
