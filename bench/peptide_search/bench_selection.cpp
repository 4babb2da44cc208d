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
#include "support/synthetic_dia_run.h"

namespace karvost::peptide_search {
namespace {

struct BenchRun {
  testing::SyntheticRun run;
  SpectraMaps spectra;
  std::vector<float> mz_ranges;
  std::vector<std::int64_t> wpi, wi;
  std::vector<std::int32_t> scans{0, 1};
  std::vector<float> rts;
  std::vector<float> mobilities{1e-6f, 0.0f};
  RunGeometry geometry;
  // Library columns.
  std::vector<std::int64_t> precursor_index;
  std::vector<std::int32_t> charge;
  std::vector<float> rt, mz, isotopes;
  std::vector<std::int64_t> start, stop;
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> cardinality;
  std::vector<float> fragment_mzs;
  std::vector<PrecursorTuple> tuples;
  GaussianKernel kernel;
  SelectionParameters params;

  BenchRun() {
    testing::SyntheticRunSpec spec;
    spec.n_cycles = 2000;
    spec.n_windows = 40;
    spec.window_width = 15.0;
    spec.n_peptides = 50000;
    spec.n_absent = 50000;
    spec.seed = 42;
    run = testing::make_synthetic_run(spec);
    for (auto& m : run.maps) {
      spectra.push_back({SharedArray<float>(std::move(m.rts)), SharedArray<float>(std::move(m.mzs)),
                         SharedArray<float>(std::move(m.ints)), SharedArray<std::int64_t>(std::move(m.last_indices))});
      const bool ms1 = m.level == 1;
      mz_ranges.push_back(ms1 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(m.lower_mz));
      mz_ranges.push_back(ms1 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(m.upper_mz));
      wpi.push_back(static_cast<std::int64_t>(wpi.size()));
      wi.push_back(static_cast<std::int64_t>(wi.size()));
      rts.insert(rts.end(), spectra.back().rts.begin(), spectra.back().rts.end());
    }
    std::sort(rts.begin(), rts.end());
    geometry.has_ms1 = true;
    geometry.mz_ranges = mz_ranges;
    geometry.window_precursor_indices = wpi;
    geometry.window_indices = wi;
    geometry.scan_indices = scans;
    geometry.cycle_length = static_cast<std::int64_t>(spectra.size());
    geometry.rts = rts;
    geometry.mobilities = mobilities;

    foundation::Rng rng(7);
    for (std::size_t i = 0; i < run.peptides.size(); ++i) {
      const auto& p = run.peptides[i];
      precursor_index.push_back(static_cast<std::int64_t>(i));
      charge.push_back(p.charge);
      rt.push_back(p.apex_rt + static_cast<float>(rng.uniform(-5.0, 5.0)));
      mz.push_back(static_cast<float>(p.precursor_mz));
      isotopes.insert(isotopes.end(), p.isotope_intensities.begin(), p.isotope_intensities.end());
      start.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
      // The 12 most intense fragments, as a library batch holds them.
      std::vector<std::size_t> order(p.fragment_mzs.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return p.fragment_intensities[a] > p.fragment_intensities[b];
      });
      order.resize(std::min<std::size_t>(order.size(), 12));
      for (auto k : order) {
        fragment_mzs.push_back(p.fragment_mzs[k]);
        ids.push_back(p.fragment_ids[k]);
        cardinality.push_back(1);
      }
      stop.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
    }
    params.rt_tolerance = 30.0f;
    params.precursor_mz_tolerance = 15.0f;
    params.fragment_mz_tolerance = 15.0f;
    params.candidates_per_precursor = 2;
    PrecursorColumns columns{precursor_index, charge, rt, {}, mz, isotopes, 4, start, stop, ids, cardinality, fragment_mzs};
    tuples = create_precursor_tuples(columns, params.candidates_per_precursor);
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
