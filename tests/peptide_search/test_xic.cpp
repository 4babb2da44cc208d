// Dense XIC blocks on hand-built plain and ion-mobility runs, and on a
// synthetic run read back through the run view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "spectra_map_fixture.h"
#include "peptide_search/dense_xic.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using karvost::testing::make_map;
using karvost::testing::Spectrum;


// A plain run: map 0 MS1, map 1 window [400, 425], map 2 window [425, 450],
// four cycles; spectrum k of map j at k + 0.1 j seconds.
struct PlainRun {
  SpectraMaps spectra;
  std::vector<float> mz_ranges{kNaN, kNaN, 400.0f, 425.0f, 425.0f, 450.0f};
  std::vector<std::int64_t> wpi{0, 1, 2};
  std::vector<std::int64_t> wi{0, 1, 2};
  std::vector<std::int32_t> scans{0, 1};
  std::vector<float> run_rts;
  std::vector<float> mobilities{1e-6f, 0.0f};

  // drop: the spectrum of window 2 to leave out, -1 for none.
  explicit PlainRun(int drop = -1) {
    const std::vector<Spectrum> ms1 = {{{500.0f, 1000.0f}}, {{500.0f, 2000.0f}}, {}, {{500.0f, 4000.0f}}};
    const std::vector<Spectrum> w1 = {{{499.999f, 100.0f}, {500.001f, 100.0f}},
                                      {{500.002f, 50.0f}},
                                      {},
                                      {{500.0f, 70.0f}, {600.0f, 10.0f}}};
    const std::vector<Spectrum> w2 = {{{500.0f, 7.0f}}, {{500.0f, 8.0f}}, {{500.0f, 9.0f}}, {{500.0f, 11.0f}}};
    std::vector<std::vector<float>> rts(3);
    for (std::size_t j = 0; j < 3; ++j)
      for (std::size_t k = 0; k < 4; ++k) rts[j].push_back(static_cast<float>(k) + 0.1f * static_cast<float>(j));
    std::vector<Spectrum> w2_kept = w2;
    if (drop >= 0) {
      rts[2].erase(rts[2].begin() + drop);
      w2_kept.erase(w2_kept.begin() + drop);
    }
    spectra = {make_map(rts[0], ms1), make_map(rts[1], w1), make_map(rts[2], w2_kept)};
    for (const auto& r : rts) run_rts.insert(run_rts.end(), r.begin(), r.end());
    std::sort(run_rts.begin(), run_rts.end());
  }

  RunGeometry geometry(bool has_ms1 = true) const {
    RunGeometry g;
    g.has_ms1 = has_ms1;
    g.mz_ranges = mz_ranges;
    g.window_precursor_indices = wpi;
    g.window_indices = wi;
    g.scan_indices = scans;
    g.cycle_length = 3;
    g.rts = run_rts;
    g.mobilities = mobilities;
    return g;
  }
};

std::vector<float> cycles_of(const DenseXicStack& s, std::int64_t layer, std::int64_t q, std::int64_t w,
                             std::int64_t scan = 0) {
  return {s.row(layer, q, w, scan), s.row(layer, q, w, scan) + s.n_cycle};
}

