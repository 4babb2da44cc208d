// Scoring functions of candidate features: value tables worked out by hand
// from the definitions of each function (the expected numbers are derived in
// the comments beside them).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "peptide_search/scoring.h"

namespace karvost::peptide_search {
namespace {

using Vec = std::vector<float>;

TEST(ScoringEnvelopes, CenterEnvelopeTable) {
  struct Case {
    Vec in, want;
  };
  const std::vector<Case> cases = {
      {{1, 5, 3, 6, 2}, {1, 4, 3, 4.5f, 2}},  // odd length: flanks capped from the centre
      {{4, 1, 2, 8}, {1, 1, 2, 2}},           // even length: two centres
      {{7}, {7}},                             // one point: nothing to cap
      {{3, 9}, {3, 9}},                       // two centres, no flank
  };
  for (const auto& c : cases) {
    Vec x = c.in;
    center_envelope_1d(x, 1, static_cast<std::int64_t>(x.size()));
    EXPECT_EQ(x, c.want) << "input size " << c.in.size();
  }
  // Several rows are treated independently.
  Vec rows = {1, 5, 3, 6, 2, 1, 5, 3, 6, 2};
  center_envelope_1d(rows, 2, 5);
  EXPECT_EQ(rows, (Vec{1, 4, 3, 4.5f, 2, 1, 4, 3, 4.5f, 2}));
}

TEST(ScoringEnvelopes, OrEnvelopeUsesInputValues) {
  EXPECT_EQ(or_envelope_1d(Vec{0, 2, 1, 3, 0}, 1, 5), (Vec{0, 2, 2.5f, 3, 0}));
  // A dip next to a replaced point still sees the original neighbour.
  EXPECT_EQ(or_envelope_1d(Vec{4, 1, 0, 1, 4}, 1, 5), (Vec{4, 2, 1, 2, 4}));
  // (A, B, L): rows of 3 with the middle point below a neighbour.
  EXPECT_EQ(or_envelope_2d(Vec{1, 0, 1, 2, 3, 2}, 1, 2, 3), (Vec{1, 1, 1, 2, 3, 2}));
}

TEST(ScoringCentres, WeightedCentreOfMass) {
  // Rows x columns 2 x 3 with 1 at (0, 0) and 3 at (1, 2): row (0 + 3) / 4,
  // column (0 + 6) / 4; negative cells do not count.
  const Vec v = {1, -5, 0, 0, 0, 3};
  auto [r, c] = weighted_center_of_mass(v, 2, 3);
  EXPECT_FLOAT_EQ(r, 0.75f);
  EXPECT_FLOAT_EQ(c, 1.5f);
  auto [r0, c0] = weighted_center_of_mass(Vec{0, -1, 0, 0}, 2, 2);
  EXPECT_EQ(r0, 0.0f);
  EXPECT_EQ(c0, 0.0f);
  auto [rows, cols] = weighted_center_of_mass_1d(Vec{1, -5, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, 2, 2, 3);
  EXPECT_EQ(rows, (Vec{0.75f, 0.0f}));
  EXPECT_EQ(cols, (Vec{1.5f, 0.0f}));
}

TEST(ScoringCentres, WeightedCentreMeanDecaysWithDistance) {
  // 1 at (0, 0) and 3 at (1, 2), centre (0, 0): weights 1 and exp(-0.1 sqrt 5).
  const Vec v = {1, 0, 0, 0, 0, 3};
  const double w = std::exp(-0.1 * std::sqrt(5.0));
  const auto out = weighted_center_mean_2d(v, 1, 1, 2, 3, Vec{0}, Vec{0});
  EXPECT_NEAR(out[0], (1 + 3 * w) / (1 + w), 1e-6);
  // No positive cell: 0.
  EXPECT_EQ(weighted_center_mean_2d(Vec{0, -1}, 1, 1, 1, 2, Vec{0}, Vec{0})[0], 0.0f);
}

TEST(ScoringCentres, WeightedMeanSkipsNonPositiveWeights) {
  const Vec values = {10, 20, 30, 5, 5, 5};
  const Vec weights = {1, 0, 3, 0, -1, 0};
  const auto out = weighted_mean_a1(values, weights, 2, 3);
  EXPECT_FLOAT_EQ(out[0], (10 + 90) / 4.0f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(ScoringCorrelation, PearsonTable) {
  struct Case {
    Vec x, y;
    float want;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{1, 2, 3}, {2, 4, 6}, 1.0f, "proportional"},
      {{1, 2, 3}, {3, 2, 1}, -1.0f, "reversed"},
      {{5, 5, 5}, {1, 2, 3}, 0.0f, "constant series"},
      {{1}, {1}, 0.0f, "one point"},
      {{}, {}, 0.0f, "no point"},
      {{1, 2, NAN}, {1, 2, 3}, 0.0f, "NaN fails the epsilon guard"},
      {{0, 1e-9f}, {0, 1e-9f}, 0.0f, "product of squares below 1e-15"},
  };
  for (const auto& c : cases) EXPECT_NEAR(get_pearson_correlation(c.x, c.y), c.want, 1e-6) << c.what;
}

TEST(ScoringCorrelation, SaveCorrcoeff) {
  EXPECT_EQ(save_corrcoeff(Vec{0.7f}, Vec{12}), 0.0f);  // single isotope
  EXPECT_NEAR(save_corrcoeff(Vec{1, 2, 3}, Vec{2, 4, 6}), 1.0f, 1e-6);
  EXPECT_EQ(save_corrcoeff(Vec{1, 1}, Vec{1, 2}), 0.0f);  // 0 / (0 + 1e-12)
  try {
    save_corrcoeff(Vec{}, Vec{});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "x is empty");
  }
  try {
    save_corrcoeff(Vec{1, 2}, Vec{1});
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "x and y do not have the same shape");
  }
}

TEST(ScoringCorrelation, FragmentCorrelationMatrices) {
  // F = 3, O = 2, P = 3. Fragment 2 is fragment 0 reversed.
  const Vec p = {1, 2, 3, 0, 1, 0,   // fragment 0: obs 0, obs 1
                 2, 4, 6, 1, 1, 1,   // fragment 1 (obs 1 constant)
                 3, 2, 1, 0, 1, 0};  // fragment 2
  const auto m = fragment_correlation(p, 3, 2, 3);
  ASSERT_EQ(m.size(), 2u * 3 * 3);
  auto at = [&](int o, int i, int j) { return m[static_cast<std::size_t>((o * 3 + i) * 3 + j)]; };
  EXPECT_NEAR(at(0, 0, 1), 1.0f, 1e-6);
  EXPECT_NEAR(at(0, 0, 2), -1.0f, 1e-6);
  EXPECT_NEAR(at(1, 0, 2), 1.0f, 1e-6);
  EXPECT_EQ(at(1, 0, 1), 0.0f);  // constant series: 0 / (0 + 1e-12)

  const auto d = fragment_correlation_different(p, 3, 2, 3, Vec{3, 2, 1, 0, 1, 0}, 1, 2, 3);
  ASSERT_EQ(d.size(), 2u * 3);
  EXPECT_NEAR(d[0], -1.0f, 1e-6);  // obs 0, fragment 0 vs the reversed template
  EXPECT_NEAR(d[2], 1.0f, 1e-6);   // obs 0, fragment 2

  EXPECT_THROW(fragment_correlation(Vec{}, 2, 1, 0), ValueError);
  try {
    fragment_correlation_different(p, 3, 2, 3, Vec{1, 2}, 1, 1, 2);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "x and y do not have the same shape");
  }
  try {
    fragment_correlation(Vec{}, 2, 1, 0);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "n_data_points is zero");
  }
}

