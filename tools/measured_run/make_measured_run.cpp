// karvost_make_measured_run: writes a realistic planted run from measured
// spectra (see measured_run.h for what goes in).
//
//   karvost_make_measured_run [--output measured_run] [--seed 42] [--threads 4]
//       [--present-share 0.005] [--background 1000] [--batches 0] [--keep-library]
//
// The sparse run of the benchmarks: --present-share 0.0005 --background 0
// --batches 3 (about 500,000 library target precursors in three batches).
#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "measured_run/measured_run.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  // The returned handle is kept so that the level of this one console sink can be changed around
  // the settings check below.
  const int console = lg::reset_default_console(lg::Level::INFO);
  CLI::App app{"Writes a realistic planted run: measured spectra and library precursors planted into a 40-minute "
               "DIA run, a FASTA whose library holds them as a small share of its targets, the truth and the "
               "settings file.",
               "karvost_make_measured_run"};
  // Each option below is bound to a field of this struct, and parsing writes straight into it. An
  // option that is not given leaves its field at the value set here.
  karvost::testing::MeasuredRunOptions o;
  // hardware_concurrency() may return 0 when the count is unknown, and the clamp turns that into
  // 1. A 16-core machine gets 4, but --threads can still ask for more.
  o.threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  app.add_option("-o,--output", o.folder, "Folder to write (created when missing)");
  app.add_option("--spectra", o.spectra_folder, "Folder holding massivekb_a.mgf and massivekb_a.peprec");
  app.add_option("--max-spectra", o.max_spectra, "Plant only the first N measured spectra (0: all)");
  app.add_option("--seed", o.seed, "Seed of the proteins, the planting and the analysis");
  app.add_option("--threads", o.threads, "Threads for digestion and prediction")->check(CLI::PositiveNumber);
  // The share is a fraction, not a percentage: 0.0005 of 500,000 target precursors is 250 planted
  // ones. The range shuts out both 0 and 1.
  app.add_option("--present-share", o.present_share,
                 "Planted precursors over the library's target precursors (0.0005 for a sparse run)")
      ->check(CLI::Range(1e-7, 0.999));
  app.add_option("--background", o.background,
                 "Library precursors of the filler proteins planted from their predictions beside the measured ones");
  app.add_option("--multi-share", o.multi_share, "Share of the measured proteins with two or three planted peptides")
      ->check(CLI::Range(0.0, 1.0));
  app.add_option("--batches", o.batches, "Library batches of the analysis (sets library.batch_size; 0: the default)")
      ->check(CLI::Range(0, 1000));
  // Cycles times the cycle time gives the length of the run: 1000 cycles of 2.4 s last 2400 s, or
  // 40 minutes.
  app.add_option("--cycles", o.n_cycles, "DIA cycles")->check(CLI::Range(50, 100000));
  app.add_option("--windows", o.n_windows, "MS2 windows per cycle")->check(CLI::Range(1, 400));
  app.add_option("--cycle-time", o.cycle_time, "Seconds per cycle")->check(CLI::PositiveNumber);
  app.add_option("--fwhm", o.fwhm_rt, "Peak width (FWHM, seconds) before the realistic spread")
      ->check(CLI::PositiveNumber);
  app.add_flag("--keep-library", o.keep_library, "Also build the analysis's library batches into library/");
  app.add_flag("--relative", o.relative, "Write paths relative to the current folder into settings.yaml");
  // On a bad option, a failed range check or --help, this macro prints the message and returns
  // from main, so nothing has been written by then.
  CLI11_PARSE(app, argc, argv);

  try {
    const auto t0 = std::chrono::steady_clock::now();
    const auto s = karvost::testing::write_measured_run(o);
    const fs::path settings = o.folder / karvost::testing::kMeasuredSettingsName;
    // The settings file just written is loaded once and the result discarded, so a file that
    // cannot be read back ends in the catch block instead of being reported as a success. Raising
    // the level hides the load's informational lines. If the load throws, the level stays at
    // WARNING, which still lets the error through.
    lg::set_sink_level(console, lg::Level::WARNING);
    (void)karvost::foundation::DIAWorkflowSettings::from_file(settings, /*silent=*/true);
    lg::set_sink_level(console, lg::Level::INFO);
    // The planted count is the measured library precursors plus the background ones; signal the
    // library lacks and interfering analytes are left out of it. With 700 measured and 1000
    // background among 340,000 targets, the share is 0.005 and prints as 0.500%.
    lg::info("Planted {} measured spectra as library precursors, {} as signal the library lacks, {} background "
             "precursors and {} interfering analytes: {} of {} target precursors ({:.3f}%) in {} library batch(es) "
             "of {} modified peptides; {} measured and {} filler proteins; {} MS2 spectra",
             s.n_measured_library, s.n_measured_signal, s.n_background, s.n_interferers,
             s.n_measured_library + s.n_background, s.n_library_targets, 100.0 * s.present_share, s.n_batches,
             s.n_modified_peptides, s.n_measured_proteins, s.n_filler_proteins, s.n_ms2_spectra);
    // Prints nothing when the list of library files is empty.
    for (const auto& f : s.library_files) lg::info("Library batch {}", f.string());
    // The clock is read here, so the time covers the settings check as well as the writing.
    lg::success("Wrote the run to {} in {:.1f} s; run it with: karvost run {}", o.folder.string(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), settings.string());
    lg::flush();
    return 0;
  } catch (const std::exception& e) {
    // Reached by a failure in writing the run or in loading its settings back. The log is flushed
    // before returning, as on success, so that the last message is out before the program ends.
    lg::error("Writing the measured run failed: {}", std::string(e.what()));
    lg::flush();
    return 1;
  }
}
