// Fragment prediction with the shipped default network on the CPU, the
// slowest stage of a library batch: precursors per second for calls of
// 64, 256 and 1024 precursors grouped by length, with
//   - one predictor and the tensor library's own intra-op threads (1 or 8),
//   - one predictor per thread (8 predictors, each call single-threaded),
// over a fixed set of tryptic-like peptides (7 to 30 residues, charges 2
// and 3). KARVOST_BENCH_PRECURSORS sets the set's size (default 8,192).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "foundation/init.h"
#include "foundation/torch/threads.h"
#include "spectral_library/library_prediction.h"
#include "spectral_library/predictor_setup.h"

namespace {

using namespace karvost::spectral_library;

struct PeptideSet {
  std::vector<std::string> sequences;
  std::vector<std::int64_t> charges;
  std::vector<std::int32_t> n_aas;
};

const PeptideSet& peptides() {
  static const PeptideSet set = [] {
    const char* env = std::getenv("KARVOST_BENCH_PRECURSORS");
    const std::size_t n = env ? std::strtoull(env, nullptr, 10) : 8192;
    const std::string residues = "ACDEFGHILMNPQSTVWY";
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> length(6, 29), residue(0, static_cast<int>(residues.size()) - 1),
        charge(2, 3), terminal(0, 1);
    PeptideSet s;
    for (std::size_t i = 0; i < n; ++i) {
      const int len = length(rng);
      std::string seq;
      for (int k = 0; k < len; ++k) seq += residues[static_cast<std::size_t>(residue(rng))];
      seq += terminal(rng) ? 'K' : 'R';
      s.n_aas.push_back(static_cast<std::int32_t>(seq.size()));
      s.sequences.push_back(std::move(seq));
      s.charges.push_back(charge(rng));
    }
    return s;
  }();
  return set;
}

std::vector<karvost::spectro::Predictors> make_fragment_predictors(std::size_t count) {
  ModelChoice choice;
  choice.ms2_model_type = "generic";
  choice.instrument = "Lumos";
  std::vector<karvost::spectro::Predictors> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(make_predictors(choice));
  return out;
}

// Arguments: call size, intra-op threads.
void BM_OnePredictor(benchmark::State& state) {
  karvost::foundation::initialize();
  const auto batch = static_cast<int>(state.range(0));
  const auto threads = static_cast<int>(state.range(1));
  auto predictors = make_fragment_predictors(1);
  auto scope = karvost::foundation::set_torch_n_threads(threads);
  const auto& set = peptides();
  for (auto _ : state) {
    auto lists = predict_fragment_lists(*predictors[0].fragment, set.sequences, set.charges, set.n_aas, batch, 27.0,
                                        std::pair{200.0, 2000.0});
    benchmark::DoNotOptimize(lists.ids.values.data());
  }
  state.counters["precursors_per_s"] =
      benchmark::Counter(static_cast<double>(set.sequences.size() * state.iterations()), benchmark::Counter::kIsRate);
}

// Arguments: call size, threads (one predictor each, one intra-op thread).
void BM_PredictorPerThread(benchmark::State& state) {
  karvost::foundation::initialize();
  const auto batch = static_cast<int>(state.range(0));
  const auto threads = static_cast<std::size_t>(state.range(1));
  auto owned = make_fragment_predictors(threads);
  std::vector<const karvost::spectro::FragmentPredictor*> predictors;
  for (const auto& p : owned) predictors.push_back(p.fragment.get());
  const auto& set = peptides();
  tbb::task_arena arena(static_cast<int>(threads));
  for (auto _ : state) {
    arena.execute([&] {
      auto lists = predict_fragment_lists(predictors, set.sequences, set.charges, set.n_aas, batch, 27.0,
                                          std::pair{200.0, 2000.0});
      benchmark::DoNotOptimize(lists.ids.values.data());
    });
  }
  state.counters["precursors_per_s"] =
      benchmark::Counter(static_cast<double>(set.sequences.size() * state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_OnePredictor)
    ->ArgsProduct({{64, 256, 1024}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_PredictorPerThread)
    ->ArgsProduct({{64, 256}, {8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