TEST(ScoringPrecursor, FeaturesOfASmallStack) {
  // I = 2, S = 2, C = 3. Isotope 0: intensity 1 at (0, 0) with m/z 500.001,
  // 3 at (1, 2) with m/z 500.002; isotope 1: nothing (m/z 0).
  const Vec iso_mz = {500.0f, 500.5f};
  const Vec iso_int = {0.6f, 0.4f};
  Vec stack(2 * 2 * 6, 0.0f);
  stack[0] = 1;
  stack[5] = 3;                 // layer 0, isotope 0
  stack[2 * 6 + 0] = 500.001f;  // layer 1, isotope 0
  stack[2 * 6 + 5] = 500.002f;
  const Vec importance = {0.25f, 0.75f};
  const auto pf = precursor_features(iso_mz, iso_int, stack, 2, 3, importance);

  EXPECT_FLOAT_EQ(pf.mono_ms1_intensity, 4.0f);  // 4 x (0.25 + 0.75)
  EXPECT_FLOAT_EQ(pf.top_ms1_intensity, 4.0f);   // isotope 0 has the highest library intensity
  EXPECT_FLOAT_EQ(pf.sum_ms1_intensity, 4.0f);
  EXPECT_FLOAT_EQ(pf.weighted_ms1_intensity, 2.4f);

  // The distance weights are taken from the point (S, 1) = (2, 1): from
  // (0, 0) sqrt(5), from (1, 2) sqrt(2).
  const double w1 = std::exp(-0.1 * std::sqrt(5.0)), w2 = std::exp(-0.1 * std::sqrt(2.0));
  const double height = (1 * w1 + 3 * w2) / (w1 + w2);
  EXPECT_NEAR(pf.mono_ms1_height, height, 1e-5);
  EXPECT_NEAR(pf.sum_ms1_height, height, 1e-5);
  EXPECT_NEAR(pf.weighted_ms1_height, 0.6 * height, 1e-5);

  const double mz = (500.001 * w1 + 500.002 * w2) / (w1 + w2);
  const double error = (mz - 500.0) / 500.0 * 1e6;  // only isotope 0 has an observed m/z
  EXPECT_NEAR(pf.weighted_mass_deviation, 0.6 * error, 0.05);
  EXPECT_FLOAT_EQ(pf.abs_weighted_mass_deviation, std::fabs(pf.weighted_mass_deviation));
  EXPECT_NEAR(pf.mz_observed, 500.0 + pf.weighted_mass_deviation * 1e-6 * 500.0, 1e-4);
  EXPECT_NEAR(pf.isotope_intensity_correlation, 1.0f, 1e-6);  // (0.6, 0.4) vs (4, 0)
  EXPECT_NEAR(pf.isotope_height_correlation, 1.0f, 1e-6);
}

