/*
 * Turns extracted precursor and fragment signals into the numeric features used to rank peptide
 * candidates. Data comes in as flat float buffers with separate extents, and the functions compute
 * their own row-major offsets, so extents must match the buffers they describe. Small kernels
 * (centres, envelopes, correlations, widths) come first, and precursor_features,
 * fragment_mobility_correlation, profile_features and calculate_additional_features combine them
 * into result structs. Sums are mostly accumulated in double and narrowed to float at the end. The
 * functions share no mutable state, so they can be called in any order.
 */
#include "peptide_search/scoring.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "foundation/errors.h"

namespace karvost::peptide_search {

namespace {

// Clamps a negative extent to zero before the unsigned cast. Without it, -1 would become the
// largest size_t and a vector sized from it would fail to allocate; here the vector is empty and
// loops over the same extent do not run.
std::size_t sz(std::int64_t n) { return static_cast<std::size_t>(n > 0 ? n : 0); }

// Median of a copy (the mean of the two middle values for an even count).
double median_of(std::vector<double> values) {
  // No values gives 0 rather than reading past the end. The values must hold no NaN, because
  // std::sort needs a consistent ordering.
  if (values.empty()) return 0.0;
  const std::size_t n = values.size();
  std::sort(values.begin(), values.end());
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// Positions by descending value; equal values keep their order.
std::vector<std::size_t> order_descending(std::span<const float> values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return values[a] > values[b]; });
  return order;
}

// Position of the first highest value (0 for an empty span).
std::size_t argmax_first(std::span<const float> values) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < values.size(); ++i)
    if (values[i] > values[best]) best = i;
  return best;
}

// The negative test runs before the cast, so -1 is reported as -1 and not as a huge unsigned
// number. Callers pass stop - 1 for a half-open range, so a stop of 0 throws here instead of
// reading before the buffer. The returned reference points into the span's storage and lives only
// as long as that does.
const float& at_checked(std::span<const float> values, std::int64_t i, const char* what) {
  if (i < 0 || static_cast<std::size_t>(i) >= values.size())
    throw IndexError(std::string(what) + " index " + std::to_string(i) + " is out of range for length " +
                     std::to_string(values.size()));
  return values[static_cast<std::size_t>(i)];
}

}  // namespace

// ---------------------------------------------------------------------------
// Centres and envelopes
// ---------------------------------------------------------------------------

std::pair<float, float> weighted_center_of_mass(std::span<const float> values, std::int64_t rows,
                                                std::int64_t columns) {
  // Each positive cell pulls the centre toward its own row and column index in proportion to its
  // value. For one row {1, 0, 3} the column centre is (0*1 + 2*3) / 4 = 1.5. Negative and NaN
  // cells fail the test below and add nothing.
  double total = 0, row_sum = 0, column_sum = 0;
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) {
      const double v = values[sz(r * columns + c)];
      if (v > 0) {
        total += v;
        row_sum += v * static_cast<double>(r);
        column_sum += v * static_cast<double>(c);
      }
    }
  // A block without positive signal has no centre and reports (0, 0), which a caller cannot tell
  // apart from a real centre on the first cell.
  if (!(total > 0)) return {0.0f, 0.0f};
  return {static_cast<float>(row_sum / total), static_cast<float>(column_sum / total)};
}

// Treats the buffer as n consecutive blocks of rows * columns cells and hands each to
// weighted_center_of_mass, so block i supplies entry i of both result vectors.
std::pair<std::vector<float>, std::vector<float>> weighted_center_of_mass_1d(std::span<const float> values,
                                                                             std::int64_t n, std::int64_t rows,
                                                                             std::int64_t columns) {
  std::vector<float> row_centers(sz(n)), column_centers(sz(n));
  const std::size_t block = sz(rows * columns);
  for (std::int64_t i = 0; i < n; ++i) {
    auto [r, c] = weighted_center_of_mass(values.subspan(sz(i) * block, block), rows, columns);
    row_centers[sz(i)] = r;
    column_centers[sz(i)] = c;
  }
  return {std::move(row_centers), std::move(column_centers)};
}

// Gives one mean per block for a * b blocks, each measured around its own centre: entry i of the
// two centre spans belongs to block i. The centres are in cell index units, may be fractional and
// may lie outside the block.
std::vector<float> weighted_center_mean_2d(std::span<const float> values, std::int64_t a, std::int64_t b,
                                           std::int64_t rows, std::int64_t columns,
                                           std::span<const float> row_centers,
                                           std::span<const float> column_centers) {
  std::vector<float> out(sz(a * b), 0.0f);
  const std::size_t block = sz(rows * columns);
  for (std::int64_t i = 0; i < a * b; ++i) {
    const float* cell = values.data() + sz(i) * block;
    const double rc = row_centers[sz(i)], cc = column_centers[sz(i)];
    double weighted = 0, weight_sum = 0;
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c) {
        const double v = cell[sz(r * columns + c)];
        // Cells without signal are left out of both sums. A sparse block is therefore averaged
        // over its occupied cells only and is not diluted by the empty ones.
        if (!(v > 0)) continue;
        const double dr = static_cast<double>(r) - rc, dc = static_cast<double>(c) - cc;
        // A cell exactly on the centre has weight exp(0) = 1, and other cells are weighted by
        // their Euclidean distance in index units, with a scan step and a cycle step counting the
        // same.
        const double w = std::exp(-CENTER_DISTANCE_DECAY * std::sqrt(dr * dr + dc * dc));
        weighted += v * w;
        weight_sum += w;
      }
    // Dividing by the weights keeps the result on the scale of the cell values. A block with no
    // positive cell keeps its initial 0.
    if (weight_sum > 0) out[sz(i)] = static_cast<float>(weighted / weight_sum);
  }
  return out;
}

