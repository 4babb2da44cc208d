// Peak-group selection on a synthetic run of 2,000 cycles x 40 windows
// against 100,000 precursors (half of them planted in the run), generated
// in memory. Reports precursors per second and the peak resident memory of
// the process (which includes the run itself, about 0.3 GB). Then the
// smoothing of one precursor's plain-data block (12 queries) at a
// calibrated step's length and at whole-gradient lengths, by the block
// transform and through the block's one row.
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

// Arguments: cycles, and 1 to smooth through the one row (where the
// convolver can: the counter one_row says whether it did).
void BM_SmoothPlainBlock(benchmark::State& state) {
  const auto cols = static_cast<std::int64_t>(state.range(0));
  const bool want_one_row = state.range(1) != 0;
  const GaussianKernel kernel = gaussian_kernel_2d(2, 30, 2.5, 1.0);
  const FourierConvolver convolver(kernel, 2, cols);
  const bool one_row = want_one_row && convolver.convolves_one_row();
  constexpr std::size_t kQueries = 12;
  const auto n = static_cast<std::size_t>(2 * cols);
  foundation::Rng rng(3);
  std::vector<float> block(kQueries * n), out(kQueries * n);
  for (std::size_t q = 0; q < kQueries; ++q)
    for (std::int64_t j = 0; j < cols; ++j) {
      const float v = rng.uniform() < 0.2 ? static_cast<float>(rng.uniform(0, 1e6)) : 0.0f;
      block[q * n + static_cast<std::size_t>(j)] = block[q * n + static_cast<std::size_t>(cols + j)] = v;
    }
  for (auto _ : state) {
    if (one_row)
      convolver.convolve_one_row(block.data(), out.data(), kQueries);
    else
      convolver.convolve(block.data(), out.data(), kQueries);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["one_row"] = one_row ? 1.0 : 0.0;
  state.counters["queries/s"] =
      benchmark::Counter(static_cast<double>(kQueries * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SmoothPlainBlock)
    ->ArgsProduct({{80, 1072, 1088}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace karvost::peptide_search