TEST(DenseXic, MassRangesAndOverlaps) {
  const std::vector<float> mzs{500.0f, 1000.0f};
  auto r = mass_ranges(mzs, 10.0f);
  const float lo = 1.0f - 10.0f / 1e6f, hi = 1.0f + 10.0f / 1e6f;
  EXPECT_EQ(r, (std::vector<float>{500.0f * lo, 500.0f * hi, 1000.0f * lo, 1000.0f * hi}));
  const std::vector<float> ranges{400, 425, 425, 450, kNaN, kNaN, 450, 475};
  // Inclusive at both ends; NaN rows never overlap.
  EXPECT_EQ(get_overlaps(ranges, 425.0f, 425.0f), (std::vector<std::uint8_t>{1, 1, 0, 0}));
  EXPECT_EQ(get_overlaps(ranges, 450.5f, 460.0f), (std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST(DenseXic, PlainBlocks) {
  PlainRun run;
  const auto g = run.geometry();
  const std::vector<float> query{500.0f};
  struct Case {
    const char* label;
    Limits frames;
    QuadrupoleRange quad;
    std::vector<std::int64_t> windows;
    std::vector<std::vector<float>> ints;  // per window
    std::vector<std::vector<float>> mzs;
  };
  const std::vector<Case> cases = {
      // Equal intensities: the lower m/z wins; no peak gives 0 in both layers.
      {"cycles 0-4, window 1", {0, 12, 1}, {410, 411}, {1}, {{100, 50, 0, 70}}, {{499.999f, 500.002f, 0, 500.0f}}},
      {"cycles 1-3", {3, 9, 1}, {410, 411}, {1}, {{50, 0}}, {{500.002f, 0}}},
      {"stop past the last spectrum", {6, 18, 1}, {410, 411}, {1}, {{0, 70, 0, 0}}, {{0, 500.0f, 0, 0}}},
      {"two windows", {0, 12, 1}, {420, 430}, {1, 2}, {{100, 50, 0, 70}, {7, 8, 9, 11}},
       {{499.999f, 500.002f, 0, 500.0f}, {500, 500, 500, 500}}},
      {"MS1 query", {0, 12, 1}, {}, {0}, {{1000, 2000, 0, 4000}}, {{500, 500, 0, 500}}},
      {"no window transmits", {0, 12, 1}, {700, 710}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto stack = get_dense(run.spectra, g, c.frames, query, 10.0f, c.quad);
    EXPECT_EQ(stack.window_numbers, c.windows);
    ASSERT_EQ(stack.n_window, static_cast<std::int64_t>(c.windows.size()));
    EXPECT_EQ(stack.n_scan, 2);
    for (std::size_t w = 0; w < c.windows.size(); ++w) {
      EXPECT_EQ(cycles_of(stack, 0, 0, static_cast<std::int64_t>(w)), c.ints[w]);
      EXPECT_EQ(cycles_of(stack, 1, 0, static_cast<std::int64_t>(w)), c.mzs[w]);
      // Both scan rows hold the same values.
      EXPECT_EQ(cycles_of(stack, 1, 0, static_cast<std::int64_t>(w), 1), c.mzs[w]);
    }
    for (float v : stack.values) EXPECT_FALSE(std::isnan(v));
    const auto intensity = get_dense_intensity(run.spectra, g, c.frames, query, 10.0f, c.quad);
    EXPECT_EQ(intensity.shape(), (std::vector<std::int64_t>{1, 1, 2, stack.n_cycle}));
    for (std::int64_t s = 0; s < 2; ++s)
      for (std::int64_t k = 0; k < stack.n_cycle; ++k) {
        float sum = 0.0f;
        for (std::size_t w = 0; w < c.windows.size(); ++w) sum += c.ints[w][static_cast<std::size_t>(k)];
        EXPECT_EQ(intensity(0, s, k), sum);
      }
  }
}

// The indexed read gives exactly the values of the bisection read, also
// when filled a few cycles at a time: on the hand-built run's cases, and on
// random spectra with clustered peaks, equal intensities, empty spectra and
// ranges outside every spectrum.
TEST(DenseXic, IndexedIntensityEqualsBisection) {
  auto expect_same = [](const SpectraMaps& spectra, const RunGeometry& g, const Limits& frames,
                        std::span<const float> query, float ppm, const QuadrupoleRange& quad) {
    const SpectrumIndex index(spectra, 1);
    const auto want = get_dense_intensity(spectra, g, frames, query, ppm, quad);
    const auto got = get_dense_intensity_indexed(spectra, index, g, frames, query, ppm, quad);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(got.window_numbers, want.window_numbers);
    EXPECT_EQ(got.values, want.values);
    // Filled in tiles of 3 cycles, as selection fills its blocks.
    std::vector<std::int64_t> maps;
    auto tiled = dense_intensity_block(g, frames, query.size(), quad, maps);
    const auto ranges = mass_ranges(query, ppm);
    const std::int64_t c0 = frames.start / g.cycle_length;
    for (std::int64_t t = c0; t < c0 + tiled.n_cycle; t += 3) index.add_spectra(spectra, maps, ranges, c0, t, t + 3, tiled);
    copy_scan_row(tiled);
    EXPECT_EQ(tiled.values, want.values);
  };

  PlainRun run;
  const std::vector<float> query{500.0f, 600.0f, 10.0f};
  for (const Limits& frames : {Limits{0, 12, 1}, Limits{3, 9, 1}, Limits{6, 18, 1}})
    for (const QuadrupoleRange& quad : {QuadrupoleRange{410, 411}, QuadrupoleRange{420, 430}, QuadrupoleRange{},
                                        QuadrupoleRange{700, 710}}) {
      SCOPED_TRACE(::testing::Message() << frames.start << "-" << frames.stop << " quad " << quad.lower);
      expect_same(run.spectra, run.geometry(), frames, query, 10.0f, quad);
    }

  foundation::Rng rng(3);
  SpectraMaps spectra;
  const std::size_t n_cycles = 40;
  std::vector<float> rts;
  for (std::size_t m = 0; m < 3; ++m) {
    std::vector<float> map_rts;
    std::vector<Spectrum> peaks(n_cycles);
    for (std::size_t k = 0; k < n_cycles; ++k) {
      map_rts.push_back(static_cast<float>(k * 3 + m));
      const auto n = static_cast<std::size_t>(rng.uniform_int(0, 60));
      std::vector<float> mzs;
      // Half of the peaks in a narrow cluster, the rest spread out.
      for (std::size_t i = 0; i < n; ++i)
        mzs.push_back(i % 2 ? static_cast<float>(rng.uniform(499.99, 500.01)) : static_cast<float>(rng.uniform(100, 900)));
      std::sort(mzs.begin(), mzs.end());
      mzs.erase(std::unique(mzs.begin(), mzs.end()), mzs.end());
      for (float mz : mzs) peaks[k].push_back({mz, static_cast<float>(rng.uniform_int(1, 4))});
    }
    spectra.push_back(make_map(map_rts, peaks));
    rts.insert(rts.end(), map_rts.begin(), map_rts.end());
  }
  std::sort(rts.begin(), rts.end());
  PlainRun geometry_source;
  RunGeometry g = geometry_source.geometry();
  g.rts = rts;
  std::vector<float> random_query;
  for (int i = 0; i < 30; ++i) random_query.push_back(static_cast<float>(rng.uniform(50, 950)));
  random_query.push_back(500.0f);
  random_query.push_back(kNaN);
  for (const float ppm : {5.0f, 50.0f, 20000.0f})
    for (const Limits& frames : {Limits{0, 120, 1}, Limits{30, 75, 1}, Limits{90, 150, 1}}) {
      SCOPED_TRACE(::testing::Message() << "random run, " << ppm << " ppm, frames " << frames.start);
      expect_same(spectra, g, frames, random_query, ppm, QuadrupoleRange{420, 430});
      expect_same(spectra, g, frames, random_query, ppm, QuadrupoleRange{});
    }
}

TEST(DenseXic, Ms1QueryWithoutMs1Fails) {
  PlainRun run;
  const std::vector<float> query{500.0f};
  try {
    get_dense(run.spectra, run.geometry(false), {0, 12, 1}, query, 10.0f, {});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No MS1 spectra");
  }
}

TEST(DenseXic, CycleAlignment) {
  PlainRun whole;
  EXPECT_NO_THROW(check_cycle_alignment(whole.spectra, whole.geometry()));
  PlainRun ends_early(3);  // a run that stops inside its last cycle
  EXPECT_NO_THROW(check_cycle_alignment(ends_early.spectra, ends_early.geometry()));
  PlainRun broken(1);  // window 2 misses its spectrum of cycle 1
  try {
    check_cycle_alignment(broken.spectra, broken.geometry());
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Spectra map 2 (cycle position 2) does not hold one spectrum per DIA cycle"),
              std::string::npos)
        << e.what();
  }
}

// The geometry of an ion-mobility run with MS1 and frame 0 as its zeroth
// frame, viewing the given arrays (which must outlive it).
RunGeometry tims_geometry(const std::vector<float>& mz_ranges, const std::vector<std::int64_t>& wpi,
                          const std::vector<std::int64_t>& wi, const std::vector<std::int32_t>& scans,
                          std::int64_t cycle_length, const std::vector<float>& rts,
                          const std::vector<float>& mobilities) {
  RunGeometry g;
  g.has_ms1 = true;
  g.has_mobility = true;
  g.mz_ranges = mz_ranges;
  g.window_precursor_indices = wpi;
  g.window_indices = wi;
  g.scan_indices = scans;
  g.cycle_length = cycle_length;
  g.rts = rts;
  g.mobilities = mobilities;
  g.zeroth_frame = 1;
  return g;
}

// An ion-mobility run: frame 0 is the zeroth frame, two frames per cycle
// (MS1 at odd frames, MS2 at even frames). Map 0: MS1 at scan 0; map 1:
// group 3 at scan 0; map 2: group 7 at scan 1; map 3: group 3 at scan 1.
struct TimsRun {
  SpectraMaps spectra;
  std::vector<float> mz_ranges{kNaN, kNaN, 400, 425, 410, 430, 400, 425};
  std::vector<std::int64_t> wpi{0, 3, 7, 3};
  std::vector<std::int64_t> wi{0, 1, 2, 3};
  std::vector<std::int32_t> scans{0, 0, 1, 1};
  std::vector<float> rts{0, 1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<float> mobilities{1.2f, 1.1f};

  TimsRun() {
    for (int m = 0; m < 4; ++m) {
      std::vector<float> map_rts;
      std::vector<Spectrum> s;
      for (int k = 0; k < 4; ++k) {
        map_rts.push_back(static_cast<float>(m == 0 ? 2 * k + 1 : 2 * k + 2));
        s.push_back({{500.0f, static_cast<float>(10 * m + k + 1)}});
      }
      spectra.push_back(make_map(map_rts, s));
    }
  }
  RunGeometry geometry() const { return tims_geometry(mz_ranges, wpi, wi, scans, 2, rts, mobilities); }
};

TEST(DenseXic, TimsGroupsFillConsecutiveColumns) {
  TimsRun run;
  const std::vector<float> query{500.0f};
  // Stop frame 9 lies past the frame axis: every map is read to its end.
  auto stack = get_tims_dense(run.spectra, run.geometry(), {1, 9, 1}, query, 10.0f, {415, 420}, {0, 2, 1});
  EXPECT_EQ(stack.window_numbers, (std::vector<std::int64_t>{3, 7}));
  EXPECT_EQ(stack.shape(), (std::vector<std::int64_t>{2, 1, 2, 2, 4}));
  EXPECT_EQ(cycles_of(stack, 0, 0, 0, 0), (std::vector<float>{11, 12, 13, 14}));  // map 1
  EXPECT_EQ(cycles_of(stack, 0, 0, 0, 1), (std::vector<float>{31, 32, 33, 34}));  // map 3
  EXPECT_EQ(cycles_of(stack, 0, 0, 1, 0), (std::vector<float>{0, 0, 0, 0}));      // group 7 has no scan 0
  EXPECT_EQ(cycles_of(stack, 0, 0, 1, 1), (std::vector<float>{21, 22, 23, 24}));  // map 2
  EXPECT_EQ(cycles_of(stack, 1, 0, 1, 1), (std::vector<float>{500, 500, 500, 500}));
  // Frames [1, 5): retention times [1, 5), two cycles.
  stack = get_tims_dense(run.spectra, run.geometry(), {1, 5, 1}, query, 10.0f, {415, 420}, {1, 2, 1});
  EXPECT_EQ(stack.shape(), (std::vector<std::int64_t>{2, 1, 2, 1, 2}));
  EXPECT_EQ(cycles_of(stack, 0, 0, 0, 0), (std::vector<float>{31, 32}));
  EXPECT_EQ(cycles_of(stack, 0, 0, 1, 0), (std::vector<float>{21, 22}));
  // MS1 query: group 0 only.
  stack = get_tims_dense(run.spectra, run.geometry(), {1, 9, 1}, query, 10.0f, {}, {0, 2, 1});
  EXPECT_EQ(stack.window_numbers, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(cycles_of(stack, 0, 0, 0, 0), (std::vector<float>{1, 2, 3, 4}));
  const auto intensity =
      get_tims_dense_intensity(run.spectra, run.geometry(), {1, 9, 1}, query, 10.0f, {415, 420}, {0, 2, 1});
  EXPECT_EQ(intensity(0, 1, 0), 31.0f + 21.0f);
  // A query without any peak in range is 0 in both layers.
  const std::vector<float> none{700.0f};
  stack = get_tims_dense(run.spectra, run.geometry(), {1, 9, 1}, none, 10.0f, {415, 420}, {0, 2, 1});
  for (float v : stack.values) EXPECT_EQ(v, 0.0f);
}

// Ion-mobility blocks against their maps read one at a time with
// get_tims_xics: every (window, scan) cell is the cycle row of the last
// window-table row that names it, and the intensity block adds the cells
// window column by window column. A random run of three window groups over
// six scans and an MS1 group, with scans of none to forty peaks (ties of
// equal intensity included), and one (group, scan) named by two rows.
TEST(DenseXic, TimsBlocksEqualTheirMapsReadOneByOne) {
  foundation::Rng rng(17);
  constexpr int kGroups = 3, kScans = 6, kFrames = 30;
  SpectraMaps spectra;
  std::vector<float> mz_ranges;
  std::vector<std::int64_t> wpi, wi;
  std::vector<std::int32_t> scans;
  std::vector<float> rts;
  for (int f = 0; f <= kFrames; ++f) rts.push_back(static_cast<float>(f));
  for (int g = 0; g <= kGroups; ++g)
    for (int scan = 0; scan < kScans; ++scan) {
      std::vector<float> map_rts;
      std::vector<Spectrum> peaks;
      // Group g owns frames g + 1, g + 1 + (groups + 1), ...
      for (int f = g + 1; f <= kFrames; f += kGroups + 1) {
        map_rts.push_back(static_cast<float>(f));
        const auto n = static_cast<std::size_t>(rng.below(4) == 0 ? 40 : rng.below(6));
        std::vector<float> mzs;
        for (std::size_t i = 0; i < n; ++i)
          mzs.push_back(i % 2 ? static_cast<float>(rng.uniform(499.99, 500.01)) : static_cast<float>(rng.uniform(150, 900)));
        std::sort(mzs.begin(), mzs.end());
        mzs.erase(std::unique(mzs.begin(), mzs.end()), mzs.end());
        Spectrum s;
        for (float mz : mzs) s.push_back({mz, static_cast<float>(rng.uniform_int(1, 3))});
        peaks.push_back(s);
      }
      wi.push_back(static_cast<std::int64_t>(spectra.size()));
      spectra.push_back(make_map(map_rts, peaks));
      wpi.push_back(g);
      scans.push_back(scan);
      mz_ranges.push_back(g == 0 ? kNaN : 380.0f + 20.0f * static_cast<float>(g));
      mz_ranges.push_back(g == 0 ? kNaN : 440.0f + 20.0f * static_cast<float>(g));
    }
  // Group 2, scan 3 once more, read from the map of group 1, scan 3.
  wi.push_back(wi[static_cast<std::size_t>(kScans + 3)]);
  wpi.push_back(2);
  scans.push_back(3);
  mz_ranges.push_back(420.0f);
  mz_ranges.push_back(480.0f);
  const std::vector<float> mobilities{1.3f, 1.2f, 1.1f, 1.0f, 0.9f, 0.8f};
  const RunGeometry g = tims_geometry(mz_ranges, wpi, wi, scans, kGroups + 1, rts, mobilities);

  std::vector<float> query;
  for (int i = 0; i < 12; ++i) query.push_back(static_cast<float>(rng.uniform(150, 900)));
  query.push_back(500.0f);
  query.push_back(500.0f);
  query.push_back(kNaN);
  std::size_t peaks_seen = 0;
  for (const float ppm : {10.0f, 40.0f, 3000.0f})
    for (const Limits& frames : {Limits{1, 31, 1}, Limits{5, 17, 1}, Limits{-4, 12, 1}, Limits{9, 40, 1}})
      for (const Limits& scan_limits : {Limits{0, 6, 1}, Limits{2, 5, 1}})
        for (const QuadrupoleRange& quad : {QuadrupoleRange{430, 440}, QuadrupoleRange{470, 475}, QuadrupoleRange{}}) {
          SCOPED_TRACE(::testing::Message() << ppm << " ppm, frames " << frames.start << "-" << frames.stop << ", scans "
                                            << scan_limits.start << ", quad " << quad.lower);
          const auto stack = get_tims_dense(spectra, g, frames, query, ppm, quad, scan_limits);
          const std::int64_t n_cycle = stack.n_cycle;
          // The reference: each selected row's map read on its own, written
          // over its cell.
          std::vector<float> want(stack.values.size(), 0.0f);
          const auto ranges = mass_ranges(query, ppm);
          const auto overlaps = get_overlaps(mz_ranges, quad.lower, quad.upper);
          const float start_rt = frames.start < 0 ? -std::numeric_limits<float>::infinity() : rts[frames.start];
          const float end_rt =
              frames.stop < static_cast<std::int64_t>(rts.size()) ? rts[frames.stop] : std::numeric_limits<float>::infinity();
          for (std::size_t r = 0; r < wi.size(); ++r) {
            const bool in_quad = quad.is_ms1() ? wpi[r] == 0 : overlaps[r] != 0;
            if (!in_quad || scans[r] < scan_limits.start || scans[r] >= scan_limits.stop) continue;
            const auto col = static_cast<std::int64_t>(
                std::find(stack.window_numbers.begin(), stack.window_numbers.end(), wpi[r]) - stack.window_numbers.begin());
            ASSERT_LT(col, stack.n_window);
            const std::int64_t one_map[] = {wi[r]};
            const std::int64_t one_col[] = {0};
            const auto block = get_tims_xics(spectra, ranges, start_rt, end_rt, n_cycle, 1, one_map, one_col);
            for (std::int64_t layer = 0; layer < 2; ++layer)
              for (std::int64_t q = 0; q < stack.n_query; ++q)
                std::copy_n(block.data() + (layer * stack.n_query + q) * n_cycle, n_cycle,
                            want.data() + stack.offset(layer, q, col, scans[r] - scan_limits.start));
          }
          EXPECT_EQ(stack.values, want);
          peaks_seen += static_cast<std::size_t>(std::count_if(want.begin(), want.end(), [](float v) { return v > 0.0f; }));
          const auto intensity = get_tims_dense_intensity(spectra, g, frames, query, ppm, quad, scan_limits);
          EXPECT_EQ(intensity.window_numbers, stack.window_numbers);
          EXPECT_EQ(intensity.shape(), (std::vector<std::int64_t>{1, stack.n_query, stack.n_scan, n_cycle}));
          for (std::int64_t q = 0; q < stack.n_query; ++q)
            for (std::int64_t sc = 0; sc < stack.n_scan; ++sc)
              for (std::int64_t c = 0; c < n_cycle; ++c) {
                float sum = 0.0f;
                for (std::int64_t w = 0; w < stack.n_window; ++w) sum += stack(0, q, w, sc, c);
                ASSERT_EQ(intensity(q, sc, c), sum) << q << " " << sc << " " << c;
              }
        }
  EXPECT_GT(peaks_seen, 1000u);
}

TEST(DenseXic, AggregatePrecursors) {
  DenseXicStack s;
  s.n_query = 1;
  s.n_window = 2;
  s.n_scan = 2;
  s.n_cycle = 2;
  s.broadcast_scan = true;
  // (2, 1, 2, 1, 2): window 0 has peaks in both cycles, window 1 only in cycle 1.
  s.values = {10, 10, 0, 20, 500.0f, 500.0f, 0, 500.002f};
  const auto a = aggregate_dense_precursors(s);
  EXPECT_EQ(a.shape(), (std::vector<std::int64_t>{2, 1, 1, 2, 2}));
  EXPECT_EQ(a(0, 0, 0, 1, 0), 10.0f);
  EXPECT_EQ(a(0, 0, 0, 1, 1), 30.0f);
  EXPECT_EQ(a(1, 0, 0, 0, 0), static_cast<float>(500.0 / (1.0 + 1e-6)));
  EXPECT_EQ(a(1, 0, 0, 0, 1), static_cast<float>((500.0 + static_cast<double>(500.002f)) / (2.0 + 1e-6)));
}

TEST(DenseXic, SyntheticRunThroughTheRunView) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  spec.n_cycles = 80;
  spec.n_peptides = 4;
  const auto synthetic = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", synthetic);
  const auto spectra = view->get_kernel_arrays();
  const auto g = run_geometry(*view);
  EXPECT_EQ(g.cycle_length, static_cast<std::int64_t>(spec.n_windows + 1));
  EXPECT_NO_THROW(check_cycle_alignment(spectra, g));
  const auto& p = synthetic.peptides[0];
  const auto apex = synthetic.cycle_of(p.apex_rt);
  const Limits frames{(apex - 5) * g.cycle_length, (apex + 6) * g.cycle_length, 1};
  const float quad_mz = static_cast<float>(p.precursor_mz);
  const auto stack = get_dense(spectra, g, frames, p.fragment_mzs, 15.0f, {quad_mz, quad_mz});
  ASSERT_EQ(stack.window_numbers, (std::vector<std::int64_t>{static_cast<std::int64_t>(p.window) + 1}));
  // Every fragment is seen at the apex, and it is brighter there than five cycles away.
  for (std::int64_t q = 0; q < stack.n_query; ++q) {
    EXPECT_GT(stack(0, q, 0, 0, 5), stack(0, q, 0, 0, 0)) << q;
    EXPECT_NEAR(stack(1, q, 0, 0, 5), p.fragment_mzs[static_cast<std::size_t>(q)], 0.01f);
  }
}

}  // namespace
}  // namespace karvost::peptide_search
