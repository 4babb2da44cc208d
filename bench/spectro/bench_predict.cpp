// Throughput of the tensor predictors with networks of realistic size and
// random weights: fragment prediction in calls of 64 precursors (the
// library's block size) and iRT in calls of 512 peptides, with 1 and 8
// LibTorch threads.
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ATen/Parallel.h>
#include <benchmark/benchmark.h>
#include <torch/torch.h>

#include "foundation/init.h"
#include "spectro/fragments/fragment_bert.h"
#include "spectro/fragments/fragment_torch_predictor.h"
#include "spectro/irt/chronologer.h"
#include "spectro/irt/irt_torch_predictor.h"

namespace ks = karvost::spectro;

namespace {

// Tryptic-like peptides of 7 to 30 residues ending in K or R, with
// carbamidomethylated cysteines and some oxidised methionines.
std::vector<std::string> peptides(std::size_t n, std::uint64_t seed) {
  static const std::string residues = "ACDEFGHIKLMNPQRSTVWY";
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> length(7, 30), letter(0, 19), coin(0, 3);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    const int len = length(rng);
    for (int k = 0; k < len - 1; ++k) {
      char c = residues[letter(rng)];
      if (c == 'K' || c == 'R') c = 'L';
      s += c;
      if (c == 'C') s += "(UniMod:4)";
      if (c == 'M' && coin(rng) == 0) s += "(UniMod:35)";
    }
    s += coin(rng) < 2 ? 'K' : 'R';
    out.push_back(std::move(s));
  }
  return out;
}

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
  const auto seqs = peptides(64 * 16, 7);
  std::vector<std::int64_t> charges(seqs.size());
  for (std::size_t i = 0; i < charges.size(); ++i) charges[i] = 2 + static_cast<std::int64_t>(i % 3);
  std::size_t block = 0, done = 0;
  for (auto _ : state) {
    const auto offset = (block++ % 16) * 64;
    auto out = predictor.predict(std::span(seqs).subspan(offset, 64), std::span(charges).subspan(offset, 64), 25.0);
    benchmark::DoNotOptimize(out.data());
    done += 64;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_FragmentPrediction)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_iRTPrediction(benchmark::State& state) {
  at::set_num_threads(static_cast<int>(state.range(0)));
  const auto& predictor = irt_predictor(state.range(1) != 0);
  const auto seqs = peptides(512 * 4, 8);
  std::size_t block = 0, done = 0;
  for (auto _ : state) {
    const auto offset = (block++ % 4) * 512;
    auto out = predictor.predict(std::span(seqs).subspan(offset, 512));
    benchmark::DoNotOptimize(out.data());
    done += 512;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  state.counters["threads"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_iRTPrediction)
    ->ArgsProduct({{1, 8}, {0, 1}})
    ->ArgNames({"threads", "grouped"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
