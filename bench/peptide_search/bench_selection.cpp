// Peak-group selection on a synthetic run of 2,000 cycles x 40 windows
// against 100,000 precursors (half of them planted in the run), generated
// in memory. Reports precursors per second and the peak resident memory of
// the process (which includes the run itself, about 0.3 GB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "foundation/random.h"
#include "peptide_search/selection.h"
#include "synthetic_search_run.h"

namespace karvost::peptide_search {
namespace {

struct BenchRun : SyntheticSearchRun {
  std::vector<PrecursorTuple> tuples;
  GaussianKernel kernel;
  SelectionParameters params;

  BenchRun() {
    params.rt_tolerance = 30.0f;
    params.precursor_mz_tolerance = 15.0f;
    params.fragment_mz_tolerance = 15.0f;
    params.candidates_per_precursor = 2;
    tuples = create_precursor_tuples(precursor_columns(), params.candidates_per_precursor);
    kernel = get_gaussian_kernel(geometry.cycle_length, 1, rts, mobilities, false, 6.0, 0.5, 0.01, 1.0, 2, 30);
  }
};

const BenchRun& bench_run() {
  static const auto run = std::make_unique<BenchRun>();
  return *run;
}

// User plus system CPU seconds of the whole process (every thread).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_ParallelSelect(benchmark::State& state) {
  const auto& b = bench_run();
  const int threads = static_cast<int>(state.range(0));
  std::size_t groups = 0;
  double cpu = 0.0, wall = 0.0;
  for (auto _ : state) {
    const double cpu0 = process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto container = create_candidate_container(b.tuples.size() * b.params.candidates_per_precursor);
    parallel_select(b.spectra, b.geometry, b.tuples, container, b.kernel, b.params, threads);
    groups = candidates_to_df(container).size();
    benchmark::DoNotOptimize(container.score.data());
    cpu += process_cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // CPU seconds per wall second: the cores the call actually got, which on
  // a shared machine may be fewer than the threads it asked for.
  state.counters["busy_threads"] = wall > 0 ? cpu / wall : 0.0;
  state.counters["precursors/s"] = benchmark::Counter(static_cast<double>(b.tuples.size() * state.iterations()),
                                                      benchmark::Counter::kIsRate);
  state.counters["peak_groups"] = static_cast<double>(groups);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ParallelSelect)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace karvost::peptide_search
