// karvost_bench_make_study: writes a study of many small planted runs
// against one library file, and the settings of one analysis of all of them.
//
//   karvost_bench_make_study --library lib.ddb --output dir [--runs 100]
//       [--cycles 200] [--windows 25] [--seed 42] [--threads 4]
//       [--workers 4] [--search-threads 2]
//
// The folder then holds
//   runs/run_000.mzML ...  indexed mzML runs: n_cycles cycles of 1.2 s, each
//                          one MS1 scan and n_windows contiguous windows over
//                          400-1200 m/z; in every run all of the library's
//                          targets in the windows are planted with the
//                          realism of a measured run (prediction error,
//                          retention-time scatter, varying peak shapes,
//                          abundances over 3.5 orders of magnitude,
//                          interfering analytes, noise); each run has a
//                          seed of its own,
//   settings.yaml          search every run against the library file (no
//                          library generation), reports into output/.
//
// Runs are written on --threads threads; a run that exists already is kept,
// so that a larger study reuses the runs of a smaller one.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "foundation/errors.h"
#include "foundation/init.h"
#include "foundation/logging.h"
#include "planted_run/planted_run.h"
#include "../common/analysis_settings.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;

namespace {

std::string run_file_name(std::size_t run) { return fmt::format("run_{:03d}.mzML", run); }

karvost::testing::PlantedRunSpec study_spec(std::size_t n_cycles, std::size_t n_windows, std::uint64_t seed) {
  karvost::testing::PlantedRunSpec spec;
  spec.n_cycles = n_cycles;
  spec.n_windows = n_windows;
  spec.first_window_mz = 400.0;
  spec.window_width = 800.0 / static_cast<double>(n_windows);
  spec.cycle_time = 1.2f;
  spec.ms1_scan_lower = 380.0;
  spec.ms1_scan_upper = 1220.0;
  spec.ms2_scan_lower = 150.0;
  spec.ms2_scan_upper = 2000.0;
  spec.planted_fraction = 1.0;
  spec.max_fragments = 12;
  spec.min_fragment_intensity = 0.05;
  spec.seed = seed;
  return karvost::testing::realistic_spec(std::move(spec));
}

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  (void)lg::reset_default_console(lg::Level::INFO);

  CLI::App app{"Writes a study of many small planted DIA runs against one library file, and its settings.",
               "karvost_bench_make_study"};
  fs::path library, folder = "study";
  std::size_t n_runs = 100, n_cycles = 200, n_windows = 25;
  std::uint64_t seed = 42;
  int threads = 4, workers = 4, search_threads = 2;
  app.add_option("--library", library, "Library file (.ddb) whose targets are planted and searched")->required();
  app.add_option("-o,--output", folder, "Folder to write (created when missing)");
  app.add_option("--runs", n_runs, "Number of runs")->check(CLI::Range(1, 1000));
  app.add_option("--cycles", n_cycles, "DIA cycles of 1.2 s per run")->check(CLI::Range(100, 100000));
  app.add_option("--windows", n_windows, "MS2 windows per cycle")->check(CLI::Range(1, 400));
  app.add_option("--seed", seed, "Seed of the planting (run k uses seed + k) and of the analysis");
  app.add_option("--threads", threads, "Threads writing runs")->check(CLI::PositiveNumber);
  app.add_option("--workers", workers, "general.n_workers of the analysis")->check(CLI::PositiveNumber);
  app.add_option("--search-threads", search_threads, "general.n_threads of the analysis")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    const auto t0 = std::chrono::steady_clock::now();
    fs::create_directories(folder / "runs");
    const auto rows = karvost::testing::read_library_precursors(library);
    std::vector<fs::path> runs(n_runs);
    for (std::size_t r = 0; r < n_runs; ++r) runs[r] = folder / "runs" / run_file_name(r);

    // Runs are written under a temporary name and renamed when complete, so
    // that an interrupted writer leaves no run that looks finished.
    std::atomic<std::size_t> next{0}, written{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto worker = [&] {
      for (std::size_t r = next++; r < n_runs; r = next++) {
        if (fs::exists(runs[r])) continue;
        try {
          const auto planted = karvost::testing::make_planted_run(rows, study_spec(n_cycles, n_windows, seed + r));
          const fs::path partial = runs[r].string() + ".partial";
          karvost::testing::write_planted_mzml(partial, planted);
          fs::rename(partial, runs[r]);
          ++written;
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          next = n_runs;
        }
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < std::max(1, std::min<int>(threads, static_cast<int>(n_runs))); ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);

    karvost::bench::write_analysis_settings(folder / "settings.yaml", "Study analysis written by karvost_bench_make_study.",
                                            runs, library, folder / "output", seed, search_threads, workers);
    lg::info("Wrote {} of {} runs ({} kept) of {} cycles x {} windows ({:.1f} MB each) and {} in {:.1f} s",
             written.load(), n_runs, n_runs - written.load(), n_cycles, n_windows,
             static_cast<double>(fs::file_size(runs.front())) / 1e6, (folder / "settings.yaml").string(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    lg::error("Writing the study failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
