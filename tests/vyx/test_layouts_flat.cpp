// The spectra-map interface through the flat layout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test_layouts_support.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/spectra_map.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::spec;
using testing::vec;

// Only the scan number varies between calls. The other attributes have to agree across a map, or
// its constructor throws.
SpectrumAttrs ms2(std::int64_t scan) {
  return {.name = "ms2 500", .level = 2, .scan_id = scan, .precursor = Precursor{500, 490, 510},
          .centroided = true, .nce = 27.0};
}

// The spectra differ in peak count, and the lowest and highest m/z come from different ones, so a
// query that looks at a single spectrum gives a wrong answer.
SpectraMap three_spectra() {
  return SpectraMap({spec({100, 200, 300}, {1, 2, 3}, 10.0, ms2(1)),
                     spec({150, 250}, {4, 5}, 11.0, ms2(2)),
                     spec({120, 220, 320, 420}, {6, 7, 8, 9}, 12.0, ms2(3))});
}

void expect_value_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const ValueError& e) {
    // A mismatch is reported at this line whichever case caused it, so the two texts are what
    // tells the cases apart.
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(SpectraMap, PropertiesComeFromTheFirstSpectrum) {
  auto m = three_spectra();
  EXPECT_EQ(m.name(), "ms2 500");
  EXPECT_EQ(m.level(), 2);
  EXPECT_EQ(m.centroided(), true);
  EXPECT_EQ(m.nce(), 27.0);
  EXPECT_EQ(m.precursor(), (Precursor{500, 490, 510}));
  // Unlike the name or level, this needs the peaks of the whole map: 100 is in the first spectrum
  // and 420 in the last.
  EXPECT_EQ(m.mz_range(), std::make_pair(100.0, 420.0));
  EXPECT_THAT(vec(m.rts()), ElementsAre(10, 11, 12));
  // A fatal check, because the next line dereferences the optional.
  ASSERT_TRUE(m.scan_ids());
  EXPECT_THAT(m.scan_ids()->to_vector(), ElementsAre(1, 2, 3));
  EXPECT_EQ(m.length(), 3u);

  // An empty map can be built, but a property read from the first spectrum raises IndexError,
  // while the m/z range, which needs peaks, raises ValueError.
  SpectraMap empty({});
  EXPECT_EQ(empty.length(), 0u);
  EXPECT_THROW(empty.name(), IndexError);
  EXPECT_THROW(empty.mz_range(), ValueError);
}

TEST(SpectraMap, IndexingSlicingAndIteration) {
  auto m = three_spectra();
  // Negative positions count from the end, so -1 is the spectrum at 12.
  EXPECT_EQ(m[-1].rt(), 12.0);
  EXPECT_TRUE(m[-1].mzs().same_storage(m.spectra()[2].mzs()));  // the stored spectrum
  EXPECT_THROW(m[3], IndexError);
  // A step of 2 picks positions 0 and 2, hence retention times 10 and 12.
  auto stepped = m[Slice{std::nullopt, std::nullopt, 2}];
  ASSERT_EQ(stepped.size(), 2u);
  EXPECT_EQ(stepped[1].rt(), 12.0);
  // The slice 1 to 99 becomes 1 to 3. A single position past the end throws instead, as shown
  // above.
  EXPECT_EQ((m[Slice{1, 99, std::nullopt}].size()), 2u);  // clamped
  std::vector<double> rts;
  for (const auto& s : m) rts.push_back(s.rt());
  EXPECT_THAT(rts, ElementsAre(10, 11, 12));
}

TEST(SpectraMap, ConstructionErrors) {
  // The single peak is the same throughout, so only the retention time and the attributes can make
  // a construction fail.
  auto s = [](double rt, SpectrumAttrs a) { return spec({1}, {1}, rt, std::move(a)); };
  struct Case {
    std::function<void()> build;
    std::string message;
  };
  // Retention times passed separately give the same message whether a value differs or one is
  // missing. An attribute set on one spectrum and absent on the other counts as a mismatch, as the
  // precursor and scan_index cases show, and a scan number on only some spectra is rejected even
  // when none are passed separately.
  const Case cases[] = {
      {[&] { SpectraMap({s(1, {}), s(2, {})}, std::nullopt, SharedArray<float>{1, 3}); },
       "rt values must match the rt values in the spectra"},
      {[&] { SpectraMap({s(1, {}), s(2, {})}, std::nullopt, SharedArray<float>{1}); },
       "rt values must match the rt values in the spectra"},
      {[&] {
         SpectraMap({s(1, {.scan_id = 1}), s(2, {.scan_id = 2})}, SharedArray<std::int32_t>{1, 3});
       },
       "scan_ids must match the scan_ids in the spectra"},
      {[&] { SpectraMap({s(1, {.name = "a"}), s(2, {.name = "b"})}); },
       "All spectra must have the same name."},
      {[&] { SpectraMap({s(1, {.precursor = Precursor{1, 0, 2}}), s(2, {})}); },
       "All spectra must have the same precursor."},
      {[&] { SpectraMap({s(1, {.level = 2}), s(2, {.level = 1})}); },
       "All spectra must have the same level."},
      {[&] { SpectraMap({s(1, {.centroided = true}), s(2, {.centroided = false})}); },
       "All spectra must have the same centroided state."},
      {[&] { SpectraMap({s(1, {.nce = 25.0}), s(2, {.nce = 27.0})}); },
       "All spectra must have the same NCE."},
      {[&] { SpectraMap({s(1, {.precursor_index = 1}), s(2, {.precursor_index = 2})}); },
       "All spectra must have the same precursor_index."},
      {[&] { SpectraMap({s(1, {.scan_index = 1}), s(2, {})}); },
       "All spectra must have the same scan_index."},
      {[&] { SpectraMap({s(12, {}), s(10, {})}); }, "rt values must be sorted"},
      {[&] { SpectraMap({s(1, {.scan_id = 1}), s(2, {})}); },
       "All scan_id values must be None or integers"},
  };
  for (const auto& c : cases) expect_value_error(c.build, c.message);
  // Equal retention times are allowed; precursors compare approximately.
  EXPECT_NO_THROW(SpectraMap({s(10, {}), s(10, {}), s(12, {})}));
  // The precursor m/z values differ by 0.000001, which passes, whereas the table above rejects a
  // missing precursor.
  EXPECT_NO_THROW(SpectraMap({s(1, {.precursor = Precursor{500, 499, 501}}),
                              s(2, {.precursor = Precursor{500 + 1e-6, 499, 501}})}));
  // Scan numbers are built only when every spectrum has one.
  EXPECT_FALSE(SpectraMap({s(1, {}), s(2, {})}).scan_ids());
}

TEST(SpectraMap, SubMapBoundsAreInclusive) {
  auto m = three_spectra();
  // With equal bounds, only inclusive comparison on both sides can select the spectrum at 11.
  auto one = m.sub_map(11.0, 11.0);
  ASSERT_EQ(one.length(), 1u);
  EXPECT_TRUE(one.spectra()[0].mzs().same_storage(m.spectra()[1].mzs()));  // same spectrum
  EXPECT_THAT(one.scan_ids()->to_vector(), ElementsAre(2));
  EXPECT_EQ(one.selected_range(), (SelectedRange{11.0, 11.0, std::nullopt, std::nullopt}));

  // An upper m/z bound alone keeps the three spectra and shortens each one: 220 itself stays in
  // the last, while 300, 250, 320 and 420 go.
  auto upto = m.sub_map(std::nullopt, std::nullopt, std::nullopt, 220.0);
  ASSERT_EQ(upto.length(), 3u);
  EXPECT_THAT(vec(upto[0].mzs()), ElementsAre(100, 200));
  EXPECT_THAT(vec(upto[1].mzs()), ElementsAre(150));
  EXPECT_THAT(vec(upto[2].mzs()), ElementsAre(120, 220));

  auto none = m.sub_map(std::nullopt, 5.0);
  EXPECT_EQ(none.length(), 0u);
}

TEST(SpectraMap, UpdateSelectedRangeNarrowsToTheIntersection) {
  // No retention time lies between 100 and 200, so this map has no spectra. The recorded range is
  // what the calls below work with.
  auto m = three_spectra().sub_map(100.0, 200.0);
  // The later start and the earlier end win: 50 to 150 against the stored 100 to 200 gives 100 to
  // 150.
  EXPECT_EQ(m.update_selected_range(50.0, 150.0, std::nullopt, std::nullopt),
            (SelectedRange{100.0, 150.0, std::nullopt, std::nullopt}));
  // A bound missing on one side is taken from the other: the end 200 comes from the map and the
  // m/z start 300 from the call.
  EXPECT_EQ(m.update_selected_range(150.0, std::nullopt, 300.0, std::nullopt),
            (SelectedRange{150.0, 200.0, 300.0, std::nullopt}));
  // The start is 100 again and not 150, so the earlier calls returned a range without changing the
  // one stored in the map.
  EXPECT_EQ(m.update_selected_range(std::nullopt, 250.0, std::nullopt, std::nullopt),
            (SelectedRange{100.0, 200.0, std::nullopt, std::nullopt}));
}

TEST(SpectraMap, GetXicsMaxReportsTheFirstOfEqualMaxima) {
  // The peaks at 400.1 and 400.2 tie at 30. The second is also exactly the upper bound of the
  // first range, so the range includes both and the lower m/z has to win by order.
  SpectraMap m({spec({400.0f, 400.1f, 400.2f}, {10, 30, 30}, 1.0),
                spec({}, {}, 2.0)});
  const std::vector<float> ranges{400.0f, 400.2f, 500.0f, 501.0f};
  auto r = m.get_xics(ranges);
  EXPECT_EQ(r.start, 0u);
  EXPECT_EQ(r.stop, 2u);
  // Rows are ranges and columns are spectra, so (1, 0) below is the second range in the first
  // spectrum.
  EXPECT_EQ(r.ints.shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_EQ(r.ints(0, 0), 30.0f);
  EXPECT_EQ(r.mzs(0, 0), 400.1f);
  EXPECT_EQ(r.ints(1, 0), 0.0f);  // no peak in the range
  EXPECT_TRUE(std::isnan(r.mzs(1, 0)));
  EXPECT_EQ(r.ints(0, 1), 0.0f);  // a spectrum without peaks
  EXPECT_TRUE(std::isnan(r.mzs(0, 1)));
  // The aggregation name is checked in both entry points, so each needs its own test.
  expect_value_error([&] { m.get_xics(ranges, std::nullopt, std::nullopt, "median"); },
                     "Unsupported aggregation method: median");
  expect_value_error([&] { m.get_xic(400.0, 0.01, std::nullopt, std::nullopt, "median"); },
                     "Unsupported aggregation method: median");
}

TEST(SpectraMap, GetXicsSumAndMeanWeightTheMz) {
  // The range 399.5 to 401.5 takes 400 and 401 and leaves out 402. With weights 1 and 3 the m/z is
  // (400 + 1203) / 4 = 400.75.
  SpectraMap m({spec({400.0f, 401.0f, 402.0f}, {1, 3, 0}, 1.0),
                spec({400.0f, 401.0f}, {0, 0}, 2.0)});
  const std::vector<float> ranges{399.5f, 401.5f};
  auto sum = m.get_xics(ranges, std::nullopt, std::nullopt, "sum");
  EXPECT_EQ(sum.ints(0, 0), 4.0f);
  EXPECT_FLOAT_EQ(sum.mzs(0, 0), (400.0f * 1 + 401.0f * 3) / 4.0f);
  // Zero intensities give no weights: the plain mean m/z stands.
  EXPECT_EQ(sum.ints(0, 1), 0.0f);
  EXPECT_FLOAT_EQ(sum.mzs(0, 1), 400.5f);
  // The mean divides the intensity 4 by the two peaks in the range. The m/z is weighted the same
  // way as for the sum, so it does not change.
  auto mean = m.get_xics(ranges, std::nullopt, std::nullopt, "mean");
  EXPECT_EQ(mean.ints(0, 0), 2.0f);
  EXPECT_FLOAT_EQ(mean.mzs(0, 0), sum.mzs(0, 0));

  // 400.5 with a tolerance of 0.6 spans 399.9 to 401.1, so intensities 1 and 3 count: the maximum
  // is 3, the sum 4 and the mean 2.
  EXPECT_THAT(m.get_xic(400.5, 0.6, std::nullopt, std::nullopt, "max"), ElementsAre(3, 0));
  EXPECT_THAT(m.get_xic(400.5, 0.6, std::nullopt, std::nullopt, "sum"), ElementsAre(4, 0));
  EXPECT_THAT(m.get_xic(400.5, 0.6, std::nullopt, std::nullopt, "mean"), ElementsAre(2, 0));
  // A start of 1.5 leaves only the second spectrum, so the result has one value and not a leading
  // zero for the skipped one.
  EXPECT_THAT(m.get_xic(400.5, 0.6, 1.5, std::nullopt), ElementsAre(0));
}

TEST(SpectraMap, GetClosestTakesTheLaterSpectrumAndTheHigherMzOnTies) {
  // The middle spectrum is empty on purpose: the retention time is chosen first, so a query
  // nearest to 20 gets NaN even though its neighbours have peaks.
  SpectraMap m({spec({100, 200}, {1, 2}, 10.0), spec({}, {}, 20.0), spec({100, 300}, {3, 4}, 30.0)});
  const std::vector<float> rts{15.0f, 25.0f, 19.0f, 0.0f, 99.0f};
  const std::vector<float> mzs{150.0f, 200.0f, 150.0f, 160.0f, 250.0f};
  auto c = m.get_closest(rts, mzs);
  // 15 and 25 lie halfway and go to the later spectrum, 20 and 30. 19 is simply nearer 20, and 0
  // and 99 go to the first and last spectrum.
  EXPECT_THAT(c.rts, ElementsAre(20, 30, 20, 10, 30));
  EXPECT_TRUE(std::isnan(c.mzs[0]) && std::isnan(c.ints[0]));  // halfway: the later, empty one
  EXPECT_EQ(c.mzs[1], 300.0f);  // halfway between 100 and 300: the higher m/z
  EXPECT_EQ(c.ints[1], 4.0f);
  EXPECT_EQ(c.mzs[3], 200.0f);
  // 250 is 50 from 300 and 150 from 100, so the peak at 300 with intensity 4 is taken.
  EXPECT_EQ(c.ints[4], 4.0f);
  expect_value_error([&] { m.get_closest(rts, std::vector<float>{1, 2}); },
                     "rts and mzs must have the same shape: (5,) != (2,)");
  // The query lengths agree here, so the error comes from there being no spectrum to choose.
  EXPECT_THROW(SpectraMap({}).get_closest(rts, mzs), ValueError);
}

TEST(SpectraMap, SizeCountsRtsPeaksAndScanNumbers) {
  SpectraMap m({spec({1, 2, 3}, {1, 2, 3}, 1.0, {.scan_id = 1}),
                spec({1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 2.0, {.scan_id = 2})});
  // Two float retention times take 8 bytes, eight peaks with m/z and intensity take 64, and two
  // 32-bit scan numbers take 8.
  EXPECT_EQ(m.size(), 8u + 64u + 8u);
}

TEST(SpectraMap, EqualsItsCanonicalForm) {
  auto m = three_spectra();
  auto c = CanonicalSpectraMap::from_spectra_map(m);
  // Equality is asked in both directions because the left side decides which layout's
  // implementation runs.
  EXPECT_TRUE(m.equal(c));
  EXPECT_TRUE(c.equal(m));
  // One intensity moves from 5 to 5.1. The first tolerance below is relative: 0.05 of 5 is 0.25,
  // which covers the difference of 0.1, while an absolute 0.05 would not.
  auto changed = SpectraMap({spec({100, 200, 300}, {1, 2, 3}, 10.0, ms2(1)),
                             spec({150, 250}, {4, 5.1f}, 11.0, ms2(2)),
                             spec({120, 220, 320, 420}, {6, 7, 8, 9}, 12.0, ms2(3))});
  EXPECT_FALSE(m.equal(changed));
  EXPECT_TRUE(m.equal(changed, {0.05, 0.0}));  // the caller's tolerances reach the peaks
  auto ms1 = SpectraMap({spec({100, 200, 300}, {1, 2, 3}, 10.0, {.level = 1})});
  EXPECT_FALSE(m.equal(ms1));
}

TEST(SpectraMap, TextForm) {
  // Starting at 10.5 drops the first spectrum, so the text must show two retention times and a
  // lowest m/z of 120, no longer 100. Bounds that were not given print as None.
  auto m = three_spectra().sub_map(10.5, std::nullopt);
  EXPECT_EQ(m.to_string(),
            "SpectraMap(name='ms2 500', level=2, centroided=True, nce=27.0, "
            "precursor=Precursor(mz=500.0, lower_mz=490.0, upper_mz=510.0, mobility=None), "
            "n_rts=2, mz_range=(120.0, 420.0), selected_rt_range=(10.5, None), "
            "selected_mz_range=(None, None))");
}

TEST(SpectraMap, OptionalParamsFollowTheFirstSpectrum) {
  SpectraMap m({spec({1}, {1}, 1.0, {.scan_mz_range = std::make_pair(100.0, 900.0), .base_mz = 1.0,
                                     .base_int = 5.0, .cycle_index = 0}),
                spec({2}, {2}, 2.0, {.scan_mz_range = std::make_pair(110.0, 800.0), .base_mz = 2.0,
                                     .base_int = 6.0, .cycle_index = 1})});
  auto p = m.get_optional_params();
  ASSERT_TRUE(p.scan_mz_ranges && p.base_peaks && p.cycle_indices);
  // The pairs are stored one row per spectrum, so the flattened values alternate between lower and
  // upper bound. The base peaks alternate between m/z and intensity in the same way.
  EXPECT_THAT(vec(*p.scan_mz_ranges), ElementsAre(100, 900, 110, 800));
  EXPECT_THAT(vec(*p.base_peaks), ElementsAre(1, 5, 2, 6));
  EXPECT_THAT(p.cycle_indices->to_vector(), ElementsAre(0, 1));
  // An attribute that the spectra lack gives no array at all, not one filled with zeros.
  EXPECT_FALSE(p.tics);
  EXPECT_FALSE(p.window_indices);
  EXPECT_FALSE(SpectraMap({}).get_optional_params().scan_mz_ranges);
}

TEST(SpectraMap, CopyAndTrimZeros) {
  auto m = SpectraMap({spec({1, 2, 3, 4}, {0, 5, 0, 0}, 1.0, {.scan_id = 4})});
  auto c = m.copy();
  EXPECT_TRUE(c.equal(m));
  EXPECT_FALSE(c.spectra()[0].mzs().same_storage(m.spectra()[0].mzs()));
  auto t = m.trim_zeros();
  // The zeros at 1 and 3 touch the positive peak at 2 and stay, while the one at 4 does not and is
  // dropped. The canonical layout differs here, keeping only the positive peaks.
  EXPECT_THAT(vec(t[0].mzs()), ElementsAre(1, 2, 3));
  EXPECT_TRUE(t.rts().same_storage(m.rts()));
}

TEST(SpectraMap, CoordinateTriplet) {
  SpectraMap m({spec({100, 200}, {1, 2}, 1.0), spec({}, {}, 2.0), spec({50, 200}, {3, 4}, 3.0)});
  // The distinct m/z values are sorted across spectra and the peaks refer to them by position: 100
  // and 200 become 1 and 2, then 50 and 200 become 0 and 2. The spectrum without peaks leaves a
  // gap in the spectrum positions, and the m/z 200 found in two spectra is listed once.
  auto coo = m.to_coo_triplet();
  EXPECT_THAT(coo.spectrum_index, ElementsAre(0, 0, 2, 2));
  EXPECT_THAT(coo.unique_mzs, ElementsAre(50, 100, 200));
  EXPECT_THAT(coo.mz_index, ElementsAre(1, 2, 0, 2));
  EXPECT_THAT(coo.ints, ElementsAre(1, 2, 3, 4));
}

}  // namespace
}  // namespace karvost::vyx
