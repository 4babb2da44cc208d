// Spectrum and precursor records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test_layouts_support.h"
#include "vyx/layouts/spectrum.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::spec;
using testing::vec;

// A mobility present on only one side makes two precursors unequal, and lines are checked in both
// operand orders so the rule must be symmetric. When both have one it is compared by closeness
// like the m/z values: a 1e-7 difference passes, while 0.1 in m/z fails.
TEST(Precursor, EqualityByClosenessAndMobilityPresence) {
  const Precursor a{500.0, 499.0, 501.0};
  EXPECT_EQ(a, (Precursor{500.0 + 1e-6, 499.0, 501.0}));
  EXPECT_FALSE(a == (Precursor{500.1, 499.0, 501.0}));
  EXPECT_FALSE(a == (Precursor{500.0, 499.0, 501.0, 0.9}));
  EXPECT_FALSE((Precursor{500.0, 499.0, 501.0, 0.9}) == a);
  EXPECT_EQ((Precursor{500.0, 499.0, 501.0, 0.9}), (Precursor{500.0, 499.0, 501.0, 0.9 + 1e-7}));
  EXPECT_EQ(a.to_string(), "Precursor(mz=500.0, lower_mz=499.0, upper_mz=501.0, mobility=None)");
}

TEST(Spectrum, EmptySpectrumIsValid) {
  // The centroided flag is set because simulate_profile refuses spectra without it; here the call
  // has to get as far as the empty result.
  auto s = spec({}, {}, 1.0, {.centroided = true});
  EXPECT_EQ(s.length(), 0u);
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.select(1.0, 2.0).mzs().same_storage(s.mzs()));
  EXPECT_TRUE(s.simulate_profile().is_empty());
  EXPECT_TRUE(s.trim_zeros().is_empty());
}

TEST(Spectrum, ConstructionRejectsPeakArraysOfDifferentLength) {
  try {
    spec({1, 2}, {1}, 0.0);
    FAIL() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "mzs and ints must have the same shape");
  }
}

TEST(Spectrum, TrimZerosKeepsPeaksWithTheirNeighbours) {
  // A zero survives only if it touches a nonzero peak. The zeros at 2 and 4 flank the 5 and the
  // zero at 6 flanks the 7, while 1 and 5 have only zeros beside them and go.
  auto s = spec({1, 2, 3, 4, 5, 6, 7}, {0, 0, 5, 0, 0, 0, 7}, 3.0, {.name = "ms2", .level = 2});
  auto t = s.trim_zeros();
  EXPECT_THAT(vec(t.mzs()), ElementsAre(2, 3, 4, 6, 7));
  EXPECT_THAT(vec(t.ints()), ElementsAre(0, 5, 0, 0, 7));
  EXPECT_EQ(t.name(), "ms2");
  EXPECT_EQ(t.rt(), 3.0);
}

TEST(Spectrum, SelectReturnsItselfWhenNothingIsCut) {
  auto s = spec({100, 200, 300, 400}, {1, 2, 3, 4}, 0.0);
  struct Case {
    std::optional<double> start, end;
    std::vector<float> expected;
    bool same;
  };
  const Case cases[] = {
      {50.0, 450.0, {100, 200, 300, 400}, true},
      {std::nullopt, std::nullopt, {100, 200, 300, 400}, true},
      {100.0, 400.0, {100, 200, 300, 400}, true},  // bounds on the end peaks pass
      {std::nullopt, 300.0, {100, 200, 300}, false},  // up to and including mz_end
      {200.0, std::nullopt, {200, 300, 400}, false},
      {150.0, 160.0, {}, false},
  };
  for (const auto& c : cases) {
    auto r = s.select(c.start, c.end);
    EXPECT_THAT(vec(r.mzs()), ::testing::ElementsAreArray(c.expected));
    // An uncut selection must hand back the very same storage, whereas a partial one has its own
    // extent and so counts as different storage even though it copies nothing.
    EXPECT_EQ(r.mzs().same_storage(s.mzs()), c.same);
    // A cut is a view of the same buffer.
    if (!c.same && !r.is_empty()) {
      // The empty result of 150 to 160 is left out, since this test demands no particular owner
      // for an array without peaks.
      EXPECT_EQ(r.mzs().owner(), s.mzs().owner());
    }
  }
}

TEST(Spectrum, EqualityIgnoresDescriptiveFields) {
  auto base = spec({100, 200}, {1, 2}, 10.0, {.name = "a", .level = 2, .scan_id = 1});
  auto other = spec({100, 200}, {1, 2}, 10.0,
                    {.name = "b", .level = 2, .scan_id = 7, .precursor = Precursor{1, 0, 2}});
  // Name, scan id and precursor all differ here, yet the peaks, retention time and level agree,
  // and only those decide.
  EXPECT_EQ(base, other);
  EXPECT_EQ(base, spec({100, 200}, {1, 2}, 10.0));  // absent level passes
  // Level counts once both sides have one: 2 against 1 is unequal, although an absent level
  // matched just above.
  EXPECT_FALSE(base == spec({100, 200}, {1, 2}, 10.0, {.level = 1}));
  EXPECT_FALSE(base == spec({100, 200}, {1, 2}, 10.1));
  EXPECT_FALSE(base == spec({100}, {1}, 10.0));
  EXPECT_FALSE(base == spec({100, 200.1f}, {1, 2}, 10.0));
  // NaN compares unequal to itself, so comparing a spectrum with itself must still look at the
  // values; a shortcut on object identity or shared storage would break this.
  auto with_nan = spec({100, 200}, {1, std::nanf("")}, 10.0);
  EXPECT_FALSE(with_nan == with_nan);
}