// Replaces each inner point that is lower than either neighbour by the mean of the two neighbours.
// For {1, 5, 2, 8, 1} only the 2 changes, to (5 + 8) / 2 = 6.5. Input is read from values and
// written to a copy, so a replaced point does not influence the next one. The first and last
// points stay as they are.
std::vector<float> or_envelope_1d(std::span<const float> values, std::int64_t n, std::int64_t length) {
  std::vector<float> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(sz(n * length)));
  for (std::int64_t row = 0; row < n; ++row) {
    const float* x = values.data() + sz(row * length);
    float* y = out.data() + sz(row * length);
    for (std::int64_t i = 1; i + 1 < length; ++i)
      if (x[i] < x[i - 1] || x[i] < x[i + 1]) y[i] = (x[i - 1] + x[i + 1]) / 2.0f;
  }
  return out;
}

std::vector<float> or_envelope_2d(std::span<const float> values, std::int64_t a, std::int64_t b,
                                  std::int64_t length) {
  return or_envelope_1d(values, a * b, length);
}

// Limits the flanks in place, walking outward from the centre so that interference away from it
// cannot rise above what lies further in. Each step must store the capped point before computing
// the next limit, because that limit is the mean of the capped point and its inner neighbour.
void center_envelope_1d(std::span<float> values, std::int64_t n, std::int64_t length) {
  if (length < 2) return;  // a single point has no flank
  for (std::int64_t row = 0; row < n; ++row) {
    float* x = values.data() + sz(row * length);
    if (length % 2 == 1) {
      // With an odd length the centre point is fixed, and the first point on each side is limited
      // by its own mean with the centre. For {8, 6, 4, 1, 5} the left side becomes min(5, 6) = 5,
      // then min(4.5, 8) = 4.5; the right side keeps 1, then takes min(2.5, 5) = 2.5. The result
      // is {4.5, 5, 4, 1, 2.5}.
      const std::int64_t c = length / 2;
      float left = (x[c - 1] + x[c]) / 2.0f;
      float right = (x[c + 1] + x[c]) / 2.0f;
      for (std::int64_t i = 1; i <= c; ++i) {
        x[c - i] = std::min(left, x[c - i]);
        left = (x[c - i] + x[c - i + 1]) / 2.0f;
        x[c + i] = std::min(right, x[c + i]);
        right = (x[c + i] + x[c + i - 1]) / 2.0f;
      }
    } else {
      // With an even length the two middle points are both fixed, and each is the first limit for
      // its own side. For {9, 4, 6, 7} this gives {4, 4, 6, 6}. A length of 2 has l = 0, so the
      // loop does not run.
      const std::int64_t r = length / 2, l = r - 1;
      float left = x[l];
      float right = x[r];
      for (std::int64_t i = 1; i <= l; ++i) {
        x[l - i] = std::min(left, x[l - i]);
        left = (x[l - i] + x[l - i + 1]) / 2.0f;
        x[r + i] = std::min(right, x[r + i]);
        right = (x[r + i] + x[r + i - 1]) / 2.0f;
      }
    }
  }
}

