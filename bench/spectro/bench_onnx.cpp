// The ONNX Runtime back ends against the tensor back ends, side by side in
// one run, on the same networks and batches, with 1 and 8 threads:
//   fragments  the shipped "generic" checkpoint (FragmentBert at its trained
//              size), calls of 64 precursors (the library's block size);
//   iRT        the shipped "chronologer_mod" checkpoint, calls of 512;
//   CCS        no CCS checkpoint is shipped: a CCSLSTMModel of hidden width
//              128 with random weights (timing only), calls of 512.
// The graphs are exported at start into "onnx_bench_graphs" beside this
// program. Benchmarks of the ONNX back end are skipped when ONNX Runtime
// cannot be loaded, those of a shipped model when its checkpoint is absent.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "bench_inputs.h"
#include "foundation/init.h"
#include "spectro/ccs/ccs_model.h"
#include "spectro/ccs/ccs_torch_predictor.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/torch_checkpoint.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/irt_torch_predictor.h"
#include "spectro/onnx/onnx_export.h"
#include "spectro/onnx/onnx_predictors.h"

namespace ks = karvost::spectro;
namespace fs = std::filesystem;

namespace {

fs::path graph_dir() {
  static const fs::path dir = [] {
    auto d = fs::read_symlink("/proc/self/exe").parent_path() / "onnx_bench_graphs";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

ks::OnnxSessionOptions threads(int n) {
  ks::OnnxSessionOptions o;
  o.intra_op_num_threads = n;
  o.inter_op_num_threads = 1;
  return o;
}

// Torch predictor, exported graph path (empty when the checkpoint is absent).
struct Models {
  std::unique_ptr<ks::FragmentTorchPredictor> fragment;
  std::unique_ptr<ks::iRTTorchPredictor> irt;
  std::unique_ptr<ks::CCSTorchPredictor> ccs;
  fs::path fragment_graph, irt_graph, ccs_graph;
};

const Models& models() {
  static const Models m = [] {
    karvost::foundation::initialize();
    Models out;
    const auto ckpts = ks::checkpoint_folder();
    if (fs::exists(ckpts / "fragments/generic.st")) {
      out.fragment = ks::FragmentTorchPredictor::from_ckpt("generic", ckpts / "fragments/generic.st", "cpu", "Lumos");
      out.fragment_graph = graph_dir() / "generic.onnx";
      ks::export_to_onnx(*out.fragment, out.fragment_graph);
    }
    if (fs::exists(ckpts / "irt/chronologer_mod.st")) {
      out.irt = ks::iRTTorchPredictor::from_ckpt("chronologer_mod", ckpts / "irt/chronologer_mod.st", "cpu");
      out.irt_graph = graph_dir() / "chronologer_mod.onnx";
      ks::export_to_onnx(*out.irt, out.irt_graph);
      fs::copy_file(ckpts / "irt/chronologer_mod.yaml", graph_dir() / "chronologer_mod.yaml",
                    fs::copy_options::overwrite_existing);
    }
    torch::manual_seed(3);
    const nlohmann::ordered_json config = {
        {"hidden_dim", 128}, {"aa_embedding_size", 27}, {"mod_embedding_dim", 8}, {"dropout", 0.1}};
    ks::CCSLSTMModel net(128, 27, 8, 0.1);
    const auto st = graph_dir() / "ccs_random.st";
    ks::save_checkpoint(st, config, ks::state_dict(*net));
    out.ccs = ks::CCSTorchPredictor::from_ckpt("generic", st, "cpu");
    out.ccs_graph = graph_dir() / "ccs_random.onnx";
    ks::export_to_onnx(*out.ccs, out.ccs_graph);
    return out;
  }();
  return m;
}

bool skip_onnx(benchmark::State& state, bool onnx) {
  if (onnx && !ks::onnx_runtime_loadable()) {
    state.SkipWithError(("ONNX Runtime not loadable: " + ks::onnx_runtime_unavailable_reason()).c_str());
    return true;
  }
  return false;
}

// Arguments: backend (0 LibTorch, 1 ONNX Runtime), threads.
void BM_Fragment(benchmark::State& state) {
  const bool onnx = state.range(0) != 0;
  const int n_threads = static_cast<int>(state.range(1));
  if (skip_onnx(state, onnx)) return;
  const auto& m = models();
  if (!m.fragment) {
    state.SkipWithError("no shipped fragments/generic.st");
    return;
  }
  at::set_num_threads(n_threads);
  std::unique_ptr<ks::FragmentPredictor> onnx_predictor;
  if (onnx)
    onnx_predictor =
        ks::FragmentONNXPredictor::from_ckpt("generic", m.fragment_graph, "cpu", "Lumos", threads(n_threads));
  const ks::FragmentPredictor& predictor = onnx ? *onnx_predictor : *m.fragment;
  ks::bench::time_fragment_calls(state, predictor);
}

void BM_iRT(benchmark::State& state) {
  const bool onnx = state.range(0) != 0;
  const int n_threads = static_cast<int>(state.range(1));
  if (skip_onnx(state, onnx)) return;
  const auto& m = models();
  if (!m.irt) {
    state.SkipWithError("no shipped irt/chronologer_mod.st");
    return;
  }
  at::set_num_threads(n_threads);
  std::unique_ptr<ks::iRTPredictor> onnx_predictor;
  if (onnx) onnx_predictor = ks::iRTONNXPredictor::from_ckpt("chronologer_mod", m.irt_graph, "cpu", threads(n_threads));
  const ks::iRTPredictor& predictor = onnx ? *onnx_predictor : *m.irt;
  ks::bench::time_irt_calls(state, predictor);
}

void BM_CCS(benchmark::State& state) {
  const bool onnx = state.range(0) != 0;
  const int n_threads = static_cast<int>(state.range(1));
  if (skip_onnx(state, onnx)) return;
  const auto& m = models();
  at::set_num_threads(n_threads);
  std::unique_ptr<ks::CCSPredictor> onnx_predictor;
  if (onnx) onnx_predictor = ks::CCSONNXPredictor::from_ckpt("generic", m.ccs_graph, "cpu", threads(n_threads));
  const ks::CCSPredictor& predictor = onnx ? *onnx_predictor : *m.ccs;
  const auto seqs = ks::bench::peptides(512 * 4, 9);
  const auto charges = ks::bench::cycling_charges(seqs.size());
  std::size_t block = 0, done = 0;
  for (auto _ : state) {
    const auto offset = (block++ % 4) * 512;
    auto out = predictor.predict(std::span(seqs).subspan(offset, 512), std::span(charges).subspan(offset, 512));
    benchmark::DoNotOptimize(out.data());
    done += 512;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

void backends_and_threads(benchmark::internal::Benchmark* b) {
  b->ArgsProduct({{0, 1}, {1, 8}})->ArgNames({"onnx", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Fragment)->Apply(backends_and_threads);
BENCHMARK(BM_iRT)->Apply(backends_and_threads);
BENCHMARK(BM_CCS)->Apply(backends_and_threads);

}  // namespace