TEST(Spectrum, IndexingAndSlicing) {
  auto s = spec({1, 2, 3, 4, 5}, {10, 20, 30, 40, 50}, 0.0);
  EXPECT_EQ(s[-1], std::make_pair(5.0f, 50.0f));
  EXPECT_EQ(s[0], std::make_pair(1.0f, 10.0f));
  // Five peaks accept indices -5 to 4; one step past either end throws instead of wrapping round
  // again.
  EXPECT_THROW(s[5], IndexError);
  EXPECT_THROW(s[-6], IndexError);
  auto stepped = s[Slice{std::nullopt, std::nullopt, 2}];
  EXPECT_THAT(vec(stepped.mzs()), ElementsAre(1, 3, 5));
  EXPECT_THAT(vec(stepped.ints()), ElementsAre(10, 30, 50));
  auto view = s[Slice{1, 3, std::nullopt}];
  EXPECT_THAT(vec(view.mzs()), ElementsAre(2, 3));
  // A slice without a step shares the buffer and starts one float into it, so the parent's data is
  // not copied.
  EXPECT_EQ(view.mzs().data(), s.mzs().data() + 1);
}

TEST(Spectrum, CloneSharesGivenArraysAndCopiesTheOthers) {
  auto s = spec({1, 2}, {3, 4}, 5.0, {.name = "x", .centroided = true});
  SharedArray<float> ints{7, 8};
  // The arguments are m/z values, intensities and the centroided flag. The array passed in is
  // adopted without copying, while nullopt for the m/z values yields a fresh copy of the source's
  // array.
  auto c = s.clone(std::nullopt, ints, false);
  EXPECT_TRUE(c.ints().same_storage(ints));
  EXPECT_FALSE(c.mzs().same_storage(s.mzs()));
  EXPECT_THAT(vec(c.mzs()), ElementsAre(1, 2));
  EXPECT_EQ(c.centroided(), false);
  EXPECT_EQ(c.name(), "x");
  // The size is in bytes: 2 peaks times 2 arrays times 4 bytes per float gives 16.
  EXPECT_EQ(s.size(), 16u);
}

TEST(Spectrum, TextFormListsEveryFieldButThePeaks) {
  auto s = spec({1}, {2}, 5.5, {.name = "ms1", .level = 1, .scan_mz_range = std::make_pair(100.0, 900.0)});
  EXPECT_EQ(s.to_string(),
            "Spectrum(rt=5.5, name='ms1', level=1, scan_id=None, precursor=None, "
            "precursor_index=None, scan_index=None, centroided=None, lower_mz=None, upper_mz=None, "
            "nce=None, scan_mz_range=(100.0, 900.0), base_mz=None, base_int=None, tic=None, "
            "cycle_index=None, window_index=None, mobility=None)");
}

TEST(Spectrum, SimulatedProfileOfOnePeak) {
  auto s = spec({400.0f}, {1000.0f}, 0.0, {.centroided = true});
  auto p = s.simulate_profile();
  EXPECT_EQ(p.centroided(), false);
  const auto mzs = vec(p.mzs()), ints = vec(p.ints());
  // Five points are the two zero flanks plus at least three inside, enough for a top with
  // neighbours to compare.
  ASSERT_GE(mzs.size(), 5u);
  // A zero on each flank, everything between at or above min_int.
  EXPECT_EQ(ints.front(), 0.0f);
  EXPECT_EQ(ints.back(), 0.0f);
  for (std::size_t i = 1; i + 1 < ints.size(); ++i) EXPECT_GE(ints[i], 100.0f);
  // The highest point is the grid point nearest to 400.
  auto top = std::max_element(ints.begin(), ints.end()) - ints.begin();
  // The flanks are skipped in these loops because they are forced to zero and do not follow the
  // peak shape.
  for (std::size_t i = 1; i + 1 < mzs.size(); ++i)
    EXPECT_LE(std::fabs(mzs[top] - 400.0f), std::fabs(mzs[i] - 400.0f));
  // Intensities fall with the m/z distance on both sides.
  for (std::size_t i = 1; i + 1 < mzs.size(); ++i)
    for (std::size_t j = 1; j + 1 < mzs.size(); ++j)
      if (std::fabs(mzs[i] - 400.0f) < std::fabs(mzs[j] - 400.0f)) {
        // Only pairs with strictly different distances are compared, so two grid points equally
        // far from 400 on opposite sides may have equal intensities.
        EXPECT_GT(ints[i], ints[j]);
      }
  // The value follows the peak-width model: w = h_k / 1000 at m/z 400.
  const double w = MS2_H_K / 1000.0;
  // (the grid m/z is stored as 32-bit, hence the loose tolerance)
  EXPECT_NEAR(ints[top], 1000.0 * std::exp(-std::pow(mzs[top] - 400.0, 2) / (2 * w * w)), 2.0);
}

TEST(Spectrum, SimulatedProfileNeedsACentroidedSpectrum) {
  // An unset flag is refused just like an explicit false; the method does not guess from the peaks
  // whether they are centroids.
  for (auto centroided : {std::optional<bool>(false), std::optional<bool>()}) {
    try {
      spec({400.0f}, {1000.0f}, 0.0, {.centroided = centroided}).simulate_profile();
      FAIL() << "expected an error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "The spectrum is not centroided");
    }
  }
}

}  // namespace
}  // namespace karvost::vyx