// Averages each of the a rows over its b columns. Entries whose weight is zero, negative or NaN
// are skipped, and a row with no positive weight yields 0. Values {2, 6, 9} with weights {1, 3, 0}
// give (2 + 18) / 4 = 5.
std::vector<float> weighted_mean_a1(std::span<const float> values, std::span<const float> weights,
                                    std::int64_t a, std::int64_t b) {
  std::vector<float> out(sz(a), 0.0f);
  for (std::int64_t i = 0; i < a; ++i) {
    double sum = 0, weight_sum = 0;
    for (std::int64_t j = 0; j < b; ++j) {
      const double w = weights[sz(i * b + j)];
      if (w > 0) {
        sum += static_cast<double>(values[sz(i * b + j)]) * w;
        weight_sum += w;
      }
    }
    if (weight_sum > 0) out[sz(i)] = static_cast<float>(sum / weight_sum);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Correlations
// ---------------------------------------------------------------------------

float get_pearson_correlation(std::span<const float> x, std::span<const float> y) {
  // Spans of different length are compared over their common prefix, and fewer than two points
  // give 0 instead of an error. save_corrcoeff is the strict counterpart, which throws on empty or
  // mismatched input.
  const std::size_t n = std::min(x.size(), y.size());
  if (n < 2) return 0.0f;
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  // A NaN product fails the comparison as well and gives 0.
  const double denominator = sxx * syy;
  // The threshold applies to the product of the two sums of squares, before the root. A constant
  // series makes that product zero and so reports 0 instead of dividing by zero.
  if (denominator > FEATURE_EPSILON) return static_cast<float>(sxy / std::sqrt(denominator));
  return 0.0f;
}

// Adds a small constant to the denominator instead of branching on it. A constant series then
// gives 0, and other results are drawn very slightly toward 0. Unlike get_pearson_correlation, a
// NaN in either input carries through to the result.
float save_corrcoeff(std::span<const float> x, std::span<const float> y) {
  if (x.empty()) throw ValueError("x is empty");
  if (x.size() != y.size()) throw ValueError("x and y do not have the same shape");
  const double n = static_cast<double>(x.size());
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0, syy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxy += dx * dy;
    sxx += dx * dx;
    syy += dy * dy;
  }
  return static_cast<float>(sxy / (std::sqrt(sxx * syy) + CORRCOEFF_EPSILON));
}

namespace {

// Population mean and standard deviation of each of the n series of length p.
void series_moments(const float* data, std::int64_t n, std::int64_t p, std::int64_t stride,
                    std::vector<double>& mean, std::vector<double>& sd) {
  // The stride is the distance in floats between the starts of two series, which lets the caller
  // pick one observation out of a (series, observation, point) array. Both vectors are resized and
  // reset here, so they can be reused between calls. The length p must not be zero, since it is
  // the divisor.
  mean.assign(sz(n), 0.0);
  sd.assign(sz(n), 0.0);
  for (std::int64_t i = 0; i < n; ++i) {
    const float* s = data + sz(i * stride);
    double m = 0;
    for (std::int64_t k = 0; k < p; ++k) m += s[k];
    m /= static_cast<double>(p);
    double v = 0;
    for (std::int64_t k = 0; k < p; ++k) v += (s[k] - m) * (s[k] - m);
    mean[sz(i)] = m;
    sd[sz(i)] = std::sqrt(v / static_cast<double>(p));
  }
}

}  // namespace

// Correlates every series of x with every series of y, separately for each observation. Inputs are
// laid out as (series, observation, point) but the result is (observation, x series, y series),
// and callers index it that way. With fx = 2 and fy = 3, observation 1, i = 1, j = 2 lands at (1 *
// 2 + 1) * 3 + 2 = 11.
std::vector<float> fragment_correlation_different(std::span<const float> x, std::int64_t fx, std::int64_t ox,
                                                  std::int64_t px, std::span<const float> y, std::int64_t fy,
                                                  std::int64_t oy, std::int64_t py) {
  if (ox != oy || px != py) throw ValueError("x and y do not have the same shape");
  // Checked up front because both the moments and the covariance divide by the number of points.
  if (px == 0) throw ValueError("n_data_points is zero");
  const std::int64_t o = ox, p = px;
  std::vector<float> out(sz(o * fx * fy), 0.0f);
  std::vector<double> mx, sx, my, sy;
  for (std::int64_t obs = 0; obs < o; ++obs) {
    // Series i of x at this observation starts at (i * o + obs) * p.
    series_moments(x.data() + sz(obs * p), fx, p, o * p, mx, sx);
    series_moments(y.data() + sz(obs * p), fy, p, o * p, my, sy);
    for (std::int64_t i = 0; i < fx; ++i) {
      const float* a = x.data() + sz((i * o + obs) * p);
      for (std::int64_t j = 0; j < fy; ++j) {
        const float* b = y.data() + sz((j * o + obs) * p);
        double cov = 0;
        for (std::int64_t k = 0; k < p; ++k) cov += (a[k] - mx[sz(i)]) * (b[k] - my[sz(j)]);
        // The covariance uses the same divisor p as the deviations from series_moments. The
        // divisors cancel in the ratio, which leaves a Pearson correlation.
        cov /= static_cast<double>(p);
        out[sz((obs * fx + i) * fy + j)] = static_cast<float>(cov / (sx[sz(i)] * sy[sz(j)] + CORRCOEFF_EPSILON));
      }
    }
  }
  return out;
}

// Pairs the profiles with themselves, so each observation gives a symmetric f by f matrix. Its
// diagonal is close to 1 for a series that varies and close to 0 for a flat one.
std::vector<float> fragment_correlation(std::span<const float> profiles, std::int64_t f, std::int64_t o,
                                        std::int64_t p) {
  if (p == 0) throw ValueError("n_data_points is zero");
  return fragment_correlation_different(profiles, f, o, p, profiles, f, o, p);
}

// ---------------------------------------------------------------------------
// MS1 and mobility features
// ---------------------------------------------------------------------------

PrecursorFeatures precursor_features(std::span<const float> isotope_mz, std::span<const float> isotope_intensity,
                                     std::span<const float> stack, std::int64_t s, std::int64_t c,
                                     std::span<const float> importance) {
  const std::int64_t n_iso = static_cast<std::int64_t>(isotope_mz.size());
  const std::size_t block = sz(s * c);
  // Layer l, isotope i of the (2, I, 1, S, C) stack.
  auto cells = [&](int layer, std::int64_t i) { return stack.subspan(sz(layer * n_iso + i) * block, block); };

  // The intensity layer is summed over all cells per isotope. That single sum is then multiplied
  // by each observation's importance, which amounts to scaling by the total importance: a sum of
  // 100 with importances {0.25, 0.75} stays 100.
  std::vector<float> isotope_sum(sz(n_iso)), weighted(sz(n_iso));
  for (std::int64_t i = 0; i < n_iso; ++i) {
    double total = 0;
    for (float v : cells(0, i)) total += v;
    isotope_sum[sz(i)] = static_cast<float>(total);
    double w = 0;
    for (float imp : importance) w += static_cast<double>(isotope_sum[sz(i)]) * imp;
    weighted[sz(i)] = static_cast<float>(w);
  }

  PrecursorFeatures out;
  // The top isotope is chosen by expected intensity, not by measured signal. The same position
  // indexes the measured vectors in summarise, so isotope_intensity must have one entry per
  // isotope m/z.
  const std::size_t top = argmax_first(isotope_intensity);
  auto summarise = [&](const std::vector<float>& v, float& mono, float& top_value, float& sum, float& wsum) {
    mono = v.empty() ? 0.0f : v[0];
    top_value = v.empty() ? 0.0f : v[top];
    double total = 0, weighted_total = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
      total += v[i];
      weighted_total += static_cast<double>(v[i]) * isotope_intensity[i];
    }
    sum = static_cast<float>(total);
    wsum = static_cast<float>(weighted_total);
  };
  summarise(weighted, out.mono_ms1_intensity, out.top_ms1_intensity, out.sum_ms1_intensity,
            out.weighted_ms1_intensity);

  // The reference point of the distance weights is (S, O') = (scans, 1): the
  // array sizes, not the block's centre. The classifier was trained on the
  // heights and m/z that this reference gives, so it stays.
  std::vector<float> row_center(1, static_cast<float>(s)), column_center(1, 1.0f);
  std::vector<float> height(sz(n_iso)), observed_mz(sz(n_iso));
  for (std::int64_t i = 0; i < n_iso; ++i) {
    // With the reference at row s, the last scans are the nearest ones. For s = 4, the cell in row
    // 3, column 1 is at distance 1 and the cell in row 0, column 1 at distance 4. Layer 0 supplies
    // the height and layer 1 the m/z, under the same distance rule.
    height[sz(i)] = weighted_center_mean_2d(cells(0, i), 1, 1, s, c, row_center, column_center)[0];
    observed_mz[sz(i)] = weighted_center_mean_2d(cells(1, i), 1, 1, s, c, row_center, column_center)[0];
  }

  // Summed, not averaged, over the library intensities.
  float deviation = 0;
  for (std::int64_t i = 0; i < n_iso; ++i) {
    // An isotope without any positive m/z cell has a mean of 0, which would otherwise count as an
    // error of minus one million ppm.
    if (!(observed_mz[sz(i)] > 0)) continue;
    // Relative error in parts per million: observed 500.005 against 500 is 10 ppm, and with an
    // expected intensity of 0.5 it adds 5 to the deviation.
    const float error = (observed_mz[sz(i)] - isotope_mz[sz(i)]) / isotope_mz[sz(i)] * 1e6f;
    deviation += error * isotope_intensity[sz(i)];
  }
  out.weighted_mass_deviation = deviation;
  out.abs_weighted_mass_deviation = std::fabs(deviation);
  // Applies the combined deviation to the first isotope by reversing the ppm formula: 10 ppm at
  // 500 gives 500.005.
  if (n_iso > 0) out.mz_observed = isotope_mz[0] + deviation * 1e-6f * isotope_mz[0];

  summarise(height, out.mono_ms1_height, out.top_ms1_height, out.sum_ms1_height, out.weighted_ms1_height);
  // These two calls throw ValueError when the isotope list is empty or the lengths differ, so the
  // empty-vector guards above do not make an empty precursor a valid input.
  out.isotope_intensity_correlation = save_corrcoeff(isotope_intensity, isotope_sum);
  out.isotope_height_correlation = save_corrcoeff(isotope_intensity, height);
  return out;
}

