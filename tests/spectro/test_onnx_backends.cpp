// The ONNX Runtime back ends against the tensor back ends: networks with
// random weights are exported by our graph writer and must give the same
// values through both runtimes; graph files, providers and the factory's
// choice of back end.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "foundation/utils.h"
#include "network_fixtures.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/ccs/ccs_torch_predictor.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/safetensors.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_network.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/irt_torch_predictor.h"
#include "spectro/onnx/onnx_export.h"
#include "spectro/onnx/onnx_predictors.h"
#include "spectro/onnx/onnx_runtime.h"
#include "spectro/predictors.h"
#include "support/temp_dir.h"

namespace karvost::spectro {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// GTEST_SKIP returns from the function it is expanded in, so the macro must stand directly in a
// TEST body; inside a helper it would leave only the helper and the test would run on. Checks
// placed above it still run on a machine without the runtime. The do/while makes it one statement.
#define REQUIRE_ONNX_RUNTIME()                                                            \
  do {                                                                                    \
    if (!onnx_runtime_loadable()) GTEST_SKIP() << onnx_runtime_unavailable_reason(); \
  } while (0)

const OnnxSessionOptions kOneThread{3, 1, 1};

// Mixed lengths, modifications, a repeated sequence with another charge.
const std::vector<std::string> kSeqs = {"PEPTIDEK", "AC(UniMod:4)DEFGHIKLMR", "M(UniMod:35)LLK", "GTFIIDPGGVIRK",
                                        "PEPTIDEK", "S(UniMod:21)AMPLER"};
// Paired with kSeqs by index, so both lists must keep the same length. Rows 0 and 4 are both
// PEPTIDEK, at charges 2 and 3: a back end that merged equal sequences without regard to charge
// would show here.
const std::vector<std::int64_t> kCharges = {2, 3, 1, 4, 3, 2};

// The size check returns from this helper when it fails, so the loop never reads past the shorter
// vector; the calling test still goes on. The tolerance is absolute, so it weighs less on large
// values than on small ones.
void expect_close(const std::vector<float>& a, const std::vector<float>& b, double tol = 1e-4) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol) << "value " << i;
}

// The stream is a temporary, so the file is flushed and closed at the end of the statement and the
// next line of a test can open it. Binary mode keeps graph bytes from being translated as line
// ends.
void write_bytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The two stream iterators copy every byte, zeros and white space included. A file that cannot be
// opened gives an empty string rather than an error.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---------------------------------------------------------------------------
// Networks with random weights, written as checkpoints of the shipped layout.
// ---------------------------------------------------------------------------

fs::path write_ccs(const fs::path& root) {
  // Creating a folder that already exists is no error, so several writers can share one root.
  fs::create_directories(root / "ccs");
  // The four arguments appear again in the config written below. Both places must change together,
  // because the checkpoint has to describe the network whose weights it holds.
  CCSLSTMModel net(16, 27, 8, 0.1);
  testing::randomize(*net, 4, 0.2);
  return testing::write_checkpoint(root / "ccs", "generic",
                                   {{"hidden_dim", 16}, {"aa_embedding_size", 27}, {"mod_embedding_dim", 8},
                                    {"dropout", 0.1}},
                                   *net);
}

// The stem chooses the network class by prefix, so "chronologer_mod_free" also builds a
// ChronologerModRTImpl, while plain "chronologer" takes the other branch. Stem and config must
// therefore belong to the same model.
fs::path write_chronologer(const fs::path& root, const std::string& stem, const ordered_json& config) {
  fs::create_directories(root / "irt");
  std::shared_ptr<RTNetwork> net;
  if (stem.starts_with("chronologer_mod")) {
    auto kwargs = config;
    // The calibration keys belong to the predictor, not to the network's arguments, so they are
    // dropped from a copy before the network is built. Erasing an absent key does nothing. The
    // untouched config is what goes into the checkpoint, so slope and intercept still reach the
    // predictors.
    for (const char* k : {"irt_slope", "irt_intercept"}) kwargs.erase(k);
    net = ChronologerModRTImpl::from_config(kwargs);
  } else {
    auto kwargs = config;
    for (const char* k : {"irt_slope", "irt_intercept"}) kwargs.erase(k);
    net = ChronologerRTImpl::from_config(kwargs);
  }
  testing::randomize(*net, 7);
  return testing::write_checkpoint(root / "irt", stem, config, *net);
}

