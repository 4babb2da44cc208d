// The sparse layout: m/z-clustered patches of compressed sparse rows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test_layouts_support.h"
#include "vyx/layouts/sparse_spectra_map.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::spec;
using testing::vec;

void expect_value_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

std::vector<std::uint16_t> u16(const SharedArray<std::uint16_t>& a) { return a.to_vector(); }

// Each value is computed from its index, not from the one before, so rounding errors do not add up
// over tens of thousands of steps.
std::vector<float> steps(float start, float step, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = start + step * static_cast<float>(k);
  return v;
}

// Compares each spectrum exactly. Indexing the sparse map puts a spectrum together from the
// patches, so this covers both the split and the way back. It does not suit maps with repeated m/z
// values in a spectrum, as these are summed.
void expect_round_trip(const SpectraMap& flat, const SparseSpectraMap& sparse) {
  ASSERT_EQ(sparse.length(), flat.length());
  for (std::size_t i = 0; i < flat.length(); ++i) {
    EXPECT_EQ(vec(sparse[i].mzs()), vec(flat[i].mzs())) << "spectrum " << i;
    EXPECT_EQ(vec(sparse[i].ints()), vec(flat[i].ints())) << "spectrum " << i;
  }
}

TEST(SparseSpectraMap, TwoClustersMergeIntoOnePatch) {
  std::vector<Spectrum> spectra;
  // The two clusters lie 400 apart but hold only 12 peaks altogether, too few to be kept as
  // separate patches.
  for (int i = 0; i < 3; ++i)
    spectra.push_back(spec({100.0f, 100.1f, 500.0f, 500.1f},
                           {1.0f + i, 2.0f + i, 3.0f + i, 4.0f + i}, 10.0 + i,
                           {.name = "ms2", .level = 2, .scan_id = i + 1, .centroided = true}));
  SpectraMap flat(spectra);
  auto sparse = SparseSpectraMap::from_spectra_map(flat);
  ASSERT_EQ(sparse.n_patches(), 1u);
  const auto& p = sparse.get_patch(0);
  EXPECT_EQ(p.ints().size(), 12u);
  EXPECT_THAT(vec(p.mzs()), ElementsAre(100.0f, 100.1f, 500.0f, 500.1f));
  // The peaks of spectrum i are those from entry i up to entry i + 1, so three spectra need four
  // entries.
  EXPECT_THAT(u16(p.rt_indptr()), ElementsAre(0, 4, 8, 12));
  expect_round_trip(flat, sparse);
  // Equality is asked from both sides because the two layouts are different classes.
  EXPECT_TRUE(sparse.equal(flat));
  EXPECT_TRUE(flat.equal(sparse));
  EXPECT_EQ(sparse[1].scan_id(), 2);
  EXPECT_EQ(sparse.name(), "ms2");
  EXPECT_FALSE(sparse.precursor_index());
  EXPECT_EQ(sparse.mz_range(), (std::pair<double, double>(100.0f, 500.1f)));
  EXPECT_EQ(sparse.to_spectra_map().scan_ids()->to_vector(), flat.scan_ids()->to_vector());
}

TEST(SparseSpectraMap, APatchWithPeaksOnlyInTheLastSpectrum) {
  // The first region holds 5000 peaks in spectra 0 and 1, the second 100 peaks in spectrum 2
  // alone.
  auto region_a = steps(100.0f, 0.01f, 2500);
  SpectraMap flat({spec(region_a, std::vector<float>(2500, 1.0f), 1.0),
                   spec(region_a, std::vector<float>(2500, 2.0f), 2.0),
                   spec(steps(900.0f, 0.01f, 100), std::vector<float>(100, 3.0f), 3.0)});
  auto sparse = SparseSpectraMap::from_spectra_map(flat);
  ASSERT_EQ(sparse.n_patches(), 2u);
  // Rows after the last spectrum with a peak in the patch are left out: spectra 0 and 1 need three
  // entries. Leading empty rows are kept, as the second patch shows with its repeated zeros.
  EXPECT_EQ(sparse.get_patch(0).rt_indptr().size(), 3u);  // rows up to spectrum 1
  EXPECT_THAT(u16(sparse.get_patch(1).rt_indptr()), ElementsAre(0, 0, 0, 100));
  expect_round_trip(flat, sparse);
}

