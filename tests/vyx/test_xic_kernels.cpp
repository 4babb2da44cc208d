// Peak-lookup kernels over canonical map arrays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>
#include <thread>

#include "test_layouts_support.h"
#include "vyx/layouts/xic_kernels.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::same_bits;
using testing::vec;

// Three spectra with 2, 0 and 3 peaks.
const std::vector<float> kMzs{100.0f, 120.0f, 150.0f, 250.0f, 250.5f};
// Intensities run parallel to kMzs.
const std::vector<float> kInts{1.0f, 2.0f, 3.0f, 9.0f, 9.0f};
// Exclusive end positions into the peak arrays; each spectrum starts where the one before ended.
// The second covers 2 to 2 and is empty, the third 2 to 5.
const std::vector<std::int64_t> kLast{2, 2, 5};

TEST(XicKernels, RangesWithoutPeaksKeepTheirFill) {
  // The range holds 100 and 120 with intensities 1 and 2, so 120 wins. The other two columns keep
  // the fill: NaN for m/z, 0 for intensity.
  const std::vector<float> ranges{90.0f, 125.0f};  // the first spectrum's peaks only
  auto [mzs, ints] = _get_xics(kMzs, kInts, kLast, 0, ranges);
  // One row per range, one column per spectrum.
  EXPECT_EQ(mzs.shape(), (std::vector<std::int64_t>{1, 3}));
  EXPECT_THAT(vec(ints), ElementsAre(2, 0, 0));
  EXPECT_EQ(mzs(0, 0), 120.0f);
  EXPECT_TRUE(std::isnan(mzs(0, 1)));
  EXPECT_TRUE(std::isnan(mzs(0, 2)));
}

TEST(XicKernels, BoundsAreInclusiveAndTiesGoToTheLowerMz) {
  struct Case {
    float low, high;
    float mz, intensity;  // of the third spectrum
  };
  const Case cases[] = {
      {150.0f, 150.0f, 150.0f, 3.0f},   // low and high on a peak
      {140.0f, 150.0f, 150.0f, 3.0f},   // high on a peak
      {250.0f, 300.0f, 250.0f, 9.0f},   // low on a peak; equal maxima: the lower m/z
      {250.1f, 300.0f, 250.5f, 9.0f},
      {150.1f, 249.9f, NAN, 0.0f},      // between peaks
      {300.0f, 200.0f, NAN, 0.0f},      // low above high reads nothing
      {NAN, 300.0f, NAN, 0.0f},         // neither does a NaN bound
  };
  for (const auto& c : cases) {
    const std::vector<float> ranges{c.low, c.high};
    // A single end position of 5 with start 2 selects the third spectrum alone, giving one cell
    // per call.
    auto [mzs, ints] = _get_xics(kMzs, kInts, std::vector<std::int64_t>{5}, 2, ranges);
    EXPECT_EQ(ints(0, 0), c.intensity) << c.low << "-" << c.high;
    // NaN never equals itself, so the cells without a peak need their own check.
    if (std::isnan(c.mz))
      EXPECT_TRUE(std::isnan(mzs(0, 0))) << c.low << "-" << c.high;
    else
      EXPECT_EQ(mzs(0, 0), c.mz) << c.low << "-" << c.high;
  }
}

TEST(XicKernels, AStretchOfEndPositionsWithItsStart) {
  // The last two spectra alone: the first of them starts at the end of spectrum 0.
  const std::vector<float> ranges{140.0f, 260.0f, 95.0f, 105.0f};
  // The remaining ends are 2 and 5, and the start 2 stands in for the dropped one. Row by row,
  // 140-260 gives 0 and 9; 95-105 gives 0 and 0, because the peak at 100 lies before the start.
  auto [mzs, ints] = _get_xics(kMzs, kInts, std::span<const std::int64_t>(kLast).subspan(1), 2, ranges);
  EXPECT_EQ(ints.shape(), (std::vector<std::int64_t>{2, 2}));
  EXPECT_THAT(vec(ints), ElementsAre(0, 9, 0, 0));
  EXPECT_EQ(mzs(0, 1), 250.0f);
}

