#pragma once
// Realistic planted runs from measured spectra: a FASTA whose library holds
// the measured peptides as a small share of its target precursors, a DIA
// run in which their measured fragment spectra elute beside thousands of
// other library precursors, the truth of every library target, and the
// settings that analyse it.
//
//   MeasuredRunOptions o;
//   o.folder = "dense";                   // o.present_share = 0.0005, o.background = 0 for a sparse run
//   MeasuredRunSummary s = write_measured_run(o);
//   // karvost run dense/settings.yaml
//
// What goes in:
//  - The measured spectra whose peptide the library holds as searched
//    (Carbamidomethyl on every C, Oxidation on M, nothing else; a charge of
//    the library's charge range; a length and cleavage sites that the
//    digestion yields) are planted as those library precursors: every peak
//    at its measured m/z, the precursor's MS1 isotopes of the library row.
//    Each peptide gets a made-up protein of its own in which it is a
//    tryptic peptide (a K or R before it, at the protein's end when it does
//    not end in K or R); a share of the proteins (multi_share) carries two
//    or three of them.
//  - The other measured spectra are planted too, as signal that is not in
//    the library (an averagine isotope envelope).
//  - `background` library target precursors of the filler proteins,
//    planted with the realistic planting of planted_run.h (fragments drawn
//    around the library's prediction); drawn a few at a time from proteins
//    taken at random, as a sample's proteins show several peptides each.
//  - Filler proteins (made-up, unrelated) until the planted precursors are
//    present_share of the library's target precursors. The library is
//    counted as the analysis builds it (the base library from the same
//    FASTA and settings, its precursors at every charge of the range
//    inside the m/z range); iRT and fragments are predicted, with the
//    shipped checkpoints the analysis uses, for the planted precursors (and
//    the iRT for a sample that gives the gradient's iRT range).
//  - Interfering analytes and noise as realistic_spec has them; decoys
//    never elute.
//
// The acquisition is a lab's 40-minute run: 1091 cycles of 2.2 s, each one
// MS1 scan (380-1220 m/z) and 39 windows of 800/39 m/z from 400 to 1200
// (MS2 scans 150-2000 m/z), about 42,500 MS2 spectra.
//
// The folder then holds
//   measured.fasta       the planted proteins first, then the fillers,
//   measured_run.mzML    the run (indexed mzML),
//   truth.tsv            every target precursor of the library (modified_sequence,
//                        precursor_charge, precursor_mz, proteins, planted:
//                        measured / background / no, window, irt, apex_rt, height,
//                        n_peaks, spec_id),
//   truth_proteins.tsv   every protein (accession, kind: measured / filler,
//                        n_measured, n_background, planted precursors),
//   truth_measured.tsv   every measured spectrum and what became of it,
//   settings.yaml        the analysis: library.generate from measured.fasta with
//                        the shipped checkpoints, the charge range, the batch
//                        size when `batches` is set, the seed, output/.
// With keep_library the library batches are also built as the analysis
// builds them, into library/ (for engines that read a library file).
//
// Everything derives from the seed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "planted_run/measured_spectra.h"

namespace karvost::testing {

inline constexpr std::string_view kMeasuredFastaName = "measured.fasta";
inline constexpr std::string_view kMeasuredRunName = "measured_run.mzML";
inline constexpr std::string_view kMeasuredTruthName = "truth.tsv";
inline constexpr std::string_view kMeasuredProteinTruthName = "truth_proteins.tsv";
inline constexpr std::string_view kMeasuredSpectraTruthName = "truth_measured.tsv";
inline constexpr std::string_view kMeasuredSettingsName = "settings.yaml";

struct MeasuredRunOptions {
  std::filesystem::path folder = "measured_run";
  // Folder holding massivekb_a.mgf and massivekb_a.peprec.
  std::filesystem::path spectra_folder = measured_spectra_folder();
  std::size_t max_spectra = 0;  // the first ones of the peptide table (0: all)
  std::uint64_t seed = 42;
  int threads = 4;
  // Planted precursors (measured and background) over the library's
  // target precursors.
  double present_share = 0.005;
  std::size_t background = 1000;
  double multi_share = 0.1;  // share of the measured proteins with several planted peptides
  std::pair<int, int> charge_range{2, 4};
  // Library batches of the analysis (library.batch_size is set so that the
  // library splits into this many); 0 leaves the default batch size.
  int batches = 0;
  std::size_t n_cycles = 1091;
  std::size_t n_windows = 39;
  float cycle_time = 2.2f;
  float fwhm_rt = 10.0f;  // seconds, before the realistic spread
  bool keep_library = false;
  bool relative = false;  // paths in settings.yaml relative to the current folder
};

struct MeasuredRunSummary {
  std::size_t n_spectra = 0;            // measured spectra read
  std::size_t n_measured_library = 0;   // planted as library precursors
  std::size_t n_measured_signal = 0;    // planted as signal the library lacks
  std::size_t n_background = 0;         // library precursors planted from predictions
  std::size_t n_interferers = 0;
  std::size_t n_library_targets = 0;    // target precursors of the library
  std::size_t n_modified_peptides = 0;
  std::int64_t n_batches = 1;           // library batches of the analysis
  std::size_t n_measured_proteins = 0;
  std::size_t n_filler_proteins = 0;
  std::size_t n_ms2_spectra = 0;
  double present_share = 0.0;           // as written
  std::vector<std::filesystem::path> library_files;  // with keep_library
};

// Writes the folder (created when missing). ValueError for options that
// give no run (no measured spectrum to plant, a share outside (0, 1)).
MeasuredRunSummary write_measured_run(const MeasuredRunOptions& options);

}  // namespace karvost::testing