TEST(SparseSpectraMap, EvenlySpacedPeaksFillPatchesOf4096) {
  SpectraMap flat({spec(steps(100.0f, 0.5f, 10000), std::vector<float>(10000, 1.0f), 1.0)});
  auto sparse = SparseSpectraMap::from_spectra_map(flat);
  // 10000 peaks make 4096 + 4096 + 1808.
  ASSERT_EQ(sparse.n_patches(), 3u);
  EXPECT_EQ(sparse.get_patch(0).ints().size(), 4096u);
  EXPECT_EQ(sparse.get_patch(1).ints().size(), 4096u);
  EXPECT_EQ(sparse.get_patch(-1).ints().size(), 1808u);
  EXPECT_EQ(sparse.get_patch(Slice{1, std::nullopt, std::nullopt}).size(), 2u);
  expect_round_trip(flat, sparse);
  // Patch ranges ascend without overlap.
  const auto& r = sparse.mz_ranges();
  // Strictly less: the upper end of a patch lies below the lower end of the next, so an m/z value
  // falls into one patch at most.
  for (std::int64_t i = 1; i < r.dim(0); ++i) EXPECT_LT(r(i - 1, 1), r(i, 0));
}

TEST(SparseSpectraMap, ADenseRunIsSplitByShrinkingTheGap) {
  // 70000 peaks 1e-4 apart and one far peak: the first gap keeps them in one
  // cluster of 65535 or more, so the factor grows until they fall apart.
  auto mzs = steps(100.0f, 1e-4f, 70000);
  mzs.push_back(1000.0f);
  SpectraMap flat({spec(mzs, std::vector<float>(mzs.size(), 1.0f), 1.0)});
  auto sparse = SparseSpectraMap::from_spectra_map(flat);
  EXPECT_GT(sparse.n_patches(), 2u);
  // Row pointers and m/z indices are 16-bit, which is why a patch has to stay below this count.
  for (const auto& p : sparse.patches()) EXPECT_LT(p.ints().size(), 65535u);
  expect_round_trip(flat, sparse);
}

TEST(SparseSpectraMap, RefusesMapsItCannotHold) {
  // 65535 or more peaks at one m/z can never be split below the patch limit.
  SpectraMap same({spec(std::vector<float>(70000, 100.0f), std::vector<float>(70000, 1.0f), 1.0)});
  // Clusters are split at gaps in m/z, and equal values have none, so shrinking the gap cannot
  // help and the map is refused.
  expect_value_error([&] { SparseSpectraMap::from_spectra_map(same); },
                     "The spectra map holds 70000 peaks at m/z 100; a sparse patch holds fewer than 65535.");
  expect_value_error([&] { SparseSpectraMap::from_spectra_map(SpectraMap({spec({}, {}, 1.0)})); },
                     "Cannot build a sparse spectra map from a spectra map without peaks");
}

TEST(SparseSpectraMap, SummedDuplicatesAndZeroIntensities) {
  // The two peaks at 100 become one with intensity 1 + 2 = 3, so the sparse map has fewer peaks
  // than the flat one. A zero intensity is still a stored peak.
  SpectraMap flat({spec({100.0f, 100.0f, 200.0f}, {1, 2, 0}, 1.0)});
  auto sparse = SparseSpectraMap::from_spectra_map(flat);
  EXPECT_THAT(vec(sparse[0].mzs()), ElementsAre(100, 200));
  EXPECT_THAT(vec(sparse[0].ints()), ElementsAre(3, 0));  // the zero peak stays
}

// Patches at 100-101, 200-201 and 300-301, three spectra.
SpectraMap three_regions() {
  // Eight peaks with seven distinct m/z values, since 101 occurs in spectra 0 and 2. The expected
  // sums and row pointers below depend on these numbers.
  return SpectraMap({spec({100.0f, 101.0f, 300.0f}, {1, 2, 3}, 1.0),
                     spec({200.0f, 200.5f, 301.0f}, {4, 5, 6}, 2.0),
                     spec({101.0f, 201.0f}, {7, 8}, 3.0)});
}

SparseSpectraMap three_patches() {
  // Hand-built: one patch per region.
  auto flat = three_regions();
  // Built by hand because from_spectra_map would merge so few peaks into one patch, and the tests
  // need several.
  std::vector<SparseSpectraPatch> patches;
  for (auto [lo, hi] : {std::pair{99.0, 102.0}, {199.0, 202.0}, {299.0, 302.0}}) {
    // No time bounds are given, so each part keeps the three spectra and its rows line up with the
    // times handed to the map.
    auto part = flat.sub_map(std::nullopt, std::nullopt, lo, hi);
    patches.push_back(SparseSpectraPatch::from_spectra_map(part));
  }
  return SparseSpectraMap(std::move(patches), flat.rts());
}

