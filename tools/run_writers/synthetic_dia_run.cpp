/*
 * Builds a random but repeatable DIA run in memory. make_synthetic_run draws the planted peptides,
 * then the absent ones, lists for each map the planted peptides it shows, and walks cycles and
 * maps in acquisition order to fill the spectra. One generator, seeded from the spec, feeds these
 * steps in turn, so adding or reordering a draw changes what is drawn after it. The run keeps a
 * copy of the spec, from which cycle_of and apex_cycle later turn times into cycle positions.
 */
#include "run_writers/synthetic_dia_run.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "foundation/random.h"

namespace karvost::testing {

namespace {

using foundation::AA_MASSES;
using foundation::MASS_H2O;
using foundation::MASS_PROTON;

double residue_mass(char residue) { return AA_MASSES[static_cast<std::size_t>(residue - 'A' + 1)]; }

// Needs windows wider than 3 m/z: the loop ends only on a fitting draw, and below that width no
// m/z passes the in_window test.
SyntheticPeptide make_peptide(foundation::Rng& rng, const SyntheticRunSpec& spec, float run_end) {
  static constexpr char kInner[] = "ACDEFGHILMNPQSTVWY";
  const double lo = spec.first_window_mz;
  const double hi = spec.first_window_mz + spec.window_width * static_cast<double>(spec.n_windows);
  SyntheticPeptide p;
  // Draw sequences until the precursor falls inside the windows, away from
  // their edges so that its first isotopes stay in the same window.
  for (;;) {
    const auto length = static_cast<std::size_t>(rng.uniform_int(7, 16));
    std::string seq;
    // sizeof - 1 leaves out the terminating NUL. kInner lacks K and R, so they occur only as the
    // last residue, as in a tryptic peptide.
    for (std::size_t i = 0; i + 1 < length; ++i) seq += kInner[rng.below(sizeof(kInner) - 1)];
    seq += rng.below(2) == 0 ? 'K' : 'R';
    double mass = MASS_H2O;
    for (char c : seq) mass += residue_mass(c);
    const int charge = static_cast<int>(rng.uniform_int(2, 3));
    const double mz = (mass + charge * MASS_PROTON) / charge;
    if (mz < lo + 1.0 || mz > hi - 3.0) continue;
    // With the default spec an m/z of 437.2 gives window 1 (37.2 / 25, truncated) and 12.2 within
    // it, which lies between 0.5 and 22.5 and is kept.
    const auto window = static_cast<std::size_t>((mz - lo) / spec.window_width);
    const double in_window = mz - lo - spec.window_width * static_cast<double>(window);
    if (in_window < 0.5 || in_window > spec.window_width - 2.5) continue;
    p.sequence = seq;
    p.charge = charge;
    p.precursor_mz = mz;
    p.window = window;
    // Isotope envelope: Poisson in the number of heavy atoms, about one
    // 13C per 1800 Da.
    const double lambda = mass * 5.5e-4;
    // Each term follows from the one before: P(k) = P(k - 1) * lambda / k. A mass of 1000 gives
    // lambda 0.55 and terms 0.577, 0.317, 0.087 and 0.016, then scaled to sum 1.
    double term = std::exp(-lambda), sum = 0.0;
    std::vector<double> iso;
    for (int k = 0; k < 4; ++k) {
      if (k > 0) term *= lambda / k;
      iso.push_back(term);
      sum += term;
    }
    for (double v : iso) p.isotope_intensities.push_back(static_cast<float>(v / sum));
    break;
  }
  const std::size_t n = p.sequence.size();
  double prefix = 0.0;
  std::vector<double> prefixes;
  for (char c : p.sequence) prefixes.push_back(prefix += residue_mass(c));
  const double total = prefix;
  // i counts residues from 2 to n - 1, so neither single-residue ions nor the whole peptide
  // appear.
  for (std::size_t i = 2; i < n; ++i) {
    p.fragment_mzs.push_back(static_cast<float>(prefixes[i - 1] + MASS_PROTON));
    p.fragment_ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id("b", static_cast<std::int64_t>(i), 1, "noloss")));
  }
  // A y ion is what the prefix leaves over: for n = 7 and i = 2, total - prefixes[4] is the last
  // two residues.
  for (std::size_t i = 2; i < n; ++i) {
    p.fragment_mzs.push_back(static_cast<float>(total - prefixes[n - i - 1] + MASS_H2O + MASS_PROTON));
    p.fragment_ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id("y", static_cast<std::int64_t>(i), 1, "noloss")));
  }
  float top = 0.0f;
  for (std::size_t i = 0; i < p.fragment_mzs.size(); ++i) {
    p.fragment_intensities.push_back(static_cast<float>(rng.uniform(0.05, 1.0)));
    top = std::max(top, p.fragment_intensities.back());
  }
  for (float& v : p.fragment_intensities) v /= top;
  // The run must outlast two margins; the default 300 s gives apexes between 25 and 275 s.
  p.apex_rt = static_cast<float>(rng.uniform(spec.edge_margin, run_end - spec.edge_margin));
  // A Gaussian's full width at half maximum is 2.3548 sigma, so 6 s gives a sigma of 2.55 s.
  p.sigma_rt = spec.fwhm_rt / 2.3548f;
  // Uniform in the logarithm, so low and high abundances are equally represented; min_height must
  // be above 0.
  p.height = static_cast<float>(std::exp(rng.uniform(std::log(spec.min_height), std::log(spec.max_height))));
  return p;
}

struct PlannedPeak {
  float mz;
  float intensity;
};

}  // namespace

// floor, unlike a bare cast, sends a time just before 0 to cycle -1 instead of 0.
std::int64_t SyntheticRun::cycle_of(float rt) const {
  return static_cast<std::int64_t>(std::floor(rt / spec.cycle_time));
}

