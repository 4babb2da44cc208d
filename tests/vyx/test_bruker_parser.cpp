// The timsTOF run: spectra per push, maps per (precursor, scan) window, the
// window table and the construction checks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/bruker_d_writer.h"
#include "support/temp_dir.h"
#include "test_bruker_support.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/parsers/bruker_parser.h"

namespace fs = std::filesystem;
namespace klog = karvost::log;
using karvost::testing::BrukerDSpec;
using karvost::testing::error_of;
using karvost::testing::synthetic_dia_spec;
using karvost::testing::TempDir;
using namespace karvost::vyx;

namespace {

// Gives each test its own folder of three cycles, nine frames at times 0.5 to 4.5. Frames 1, 4 and
// 7 are MS1; the two after each of them carry precursors 1 and 2.
class TimsRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    spec_ = synthetic_dia_spec(3);
    // Has to be set before the folder is written, since the runs read the files and not spec_.
    spec_.frames[1].accumulation_time = 50.0;  // frame 2: intensities doubled
    karvost::testing::write_bruker_d(folder(), spec_);
  }
  fs::path folder() const { return tmp_ / "sample.d"; }
  float mobility(std::int64_t scan) const {
    // Frames of 20 scans give 21 scan positions. The cast matches the float precision in which the
    // run holds mobilities.
    return static_cast<float>(karvost::testing::synthetic_mobility(spec_.meta_data, 21, scan));
  }

  TempDir tmp_;
  BrukerDSpec spec_;
};

}  // namespace

