// karvost_bench_run_shape: writes a benchmark analysis of the shape of a
// real single-shot DIA run, planted from a given library file.
//
//   karvost_bench_run_shape --library lib.ddb --output dir [--cycles 1107]
//       [--windows 39] [--cycle-time 2.2] [--noise-peaks 250] [--seed 42]
//       [--threads 8] [--workers 1]
//
// The folder then holds
//   run.mzML       indexed mzML: n_cycles cycles of one MS1 scan and n_windows
//                  contiguous windows over the library's 400-1200 m/z, half
//                  of the library's targets planted (12 strongest fragments),
//                  noise_peaks noise peaks in every spectrum,
//   truth.tsv      every target: planted or not, where,
//   settings.yaml  search run.mzML against the library file (no library
//                  generation), reports into output/.
//
// The defaults give about 40,000 MS2 spectra of 200 to 400 peaks (a 40-minute
// gradient); with a library of about 50,000 target precursors that is the
// shape whose search speed the side-by-side script compares.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  (void)lg::reset_default_console(lg::Level::INFO);

  CLI::App app{"Writes a benchmark DIA run of a real run's shape, planted from a library file, and its settings.",
               "karvost_bench_run_shape"};
  fs::path library, folder = "run_shape";
  std::size_t n_cycles = 1107, n_windows = 39, noise_peaks = 250;
  float cycle_time = 2.2f;
  std::uint64_t seed = 42;
  int threads = 8, workers = 1;
  app.add_option("--library", library, "Library file (.ddb) whose targets are planted and searched")->required();
  app.add_option("-o,--output", folder, "Folder to write (created when missing)");
  app.add_option("--cycles", n_cycles, "DIA cycles")->check(CLI::Range(100, 100000));
  app.add_option("--windows", n_windows, "MS2 windows per cycle")->check(CLI::Range(1, 400));
  app.add_option("--cycle-time", cycle_time, "Seconds per cycle")->check(CLI::PositiveNumber);
  app.add_option("--noise-peaks", noise_peaks, "Noise peaks per spectrum");
  app.add_option("--seed", seed, "Seed of the planting and the analysis");
  app.add_option("--threads", threads, "general.n_threads of the analysis")->check(CLI::PositiveNumber);
  app.add_option("--workers", workers, "general.n_workers of the analysis")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    const auto t0 = std::chrono::steady_clock::now();
    fs::create_directories(folder);
    const auto rows = karvost::testing::read_library_precursors(library);
    karvost::testing::PlantedRunSpec spec;
    spec.n_cycles = n_cycles;
    spec.n_windows = n_windows;
    spec.first_window_mz = 400.0;
    spec.window_width = 800.0 / static_cast<double>(n_windows);
    spec.cycle_time = cycle_time;
    spec.ms1_scan_lower = 380.0;
    spec.ms1_scan_upper = 1220.0;
    spec.ms2_scan_lower = 150.0;
    spec.ms2_scan_upper = 2000.0;
    spec.planted_fraction = 0.5;
    spec.max_fragments = 12;
    spec.min_fragment_intensity = 0.05;
    spec.noise_peaks = noise_peaks;
    spec.seed = seed;
    const auto planted = karvost::testing::make_planted_run(rows, spec);
    const fs::path run = folder / "run.mzML";
    karvost::testing::write_planted_mzml(run, planted);
    karvost::testing::write_truth_tsv(folder / "truth.tsv", planted);

    std::size_t ms2_spectra = 0, ms2_peaks = 0;
    for (const auto& m : planted.run.maps) {
      if (m.level == 1) continue;
      ms2_spectra += m.rts.size();
      ms2_peaks += m.mzs.size();
    }
    std::size_t targets = 0;
    for (const auto& p : planted.truth) targets += p.in_windows ? 1 : 0;
    karvost::bench::write_analysis_settings(folder / "settings.yaml", "Benchmark analysis written by karvost_bench_run_shape.",
                                            {run}, library, folder / "output", seed, threads, workers);
    lg::info("Planted {} of {} target precursors ({} library rows) into {}: {} MS2 spectra, {:.0f} peaks per MS2 "
             "spectrum, {:.1f} MB, in {:.1f} s",
             planted.n_planted(), targets, rows.size(), run.string(), ms2_spectra,
             ms2_spectra ? static_cast<double>(ms2_peaks) / static_cast<double>(ms2_spectra) : 0.0,
             static_cast<double>(fs::file_size(run)) / 1e6,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    lg::error("Writing the benchmark run failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
