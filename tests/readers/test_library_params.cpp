// Library parameters derived from a run opened directly: m/z ranges, NCE
// and the instrument class, and the errors of runs that cannot give them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "readers/load_dia_run.h"
#include "support/error_of.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/test_thermo_parser_fake.h"

namespace fs = std::filesystem;
namespace rd = karvost::readers;
namespace th = karvost::vyx::thermo;
using karvost::testing::FakeBridge;
using karvost::testing::FakeScan;
using karvost::testing::TempDir;
using karvost::testing::error_of;

namespace {

struct BridgeScope {
  explicit BridgeScope(std::shared_ptr<FakeBridge> bridge) {
    th::set_thermo_bridge_loader([bridge] { return bridge; });
  }
  ~BridgeScope() { th::set_thermo_bridge_loader({}); }
};

// Two cycles of one MS1 scan (scan range from 380) and three MS2 windows
// whose scan ranges start at 150, 200 and 120 and whose collision
// energies are 25, 35 and 30.
std::vector<FakeScan> thermo_scans() {
  auto m1 = karvost::testing::ms1_event();
  std::vector<std::shared_ptr<karvost::testing::FakeScanEvent>> ms2;
  const double lows[] = {150.0, 200.0, 120.0};
  const double energies[] = {25.0, 35.0, 30.0};
  for (int w = 0; w < 3; ++w) {
    auto e = karvost::testing::ms2_event(410.0 + 20.0 * w, 20.0, energies[w]);
    e->range = {lows[w], 1450.0};
    ms2.push_back(e);
  }
  std::vector<FakeScan> out;
  double t = 1.0;
  auto add = [&](auto event) {
    FakeScan s;
    s.event = event;
    s.stats.start_time = (t += 0.001);
    s.masses = {300.0, 400.0};
    s.intensities = {1.0, 2.0};
    out.push_back(s);
  };
  for (int c = 0; c < 2; ++c) {
    add(m1);
    for (auto& e : ms2) add(e);
  }
  return out;
}

}  // namespace

TEST(LibraryParams, RangesNceAndInstrumentClassOfAThermoRun) {
  TempDir tmp;
  auto bridge = std::make_shared<FakeBridge>();
  BridgeScope scope(bridge);
  // The model word is the second word of a model of several words, the
  // model itself when it has one word.
  struct Case {
    std::string model, instrument;
  };
  for (const auto& c : {Case{"Orbitrap Exploris 480", "QE"}, Case{"Thermo Fusion Lumos", "Lumos"},
                        Case{"Astral", "ThermoTOF"}}) {
    SCOPED_TRACE(c.model);
    const fs::path raw = tmp / "run.raw";
    bridge->files[raw.string()] = {thermo_scans(), c.model};
    const rd::LibraryParams p = rd::get_library_params(raw);
    // Bounded by the windows' lower_mz: MS1 380 only, MS2 120 to 200.
    EXPECT_EQ(p.precursor_mz_range, std::pair(380.0, 380.0));
    EXPECT_EQ(p.fragment_mz_range, std::pair(120.0, 200.0));
    EXPECT_EQ(p.nce, 35.0);  // the largest of 25, 35, 30
    EXPECT_EQ(p.instrument, c.instrument);
  }
}

TEST(LibraryParams, RunsThatCannotGiveThemFailNamingTheFault) {
  TempDir tmp;
  auto bridge = std::make_shared<FakeBridge>();
  BridgeScope scope(bridge);
  const fs::path unknown_model = tmp / "unknown.raw";
  bridge->files[unknown_model.string()] = {thermo_scans(), "Orbitrap Unknownium 9"};
  const fs::path one_word = tmp / "one_word.raw";
  bridge->files[one_word.string()] = {thermo_scans(), "Orbitrap"};
  const fs::path no_model = tmp / "no_model.raw";
  bridge->files[no_model.string()] = {thermo_scans(), ""};
  const fs::path mzml = tmp / "run.mzML";  // mzML runs carry the model "Unknown"
  karvost::testing::write_mzml(mzml, karvost::testing::make_dia_spectra({.n_cycles = 2}));
  const fs::path missing = tmp / "missing.raw";
  const fs::path text = tmp / "notes.txt";

  struct Case {
    fs::path file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {unknown_model, "the instrument 'Unknownium' of " + unknown_model.string() + " is not supported"},
      {one_word, "the instrument 'Orbitrap' of " + one_word.string() + " is not supported"},
      {no_model, "the instrument '' of " + no_model.string() + " is not supported"},
      {mzml, "the instrument 'Unknown' of " + mzml.string() + " is not supported"},
      // The readers' own errors reach the caller unchanged.
      {missing, "No raw file with path \"" + missing.string() + "\" found."},
      {text, "Unknown file extension .txt for file at " + text.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    EXPECT_EQ(error_of([&] { rd::get_library_params(c.file); }), c.message);
  }
  EXPECT_THROW(rd::get_library_params(unknown_model), karvost::ValueError);
  EXPECT_THROW(rd::get_library_params(missing), karvost::FileNotFoundError);
  EXPECT_FALSE(fs::exists(missing));
}
