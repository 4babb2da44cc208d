// The three layouts of one map answer every query alike: flat, canonical and
// sparse forms of random maps compare equal and give bit-identical
// chromatograms, closest points and sub-maps.
#include <gtest/gtest.h>

#include <random>

#include "test_layouts_support.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/sparse_spectra_map.h"

namespace karvost::vyx {
namespace {

using testing::same_bits;
using testing::vec;

// Values on a coarse grid, so that ranges hit peaks exactly, m/z values
// repeat across spectra, intensities tie and retention times repeat.
struct MapMaker {
  // The only state. A draw advances it, so adding, removing or reordering calls changes the maps
  // and queries that follow for the same seed.
  std::mt19937_64 rng;
  explicit MapMaker(std::uint64_t seed) : rng(seed) {}

  // Both ends can be drawn, so uniform(0, n) has n + 1 outcomes.
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }

  // Builds a map that meets the constructor's rules by design: retention times never decrease,
  // shared attributes are constant and every spectrum has a scan number. It can have no spectra,
  // or spectra without peaks, and callers must allow for that.
  SpectraMap make(int max_spectra, int max_peaks, int grid) {
    const int n = uniform(0, max_spectra);
    std::vector<Spectrum> spectra;
    float rt = static_cast<float>(uniform(0, 5));
    for (int i = 0; i < n; ++i) {
      rt += static_cast<float>(uniform(0, 2)) * 0.5f;  // equal retention times happen
      const int count = uniform(0, max_peaks);
      std::vector<int> cells;
      for (int k = 0; k < count; ++k) cells.push_back(uniform(0, grid));
      // Sorting and removing duplicates gives strictly ascending m/z values. A spectrum can
      // therefore end up with fewer peaks than drawn.
      std::sort(cells.begin(), cells.end());
      cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
      std::vector<float> mzs, ints;
      for (int c : cells) {
        // Steps of 0.25 are exact in a float at this size, so a bound meant to sit on a peak
        // equals it bit for bit.
        mzs.push_back(100.0f + 0.25f * static_cast<float>(c));
        // Intensities run from 1 to 6: small enough to tie often, and never zero.
        ints.push_back(static_cast<float>(uniform(1, 6)));
      }
      spectra.push_back(testing::spec(std::move(mzs), std::move(ints), rt,
                                      {.name = "w", .level = 2, .scan_id = i + 10,
                                       .precursor = Precursor{500, 490, 510}, .centroided = true,
                                       .tic = 1.0 + i, .cycle_index = i}));
    }
    return SpectraMap(std::move(spectra));
  }

  // One draw in four gives no bound and one in four a bound exactly on a value. The other half
  // fall anywhere from a tenth of the spread before the first value to a tenth beyond the spread,
  // so windows can also miss the data.
  std::optional<double> bound(const std::vector<float>& values, double spread) {
    switch (uniform(0, 3)) {
      case 0:
        return std::nullopt;
      case 1:  // exactly on a value
        if (!values.empty()) return values[static_cast<std::size_t>(uniform(0, static_cast<int>(values.size()) - 1))];
        return std::nullopt;
      default:
        return std::uniform_real_distribution<double>(-spread * 0.1, spread * 1.1)(rng) +
               (values.empty() ? 0.0 : values.front());
    }
  }

