// The canonical layout: concatenated peaks with cumulative end positions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test_layouts_support.h"
#include "vyx/layouts/canonical_spectra_map.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::spec;
using testing::vec;

// Three spectra with 2, 0 and 3 peaks.
CanonicalSpectraMap two_zero_three() {
  // The third array holds end positions, so spectrum i covers peaks from the previous end (0 for
  // the first) up to its own. With {2, 2, 5}, spectrum 0 is peaks 0 to 1, spectrum 1 is the empty
  // stretch from 2 to 2, and spectrum 2 is peaks 2 to 4.
  return CanonicalSpectraMap(SharedArray<float>{100, 200, 150, 250, 350},
                             SharedArray<float>{1, 2, 3, 4, 5}, SharedArray<std::int64_t>{2, 2, 5},
                             SharedArray<float>{10, 20, 30},
                             {.scan_ids = SharedArray<std::int32_t>{7, 8, 9},
                              .tics = SharedArray<float>{3, 0, 12}},
                             {.name = "ms1", .centroided = true, .level = 1});
}

// Passing takes a ValueError with exactly this text. A call that returns normally reaches FAIL(),
// which needs a void function, and an exception of another type escapes the handler and fails the
// test.
void expect_value_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(CanonicalSpectraMap, SpectraAreViewsOfTheMapArrays) {
  auto m = two_zero_three();
  EXPECT_TRUE(m.get_spectrum(1).is_empty());
  auto s = m.get_spectrum(2);
  EXPECT_THAT(vec(s.mzs()), ElementsAre(150, 250, 350));
  // The two spectra before this one end at position 2, so its first peak is the map's third.
  // Comparing pointers rather than values is what tells a view from an equal copy, and the shared
  // owner keeps the array alive while the spectrum is in use.
  EXPECT_EQ(s.mzs().data(), m.mzs().data() + 2);
  EXPECT_EQ(s.mzs().owner(), m.mzs().owner());
  EXPECT_EQ(s.rt(), 30.0);
  EXPECT_EQ(s.scan_id(), 9);
  EXPECT_EQ(s.tic(), 12.0);
  EXPECT_EQ(s.name(), "ms1");
  EXPECT_EQ(s.level(), 1);
  // The map was built without cycle_indices, so the attribute stays unset instead of becoming 0.
  EXPECT_FALSE(s.cycle_index());
  // The extremes are taken over the whole map. The concatenated m/z values are not ascending
  // across spectra (200 is followed by 150), so they are 100 from the first spectrum and 350 from
  // the last.
  EXPECT_EQ(m.mz_range(), std::make_pair(100.0, 350.0));
  // 76 bytes: 12 for three float retention times, 40 for five peaks in two float arrays, and 24
  // for three 64-bit end positions. The scan numbers and tics held by this map add nothing.
  EXPECT_EQ(m.size(), 3u * 4 + 5u * 4 * 2 + 3u * 8);
  EXPECT_THROW(m.get_spectrum(3), IndexError);
}

TEST(CanonicalSpectraMap, HoldsMemoryViewsWithoutCopying) {
  // Arrays viewed out of one foreign buffer, as the container hands them over.
  auto buffer = std::make_shared<std::vector<std::byte>>(64);
  // The 64 bytes are split at offsets 0, 16, 32 and 48 with two elements in each part. The two
  // 64-bit end positions fill bytes 32 to 47, and 32 is a multiple of their size, which keeps them
  // aligned.
  auto* base = buffer->data();
  auto* mz = reinterpret_cast<float*>(base);
  auto* in = reinterpret_cast<float*>(base + 16);
  auto* last = reinterpret_cast<std::int64_t*>(base + 32);
  auto* rt = reinterpret_cast<float*>(base + 48);
  mz[0] = 100, mz[1] = 200, in[0] = 1, in[1] = 2, last[0] = 1, last[1] = 2, rt[0] = 1, rt[1] = 2;
  // The four arrays take this one type-erased pointer as their owner, so the bytes live as long as
  // one of them or a view derived from them does.
  std::shared_ptr<const void> owner = buffer;
  CanonicalSpectraMap m(SharedArray<float>(owner, mz, 2), SharedArray<float>(owner, in, 2),
                        SharedArray<std::int64_t>(owner, last, 2), SharedArray<float>(owner, rt, 2));
  EXPECT_EQ(m.mzs().data(), mz);
  // The first end position is 1, so spectrum 1 starts at the second intensity.
  EXPECT_EQ(m.get_spectrum(1).ints().data(), in + 1);
  EXPECT_EQ(m.kernel_arrays().last_indices.data(), last);
  // With no m/z bounds the selected peaks are contiguous, so the sub-map can point into the same
  // foreign buffer, one float in.
  EXPECT_EQ(m.sub_map(2.0, 2.0).mzs().data(), mz + 1);
}

