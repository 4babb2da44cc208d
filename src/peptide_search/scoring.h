#pragma once
// Scoring functions of candidate feature extraction.
//
// Pure functions over row-major float32 arrays whose shape is passed beside
// them (shape names: F fragments, I isotopes, O observations, S scans,
// C cycles, P points). Each one defines a feature value exactly as the
// classifier was trained on it, guards and constants included, so the code
// is built without fast-math: a NaN must stay a NaN and a guard that compares
// against a tiny constant must see the true value.
//
// Every function allocates only its own results and is safe to call from
// many threads at once.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace karvost::peptide_search {

// A Pearson correlation is reported only when the product of the two sums of
// squared deviations exceeds this.
inline constexpr double FEATURE_EPSILON = 1e-15;
// Added to the denominators of the correlation-coefficient functions.
inline constexpr double CORRCOEFF_EPSILON = 1e-12;
// Added inside the logarithms of the hyperscores and the log10 intensities.
inline constexpr double LOG_EPSILON = 1e-8;
// Decay rate of the distance weights of weighted_center_mean_2d.
inline constexpr double CENTER_DISTANCE_DECAY = 0.1;
// Peak-type codes of a fragment's type profile.
inline constexpr std::uint32_t TYPE_B = 98;
inline constexpr std::uint32_t TYPE_Y = 121;
// Type codes of b and y ions in a fragment id (their places in
// foundation::FRAGMENT_TYPES).
inline constexpr std::uint32_t B_ION_TYPE_CODE = 0;
inline constexpr std::uint32_t Y_ION_TYPE_CODE = 1;

// ---------------------------------------------------------------------------
// Centres and envelopes
// ---------------------------------------------------------------------------

// Value-weighted mean row and column over the cells > 0 of a rows x columns
// array; (0, 0) when there is none or the total is not positive.
std::pair<float, float> weighted_center_of_mass(std::span<const float> values, std::int64_t rows,
                                                std::int64_t columns);
// The same for each of n (rows x columns) arrays: (mean rows, mean columns).
std::pair<std::vector<float>, std::vector<float>> weighted_center_of_mass_1d(std::span<const float> values,
                                                                             std::int64_t n, std::int64_t rows,
                                                                             std::int64_t columns);
// values (A, B, rows, columns), centres (A, B): per (a, b) the mean of the
// cells > 0 weighted by exp(-0.1 x distance to the centre); 0 without such
// cells.
std::vector<float> weighted_center_mean_2d(std::span<const float> values, std::int64_t a, std::int64_t b,
                                           std::int64_t rows, std::int64_t columns,
                                           std::span<const float> row_centers,
                                           std::span<const float> column_centers);
// Each of the n series of length l: every inner point below one of its
// neighbours becomes the mean of the two neighbours (one pass over the
// input values). Returns a copy.
std::vector<float> or_envelope_1d(std::span<const float> values, std::int64_t n, std::int64_t length);
// (A, B, L): the same per (a, b) series.
std::vector<float> or_envelope_2d(std::span<const float> values, std::int64_t a, std::int64_t b,
                                  std::int64_t length);
// In place, for each of the n series: from the centre outward every value
// is capped by a running mean of the flank.
void center_envelope_1d(std::span<float> values, std::int64_t n, std::int64_t length);
// values and weights (A, B): per row the mean of the values under the
// positive weights; 0 when a row has none.
std::vector<float> weighted_mean_a1(std::span<const float> values, std::span<const float> weights,
                                    std::int64_t a, std::int64_t b);