TEST(XicKernels, EmptySelectionGivesNoColumns) {
  // Two ranges, so the result keeps two rows although it has no columns.
  const std::vector<float> ranges{1, 2, 3, 4};
  auto [mzs, ints] = _get_xics(kMzs, kInts, std::span<const std::int64_t>(), 0, ranges);
  EXPECT_EQ(ints.shape(), (std::vector<std::int64_t>{2, 0}));
  EXPECT_TRUE(_get_xic(kMzs, kInts, 0, std::span<const std::int64_t>(), 100.0, 1.0).empty());
}

TEST(XicKernels, HighestPeaksLeaveOtherCellsUntouched) {
  // The sentinels differ from the usual fills 0 and NaN, so a write of a fill would show as well.
  std::vector<float> out_ints(6, -1.0f), out_mzs(6, -2.0f);
  const std::vector<float> ranges{140.0f, 160.0f, 900.0f, 901.0f};
  // Peaks 2 to 5 go to column 1 of rows three wide. The first range writes index 0 * 3 + 1 = 1;
  // the second finds nothing, so its cell at index 4 keeps the sentinel.
  get_highest_peaks(kMzs, kInts, ranges, 1, 2, 5, out_ints, out_mzs, 3);
  EXPECT_THAT(out_ints, ElementsAre(-1, 3, -1, -1, -1, -1));
  EXPECT_THAT(out_mzs, ElementsAre(-2, 150, -2, -2, -2, -2));
}

TEST(XicKernels, SingleChromatogramAndClosestPoints) {
  // The tolerance is a half-width in m/z: 250.25 with 0.25 spans 250.0 to 250.5, both ends
  // included. Zero tolerance still finds a peak exactly at the target.
  EXPECT_THAT(_get_xic(kMzs, kInts, 0, kLast, 250.25, 0.25), ElementsAre(0, 0, 9));
  EXPECT_THAT(_get_xic(kMzs, kInts, 0, kLast, 100.0, 0.0), ElementsAre(1, 0, 0));
  const std::vector<float> rts{1, 2, 3};
  // Retention time 2.6 is nearer to 3 than to 2, which selects the third spectrum. There 250.25
  // lies midway between 250.0 and 250.5, and the tie goes up, unlike the highest-peak lookup,
  // where equal intensities go to the lower m/z.
  auto c = _get_closest(std::vector<float>{2.6f}, std::vector<float>{250.25f}, rts, kLast, kMzs, kInts);
  EXPECT_THAT(c.rts, ElementsAre(3));
  EXPECT_THAT(c.mzs, ElementsAre(250.5f));  // a tie: the higher m/z
  EXPECT_THROW(_get_closest(rts, rts, std::vector<float>{}, std::vector<std::int64_t>{}, kMzs, kInts),
               ValueError);
}

// A random map large enough to take the parallel path, and a plain
// reference lookup to check it against.
struct BigMap {
  // ranges holds low and high bounds alternately, two entries per range.
  std::vector<float> mzs, ints, ranges;
  std::vector<std::int64_t> last;
};

BigMap big_map(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<float> mz(100.0f, 1000.0f), in(0.0f, 100.0f);
  // Zero is included, so empty spectra can occur among the others.
  std::uniform_int_distribution<int> count(0, 300);
  BigMap m;
  for (int s = 0; s < 400; ++s) {
    std::vector<float> peaks(static_cast<std::size_t>(count(rng)));
    for (auto& p : peaks) p = mz(rng);
    // Ascending m/z within a spectrum, as in kMzs. The reference relies on it too: its first
    // maximum is the lowest m/z only in this order.
    std::sort(peaks.begin(), peaks.end());
    for (auto p : peaks) {
      m.mzs.push_back(p);
      m.ints.push_back(std::round(in(rng)));  // rounded: many equal maxima
    }
    // Taken after the spectrum's peaks are appended, which makes it the exclusive end; an empty
    // spectrum repeats the previous value.
    m.last.push_back(static_cast<std::int64_t>(m.mzs.size()));
  }
  for (int r = 0; r < 300; ++r) {
    const float centre = mz(rng);
    // 20e-6 * 50 is 0.001, so a centre of 500 spans about 499.5 to 500.5.
    m.ranges.push_back(centre * (1.0f - 20e-6f * 50));
    m.ranges.push_back(centre * (1.0f + 20e-6f * 50));
  }
  return m;
}