TEST(ScoringMobility, CorrelationNeedsThreeFragmentsWithSignal) {
  // F = 3, O = 1, S = 4; fragment 2 has no scan signal.
  const Vec two = {1, 3, 2, 0, 2, 6, 4, 0, 0, 0, 0, 0};
  const Vec templ = {1, 3, 2, 0};
  const auto none = fragment_mobility_correlation(two, 3, 1, 4, templ, Vec{1}, Vec{1, 1, 1});
  EXPECT_EQ(none.fragment_scan_correlation, 0.0f);
  EXPECT_EQ(none.template_scan_correlation, 0.0f);

  // Three profiles proportional to the template: every pair correlates 1,
  // the shares sum to 1.
  const Vec three = {1, 3, 2, 0, 2, 6, 4, 0, 3, 9, 6, 0};
  const auto all = fragment_mobility_correlation(three, 3, 1, 4, templ, Vec{1}, Vec{2, 1, 1});
  EXPECT_NEAR(all.fragment_scan_correlation, 1.0f, 1e-5);
  EXPECT_NEAR(all.template_scan_correlation, 1.0f, 1e-5);
}

TEST(ScoringProfiles, WidthsAndShift) {
  // Max 4, half 2: two values above -> 2 / 5 of the width.
  EXPECT_FLOAT_EQ(get_peak_fwhm(Vec{0, 1, 4, 3, 1}, 10.0f), 4.0f);

  // F = 3, O = 1, C = 5 with apexes at cycles 3, 3, 4: median 3, middle 2.
  const Vec profiles = {0, 1, 3, 5, 1, 0, 0, 1, 3, 1, 0, 0, 0, 1, 2};
  EXPECT_FLOAT_EQ(get_rt_shift(profiles, 3, 1, 5, Vec{1}), 1.0f);
  // Even count of fragments: the median of apexes 1 and 4 is 2.5.
  EXPECT_FLOAT_EQ(get_rt_shift(Vec{0, 9, 0, 0, 0, 0, 0, 0, 0, 9}, 2, 1, 5, Vec{0.5f}), 0.25f);

  // Width from the frame limits: rts[stop - 1] - rts[start] = 8 - 2.
  const Vec rts = {0, 1, 2, 4, 6, 8, 10};
  const Vec lib = {0.5f, 0.25f, 0.25f};
  // Per fragment 2/5, 1/5, 1/5 of the width (values above half the maximum).
  const float fwhm = get_rt_fwhm(profiles, 3, 1, 5, rts, 2, 6, Vec{1}, lib);
  EXPECT_NEAR(fwhm, 6.0 * (0.5 * 0.4 + 0.25 * 0.2 + 0.25 * 0.2), 1e-5);
  EXPECT_THROW(get_rt_fwhm(profiles, 3, 1, 5, rts, 2, 8, Vec{1}, lib), IndexError);
}

