#pragma once
// A timsTOF analysis with a known truth, for tests that run the program:
// made-up tryptic peptides as a MaxQuant "msms.txt" library (with CCS and
// 1/K0 when asked), diaPASEF ".d" folders in which chosen peptides are
// planted with a retention-time warp and a mobility offset against the
// library, the settings file of the analysis, and readers of the reports.
//
//   auto peptides = make_tims_peptides(spec, 400, /*seed=*/7);
//   write_msms_txt(dir / "msms.txt", peptides, /*with_mobility=*/true);
//   write_planted_tims_d(dir / "a.d", spec, plants_of(peptides, spec, {...}));
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/random.h"
#include "spectral_library/isotopes.h"
#include "support/bruker_d_writer.h"
#include "support/report_rows.h"

namespace karvost::testing {

// The acquisition of the analyses: four window groups of two 50 m/z
// windows (400 to 800 m/z) over 180 scans from 1/K0 0.7 to 1.3, which keeps
// the default's 0.0033 1/K0 a scan (4.5 scans a peak width) on fewer
// scans; a cycle of five frames takes 0.5 s.
inline TimsPlantedRunSpec analysis_tims_spec(int n_cycles) {
  TimsPlantedRunSpec spec;
  spec.n_cycles = n_cycles;
  spec.n_groups = 4;
  spec.num_scans = 180;
  spec.meta_data["OneOverK0AcqRangeLower"] = "0.7";
  spec.meta_data["OneOverK0AcqRangeUpper"] = "1.3";
  return spec;
}

// One library precursor and where it elutes in the planted runs.
struct TimsPeptide {
  std::string sequence;
  std::string protein;
  int charge = 2;
  double mass = 0.0;  // monoisotopic, neutral
  double mz = 0.0;
  double irt = 0.0;  // library retention time (minutes, as MaxQuant gives them)
  std::vector<std::string> labels;  // "b4", "y7"
  std::vector<double> fragment_mzs;
  std::vector<double> fragment_intensities;  // the strongest 1.0
  std::vector<double> isotope_mzs;           // the first three
  std::vector<double> isotope_intensities;
  double library_mobility = 0.0;  // 1/K0 of the library
  double ccs = 0.0;               // the library's CCS of that 1/K0
  double apex_rt = 0.0;           // seconds, in every planted run
  double apex_mobility = 0.0;     // 1/K0, in every planted run
};

// How the planted apex departs from the library: retention time through a
// mild nonlinear warp of the iRT onto the gradient plus scatter, 1/K0 by an
// offset plus scatter.
struct TimsPlanting {
  double rt_margin = 12.0;       // seconds kept free at both ends of the gradient
  double rt_scatter = 2.0;       // seconds
  double mobility_offset = 0.012;  // 1/K0, observed minus library
  double mobility_scatter = 0.002;
};

inline double tims_rt_warp(double u) { return 0.8 * std::pow(u, 1.3) + 0.2 * u; }

// `n` peptides of 8 to 15 residues ending in K or R (no C or M, so the
// import adds no modification), charge 2 (70 %) or 3, whose m/z lies inside
// a window of `spec` and whose planted apex fits that window's scans; fifteen
// peptides per protein; fragments: up to 10 singly charged b and y ions
// between 200 and 1700 m/z.
inline std::vector<TimsPeptide> make_tims_peptides(const TimsPlantedRunSpec& spec, std::size_t n,
                                                   std::uint64_t seed, const TimsPlanting& planting = {}) {
  static constexpr char kResidues[] = "ADEFGHIKLNPQRSTVWY";
  foundation::Rng rng(seed);
  const double end_rt = tims_run_end_rt(spec);
  std::vector<TimsPeptide> out;
  std::set<std::string> seen;
  while (out.size() < n) {
    TimsPeptide p;
    const auto length = rng.uniform_int(8, 15);
    for (std::int64_t i = 0; i + 1 < length; ++i) p.sequence += kResidues[rng.below(sizeof(kResidues) - 1)];
    p.sequence += rng.uniform() < 0.5 ? 'K' : 'R';
    p.charge = rng.uniform() < 0.7 ? 2 : 3;
    if (!seen.insert(p.sequence).second) continue;
    std::vector<double> residue;
    for (char c : p.sequence) residue.push_back(foundation::AA_MASSES[foundation::residue_code(c)]);
    double sum = 0.0;
    for (double m : residue) sum += m;
    p.mass = sum + foundation::MASS_H2O;
    p.mz = (p.mass + p.charge * foundation::MASS_PROTON) / p.charge;
    const auto [k0_lo, k0_hi] = tims_window_mobility_range(spec, p.mz);
    if (k0_lo == k0_hi) continue;
    // Keep the isotopes inside the window, away from its edges.
    if (tims_window_scans(spec, p.mz - 1.0) != tims_window_scans(spec, p.mz) ||
        tims_window_scans(spec, p.mz + 2.5 / p.charge) != tims_window_scans(spec, p.mz))
      continue;

    std::vector<std::pair<std::string, double>> ions;
    double b = foundation::MASS_PROTON, y = foundation::MASS_H2O + foundation::MASS_PROTON;
    for (std::size_t i = 1; i + 1 < residue.size(); ++i) {
      b += residue[i - 1];
      y += residue[residue.size() - i];
      if (i < 2) continue;
      if (b >= 200.0 && b <= 1700.0) ions.emplace_back(fmt::format("b{}", i), b);
      if (y >= 200.0 && y <= 1700.0) ions.emplace_back(fmt::format("y{}", i), y);
    }
    if (ions.size() < 6) continue;
    rng.shuffle(ions);
    ions.resize(std::min<std::size_t>(ions.size(), 10));
    std::sort(ions.begin(), ions.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    double top = 0.0;
    for (const auto& [label, mz] : ions) {
      p.labels.push_back(label);
      p.fragment_mzs.push_back(mz);
      p.fragment_intensities.push_back(rng.uniform(0.1, 1.0));
      top = std::max(top, p.fragment_intensities.back());
    }
    for (double& v : p.fragment_intensities) v /= top;
    const auto iso = spectral_library::get_precursor_isotope_distribution(p.sequence, p.charge, 3);
    p.isotope_mzs = iso.mzs;
    p.isotope_intensities = iso.intensities;

    p.irt = rng.uniform(0.0, 100.0);
    const double u = p.irt / 100.0;
    p.apex_rt = planting.rt_margin + tims_rt_warp(u) * (end_rt - 2.0 * planting.rt_margin) +
                planting.rt_scatter * rng.normal();
    p.apex_mobility = rng.uniform(k0_lo, k0_hi);
    p.library_mobility = p.apex_mobility - planting.mobility_offset - planting.mobility_scatter * rng.normal();
    p.ccs = spectral_library::mobility_to_ccs_bruker(p.library_mobility, p.charge, p.mz);
    p.protein = fmt::format("PLNT{:04d}", out.size() / 15 + 1);
    out.push_back(std::move(p));
  }
  return out;
}

// The MaxQuant table of the peptides; with_mobility adds the columns "CCS"
// and "1/K0" that the import carries into the library.
inline void write_msms_txt(const std::filesystem::path& path, const std::vector<TimsPeptide>& peptides,
                           bool with_mobility) {
  std::ofstream out(path, std::ios::binary);
  out << "Raw file\tSequence\tLength\tModifications\tModified sequence\tMissed cleavages\tProteins\tCharge\tm/z\t"
         "Mass\tRetention time\tReverse\tMatches\tIntensities\tMasses";
  if (with_mobility) out << "\tCCS\t1/K0";
  out << '\n';
  auto joined = [](const auto& values, auto format) {
    std::string s;
    for (const auto& v : values) s += (s.empty() ? "" : ";") + format(v);
    return s;
  };
  for (const auto& p : peptides) {
    out << fmt::format("library\t{}\t{}\tUnmodified\t_{}_\t0\t{}\t{}\t{:.6f}\t{:.6f}\t{:.4f}\t\t{}\t{}\t{}",
                       p.sequence, p.sequence.size(), p.sequence, p.protein, p.charge, p.mz, p.mass, p.irt,
                       joined(p.labels, [](const std::string& l) { return l; }),
                       joined(p.fragment_intensities, [](double v) { return fmt::format("{:.4f}", v * 1e4); }),
                       joined(p.fragment_mzs, [](double v) { return fmt::format("{:.6f}", v); }));
    if (with_mobility) out << fmt::format("\t{:.4f}\t{:.6f}", p.ccs, p.library_mobility);
    out << '\n';
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// The plant of a peptide at its apex with the given height.
inline TimsPlant plant_of(const TimsPeptide& p, double height) {
  TimsPlant plant;
  plant.precursor_mz = p.mz;
  plant.isotope_mzs = p.isotope_mzs;
  plant.isotope_intensities = p.isotope_intensities;
  plant.fragment_mzs = p.fragment_mzs;
  plant.fragment_intensities = p.fragment_intensities;
  plant.rt = p.apex_rt;
  plant.mobility = p.apex_mobility;
  plant.height = height;
  return plant;
}

// Apex heights drawn log-uniform in [low, high].
inline double draw_height(foundation::Rng& rng, double low, double high) {
  return std::exp(rng.uniform(std::log(low), std::log(high)));
}

// ---- Settings and reports ------------------------------------------------

// The settings of an analysis of `runs` against the MaxQuant library, two
// worker processes of two threads, a fixed seed, and the extra YAML lines
// given (top-level sections, already indented).
inline void write_tims_settings(const std::filesystem::path& path, const std::vector<std::filesystem::path>& runs,
                                const std::filesystem::path& library, const std::filesystem::path& output,
                                const std::string& extra_general = "", const std::string& extra = "") {
  std::ofstream out(path, std::ios::binary);
  out << "ms_files:\n";
  for (const auto& r : runs) out << "  - " << r.string() << '\n';
  out << "output_directory: " << output.string() << '\n';
  out << "general:\n  random_seed: 11\n  n_threads: 2\n  n_workers: 2\n" << extra_general;
  out << "library:\n  library_file: " << library.string() << "\n  instrument: timsTOF\n";
  out << extra;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::string tail_of(const std::string& text, std::size_t n = 4000) {
  return text.substr(text.size() > n ? text.size() - n : 0);
}

}  // namespace karvost::testing
