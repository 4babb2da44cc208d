// The Thermo run parser on the real bridge: a synthetic DIA run written both
// as a raw fixture and as mzML from one description opens as a ThermoRun,
// converts into the container and reads back through the run view exactly
// like its mzML twin; the direct reader and the instrument detection of
// settings loading open ".raw" runs through the bridge too.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "host_fixture.h"
#include "halvane/thermo_bridge_impl.h"
#include "halvane/vendor_bridges.h"
#include "readers/load_dia_run.h"
#include "readers/thermo_dia_run.h"
#include "readers/vyx_dia_run.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "run_writers/thermo_fixture.h"
#include "vyx/container/vyx_file.h"
#include "vyx/parsers/mzml_parser.h"
#include "vyx/parsers/thermo_parser.h"

namespace fs = std::filesystem;
namespace hv = karvost::halvane;
namespace vyx = karvost::vyx;
namespace rd = karvost::readers;
using karvost::testing::DiaFixture;
using karvost::testing::TempDir;

namespace {

// The bridge installed the way the program installs it.
struct BridgeInstalled {
  BridgeInstalled() { hv::install_vendor_bridges(); }
  ~BridgeInstalled() { vyx::thermo::set_thermo_bridge_loader({}); }
};

struct Twins {
  fs::path raw;
  fs::path mzml;
};

Twins write_twins(const TempDir& dir, const DiaFixture& dia) {
  Twins t{dir / "sample.raw", dir / "sample.mzML"};
  karvost::testing::write_thermo_fixture(t.raw, karvost::testing::make_thermo_dia_run(dia));
  karvost::testing::write_mzml(t.mzml, karvost::testing::make_dia_spectra(dia));
  return t;
}

// Equal element by element, a NaN equal to a NaN (the MS1 rows of a cycle).
bool same_values(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i])))) return false;
  return true;
}

fs::path convert(const vyx::Run& run, const fs::path& container) {
  vyx::VYXExperiment out(container, "w", std::nullopt, /*swmr=*/true);
  out.append(run);
  out.close();
  return container;
}

}  // namespace

TEST(ThermoRunOnBridge, ConvertedRunReadsBackLikeItsMzmlTwin) {
  BridgeInstalled bridge;
  TempDir dir;
  const DiaFixture dia{.n_cycles = 4, .n_windows = 3, .peaks = 12};
  Twins twins = write_twins(dir, dia);

  vyx::ThermoRun thermo(twins.raw, std::nullopt, "A", 0, std::nullopt, "canonical");
  vyx::MzMLRun mzml(twins.mzml, std::nullopt, "A", 0, std::nullopt, "canonical");
  EXPECT_EQ(thermo.name(), "sample");
  EXPECT_EQ(thermo.attrs()["instrument_model"], "Orbitrap Exploris 480");
  EXPECT_EQ(thermo.attrs()["ms1_resolution"], 120000.0);
  EXPECT_EQ(thermo.attrs()["ms2_resolution"], 30000.0);
  ASSERT_EQ(thermo.length(), mzml.length());
  ASSERT_EQ(thermo.length(), 4u);  // MS1 and three windows

  rd::VYXDIAExperiment raw_view(convert(thermo, dir / "raw.vyx"), "r");
  rd::VYXDIAExperiment mzml_view(convert(mzml, dir / "mzml.vyx"), "r");
  auto a = raw_view[0];
  auto b = mzml_view[0];
  EXPECT_EQ(a->rts().to_vector(), b->rts().to_vector());
  EXPECT_EQ(a->cycle().shape(), b->cycle().shape());
  EXPECT_TRUE(same_values(a->cycle().flat().to_vector(), b->cycle().flat().to_vector()));
  EXPECT_EQ(a->has_ms1(), b->has_ms1());
  ASSERT_EQ(a->length(), b->length());
  for (std::size_t w = 0; w < a->length(); ++w) {
    SCOPED_TRACE(w);
    auto wa = a->fetch_no_cache(static_cast<std::int64_t>(w));
    auto wb = b->fetch_no_cache(static_cast<std::int64_t>(w));
    // Same spectra (retention time, level, peaks). The raw file also tells
    // that its scans are centroided, which the mzML reader does not carry.
    ASSERT_EQ(wa->length(), wb->length());
    for (std::size_t i = 0; i < wa->length(); ++i) EXPECT_TRUE(wa->get_spectrum(i).equal(wb->get_spectrum(i))) << i;
    EXPECT_EQ(wa->level(), wb->level());
    EXPECT_TRUE(wa->centroided());
  }
  auto ka = a->get_kernel_arrays();
  auto kb = b->get_kernel_arrays();
  ASSERT_EQ(ka.size(), kb.size());
  for (std::size_t w = 0; w < ka.size(); ++w) {
    EXPECT_EQ(ka[w].mzs.to_vector(), kb[w].mzs.to_vector()) << w;
    EXPECT_EQ(ka[w].ints.to_vector(), kb[w].ints.to_vector()) << w;
  }
  // The windows' bounds, as the run tables give them.
  auto ta = thermo.window_table();
  auto tb = mzml.window_table();
  for (const char* column : {"level", "lower_mz", "upper_mz"}) EXPECT_EQ(ta.numeric(column), tb.numeric(column)) << column;
}