TEST(CanonicalSpectraMap, ConstructionChecksShapes) {
  SharedArray<float> two{1, 2}, three{1, 2, 3};
  SharedArray<std::int64_t> last2{1, 2};
  // The construction is wrapped in a function so that it runs, and throws, inside
  // expect_value_error and not while the table is being filled.
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // The order of the constructor's checks matters: three mzs with end positions that stop at 2
  // break two rules, and the expected message is the one about mzs and ints. For the end
  // positions, the value before the first is taken as 0, so -1 is rejected at spectrum 0, and an
  // empty array counts as ending at 0, which two peaks contradict.
  const Case cases[] = {
      {[&] { CanonicalSpectraMap(three, two, last2, two); },
       "mzs and ints must have the same shape: (3,) != (2,)"},
      {[&] { CanonicalSpectraMap(two, two, last2, three); },
       "rts must have the same shape as last_indices: (3,) != (2,)"},
      {[&] { CanonicalSpectraMap(two, two, last2, two, {.scan_ids = SharedArray<std::int32_t>{1}}); },
       "scan_ids must have the same shape as last_indices: (1,) != (2,)"},
      {[&] {
         // The array has shape 3 by 2, and the message reports its 3 rows, one per spectrum,
         // rather than its 6 values.
         CanonicalSpectraMap(two, two, last2, two,
                             {.scan_mz_ranges = NDArray<float>(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2})});
       },
       "The size of scan_mz_ranges must be equal to the size of rts: 3 != 2"},
      {[&] { CanonicalSpectraMap(two, two, last2, two, {.base_mzs = three}); },
       "The size of base_mzs must be equal to the size of rts: 3 != 2"},
      {[&] { CanonicalSpectraMap(two, two, last2, two, {.base_ints = three}); },
       "The size of base_ints must be equal to the size of rts: 3 != 2"},
      {[&] { CanonicalSpectraMap(two, two, last2, two, {.tics = three}); },
       "The size of tics must be equal to the size of rts: 3 != 2"},
      {[&] {
         CanonicalSpectraMap(two, two, last2, two, {.cycle_indices = SharedArray<std::int32_t>{1}});
       },
       "The size of cycle_indices must be equal to the size of rts: 1 != 2"},
      {[&] {
         CanonicalSpectraMap(two, two, last2, two, {.window_indices = SharedArray<std::int32_t>{1}});
       },
       "The size of window_indices must be equal to the size of rts: 1 != 2"},
      // End positions that would send the kernels out of the peak arrays.
      {[&] { CanonicalSpectraMap(three, three, SharedArray<std::int64_t>{2, 1}, two); },
       "last_indices must not decrease: 1 after 2 at spectrum 1"},
      {[&] { CanonicalSpectraMap(three, three, SharedArray<std::int64_t>{-1, 3}, two); },
       "last_indices must not decrease: -1 after 0 at spectrum 0"},
      {[&] { CanonicalSpectraMap(two, two, SharedArray<std::int64_t>{1, 5}, two); },
       "The last value of last_indices must be equal to the size of mzs: 5 != 2"},
      {[&] { CanonicalSpectraMap(two, two, SharedArray<std::int64_t>{}, SharedArray<float>{}); },
       "The last value of last_indices must be equal to the size of mzs: 0 != 2"},
      {[&] { CanonicalSpectraMap::from_spectra_map(SpectraMap({})); },
       "Cannot build a canonical spectra map from a spectra map without spectra"},
  };
  for (const auto& c : cases) expect_value_error(c.build, c.message);
}

TEST(CanonicalSpectraMap, SubMapsCountEndPositionsFromTheirStart) {
  auto m = two_zero_three();
  // The upper bound 5 lies before the first retention time 10. The result is a valid map of length
  // zero, but mz_range has no peaks to work on and throws.
  auto none = m.sub_map(std::nullopt, 5.0);
  EXPECT_EQ(none.length(), 0u);
  EXPECT_EQ(none.mzs().size(), 0u);
  EXPECT_THROW(none.mz_range(), ValueError);

  // Spectra 1 and 2 fall within 15 to 30. Their end positions 2 and 5 count from the old array, so
  // the 2 peaks that come before the selection are subtracted, giving 0 and 3.
  auto tail = m.sub_map(15.0, 30.0);
  EXPECT_THAT(tail.last_indices().to_vector(), ElementsAre(0, 3));
  EXPECT_EQ(tail.mzs().data(), m.mzs().data() + 2);  // a view without an m/z window
  EXPECT_THAT(tail.scan_ids()->to_vector(), ElementsAre(8, 9));
  EXPECT_THAT(tail.tics()->to_vector(), ElementsAre(0, 12));
  // The range records the bounds that were asked for, 15 to 30, not the retention times found, 20
  // to 30.
  EXPECT_EQ(tail.selected_range(), (SelectedRange{15.0, 30.0, std::nullopt, std::nullopt}));
  EXPECT_EQ(tail.name(), "ms1");

  // This selection starts at peak 0, so its end positions need no shift and can share the original
  // array, unlike those of the tail above.
  auto head = m.sub_map(10.0, 10.0);
  EXPECT_TRUE(head.last_indices().same_storage(m.last_indices().slice(0, 1)));
}

