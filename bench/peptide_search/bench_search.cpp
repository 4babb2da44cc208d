// The whole search of one run: the optimisation loop and the final search of
// a synthetic run (60-minute gradient, 2,000 cycles x 40 windows) against a
// library of 300,000 precursors (150,000 targets, half of them planted in
// the run, and their decoys), on 8 threads.
//
// Reports the wall time of each phase as counters (seconds) and its share of
// the whole, and the peak resident memory of the search alone (the peak is
// reset after the run and the library are built). The final search is run
// step by step here, as get_final_prec_frag_dfs runs it, so that its library
// reads, candidate pipeline and classifier fit are timed apart.
//
// KARVOST_BENCH_SEARCH_PRECURSORS and KARVOST_BENCH_SEARCH_THREADS shrink
// the case on a busy machine (defaults 300000 and 8).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "foundation/random.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"
#include "peptide_search/searcher.h"
#include "peptide_search/searcher_fixtures.h"
#include "planted_run/planted_run.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

std::size_t env_size(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return static_cast<std::size_t>(std::stoull(v));
}

// Linux: peak resident memory in MiB (VmHWM), and its reset.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_WholeSearch(benchmark::State& state) {
  const std::size_t n_precursors = env_size("KARVOST_BENCH_SEARCH_PRECURSORS", 300000);
  const int n_threads = static_cast<int>(env_size("KARVOST_BENCH_SEARCH_THREADS", 8));

  testing::TempDir dir;
  fixtures::LibrarySpec lib;
  lib.n_targets = n_precursors / 2;
  lib.min_mz = 401.0;
  lib.max_mz = 999.0;
  lib.seed = 5;
  const auto rows = fixtures::make_library_rows(lib);
  fixtures::write_library(dir / "library.ddb", rows);
  testing::PlantedRunSpec spec;
  spec.n_cycles = 2000;
  spec.n_windows = 40;
  spec.window_width = 15.0;
  spec.cycle_time = 1.8f;  // 60 minutes
  spec.noise_peaks = 150;  // every precursor finds chance peaks, as in real spectra
  spec.seed = 9;
  auto planted = testing::make_planted_run(rows, spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", planted.run);
  planted.run.maps.clear();  // the view reads the container file

  auto settings = fixtures::search_settings();
  settings.general.n_threads = n_threads;

  for (auto _ : state) {
    reset_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    foundation::global_rng().seed(42);
    PeptideCentricSearcher searcher(*view, spectral_library::LibraryStore(dir / "library.ddb", true), settings);
    const auto spectra = view->get_kernel_arrays();
    const double setup = seconds_since(t0);

    auto t = std::chrono::steady_clock::now();
    OptimizationStates states = searcher.optimize(spectra);
    const double optimize = seconds_since(t);

    // The final search, step by step.
    double library = 0.0, pipeline = 0.0, fdr = 0.0;
    const auto chunks = split_chunks(searcher.original_indices(), settings.search.n_extraction_chunks);
    std::vector<Table> features, fragments;
    for (const auto& chunk : chunks) {
      t = std::chrono::steady_clock::now();
      LibraryFrame frame = searcher.get_library_df(chunk);
      searcher.calibrate_parameters(frame, states.optimizers);
      library += seconds_since(t);
      t = std::chrono::steady_clock::now();
      auto [f, fr] = searcher.execute_candidate_pipeline(spectra, states.optimizers, frame, states.search_params, true);
      pipeline += seconds_since(t);
      features.push_back(std::move(f));
      fragments.push_back(std::move(fr));
    }
    t = std::chrono::steady_clock::now();
    const Table precursors =
        searcher.predict_fdr(Table::concat(features), Table::concat(fragments), states.fdr_manager);
    fdr = seconds_since(t);
    const double total = seconds_since(t0);

    std::size_t at_1pct = 0;
    const auto q = column_as_double(precursors.column("qval"));
    const auto d = column_as_double(precursors.column("decoy"));
    for (std::size_t i = 0; i < q.size(); ++i) at_1pct += q[i] <= 0.01 && d[i] == 0.0 ? 1 : 0;

    state.counters["total_s"] = total;
    state.counters["setup_s"] = setup;
    state.counters["optimize_s"] = optimize;
    state.counters["final_library_s"] = library;
    state.counters["final_pipeline_s"] = pipeline;
    state.counters["final_fdr_s"] = fdr;
    state.counters["optimize_share"] = optimize / total;
    state.counters["final_pipeline_share"] = pipeline / total;
    state.counters["final_library_share"] = library / total;
    state.counters["final_fdr_share"] = fdr / total;
    state.counters["peak_rss_mib"] = peak_rss_mib();
    state.counters["targets_1pct"] = static_cast<double>(at_1pct);
    state.counters["planted"] = static_cast<double>(planted.n_planted());
    state.counters["precursors"] = static_cast<double>(rows.size());
    state.counters["ms2_ppm"] = states.optimizers.at("ms2").current_parameter;
    state.counters["rt_s"] = states.optimizers.at("rt").current_parameter;
  }
}

BENCHMARK(BM_WholeSearch)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace karvost::peptide_search
