// The direct timsTOF DIA run, its TOF-major transpose, and a ".d" folder
// converted into the container and read back through the search view.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "readers/load_dia_run.h"
#include "readers/tims_dia_run.h"
#include "readers/vyx_dia_run.h"
#include "support/bruker_d_writer.h"
#include "support/temp_dir.h"
#include "vyx/test_bruker_support.h"
#include "vyx/parsers/bruker_parser.h"
#include "vyx/container/vyx_file.h"

namespace fs = std::filesystem;
using karvost::testing::BrukerDSpec;
using karvost::testing::synthetic_dia_spec;
using karvost::testing::TempDir;
using namespace karvost;

// Checks the transpose against a naive reference on random peaks. Order is part of the contract:
// within a TOF index, peaks must follow ascending push, and repeated indices within one push keep
// their input order.
TEST(TimsTranspose, PlacesEveryPeakUnderItsTofIndexInPushOrder) {
  // A fixed seed keeps the data the same on every run.
  std::mt19937_64 rng(11);
  for (std::size_t n_tof : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {  // fewer TOF indices than chunks too
    SCOPED_TRACE(n_tof);
    std::vector<std::int64_t> indptr{0};
    std::vector<std::uint32_t> tof;
    std::vector<std::uint16_t> ints;
    for (int push = 0; push < 300; ++push) {
      // Every fifth push is empty and the others hold 0 to 5 peaks, so indptr contains repeated
      // offsets that must not shift later pushes.
      const int n = push % 5 == 0 ? 0 : static_cast<int>(rng() % 6);
      for (int k = 0; k < n; ++k) {
        tof.push_back(static_cast<std::uint32_t>(rng() % (n_tof == 1000 ? 400 : n_tof)));  // TOF 400+ stay empty
        ints.push_back(static_cast<std::uint16_t>(rng()));
      }
      indptr.push_back(static_cast<std::int64_t>(tof.size()));
    }
    auto out = readers::transpose(tof, indptr, n_tof, ints);
    ASSERT_EQ(out.tof_indptr.size(), n_tof + 1);
    ASSERT_EQ(out.push_indices.size(), tof.size());
    // The same placement done naively: walk pushes, append per TOF index.
    std::vector<std::vector<std::pair<std::uint32_t, std::uint16_t>>> want(n_tof);
    // Push p owns the peaks from indptr[p] up to, but not including, indptr[p + 1]; the number of
    // pushes is one less than the number of offsets.
    for (std::size_t p = 0; p + 1 < indptr.size(); ++p)
      for (auto k = indptr[p]; k < indptr[p + 1]; ++k)
        want[tof[static_cast<std::size_t>(k)]].emplace_back(static_cast<std::uint32_t>(p), ints[static_cast<std::size_t>(k)]);
    for (std::size_t t = 0; t < n_tof; ++t) {
      std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
      for (auto k = out.tof_indptr[t]; k < out.tof_indptr[t + 1]; ++k)
        got.emplace_back(out.push_indices[static_cast<std::size_t>(k)], out.ints[static_cast<std::size_t>(k)]);
      ASSERT_EQ(got, want[t]) << "TOF " << t;
    }
  }
  // With fewer items than chunks the last bound still ends at the item count. For 45 items in 20
  // chunks the even share is 2.25, and the bound at index 1 is 3.
  EXPECT_EQ(readers::build_chunks(7, 20).back(), 7);
  EXPECT_EQ(readers::build_chunks(45, 20)[1], 3);
  // With 5 TOF indices the valid ones are 0 to 4, so index 5 is the first that must be refused.
  EXPECT_THROW(readers::transpose(std::vector<std::uint32_t>{5}, std::vector<std::int64_t>{0, 1}, 5,
                                  std::vector<std::uint16_t>{1}),
               ValueError);
}

// Writes a fresh synthetic folder for each test and keeps the spec it was written from, so the
// expected peaks can be computed again from spec_ instead of being read back.
class TimsFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = synthetic_dia_spec(3);
    karvost::testing::write_bruker_d(folder(), spec_);
  }
  fs::path folder() const { return tmp_ / "sample.d"; }
  TempDir tmp_;
  BrukerDSpec spec_;
};