// Visits every peak of each spectrum from index first onwards, for each range, and fills rows by
// range and columns by spectrum like the kernel.
std::pair<std::vector<float>, std::vector<float>> reference(const BigMap& m, std::size_t first) {
  const std::size_t n = m.last.size() - first, nr = m.ranges.size() / 2;
  std::vector<float> mzs(n * nr, NAN), ints(n * nr, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    // Spectrum 0 has no predecessor and starts at position 0.
    const auto b = static_cast<std::size_t>(first + i == 0 ? 0 : m.last[first + i - 1]);
    const auto e = static_cast<std::size_t>(m.last[first + i]);
    for (std::size_t r = 0; r < nr; ++r) {
      bool found = false;
      for (auto k = b; k < e; ++k) {
        if (m.mzs[k] < m.ranges[2 * r] || m.mzs[k] > m.ranges[2 * r + 1]) continue;
        // found lets the first peak in range set the m/z even at intensity 0, which rounding can
        // produce; otherwise the cell would stay NaN. The strict comparison keeps the earlier peak
        // on equal maxima.
        if (!found || m.ints[k] > ints[r * n + i]) {
          ints[r * n + i] = m.ints[k];
          mzs[r * n + i] = m.mzs[k];
        }
        found = true;
      }
    }
  }
  return {mzs, ints};
}

TEST(XicKernels, ParallelExtractionMatchesAPlainScanForAnyThreadCount) {
  const auto m = big_map(7);
  // Skipping three spectra makes the kernel work from a start position taken from the map.
  const std::size_t first = 3;
  const auto [ref_mzs, ref_ints] = reference(m, first);
  const auto start = m.last[first - 1];
  const std::span<const std::int64_t> stretch = std::span(m.last).subspan(first);
  // 397 spectra times 300 ranges is 119100 cells, above the 32768 required here.
  ASSERT_GE(stretch.size() * m.ranges.size() / 2, std::size_t{1} << 15);  // the parallel path
  for (int threads : {1, 3, 8}) {
    // The arena limits how many threads TBB work started inside execute can use.
    tbb::task_arena arena(threads);
    arena.execute([&] {
      auto [mzs, ints] = _get_xics(m.mzs, m.ints, stretch, start, m.ranges);
      EXPECT_TRUE(same_bits(vec(mzs), ref_mzs)) << threads << " threads";
      EXPECT_TRUE(same_bits(vec(ints), ref_ints)) << threads << " threads";
    });
  }
}

TEST(XicKernels, ConcurrentCallsOverOneMapAgree) {
  const auto m = big_map(11);
  const auto [ref_mzs, ref_ints] = reference(m, 0);
  // One int per thread, so each writes its own element; std::vector<bool> packs its flags into
  // shared words, and parallel writes would race.
  std::vector<int> ok(6, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < ok.size(); ++t)
    threads.emplace_back([&, t] {
      auto [mzs, ints] = _get_xics(m.mzs, m.ints, m.last, 0, m.ranges);
      ok[t] = same_bits(vec(mzs), ref_mzs) && same_bits(vec(ints), ref_ints);
    });
  // Every thread must finish before ok is read and before the map and reference they use go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_THAT(ok, ::testing::Each(1));
}

}  // namespace
}  // namespace karvost::vyx