MobilityCorrelation fragment_mobility_correlation(std::span<const float> scan_profiles, std::int64_t f,
                                                  std::int64_t o, std::int64_t s,
                                                  std::span<const float> template_scan_profile,
                                                  std::span<const float> importance,
                                                  std::span<const float> library_intensity) {
  const std::size_t row = sz(o * s);
  std::vector<std::int64_t> kept;
  for (std::int64_t i = 0; i < f; ++i) {
    double total = 0;
    for (float v : scan_profiles.subspan(sz(i) * row, row)) total += v;
    // Fragments without signal are dropped, because their flat profiles would only add
    // correlations of 0. Fewer than three remaining fragments return a default-constructed result.
    if (total > 0) kept.push_back(i);
  }
  if (kept.size() < 3) return {};
  const std::int64_t n = static_cast<std::int64_t>(kept.size());

  std::vector<float> profiles;
  profiles.reserve(sz(n) * row);
  double share_total = 0;
  for (std::int64_t i : kept) {
    auto part = scan_profiles.subspan(sz(i) * row, row);
    profiles.insert(profiles.end(), part.begin(), part.end());
    share_total += library_intensity[sz(i)];
  }
  std::vector<float> shares(sz(n));
  // Library intensities are rescaled over the kept fragments so that the shares sum to 1. For
  // {0.5, 0.2, 0.2, 0.1} with the second dropped, the total is 0.8 and the shares are 0.625, 0.25
  // and 0.125.
  for (std::int64_t k = 0; k < n; ++k)
    shares[sz(k)] = static_cast<float>(library_intensity[sz(kept[sz(k)])] / share_total);

  // Profiles were packed in the order of kept, so matrix rows and shares use positions 0 to n - 1
  // and not the original fragment numbers. The per-observation matrices are merged into one by
  // importance before any averaging over fragments.
  const auto pairwise = fragment_correlation(profiles, n, o, s);
  std::vector<double> matrix(sz(n * n), 0.0);
  for (std::int64_t obs = 0; obs < o; ++obs)
    for (std::int64_t k = 0; k < n * n; ++k) matrix[sz(k)] += pairwise[sz(obs * n * n + k)] * importance[sz(obs)];
  double mean = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = 0;
    // Each fragment's agreement with the others is weighted by their shares and includes its own
    // diagonal entry. The fragments themselves then count equally in the final mean.
    for (std::int64_t j = 0; j < n; ++j) v += matrix[sz(i * n + j)] * shares[sz(j)];
    mean += v;
  }

  // The template is passed as a single series, so the result has one column and its index reduces
  // to obs * n + i. Here the fragments are weighted by their shares, so the sum needs no division
  // by n.
  const auto with_template = fragment_correlation_different(profiles, n, o, s, template_scan_profile, 1, o, s);
  double template_corr = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    double v = 0;
    for (std::int64_t obs = 0; obs < o; ++obs) v += with_template[sz(obs * n + i)] * importance[sz(obs)];
    template_corr += v * shares[sz(i)];
  }
  return {static_cast<float>(mean / static_cast<double>(n)), static_cast<float>(template_corr)};
}