TEST_F(TimsRunTest, OneMapPerPrecursorAndScanLine) {
  TimsRun run(folder(), std::nullopt, "A", 3);
  EXPECT_EQ(run.name(), "sample");
  EXPECT_EQ(run.condition(), "A");
  // Unisolated scan lines 0, 5, 14, 19, then scans 5 and 14 of precursors 1 and 2.
  ASSERT_EQ(run.length(), 8u);
  const WindowTable table = run.window_table();
  EXPECT_EQ(table.labels(), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(table.label_name(), "window_index");
  // Precursor 0 stands for unisolated scan lines, which come first; the isolated windows follow by
  // precursor and then by scan.
  EXPECT_EQ(table.column_as<std::int64_t>("precursor_indices"), (std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(table.column_as<std::int64_t>("scan_indices"), (std::vector<std::int64_t>{0, 5, 14, 19, 5, 14, 5, 14}));
  EXPECT_EQ(table.column_as<std::int64_t>("level"), (std::vector<std::int64_t>{1, 1, 1, 1, 2, 2, 2, 2}));
  // The earliest frame of each row: frame 1 for the unisolated lines, frame 2 for precursor 1 and
  // frame 3 for precursor 2.
  EXPECT_EQ(table.numeric("first_rt"), (std::vector<double>{0.5, 0.5, 0.5, 0.5, 1.0, 1.0, 1.5, 1.5}));
  EXPECT_TRUE(std::isnan(table.numeric("precursor_mz")[0]));
  EXPECT_EQ(table.numeric("precursor_upper_mz")[7], 725.0);
  EXPECT_EQ(table.numeric("precursor_mobility")[4], static_cast<double>(mobility(5)));
  // At level 2, 615 lies in the window 600-625, which is row 5.
  EXPECT_EQ(run.find_spectra_map_index(2, 615.0), 5);

  // The unisolated scan line 0 holds MS1 and fragment frames alike, in
  // frame order; scan line 5 is unisolated only in MS1 frames.
  auto line0 = run[0];
  EXPECT_EQ(line0->class_name(), "CanonicalSpectraMap");
  EXPECT_EQ(line0->rts().to_vector(), (std::vector<float>{0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f, 4.0f, 4.5f}));
  EXPECT_EQ(run[1]->rts().to_vector(), (std::vector<float>{0.5f, 2.0f, 3.5f}));
  EXPECT_EQ(line0->level(), 1);
  EXPECT_EQ(line0->name(), fmt::format("ms1 mobility={:.4f}", mobility(0)));

  // Precursor 1 scan 14: the window at 612.5 with collision energy 30.
  auto map = run[5];
  EXPECT_EQ(map->rts().to_vector(), (std::vector<float>{1.0f, 2.5f, 4.0f}));
  ASSERT_TRUE(map->precursor().has_value());
  EXPECT_EQ(map->precursor()->mz, 612.5);
  EXPECT_EQ(map->precursor()->lower_mz, 600.0);
  // The collision energy of 30 divided by 100.
  EXPECT_EQ(map->nce(), 0.3);
  EXPECT_EQ(map->name(), fmt::format("ms2 612.5000@hcd30.00 [600.0000-625.0000] mobility={:.4f}", mobility(14)));
  EXPECT_EQ(map->precursor_index(), 1);
  EXPECT_EQ(map->scan_index(), 14);

  // The container's view of the run.
  EXPECT_EQ(run.quad_cycle().shape(), (std::vector<std::int64_t>{1, 3, 21, 2}));
  // Nine frames and the added zeroth one, whose time is 0.
  EXPECT_EQ(run.frame_rts().size(), 10u);
  EXPECT_EQ(run.frame_rts()[0], 0.0f);
  EXPECT_EQ(run.scan_mobilities().size(), 21u);
}

TEST_F(TimsRunTest, SpectraCarryTheirFrameAndWindowAttributes) {
  TimsRun run(folder(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, "flat");
  const TimsParser& parser = run.parser();
  EXPECT_EQ(parser.to_string(), "TimsFileParser('" + fs::absolute(folder()).lexically_normal().string() + "')");
  // An exclusive bound: the indices in use are 0, 1 and 2.
  EXPECT_EQ(parser.precursor_max_index(), 3);
  EXPECT_EQ(parser.intensity_corrections()[2], 2.0);
  EXPECT_EQ(parser.intensity_corrections()[1], 1.0);

  // The planted peaks are keyed by frame and scan, and the parser's scan type table gives that key
  // for each spectrum id, so the two can be matched without assuming an order.
  const auto planted = karvost::testing::planted_pushes(spec_);
  const auto& rows = parser.scan_type_table();
  for (std::int64_t id = 0; id < parser.n_spectra(); ++id) {
    Spectrum s = parser.get_spectrum(id);
    const std::uint32_t frame = rows.frame_indices[static_cast<std::size_t>(id)];
    // Integer division with the zeroth frame counted in: frames 1 and 2 fall in cycle 0, frames 3
    // to 5 in cycle 1.
    EXPECT_EQ(s.cycle_index(), frame / 3) << id;
    EXPECT_EQ(s.tic(), parser.tics()[frame]);
    EXPECT_EQ(s.centroided(), false);
    const auto& want = planted.at({frame, rows.scan_indices[static_cast<std::size_t>(id)]});
    ASSERT_EQ(s.length(), want.size());
    // The correction belongs to frame 2 alone. The product is formed in double and rounded to
    // float once.
    const double factor = frame == 2 ? 2.0 : 1.0;
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(s.ints()[k], static_cast<float>(want[k].second * factor));
  }
  // The last spectrum ends at the run's last peak.
  Spectrum last = parser.get_spectrum(parser.n_spectra() - 1);
  EXPECT_EQ(static_cast<std::size_t>(rows.start_indices.back()) + last.length(), parser.tof_indices().size());
  EXPECT_THROW(parser.get_spectrum(parser.n_spectra()), karvost::IndexError);

  // Flat mode yields the plain map class, where the run opened without a mode in the test before
  // yields the canonical one.
  EXPECT_EQ(run[0]->class_name(), "SpectraMap");
  // The eight windows have indices 0 to 7, so 8 is the first without one.
  EXPECT_EQ(error_of([&] { run.fetch_item(8); }), "no scan type window found with window index 8");
}

TEST_F(TimsRunTest, ConstructionChecksSuffixModeAndCentroid) {
  fs::path upper = tmp_ / "UPPER.D";
  // From here on folder() names a path that no longer exists. The capital suffix must be accepted
  // and left out of the run's name.
  fs::rename(folder(), upper);
  EXPECT_EQ(TimsRun(upper).name(), "UPPER");

  // No x.raw was created, so this message also shows that the suffix is checked before the folder
  // is opened.
  EXPECT_EQ(error_of([&] { TimsRun(tmp_ / "x.raw"); }), "unsupported file format: .raw");
  EXPECT_EQ(error_of([&] { TimsRun(upper, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "sparse"); }),
            "mode must be one of 'canonical', 'flat', not sparse");
  // The capture has to be in place before the run is built, because the constructor logs the
  // warning.
  klog::CaptureScope capture(klog::Level::WARNING);
  TimsRun run(upper, "named", std::nullopt, std::nullopt, true);
  EXPECT_EQ(run.name(), "named");
  EXPECT_TRUE(capture.contains(klog::Level::WARNING, "Centroiding is not supported for TIMS-TOF data, ignoring the option"));
  EXPECT_NE(run.to_string().find("mode='canonical'"), std::string::npos) << run.to_string();
  EXPECT_NE(run.to_string().find("n_spectra_maps=8"), std::string::npos) << run.to_string();
}