// With 8 windows and MS1, window 2 is the fourth of 9 maps: an apex at 100 s and 1 s cycles gives
// 100 - 3/9 = 99.67.
double SyntheticRun::apex_cycle(const SyntheticPeptide& peptide) const {
  const double maps = static_cast<double>(spec.n_windows + (spec.with_ms1 ? 1 : 0));
  const double position = static_cast<double>(peptide.window + (spec.with_ms1 ? 1 : 0));
  return static_cast<double>(peptide.apex_rt) / static_cast<double>(spec.cycle_time) - position / maps;
}

SyntheticRun make_synthetic_run(const SyntheticRunSpec& spec) {
  SyntheticRun run;
  run.spec = spec;
  foundation::Rng rng(spec.seed);
  const float run_end = static_cast<float>(spec.n_cycles) * spec.cycle_time;
  for (std::size_t i = 0; i < spec.n_peptides; ++i) run.peptides.push_back(make_peptide(rng, spec, run_end));

  for (std::size_t i = 0; i < spec.n_absent; ++i) {
    run.peptides.push_back(make_peptide(rng, spec, run_end));
    run.peptides.back().planted = false;
  }

  const std::size_t n_maps = spec.n_windows + (spec.with_ms1 ? 1 : 0);
  const std::size_t first_window_map = spec.with_ms1 ? 1 : 0;
  // Per map the planted peptides it shows (MS1: all of them), by apex.
  std::vector<std::vector<std::size_t>> shown(n_maps);
  for (std::size_t j = 0; j < n_maps; ++j) {
    SyntheticMap m;
    const bool ms1 = spec.with_ms1 && j == 0;
    // For the MS1 map this wraps around to a huge value; the ms1 tests below keep it from being
    // used.
    const std::size_t w = j - first_window_map;
    m.level = ms1 ? 1 : 2;
    m.name = ms1 ? std::string("ms1") : "window " + std::to_string(w);
    if (!ms1) {
      m.lower_mz = spec.first_window_mz + spec.window_width * static_cast<double>(w);
      m.upper_mz = m.lower_mz + spec.window_width;
    }
    run.maps.push_back(std::move(m));
    // Stopping at n_peptides leaves out the absent peptides, which sit behind the planted ones.
    for (std::size_t i = 0; i < spec.n_peptides; ++i)
      if (ms1 || run.peptides[i].window == w) shown[j].push_back(i);
    std::stable_sort(shown[j].begin(), shown[j].end(), [&](std::size_t a, std::size_t b) {
      return run.peptides[a].apex_rt < run.peptides[b].apex_rt;
    });
  }
  const float reach = 4.0f * spec.fwhm_rt / 2.3548f;

  std::vector<PlannedPeak> peaks;
  for (std::size_t c = 0; c < spec.n_cycles; ++c) {
    for (std::size_t j = 0; j < n_maps; ++j) {
      SyntheticMap& m = run.maps[j];
      const float rt = (static_cast<float>(c) + static_cast<float>(j) / static_cast<float>(n_maps)) * spec.cycle_time;
      peaks.clear();
      for (std::size_t k = 0; k < spec.noise_peaks; ++k) {
        const auto mz = static_cast<float>(rng.uniform(100.0, 1500.0));
        // Inverse transform of an exponential: a draw of 0.5 gives 0.693 * 300 = 208. Taking 1 - u
        // keeps a draw of 0 away from log(0).
        const auto in = static_cast<float>(-std::log(1.0 - rng.uniform()) * spec.noise_level);
        peaks.push_back({mz, in});
      }
      const auto& ids = shown[j];
      // Binary search for the first peptide still in reach (four sigma); it relies on the sort by
      // apex above.
      auto first = std::lower_bound(ids.begin(), ids.end(), rt - reach, [&](std::size_t i, float v) {
        return run.peptides[i].apex_rt < v;
      });
      for (auto it = first; it != ids.end() && run.peptides[*it].apex_rt <= rt + reach; ++it) {
        const auto& p = run.peptides[*it];
        const float d = (rt - p.apex_rt) / p.sigma_rt;
        if (std::abs(d) > 4.0f) continue;
        const float elution = std::exp(-0.5f * d * d);
        auto planted = [&](double mz, float intensity) {
          // At 2 ppm an m/z of 500 moves by about 0.001. The scatter is 10 % and its floor of 0.2
          // keeps intensities positive.
          const double jitter = 1.0 + rng.normal(0.0, spec.mass_error_ppm) * 1e-6;
          const float scatter = std::max(0.2f, 1.0f + 0.1f * static_cast<float>(rng.normal()));
          peaks.push_back({static_cast<float>(mz * jitter), intensity * elution * scatter});
        };
        if (m.level == 1) {
          for (std::size_t k = 0; k < p.isotope_intensities.size(); ++k)
            planted(p.precursor_mz + static_cast<double>(k) * foundation::DELTA_C12_C13 / p.charge,
                    3.0f * p.height * p.isotope_intensities[k]);
        } else {
          for (std::size_t k = 0; k < p.fragment_mzs.size(); ++k)
            planted(p.fragment_mzs[k], p.height * p.fragment_intensities[k]);
        }
      }
      std::sort(peaks.begin(), peaks.end(), [](const PlannedPeak& a, const PlannedPeak& b) { return a.mz < b.mz; });
      m.rts.push_back(rt);
      for (const auto& pk : peaks) {
        m.mzs.push_back(pk.mz);
        m.ints.push_back(pk.intensity);
      }
      // End offset of this spectrum, one past its last peak; it starts at the previous entry, or
      // at 0 for the first.
      m.last_indices.push_back(static_cast<std::int64_t>(m.mzs.size()));
    }
  }
  return run;
}

}  // namespace karvost::testing