// ---------------------------------------------------------------------------
// Profile shape, widths and shifts
// ---------------------------------------------------------------------------

float get_peak_fwhm(std::span<const float> series, float width) {
  // Estimates the width from the fraction of points strictly above half the maximum, wherever they
  // lie. For {0, 4, 10, 6, 1} and a width of 20, half is 5, two of five points exceed it and the
  // result is 8. An all-zero series has no point above 0 and gives 0.
  if (series.empty()) return 0.0f;
  const float half = *std::max_element(series.begin(), series.end()) / 2.0f;
  std::size_t above = 0;
  for (float v : series)
    if (v > half) ++above;
  return static_cast<float>(above) / static_cast<float>(series.size()) * width;
}

namespace {

float weighted_fwhm(std::span<const float> profiles, std::int64_t f, std::int64_t o, std::int64_t l, float width,
                    std::span<const float> importance, std::span<const float> library_intensity) {
  // Weighted sums without normalisation: the result is an average width only if the importances
  // and the library intensities each sum to 1.
  double total = 0;
  for (std::int64_t i = 0; i < f; ++i) {
    double per_fragment = 0;
    for (std::int64_t obs = 0; obs < o; ++obs)
      per_fragment += get_peak_fwhm(profiles.subspan(sz((i * o + obs) * l), sz(l)), width) * importance[sz(obs)];
    total += per_fragment * library_intensity[sz(i)];
  }
  return static_cast<float>(total);
}

}  // namespace

float get_rt_fwhm(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o, std::int64_t c,
                  std::span<const float> rts, std::int64_t frame_start, std::int64_t frame_stop,
                  std::span<const float> importance, std::span<const float> library_intensity) {
  // The stop is exclusive, so the last frame is frame_stop - 1. The width spans first to last
  // frame and is not extended by a further frame.
  const float width = at_checked(rts, frame_stop - 1, "frame") - at_checked(rts, frame_start, "frame");
  return weighted_fwhm(frame_profiles, f, o, c, width, importance, library_intensity);
}

float get_mobility_fwhm(std::span<const float> scan_profiles, std::int64_t f, std::int64_t o, std::int64_t s,
                        std::span<const float> mobilities, std::int64_t scan_start, std::int64_t scan_stop,
                        std::span<const float> importance, std::span<const float> library_intensity) {
  // The operands are the reverse of get_rt_fwhm: the first scan minus the last. The width is
  // positive when mobility falls as the scan index rises.
  const float width =
      at_checked(mobilities, scan_start, "scan") - at_checked(mobilities, scan_stop - 1, "scan");
  return weighted_fwhm(scan_profiles, f, o, s, width, importance, library_intensity);
}