TEST(ThermoRunOnBridge, ConvertedRawFileCanBeDeletedAtOnce) {
  BridgeInstalled bridge;
  TempDir dir;
  Twins twins = write_twins(dir, {.n_cycles = 2, .n_windows = 2, .peaks = 5});
  {
    vyx::ThermoRun thermo(twins.raw, std::nullopt, "A", 0);
    convert(thermo, dir / "raw.vyx");
  }
  EXPECT_TRUE(fs::remove(twins.raw));
  // And nothing of this process still points at it.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(fd.path(), ec).filename(), "sample.raw");
  }
}

TEST(ThermoRunOnBridge, DirectReaderAndInstrumentDetectionOpenRawRunsThroughTheBridge) {
  BridgeInstalled bridge;
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  Twins twins{root / "sample.raw", root / "sample.mzML"};
  karvost::testing::write_thermo_fixture(twins.raw,
                                         karvost::testing::make_thermo_dia_run({.n_cycles = 3, .n_windows = 2}));

  auto run = rd::load_dia_run(twins.raw, true);
  EXPECT_NE(dynamic_cast<const rd::ThermoDIARun*>(run.get()), nullptr);
  EXPECT_EQ(run->cycle().shape(), (std::vector<std::int64_t>{1, 3, 1, 2}));

  rd::install_instrument_detection();
  fs::path settings = root / "settings.yaml";
  std::ofstream(settings) << "ms_files: [" << twins.raw.string() << "]\n";
  auto loaded = karvost::foundation::DIAWorkflowSettings::from_file(settings, true);
  EXPECT_EQ(loaded.library.instrument, "QE");  // "Orbitrap Exploris 480"
}

TEST(ThermoRunOnBridge, BridgeErrorsReachTheParser) {
  BridgeInstalled bridge;
  TempDir dir;
  fs::path folder = dir / "run.raw";
  fs::create_directories(folder);
  try {
    vyx::ThermoRun run(folder);
    ADD_FAILURE() << "opened a folder";
  } catch (const karvost::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No raw file with path \"" + folder.string() + "\" found.");
  }
  fs::path junk = dir / "junk.raw";
  std::ofstream(junk) << "not a raw file at all";
  EXPECT_THROW(vyx::ThermoRun run(junk), vyx::thermo::RawFileError);
}

TEST(ThermoRunOnBridge, MissingVendorAssembliesDisableOnlyTheThermoReader) {
  TempDir empty;
  auto r = karvost::halvane::testing::run_child("ThermoReaderWithoutAssemblies",
                                                {{"KARVOST_DLL_DIR", empty.path().string()}});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Run in a child process (the runtime starts once per process).
TEST(DISABLED_HostChild, ThermoReaderWithoutAssemblies) {
  hv::install_vendor_bridges();
  TempDir dir;
  Twins twins = write_twins(dir, {.n_cycles = 2, .n_windows = 2, .peaks = 4});
  karvost::log::CaptureScope capture;
  EXPECT_FALSE(vyx::thermo_raw_enabled());
  try {
    vyx::ThermoRun run(twins.raw);
    ADD_FAILURE() << "opened without the vendor assemblies";
  } catch (const karvost::RuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "halvane is required to parse Thermo RAW files");
  }
  int disabled = 0;
  for (const auto& record : capture.records())
    disabled += record.message == "halvane is not installed; Thermo RAW parsing is disabled.";
  EXPECT_EQ(disabled, 1);
  // The mzML twin reads in the same process.
  vyx::MzMLRun mzml(twins.mzml);
  EXPECT_EQ(mzml.length(), 3u);
}