TEST(CanonicalSpectraMap, SubMapMzWindowIncludesBothBounds) {
  auto flat = SpectraMap({spec({499, 500, 600, 601}, {1, 2, 3, 4}, 1.0),
                          spec({499, 500, 600, 601}, {5, 6, 7, 8}, 2.0)});
  auto m = CanonicalSpectraMap::from_spectra_map(flat);
  // An m/z window drops peaks inside each spectrum, so views no longer work and the end positions
  // are recounted: two of four peaks survive in both spectra, giving 2 and 4. The intensities must
  // be cut with the same choice to stay paired.
  auto cut = m.sub_map(std::nullopt, std::nullopt, 500.0, 600.0);
  EXPECT_THAT(vec(cut.mzs()), ElementsAre(500, 600, 500, 600));
  EXPECT_THAT(vec(cut.ints()), ElementsAre(2, 3, 6, 7));
  EXPECT_THAT(cut.last_indices().to_vector(), ElementsAre(2, 4));
  // A retention time from 2.0 leaves only the second spectrum, and with no upper m/z bound both
  // 600 and 601 remain.
  auto open_end = m.sub_map(2.0, std::nullopt, 600.0, std::nullopt);
  EXPECT_THAT(vec(open_end.mzs()), ElementsAre(600, 601));
  EXPECT_THAT(open_end.last_indices().to_vector(), ElementsAre(2));
}

TEST(CanonicalSpectraMap, TrimZerosKeepsOnlyPeaksAboveTheThreshold) {
  // The first spectrum is peaks 0 to 2 with one positive intensity, the second is peaks 3 to 4
  // with one as well, so the new end positions are 1 and 2.
  CanonicalSpectraMap m(SharedArray<float>{1, 2, 3, 4, 5}, SharedArray<float>{0, 5, 0, 7, 0},
                        SharedArray<std::int64_t>{3, 5}, SharedArray<float>{1, 2});
  auto t = m.trim_zeros();
  EXPECT_THAT(t.last_indices().to_vector(), ElementsAre(1, 2));
  EXPECT_THAT(vec(t.mzs()), ElementsAre(2, 4));
  // Trimming removes peaks and never spectra, so the retention times can be shared with the
  // source.
  EXPECT_TRUE(t.rts().same_storage(m.rts()));
}

TEST(CanonicalSpectraMap, FromSpectraMapKeepsEverythingButTheSelectedRange) {
  SpectrumAttrs a{.name = "w", .level = 2, .precursor = Precursor{500, 499, 501}, .centroided = true,
                  .lower_mz = 100.0, .upper_mz = 1500.0, .nce = 30.0};
  // Copying the common attributes and changing only per-spectrum ones keeps name, level,
  // precursor, centroided state and nce equal, which the flat map's constructor demands.
  auto with = [&](std::int64_t scan, double tic, std::int64_t cycle) {
    auto b = a;
    b.scan_id = scan;
    b.tic = tic;
    b.cycle_index = cycle;
    b.window_index = 3;
    // These values follow from the scan number so that a mix-up between spectra shows: scan 3
    // gives base m/z 203 and an upper scan bound of 1003, both checked at the end.
    b.base_mz = 200.0 + static_cast<double>(scan);
    b.base_int = 10.0 * static_cast<double>(scan);
    b.scan_mz_range = std::make_pair(100.0, 1000.0 + static_cast<double>(scan));
    return b;
  };
  SpectraMap flat({spec({200, 300}, {1, 2}, 1.0, with(1, 3.0, 0)), spec({}, {}, 2.0, with(2, 0, 1)),
                   spec({201}, {4}, 3.0, with(3, 4.0, 2))});
  // The window covers the three spectra, so nothing is lost and only the recorded range differs
  // from the flat map.
  auto cut = flat.sub_map(1.0, 3.0);
  // Without a recorded range here, the later check that the conversion leaves it out would prove
  // nothing.
  ASSERT_TRUE(cut.selected_range().rt_start);
  auto c = CanonicalSpectraMap::from_spectra_map(cut);
  EXPECT_EQ(c.selected_range(), SelectedRange{});
  EXPECT_TRUE(c.equal(flat));
  // The spectrum without peaks repeats the previous end position.
  EXPECT_THAT(c.last_indices().to_vector(), ElementsAre(2, 2, 3));
  EXPECT_EQ(c.meta().precursor, a.precursor);
  EXPECT_EQ(c.lower_mz(), 100.0);
  EXPECT_EQ(c.upper_mz(), 1500.0);
  EXPECT_EQ(c.nce(), 30.0);
  // The attributes behind these arrays are set on all three spectra, so both layouts hold the
  // optional arrays compared below.
  auto pf = flat.get_optional_params(), pc = c.get_optional_params();
  EXPECT_EQ(vec(*pf.scan_mz_ranges), vec(*pc.scan_mz_ranges));
  EXPECT_EQ(vec(*pf.base_peaks), vec(*pc.base_peaks));
  EXPECT_EQ(pf.tics->to_vector(), pc.tics->to_vector());
  EXPECT_EQ(pf.cycle_indices->to_vector(), pc.cycle_indices->to_vector());
  EXPECT_EQ(pf.window_indices->to_vector(), pc.window_indices->to_vector());
  // Spectra of the canonical map carry the per-spectrum attributes back.
  auto s = c.get_spectrum(2);
  EXPECT_EQ(s.base_mz(), 203.0);
  EXPECT_EQ(s.scan_mz_range(), std::make_pair(100.0, 1003.0));
  EXPECT_EQ(s.window_index(), 3);
}