// The array repeated n times end to end.
template <typename T>
std::vector<T> tile(std::span<const T> values, std::int64_t n) {
  std::vector<T> out;
  out.reserve(values.size() * static_cast<std::size_t>(n > 0 ? n : 0));
  for (std::int64_t i = 0; i < n; ++i) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// ---------------------------------------------------------------------------
// Correlations
// ---------------------------------------------------------------------------

// Pearson correlation; 0 for fewer than two points or when the product of
// the two sums of squared deviations is not above FEATURE_EPSILON.
float get_pearson_correlation(std::span<const float> x, std::span<const float> y);
// Sum of products of deviations / (sqrt(Sxx x Syy) + 1e-12). ValueError
// "x is empty" or "x and y do not have the same shape".
float save_corrcoeff(std::span<const float> x, std::span<const float> y);
// profiles (F, O, P) -> (O, F, F): per observation the population covariance
// of every pair over the product of their standard deviations + 1e-12.
// ValueError "n_data_points is zero" for P = 0.
std::vector<float> fragment_correlation(std::span<const float> profiles, std::int64_t f, std::int64_t o,
                                        std::int64_t p);
// x (Fx, O, P), y (Fy, O, P) -> (O, Fx, Fy). ValueError "x and y do not have
// the same shape" when O or P differ, "n_data_points is zero" for P = 0.
std::vector<float> fragment_correlation_different(std::span<const float> x, std::int64_t fx, std::int64_t ox,
                                                  std::int64_t px, std::span<const float> y, std::int64_t fy,
                                                  std::int64_t oy, std::int64_t py);

// ---------------------------------------------------------------------------
// MS1 and mobility features
// ---------------------------------------------------------------------------

struct PrecursorFeatures {
  float mono_ms1_intensity = 0, top_ms1_intensity = 0, sum_ms1_intensity = 0, weighted_ms1_intensity = 0;
  float weighted_mass_deviation = 0, abs_weighted_mass_deviation = 0;
  float mz_observed = 0;
  float mono_ms1_height = 0, top_ms1_height = 0, sum_ms1_height = 0, weighted_ms1_height = 0;
  float isotope_intensity_correlation = 0, isotope_height_correlation = 0;
};

// isotope m/z and library intensities (I), the aggregated precursor stack
// (2, I, 1, S, C) and the observation importance (O).
PrecursorFeatures precursor_features(std::span<const float> isotope_mz, std::span<const float> isotope_intensity,
                                     std::span<const float> stack, std::int64_t s, std::int64_t c,
                                     std::span<const float> importance);

struct MobilityCorrelation {
  float fragment_scan_correlation = 0;
  float template_scan_correlation = 0;
};

// scan profiles (F, O, S), template scan profile (O, S), importance (O),
// library intensities (F).
MobilityCorrelation fragment_mobility_correlation(std::span<const float> scan_profiles, std::int64_t f,
                                                  std::int64_t o, std::int64_t s,
                                                  std::span<const float> template_scan_profile,
                                                  std::span<const float> importance,
                                                  std::span<const float> library_intensity);

// ---------------------------------------------------------------------------
// Profile shape, widths and shifts
// ---------------------------------------------------------------------------

// (number of values > max / 2) / length x width.
float get_peak_fwhm(std::span<const float> series, float width);
// Frame profiles (F, O, C); width from the frame limits on the run's rts.
float get_rt_fwhm(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o, std::int64_t c,
                  std::span<const float> rts, std::int64_t frame_start, std::int64_t frame_stop,
                  std::span<const float> importance, std::span<const float> library_intensity);
// Scan profiles (F, O, S); width from the scan limits on the mobility axis.
float get_mobility_fwhm(std::span<const float> scan_profiles, std::int64_t f, std::int64_t o, std::int64_t s,
                        std::span<const float> mobilities, std::int64_t scan_start, std::int64_t scan_stop,
                        std::span<const float> importance, std::span<const float> library_intensity);
// Importance-weighted offset of the per-observation median apex cycle from
// the profile's middle cycle.
float get_rt_shift(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o, std::int64_t c,
                   std::span<const float> importance);

struct ProfileFeatures {
  float fragment_frame_correlation = 0, top3_frame_correlation = 0, template_frame_correlation = 0;
  float top3_b_ion_correlation = 0, n_b_ions = 0, top3_y_ion_correlation = 0, n_y_ions = 0;
  float cycle_fwhm = 0, mobility_fwhm = 0;
  float delta_frame_peak = 0;
  std::vector<float> fragment_frame_correlations;  // one per fragment
};

// The candidate's geometry as profile_features needs it.
struct ProfileLimits {
  std::span<const float> rts;
  std::span<const float> mobilities;
  std::int64_t scan_start = 0, scan_stop = 0, frame_start = 0, frame_stop = 0;
  bool has_mobility = false;
};

// frame profiles (F, O, C), scan profiles (F, O, S), library intensities
// rescaled to sum 1 (F), type profile (TYPE_B / TYPE_Y per fragment, F),
// importance (O).
ProfileFeatures profile_features(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o,
                                 std::int64_t c, std::span<const float> scan_profiles, std::int64_t s,
                                 std::span<const float> library_intensity, std::span<const std::uint32_t> type_profile,
                                 std::span<const float> importance, const ProfileLimits& limits);

// ---------------------------------------------------------------------------
// Additional MS2 scores
// ---------------------------------------------------------------------------

// Each row (F, P) divided by its L2 norm; zero rows stay zero.
std::vector<float> normalize_profiles_l2(std::span<const float> profiles, std::int64_t f, std::int64_t p);
// Per-point median over the rows of (F, P).
std::vector<float> calculate_median_profile(std::span<const float> profiles, std::int64_t f, std::int64_t p);
// Pearson correlation of every row of (F, P) with the median profile (P).
std::vector<float> calculate_correlations_with_median(std::span<const float> median,
                                                      std::span<const float> profiles, std::int64_t f,
                                                      std::int64_t p);
// ln(n!): exact sum below 20, Stirling's form from 20.
double calculate_factorial_log(std::int64_t n);
// ln(nb!) + ln(ny!) + ln(Ib + 1e-8) + ln(Iy + 1e-8) over type codes 0 and 1.
double calculate_hyperscore(std::span<const std::uint32_t> types, std::span<const float> intensities);
// The same with every intensity divided by (|mass error| + 1).
double calculate_hyperscore_inverse_mass_error(std::span<const std::uint32_t> types,
                                               std::span<const float> intensities,
                                               std::span<const float> mass_errors);
// Longest runs of consecutive fragment numbers of the b (code 0) and y
// (code 1) fragments.
std::pair<std::int64_t, std::int64_t> calculate_longest_ion_series(std::span<const std::uint32_t> types,
                                                                   std::span<const std::uint32_t> numbers);
double calculate_ion_series_intensity(std::span<const std::uint32_t> types, std::span<const float> intensities,
                                      std::uint32_t type_code);

struct AdditionalFeatures {
  float ms2_mean_intensity_correlation = 0, ms2_median_correlation = 0, ms2_correlation_std = 0;
  float n_fragments_over_95 = 0, n_fragments_over_90 = 0, n_fragments_over_80 = 0, n_fragments_over_50 = 0,
        n_fragments_over_0 = 0;
  float hyperscore_intensity = 0, hyperscore_theoretical_intensity = 0, hyperscore_inverse_mass_error = 0;
  float log10_b_ion_intensity = 0, log10_y_ion_intensity = 0;
  float longest_b_series = 0, longest_y_series = 0;
};

// fragment intensities and m/z flattened per fragment (F, P), theoretical
// m/z, library intensities, type codes and fragment numbers (F).
AdditionalFeatures calculate_additional_features(std::span<const float> intensities,
                                                 std::span<const float> mzs, std::int64_t f, std::int64_t p,
                                                 std::span<const float> theoretical_mz,
                                                 std::span<const float> library_intensity,
                                                 std::span<const std::uint32_t> types,
                                                 std::span<const std::uint32_t> numbers);

}  // namespace karvost::peptide_search
