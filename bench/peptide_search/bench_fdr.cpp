// Fit and score of the FDR classifier at search scale: 1,000,000 rows x 70
// features, 8 tensor threads, the search's classifier settings (batch 5000,
// 10 epochs). Reports seconds per fit+score and the process's peak memory.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <utility>
#include <vector>

#include "classifiers/fcn.h"
#include "foundation/random.h"
#include "peptide_search/fdr_manager.h"

namespace karvost::peptide_search {
namespace {

// n rows of d features, alternately target (label 0, the first five
// features shifted by 1) and decoy (label 1).
std::pair<NDArray<float>, NDArray<std::int64_t>> labelled_rows(std::int64_t n, std::int64_t d) {
  foundation::Rng rng(1);
  std::vector<float> x(static_cast<std::size_t>(n * d));
  std::vector<std::int64_t> y(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    y[i] = i % 2;
    for (std::int64_t j = 0; j < d; ++j) x[i * d + j] = static_cast<float>(rng.normal() + (y[i] == 0 && j < 5 ? 1.0 : 0.0));
  }
  return {NDArray<float>(std::move(x), {n, d}), NDArray<std::int64_t>(std::move(y), {n})};
}

// The search's classifier settings (batch 5000, 10 epochs), with a
// held-out share too small to matter.
classifiers::FCNOptions search_options() {
  classifiers::FCNOptions o;
  o.test_size = 0.001;
  o.batch_size = 5000;
  o.learning_rate = 0.001;
  o.epochs = 10;
  return o;
}

void BM_FCNFitPredict(benchmark::State& state) {
  const std::int64_t n = state.range(0), d = 70;
  const auto [xs, ys] = labelled_rows(n, d);
  for (auto _ : state) {
    classifiers::FCNOptions o = search_options();
    o.n_threads = 8;
    o.random_seed = 1;
    classifiers::FCNClassifier clf(o);
    clf.fit(xs, ys);
    benchmark::DoNotOptimize(clf.predict_proba(xs));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FCNFitPredict)->Arg(1000000)->Unit(benchmark::kSecond)->Iterations(1);

// One fold's fit of an optimisation step: about 16,000 feature rows per step,
// two thirds of them trained on, 58 features, the search's classifier
// settings (the schedule then runs 300 steps in batches of about 350 rows);
// args: rows, tensor threads.
void BM_FCNFitOptimizationStep(benchmark::State& state) {
  const std::int64_t n = state.range(0), d = 58;
  const auto [xs, ys] = labelled_rows(n, d);
  std::int64_t steps = 0;
  for (auto _ : state) {
    classifiers::FCNOptions o = search_options();
    o.n_threads = static_cast<int>(state.range(1));
    o.random_seed = 1;
    classifiers::FCNClassifier clf(o);
    clf.fit(xs, ys);
    steps = clf.last_fit_steps();
    benchmark::DoNotOptimize(clf.predict_proba(xs));
  }
  state.counters["fit_steps"] = static_cast<double>(steps);
}
BENCHMARK(BM_FCNFitOptimizationStep)->Args({10667, 1})->Args({10667, 4})->Unit(benchmark::kMillisecond);

// One cross-fitted FDR pass of an optimisation step: 25,000 feature rows
// (a target and a decoy per elution group), 58 features, the search's
// classifier settings; the three folds trained one after another or side by
// side (same result); args: rows, threads for the folds.
void BM_CrossFittedFdr(benchmark::State& state) {
  const std::int64_t n = state.range(0), d = 58;
  foundation::Rng rng(1);
  Table features;
  std::vector<std::string> columns;
  std::vector<std::vector<float>> f(static_cast<std::size_t>(d), std::vector<float>(static_cast<std::size_t>(n)));
  std::vector<std::int64_t> decoy(static_cast<std::size_t>(n)), group(static_cast<std::size_t>(n));
  std::vector<std::uint32_t> precursor(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    decoy[i] = i % 2;
    group[i] = i / 2;
    precursor[i] = static_cast<std::uint32_t>(i);
    const bool real = decoy[i] == 0 && (i / 2) % 3 != 0;
    for (std::int64_t j = 0; j < d; ++j) f[j][i] = static_cast<float>(rng.normal() + (real && j < 5 ? 1.0 : 0.0));
  }
  for (std::int64_t j = 0; j < d; ++j) {
    columns.push_back("f" + std::to_string(j));
    features.add_column(columns.back(), std::move(f[j]));
  }
  features.add_column("decoy", std::move(decoy));
  features.add_column("elution_group_index", std::move(group));
  features.add_column("precursor_index", std::move(precursor));
  features.add_column("channel", std::vector<std::int32_t>(static_cast<std::size_t>(n), 0));
  for (auto _ : state) {
    classifiers::FCNOptions o;
    o.batch_size = 5000;
    o.learning_rate = 0.001;
    o.epochs = 10;
    o.random_seed = 1;
    FDRManager fdr(columns, std::make_unique<classifiers::FCNClassifier>(o), foundation::Rng(2));
    fdr.n_threads = static_cast<int>(state.range(1));
    benchmark::DoNotOptimize(fdr.fit_predict(features, "precursor", true).num_rows());
  }
}
BENCHMARK(BM_CrossFittedFdr)->Args({25000, 1})->Args({25000, 3})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace karvost::peptide_search