TEST(CanonicalSpectraMap, CloneCopiesEveryArray) {
  auto m = two_zero_three();
  auto c = m.copy();
  EXPECT_TRUE(c.equal(m));
  // Equal contents at different addresses show a deep copy, for the optional arrays as well as for
  // the peaks.
  EXPECT_NE(c.mzs().data(), m.mzs().data());
  EXPECT_NE(c.scan_ids()->data(), m.scan_ids()->data());
  EXPECT_EQ(c.name(), m.name());
}

TEST(CanonicalSpectraMap, GetClosestClampsToTheFirstAndLastSpectrum) {
  auto m = two_zero_three();
  // The queries are pairs: -5 lies before the first spectrum and goes to 10, 99 lies after the
  // last and goes to 30, and 20 hits the empty spectrum, which has no closest peak and gives NaN.
  auto c = m.get_closest(std::vector<float>{-5.0f, 99.0f, 20.0f}, std::vector<float>{160.0f, 300.0f, 1.0f});
  EXPECT_THAT(c.rts, ElementsAre(10, 30, 20));
  EXPECT_EQ(c.mzs[0], 200.0f);  // 160 is nearer 200 than 100
  EXPECT_EQ(c.mzs[1], 350.0f);  // halfway between 250 and 350: the higher
  EXPECT_TRUE(std::isnan(c.mzs[2]) && std::isnan(c.ints[2]));
  expect_value_error([&] { m.get_closest(std::vector<float>{1}, std::vector<float>{1, 2}); },
                     "rts and mzs must have the same shape: (1,) != (2,)");
}

TEST(CanonicalSpectraMap, XicsOverASelectedStretch) {
  auto m = two_zero_three();
  // Ranges are a flat list of lower and upper bounds, so two numbers make one range.
  const std::vector<float> ranges{140.0f, 260.0f};
  auto r = m.get_xics(ranges, 20.0, 30.0);
  // start and stop are half-open spectrum positions: 20 to 30 selects spectra 1 and 2. In the last
  // one 150 and 250 lie in the range with intensities 3 and 4, so the maximum is 4 at 250.
  EXPECT_EQ(r.start, 1u);
  EXPECT_EQ(r.stop, 3u);
  EXPECT_THAT(vec(r.ints), ElementsAre(0, 4));
  EXPECT_TRUE(std::isnan(r.mzs(0, 0)));
  EXPECT_EQ(r.mzs(0, 1), 250.0f);
  EXPECT_THAT(m.get_xic(200.0, 0.5), ElementsAre(2, 0, 0));
  // A tolerance of 60 spans 140 to 260, which adds up 3 and 4 in the last spectrum. The tolerance
  // of 0.5 above reaches only the peak at 200.
  EXPECT_THAT(m.get_xic(200.0, 60.0, std::nullopt, std::nullopt, "sum"), ElementsAre(2, 0, 7));
  // No spectrum lies in this stretch, but the result keeps its row for the range and has zero
  // columns.
  auto empty = m.get_xics(ranges, 40.0, 50.0);
  EXPECT_EQ(empty.ints.shape(), (std::vector<std::int64_t>{1, 0}));
  EXPECT_TRUE(m.get_xic(200.0, 0.5, 40.0, 50.0).empty());
}

}  // namespace
}  // namespace karvost::vyx