TEST(ScoringProfiles, IonTypeMaskIsLaidOverIntensityOrder) {
  // F = 3, O = 1, C = 6; library intensities put the fragments in the order
  // 1, 2, 0. The types are (b, y, y) in library order.
  const Vec profiles = {0, 1, 3, 2, 1, 0,   // fragment 0
                        0, 1, 3, 2, 0, 0,   // fragment 1
                        1, 0, 3, 0, 2, 1};  // fragment 2
  const Vec lib = {0.2f, 0.5f, 0.3f};
  const std::vector<std::uint32_t> types = {TYPE_B, TYPE_Y, TYPE_Y};
  const Vec rts = {0, 1, 2, 3, 4, 5};
  const Vec mobilities = {1e-6f, 0.0f};
  ProfileLimits limits{rts, mobilities, 0, 1, 0, 6, false};
  const Vec scan_profiles(3, 0.0f);
  const auto pf = profile_features(profiles, 3, 1, 6, scan_profiles, 1, lib, types, Vec{1}, limits);
  const auto& corr = pf.fragment_frame_correlations;
  ASSERT_EQ(corr.size(), 3u);
  // The b entry of the mask (position 0) picks the first fragment of the
  // intensity order, fragment 1, which is a y ion.
  EXPECT_FLOAT_EQ(pf.top3_b_ion_correlation, corr[1]);
  EXPECT_FLOAT_EQ(pf.top3_y_ion_correlation, (corr[2] + corr[0]) / 2.0f);
  EXPECT_NEAR(pf.fragment_frame_correlation, (corr[0] + corr[1] + corr[2]) / 3.0f, 1e-6);
  EXPECT_EQ(pf.template_frame_correlation, 0.0f);
  EXPECT_EQ(pf.n_b_ions, 0.0f);
  EXPECT_EQ(pf.n_y_ions, 0.0f);
  EXPECT_EQ(pf.mobility_fwhm, 0.0f);  // no ion mobility
  // The top-3 block is the whole matrix here: its mean is the mean of the
  // per-fragment values weighted by 1/3 instead of the library shares, so it
  // is at most 1 and the diagonal keeps it positive.
  EXPECT_GT(pf.top3_frame_correlation, 0.0f);
  EXPECT_LE(pf.top3_frame_correlation, 1.0f + 1e-6f);
}

TEST(ScoringIonSeries, FactorialLogSwitchesToStirlingAt20) {
  EXPECT_EQ(calculate_factorial_log(0), 0.0);
  EXPECT_EQ(calculate_factorial_log(1), 0.0);
  double exact19 = 0;
  for (int k = 2; k <= 19; ++k) exact19 += std::log(static_cast<double>(k));
  EXPECT_DOUBLE_EQ(calculate_factorial_log(19), exact19);
  const double stirling20 = 20 * std::log(20.0) - 20 + 0.5 * std::log(2 * M_PI * 20);
  EXPECT_DOUBLE_EQ(calculate_factorial_log(20), stirling20);
  EXPECT_NE(calculate_factorial_log(20), exact19 + std::log(20.0));  // not the exact sum
}

TEST(ScoringIonSeries, LongestSeriesTable) {
  struct Case {
    std::vector<std::uint32_t> types, numbers;
    std::int64_t b, y;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {2, 3, 3, 4}, 2, 0},              // a repeat starts a new run
      {{1, 1, 1, 0}, {7, 5, 6, 9}, 1, 3},              // unsorted y numbers 5, 6, 7
      {{2, 3}, {1, 2}, 0, 0},                          // neither b nor y
      {{0, 1, 0, 1, 0}, {1, 4, 2, 5, 4}, 2, 2},
  };
  for (const auto& c : cases) {
    const auto [b, y] = calculate_longest_ion_series(c.types, c.numbers);
    EXPECT_EQ(b, c.b);
    EXPECT_EQ(y, c.y);
  }
}

TEST(ScoringIonSeries, Hyperscores) {
  const std::vector<std::uint32_t> types = {0, 0, 1, 4};
  const Vec intensities = {1, 2, 3, 100};  // the a ion counts for neither
  EXPECT_DOUBLE_EQ(calculate_hyperscore(types, intensities),
                   std::log(2.0) + 0.0 + std::log(3.0 + 1e-8) + std::log(3.0 + 1e-8));
  const Vec errors = {1, 0, -3, 0};  // intensities / (|error| + 1): 0.5, 2, 0.75
  EXPECT_NEAR(calculate_hyperscore_inverse_mass_error(types, intensities, errors),
              std::log(2.0) + std::log(2.5 + 1e-8) + std::log(0.75 + 1e-8), 1e-12);
  EXPECT_DOUBLE_EQ(calculate_ion_series_intensity(types, intensities, 1), 3.0);
  // No fragment at all: two logarithms of 1e-8.
  EXPECT_DOUBLE_EQ(calculate_hyperscore({}, {}), 2 * std::log(1e-8));
}