float get_rt_shift(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o, std::int64_t c,
                   std::span<const float> importance) {
  double total = 0;
  for (std::int64_t obs = 0; obs < o; ++obs) {
    // Uses the median apex over the fragments, so a single disturbed fragment barely moves it. For
    // c = 9 and apexes {5, 6, 5} the shift is 5 - 4 = 1 cycle; a negative shift means the peak
    // comes before the centre. A fragment without signal counts as an apex at 0.
    std::vector<double> apex(sz(f));
    for (std::int64_t i = 0; i < f; ++i)
      apex[sz(i)] = static_cast<double>(argmax_first(frame_profiles.subspan(sz((i * o + obs) * c), sz(c))));
    const double shift = median_of(std::move(apex)) - static_cast<double>(c / 2);
    total += shift * importance[sz(obs)];
  }
  return static_cast<float>(total);
}

ProfileFeatures profile_features(std::span<const float> frame_profiles, std::int64_t f, std::int64_t o,
                                 std::int64_t c, std::span<const float> scan_profiles, std::int64_t s,
                                 std::span<const float> library_intensity, std::span<const std::uint32_t> type_profile,
                                 std::span<const float> importance, const ProfileLimits& limits) {
  ProfileFeatures out;
  const auto order = order_descending(library_intensity);

  const auto pairwise = fragment_correlation(frame_profiles, f, o, c);
  std::vector<double> matrix(sz(f * f), 0.0);
  for (std::int64_t obs = 0; obs < o; ++obs)
    for (std::int64_t k = 0; k < f * f; ++k) matrix[sz(k)] += pairwise[sz(obs * f * f + k)] * importance[sz(obs)];

  // Must be filled before top3_of_type runs, which reads it. Each entry is a matrix row weighted
  // by library_intensity as given, without the rescaling that fragment_mobility_correlation
  // applies.
  out.fragment_frame_correlations.assign(sz(f), 0.0f);
  double mean = 0;
  for (std::int64_t i = 0; i < f; ++i) {
    double v = 0;
    for (std::int64_t j = 0; j < f; ++j) v += matrix[sz(i * f + j)] * library_intensity[sz(j)];
    out.fragment_frame_correlations[sz(i)] = static_cast<float>(v);
    mean += static_cast<float>(v);
  }
  if (f > 0) out.fragment_frame_correlation = static_cast<float>(mean / static_cast<double>(f));

  // Averages the square block of the matrix for the fragments with the highest library intensity,
  // diagonal included. With only two fragments this is the mean of four entries.
  const std::size_t top = std::min<std::size_t>(3, order.size());
  if (top > 0) {
    double block = 0;
    for (std::size_t a = 0; a < top; ++a)
      for (std::size_t b = 0; b < top; ++b) block += matrix[order[a] * sz(f) + order[b]];
    out.top3_frame_correlation = static_cast<float>(block / static_cast<double>(top * top));
  }

  // The type mask is in library order but is laid over the intensity order
  // position by position, so the fragments it picks are not necessarily of
  // that type. The classifier's ion-series features were defined this way.
  auto top3_of_type = [&](std::uint32_t type) {
    double sum = 0;
    std::size_t picked = 0;
    for (std::size_t i = 0; i < order.size() && picked < 3; ++i) {
      // For a mask {B, Y, B} and an order {2, 0, 1}, type B selects positions 0 and 2, so the
      // correlations of fragments 2 and 1 are averaged.
      if (type_profile[i] != type) continue;
      sum += out.fragment_frame_correlations[order[i]];
      ++picked;
    }
    return picked == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(picked));
  };
  out.top3_b_ion_correlation = top3_of_type(TYPE_B);
  out.top3_y_ion_correlation = top3_of_type(TYPE_Y);

  out.cycle_fwhm = get_rt_fwhm(frame_profiles, f, o, c, limits.rts, limits.frame_start, limits.frame_stop,
                               importance, library_intensity);
  // Without a mobility dimension the scan limits are not read, and the field keeps its default.
  if (limits.has_mobility)
    out.mobility_fwhm = get_mobility_fwhm(scan_profiles, f, o, s, limits.mobilities, limits.scan_start,
                                          limits.scan_stop, importance, library_intensity);
  out.delta_frame_peak = get_rt_shift(frame_profiles, f, o, c, importance);
  return out;
}

// ---------------------------------------------------------------------------
// Additional MS2 scores
// ---------------------------------------------------------------------------

