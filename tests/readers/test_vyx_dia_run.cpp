// The search-facing view of stored runs: cycle geometry, frame and scan
// axes, kernel arrays as views of the file.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "foundation/logging.h"
#include "readers/vyx_dia_run.h"
#include "support/temp_dir.h"
#include "vyx/test_container_fixtures.h"

namespace karvost::readers {
namespace {

using karvost::testing::canonical_map;
using karvost::testing::dia_maps;
using karvost::testing::flat_map;
using karvost::testing::MapSpec;
using karvost::testing::RawTestRun;
using karvost::testing::TempDir;
using karvost::testing::TimsTestRun;
using karvost::testing::window;
using vyx::SpectraMapPtr;
namespace fs = std::filesystem;

// Tests one address against the half-open byte range of the mapped file, so a pointer just past
// the end counts as outside and a null map gives false. Only the first element of an array is
// checked, not its whole extent.
bool inside(const vyx::MemoryMapPtr& map, const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return map && b >= map->data() && b < map->data() + map->size();
}

// Copies the array into a plain vector so that EXPECT_EQ compares element by element and can print
// both sides.
template <typename T>
std::vector<T> vec(const SharedArray<T>& a) {
  return a.to_vector();
}

// The writer is a local, so it is destroyed before the caller reopens the file for reading.
void store(const fs::path& file, const vyx::Run& run) {
  vyx::VYXExperiment out(file, "w", std::nullopt, true);
  out.append(run);
}

TEST(VYXDIARawRun, MS1FirstAnd32Windows) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto maps = dia_maps(32, 3, 4);
  store(file, RawTestRun("run", maps));
  VYXDIAExperiment experiment(file, "r", std::nullopt, true);
  auto run = experiment[0];
  EXPECT_EQ(run->name(), "run");
  EXPECT_FALSE(run->is_tims());
  // The axes are one cycle, 33 frames (MS1 plus 32 windows), one scan, and the lower and upper m/z
  // bound.
  EXPECT_EQ(run->cycle().shape(), (std::vector<std::int64_t>{1, 33, 1, 2}));
  EXPECT_EQ(run->cycle()(0, 0, 0, 0), -1.0f);
  EXPECT_EQ(run->cycle()(0, 0, 0, 1), -1.0f);
  EXPECT_EQ(run->cycle()(0, 1, 0, 0), 400.0f);
  // Windows are 25 wide and start at 400, so the last one, frame 32, ends at 425 + 25 * 31 = 1200.
  EXPECT_EQ(run->cycle()(0, 32, 0, 1), 425.0f + 25.0f * 31);
  // A run without ion mobility still reports a two-entry placeholder axis, with scan indices 0 and
  // 1 to match.
  EXPECT_EQ(vec(run->mobilities()), (std::vector<float>{1e-06f, 0.0f}));
  EXPECT_EQ(vec(run->scan_indices()), (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(run->scan_max_index(), 1);
  EXPECT_EQ(run->zeroth_frame(), 0);
  EXPECT_EQ(run->cycle_length(), 33);
  EXPECT_TRUE(run->has_ms1());
  EXPECT_FALSE(run->has_mobility());
  // MS1 has no isolation window: its row holds NaN here, whereas the cycle array marks the same
  // frame with -1.
  EXPECT_TRUE(std::isnan(run->mz_ranges()(0, 0)));
  EXPECT_EQ(run->mz_ranges()(1, 0), 400.0f);
  EXPECT_EQ(run->rts().size(), 33u * 3u);
  EXPECT_EQ(run->start_rt(), 0.0f);
  EXPECT_EQ(run->precursor_cycle_max_index(), 3);

  auto spectra = run->get_kernel_arrays();
  ASSERT_EQ(spectra.size(), 33u);
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    // Comparing row i with maps[i] works only because these maps are already ordered by first
    // retention time; otherwise the rows would be permuted.
    const auto& source = static_cast<const vyx::CanonicalSpectraMap&>(*maps[i]);
    EXPECT_EQ(vec(spectra[i].mzs), vec(source.mzs())) << i;
    EXPECT_EQ(vec(spectra[i].last_indices), vec(source.last_indices())) << i;
    // Views of the file, not copies.
    EXPECT_TRUE(inside(experiment.memory_map(), spectra[i].mzs.data()));
    EXPECT_TRUE(inside(experiment.memory_map(), spectra[i].ints.data()));
    EXPECT_TRUE(inside(experiment.memory_map(), spectra[i].rts.data()));
  }
  // Views outlive the open file and the experiment.
  experiment.close();
  // Taken after close(), so the later comparison reads through a view whose experiment is no
  // longer open.
  auto held = spectra[5].mzs;
  spectra.clear();
  EXPECT_EQ(held.to_vector(), vec(static_cast<const vyx::CanonicalSpectraMap&>(*maps[5]).mzs()));
}

// Without a window the map becomes MS1 with no precursor; with one it is MS2. Retention times are
// stored as given, and the first of them decides the row order tested below.
MapSpec spec(std::string name, std::optional<std::pair<double, double>> win, std::vector<float> rts) {
  MapSpec s;
  s.name = std::move(name);
  s.level = win ? 2 : 1;
  if (win) s.precursor = window(win->first, win->second);
  s.rts = std::move(rts);
  // One two-peak spectrum per retention time keeps both lists the same length.
  for (std::size_t i = 0; i < s.rts.size(); ++i) s.mzs.push_back({300.0f, 301.0f});
  return s;
}

TEST(VYXDIARawRun, WindowOrderFollowsFirstRetentionTime) {
  struct Case {
    const char* label;
    std::vector<MapSpec> maps;
    // True only when the MS1 map sorts to the front; merely having an MS1 map in the run is not
    // enough.
    bool has_ms1;
    // Entry r is the position in maps of the map expected at row r.
    std::vector<std::int64_t> window_precursor_indices;
    std::int64_t precursor_cycle_max_index;
  };
  auto many = [](std::size_t windows, std::size_t per_window) {
    std::vector<MapSpec> out;
    for (std::size_t w = 0; w < windows; ++w) {
      std::vector<float> rts;
      // Window w starts at 0.1 * w, so ten windows start between 0.0 and 0.9, all before the
      // second round at 1.0. First times therefore rise with w and the expected order is 0 to 9.
      for (std::size_t k = 0; k < per_window; ++k) rts.push_back(static_cast<float>(k) + 0.1f * static_cast<float>(w));
      out.push_back(spec("w" + std::to_string(w), std::pair<double, double>(400.0 + 10.0 * w, 410.0 + 10.0 * w), rts));
    }
    return out;
  };
  // In the first case the window starts at 1.0 and MS1 at 5.0, so map 1 takes row 0 and has_ms1 is
  // false. In the second, MS1 starts at 0.5 and stays in front.
  std::vector<Case> cases = {
      {"MS2 window first", {spec("ms1", std::nullopt, {5.0f, 6.0f}), spec("w", std::pair<double, double>(400, 425), {1.0f, 2.0f})}, false, {1, 0}, 2},
      {"MS1 first", {spec("ms1", std::nullopt, {0.5f, 6.0f}), spec("w", std::pair<double, double>(400, 425), {1.0f, 2.0f})}, true, {0, 1}, 2},
      {"10 windows, 1000 spectra", many(10, 100), false, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 100},
  };
  for (auto& c : cases) {
    // Each case gets its own folder because all of them write the same file name.
    TempDir dir;
    std::vector<SpectraMapPtr> maps;
    for (auto& m : c.maps) maps.push_back(canonical_map(m));
    store(dir / "c.vyx", RawTestRun("r", maps));
    VYXDIAExperiment experiment(dir / "c.vyx");
    auto run = experiment[0];
    EXPECT_EQ(run->has_ms1(), c.has_ms1) << c.label;
    EXPECT_EQ(vec(run->window_precursor_indices()), c.window_precursor_indices) << c.label;
    // window_indices counts rows after sorting, so it is 0, 1, 2 and so on even where the maps
    // were reordered.
    std::vector<std::int64_t> positions(c.maps.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
    EXPECT_EQ(vec(run->window_indices()), positions) << c.label;
    EXPECT_EQ(run->precursor_cycle_max_index(), c.precursor_cycle_max_index) << c.label;
    // mz_ranges rows follow the same order.
    auto first = c.window_precursor_indices[0];
    bool first_is_ms1 = !c.maps[static_cast<std::size_t>(first)].precursor;
    EXPECT_EQ(std::isnan(run->mz_ranges()(0, 0)), first_is_ms1) << c.label;
  }
}

// A ".d" run whose isolation windows cover scans 2 to 4 of 6, with frames
// at 0.5, 0.6, 0.6, 0.7 and 0.8 s; frame 4 (0.7 s) holds no spectrum.
struct TimsFixture {
  // Indexed by frame number: entry 0 is a 0.0 placeholder ahead of the first real frame, which is
  // number 1.
  std::vector<float> frame_rts = {0.0f, 0.5f, 0.6f, 0.6f, 0.7f, 0.8f};
  std::vector<float> scan_mobilities = {1.5f, 1.4f, 1.3f, 1.2f, 1.1f, 1.0f};
  std::vector<SpectraMapPtr> maps;
  // Frame of every spectrum of every map, in map order.
  std::vector<std::vector<std::size_t>> frames;

  // Maps and frames are filled in step, so frames[i][k] is the frame number of spectrum k in
  // maps[i].
  TimsFixture() {
    // Cycle: 3 frames, frame 0 MS1, frames 1 and 2 isolate scans 2..4.
    auto add = [&](std::string name, std::int64_t precursor_index, std::int64_t scan,
                   std::vector<std::size_t> fr) {
      MapSpec s;
      s.name = std::move(name);
      s.level = precursor_index == 0 ? 1 : 2;
      s.precursor_index = precursor_index;
      s.scan_index = scan;
      // Precursor 0 is MS1 and gets no window. Precursor 2 gets 425 to 450, with the mobility
      // looked up from its scan, so the stored value matches the scan axis exactly.
      if (precursor_index > 0)
        s.precursor = window(400.0 + 25.0 * static_cast<double>(precursor_index - 1),
                             425.0 + 25.0 * static_cast<double>(precursor_index - 1),
                             scan_mobilities[static_cast<std::size_t>(scan)]);
      for (auto f : fr) {
        s.rts.push_back(frame_rts[f]);
        // The first peak encodes the frame, for example 505 for frame 5, so spectra of different
        // frames differ even at equal times.
        s.mzs.push_back({500.0f + static_cast<float>(f), 600.0f});
      }
      frames.push_back(fr);
      maps.push_back(canonical_map(s));
    };
    // Window index order: precursor 0 by scan, then precursor 1, then 2.
    add("ms1 mobility=1.4000", 0, 1, {1, 5});
    add("ms1 mobility=1.2000", 0, 3, {1, 2, 5});
    add("ms2 a mobility=1.3000", 1, 2, {2});
    add("ms2 a mobility=1.1000", 1, 4, {2, 3});
    add("ms2 b mobility=1.3000", 2, 2, {3});
  }

  // The flat index is (frame * 6 + scan) * 2, plus 1 for the upper bound. Frame 2, scan 4 fills
  // entries 32 and 33 with 425 and 450. MS1 holds -1 at every scan, and MS2 scans outside 2 to 4
  // stay 0.
  NDArray<double> cycle() const {
    std::vector<double> c(3 * 6 * 2, 0.0);
    for (int s = 0; s < 6; ++s) c[static_cast<std::size_t>(2 * s)] = c[static_cast<std::size_t>(2 * s + 1)] = -1.0;
    for (int f = 1; f < 3; ++f)
      for (int s = 2; s <= 4; ++s) {
        c[static_cast<std::size_t>((f * 6 + s) * 2)] = 400.0 + 25.0 * (f - 1);
        c[static_cast<std::size_t>((f * 6 + s) * 2 + 1)] = 425.0 + 25.0 * (f - 1);
      }
    return NDArray<double>(std::move(c), {1, 3, 6, 2});
  }

  TimsTestRun run() const {
    return TimsTestRun("tims", maps, cycle(), SharedArray<float>(frame_rts), SharedArray<float>(scan_mobilities));
  }
};

TEST(VYXDIATimsRun, FrameAndScanAxesStayAlignedWithTheirNumbers) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  TimsFixture fx;
  store(file, fx.run());
  VYXDIAExperiment experiment(file, "r", std::nullopt, true);
  auto run = experiment[0];
  EXPECT_TRUE(run->is_tims());
  EXPECT_TRUE(run->has_mobility());
  EXPECT_EQ(run->zeroth_frame(), 1);
  EXPECT_EQ(run->cycle().shape(), (std::vector<std::int64_t>{1, 3, 6, 2}));
  EXPECT_EQ(run->cycle_length(), 3);
  EXPECT_EQ(run->scan_max_index(), 5);  // largest scan of a map, plus one
  EXPECT_EQ(run->start_rt(), 0.0f);
  EXPECT_EQ(run->end_rt(), 0.8f);
  // Frames 1 to 5, at three frames per cycle, reach into a second cycle.
  EXPECT_EQ(run->precursor_cycle_max_index(), 2);

  // Frame f's time is rts[f], including the frame without spectra and the
  // two frames sharing 0.6 s; the 1/K0 of scan s is mobilities[s] for every
  // scan, the ones outside the windows included.
  EXPECT_EQ(vec(run->rts()), fx.frame_rts);
  EXPECT_EQ(vec(run->mobilities()), fx.scan_mobilities);
  auto table = run->window_table();
  auto scans = table.column_as<std::int64_t>("scan_index");
  auto mobility = table.column_as<float>("precursor_mobility");
  // Table row i is compared with map i, which holds because the sorted order equals the map order
  // here, as asserted further down.
  for (std::size_t i = 0; i < fx.maps.size(); ++i) {
    // Rows without a precursor mobility carry NaN, which never compares equal, so they are
    // skipped.
    if (!std::isnan(mobility[i])) {
      EXPECT_EQ(run->mobilities()[static_cast<std::size_t>(scans[i])], mobility[i]) << i;
    }
    auto rts = fx.maps[i]->rts();
    // Looks times up by frame number, not by value, since frames 2 and 3 share 0.6 and a search by
    // time could not tell them apart.
    for (std::size_t k = 0; k < rts.size(); ++k) EXPECT_EQ(run->rts()[fx.frames[i][k]], rts[k]) << i;
  }

  // Rows by first retention time (0.5: maps 0, 1; 0.6: maps 2, 3; 0.6: map 4).
  EXPECT_EQ(vec(run->window_indices()), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
  // Maps 2, 3 and 4 all start at 0.6, so this also pins how ties are ordered: precursor 1 before
  // precursor 2, and scan 2 before scan 4 within precursor 1.
  EXPECT_EQ(vec(run->window_precursor_indices()), (std::vector<std::int64_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(vec(run->scan_indices()), (std::vector<std::int32_t>{1, 3, 2, 4, 2}));
  EXPECT_TRUE(run->has_ms1());
  EXPECT_EQ(run->get_kernel_arrays().size(), 5u);
}

TEST(VYXDIATimsRun, FileWithoutStoredAxesFallsBackToDistinctValues) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  TimsFixture fx;
  store(file, fx.run());
  {
    // The block releases the HDF5 handles before the reader opens the file again.
    auto f = vyx::h5::open_file(file.string(), true, false);
    auto run = vyx::h5::open_group(vyx::h5::open_group(f, "Runs"), "tims");
    // Both axes are attributes of the run group; deleting them forces the reader to rebuild them
    // from the spectra.
    H5Adelete(run, "frame_rts");
    H5Adelete(run, "scan_mobilities");
  }
  // Must exist before the experiment is opened, or a warning raised while reading would be missed.
  log::CaptureScope capture;
  VYXDIAExperiment experiment(file);
  auto run = experiment[0];
  // Spectra at 0.5, 0.6 and 0.6 s (and 0.8 s): the distinct times after a 0.
  EXPECT_EQ(vec(run->rts()), (std::vector<float>{0.0f, 0.5f, 0.6f, 0.8f}));
  EXPECT_EQ(run->start_rt(), 0.0f);
  // Only the mobilities of the isolating maps survive, 1.3 and 1.1; the MS1 scans at 1.4 and 1.2
  // add nothing.
  EXPECT_EQ(vec(run->mobilities()), (std::vector<float>{1.3f, 1.1f}));
  EXPECT_TRUE(run->geometry().axes_rebuilt);
  bool warned = false;
  for (const auto& r : capture.records())
    warned = warned || r.message.find("stored without its frame times") != std::string::npos;
  EXPECT_TRUE(warned);
}

// Two of the three runs cannot be fully viewed, yet opening the file and counting its runs must
// succeed; the errors appear only when those runs are used.
TEST(VYXDIAExperiment, BuildsOnlyTheRunAskedFor) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  {
    vyx::VYXExperiment out(file, "w", std::nullopt, true);
    out.append(RawTestRun("flat", {flat_map(spec("ms1", std::nullopt, {1.0f}))}, "A", 0));
    out.append(RawTestRun("good", dia_maps(2, 2, 2), "A", 1));
    out.append(RawTestRun("empty", {}, "A", 2));
  }
  VYXDIAExperiment experiment(file);
  ASSERT_EQ(experiment.length(), 3u);
  // Two windows plus MS1 give three maps.
  EXPECT_EQ(experiment[1]->get_kernel_arrays().size(), 3u);
  // A run in another layout has no kernel arrays; a run without maps has no view.
  EXPECT_THROW(experiment[0]->get_kernel_arrays(), TypeError);
  try {
    // Indexing alone has to throw here, unlike the flat run, where the check also covers the
    // request for kernel arrays.
    experiment[2];
    ADD_FAILURE() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Run 'empty' has no spectra maps and cannot be viewed");
  }
}

}  // namespace
}  // namespace karvost::readers