TEST(ScoringAdditional, MedianProfileAndCorrelations) {
  // F = 3, P = 4; fragment 2 is all zero and stays zero after normalising.
  const Vec raw = {1, 2, 2, 1, 2, 4, 4, 2, 0, 0, 0, 0};
  const auto norm = normalize_profiles_l2(raw, 3, 4);
  EXPECT_NEAR(norm[1], 2 / std::sqrt(10.0f), 1e-6);
  EXPECT_EQ(norm[8], 0.0f);
  const auto median = calculate_median_profile(norm, 3, 4);
  EXPECT_NEAR(median[1], norm[1], 1e-6);  // the middle value of (x, x, 0)
  const auto corr = calculate_correlations_with_median(median, norm, 3, 4);
  EXPECT_NEAR(corr[0], 1.0f, 1e-6);
  EXPECT_EQ(corr[2], 0.0f);  // a constant series correlates 0
  // Even count: the median is the mean of the two middle values.
  EXPECT_EQ(calculate_median_profile(Vec{1, 4, 2, 8}, 2, 2), (Vec{1.5f, 6.0f}));
}

TEST(ScoringAdditional, UnmatchedFragmentsDoNotCount) {
  // F = 3, P = 2: fragments 0 (b2) and 1 (y3) matched, fragment 2 (y4) has no
  // signal.
  const Vec intensities = {1, 3, 2, 2, 0, 0};
  const Vec mzs = {100.001f, 100.001f, 200.0f, 200.0f, 0, 0};
  const Vec theoretical = {100.0f, 200.0f, 300.0f};
  const Vec library = {0.5f, 0.3f, 0.2f};
  const std::vector<std::uint32_t> types = {0, 1, 1}, numbers = {2, 3, 4};
  const auto add = calculate_additional_features(intensities, mzs, 3, 2, theoretical, library, types, numbers);

  // Observed 4 (b) and 4 (y); mass errors 10 ppm (b, up to float rounding) and 0.
  const double b_error = (static_cast<double>(100.001f) - 100.0) / 100.0 * 1e6;
  EXPECT_NEAR(add.hyperscore_intensity, 2 * std::log(4.0 + 1e-8), 1e-5);
  EXPECT_NEAR(add.hyperscore_theoretical_intensity, std::log(0.5 + 1e-8) + std::log(0.3 + 1e-8), 1e-5);
  EXPECT_NEAR(add.hyperscore_inverse_mass_error, std::log(4.0 / (b_error + 1) + 1e-8) + std::log(4.0 + 1e-8),
              1e-4);
  EXPECT_NEAR(add.log10_b_ion_intensity, std::log10(4.0 + 1e-8), 1e-6);
  EXPECT_NEAR(add.log10_y_ion_intensity, std::log10(4.0 + 1e-8), 1e-6);
  EXPECT_EQ(add.longest_b_series, 1.0f);
  EXPECT_EQ(add.longest_y_series, 1.0f);  // y4 is not matched: y3 alone

  // Correlations with the median of the normalised series: fragment 0
  // (rising) and 1 (flat) and the zero series; the flat and zero ones give 0.
  EXPECT_EQ(add.n_fragments_over_0, 1.0f);
  EXPECT_EQ(add.n_fragments_over_95, 1.0f);
  EXPECT_NEAR(add.ms2_mean_intensity_correlation, 1.0f / 3.0f, 1e-6);
  EXPECT_EQ(add.ms2_median_correlation, 0.0f);
  EXPECT_NEAR(add.ms2_correlation_std, std::sqrt(((1 - 1 / 3.0) * (1 - 1 / 3.0) + 2 / 9.0) / 2.0), 1e-6);
}

TEST(ScoringArrays, TileRepeatsEndToEnd) {
  EXPECT_EQ(tile<float>(Vec{1, 2}, 3), (Vec{1, 2, 1, 2, 1, 2}));
  EXPECT_TRUE(tile<float>(Vec{1, 2}, 0).empty());
}

}  // namespace
}  // namespace karvost::peptide_search
