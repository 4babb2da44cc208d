#pragma once
// DIA runs with the precursors of a spectral library planted in them, so
// that a search against that library has something to find and a truth to
// be measured against.
//
// A chosen share of the library's targets (half by default) elutes in the
// run: the apex retention time is a smooth, nonlinear, monotone warp of the
// library iRT onto the gradient (plus a little scatter), the MS1 isotopes
// carry a fixed m/z offset (+5 ppm by default) and the fragments another
// (+6 ppm), each peak with a small random error around it. Peaks follow a
// Gaussian elution profile; every spectrum also gets noise peaks. The run
// has one MS1 scan and a row of contiguous MS2 windows per cycle.
// Everything derives from the seed.
//
//   auto rows = read_library_precursors(batch_dir / "library_batch_0000.ddb");
//   PlantedRun planted = make_planted_run(rows, {.n_cycles = 600, .n_windows = 25});
//   write_planted_mzml(dir / "example.mzML", planted);        // indexed mzML
//   auto view = open_synthetic_run(dir / "converted.vyx", planted.run);  // in the tests
//   write_truth_tsv(dir / "truth.tsv", planted);
//
// The planted run is a `SyntheticRun` (run_writers/synthetic_dia_run.h), so
// the tests' container helpers (tests/support/synthetic_run_view.h) write and
// open it; its `peptides` are the planted
// precursors. `truth` lists every target of the given rows, planted or not.
//
// By default the planted signal is the library's own prediction, which is
// what a test of the plumbing wants. `realistic_spec` turns on what makes a
// run a fair measure of identification: fragment intensities drawn around
// the prediction (log-normal error, missing fragments, peaks the library
// does not predict), retention-time scatter of a share of the gradient,
// peak widths and tailing that vary, abundances over several orders of
// magnitude, analytes that are not in the library, and denser noise.
// Measured analytes (`MeasuredAnalyte`, e.g. measured spectra of
// identified peptides) are planted beside the rows with their own peaks.
//
// make_planted_run and the file writers need only the foundation; reading a
// library file (read_library_precursors) is inline below, so that only the
// binaries that read libraries link the library code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/table.h"
#include "spectral_library/store.h"
#include "run_writers/mzml_writer.h"
#include "run_writers/synthetic_dia_run.h"

namespace karvost::testing {

// One library precursor (a row of a library's candidate table) as the
// generator needs it.
struct LibraryPrecursor {
  std::int64_t candidate_index = 0;
  std::int64_t original_index = 0;  // elution group
  bool decoy = false;
  std::string modified_sequence;
  int charge = 2;
  double precursor_mz = 0.0;
  double irt = 0.0;
  std::vector<double> isotope_mzs;  // may be empty: mz + k x 13C spacing / charge
  std::vector<double> isotope_intensities;
  std::vector<std::uint32_t> fragment_ids;
  std::vector<double> fragment_mzs;
  std::vector<double> fragment_intensities;
};

// The rows of a candidate table (columns by name: candidate_index,
// original_index, decoy, modified_sequence, precursor_charge, precursor_mz,
// irt, isotope_ints, fragment_ids, fragment_mzs, fragment_ints, and
// isotope_mzs when present), in the table's order. ValueError naming a
// missing column.
std::vector<LibraryPrecursor> library_precursors_from_table(const foundation::Table& candidates);

// Every candidate row of a library file (targets and decoys), ordered by
// candidate_index.
inline std::vector<LibraryPrecursor> read_library_precursors(const std::filesystem::path& library_file) {
  spectral_library::LibraryStore store(library_file, /*read_only=*/true);
  auto rows = library_precursors_from_table(store.get_selected_candidates_df());
  std::stable_sort(rows.begin(), rows.end(), [](const LibraryPrecursor& a, const LibraryPrecursor& b) {
    return a.candidate_index < b.candidate_index;
  });
  return rows;
}

struct PlantedRunSpec {
  // Acquisition: n_cycles cycles of one MS1 scan and n_windows contiguous
  // MS2 windows of window_width from first_window_mz. The spectra of cycle
  // k lie at (k + position / scans per cycle) x cycle_time seconds.
  std::size_t n_cycles = 600;
  std::size_t n_windows = 25;
  double first_window_mz = 400.0;
  double window_width = 32.0;
  float cycle_time = 1.2f;       // seconds per cycle
  double ms1_scan_lower = 380.0;  // MS1 scan range (isotopes outside are not written)
  double ms1_scan_upper = 1250.0;
  double ms2_scan_lower = 150.0;  // MS2 scan range (fragments outside are not written)
  double ms2_scan_upper = 2000.0;

  // Which targets elute: this share of the targets whose precursor m/z lies
  // inside the windows, drawn at random. Decoys never elute.
  double planted_fraction = 0.5;

