// A planted diaPASEF folder read like any ".d" folder: the peaks come back
// at the planted m/z (through the conversion library's m/z axis), on the
// scans of the planted mobility and only where the window isolates the
// precursor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "readers/load_dia_run.h"
#include "readers/tims_dia_run.h"
#include "support/bruker_d_writer.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace karvost;
using karvost::testing::TempDir;
using karvost::testing::TimsPlant;
using karvost::testing::TimsPlantedRunSpec;

namespace {

// Where one m/z lit up: the summed intensity per push of the TOF index
// nearest to it.
struct Trace {
  std::vector<std::int64_t> pushes;
  std::vector<double> intensities;
};

Trace trace_of(const readers::TimsDIARun& run, double mz) {
  const auto mzs = run.mzs().span();
  const auto at = std::lower_bound(mzs.begin(), mzs.end(), static_cast<float>(mz));
  std::size_t t = static_cast<std::size_t>(at - mzs.begin());
  if (t > 0 && (t == mzs.size() || std::abs(mzs[t - 1] - mz) < std::abs(mzs[t] - mz))) --t;
  Trace trace;
  for (auto k = run.tof_indptr()[t]; k < run.tof_indptr()[t + 1]; ++k) {
    trace.pushes.push_back(run.push_indices()[static_cast<std::size_t>(k)]);
    trace.intensities.push_back(run.ints()[static_cast<std::size_t>(k)]);
  }
  EXPECT_LT(std::abs(mzs[t] / mz - 1.0), 1e-6) << "nearest TOF m/z " << mzs[t] << " for " << mz;
  return trace;
}

}  // namespace

TEST(PlantedTimsRun, PeaksComeBackAtTheirMzMobilityAndWindow) {
  TempDir tmp;
  TimsPlantedRunSpec spec;
  spec.num_scans = 80;
  spec.n_cycles = 40;
  spec.n_groups = 2;
  spec.noise_peaks = 0;
  spec.mass_error_ppm = 0.0;
  spec.intensity_scatter = 0.0;
  // Group 2 isolates 450-500 m/z on the upper half of the scans.
  const double precursor_mz = 470.0;
  const auto [k0_lo, k0_hi] = karvost::testing::tims_window_mobility_range(spec, precursor_mz);
  ASSERT_LT(k0_lo, k0_hi);
  TimsPlant plant;
  plant.precursor_mz = precursor_mz;
  plant.isotope_mzs = {470.0, 470.5};
  plant.isotope_intensities = {1.0, 0.5};
  plant.fragment_mzs = {300.0, 650.0, 1200.0};
  plant.fragment_intensities = {1.0, 0.5, 0.8};
  plant.rt = 6.0;
  plant.mobility = 0.5 * (k0_lo + k0_hi);
  plant.height = 2000.0;
  karvost::testing::write_planted_tims_d(tmp / "planted.d", spec, {plant});

  auto opened = readers::load_dia_run(tmp / "planted.d", /*centroid=*/true);
  auto* run = dynamic_cast<readers::TimsDIARun*>(opened.get());
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->has_mobility());
  EXPECT_EQ(run->cycle_length(), 3);  // an MS1 frame and two window groups
  const std::int64_t scans = run->scan_max_index();
  ASSERT_EQ(scans, spec.num_scans + 1);
  const auto [window_begin, window_end] = karvost::testing::tims_window_scans(spec, precursor_mz);
  ASSERT_EQ(window_begin, spec.num_scans / 2);

  const auto rts = run->rts().span();
  const auto mobilities = run->mobilities().span();
  const double scan_width = std::abs(mobilities[1] - mobilities[0]);
  struct Query {
    double mz, offset_ppm;
    bool fragment;
  };
  for (const Query& q : {Query{470.0, spec.ms1_offset_ppm, false}, Query{470.5, spec.ms1_offset_ppm, false},
                         Query{300.0, spec.ms2_offset_ppm, true}, Query{650.0, spec.ms2_offset_ppm, true},
                         Query{1200.0, spec.ms2_offset_ppm, true}}) {
    SCOPED_TRACE(q.mz);
    const Trace trace = trace_of(*run, q.mz * (1.0 + q.offset_ppm * 1e-6));
    ASSERT_FALSE(trace.pushes.empty());
    const auto apex = std::max_element(trace.intensities.begin(), trace.intensities.end()) - trace.intensities.begin();
    const std::int64_t apex_frame = trace.pushes[static_cast<std::size_t>(apex)] / scans;
    const std::int64_t apex_scan = trace.pushes[static_cast<std::size_t>(apex)] % scans;
    EXPECT_NEAR(rts[static_cast<std::size_t>(apex_frame)], plant.rt, 3 * spec.frame_time);
    EXPECT_NEAR(mobilities[static_cast<std::size_t>(apex_scan)], plant.mobility, scan_width);
    for (std::int64_t push : trace.pushes) {
      const std::int64_t frame = push / scans, scan = push % scans;
      // Frame 1, 4, 7, ... are MS1; the fragments lie in the frames of
      // group 2 and on the window's scans only.
      EXPECT_EQ((frame - 1) % 3, q.fragment ? 2 : 0) << "frame " << frame;
      if (q.fragment) {
        EXPECT_GE(scan, window_begin);
        EXPECT_LT(scan, window_end);
      }
    }
  }
}
