// Throughput of the peak-lookup kernel over a realistic canonical map:
// 2,000 spectra of 50,000 peaks each (m/z 150-2000, ascending), queried with
// 15 ppm ranges. Reported as extracted ranges (range x spectrum cells) per
// second, in total and per thread.
//
//  - WholeMap: one call over every spectrum with 1,000 ranges; the kernel
//    spreads the cells over the arena's threads.
//  - SearchBlocks: the search's pattern, many small calls (12 ranges over 40
//    consecutive spectra) issued from a parallel loop, each call serial.
#include <benchmark/benchmark.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <random>
#include <vector>

#include "vyx/layouts/xic_kernels.h"

namespace {

struct Map {
  std::vector<float> mzs, ints;
  std::vector<std::int64_t> last;
};

const Map& realistic_map() {
  static const Map map = [] {
    constexpr std::size_t kSpectra = 2000, kPeaks = 50000;
    Map m;
    m.mzs.reserve(kSpectra * kPeaks);
    m.ints.reserve(kSpectra * kPeaks);
    std::mt19937_64 rng(42);
    std::exponential_distribution<double> gap(kPeaks / 1850.0);
    std::lognormal_distribution<float> intensity(8.0f, 1.5f);
    for (std::size_t s = 0; s < kSpectra; ++s) {
      double mz = 150.0;
      for (std::size_t k = 0; k < kPeaks; ++k) {
        mz += gap(rng);
        m.mzs.push_back(static_cast<float>(mz));
        m.ints.push_back(intensity(rng));
      }
      m.last.push_back(static_cast<std::int64_t>(m.mzs.size()));
    }
    return m;
  }();
  return map;
}

std::vector<float> ppm_ranges(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> centre(200.0f, 1900.0f);
  const float lo = 1.0f - 15e-6f, hi = 1.0f + 15e-6f;
  std::vector<float> r;
  for (std::size_t i = 0; i < n; ++i) {
    const float c = centre(rng);
    r.push_back(c * lo);
    r.push_back(c * hi);
  }
  return r;
}

void report(benchmark::State& state, double cells_per_iteration, int threads) {
  const double cells = cells_per_iteration * static_cast<double>(state.iterations());
  state.counters["ranges_per_s"] = benchmark::Counter(cells, benchmark::Counter::kIsRate);
  state.counters["ranges_per_s_per_core"] =
      benchmark::Counter(cells / threads, benchmark::Counter::kIsRate);
}

void BM_GetXicsWholeMap(benchmark::State& state) {
  const auto& m = realistic_map();
  const int threads = static_cast<int>(state.range(0));
  const auto ranges = ppm_ranges(1000, 7);
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      auto out = karvost::vyx::_get_xics(m.mzs, m.ints, m.last, 0, ranges);
      benchmark::DoNotOptimize(out.second.data());
    });
  }
  report(state, static_cast<double>(ranges.size() / 2 * m.last.size()), threads);
}
BENCHMARK(BM_GetXicsWholeMap)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_GetXicsSearchBlocks(benchmark::State& state) {
  const auto& m = realistic_map();
  const int threads = static_cast<int>(state.range(0));
  constexpr std::size_t kBlocks = 4000, kSpectra = 40, kRanges = 12;
  std::vector<std::vector<float>> ranges(kBlocks);
  std::vector<std::size_t> first(kBlocks);
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<std::size_t> start(1, m.last.size() - kSpectra);
  for (std::size_t b = 0; b < kBlocks; ++b) {
    ranges[b] = ppm_ranges(kRanges, 100 + b);
    first[b] = start(rng);
  }
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    arena.execute([&] {
      tbb::parallel_for(std::size_t{0}, kBlocks, [&](std::size_t b) {
        const std::span<const std::int64_t> stretch(m.last.data() + first[b], kSpectra);
        auto out = karvost::vyx::_get_xics(m.mzs, m.ints, stretch, m.last[first[b] - 1], ranges[b]);
        benchmark::DoNotOptimize(out.second.data());
      });
    });
  }
  report(state, static_cast<double>(kBlocks * kSpectra * kRanges), threads);
}
BENCHMARK(BM_GetXicsSearchBlocks)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace
