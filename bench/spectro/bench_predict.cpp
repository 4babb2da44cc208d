// Throughput of the tensor predictors with networks of realistic size and
// random weights: fragment prediction in calls of 64 precursors (the
// library's block size) and iRT in calls of 512 peptides, with 1 and 8
// LibTorch threads.
#include <memory>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "bench_inputs.h"
#include "foundation/init.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/irt_torch_predictor.h"

namespace ks = karvost::spectro;

namespace {

const ks::FragmentTorchPredictor& fragment_predictor() {
  static const auto predictor = [] {
    karvost::foundation::initialize();
    torch::manual_seed(1);
    ks::FragmentBertOptions o;
    o.num_frag_types = 4;
    o.hidden_dim = 256;
    o.hidden_expand = 4;
    o.nlayers = 4;
    o.nheads = 8;
    auto net = std::make_shared<ks::FragmentBertImpl>(o);
    net->eval();
    return std::make_unique<ks::FragmentTorchPredictor>(
        net, "cpu", std::make_shared<ks::ModifiedSequenceTokenizer>(std::nullopt, true),
        ks::SparseFragmentConverter({"noloss"}, 2, true), "Lumos", true, true);
  }();
  return *predictor;
}

// ChronologerModRT at its defaults; `grouped` encodes each call at its
// longest sequence and runs once per length group (a checkpoint without
// vec_length), otherwise every call is encoded at the network's width 52.
const ks::iRTTorchPredictor& irt_predictor(bool grouped) {
  static const auto make = [](bool by_length) {
    karvost::foundation::initialize();
    torch::manual_seed(2);
    auto net = std::make_shared<ks::ChronologerModRTImpl>();
    net->eval();
    std::optional<std::int64_t> width;
    if (!by_length) width = net->vec_length;
    return std::make_unique<ks::iRTTorchPredictor>(
        net, std::make_shared<ks::ModifiedSequenceTokenizer>(width, true), "cpu", 1.0f, 0.0f, by_length);
  };
  static const auto fixed = make(false);
  static const auto by_length = make(true);
  return grouped ? *by_length : *fixed;
}

void BM_FragmentPrediction(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  const auto& predictor = fragment_predictor();
  ks::bench::time_fragment_calls(state, predictor);
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FragmentPrediction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_iRTPrediction(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  const auto& predictor = irt_predictor(state.range(1) != 0);
  ks::bench::time_irt_calls(state, predictor);
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_iRTPrediction)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "grouped"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