// num_frag_types must equal the number of names under "charged_frag_types": here 4, for b and y
// ions at charges 1 and 2. The other options are likewise repeated in the config and have to stay
// in step with it.
fs::path write_fragment_bert(const fs::path& root) {
  fs::create_directories(root / "fragments");
  FragmentBertOptions o;
  o.num_frag_types = 4;
  o.hidden_dim = 24;
  o.hidden_expand = 2;
  o.nlayers = 2;
  o.nheads = 2;
  FragmentBert net(o);
  testing::randomize(*net, 3, 0.2);
  return testing::write_checkpoint(root / "fragments", "generic",
                                   {{"charged_frag_types", {"b_z1", "b_z2", "y_z1", "y_z2"}},
                                    {"hidden_dim", 24},
                                    {"hidden_expand", 2},
                                    {"nlayers", 2},
                                    {"nheads", 2},
                                    {"dropout", 0.1}},
                                   *net);
}

// The path is taken by value, so the caller's own path keeps its suffix: "ccs/generic.st" gives
// "ccs/generic.onnx" and the original still names the tensor checkpoint.
fs::path with_suffix(fs::path p, const std::string& suffix) { return p.replace_extension(suffix); }

// ---------------------------------------------------------------------------
// Runtime functions
// ---------------------------------------------------------------------------

TEST(OnnxRuntime, ProviderChoice) {
  const ExecutionProvider cpu{"CPUExecutionProvider", {}};
  const ExecutionProvider cuda{"CUDAExecutionProvider", {{"use_tf32", "0"}}};
  const std::vector<std::string> cpu_only = {"CPUExecutionProvider"};
  const std::vector<std::string> with_cuda = {"CUDAExecutionProvider", "CPUExecutionProvider"};
  struct Case {
    std::string device;
    std::vector<std::string> offered;
    std::vector<ExecutionProvider> expected;
  };
  // The device name is matched without regard to case, and an upper-case "CPU" ignores an offered
  // CUDA provider. CUDA is followed by the CPU provider as a fallback. The CPU provider is also
  // the answer when the offered list is empty or names only a provider that is not used, even
  // though it is not in that list itself.
  const std::vector<Case> cases = {
      {"CPU", with_cuda, {cpu}},          {"cpu", cpu_only, {cpu}},         {"auto", cpu_only, {cpu}},
      {"auto", with_cuda, {cuda, cpu}},   {"cuda", with_cuda, {cuda, cpu}}, {"cuda:1", {}, {cpu}},
      {"auto", {"XnnpackExecutionProvider"}, {cpu}},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_onnx_runtime_providers(c.device, c.offered), c.expected) << c.device;

  // Provider names are expected in full: the device word "cpu" is not a provider and gives false,
  // as does a name the program does not support.
  EXPECT_TRUE(_is_provider_functional("CPUExecutionProvider"));
  EXPECT_FALSE(_is_provider_functional("TensorrtExecutionProvider"));
  EXPECT_FALSE(_is_provider_functional("cpu"));

  // This machine has no GPU: the installed runtime gives the CPU provider
  // unless its build carries CUDA, which then comes first.
  REQUIRE_ONNX_RUNTIME();
  const auto offered = onnx_runtime_available_providers();
  ASSERT_NE(std::find(offered.begin(), offered.end(), "CPUExecutionProvider"), offered.end());
  const auto picked = pick_onnx_runtime_providers("auto");
  EXPECT_EQ(picked.back(), cpu);
  // Compares two truth values: two providers are picked exactly when the runtime offers CUDA.
  // Without CUDA both sides are false, which also passes; the check on back() above covers that
  // case.
  EXPECT_EQ(picked.size() == 2, std::find(offered.begin(), offered.end(), "CUDAExecutionProvider") != offered.end());
  EXPECT_EQ(pick_onnx_runtime_providers("CPU"), std::vector<ExecutionProvider>{cpu});

  // A session for "auto" opens on this machine: a CUDA provider the build
  // lists but cannot start is left out.
  karvost::testing::TempDir dir;
  // The graph is made on the spot from a small random network, so opening a session here needs no
  // shipped file.
  auto torch_ccs = CCSTorchPredictor::from_ckpt("generic", write_ccs(dir.path()), "cpu");
  export_to_onnx(*torch_ccs, dir / "ccs.onnx");
  auto session = load_onnx_runtime_session(dir / "ccs.onnx", "auto", kOneThread);
  EXPECT_EQ(session->providers().back(), "CPUExecutionProvider");
  // Without a GPU the session must hold the CPU provider alone, even if the list picked for "auto"
  // had CUDA in front. With a GPU only the last entry is fixed, since CUDA may or may not have
  // started.
  if (karvost::foundation::get_nvidia_gpu_count() == 0) {
    EXPECT_EQ(session->providers(), std::vector<std::string>{"CPUExecutionProvider"});
  }
}

