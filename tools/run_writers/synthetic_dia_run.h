#pragma once
// A small synthetic DIA run for the search tests and benchmarks: one MS1
// map and a row of isolation windows over a few hundred cycles, planted
// peptides that elute as Gaussians with their isotopes in MS1 and their
// singly charged b and y ions in the window that transmits them, and random
// noise peaks. Everything derives from the seed, so two runs built alike are
// equal.
//
//   SyntheticRun run = make_synthetic_run({.n_cycles = 300, .n_peptides = 40});
//
// It needs only the foundation. The tests write such a run into a container
// file and open it through the run view (tests/support/synthetic_run_view.h).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace karvost::testing {

struct SyntheticRunSpec {
  std::size_t n_cycles = 300;
  std::size_t n_windows = 8;      // MS2 windows, contiguous, `window_width` wide
  double first_window_mz = 400.0;
  double window_width = 25.0;
  float cycle_time = 1.0f;        // seconds per DIA cycle
  bool with_ms1 = true;
  std::size_t n_peptides = 40;    // planted in the run
  std::size_t n_absent = 0;       // drawn like the others but not in the run
  float fwhm_rt = 6.0f;           // seconds
  float min_height = 2e4f;        // apex intensity of the most intense fragment
  float max_height = 2e5f;
  std::size_t noise_peaks = 40;   // per spectrum, spread over [100, 1500] m/z
  float noise_level = 300.0f;     // mean noise intensity (exponential)
  float mass_error_ppm = 2.0f;    // standard deviation of planted peak m/z errors
  float edge_margin = 25.0f;      // apexes keep this many seconds from both run ends
  std::uint64_t seed = 1;
};

struct SyntheticPeptide {
  bool planted = true;
  std::string sequence;
  int charge = 2;
  double precursor_mz = 0.0;
  float apex_rt = 0.0f;           // seconds
  float sigma_rt = 0.0f;          // seconds
  float height = 0.0f;
  std::size_t window = 0;         // MS2 window (0-based) that transmits it
  std::vector<float> isotope_intensities;  // 4 values, relative, sum 1
  std::vector<float> fragment_mzs;         // b then y ions, singly charged
  std::vector<float> fragment_intensities;  // relative, max 1
  std::vector<std::int32_t> fragment_ids;   // encode_fragment_id("b"/"y", n, 1, "noloss")
};

// One spectra map as plain arrays (the layout of a canonical map).
struct SyntheticMap {
  std::string name;
  int level = 2;
  double lower_mz = 0.0;  // window bounds; unused for MS1
  double upper_mz = 0.0;
  std::vector<float> rts;
  std::vector<float> mzs;
  std::vector<float> ints;
  std::vector<std::int64_t> last_indices;
};

struct SyntheticRun {
  SyntheticRunSpec spec;
  std::vector<SyntheticPeptide> peptides;  // the planted ones first, then the absent ones
  std::vector<SyntheticMap> maps;  // MS1 first (when present), then the windows
  // Cycle of the spectrum nearest a retention time (cycle k spans
  // [k, k + 1) x cycle_time).
  std::int64_t cycle_of(float rt) const;
  // The apex of a peptide's fragment signal in cycles: its window's spectra
  // of cycle k lie at (k + position / maps per cycle) x cycle_time, so the
  // apex falls at apex_rt / cycle_time - position / maps per cycle.
  double apex_cycle(const SyntheticPeptide& peptide) const;
};

SyntheticRun make_synthetic_run(const SyntheticRunSpec& spec);

}  // namespace karvost::testing