TEST(SparseSpectraMap, ChromatogramsTouchOnlyThePatchesInTheWindow) {
  auto m = three_patches();
  ASSERT_EQ(m.n_patches(), 3u);
  // A window that meets no patch gives a zero for each spectrum, not an empty result.
  EXPECT_THAT(m.get_xic(150.0, 10.0), ElementsAre(0, 0, 0));        // between patches
  // The window is 100.1 to 300.9. It takes 101 from the first patch and 300 from the last but
  // leaves out 100 and 301; the maxima per spectrum are 3, 5 and 8.
  EXPECT_THAT(m.get_xic(200.5, 100.4), ElementsAre(3, 5, 8));       // into 1 and 3, over 2
  // Now up to 301.1, so the peak of 6 at 301 replaces 5 as the maximum of spectrum 1.
  EXPECT_THAT(m.get_xic(200.5, 100.6), ElementsAre(3, 6, 8));
  // The window is 200 to 200.5, with a peak on each bound; losing the upper one would give 4.
  EXPECT_THAT(m.get_xic(200.25, 0.25), ElementsAre(0, 5, 0));       // boundary bounds inclusive
  EXPECT_THAT(m.get_xic(200.5, 150.0, 2.0, 3.0), ElementsAre(6, 8));
  // Spectrum 1 sums 4 + 5 + 6 and spectrum 2 sums 7 + 8.
  EXPECT_THAT(m.get_xic(200.5, 150.0, 2.0, 3.0, "sum"), ElementsAre(15, 15));
  // No spectrum lies in this time range, so there is nothing to fill with zeros.
  EXPECT_TRUE(m.get_xic(200.0, 1.0, 5.0, 6.0).empty());
  // Without patches the times alone decide the length of a chromatogram, but there is no m/z range
  // to report.
  SparseSpectraMap no_patches({}, SharedArray<float>{1, 2});
  EXPECT_THAT(no_patches.get_xic(100.0), ElementsAre(0, 0));
  EXPECT_THROW(no_patches.mz_range(), ValueError);
}

TEST(SparseSpectraMap, SubMapsPadRowsOverTheSelectedSpectra) {
  auto flat = three_regions();
  auto m = three_patches();
  // From spectrum 1 on, in 200-301: spectrum i of the cut equals spectrum
  // 1 + i within the interval, its peaks drawn from two patches.
  auto cut = m.sub_map(1.5, std::nullopt, 200.0, 301.0);
  // The cut begins at time 1.5, so the spectrum at time 1 is dropped and spectrum 0 of the cut is
  // spectrum 1 of the map.
  EXPECT_EQ(cut.length(), 2u);
  EXPECT_THAT(vec(cut.rts()), ElementsAre(2, 3));
  EXPECT_EQ(cut.selected_range(), (SelectedRange{1.5, std::nullopt, 200.0, 301.0}));
  auto expected = flat.sub_map(1.5, std::nullopt, 200.0, 301.0);
  expect_round_trip(expected, cut);
  // Both patches must have the same rows, 2 + 1 entries for two spectra, or a spectrum index would
  // mean different spectra in different patches.
  for (const auto& p : cut.patches()) EXPECT_EQ(p.rt_indptr().size(), 3u);

  // A cut starting before the first spectrum with a peak in the interval.
  auto late = m.sub_map(std::nullopt, std::nullopt, 200.0, 202.0);
  ASSERT_EQ(late.n_patches(), 1u);
  EXPECT_TRUE(late[0].is_empty());
  // Spectrum 0 has no peak between 200 and 202 but keeps its row, so the others keep their index.
  EXPECT_THAT(u16(late.get_patch(0).rt_indptr()), ElementsAre(0, 0, 2, 3));
  expect_round_trip(flat.sub_map(std::nullopt, std::nullopt, 200.0, 202.0), late);

  // An interval without peaks leaves no patches, while the spectra and their times remain.
  auto nowhere = m.sub_map(1.0, 2.0, 500.0, 600.0);
  EXPECT_EQ(nowhere.n_patches(), 0u);
  EXPECT_THAT(vec(nowhere.rts()), ElementsAre(1, 2));

  auto whole = m.sub_map();
  // Without bounds the patches are shared, not copied.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(whole.patches()[i].mzs().same_storage(m.patches()[i].mzs()));
  expect_round_trip(flat, whole);
}

