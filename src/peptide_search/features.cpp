/*
 * Scores peptide candidates against a run's spectra and writes each one's features and fragment
 * rows into its own slot of a preallocated FeatureSlots. parallel_extract checks that no two
 * candidates share a slot, then runs extract_candidate for each on TBB threads without locks.
 * extract_candidate reads dense fragment and precursor blocks, builds a template from the
 * precursor signal and the quadrupole transmission, and uses it to weight the observations. It
 * then drops fragments without signal, computes the feature groups and writes the rows. A
 * candidate that cannot be scored returns early with its valid flag still 0.
 */
#include "peptide_search/features.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "peptide_search/scoring.h"

namespace karvost::peptide_search {

namespace {

// Turns a negative count into 0, so that a buffer sized with it is empty instead of enormous after
// the unsigned conversion. It also turns a negative index into 0 without a word, so indices that
// come from outside have to be range checked before they get here.
std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// Bounds-checked read of a run axis, used for the frame and scan numbers that candidates bring
// along. The sign is tested before the cast, because a negative number cast to size_t would become
// a huge one and the message would lose its meaning.
template <typename T>
const T& checked(std::span<const T> values, std::int64_t i, const char* what) {
  if (i < 0 || static_cast<std::size_t>(i) >= values.size())
    throw IndexError(std::string(what) + " " + std::to_string(i) + " is outside the run's " + what +
                     " axis of length " + std::to_string(values.size()));
  return values[static_cast<std::size_t>(i)];
}

// Stays finite at both ends: for a very negative argument the exponential overflows to infinity
// and the result is 0, and for a very large one it vanishes and the result is 1.
double logistic(double a) { return 1.0 / (1.0 + std::exp(-a)); }

// Transmission of m/z x through a window [lo, hi] with soft edges.
double logistic_rectangle(double lo, double hi, double x) {
  // The edge width is in m/z units. For a window of 500 to 502, a peak at 501 lies five widths
  // from either edge and gets logistic(5) - logistic(-5), about 0.987, while a peak exactly on an
  // edge gets about 0.5. A window whose two edges are equal transmits 0.
  constexpr double EDGE = 0.2;
  return logistic((x - lo) / EDGE) - logistic((x - hi) / EDGE);
}

// Marks a mass error as missing. NaN compares unequal to everything, itself included, so readers
// have to test it with std::isnan.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// All per-fragment arrays are flat with k places per candidate, so fragment fi of slot s is at s *
// k + fi. The buffers start at zero, and valid at 0, which is what a candidate that is not scored
// leaves behind. The sizes are taken from the members n and k, so these must stay declared ahead
// of the arrays.
FeatureSlots::FeatureSlots(std::size_t n_candidates, std::size_t fragments_per_candidate)
    : n(n_candidates),
      k(fragments_per_candidate),
      valid(n, 0),
      precursor_index(n, 0),
      n_aas(n, 0),
      rank(n, 0),
      features(n * N_FEATURE_ROW, 0.0f),
      fragment_precursor_index(n * k, 0),
      fragment_theoretical_mz(n * k, 0.0f),
      fragment_mz(n * k, 0.0f),
      fragment_mz_observed(n * k, 0.0f),
      fragment_height(n * k, 0.0f),
      fragment_intensity(n * k, 0.0f),
      fragment_mass_error(n * k, 0.0f),
      fragment_correlation(n * k, 0.0f),
      fragment_id(n * k, 0) {}

// ---------------------------------------------------------------------------
// Quadrupole model
// ---------------------------------------------------------------------------

std::vector<float> get_quadrupole_transfer_function(std::span<const float> cycle,
                                                    const std::array<std::int64_t, 4>& cycle_shape,
                                                    std::span<const std::int64_t> observations,
                                                    std::span<const std::int64_t> scans,
                                                    std::span<const float> isotope_mzs) {
  // Only the position and scan lengths are needed, since the first axis has length 1 and the last
  // holds the two window edges.
  const std::int64_t positions = cycle_shape[1], n_scans = cycle_shape[2];
  const std::size_t n_obs = observations.size(), n_sc = scans.size();
  // Laid out as (isotope, observation, scan) with the scan running fastest;
  // calculate_template_single and transmission index it the same way.
  std::vector<float> out(isotope_mzs.size() * n_obs * n_sc);
  for (std::size_t o = 0; o < n_obs; ++o) {
    if (observations[o] < 0 || observations[o] >= positions)
      throw IndexError("Observation " + std::to_string(observations[o]) + " is outside the cycle's " +
                       std::to_string(positions) + " positions");
    for (std::size_t s = 0; s < n_sc; ++s) {
      if (scans[s] < 0 || scans[s] >= n_scans)
        throw IndexError("Scan " + std::to_string(scans[s]) + " is outside the cycle's " +
                         std::to_string(n_scans) + " scans");
      // Flat offset of the lower window edge, with the upper one right behind it. With 4 scans,
      // observation 2 and scan 1 give (2 * 4 + 1) * 2 = 18, so the edges are elements 18 and 19.
      // Both numbers were checked above, so the product cannot be negative.
      const std::size_t base = sz((observations[o] * n_scans + scans[s]) * 2);
      const double lo = cycle[base], hi = cycle[base + 1];
      // The isotopes run innermost so that the edges are fetched once per observation and scan,
      // although the isotope is the slowest axis of the output.
      for (std::size_t i = 0; i < isotope_mzs.size(); ++i)
        out[(i * n_obs + o) * n_sc + s] = static_cast<float>(logistic_rectangle(lo, hi, isotope_mzs[i]));
    }
  }
  return out;
}

// Predicts the signal shape (observations, scans, cycles) a fragment should show: the sum over the
// isotopes of the precursor trace times its transmission and its library intensity. The result
// gives the observation weights and the centres at which the fragment peaks are read.
std::vector<float> calculate_template_single(std::span<const float> transfer, std::int64_t n_observations,
                                             std::int64_t q, std::span<const float> precursor_intensity,
                                             std::int64_t s, std::int64_t c,
                                             std::span<const float> isotope_intensities) {
  const std::int64_t n_iso = static_cast<std::int64_t>(isotope_intensities.size());
  std::vector<float> out(sz(n_observations * s * c), 0.0f);
  for (std::int64_t i = 0; i < n_iso; ++i)
    for (std::int64_t o = 0; o < n_observations; ++o)
      for (std::int64_t sc = 0; sc < s; ++sc) {
        // A transfer function with a single scan is applied to every scan row of the block.
        // Without this case the index would run past its isotope and observation whenever s is
        // larger than 1.
        const float t = transfer[sz((i * n_observations + o) * q + (q == 1 ? 0 : sc))];
        const float factor = isotope_intensities[sz(i)] * t;
        // The precursor block has no observation axis, so every observation reuses the same trace
        // and differs from the others only through its transmission.
        const float* p = precursor_intensity.data() + sz((i * s + sc) * c);
        float* dst = out.data() + sz((o * s + sc) * c);
        for (std::int64_t cy = 0; cy < c; ++cy) dst[cy] += p[cy] * factor;
      }
  return out;
}

// ---------------------------------------------------------------------------
// Fragment-level features
// ---------------------------------------------------------------------------

namespace {

// The two codes are positions in FRAGMENT_TYPES. If that table were reordered, b and y ions would
// be swapped in the series and overlap features without any error at run time, so the build stops
// instead.
static_assert(foundation::FRAGMENT_TYPES[B_ION_TYPE_CODE] == "b" && foundation::FRAGMENT_TYPES[Y_ION_TYPE_CODE] == "y");

// Each fragment's share of the library intensity.
std::vector<float> library_shares(std::span<const float> library_intensity, std::int64_t n_fragments) {
  // The sum is kept in double and narrowed only after the division. Library intensities of 2 and 6
  // become shares of 0.25 and 0.75.
  double total = 0;
  for (float v : library_intensity) total += v;
  std::vector<float> shares(sz(n_fragments));
  for (std::int64_t i = 0; i < n_fragments; ++i)
    shares[sz(i)] = static_cast<float>(library_intensity[sz(i)] / total);
  return shares;
}

// The quantification profile (fragments, cycles): with `quant_all` the
// frame profiles summed over the observations, otherwise the frame profile
// of the most important observation (the first on ties); then centred
// (center_envelope_1d).
std::vector<float> quantification_profile(const FragmentFeatureInput& in, bool quant_all) {
  const std::int64_t n_fragments = in.n_fragments, n_observations = in.n_observations, n_cycles = in.n_cycles;
  std::vector<float> profile(sz(n_fragments * n_cycles), 0.0f);
  // Summing takes in every observation alike, whatever its importance. The other branch reads one
  // observation alone, so the importances affect the profile only through that choice.
  if (quant_all) {
    for (std::int64_t i = 0; i < n_fragments; ++i)
      for (std::int64_t obs = 0; obs < n_observations; ++obs)
        for (std::int64_t cy = 0; cy < n_cycles; ++cy)
          profile[sz(i * n_cycles + cy)] += in.frame_profiles[sz((i * n_observations + obs) * n_cycles + cy)];
  } else {
    std::int64_t best = 0;
    for (std::int64_t obs = 1; obs < n_observations; ++obs)
      if (in.importance[sz(obs)] > in.importance[sz(best)]) best = obs;
    for (std::int64_t i = 0; i < n_fragments; ++i)
      for (std::int64_t cy = 0; cy < n_cycles; ++cy)
        profile[sz(i * n_cycles + cy)] = in.frame_profiles[sz((i * n_observations + best) * n_cycles + cy)];
  }
  // Works on the buffer in place, after the observations have been summed or chosen, so that both
  // branches hand window_areas a profile treated in the same way.
  center_envelope_1d(profile, n_fragments, n_cycles);
  return profile;
}

// Per fragment, over the quantification window of 2w + 1 cycles around the
// middle cycle (w = min(cycles / 2 - 1, quant_window)): the trapezoid area
// of its profile over the frame RTs, scaled by w (the quantity the report
// and the classifier use as the fragment intensity), and the sum of its
// profile.
struct WindowAreas {
  std::vector<float> area, observed_intensity;
};

WindowAreas window_areas(const std::vector<float>& profile, std::span<const float> frame_rts,
                         std::int64_t n_fragments, std::int64_t n_cycles, std::int64_t quant_window) {
  // With 9 cycles and a quant_window of 3, w is 3, the middle is 4 and cycles 1 to 7 are used. The
  // cap at half the cycles minus one keeps the window inside short profiles: 4 cycles give w = 1
  // and cycles 1 to 3. With 2 or 3 cycles w is 0, so a single cycle enters the sum and the area is
  // 0; with 1 cycle w is -1 and the loop does not run.
  const std::int64_t w = std::min(n_cycles / 2 - 1, quant_window);
  const std::int64_t mid = n_cycles / 2;
  const std::int64_t lo = mid - w;
  const std::int64_t hi = std::min<std::int64_t>(mid + w + 1, n_cycles);  // exclusive
  WindowAreas out;
  out.area.assign(sz(n_fragments), 0.0f);
  out.observed_intensity.assign(sz(n_fragments), 0.0f);
  for (std::int64_t i = 0; i < n_fragments; ++i) {
    const float* p = profile.data() + sz(i * n_cycles);
    double a = 0, total = 0;
    for (std::int64_t k = lo; k < hi; ++k) {
      total += p[k];
      // A trapezoid needs the next cycle both inside the window and among the frame RTs, so the
      // last cycle adds to the sum but starts no trapezoid. The first operand is widened so that
      // the addition is done in double.
      if (k + 1 < hi && k + 1 < static_cast<std::int64_t>(frame_rts.size()))
        a += (static_cast<double>(p[k]) + p[k + 1]) * (frame_rts[sz(k + 1)] - frame_rts[sz(k)]) * 0.5;
    }
    // For a profile of 0, 2, 4, 2, 0 at RT steps of 1 and w = 2, the trapezoids 1 + 3 + 3 + 1 make
    // 8 and the stored area is 16. Areas from windows of different widths are therefore not on one
    // scale.
    out.area[sz(i)] = static_cast<float>(a) * static_cast<float>(w);
    out.observed_intensity[sz(i)] = static_cast<float>(total);
  }
  return out;
}

// Per fragment, its observed m/z and height: the centre-weighted means of
// its m/z and intensity layers around the template's expected centre in
// each observation (the same centres for every fragment), averaged over the
// observations where its height is positive, weighted by their importance.
struct ObservedPeaks {
  std::vector<float> mz, height;
  bool any_height = false;  // some fragment has a positive height in some observation
};

ObservedPeaks observed_peaks(const FragmentFeatureInput& in) {
  const std::int64_t n_fragments = in.n_fragments, n_observations = in.n_observations;
  // The centres come from the template, not from each fragment's own maximum, so an interfering
  // peak elsewhere in the block cannot pull a fragment's reading towards it. There is one row and
  // one column centre per observation.
  auto [row_c, col_c] = weighted_center_of_mass_1d(in.template_stack, n_observations, in.n_scans, in.n_cycles);
  const auto row_centers = tile<float>(row_c, n_fragments);
  const auto column_centers = tile<float>(col_c, n_fragments);
  const auto obs_mz = weighted_center_mean_2d(in.mz_stack, n_fragments, n_observations, in.n_scans, in.n_cycles,
                                              row_centers, column_centers);
  const auto obs_height = weighted_center_mean_2d(in.intensity_stack, n_fragments, n_observations, in.n_scans,
                                                  in.n_cycles, row_centers, column_centers);

  ObservedPeaks out;
  // Weights have the layout (fragments, observations) and stay 0 where the height is not positive,
  // so an observation in which the fragment was not seen does not drag its m/z towards 0.
  std::vector<float> weights(sz(n_fragments * n_observations), 0.0f);
  for (std::int64_t i = 0; i < n_fragments; ++i) {
    double total = 0;
    for (std::int64_t obs = 0; obs < n_observations; ++obs)
      if (obs_height[sz(i * n_observations + obs)] > 0) {
        total += in.importance[sz(obs)];
        out.any_height = true;
      }
    // The importances are rescaled over the observations that saw the fragment. With importances
    // 0.6, 0.3 and 0.1 and heights in the first and third only, the total is 0.7 and the weights
    // are about 0.857, 0 and 0.143. The epsilon keeps the division defined when those importances
    // are all 0.
    for (std::int64_t obs = 0; obs < n_observations; ++obs)
      if (obs_height[sz(i * n_observations + obs)] > 0)
        weights[sz(i * n_observations + obs)] = static_cast<float>(in.importance[sz(obs)] / (total + foundation::EPSILON));
  }
  out.mz = weighted_mean_a1(obs_mz, weights, n_fragments, n_observations);
  out.height = weighted_mean_a1(obs_height, weights, n_fragments, n_observations);
  return out;
}

// The share of the n fragments whose value is above 0.
float share_above_zero(const std::vector<float>& values, std::int64_t n_fragments) {
  // The count runs over the values and the divisor is the fragment number, so the vector should
  // hold one value per fragment: three positive ones out of four give 0.75. A NaN fails the
  // comparison and is not counted.
  std::size_t above = 0;
  for (float x : values)
    if (x > 0) ++above;
  return n_fragments > 0 ? static_cast<float>(above) / static_cast<float>(n_fragments) : 0.0f;
}

// Each fragment's mass error (ppm of its library m/z) and their mean and
// mean absolute value. A fragment without an observed m/z has no mass
// error: it is marked missing (NaN) rather than given -1e6 ppm, so that it
// never reaches mass calibration, and the means skip it.
void add_mass_errors(std::span<const float> library_mz, std::int64_t n_fragments, FragmentFeatures& out) {
  out.mass_error.assign(sz(n_fragments), NaN);
  double error_sum = 0, abs_error_sum = 0;
  std::size_t n_errors = 0;
  for (std::int64_t i = 0; i < n_fragments; ++i) {
    // Written as a negated comparison so that a NaN m/z is skipped along with 0.
    if (!(out.mz_observed[sz(i)] > 0)) continue;
    const float lib = library_mz[sz(i)];
    // Positive when the observed m/z is above the library's: 500.005 against 500 is about +10 ppm.
    const float e = (out.mz_observed[sz(i)] - lib) / lib * 1e6f;
    out.mass_error[sz(i)] = e;
    error_sum += e;
    abs_error_sum += std::fabs(e);
    ++n_errors;
  }
  // With no measured fragment both means keep the values FragmentFeatures starts with, and no
  // division by 0 takes place.
  if (n_errors > 0) {
    out.mean_ms2_mass_error = static_cast<float>(error_sum / static_cast<double>(n_errors));
    out.abs_mean_ms2_mass_error = static_cast<float>(abs_error_sum / static_cast<double>(n_errors));
  }
}

// The b ions reaching past the lowest y number and the y ions below the
// highest b number: fragments whose assignment is ambiguous. Their count,
// mean area and mean mass error, where both b and y ions are present (0, 0,
// 0 otherwise; NO_OVERLAP_MASS_ERROR for the mass error where none
// overlaps).
void add_ion_overlap(std::span<const std::int32_t> fragment_ids, const std::vector<float>& area,
                     FragmentFeatures& out) {
  const std::size_t n_fragments = area.size();
  // Two passes are needed, because whether an ion overlaps depends on the highest b and lowest y
  // number of the whole set. The decoded types and numbers are kept so that the second pass need
  // not parse the ids again.
  std::vector<std::uint32_t> types(n_fragments), numbers(n_fragments);
  bool has_b = false, has_y = false;
  std::uint32_t max_b = 0, min_y = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < n_fragments; ++i) {
    const auto fields = foundation::parse_fragment_id(static_cast<std::uint32_t>(fragment_ids[i]));
    types[i] = fields.type;
    numbers[i] = fields.number;
    if (fields.type == B_ION_TYPE_CODE) {
      has_b = true;
      max_b = std::max(max_b, fields.number);
    } else if (fields.type == Y_ION_TYPE_CODE) {
      has_y = true;
      min_y = std::min(min_y, fields.number);
    }
  }
  if (!has_b || !has_y) return;
  std::size_t n_overlap = 0, n_overlap_errors = 0;
  double overlap_area = 0, overlap_error = 0;
  for (std::size_t i = 0; i < n_fragments; ++i) {
    // Both comparisons are strict. With b3, b7, y4 and y9 the highest b is 7 and the lowest y is
    // 4, so y4 and b7 overlap while b3 and y9 do not, giving a count of 2.
    const bool overlapping = (types[i] == Y_ION_TYPE_CODE && numbers[i] < max_b) ||
                             (types[i] == B_ION_TYPE_CODE && numbers[i] > min_y);
    if (!overlapping) continue;
    ++n_overlap;
    overlap_area += area[i];
    // The mean area is over all overlapping ions but the mean error only over those with a
    // measured m/z, hence the two counters. The vector read here is filled by add_mass_errors,
    // which must have run before.
    if (!std::isnan(out.mass_error[i])) {
      overlap_error += out.mass_error[i];
      ++n_overlap_errors;
    }
  }
  out.n_overlapping = static_cast<float>(n_overlap);
  out.mean_overlapping_intensity =
      n_overlap > 0 ? static_cast<float>(overlap_area / static_cast<double>(n_overlap)) : 0.0f;
  out.mean_overlapping_mass_error = n_overlap_errors > 0
                                        ? static_cast<float>(overlap_error / static_cast<double>(n_overlap_errors))
                                        : NO_OVERLAP_MASS_ERROR;
}

}  // namespace

// Combines the helpers above for one candidate whose fragments without signal are already removed.
// The order matters: the observed m/z must be in the result before the mass errors are computed,
// and the mass errors before the ion overlap.
FragmentFeatures fragment_features(const FragmentFeatureInput& in, std::int64_t quant_window, bool quant_all) {
  const std::int64_t n_fragments = in.n_fragments;
  FragmentFeatures out;
  const std::vector<float> shares = library_shares(in.library_intensity, n_fragments);
  const std::vector<float> profile = quantification_profile(in, quant_all);
  WindowAreas window = window_areas(profile, in.frame_rts, n_fragments, in.n_cycles, quant_window);
  ObservedPeaks peaks = observed_peaks(in);
  out.mz_observed = std::move(peaks.mz);
  out.height = std::move(peaks.height);
  // Copied rather than moved, since the areas are still needed below for the correlation, the area
  // fraction and the overlap.
  out.intensity = window.area;

  // Without a positive height in any observation there is nothing to correlate, and both
  // correlations keep their initial values. Only the vectors were moved out of peaks, so its flag
  // can still be read.
  if (peaks.any_height) {
    out.intensity_correlation = get_pearson_correlation(window.area, shares);
    out.height_correlation = get_pearson_correlation(out.height, shares);
  }
  // This fraction uses the plain sum over the window, whereas area_fraction uses the scaled area.
  // They can differ: with 3 cycles w is 0, so each area is 0 although the middle cycle may hold
  // signal.
  out.intensity_fraction = share_above_zero(window.observed_intensity, n_fragments);
  out.height_fraction = share_above_zero(out.height, n_fragments);
  out.area_fraction = share_above_zero(window.area, n_fragments);
  out.mz_fraction = share_above_zero(out.mz_observed, n_fragments);
  add_mass_errors(in.library_mz, n_fragments, out);

  // The number of cycles of the template, not the number of observations:
  // the classifier was trained on this count under this name.
  out.n_observations = static_cast<float>(in.n_cycles);
  // The importances handed over by extract_candidate are shares that add up to about 1, so the
  // mean is about one over the number of observations, for example 0.5 for two.
  double importance_sum = 0;
  for (float v : in.importance) importance_sum += v;
  out.mean_observation_score =
      in.n_observations > 0 ? static_cast<float>(importance_sum / static_cast<double>(in.n_observations)) : 0.0f;

  add_ion_overlap(in.fragment_ids, window.area, out);
  return out;
}

// ---------------------------------------------------------------------------
// Per-candidate kernel
// ---------------------------------------------------------------------------

namespace {

// The candidate's isotopes: the first top-k library intensities and their
// m/z, mz + k x 13C spacing / charge.
struct CandidateIsotopes {
  std::vector<float> intensity;
  std::vector<float> mz;
};

CandidateIsotopes candidate_isotopes(const CandidateTuple& cand, std::size_t top_k_isotopes) {
  CandidateIsotopes iso;
  const std::size_t n_iso = std::min(cand.isotope_intensities.size(), top_k_isotopes);
  // An empty result tells extract_candidate to leave the slot unscored. The charge test also
  // guards the division below.
  if (n_iso == 0 || cand.charge == 0) return iso;
  iso.intensity.assign(cand.isotope_intensities.begin(), cand.isotope_intensities.begin() + n_iso);
  iso.mz.resize(n_iso);
  // Isotope k lies k spacings above the monoisotopic m/z, divided by the charge, so at charge 2
  // neighbours are half a spacing apart. The sum is formed in double and narrowed at the end,
  // which keeps rounding small against a ppm tolerance.
  for (std::size_t k = 0; k < n_iso; ++k)
    iso.mz[k] = static_cast<float>(static_cast<double>(cand.mz) +
                                   static_cast<double>(k) * foundation::DELTA_C12_C13 / cand.charge);
  return iso;
}

// The fragments that take part: without shared ions when asked, then the
// top k.
foundation::FragmentContainer candidate_fragments(const CandidateTuple& cand, const ExtractorParams& params) {
  // The library values are copied because the filters below remove entries, while the candidate
  // only views data that other candidates may share.
  foundation::FragmentContainer frags;
  frags.theoretical_mzs.assign(cand.theoretical_fragment_mzs.begin(), cand.theoretical_fragment_mzs.end());
  frags.mzs.assign(cand.fragment_mzs.begin(), cand.fragment_mzs.end());
  frags.intensities.assign(cand.fragment_intensities.begin(), cand.fragment_intensities.end());
  frags.fragment_ids.assign(cand.fragment_ids.begin(), cand.fragment_ids.end());
  frags.cardinalities.assign(cand.fragment_cardinalities.begin(), cand.fragment_cardinalities.end());
  frags.precursor_n_aas = cand.n_aas;
  // Shared ions go before the top k are chosen. In the other order they could take up places among
  // the k and be removed afterwards, leaving fewer fragments than the candidate could offer.
  if (params.exclude_shared_ions) frags.filter_by_cardinality(1);
  frags.filter_top_k(params.top_k_fragments);
  return frags;
}

// The candidate's frame and scan rectangle.
struct CandidateLimits {
  Limits frames;
  Limits scans;
};

DenseXicStack fragment_stack(const SpectraMaps& spectra, const ExtractorParams& params, const CandidateLimits& lim,
                             std::span<const float> fragment_mzs, std::span<const float> iso_mz) {
  const RunGeometry& geo = params.geometry;
  // Dereferencing the two iterators requires at least one isotope; extract_candidate returns
  // before this call when there is none.
  const auto [iso_lo, iso_hi] = std::minmax_element(iso_mz.begin(), iso_mz.end());
  // The isotope range is widened by delta_mz on both sides to select the quadrupole windows. With
  // isotopes from 500 to 501 and a delta_mz of 0.1, the range is 499.9 to 501.1.
  const QuadrupoleRange quad{*iso_lo - params.delta_mz, *iso_hi + params.delta_mz};
  return geo.has_mobility ? get_tims_dense(spectra, geo, lim.frames, fragment_mzs, params.fragment_mz_tolerance, quad,
                                           lim.scans)
                          : get_dense(spectra, geo, lim.frames, fragment_mzs, params.fragment_mz_tolerance, quad);
}

// Precursor intensities and m/z (2, I, S, C), window axis folded. A run
// without MS1 has no precursor block: it stays zero, so the MS1 features
// are 0 and every observation weighs the same.
std::vector<float> precursor_stack(const SpectraMaps& spectra, const ExtractorParams& params,
                                   const CandidateLimits& lim, std::span<const float> iso_mz, std::int64_t S,
                                   std::int64_t C) {
  const RunGeometry& geo = params.geometry;
  const std::size_t n_iso = iso_mz.size();
  // Layer 0 holds the intensities and layer 1 the m/z values, each as (isotopes, scans, cycles).
  // The template is built from the first half of this buffer alone.
  std::vector<float> prec(2 * n_iso * sz(S * C), 0.0f);
  if (!geo.has_ms1) return prec;
  const QuadrupoleRange ms1{};
  const DenseXicStack p =
      geo.has_mobility
          ? get_tims_dense(spectra, geo, lim.frames, iso_mz, params.precursor_mz_tolerance, ms1, lim.scans)
          : get_dense(spectra, geo, lim.frames, iso_mz, params.precursor_mz_tolerance, ms1);
  const DenseXicStack agg = aggregate_dense_precursors(p);
  // The template is computed by walking both blocks with one set of scan and cycle offsets, so a
  // precursor block of another shape would be read at the wrong places. It is refused here
  // instead.
  if (agg.n_scan != S || agg.n_cycle != C)
    throw ValueError("Precursor block of shape (" + std::to_string(agg.n_scan) + ", " + std::to_string(agg.n_cycle) +
                     ") does not match the fragment block (" + std::to_string(S) + ", " + std::to_string(C) + ")");
  for (int layer = 0; layer < 2; ++layer)
    for (std::size_t i = 0; i < n_iso; ++i)
      for (std::int64_t sc = 0; sc < S; ++sc) {
        const float* row = agg.row(layer, static_cast<std::int64_t>(i), 0, sc);
        std::copy(row, row + C,
                  prec.begin() + static_cast<std::ptrdiff_t>(((layer * n_iso + i) * sz(S) + sz(sc)) * sz(C)));
      }
  return prec;
}

// The quadrupole transfer (I, O, Q) over the candidate's Q scans, and its
// mean over the isotopes as the transmission mask (O, Q).
struct Transmission {
  std::vector<float> transfer;
  std::vector<float> mask;
  std::int64_t q = 0;
};

Transmission transmission(const ExtractorParams& params, const CandidateTuple& cand,
                          std::span<const std::int64_t> observations, std::span<const float> iso_mz,
                          std::int64_t S) {
  std::vector<std::int64_t> scans;
  // The stop scan is exclusive, and the wider loop variable keeps the comparison signed.
  for (std::int64_t sc = cand.scan_start; sc < static_cast<std::int64_t>(cand.scan_stop); ++sc) scans.push_back(sc);
  const std::int64_t Q = static_cast<std::int64_t>(scans.size());
  // One scan is allowed beside an exact match because it can stand for every scan row: the
  // template and the fragment weighting both read entry 0 when Q is 1. Any other length would have
  // no defined pairing with the rows.
  if (Q != 1 && Q != S)
    throw ValueError("Candidate scan range of " + std::to_string(Q) + " scans does not match the fragment block's " +
                     std::to_string(S) + " scans");
  Transmission t;
  t.q = Q;
  t.transfer = get_quadrupole_transfer_function(params.cycle, params.cycle_shape, observations, scans, iso_mz);
  const auto O = static_cast<std::int64_t>(observations.size());
  const std::size_t n_iso = iso_mz.size();
  t.mask.assign(sz(O * Q), 0.0f);
  // The mask is a plain mean, in contrast to the template, which weights each isotope by its
  // library intensity. Transfers of 0.9, 0.6 and 0.3 give a mask of 0.6.
  for (std::int64_t o = 0; o < O; ++o)
    for (std::int64_t q = 0; q < Q; ++q) {
      double sum = 0;
      for (std::size_t i = 0; i < n_iso; ++i) sum += t.transfer[sz((static_cast<std::int64_t>(i) * O + o) * Q + q)];
      t.mask[sz(o * Q + q)] = static_cast<float>(sum / static_cast<double>(n_iso));
    }
  return t;
}

// Each observation's share of the template's total; equal shares when the
// template is empty.
std::vector<float> observation_importance(std::span<const float> templ, std::int64_t O, std::int64_t S,
                                          std::int64_t C) {
  std::vector<float> importance(sz(O), 0.0f);
  double total = 0;
  std::vector<double> per(sz(O), 0.0);
  for (std::int64_t o = 0; o < O; ++o) {
    for (std::int64_t k = 0; k < S * C; ++k) per[sz(o)] += templ[sz(o * S * C + k)];
    total += per[sz(o)];
  }
  // Template sums of 30 and 10 give importances of 0.75 and 0.25. A total of exactly 0, as the
  // zero block of a run without MS1 produces, would divide by zero, so each observation gets 1 /
  // O.
  for (std::int64_t o = 0; o < O; ++o)
    importance[sz(o)] = total == 0 ? 1.0f / static_cast<float>(O) : static_cast<float>(per[sz(o)] / total);
  return importance;
}

// The transmission-weighted fragment intensities and the m/z layer, (F, O,
// S, C) each, of the fragments with signal only.
struct WeightedFragments {
  std::vector<float> intensity;
  std::vector<float> mz;
  std::vector<bool> keep;  // per input fragment
  std::size_t n_keep = 0;
  std::size_t block = 0;  // O x S x C
};

WeightedFragments weight_fragments(const DenseXicStack& frag_stack, const Transmission& t, std::int64_t F0) {
  const std::int64_t O = frag_stack.n_window, S = frag_stack.n_scan, C = frag_stack.n_cycle, Q = t.q;
  WeightedFragments w;
  w.block = sz(O * S * C);
  const std::size_t block = w.block;
  w.intensity.resize(sz(F0) * block);
  w.mz.resize(sz(F0) * block);
  w.keep.assign(sz(F0), false);
  for (std::int64_t fi = 0; fi < F0; ++fi) {
    double total = 0;
    for (std::int64_t o = 0; o < O; ++o)
      for (std::int64_t sc = 0; sc < S; ++sc) {
        // A single-scan mask is applied to every scan row, as in the template.
        const float m = t.mask[sz(o * Q + (Q == 1 ? 0 : sc))];
        const float* in_i = frag_stack.row(0, fi, o, sc);
        const float* in_m = frag_stack.row(1, fi, o, sc);
        float* out_i = w.intensity.data() + sz(fi) * block + sz((o * S + sc) * C);
        float* out_m = w.mz.data() + sz(fi) * block + sz((o * S + sc) * C);
        // Only the intensities are scaled by the transmission. The m/z values are measurements,
        // and scaling them would shift every observed mass.
        for (std::int64_t cy = 0; cy < C; ++cy) {
          out_i[cy] = in_i[cy] * m;
          out_m[cy] = in_m[cy];
          total += out_i[cy];
        }
      }
    // Whether a fragment is kept depends on its weighted signal, so peaks that lie only where the
    // mask is 0 do not save it.
    if (total > 0) {
      w.keep[sz(fi)] = true;
      ++w.n_keep;
    }
  }
  return w;
}

// Drops the rows of the fragments without signal, keeping the order.
void compact_fragments(WeightedFragments& w) {
  // Runs in place: the target row is never behind the source row in the file order, only at or
  // before it, so no row is overwritten before it has been read. With rows 0, 2 and 3 kept, row 2
  // moves to 1 and row 3 to 2. The surplus at the end is then cut off.
  const std::size_t block = w.block;
  std::size_t dst = 0;
  for (std::size_t fi = 0; fi < w.keep.size(); ++fi) {
    if (!w.keep[fi]) continue;
    if (dst != fi) {
      std::copy_n(w.intensity.begin() + static_cast<std::ptrdiff_t>(fi * block), block,
                  w.intensity.begin() + static_cast<std::ptrdiff_t>(dst * block));
      std::copy_n(w.mz.begin() + static_cast<std::ptrdiff_t>(fi * block), block,
                  w.mz.begin() + static_cast<std::ptrdiff_t>(dst * block));
    }
    ++dst;
  }
  w.intensity.resize(w.n_keep * block);
  w.mz.resize(w.n_keep * block);
}

// Frame profiles (F, O, C): summed over scans. On plain data the two scan
// rows are the same row, so the profile holds it twice; the feature values
// were defined on that sum.
std::vector<float> frame_profiles_of(const WeightedFragments& w, std::int64_t F, std::int64_t O, std::int64_t S,
                                     std::int64_t C) {
  std::vector<float> frame_profiles(sz(F * O * C), 0.0f);
  for (std::int64_t fi = 0; fi < F; ++fi)
    for (std::int64_t o = 0; o < O; ++o)
      for (std::int64_t sc = 0; sc < S; ++sc) {
        const float* src = w.intensity.data() + sz(fi) * w.block + sz((o * S + sc) * C);
        float* dst = frame_profiles.data() + sz((fi * O + o) * C);
        for (std::int64_t cy = 0; cy < C; ++cy) dst[cy] += src[cy];
      }
  return frame_profiles;
}

// Where the candidate lies in the run: the retention time of every cycle of
// its frames, its widths, and the observed retention time and mobility.
struct CandidatePosition {
  std::vector<float> frame_rts;
  float base_width_rt = 0, rt_observed = 0, mobility_observed = 0, base_width_mobility = 0;
};

CandidatePosition candidate_position(const CandidateTuple& cand, const RunGeometry& geo) {
  CandidatePosition p;
  // A cycle length of 0 would keep the loop below from advancing, so at least 1 is used.
  const std::int64_t cycle_length = std::max<std::int64_t>(geo.cycle_length, 1);
  // Takes the first frame of each cycle as its retention time. Frames 40 to 60 (exclusive) with a
  // cycle length of 5 give the times of frames 40, 45, 50 and 55.
  for (std::int64_t fr = cand.frame_start; fr < static_cast<std::int64_t>(cand.frame_stop); fr += cycle_length)
    p.frame_rts.push_back(checked(geo.rts, fr, "frame"));
  // The stop frame is exclusive, so the last frame inside is one before it; reading the stop
  // itself could leave the axis for a candidate at the end of the run.
  p.base_width_rt = checked(geo.rts, static_cast<std::int64_t>(cand.frame_stop) - 1, "frame") -
                    checked(geo.rts, cand.frame_start, "frame");
  p.rt_observed = checked(geo.rts, cand.frame_center, "frame");
  p.mobility_observed = checked(geo.mobilities, cand.scan_center, "scan");
  // The start minus the end, the reverse of the RT width: this is positive when mobility falls as
  // the scan number rises. The mobility axis is read on runs without ion mobility too, so the
  // geometry must supply one that covers the candidate's scans.
  p.base_width_mobility = checked(geo.mobilities, cand.scan_start, "scan") -
                          checked(geo.mobilities, static_cast<std::int64_t>(cand.scan_stop) - 1, "scan");
  return p;
}

// Scan profiles (F, O, S) and the mobility correlations on ion-mobility
// runs; elsewhere a (F, 1, 1) profile of zeros and no correlations.
struct MobilityFeatures {
  MobilityCorrelation correlation;
  std::vector<float> scan_profiles;
  std::int64_t scan_profile_len = 1;
};

MobilityFeatures mobility_features(const WeightedFragments& w, std::span<const float> templ,
                                   std::span<const float> importance, std::span<const float> library_intensity,
                                   bool has_mobility, std::int64_t F, std::int64_t O, std::int64_t S,
                                   std::int64_t C) {
  MobilityFeatures m;
  if (!has_mobility) {
    m.scan_profiles.assign(sz(F), 0.0f);
    return m;
  }
  // The length travels with the profiles into profile_features, so the two must be changed
  // together.
  m.scan_profile_len = S;
  std::vector<float> raw(sz(F * O * S), 0.0f);
  for (std::int64_t fi = 0; fi < F; ++fi)
    for (std::int64_t o = 0; o < O; ++o)
      for (std::int64_t sc = 0; sc < S; ++sc) {
        const float* src = w.intensity.data() + sz(fi) * w.block + sz((o * S + sc) * C);
        double sum = 0;
        for (std::int64_t cy = 0; cy < C; ++cy) sum += src[cy];
        raw[sz((fi * O + o) * S + sc)] = static_cast<float>(sum);
      }
  // The envelope step is applied to the fragments here and to the template below, so that the
  // correlation compares curves that were shaped in the same way.
  m.scan_profiles = or_envelope_2d(raw, F, O, S);
  std::vector<float> templ_scan(sz(O * S), 0.0f);
  for (std::int64_t o = 0; o < O; ++o)
    for (std::int64_t sc = 0; sc < S; ++sc) {
      double sum = 0;
      for (std::int64_t cy = 0; cy < C; ++cy) sum += templ[sz((o * S + sc) * C + cy)];
      templ_scan[sz(o * S + sc)] = static_cast<float>(sum);
    }
  const auto templ_env = or_envelope_1d(templ_scan, O, S);
  m.correlation = fragment_mobility_correlation(m.scan_profiles, F, O, S, templ_env, importance, library_intensity);
  return m;
}

// Ion type and number of every fragment, and the type profile code.
struct FragmentTypes {
  std::vector<std::uint32_t> types, numbers, type_profile;
};

FragmentTypes fragment_types(std::span<const std::int32_t> fragment_ids) {
  const std::size_t F = fragment_ids.size();
  FragmentTypes t;
  t.types.resize(F);
  t.numbers.resize(F);
  t.type_profile.resize(F);
  for (std::size_t fi = 0; fi < F; ++fi) {
    const auto fields = foundation::parse_fragment_id(static_cast<std::uint32_t>(fragment_ids[fi]));
    t.types[fi] = fields.type;
    t.numbers[fi] = fields.number;
    // Every type other than b gets the y code in the profile, whereas types keeps the parsed type
    // for the features that tell them apart.
    t.type_profile[fi] = fields.type == B_ION_TYPE_CODE ? TYPE_B : TYPE_Y;
  }
  return t;
}

void write_fragment_rows(FeatureSlots& slots, std::size_t slot, const CandidateTuple& cand,
                         const foundation::FragmentContainer& frags, const FragmentFeatures& ff,
                         const ProfileFeatures& pf) {
  for (std::size_t fi = 0; fi < frags.size(); ++fi) {
    // With 12 places per slot, fragment 3 of slot 2 goes to row 27. The container, ff and pf must
    // list the same fragments in the same order, and their number must not exceed slots.k, or the
    // rows would run into the next slot. Places beyond the last fragment keep a theoretical m/z of
    // 0, by which collect_fragments leaves them out.
    const std::size_t r = slot * slots.k + fi;
    slots.fragment_precursor_index[r] = cand.precursor_index;
    slots.fragment_theoretical_mz[r] = frags.theoretical_mzs[fi];
    slots.fragment_mz[r] = frags.mzs[fi];
    slots.fragment_mz_observed[r] = ff.mz_observed[fi];
    slots.fragment_height[r] = ff.height[fi];
    slots.fragment_intensity[r] = ff.intensity[fi];
    slots.fragment_mass_error[r] = ff.mass_error[fi];
    slots.fragment_correlation[r] = pf.fragment_frame_correlations[fi];
    slots.fragment_id[r] = frags.fragment_ids[fi];
  }
}

// The feature row, in the order of FEATURE_COLUMNS then ADDITIONAL_FEATURES.
void write_feature_row(std::span<float> out, const CandidatePosition& pos, const PrecursorFeatures& ms1,
                       const FragmentFeatures& ff, float f_masked, const MobilityCorrelation& mob,
                       const ProfileFeatures& pf, const AdditionalFeatures& add) {
  // Values are matched to column names by position alone. Two swapped entries would still compile
  // and would feed the classifier the wrong features, so a change here needs the same change in
  // the name lists.
  const float row[N_FEATURE_ROW] = {
      pos.base_width_mobility, pos.base_width_rt, pos.rt_observed, pos.mobility_observed,
      ms1.mono_ms1_intensity, ms1.top_ms1_intensity, ms1.sum_ms1_intensity, ms1.weighted_ms1_intensity,
      ms1.weighted_mass_deviation, ms1.abs_weighted_mass_deviation, ms1.mz_observed,
      ms1.mono_ms1_height, ms1.top_ms1_height, ms1.sum_ms1_height, ms1.weighted_ms1_height,
      ms1.isotope_intensity_correlation, ms1.isotope_height_correlation,
      ff.n_observations, ff.intensity_correlation, ff.height_correlation,
      ff.intensity_fraction, ff.height_fraction, ff.area_fraction, ff.mz_fraction,
      ff.mean_observation_score, f_masked,
      mob.fragment_scan_correlation, mob.template_scan_correlation,
      pf.fragment_frame_correlation, pf.top3_frame_correlation, pf.template_frame_correlation,
      pf.top3_b_ion_correlation, pf.n_b_ions, pf.top3_y_ion_correlation, pf.n_y_ions,
      pf.cycle_fwhm, pf.mobility_fwhm, pf.delta_frame_peak,
      ff.mean_ms2_mass_error, ff.abs_mean_ms2_mass_error,
      ff.n_overlapping, ff.mean_overlapping_intensity, ff.mean_overlapping_mass_error,
      add.ms2_mean_intensity_correlation, add.ms2_median_correlation, add.ms2_correlation_std,
      add.n_fragments_over_95, add.n_fragments_over_90, add.n_fragments_over_80, add.n_fragments_over_50,
      add.n_fragments_over_0,
      add.hyperscore_intensity, add.hyperscore_theoretical_intensity, add.hyperscore_inverse_mass_error,
      add.log10_b_ion_intensity, add.log10_y_ion_intensity,
      add.longest_b_series, add.longest_y_series,
  };
  static_assert(sizeof(row) / sizeof(row[0]) == N_FEATURE_ROW);
  std::copy(std::begin(row), std::end(row), out.begin());
}

}  // namespace

void extract_candidate(const SpectraMaps& spectra, const CandidateTuple& cand, const ExtractorParams& params,
                       FeatureSlots& slots) {
  const std::size_t slot = cand.output_slot;
  if (slot >= slots.n)
    throw IndexError("Output slot " + std::to_string(slot) + " is outside the " + std::to_string(slots.n) +
                     " slots");
  // The identity is stored before any early return, so an unscored slot still says which candidate
  // it belongs to.
  slots.precursor_index[slot] = cand.precursor_index;
  slots.rank[slot] = cand.rank;
  slots.n_aas[slot] = cand.n_aas;
  const RunGeometry& geo = params.geometry;

  const CandidateIsotopes iso = candidate_isotopes(cand, params.top_k_isotopes);
  if (iso.mz.empty()) return;
  foundation::FragmentContainer frags = candidate_fragments(cand, params);
  // At least four fragments must remain after filtering, or the candidate is left unscored before
  // any spectra are read.
  if (frags.size() <= 3) return;

  const CandidateLimits lim{{cand.frame_start, cand.frame_stop, 1}, {cand.scan_start, cand.scan_stop, 1}};
  const DenseXicStack frag_stack = fragment_stack(spectra, params, lim, frags.mzs, iso.mz);
  const std::int64_t F0 = static_cast<std::int64_t>(frags.size());
  const std::int64_t O = frag_stack.n_window, S = frag_stack.n_scan, C = frag_stack.n_cycle;
  // An empty block on any axis ends the work here, which also keeps the equal share of 1 / O below
  // defined.
  if (C <= 0 || O <= 0 || S <= 0) return;
  const std::vector<float> prec = precursor_stack(spectra, params, lim, iso.mz, S, C);

  // The observations are the window numbers the fragment block was built from, so each
  // transmission row belongs to the block's window at the same position.
  const Transmission trans = transmission(params, cand, frag_stack.window_numbers, iso.mz, S);
  const std::size_t n_iso = iso.mz.size();
  const auto templ = calculate_template_single(trans.transfer, O, trans.q,
                                               std::span<const float>(prec).first(n_iso * sz(S * C)), S, C,
                                               iso.intensity);
  const std::vector<float> importance = observation_importance(templ, O, S, C);

  // Fragments are judged only after weighting, and at least two must keep signal for the candidate
  // to be scored.
  WeightedFragments weighted = weight_fragments(frag_stack, trans, F0);
  if (weighted.n_keep < 2) return;
  // The share of fragments that had signal, taken against the number before removal: 9 of 12 gives
  // 0.75.
  const float f_masked = static_cast<float>(weighted.n_keep) / static_cast<float>(F0);
  // The library values and the signal rows are reduced by the same flags. Leaving out either step
  // would pair fragments with the signal of others from here on.
  frags.apply_mask(weighted.keep);
  compact_fragments(weighted);
  const std::int64_t F = static_cast<std::int64_t>(weighted.n_keep);

  const std::vector<float> frame_profiles = frame_profiles_of(weighted, F, O, S, C);
  const CandidatePosition pos = candidate_position(cand, geo);
  const PrecursorFeatures ms1 = precursor_features(iso.mz, iso.intensity, prec, S, C, importance);

  FragmentFeatureInput ffi;
  ffi.intensity_stack = weighted.intensity;
  ffi.mz_stack = weighted.mz;
  ffi.frame_profiles = frame_profiles;
  ffi.frame_rts = pos.frame_rts;
  ffi.importance = importance;
  ffi.template_stack = templ;
  // Mass errors are measured against these m/z values, while the additional features further down
  // receive the theoretical ones.
  ffi.library_mz = frags.mzs;
  ffi.library_intensity = frags.intensities;
  ffi.fragment_ids = frags.fragment_ids;
  ffi.n_fragments = F;
  ffi.n_observations = O;
  ffi.n_scans = S;
  ffi.n_cycles = C;
  const FragmentFeatures ff = fragment_features(ffi, params.quant_window, params.quant_all);

  const MobilityFeatures mob =
      mobility_features(weighted, templ, importance, frags.intensities, geo.has_mobility, F, O, S, C);
  const FragmentTypes types = fragment_types(frags.fragment_ids);

  ProfileLimits limits;
  limits.rts = geo.rts;
  limits.mobilities = geo.mobilities;
  limits.scan_start = cand.scan_start;
  limits.scan_stop = cand.scan_stop;
  limits.frame_start = cand.frame_start;
  limits.frame_stop = cand.frame_stop;
  limits.has_mobility = geo.has_mobility;
  const ProfileFeatures pf = profile_features(frame_profiles, F, O, C, mob.scan_profiles, mob.scan_profile_len,
                                              frags.intensities, types.type_profile, importance, limits);
  const AdditionalFeatures add =
      calculate_additional_features(weighted.intensity, weighted.mz, F, static_cast<std::int64_t>(weighted.block),
                                    frags.theoretical_mzs, frags.intensities, types.types, types.numbers);

  write_fragment_rows(slots, slot, cand, frags, ff, pf);
  write_feature_row(slots.feature_row(slot), pos, ms1, ff, f_masked, mob.correlation, pf, add);
  // Set last, so that a slot counts as valid only when both its fragment rows and its feature row
  // are complete, also if something above throws.
  slots.valid[slot] = 1;
}

void parallel_extract(const SpectraMaps& spectra, std::span<const CandidateTuple> candidates,
                      const ExtractorParams& params, FeatureSlots& slots, int n_threads) {
  // Every slot must belong to one candidate alone: the iterations write
  // their slots without locks.
  std::vector<std::uint8_t> taken(slots.n, 0);
  // All slots are checked before the first candidate is processed, so a bad slot number leaves the
  // results untouched.
  for (const auto& c : candidates) {
    if (c.output_slot >= slots.n)
      throw IndexError("Output slot " + std::to_string(c.output_slot) + " is outside the " +
                       std::to_string(slots.n) + " slots");
    // The post-increment yields 0 on the first use of a slot and 1 on the second, which throws.
    if (taken[c.output_slot]++) throw ValueError("Output slot " + std::to_string(c.output_slot) + " is given twice");
  }
  // A thread count of 0 or less is treated as 1.
  tbb::task_arena arena(std::max(1, n_threads));
  // The loop is started inside the arena, which is what limits it to the requested number of
  // threads. An exception from a candidate cancels the loop and reaches the caller, and slots
  // finished by then keep their contents.
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, candidates.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) {
                        for (std::size_t i = range.begin(); i != range.end(); ++i)
                          extract_candidate(spectra, candidates[i], params, slots);
                      });
  });
}

}  // namespace karvost::peptide_search
