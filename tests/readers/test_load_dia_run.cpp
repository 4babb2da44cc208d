/*
 * Opens DIA runs through load_dia_run, a reader's constructor or settings loading, and checks
 * which reader is chosen, the cycle geometry, the window order and the instrument class. Thermo
 * runs need no real file: thermo_scans builds the scans, a FakeBridge holds them under a path
 * string, and BridgeScope installs that bridge for the loader. The mzML runs are written to a
 * temporary directory and read back. The installed bridge and opener outlive a single call, so
 * each scope puts an empty one back when it ends, and the checks for a disabled reader have to run
 * before a bridge is installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/settings/settings.h"
#include "readers/load_dia_run.h"
#include "readers/mzml_dia_run.h"
#include "readers/thermo_dia_run.h"
#include "support/error_of.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/test_thermo_parser_fake.h"
#include "vyx/layouts/canonical_spectra_map.h"

namespace fs = std::filesystem;
namespace rd = karvost::readers;
namespace th = karvost::vyx::thermo;
using karvost::testing::FakeBridge;
using karvost::testing::FakeRawFile;
using karvost::testing::FakeScan;
using karvost::testing::TempDir;
using karvost::testing::error_of;

namespace {

// 1 MS1 scan and `windows` MS2 windows per cycle, the MS1 scan first or last.
std::vector<FakeScan> thermo_scans(int cycles, int windows, bool ms1_first = true) {
  // The event objects are shared by all cycles, so a window repeats with identical settings and
  // only its scan time changes.
  auto m1 = karvost::testing::ms1_event();
  std::vector<std::shared_ptr<karvost::testing::FakeScanEvent>> ms2;
  for (int w = 0; w < windows; ++w) ms2.push_back(karvost::testing::ms2_event(410.0 + 20.0 * w));
  std::vector<FakeScan> out;
  double t = 1.0;
  auto add = [&](auto event) {
    FakeScan s;
    s.event = event;
    // The time is raised before it is stored, so the first scan is at 1.001 and every later one is
    // strictly later. Window order by first time is therefore unambiguous.
    s.stats.start_time = (t += 0.001);
    s.masses = {300.0, 400.0};
    s.intensities = {1.0, 2.0};
    out.push_back(s);
  };
  for (int c = 0; c < cycles; ++c) {
    if (ms1_first) add(m1);
    for (auto& e : ms2) add(e);
    if (!ms1_first) add(m1);
  }
  return out;
}

// The loader's lambda holds its own shared_ptr, so the bridge stays alive while installed, and
// files added to it later are still seen.
struct BridgeScope {
  explicit BridgeScope(std::shared_ptr<FakeBridge> bridge) {
    th::set_thermo_bridge_loader([bridge] { return bridge; });
  }
  ~BridgeScope() { th::set_thermo_bridge_loader({}); }
};

// Must end before anything the opener captures by reference goes out of scope.
struct TimsOpenerScope {
  explicit TimsOpenerScope(rd::TimsDIARunOpener opener) { rd::set_tims_dia_run_opener(std::move(opener)); }
  ~TimsOpenerScope() { rd::set_tims_dia_run_opener({}); }
};

// The stream is a temporary, destroyed at the end of its statement, so the text is flushed and
// closed before the path is returned.
fs::path write_settings(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(LoadDiaRun, ChoosesTheReaderBySuffixInAnyLetterCase) {
  TempDir tmp;
  fs::path mzml = tmp / "RUN.MZML";
  karvost::testing::write_mzml(mzml, karvost::testing::make_dia_spectra({.n_cycles = 2}));
  auto run = rd::load_dia_run(mzml);
  EXPECT_EQ(run->as_run().class_name(), "MzMLDIARun");
  EXPECT_EQ(run->attrs()["instrument_model"], "Unknown");

  // No run.hdf, notes.txt or run.wiff is created in the directory; the suffix alone leads to these
  // errors.
  EXPECT_EQ(error_of([&] { rd::load_dia_run(tmp / "run.hdf"); }),
            "The HDF file was converted from the tims file, so it was removed as there was no need to "
            "implement it.");
  // error_of compares only the text, so the exception type is checked by a second call.
  EXPECT_THROW(rd::load_dia_run(tmp / "run.hdf"), karvost::NotImplementedError);
  fs::path txt = tmp / "notes.txt";
  EXPECT_EQ(error_of([&] { rd::load_dia_run(txt); }),
            "Unknown file extension .txt for file at " + txt.string());
  // Without the .NET bridge (none in this binary) the SCIEX reader is disabled.
  EXPECT_EQ(error_of([&] { rd::load_dia_run(tmp / "run.wiff"); }),
            "halvane with .NET Framework 4.x is required to parse Sciex WIFF files");

  // ".d" folders go to the Bruker reader, without centroiding.
  std::optional<bool> asked;
  {
    // The optional starts empty, so the check below fails both when the opener is not called and
    // when it is passed the caller's true. The trailing slash matters as well: such a path has an
    // empty filename and extension in std::filesystem.
    TimsOpenerScope scope([&](const fs::path&, bool centroid) -> rd::DirectDIARunPtr {
      asked = centroid;
      return nullptr;
    });
    rd::load_dia_run(tmp / "run.d/", true);
  }
  EXPECT_EQ(asked, false);

  // ".raw": the Thermo reader, disabled without the bridge.
  EXPECT_EQ(error_of([&] { rd::load_dia_run(tmp / "run.RAW"); }),
            "halvane is required to parse Thermo RAW files");
  auto bridge = std::make_shared<FakeBridge>();
  // The key has to equal the string of the path given to load_dia_run, including its upper-case
  // suffix.
  bridge->files[(tmp / "run.RAW").string()] = {thermo_scans(2, 2), "Orbitrap Fusion Lumos"};
  BridgeScope scope(bridge);
  auto raw = rd::load_dia_run(tmp / "run.RAW");
  EXPECT_EQ(raw->as_run().class_name(), "ThermoDIARun");
  EXPECT_EQ(raw->attrs()["instrument_model"], "Orbitrap Fusion Lumos");
}

TEST(LoadDiaRun, ThermoReaderGivesTheCycleGeometryOfItsWindows) {
  auto scans = thermo_scans(3, 32);
  // The raw file is handed over directly, so no bridge is involved.
  rd::ThermoDIARun run(std::make_unique<FakeRawFile>("/data/run.raw", scans), true);
  // One MS1 entry plus 32 windows give 33 cycle positions; the last axis holds the lower and upper
  // m/z.
  EXPECT_EQ(run.cycle().shape(), (std::vector<std::int64_t>{1, 33, 1, 2}));
  EXPECT_EQ(run.cycle()(0, 0, 0, 0), -1.0f);
  EXPECT_EQ(run.cycle()(0, 0, 0, 1), -1.0f);
  EXPECT_EQ(run.cycle()(0, 1, 0, 0), 400.0f);
  // Position 32 is window 31, centred at 410 + 20 * 31 = 1030, so its upper edge is 1040.
  EXPECT_EQ(run.cycle()(0, 32, 0, 1), 1040.0f);
  EXPECT_EQ(run.cycle_length(), 33);
  EXPECT_EQ(run.scan_max_index(), 1);
  EXPECT_TRUE(run.has_ms1());
  EXPECT_FALSE(run.has_mobility());
  EXPECT_EQ(run.zeroth_frame(), 0);
  EXPECT_EQ(run.mobilities().to_vector(), (std::vector<float>{1e-06f, 0.0f}));
  EXPECT_EQ(run.scan_indices().to_vector(), (std::vector<std::int32_t>{0, 1}));
  // 3 cycles of 33 scans make 99 scans, hence 3 cycles and a last frame index of 98.
  EXPECT_EQ(run.precursor_cycle_max_index(), 99 / 33);
  EXPECT_EQ(run.frame_max_index(), 98);
  // The MS1 row has NaN here, whereas the cycle marks MS1 with -1.
  EXPECT_TRUE(std::isnan(run.mz_ranges()(0, 0)));
  EXPECT_EQ(run.start_rt(), run.rts().front());
  EXPECT_EQ(run.end_rt(), run.rts().back());
  EXPECT_LT(run.start_rt(), run.end_rt());
  auto arrays = run.get_kernel_arrays();
  ASSERT_EQ(arrays.size(), 33u);
  // Window 5 has one scan per cycle with two peaks each, so the running ends are 2, 4 and 6.
  EXPECT_EQ(arrays[5].last_indices.to_vector(), (std::vector<std::int64_t>{2, 4, 6}));

  // The first window in time is an MS2 window: no MS1 first.
  rd::ThermoDIARun late_ms1(std::make_unique<FakeRawFile>("/data/run.raw", thermo_scans(2, 3, false)), true);
  // False although MS1 scans exist: what counts is whether the first window in time is MS1. Here
  // it sits at cycle position 3.
  EXPECT_FALSE(late_ms1.has_ms1());
  EXPECT_EQ(late_ms1.window_precursor_indices().to_vector(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(late_ms1.cycle()(0, 3, 0, 0), -1.0f);
}

TEST(LoadDiaRun, MzmlReaderOrdersWindowsByTheirFirstRetentionTime) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 4, .n_windows = 3});
  std::swap(spectra[0], spectra[1]);  // an MS2 scan comes first
  // Swapping the times back keeps them ascending, so the MS2 scan really is the earliest. Only the
  // first cycle changes; the later ones still begin with MS1.
  std::swap(spectra[0].rt_seconds, spectra[1].rt_seconds);
  fs::path path = tmp / "run.mzML";
  karvost::testing::write_mzml(path, spectra);
  rd::MzMLDIARun run(path);
  EXPECT_FALSE(run.has_ms1());
  // Window 1 (the first MS2 window) is first in time, then the MS1 window.
  EXPECT_EQ(run.window_precursor_indices().to_vector(), (std::vector<std::int64_t>{1, 0, 2, 3}));
  EXPECT_EQ(run.window_indices().to_vector(), (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(run.mz_ranges()(0, 0), 400.0f);
  EXPECT_EQ(run.cycle()(0, 1, 0, 0), -1.0f);
  // 4 cycles of one MS1 and three MS2 scans make 16 spectra.
  EXPECT_EQ(run.precursor_cycle_max_index(), 16 / 4);
  EXPECT_EQ(run.frame_max_index(), 15);
  EXPECT_EQ(run.start_rt(), static_cast<float>(spectra[0].rt_seconds));

  auto arrays = run.get_kernel_arrays();
  ASSERT_EQ(arrays.size(), 4u);
  for (std::size_t w = 0; w < 4; ++w) {
    auto map = run.as_run().fetch_no_cache(static_cast<std::int64_t>(w));
    // A cast to a reference throws std::bad_cast if the map has another layout.
    const auto& canonical = dynamic_cast<const karvost::vyx::CanonicalSpectraMap&>(*map);
    EXPECT_EQ(arrays[w].mzs.to_vector(), canonical.mzs().to_vector());
    EXPECT_EQ(arrays[w].rts.to_vector(), canonical.rts().to_vector());
  }
  rd::MzMLDIARun flat(path, std::nullopt, "flat");
  EXPECT_THROW(flat.get_kernel_arrays(), karvost::TypeError);
}

TEST(LoadDiaRun, SettingsLoadingDetectsTheInstrumentOfTheFirstRun) {
  TempDir tmp;
  // Symlinks are resolved first, so the paths in the settings and the bridge key are already
  // canonical.
  fs::path dir = fs::canonical(tmp.path());
  rd::install_instrument_detection();
  fs::path mzml = dir / "run.mzML";
  karvost::testing::write_mzml(mzml, karvost::testing::make_dia_spectra({.n_cycles = 1}));

  auto named = karvost::foundation::DIAWorkflowSettings::from_file(
      write_settings(dir / "named.yaml", "ms_files: [" + mzml.string() +
                                             "]\nlibrary:\n  instrument: Orbitrap Astral\n"),
      true);
  // The run itself only carries the model "Unknown", so this class can only come from the
  // instrument named in the settings.
  EXPECT_EQ(named.library.instrument, "ThermoTOF");

  // An mzML run whose model fits no class runs with the default class.
  fs::path unnamed = write_settings(dir / "unnamed.yaml", "ms_files: [" + mzml.string() + "]\n");
  EXPECT_EQ(karvost::foundation::DIAWorkflowSettings::from_file(unnamed, true).library.instrument,
            karvost::foundation::Library{}.instrument);

  // A Thermo run is opened through the bridge and its model word mapped.
  fs::path raw = dir / "thermo.raw";
  // Puts an empty file at the path; the scans and the model come from the bridge.
  std::ofstream(raw) << "";
  auto bridge = std::make_shared<FakeBridge>();
  bridge->files[raw.string()] = {thermo_scans(1, 2), "Orbitrap Exploris 480"};
  BridgeScope scope(bridge);
  auto detected = karvost::foundation::DIAWorkflowSettings::from_file(
      write_settings(dir / "raw.yaml", "ms_files: [" + raw.string() + "]\n"), true);
  EXPECT_EQ(detected.library.instrument, "QE");
}