TEST(SparseSpectraPatch, ConstructionChecksAndEquality) {
  expect_value_error(
      [] {
        // One index for two intensities: each peak needs both.
        SparseSpectraPatch(SharedArray<float>{1}, SharedArray<std::uint16_t>{0, 1},
                           SharedArray<std::uint16_t>{0}, SharedArray<float>{1, 2});
      },
      "The size of mz_indices must be equal to the size of ints: (1,) != (2,)");
  expect_value_error(
      [] {
        // The largest index is 1, so only two of the three m/z values are reached, which the
        // constructor refuses.
        SparseSpectraPatch(SharedArray<float>{1, 2, 3}, SharedArray<std::uint16_t>{0, 1},
                           SharedArray<std::uint16_t>{1}, SharedArray<float>{1});
      },
      "The maximum value of mz_indices plus one must be equal to the size of mzs: 2 != 3");
  // Spectrum 0 holds the peak at 200 with intensity 5, spectrum 1 the peak at 100 with intensity
  // 6.
  SparseSpectraPatch p(SharedArray<float>{100, 200}, SharedArray<std::uint16_t>{0, 1, 2},
                       SharedArray<std::uint16_t>{1, 0}, SharedArray<float>{5, 6});
  EXPECT_EQ(p.mz_range(), std::make_pair(100.0, 200.0));
  // m/z values and intensities take 4 bytes each, row pointers and indices 2 each: 8 + 6 + 4 + 8 =
  // 26.
  EXPECT_EQ(p.size(), 2u * 4 + 3u * 2 + 2u * 2 + 2u * 4);
  EXPECT_EQ(p.to_string(), "SparseSpectraPatch(n_rts=3, n_mzs=2, n_ints=2, mz_range=(100.0, 200.0))");
  EXPECT_TRUE(p.equal(p.clone()));
  // The same arrays except for the row pointers, which put both peaks into spectrum 0.
  SparseSpectraPatch other_rows(SharedArray<float>{100, 200}, SharedArray<std::uint16_t>{0, 2, 2},
                                SharedArray<std::uint16_t>{1, 0}, SharedArray<float>{5, 6});
  EXPECT_FALSE(p.equal(other_rows));
}

TEST(SparseSpectraPatch, WholeMapLimits) {
  // The spectra share one time and have no peaks, so it is the number of rows that exceeds the
  // limit.
  std::vector<Spectrum> many(65536, spec({}, {}, 1.0));
  expect_value_error([&] { SparseSpectraPatch::from_spectra_map(SpectraMap(many)); },
                     "Too many distinct RT values. 65536 < 65535.");
  auto distinct = steps(100.0f, 0.001f, 70000);
  expect_value_error(
      [&] {
        SparseSpectraPatch::from_spectra_map(
            SpectraMap({spec(distinct, std::vector<float>(distinct.size(), 1.0f), 1.0)}));
      },
      "Too many distinct M/Z values. 70000 < 65535.");
  auto p = SparseSpectraPatch::from_spectra_map(three_regions());
  // 101 is listed once although two spectra have it; the intensities stay apart through the row
  // pointers.
  EXPECT_THAT(vec(p.mzs()), ElementsAre(100, 101, 200, 200.5, 201, 300, 301));
  EXPECT_THAT(u16(p.rt_indptr()), ElementsAre(0, 3, 6, 8));
}

TEST(SparseSpectraMap, SizeCloneOptionalArraysAndChecks) {
  auto flat = SpectraMap({spec({100, 200}, {1, 2}, 1.0, {.scan_id = 1, .tic = 3.0}),
                          spec({150}, {4}, 2.0, {.scan_id = 2, .tic = 4.0})});
  auto m = SparseSpectraMap::from_spectra_map(flat);
  ASSERT_TRUE(m.arrays().tics);
  EXPECT_EQ(m[1].tic(), 4.0);
  // The three terms are the times, scan ids and total ion currents, two values of 4 bytes each.
  EXPECT_EQ(m.size(), m.get_patch(0).size() + 2 * 4 + 2 * 4 + 2 * 4);
  auto c = m.copy();
  EXPECT_TRUE(c.equal(m));
  // A copy has its own storage, unlike an unbounded sub_map.
  EXPECT_NE(c.get_patch(0).mzs().data(), m.get_patch(0).mzs().data());
  EXPECT_EQ(m.get_optional_params().tics->to_vector(), flat.get_optional_params().tics->to_vector());
  // One time against two scan ids: each optional array needs one value per spectrum.
  expect_value_error(
      [&] { SparseSpectraMap(m.patches(), SharedArray<float>{1}, {.scan_ids = SharedArray<std::int32_t>{1, 2}}); },
      "The size of scan_ids must be equal to the size of rts: 2 != 1");
  expect_value_error(
      [&] { SparseSpectraMap(m.patches(), SharedArray<float>{1}, {.tics = SharedArray<float>{1, 2}}); },
      "The size of tics must be equal to the size of rts: 2 != 1");
}

}  // namespace
}  // namespace karvost::vyx