TEST(OnnxRuntime, GraphFileErrors) {
  karvost::testing::TempDir dir;
  try {
    // No model.PT is ever written, so this expects the suffix to be judged before the file is
    // looked for. It also stands above the runtime check, so it runs on machines without the
    // runtime. The message must quote the suffix as typed, in upper case.
    load_onnx_runtime_session(dir / "model.PT", "cpu");
    FAIL() << "a suffix other than .onnx, .on and .onz must be refused";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unrecognized model extension: .PT. Expected .onnx, .on, or .onz");
  }
  REQUIRE_ONNX_RUNTIME();
  EXPECT_THROW(load_onnx_runtime_session(dir / "missing.onnx", "cpu"), FileNotFoundError);

  // A file that is no graph, a graph cut short, a damaged zstd stream.
  auto torch_ccs = CCSTorchPredictor::from_ckpt("generic", write_ccs(dir.path()), "cpu");
  export_to_onnx(*torch_ccs, dir / "good.onnx");
  const auto good = read_bytes(dir / "good.onnx");
  write_bytes(dir / "text.onnx", "this is not an ONNX graph");
  write_bytes(dir / "truncated.onnx", good.substr(0, good.size() / 2));
  // These 64 bytes come from the uncompressed graph, so the .onz suffix sends data to the
  // decompressor that never was a zstd stream.
  write_bytes(dir / "damaged.onz", good.substr(0, 64));
  for (const char* name : {"text.onnx", "truncated.onnx"}) {
    // FAIL returns from the test instead of throwing, so the catch below cannot swallow it. The
    // error text must contain the full path, so that a user with several graphs can tell which one
    // was refused.
    try {
      load_onnx_runtime_session(dir / name, "cpu");
      FAIL() << name << " must be refused";
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find((dir / name).string()), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(load_onnx_runtime_session(dir / "damaged.onz", "cpu"), Error);

  // The session names the graph's inputs and output; run_onnx_runtime_batch
  // returns every output by name.
  auto session = load_onnx_runtime_session(dir / "good.onnx", "cpu", kOneThread);
  // Vectors are compared whole, so the order of the inputs is checked as well as their names.
  EXPECT_EQ(session->input_names(),
            (std::vector<std::string>{"aa_encodings", "mod_encodings", "precursor_charges", "sequence_masks"}));
  EXPECT_EQ(session->output_names(), std::vector<std::string>{"output"});
  EXPECT_EQ(session->providers(), std::vector<std::string>{"CPUExecutionProvider"});
  ModifiedSequenceTokenizer tokenizer(std::nullopt, true);
  auto tokens = tokenizer.encode(std::vector<std::string>{"PEPTIDE"});
  // The charge goes in already scaled: 0.2 is charge 2 times the factor 0.1 that the CCS predictor
  // reports. The modification encodings and the masks are optional in the token batch and are
  // dereferenced here, so the tokenizer must have filled both.
  auto out = run_onnx_runtime_batch(*session, {{"aa_encodings", tokens.aa_encodings},
                                               {"mod_encodings", *tokens.mod_encodings},
                                               {"precursor_charges", NDArray<float>(std::vector<float>{0.2f}, {1})},
                                               {"sequence_masks", *tokens.sequence_masks}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "output");
  // One row in, one value out: the output has a single dimension, the number of rows.
  EXPECT_EQ(onnx_array_shape(out[0].second), std::vector<std::int64_t>{1});
  // A missing input is the runtime's error, not a crash.
  EXPECT_THROW(run_onnx_runtime_batch(*session, {{"aa_encodings", tokens.aa_encodings}}), RuntimeError);
}

// ---------------------------------------------------------------------------
// The same weights through both back ends
// ---------------------------------------------------------------------------

TEST(OnnxBackends, CCSMatchesTheTensorBackEnd) {
  REQUIRE_ONNX_RUNTIME();
  karvost::testing::TempDir dir;
  const auto st = write_ccs(dir.path());
  auto torch_ccs = CCSTorchPredictor::from_ckpt("generic", st, "cpu");
  // The graph is written beside the tensor checkpoint under the same stem, so generic.yaml serves
  // both forms.
  export_to_onnx(*torch_ccs, with_suffix(st, ".onnx"));
  auto onnx_ccs = CCSONNXPredictor::from_ckpt("generic", with_suffix(st, ".onnx"), "cpu", kOneThread);
  EXPECT_TRUE(onnx_ccs->group_by_length());
  EXPECT_FLOAT_EQ(onnx_ccs->charge_factor(), 0.1f);

  // Integer charges go in here and each predictor scales and groups them by itself. The result is
  // kept as the reference for the compressed and renamed graphs further down.
  const auto expected = torch_ccs->predict(kSeqs, kCharges);
  expect_close(onnx_ccs->predict(kSeqs, kCharges), expected);

  // One padded batch straight through the graph: the mask keeps the pad
  // positions out of the convolutions, the recurrent pass and the pooling.
  ModifiedSequenceTokenizer tokenizer(std::nullopt, true);
  const auto tokens = tokenizer.encode(kSeqs);
  std::vector<float> scaled;
  // predict_encoded takes scaled charges, unlike predict, so the factor is applied by hand:
  // charges 2, 3, 1, 4, 3, 2 become 0.2, 0.3, 0.1, 0.4, 0.3, 0.2.
  for (auto c : kCharges) scaled.push_back(static_cast<float>(c) * 0.1f);
  expect_close(onnx_ccs->predict_encoded(tokens, scaled), torch_ccs->predict_encoded(tokens, scaled));

  // A zstd-compressed graph and an upper-case ".ON" read as the plain file.
  const auto graph = read_file_bytes(with_suffix(st, ".onnx"));
  const auto packed = zstd_compress(graph.span());
  write_file_bytes(dir / "ccs/packed.onz", packed);
  // Each renamed graph needs a YAML of its own stem next to it, hence one copy for "packed" and
  // one for "upper".
  fs::copy_file(dir / "ccs/generic.yaml", dir / "ccs/packed.yaml");
  fs::copy_file(with_suffix(st, ".onnx"), dir / "ccs/upper.ON");
  fs::copy_file(dir / "ccs/generic.yaml", dir / "ccs/upper.yaml");
  for (const char* name : {"packed.onz", "upper.ON"}) {
    auto p = CCSONNXPredictor::from_ckpt("generic", dir / "ccs" / name, "cpu", kOneThread);
    expect_close(p->predict(kSeqs, kCharges), expected);
  }
}

TEST(OnnxBackends, IRTMatchesTheTensorBackEnd) {
  REQUIRE_ONNX_RUNTIME();
  karvost::testing::TempDir dir;
  struct Case {
    std::string model, stem;
    ordered_json config;
    bool grouped;
    // Left out by the first two cases, which then use the exporter's default operator set.
    int opset = ONNX_EXPORT_OPSET;
  };
  // The fixed width of 24 leaves room for the longest peptide in kSeqs, which has 13 residues. The
  // cases also cover calibration in full (slope and intercept), in part (slope only) and not at
  // all, so the values used for absent keys are compared too.
  const std::vector<Case> cases = {
      {"chronologer", "chronologer",
       {{"max_seq_length", 24}, {"n_states", 55}, {"embed_dim", 8}, {"n_blocks", 2}, {"kernel", 3},
        {"pooling", "flatten"}, {"irt_slope", 2.0}, {"irt_intercept", -3.0}},
       false},
      {"chronologer_mod", "chronologer_mod",
       {{"vec_length", 24}, {"n_states", 28}, {"embed_dim", 16}, {"n_blocks", 2}, {"kernel", 4},
        {"pooling", "masked_mean"}, {"irt_slope", 0.5}},
       false},
      // No fixed width: every length group runs at its own width.
      {"chronologer_mod", "chronologer_mod_free",
       {{"n_states", 28}, {"embed_dim", 16}, {"n_blocks", 3}, {"kernel", 5}, {"pooling", "mean"}},
       true, /*opset=*/18},  // reductions take their axes as an input from set 18 on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const auto st = write_chronologer(dir.path(), c.stem, c.config);
    auto torch_irt = iRTTorchPredictor::from_ckpt(c.model, st, "cpu");
    export_to_onnx(*torch_irt, with_suffix(st, ".onnx"), c.opset);
    auto onnx_irt = iRTONNXPredictor::from_ckpt(c.model, with_suffix(st, ".onnx"), "cpu", kOneThread);
    EXPECT_EQ(onnx_irt->group_by_length(), c.grouped);
    // Compared with the tensor predictor instead of with literals, so a case without calibration
    // keys checks that both back ends fall back to the same slope and intercept.
    EXPECT_FLOAT_EQ(onnx_irt->slope(), torch_irt->slope());
    EXPECT_FLOAT_EQ(onnx_irt->intercept(), torch_irt->intercept());
    expect_close(onnx_irt->predict(kSeqs), torch_irt->predict(kSeqs));
    // Operator set 16 is below what the exporter accepts and must be refused for each of the
    // networks.
    EXPECT_THROW(export_to_onnx(*torch_irt, dir / "old.onnx", 16), ValueError);
  }
}

// The scaled grids of one padded batch of mixed lengths, then the listed
// fragments of a call in input order (their m/z and intensities as well
// with `compare_values`), tensor back end against ONNX.
void expect_fragment_backends_agree(const FragmentTorchPredictor& torch_frag, const FragmentONNXPredictor& onnx_frag,
                                    bool legacy_tokens, bool compare_values) {
  ModifiedSequenceTokenizer tokenizer(std::nullopt, legacy_tokens);
  const auto tokens = tokenizer.encode(kSeqs);
  const std::vector<float> energies(kSeqs.size(), 27.0f);
  // Each row is given the padded width of the batch as its own width, the same for both back ends,
  // so the two grids are comparable cell by cell.
  const std::vector<std::int64_t> own(kSeqs.size(), tokens.width());
  const auto expected = torch_frag.predict_grid(tokens, kCharges, energies, own);
  const auto got = onnx_frag.predict_grid(tokens, kCharges, energies, own);
  // The shape is checked before the grids are flattened: a 2 by 6 and a 3 by 4 grid both hold 12
  // values and would pass the size check in expect_close.
  ASSERT_EQ(got.shape(), expected.shape());
  expect_close(got.flat().to_vector(), expected.flat().to_vector());

  const auto want = torch_frag.predict(kSeqs, kCharges, 25.0);
  const auto have = onnx_frag.predict(kSeqs, kCharges, 25.0);
  ASSERT_EQ(have.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(kSeqs[i]);
    // The ids must agree exactly and in the same order. A tiny difference in intensity near a
    // selection limit could change the list, so this is stricter than the tolerance on the values.
    EXPECT_EQ(have[i].fragment_ids, want[i].fragment_ids);
    // Without compare_values the check ends at the fragment ids; the raw grids above have already
    // been compared within the tolerance.
    if (!compare_values) continue;
    EXPECT_EQ(have[i].mzs, want[i].mzs);
    expect_close(have[i].intensities, want[i].intensities);
  }
}

TEST(OnnxBackends, FragmentBertMatchesTheTensorBackEnd) {
  REQUIRE_ONNX_RUNTIME();
  karvost::testing::TempDir dir;
  const auto st = write_fragment_bert(dir.path());
  for (const std::string instrument : {"Lumos", "Astral"}) {
    SCOPED_TRACE(instrument);
    auto torch_frag = FragmentTorchPredictor::from_ckpt("generic", st, "cpu", instrument);
    // The second instrument writes over the graph of the first. That works because the earlier
    // session is a local of the previous pass and is gone by then.
    export_to_onnx(*torch_frag, with_suffix(st, ".onnx"));
    auto onnx_frag = FragmentONNXPredictor::from_ckpt("generic", with_suffix(st, ".onnx"), "cpu", instrument,
                                                      kOneThread);
    EXPECT_EQ(onnx_frag->instrument_index(), torch_frag->instrument_index());

    expect_fragment_backends_agree(*torch_frag, *onnx_frag, /*legacy_tokens=*/true, /*compare_values=*/true);
  }
}

// The per-instrument fragment models that have an ONNX form, at the sizes
// the ONNX back end reads (losses noloss, H2O, NH3; charges 1 and 2).
TEST(OnnxBackends, PerInstrumentFragmentModelsMatchTheTensorBackEnd) {
  REQUIRE_ONNX_RUNTIME();
  karvost::testing::TempDir dir;
  fs::create_directories(dir / "fragments");
  struct Case {
    std::string model, torch_file;
    ordered_json config;
  };
  // The tensor file names and the graph names differ: two of the stems carry "_small". Both
  // predictors are given the folder and find their file from the model name and the instrument.
  const std::vector<Case> cases = {
      {"generic_mod", "generic_mod_astral",
       {{"model_name", "generic_mod"}, {"n_frag_types", 2}, {"max_charge", 2}, {"hidden_dim", 24},
        {"hidden_expand", 2}, {"n_layers", 1}, {"n_heads", 2}, {"dropout_rate", 0.1}, {"n_loss_types", 3}}},
      {"deep_cnn", "deep_cnn_small_astral",
       {{"model_name", "deep_cnn"}, {"embedding_dim", 8}, {"num_filters", 12}, {"num_blocks", 2},
        {"kernel_size", 3}, {"n_loss_types", 3}, {"max_charge", 2}}},
      {"bilstm", "bilstm_small_astral",
       {{"model_name", "bilstm"}, {"embedding_dim", 8}, {"hidden_dim", 6}, {"n_layers", 2}, {"attention_type", "both"},
        {"n_attention_heads", 2}, {"n_loss_types", 3}, {"max_charge", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto kwargs = c.config;
    // "model_name" is no argument of the network, so it is removed from the copy used to build it;
    // the written checkpoint keeps it.
    kwargs.erase("model_name");
    auto net = fragment_model_table().at(c.model)(kwargs);
    testing::randomize(*net, 5, 0.2);
    testing::write_checkpoint(dir / "fragments", c.torch_file, c.config, *net);
    auto torch_frag = FragmentTorchPredictor::from_ckpt(c.model, dir / "fragments", "cpu", "Astral");
    // The export path comes from the predictor's own naming function, so the graph lands where
    // from_ckpt will look for it.
    export_to_onnx(*torch_frag, FragmentONNXPredictor::instrument_ckpt(c.model, dir / "fragments", "Astral"));
    auto onnx_frag = FragmentONNXPredictor::from_ckpt(c.model, dir / "fragments", "cpu", "Astral", kOneThread);
    // The instrument is already settled by the choice of file, so the graph takes no instrument
    // input.
    EXPECT_FALSE(onnx_frag->include_instrument_input());

    expect_fragment_backends_agree(*torch_frag, *onnx_frag, /*legacy_tokens=*/false, /*compare_values=*/false);
  }
  // QE reads "<model>_qe.onnx"; Lumos has no per-instrument graph.
  EXPECT_EQ(FragmentONNXPredictor::instrument_ckpt("deep_cnn", "f", "QE+"), fs::path("f/deep_cnn_qe.onnx"));
  // The folder holds Astral graphs for this model, yet Lumos must fail as an unknown key instead
  // of silently using another instrument's graph.
  EXPECT_THROW(FragmentONNXPredictor::from_ckpt("deep_cnn", dir / "fragments", "cpu", "Lumos"), KeyError);
}

// The shipped networks (trained weights) exported at their full size.
TEST(OnnxBackends, ShippedModelsMatchTheTensorBackEnd) {
  REQUIRE_ONNX_RUNTIME();
  const auto st = checkpoint_folder() / "fragments" / "generic.st";
  // The checkpoints ship in data/ckpts: a missing one is a fault of the tree.
  ASSERT_TRUE(fs::exists(st)) << "no shipped checkpoint at " << st;
  karvost::testing::TempDir dir;
  auto torch_frag = FragmentTorchPredictor::from_ckpt("generic", st, "cpu", "QE");
  // Only the graph goes to the temporary folder, so nothing is written into the shipped data. No
  // YAML is copied for this one, unlike the iRT graphs below.
  export_to_onnx(*torch_frag, dir / "generic.onnx");
  auto onnx_frag = FragmentONNXPredictor::from_ckpt("generic", dir / "generic.onnx", "cpu", "QE", kOneThread);
  ModifiedSequenceTokenizer tokenizer(std::nullopt, true);
  const auto tokens = tokenizer.encode(kSeqs);
  const std::vector<float> energies(kSeqs.size(), 30.0f);
  const std::vector<std::int64_t> own(kSeqs.size(), tokens.width());
  expect_close(onnx_frag->predict_grid(tokens, kCharges, energies, own).flat().to_vector(),
               torch_frag->predict_grid(tokens, kCharges, energies, own).flat().to_vector());

  // The shipped iRT networks likewise (their YAML goes beside the graph).
  for (const std::string model : {"chronologer", "chronologer_mod"}) {
    SCOPED_TRACE(model);
    const auto irt = checkpoint_folder() / "irt" / (model + ".st");
    ASSERT_TRUE(fs::exists(irt)) << "no shipped checkpoint at " << irt;
    auto torch_irt = iRTTorchPredictor::from_ckpt(model, irt, "cpu");
    export_to_onnx(*torch_irt, dir / (model + ".onnx"));
    // The copy takes the graph's stem, so the ONNX predictor finds the settings the tensor one
    // read from the shipped folder.
    fs::copy_file(checkpoint_config_path(irt), dir / (model + ".yaml"));
    auto onnx_irt = iRTONNXPredictor::from_ckpt(model, dir / (model + ".onnx"), "cpu", kOneThread);
    expect_close(onnx_irt->predict(kSeqs), torch_irt->predict(kSeqs));
  }
}

// ---------------------------------------------------------------------------
// The factory's choice
// ---------------------------------------------------------------------------

// Both forms of every default checkpoint: ".st" + ".yaml" and the exported
// ".onnx".
void write_checkpoint_folder(const fs::path& root) {
  // Each writer returns the path of its tensor checkpoint, and the graph is exported next to it.
  // With both forms in every folder, the factory's choice depends on its switch and the runtime,
  // not on which files exist.
  const auto ccs = write_ccs(root);
  export_to_onnx(*CCSTorchPredictor::from_ckpt("generic", ccs, "cpu"), with_suffix(ccs, ".onnx"));
  const auto irt = write_chronologer(root, "chronologer",
                                     {{"max_seq_length", 24}, {"n_states", 55}, {"embed_dim", 8}, {"n_blocks", 1},
                                      {"kernel", 3}, {"pooling", "flatten"}});
  export_to_onnx(*iRTTorchPredictor::from_ckpt("chronologer", irt, "cpu"), with_suffix(irt, ".onnx"));
  const auto frag = write_fragment_bert(root);
  export_to_onnx(*FragmentTorchPredictor::from_ckpt("generic", frag, "cpu"), with_suffix(frag, ".onnx"));
}

TEST(OnnxBackends, FactoryBuildsThemOnlyWhenExperimentalAndAvailable) {
  REQUIRE_ONNX_RUNTIME();
  karvost::testing::TempDir dir;
  write_checkpoint_folder(dir.path());
  // Declared after dir, so it is destroyed first, while the temporary folder still exists. It must
  // stay alive for every create_predictors call in this test, since those pass no folder.
  ScopedCheckpointFolder folder(dir.path());
  ASSERT_TRUE(onnx_runtime_available());

  auto onnx = create_predictors("cpu", "chronologer", "generic", "Lumos", "generic", /*experimental=*/true);
  // The cast gives null for a predictor of another class and also for one that was not built, so
  // each line checks presence and back end together.
  EXPECT_NE(dynamic_cast<iRTONNXPredictor*>(onnx.irt.get()), nullptr);
  EXPECT_NE(dynamic_cast<FragmentONNXPredictor*>(onnx.fragment.get()), nullptr);
  EXPECT_NE(dynamic_cast<CCSONNXPredictor*>(onnx.ccs.get()), nullptr);

  // The experimental argument is left at its default: the tensor back ends must be chosen although
  // the runtime works and the graphs are there.
  auto torch = create_predictors("cpu", "chronologer", "generic", "Lumos", "generic");
  EXPECT_NE(dynamic_cast<iRTTorchPredictor*>(torch.irt.get()), nullptr);
  EXPECT_NE(dynamic_cast<FragmentTorchPredictor*>(torch.fragment.get()), nullptr);
  EXPECT_NE(dynamic_cast<CCSTorchPredictor*>(torch.ccs.get()), nullptr);

  expect_close(onnx.irt->predict(kSeqs), torch.irt->predict(kSeqs));
  expect_close(onnx.ccs->predict(kSeqs, kCharges), torch.ccs->predict(kSeqs, kCharges));
  EXPECT_EQ(onnx.fragment->predict(kSeqs, kCharges, 25.0)[1].fragment_ids,
            torch.fragment->predict(kSeqs, kCharges, 25.0)[1].fragment_ids);

  // Presence rules and back-end errors as for the tensor back ends.
  auto none = create_predictors("cpu", "", "generic", std::nullopt, std::nullopt, true);
  // An empty iRT name and an absent CCS name both mean no predictor. "generic" is named for the
  // fragments but no instrument is given, and that too leaves the predictor out.
  EXPECT_FALSE(none.irt || none.fragment || none.ccs);
  // Errors from building an ONNX predictor must reach the caller with their own type; the factory
  // may not hide them by falling back to the tensor back end.
  EXPECT_THROW(create_predictors("cpu", std::nullopt, "deep_cnn", "Lumos", std::nullopt, true), KeyError);
  EXPECT_THROW(create_predictors("cpu", "chronologer_v2", std::nullopt, std::nullopt, std::nullopt, true),
               ValueError);
}

// A runtime that cannot be loaded: the experimental switch falls back to
// the tensor back ends. Runs in a fresh process, since the runtime is
// loaded once per process.
TEST(OnnxBackendsDeathTest, FactoryFallsBackWithoutTheRuntime) {
  // In this style the child process starts the test program again and runs this test from its top
  // up to the EXPECT_EXIT. All the set-up below therefore happens in the child as well and must
  // not load the runtime, or the library path set later would come too late.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  karvost::testing::TempDir dir;
  const auto irt = write_chronologer(dir.path(), "chronologer",
                                     {{"max_seq_length", 24}, {"n_states", 55}, {"embed_dim", 8}, {"n_blocks", 1},
                                      {"kernel", 3}, {"pooling", "flatten"}});
  // The graph is present on purpose: the fallback must then come from the runtime that cannot be
  // loaded and not from a missing file.
  export_to_onnx(*iRTTorchPredictor::from_ckpt("chronologer", irt, "cpu"), with_suffix(irt, ".onnx"));
  ScopedCheckpointFolder folder(dir.path());
  // The environment variable is set inside the child's statement, so the parent and the other
  // tests keep their runtime. Exit code 0 needs all three: the runtime unavailable, a tensor iRT
  // predictor built, and a reason that names the library file.
  EXPECT_EXIT(
      {
        ::setenv("KARVOST_ONNXRUNTIME_LIBRARY", (dir / "no-such-libonnxruntime.so").c_str(), 1);
        auto p = create_predictors("cpu", "chronologer", std::nullopt, std::nullopt, std::nullopt, true);
        const bool fell_back = !onnx_runtime_available() && dynamic_cast<iRTTorchPredictor*>(p.irt.get()) &&
                               onnx_runtime_unavailable_reason().find("no-such-libonnxruntime") != std::string::npos;
        std::exit(fell_back ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace karvost::spectro