  std::vector<float> ranges(int count, int grid) {
    std::vector<float> r;
    for (int k = 0; k < count; ++k) {
      // Starts reach two cells beyond the grid on either side. Half of them are moved by 0.1 off
      // the grid, and a width of zero gives a range that can only match a single m/z.
      const float lo = 100.0f + 0.25f * static_cast<float>(uniform(-2, grid + 2)) +
                       (uniform(0, 1) ? 0.0f : 0.1f);
      const float width = 0.25f * static_cast<float>(uniform(0, 6));
      r.push_back(lo);
      r.push_back(lo + width);
    }
    return r;
  }
};

void expect_same_xics(const SpectraMapMixin& a, const SpectraMapMixin& b, const std::vector<float>& ranges,
                      std::optional<double> rt0, std::optional<double> rt1, const char* what) {
  for (const char* agg : {"max", "sum", "mean"}) {
    auto x = a.get_xics(ranges, rt0, rt1, agg);
    auto y = b.get_xics(ranges, rt0, rt1, agg);
    EXPECT_EQ(x.start, y.start) << what << " " << agg;
    EXPECT_EQ(x.stop, y.stop) << what << " " << agg;
    EXPECT_EQ(x.ints.shape(), y.ints.shape()) << what << " " << agg;
    // Ranges without peaks have NaN as m/z, and NaN is unequal to itself, so an ordinary
    // comparison would fail on results that agree.
    EXPECT_TRUE(same_bits(vec(x.ints), vec(y.ints))) << what << " " << agg;
    EXPECT_TRUE(same_bits(vec(x.mzs), vec(y.mzs))) << what << " " << agg;
    for (std::size_t r = 0; r < ranges.size() / 2; ++r) {
      // Computed in double so that centre minus and plus tolerance give back the float bounds
      // exactly. For 100 and 100.5 they are 100.25 and 0.25.
      const double centre = (static_cast<double>(ranges[2 * r]) + ranges[2 * r + 1]) / 2;
      const double tol = (static_cast<double>(ranges[2 * r + 1]) - ranges[2 * r]) / 2;
      EXPECT_TRUE(same_bits(a.get_xic(centre, tol, rt0, rt1, agg), b.get_xic(centre, tol, rt0, rt1, agg)))
          << what << " " << agg << " xic " << r;
    }
  }
}

void expect_same_spectra(const SpectraMapMixin& a, const SpectraMapMixin& b, const char* what) {
  // A fatal check, because the loop below indexes both maps by the length of the first. It leaves
  // only this helper, and the caller goes on.
  ASSERT_EQ(a.length(), b.length()) << what;
  EXPECT_TRUE(same_bits(vec(a.rts()), vec(b.rts()))) << what;
  for (std::size_t i = 0; i < a.length(); ++i) {
    EXPECT_TRUE(same_bits(vec(a.get_spectrum(i).mzs()), vec(b.get_spectrum(i).mzs()))) << what << " " << i;
    EXPECT_TRUE(same_bits(vec(a.get_spectrum(i).ints()), vec(b.get_spectrum(i).ints()))) << what << " " << i;
    EXPECT_EQ(a.get_spectrum(i).scan_id(), b.get_spectrum(i).scan_id()) << what << " " << i;
  }
}

void check_layouts(MapMaker& maker, const SpectraMap& flat, int grid) {
  // The flat map stays at position 0 as the reference, which is why the loops further down start
  // at 1. The list holds pointers into the two optionals, so those must outlive it and not be
  // assigned again.
  std::vector<std::pair<const SpectraMapMixin*, const char*>> layouts{{&flat, "flat"}};
  std::optional<CanonicalSpectraMap> canonical;
  std::optional<SparseSpectraMap> sparse;
  // The canonical form cannot be built from a map without spectra, so such a map is checked in its
  // flat form only.
  if (flat.length() > 0) {
    canonical = CanonicalSpectraMap::from_spectra_map(flat);
    layouts.emplace_back(&*canonical, "canonical");
  }
  std::size_t peaks = 0;
  for (const auto& s : flat.spectra()) peaks += s.length();
  // The sparse form is compared only when there is at least one peak. A map of empty spectra still
  // gets the canonical comparison.
  if (peaks > 0) {
    sparse = SparseSpectraMap::from_spectra_map(flat);
    layouts.emplace_back(&*sparse, "sparse");
  }
  const auto rts = vec(flat.rts());
  // The added 1 keeps the spread above zero when there is one spectrum or the retention times are
  // equal.
  const double rt_spread = rts.empty() ? 10.0 : rts.back() - rts.front() + 1.0;
  for (const auto& [m, what] : layouts) {
    EXPECT_TRUE(m->equal(flat)) << what;
    EXPECT_TRUE(flat.equal(*m)) << what;
    // This covers the pairs that leave out the flat map, in both directions, and each layout
    // against itself.
    for (const auto& [o, other] : layouts) EXPECT_TRUE(m->equal(*o)) << what << " vs " << other;
    expect_same_spectra(flat, *m, what);
  }
  for (int q = 0; q < 6; ++q) {
    const auto ranges = maker.ranges(maker.uniform(0, 5), grid);
    // The two bounds are drawn independently, so the start can lie after the end. The layouts have
    // to agree on such windows too.
    const auto rt0 = maker.bound(rts, rt_spread), rt1 = maker.bound(rts, rt_spread);
    for (std::size_t l = 1; l < layouts.size(); ++l)
      expect_same_xics(flat, *layouts[l].first, ranges, rt0, rt1, layouts[l].second);

    // Asking an empty map for the closest point throws, so the query is skipped.
    if (!rts.empty()) {
      std::vector<float> qrts, qmzs;
      for (int k = 0; k < 8; ++k) {
        qrts.push_back(static_cast<float>(maker.bound(rts, rt_spread).value_or(rts.front())));
        // Half a grid step: odd draws land midway between two cells and so provoke ties, even
        // draws land on a cell, and the outermost lie 0.5 beyond the grid.
        qmzs.push_back(100.0f + 0.125f * static_cast<float>(maker.uniform(-4, 2 * grid + 4)));
      }
      const auto ref = flat.get_closest(qrts, qmzs);
      for (std::size_t l = 1; l < layouts.size(); ++l) {
        const auto got = layouts[l].first->get_closest(qrts, qmzs);
        EXPECT_TRUE(same_bits(ref.rts, got.rts)) << layouts[l].second;
        EXPECT_TRUE(same_bits(ref.mzs, got.mzs)) << layouts[l].second;
        EXPECT_TRUE(same_bits(ref.ints, got.ints)) << layouts[l].second;
      }
    }

    // Only the two ends of the grid serve as exact values here, so a bound on a value tests the
    // inclusive edge of the m/z span.
    const std::vector<float> grid_mzs{100.0f, 100.0f + 0.25f * static_cast<float>(grid)};
    const auto mz0 = maker.bound(grid_mzs, grid * 0.25), mz1 = maker.bound(grid_mzs, grid * 0.25);
    const auto ref = flat.get_sub_map(rt0, rt1, mz0, mz1);
    for (std::size_t l = 1; l < layouts.size(); ++l) {
      const auto cut = layouts[l].first->get_sub_map(rt0, rt1, mz0, mz1);
      EXPECT_EQ(cut->selected_range(), ref->selected_range()) << layouts[l].second;
      EXPECT_TRUE(cut->equal(*ref)) << layouts[l].second;
      EXPECT_TRUE(ref->equal(*cut)) << layouts[l].second;
      expect_same_spectra(*ref, *cut, layouts[l].second);
      // The cuts are queried again because a sub-map with wrongly shifted positions may only show
      // it in later use. The ranges are drawn anew for each layout, but both maps in a comparison
      // get the same ones.
      const auto more = maker.ranges(3, grid);
      expect_same_xics(*ref, *cut, more, std::nullopt, std::nullopt, layouts[l].second);
    }
  }
}

TEST(LayoutProperty, FlatCanonicalAndSparseFormsAgreeOnSmallMaps) {
  // A fixed seed repeats the same maps on each run with the same standard library. The
  // distributions may draw differently in another one.
  MapMaker maker(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    SCOPED_TRACE(trial);
    const auto flat = maker.make(12, 30, 200);
    check_layouts(maker, flat, 200);
    // Stops at the first bad trial, so the trace names one trial and the log is not flooded by
    // those after it.
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(LayoutProperty, FlatCanonicalAndSparseFormsAgreeOnMapsOfSeveralPatches) {
  MapMaker maker(77);
  for (int trial = 0; trial < 12; ++trial) {
    SCOPED_TRACE(trial);
    // Up to 80 spectra of up to 200 peaks over m/z 100 to 1600 can hold 16000 peaks, far more than
    // the small maps above, hence the fewer trials.
    const auto flat = maker.make(80, 200, 6000);
    std::size_t peaks = 0;
    for (const auto& s : flat.spectra()) peaks += s.length();
    // More than 4096 peaks must be split over several patches. The sizes are random, so a smaller
    // map skips this check but still goes through the layout comparison.
    if (peaks > 4096) {
      EXPECT_GT(SparseSpectraMap::from_spectra_map(flat).n_patches(), 1u);
    }
    check_layouts(maker, flat, 6000);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace karvost::vyx