TEST_F(TimsFolderTest, DirectRunOffersTheCycleGeometryAndTofMajorPeaks) {
  auto opened = readers::load_dia_run(folder(), /*centroid=*/true);
  // The cast pointer does not own the run; opened must stay alive as long as run is used.
  auto* run = dynamic_cast<readers::TimsDIARun*>(opened.get());
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->name(), "sample");
  EXPECT_TRUE(run->has_ms1());
  EXPECT_TRUE(run->has_mobility());
  // One frame precedes the cycles: 1 + 3 cycles of 3 frames gives 10 frames, at times 0 to 4.5 in
  // steps of 0.5.
  EXPECT_EQ(run->zeroth_frame(), 1);
  EXPECT_EQ(run->start_rt(), 0.0f);
  EXPECT_EQ(run->end_rt(), 4.5f);
  EXPECT_EQ(run->cycle().shape(), (std::vector<std::int64_t>{1, 3, 21, 2}));
  EXPECT_EQ(run->cycle()(0, 1, 2, 0), 400.0f);
  EXPECT_EQ(run->cycle_length(), 3);
  EXPECT_EQ(run->scan_max_index(), 21);
  // Here the value equals the number of frames, not the index of the last one.
  EXPECT_EQ(run->frame_max_index(), 10);
  EXPECT_EQ(run->precursor_cycle_max_index(), 3);
  EXPECT_EQ(run->mobilities().size(), 21u);
  // The cycle flattened over frames and scans: 3 * 21 = 63 rows.
  EXPECT_EQ(run->dia_mz_cycle().dim(0), 63);
  // Eight window rows: four of precursor 0, which is MS1, then two for each isolation group. Row 6
  // is thus the first of group 2.
  EXPECT_EQ(run->window_precursor_indices().to_vector(), (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(run->window_indices().to_vector(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(std::isnan(run->mz_ranges()(0, 0)));
  EXPECT_EQ(run->mz_ranges()(6, 0), 500.0f);
  EXPECT_THROW(run->get_kernel_arrays(), NotImplementedError);

  // Every planted peak sits under its TOF index with its push.
  const auto planted = karvost::testing::planted_pushes(spec_);
  std::size_t placed = 0;
  for (const auto& [push, peaks] : planted) {
    // A push number is frame * 21 + scan, so frame 2, scan 5 is push 47.
    const auto p = static_cast<std::uint32_t>(push.first * 21 + push.second);
    for (const auto& [t, intensity] : peaks) {
      bool found = false;
      for (auto k = run->tof_indptr()[t]; k < run->tof_indptr()[t + 1]; ++k)
        found |= run->push_indices()[static_cast<std::size_t>(k)] == p &&
                 run->ints()[static_cast<std::size_t>(k)] == intensity;
      EXPECT_TRUE(found) << "push " << p << " TOF " << t;
      ++placed;
    }
  }
  // The last offset is the total number of stored peaks. Equality with the planted count rules out
  // extra peaks, which the search above would not notice.
  EXPECT_EQ(static_cast<std::size_t>(run->tof_indptr()[run->mzs().size()]), placed);
}

TEST_F(TimsFolderTest, ConvertedFolderReadsBackThroughTheSearchView) {
  const fs::path container = tmp_ / "converted.vyx";
  {
    // The inner block destroys the writer and the parsed run before the container is opened for
    // reading.
    vyx::VYXExperiment out(container, "w", std::nullopt, /*swmr=*/true);
    vyx::TimsRun parsed(folder(), std::nullopt, "A", 0, true, "canonical");
    out.append(parsed);
    out.close();
  }
  readers::VYXDIAExperiment experiment(container, "r", std::nullopt, /*swmr=*/true);
  ASSERT_EQ(experiment.length(), 1u);
  auto view = experiment[0];
  EXPECT_TRUE(view->is_tims());
  EXPECT_EQ(view->name(), "sample");
  EXPECT_TRUE(view->has_ms1());
  EXPECT_EQ(view->zeroth_frame(), 1);
  EXPECT_EQ(view->scan_max_index(), 20);  // the largest stored scan line, 19, + 1
  EXPECT_EQ(view->rts().to_vector(),
            (std::vector<float>{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f}));
  // The cycle keeps all 21 scans, although scan_max_index is only 20 here.
  EXPECT_EQ(view->cycle().shape(), (std::vector<std::int64_t>{1, 3, 21, 2}));
  EXPECT_EQ(view->cycle()(0, 2, 18, 1), 725.0f);
  ASSERT_EQ(view->mobilities().size(), 21u);
  for (std::int64_t s = 0; s < 21; ++s)
    EXPECT_EQ(view->mobilities()[static_cast<std::size_t>(s)],
              static_cast<float>(karvost::testing::synthetic_mobility(spec_.meta_data, 21, s)));

  // Every stored map gives back the planted peaks of its scan line.
  const auto planted = karvost::testing::planted_pushes(spec_);
  const auto maps = view->get_kernel_arrays();
  ASSERT_EQ(maps.size(), 8u);
  std::size_t seen = 0;
  // Each row stands for one window on one scan line, and window_indices says which map holds its
  // spectra.
  for (std::size_t row = 0; row < view->window_indices().size(); ++row) {
    const auto& arrays = maps[static_cast<std::size_t>(view->window_indices()[row])];
    const auto scan = static_cast<std::uint32_t>(view->scan_indices()[row]);
    const bool isolated = view->window_precursor_indices()[row] != 0;
    // Rows of precursor 0 isolate nothing, so their m/z range is NaN.
    EXPECT_EQ(std::isnan(view->mz_ranges()(static_cast<std::int64_t>(row), 0)), !isolated);
    // last_indices holds exclusive running ends, so each spectrum begins where the previous one
    // ended and the first begins at 0.
    std::int64_t begin = 0;
    for (std::size_t j = 0; j < arrays.rts.size(); ++j) {
      // Frames are 0.5 apart, so a time of 1.5 is frame 3; rounding absorbs float error.
      const auto frame = static_cast<std::int64_t>(std::lround(arrays.rts[j] / 0.5f));
      // at() throws for a frame and scan with no planted peaks, so a spectrum stored in the wrong
      // place fails the test.
      const auto& want = planted.at({frame, scan});
      const std::int64_t end = arrays.last_indices[j];
      // Has to be fatal, since the loop below indexes the arrays by the planted count.
      ASSERT_EQ(static_cast<std::size_t>(end - begin), want.size()) << "frame " << frame << " scan " << scan;
      for (std::size_t k = 0; k < want.size(); ++k) {
        const auto at = static_cast<std::size_t>(begin) + k;
        EXPECT_EQ(arrays.mzs[at], static_cast<float>(karvost::testing::synthetic_mz(spec_.meta_data, want[k].first)));
        EXPECT_EQ(arrays.ints[at], static_cast<float>(want[k].second));
      }
      begin = end;
      ++seen;
    }
  }
  // The loops visit only what was stored; this count reveals planted pushes that never reached the
  // container.
  EXPECT_EQ(seen, planted.size());
}
