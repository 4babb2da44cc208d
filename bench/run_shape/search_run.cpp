// karvost_bench_search_run: the searcher alone on a converted run and a
// library file, timed, with the search's debug log (per-step timings) on the
// console.
//
//   karvost_bench_search_run --vyx converted.vyx --library lib.ddb
//       --settings settings.yaml [--threads 8] [--first-step]
//
// Without --first-step: the optimisation loop and the final search, as a
// search task runs them; prints the wall time of each and the peak resident
// memory. With --first-step: one candidate pipeline over the first batch at
// the initial tolerances (the widest, slowest step), for quick comparisons.
#include <chrono>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/settings/settings_tree.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"
#include "peptide_search/searcher.h"
#include "readers/vyx_dia_run.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;
using namespace karvost;

namespace {

// Opens one converted run and a library under a settings file, then times either a single
// candidate pipeline or the full optimisation followed by the final search. Both branches share
// the same searcher and kernel arrays, and these are timed apart as set-up, so the step times
// exclude them. In the full branch the states returned by optimize are the input of the final
// search, which fixes their order. A standard exception thrown after argument parsing is logged
// and turned into exit code 1.
double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Scans the Linux process status for the resident high-water mark, which the kernel gives in kB.
// substr(6) drops the label, and stod skips the blanks and stops at the unit, so "VmHWM: 204800
// kB" gives 200.0. The result is 0 when the file cannot be read or has no such line.
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  foundation::initialize();
  (void)lg::reset_default_console(lg::Level::DEBUG);
  CLI::App app{"Times the searcher alone on a converted run and a library file.", "karvost_bench_search_run"};
  fs::path vyx, library, settings_file;
  int threads = 8;
  bool first_step = false;
  app.add_option("--vyx", vyx, "Converted run (.vyx)")->required();
  app.add_option("--library", library, "Library file (.ddb)")->required();
  app.add_option("--settings", settings_file, "Settings of the analysis")->required();
  app.add_option("--threads", threads, "general.n_threads")->check(CLI::PositiveNumber);
  app.add_flag("--first-step", first_step, "Time one candidate pipeline at the initial tolerances only");
  CLI11_PARSE(app, argc, argv);
  try {
    auto settings = foundation::DIAWorkflowSettings::from_file(settings_file, true);
    // The command line wins over the settings file even when --threads is omitted, because its
    // default of 8 is then written here. It has to happen before the searcher receives the
    // settings.
    settings.general.n_threads = threads;
    readers::VYXDIAExperiment experiment(vyx, "r", std::nullopt, true);
    auto run = experiment[0];
    // Seeded before the searcher is built, with 0 when the settings hold no seed, so repeated runs
    // start from the same generator state.
    foundation::global_rng().seed(static_cast<std::uint64_t>(settings.general.random_seed.value_or(0)));
    const auto t0 = std::chrono::steady_clock::now();
    peptide_search::PeptideCentricSearcher searcher(*run, spectral_library::LibraryStore(library, true), settings);
    const auto spectra = run->get_kernel_arrays();
    lg::info("Set-up: {:.2f} s", seconds_since(t0));
    if (first_step) {
      peptide_search::OptimizerMap optimizers;
      for (const auto& group : searcher.get_ordered_optimizers())
        for (const auto& o : group) optimizers.insert(std::string(o->parameter_type()), o);
      const auto& opt = settings.optimization;
      const peptide_search::SearchParameters params{opt.init_score_cutoff, opt.init_fwhm_mobility, opt.init_fwhm_rt};
      // The first batch's library rows are fetched before the timer starts, so the reported step
      // covers the pipeline alone.
      auto frame = searcher.get_library_df(searcher.get_batch_elution_groups(0));
      const auto t = std::chrono::steady_clock::now();
      auto [features, fragments] = searcher.execute_candidate_pipeline(spectra, optimizers, frame, params, false);
      lg::info("First step: {:.2f} s, {} feature rows, {} fragment rows, peak RSS {:.0f} MiB", seconds_since(t),
               features.num_rows(), fragments.num_rows(), peak_rss_mib());
    } else {
      auto t = std::chrono::steady_clock::now();
      auto states = searcher.optimize(spectra);
      const double optimize = seconds_since(t);
      t = std::chrono::steady_clock::now();
      auto [precursors, fragments] = searcher.get_final_prec_frag_dfs(spectra, states);
      const double final_search = seconds_since(t);
      // The percentage is optimisation's share of the two timed steps: 90 s and 30 s print 75%.
      lg::info("Optimisation {:.1f} s, final search {:.1f} s ({:.0f}% optimisation), {} precursors, peak RSS {:.0f} "
               "MiB",
               optimize, final_search, 100.0 * optimize / (optimize + final_search), precursors.num_rows(),
               peak_rss_mib());
    }
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    lg::error("Search failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