  // Retention time: iRT is normalised onto [0, 1] over irt_range (default:
  // the lowest and highest iRT of the given rows), warped by rt_warp
  // (default: default_rt_warp) and mapped onto the gradient
  // [gradient_margin, run end - gradient_margin] seconds; the apex then gets
  // a normal scatter of rt_scatter seconds.
  std::optional<std::pair<double, double>> irt_range;
  std::function<double(double)> rt_warp;  // monotone map of [0, 1] onto [0, 1]
  float gradient_margin = 30.0f;          // seconds
  float rt_scatter = 1.0f;                // seconds (standard deviation)
  float fwhm_rt = 6.0f;                   // seconds

  // Mass offsets of the planted peaks, and the standard deviation of each
  // peak's own error around them.
  double ms1_offset_ppm = 5.0;
  double ms2_offset_ppm = 6.0;
  double mass_error_ppm = 1.0;

  // Intensities: the apex of a precursor's most intense fragment is drawn
  // log-uniform in [min_height, max_height]; MS1 isotopes are ms1_factor
  // times that, shared by their library intensities; every planted peak is
  // scattered by a normal factor 1 + intensity_scatter x N(0, 1) (at least
  // 0.2). Fragments: the max_fragments most intense (0: all) whose library
  // intensity is at least min_fragment_intensity of the strongest.
  float min_height = 2e4f;
  float max_height = 5e5f;
  float ms1_factor = 3.0f;
  float intensity_scatter = 0.1f;
  std::size_t max_fragments = 0;
  double min_fragment_intensity = 0.0;

  // Noise: noise_peaks peaks per spectrum, uniform over the scan range,
  // exponential intensities of mean noise_level.
  std::size_t noise_peaks = 20;
  float noise_level = 300.0f;

  // Which targets may be planted (default: all) and which are entrapment
  // (never planted, flagged in the truth; default: none).
  std::function<bool(const LibraryPrecursor&)> plantable;
  std::function<bool(const LibraryPrecursor&)> entrapment;

  // Realism; all off by default. The draws come from a stream of their own,
  // so a run without realism is the same whatever these fields hold.
  //
  // The apex intensity of each planted fragment is its prediction times
  // exp(fragment_log_sd x N(0, 1)); each predicted fragment is missing with
  // probability fragment_dropout; extra_fragments unpredicted fragment
  // peaks (at random m/z, as strong as a middling fragment) elute with it.
  // With target_fragment_r above 0 the log-normal error is instead chosen
  // so that the median Pearson r of the planted apex intensities (0 for a
  // missing fragment) to the predicted ones is that target.
  double fragment_log_sd = 0.0;
  double target_fragment_r = 0.0;
  double fragment_dropout = 0.0;
  std::size_t extra_fragments = 0;
  // Peak shape: the width is fwhm_rt x exp(fwhm_log_sd x N(0, 1)), and the
  // trailing half of the peak is wider by a factor 1 + U(0, tailing).
  float fwhm_log_sd = 0.0f;
  float tailing = 0.0f;
  // Analytes that are not in the library: interferers_per_planted
  // peptide-like signals per planted precursor (precursor m/z uniform over
  // the windows, three isotopes, interferer_fragments fragments at random
  // m/z), eluting anywhere on the gradient, as abundant as the planted
  // precursors.
  double interferers_per_planted = 0.0;
  std::size_t interferer_fragments = 10;