std::vector<float> normalize_profiles_l2(std::span<const float> profiles, std::int64_t f, std::int64_t p) {
  std::vector<float> out(profiles.begin(), profiles.begin() + static_cast<std::ptrdiff_t>(sz(f * p)));
  for (std::int64_t i = 0; i < f; ++i) {
    float* row = out.data() + sz(i * p);
    double norm = 0;
    for (std::int64_t k = 0; k < p; ++k) norm += static_cast<double>(row[k]) * row[k];
    norm = std::sqrt(norm);
    // A row {3, 4} has norm 5 and becomes {0.6, 0.8}. A row of zeros is left unchanged instead of
    // being divided by zero.
    if (norm > 0)
      for (std::int64_t k = 0; k < p; ++k) row[k] = static_cast<float>(row[k] / norm);
  }
  return out;
}

std::vector<float> calculate_median_profile(std::span<const float> profiles, std::int64_t f, std::int64_t p) {
  std::vector<float> out(sz(p), 0.0f);
  std::vector<double> column(sz(f));
  for (std::int64_t k = 0; k < p; ++k) {
    for (std::int64_t i = 0; i < f; ++i) column[sz(i)] = profiles[sz(i * p + k)];
    // median_of receives a copy, so its sorting does not disturb column, which is refilled for the
    // next point.
    out[sz(k)] = static_cast<float>(median_of(column));
  }
  return out;
}

std::vector<float> calculate_correlations_with_median(std::span<const float> median,
                                                      std::span<const float> profiles, std::int64_t f,
                                                      std::int64_t p) {
  std::vector<float> out(sz(f));
  for (std::int64_t i = 0; i < f; ++i)
    out[sz(i)] = get_pearson_correlation(profiles.subspan(sz(i * p), sz(p)), median);
  return out;
}

double calculate_factorial_log(std::int64_t n) {
  if (n <= 1) return 0.0;
  // Sums the logarithms exactly for small n and switches to Stirling's approximation from 20 on,
  // where the error is about 1 / (12 n), or 0.004 at n = 20. Counts of 0 and 1 return 0 above,
  // which also keeps log(0) out of the formula.
  if (n < 20) {
    double sum = 0;
    for (std::int64_t k = 2; k <= n; ++k) sum += std::log(static_cast<double>(k));
    return sum;
  }
  const double x = static_cast<double>(n);
  return x * std::log(x) - x + 0.5 * std::log(2.0 * M_PI * x);
}

namespace {

double hyperscore_of(std::span<const std::uint32_t> types, std::span<const float> intensities,
                     std::span<const float> mass_errors) {
  std::int64_t nb = 0, ny = 0;
  double ib = 0, iy = 0;
  for (std::size_t i = 0; i < types.size(); ++i) {
    double v = intensities[i];
    // An empty span turns the weighting off, which is how calculate_hyperscore shares this code.
    // Otherwise an error of 0 keeps the full intensity and an error of 4 in either direction keeps
    // a fifth of it.
    if (!mass_errors.empty()) v *= 1.0 / (std::fabs(static_cast<double>(mass_errors[i])) + 1.0);
    if (types[i] == B_ION_TYPE_CODE) {
      ++nb;
      ib += v;
    } else if (types[i] == Y_ION_TYPE_CODE) {
      ++ny;
      iy += v;
    }
  }
  // The counts enter through log factorials and the summed intensities through natural logarithms.
  // The added constant keeps the logarithm finite when one series has no ions; ions of other types
  // affect neither part.
  return calculate_factorial_log(nb) + calculate_factorial_log(ny) + std::log(ib + LOG_EPSILON) +
         std::log(iy + LOG_EPSILON);
}

}  // namespace

double calculate_hyperscore(std::span<const std::uint32_t> types, std::span<const float> intensities) {
  return hyperscore_of(types, intensities, {});
}

double calculate_hyperscore_inverse_mass_error(std::span<const std::uint32_t> types,
                                               std::span<const float> intensities,
                                               std::span<const float> mass_errors) {
  return hyperscore_of(types, intensities, mass_errors);
}

std::pair<std::int64_t, std::int64_t> calculate_longest_ion_series(std::span<const std::uint32_t> types,
                                                                   std::span<const std::uint32_t> numbers) {
  auto longest = [&](std::uint32_t type) -> std::int64_t {
    std::vector<std::uint32_t> series;
    for (std::size_t i = 0; i < types.size(); ++i)
      if (types[i] == type) series.push_back(numbers[i]);
    if (series.empty()) return 0;
    // Sorting puts consecutive ion numbers next to each other whatever the fragment order. Numbers
    // {5, 2, 3, 4, 7} sort to {2, 3, 4, 5, 7}, where the run grows to 4 and restarts at 7.
    std::sort(series.begin(), series.end());
    std::int64_t best = 1, run = 1;
    for (std::size_t i = 1; i < series.size(); ++i) {
      run = series[i] == series[i - 1] + 1 ? run + 1 : 1;
      best = std::max(best, run);
    }
    return best;
  };
  return {longest(B_ION_TYPE_CODE), longest(Y_ION_TYPE_CODE)};
}

double calculate_ion_series_intensity(std::span<const std::uint32_t> types, std::span<const float> intensities,
                                      std::uint32_t type_code) {
  double sum = 0;
  for (std::size_t i = 0; i < types.size(); ++i)
    if (types[i] == type_code) sum += intensities[i];
  return sum;
}

AdditionalFeatures calculate_additional_features(std::span<const float> intensities,
                                                 std::span<const float> mzs, std::int64_t f, std::int64_t p,
                                                 std::span<const float> theoretical_mz,
                                                 std::span<const float> library_intensity,
                                                 std::span<const std::uint32_t> types,
                                                 std::span<const std::uint32_t> numbers) {
  AdditionalFeatures out;
  // Scaling each fragment to unit length first keeps intense fragments from setting the level of
  // the pointwise median. The order matters: the median is built from the scaled profiles, and the
  // same scaled profiles are then compared with it.
  const auto normalised = normalize_profiles_l2(intensities, f, p);
  const auto median = calculate_median_profile(normalised, f, p);
  std::vector<double> correlations;
  for (float r : calculate_correlations_with_median(median, normalised, f, p))
    if (!std::isnan(r)) correlations.push_back(r);

  // A fragment with no signal has a correlation of 0 and stays in the list, so it lowers the mean
  // and the median.
  if (!correlations.empty()) {
    const double n = static_cast<double>(correlations.size());
    const double mean = std::accumulate(correlations.begin(), correlations.end(), 0.0) / n;
    out.ms2_mean_intensity_correlation = static_cast<float>(mean);
    out.ms2_median_correlation = static_cast<float>(median_of(correlations));
    if (correlations.size() >= 2) {
      double v = 0;
      for (double r : correlations) v += (r - mean) * (r - mean);
      // Divides by n - 1, the sample form, which is why at least two correlations are required.
      out.ms2_correlation_std = static_cast<float>(std::sqrt(v / (n - 1.0)));
    }
    for (double r : correlations) {
      // The counts are cumulative: a correlation of 0.96 adds to all five, one of 0.6 only to the
      // last two.
      out.n_fragments_over_95 += r > 0.95 ? 1.0f : 0.0f;
      out.n_fragments_over_90 += r > 0.9 ? 1.0f : 0.0f;
      out.n_fragments_over_80 += r > 0.8 ? 1.0f : 0.0f;
      out.n_fragments_over_50 += r > 0.5 ? 1.0f : 0.0f;
      out.n_fragments_over_0 += r > 0.0 ? 1.0f : 0.0f;
    }
  }

  // Parallel arrays of the fragments with observed signal. All five are appended together below,
  // so one position refers to the same fragment in each.
  std::vector<std::uint32_t> m_types, m_numbers;
  std::vector<float> m_observed, m_library, m_errors;
  for (std::int64_t i = 0; i < f; ++i) {
    const float* series = intensities.data() + sz(i * p);
    const float* series_mz = mzs.data() + sz(i * p);
    double observed = 0, weighted_mz = 0;
    for (std::int64_t k = 0; k < p; ++k) {
      observed += series[k];
      weighted_mz += static_cast<double>(series[k]) * series_mz[k];
    }
    if (!(observed > 0)) continue;
    float error = 0;
    const double mean_mz = weighted_mz / observed;
    // The m/z is averaged with the intensities as weights. If that mean is not finite or the
    // theoretical value is not positive, the error stays 0 and the fragment keeps its full weight
    // in the inverse-mass-error score.
    if (std::isfinite(mean_mz) && theoretical_mz[sz(i)] > 0)
      error = static_cast<float>((mean_mz - theoretical_mz[sz(i)]) / theoretical_mz[sz(i)] * 1e6);
    m_types.push_back(types[sz(i)]);
    m_numbers.push_back(numbers[sz(i)]);
    m_observed.push_back(static_cast<float>(observed));
    m_library.push_back(library_intensity[sz(i)]);
    m_errors.push_back(error);
  }
  // All three scores use the same matched fragments and so share their factorial terms; they
  // differ only in the intensities summed. The theoretical one takes library intensities, but
  // still only for fragments that were observed.
  out.hyperscore_intensity = static_cast<float>(calculate_hyperscore(m_types, m_observed));
  out.hyperscore_theoretical_intensity = static_cast<float>(calculate_hyperscore(m_types, m_library));
  out.hyperscore_inverse_mass_error =
      static_cast<float>(calculate_hyperscore_inverse_mass_error(m_types, m_observed, m_errors));
  // The added constant sets the floor: with no matched ion of the type, the feature is
  // log10(LOG_EPSILON) and not minus infinity.
  out.log10_b_ion_intensity =
      static_cast<float>(std::log10(calculate_ion_series_intensity(m_types, m_observed, B_ION_TYPE_CODE) + LOG_EPSILON));
  out.log10_y_ion_intensity =
      static_cast<float>(std::log10(calculate_ion_series_intensity(m_types, m_observed, Y_ION_TYPE_CODE) + LOG_EPSILON));
  const auto [b, y] = calculate_longest_ion_series(m_types, m_numbers);
  out.longest_b_series = static_cast<float>(b);
  out.longest_y_series = static_cast<float>(y);
  return out;
}

}  // namespace karvost::peptide_search