  std::uint64_t seed = 1;
};

// The realistic planting on top of `base` (acquisition, offsets, seed and
// selection kept): median Pearson r of the planted apex fragment
// intensities to the prediction 0.7 (a quarter of the fragments missing,
// the log-normal error tuned to the rest), four unpredicted fragments per
// precursor, retention-time scatter of 1.5% of the gradient, widths spread
// by 30% with tailing, abundances over 3.5 orders of magnitude, one
// interfering analyte per planted precursor and 60 noise peaks per
// spectrum.
PlantedRunSpec realistic_spec(PlantedRunSpec base);

// The default warp: u^1.4 bent by a half sine, g(u) = 0.85 u^1.4 + 0.075 (1 -
// cos(pi u)); monotone, g(0) = 0, g(1) = 1.
double default_rt_warp(double u);

// What happened to one target of the given rows.
struct PlantedPrecursor {
  std::size_t row = 0;  // position in the given rows
  std::int64_t candidate_index = 0;
  std::int64_t original_index = 0;
  std::string modified_sequence;
  int charge = 2;
  double precursor_mz = 0.0;
  double irt = 0.0;
  bool in_windows = false;  // its precursor m/z lies inside the MS2 windows
  bool planted = false;
  std::int64_t window = -1;  // 0-based MS2 window (-1 outside the windows)
  float rt = 0.0f;           // the warped retention time of its iRT, seconds
  float apex_rt = 0.0f;      // the planted apex (rt plus scatter), seconds
  float sigma_rt = 0.0f;
  float height = 0.0f;                  // apex intensity of the strongest fragment
  std::size_t n_fragments_planted = 0;  // fragments inside the MS2 scan range
  bool entrapment = false;              // never planted: its protein is entrapment
  // Pearson correlation of the planted apex intensities (0 for a missing
  // fragment) with the predicted ones over the fragments chosen for
  // planting; 1 without realism. 0 when not planted.
  float fragment_r = 0.0f;
};

// An analyte planted with a fragment spectrum of its own (a measured one)
// instead of a library prediction: every peak at its given m/z (with the
// MS2 offset and each scan's jitter) and, at the apex, its given intensity
// relative to the strongest peak times the drawn height; its MS1 isotopes
// as given (with the MS1 offset). It elutes like the planted rows: apex at
// the warped retention time of its iRT plus the scatter, the same peak
// shapes, abundances and scan-to-scan intensity scatter, in the MS2 window
// of its precursor m/z. Its draws come from a stream of their own.
struct MeasuredAnalyte {
  std::string label;  // what it is (a modified sequence, a spectrum id)
  int charge = 2;
  double precursor_mz = 0.0;
  double irt = 0.0;
  std::vector<double> isotope_mzs;
  std::vector<double> isotope_intensities;  // relative
  std::vector<double> peak_mzs;
  std::vector<double> peak_intensities;  // relative
};

// What happened to one measured analyte.
struct PlantedAnalyte {
  bool in_windows = false;  // planted: its precursor m/z lies inside the MS2 windows
  std::int64_t window = -1;
  float rt = 0.0f;       // the warped retention time of its iRT, seconds
  float apex_rt = 0.0f;  // the planted apex, seconds (0 when not planted)
  float sigma_rt = 0.0f;
  float height = 0.0f;              // apex intensity of its strongest peak
  std::size_t n_peaks_planted = 0;  // peaks inside the MS2 scan range
};

struct PlantedRun {
  PlantedRunSpec spec;
  std::size_t n_interferers = 0;  // analytes planted that the library lacks
  double fragment_log_sd = 0.0;   // the log-normal fragment error used
  // The spectra maps (MS1 first, then the windows) and, as peptides, the
  // planted precursors (fragment m/z as in the library, without offset).
  SyntheticRun run;
  // One entry per target row, in the order of the given rows.
  std::vector<PlantedPrecursor> truth;
  // One entry per measured analyte, in their order.
  std::vector<PlantedAnalyte> measured;
  std::pair<double, double> irt_range;  // the range used for normalising

  // The warped retention time (seconds) of an iRT, without scatter.
  double rt_of_irt(double irt) const;
  std::size_t n_planted() const;
  // The median fragment_r of the planted precursors (0 when none).
  double median_fragment_r() const;
};

// Plants the rows (the planted share of their targets) and every measured
// analyte inside the windows into a new run; the interfering analytes are
// counted per planted row and analyte. ValueError for an empty window row,
// a non-positive cycle time, a planted fraction outside [0, 1] or a
// reversed iRT range.
PlantedRun make_planted_run(const std::vector<LibraryPrecursor>& rows, const PlantedRunSpec& spec,
                            const std::vector<MeasuredAnalyte>& measured = {});

// Writes the run as an indexed mzML file in acquisition order (per cycle the
// MS1 scan, then the windows), the MS2 spectra with their isolation windows.
// The options' defaults write 32-bit m/z (the maps hold 32-bit values),
// zlib-compressed arrays, times in seconds, and leave out the optional
// per-spectrum terms (scan window, base peak, total ion current).
MzmlWriterOptions planted_mzml_options();
void write_planted_mzml(const std::filesystem::path& path, const PlantedRun& planted,
                        MzmlWriterOptions options = planted_mzml_options());
// Writes the same spectra as a Thermo raw file in the fixture format that the
// bundled stand-in vendor assemblies read, from an instrument of the given
// model (its words give the instrument class when settings load).
void write_planted_raw(const std::filesystem::path& path, const PlantedRun& planted,
                       const std::string& model = "Orbitrap Fusion Lumos");

// Writes the truth as a tab-separated table with a header: candidate_index,
// original_index, modified_sequence, precursor_charge, precursor_mz, irt,
// in_windows, planted, window, rt, apex_rt, height, n_fragments_planted,
// entrapment, fragment_r.
void write_truth_tsv(const std::filesystem::path& path, const PlantedRun& planted);

}  // namespace karvost::testing
