/*
 * Drives the Thermo reading path on in-memory scans, without a real raw file or vendor library.
 * Fake scans go into a fake raw file, RawParser groups them into windows and reads spectra from
 * it, and ThermoRun adds run attributes and builds one map per window, which the last test writes
 * to a container and reads back. Several tests keep a plain pointer to a fake after handing over
 * its ownership, so that they can read its call counters; that pointer is valid only while the
 * parser lives. The bridge loader is state shared by the whole process, so tests that replace it
 * do so through a scope object that resets it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "test_thermo_parser_fake.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/parsers/parser_base.h"
#include "vyx/parsers/thermo_parser.h"
#include "vyx/container/vyx_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;
namespace th = karvost::vyx::thermo;
using karvost::testing::FakeBridge;
using karvost::testing::FakeRawFile;
using karvost::testing::FakeScan;
using karvost::testing::FakeScanEvent;
using karvost::testing::ms1_event;
using karvost::testing::ms2_event;
using karvost::vyx::CanonicalSpectraMap;
using karvost::vyx::RawParser;
using karvost::vyx::SpectraMap;
using karvost::vyx::Spectrum;
using karvost::vyx::ThermoRun;

namespace {

// Builds one scan with fixed statistics. Only the base peak mass follows the given masses; the
// base peak intensity and the total stay at 20 and 30 whatever intensities are passed, so tests
// with their own peaks should not rely on them. The start time is in minutes, which the parser
// turns into seconds.
FakeScan scan(std::shared_ptr<FakeScanEvent> event, double minutes, std::vector<double> masses = {300.0, 400.0},
              std::vector<double> ints = {10.0, 20.0}) {
  FakeScan s;
  s.event = std::move(event);
  s.stats.start_time = minutes;
  s.stats.low_mass = 145.0;
  s.stats.high_mass = 1450.0;
  // Has to run before the masses are moved into the scan below, because afterwards the vector no
  // longer holds them.
  s.stats.base_peak_mass = masses.empty() ? 0.0 : masses.back();
  s.stats.base_peak_intensity = 20.0;
  s.stats.tic = 30.0;
  s.masses = std::move(masses);
  s.intensities = std::move(ints);
  return s;
}

// A short DIA run: `cycles` times one MS1 scan and two windows (500, 525).
std::vector<FakeScan> dia_scans(int cycles, bool ms1_first = true) {
  // The three events are shared by all cycles, so repeated scans of a window carry identical
  // settings and fall under the same key.
  auto m1 = ms1_event();
  auto a = ms2_event(500.0);
  auto b = ms2_event(525.0);
  std::vector<FakeScan> out;
  // Time is advanced before each scan is made, so the first scan starts at 1.01 minutes, the
  // second at 1.02, and so on.
  double t = 1.0;
  for (int c = 0; c < cycles; ++c) {
    if (ms1_first) out.push_back(scan(m1, t += 0.01));
    out.push_back(scan(a, t += 0.01));
    out.push_back(scan(b, t += 0.01));
    if (!ms1_first) out.push_back(scan(m1, t += 0.01));
  }
  // Only the first scan gets a cycle number. This also means that cycles must be at least 1, since
  // an empty vector has no element 0.
  out[0].stats.cycle_number = 1;
  return out;
}

// Takes the scans by value, so a test can pass the same vector to several files and change it in
// between.
std::unique_ptr<FakeRawFile> fake_file(std::vector<FakeScan> scans, std::string name = "/data/run01.raw") {
  return std::make_unique<FakeRawFile>(std::move(name), std::move(scans));
}

// Installs a loader for the duration of a test and restores the default.
struct LoaderScope {
  explicit LoaderScope(th::ThermoBridgeLoader loader) { th::set_thermo_bridge_loader(std::move(loader)); }
  // Installs an empty loader, not the one that was active before, so an inner scope would also end
  // the effect of an outer one.
  ~LoaderScope() { th::set_thermo_bridge_loader({}); }
};

}  // namespace

TEST(ThermoParser, WindowsAreKeyedByPrecursorMassInOrderOfFirstOccurrence) {
  auto a = ms2_event(500.0);
  auto b = ms2_event(525.0);
  auto m1 = ms1_event("FTMS + p NSI lock Full ms [380.0000-980.0000]");
  auto zero_mass = ms2_event(0.0);
  auto any_order = ms2_event(650.0);
  // The mass of 650 would otherwise open a window of its own; the order takes precedence over it
  // when the key is chosen.
  any_order->order = th::MsOrderType::Any;  // order <= 1 joins the 0.0 window
  std::vector<FakeScan> scans = {scan(a, 1.0), scan(m1, 1.01), scan(b, 1.02), scan(a, 1.03),
                                 scan(m1, 1.04), scan(zero_mass, 1.05), scan(any_order, 1.06)};
  auto* raw = new FakeRawFile("/data/run01.raw", scans);
  RawParser parser{std::unique_ptr<th::RawFile>(raw)};
  EXPECT_EQ(raw->stats_calls, 7);  // every scan's statistics, read once at opening

  const auto& windows = parser.spectra_maps_info();
  ASSERT_EQ(windows.size(), 3u);
  EXPECT_EQ(windows[0].precursor_mass, 500.0);
  // Scan indices count from 0, unlike the scan ids passed to get_spectrum, which count from 1.
  EXPECT_EQ(windows[0].scan_indices, (std::vector<std::int64_t>{0, 3}));
  EXPECT_EQ(windows[1].precursor_mass, 0.0);
  // Scans 1 and 4 are MS1, 5 has mass 0.0 and 6 has order Any, so all four share the key 0.0. The
  // window comes second because its first scan follows the one at 500.
  EXPECT_EQ(windows[1].scan_indices, (std::vector<std::int64_t>{1, 4, 5, 6}));
  EXPECT_EQ(windows[2].scan_indices, (std::vector<std::int64_t>{2}));
  // The reverse of the lists above: entry i is the window of scan i, so entry 2 is 2 for the scan
  // at 525.
  EXPECT_EQ(parser.scan_id_to_window_index(), (std::vector<std::int64_t>{0, 1, 2, 0, 1, 1, 1}));

  const auto& infos = parser.scan_infos();
  EXPECT_EQ(infos[0].level, 2);
  EXPECT_EQ(infos[0].precursor->lower_mz, 490.0);
  EXPECT_EQ(infos[0].precursor->upper_mz, 510.0);
  EXPECT_EQ(infos[0].nce, 27.0);
  // Window 1 also holds two MS2 events, but its description comes from its first scan, which is
  // MS1, hence level 1 and no precursor.
  EXPECT_EQ(infos[1].level, 1);
  EXPECT_FALSE(infos[1].precursor);
  EXPECT_EQ(infos[1].nce, 0.0);
  // The word "lock" is dropped from the filter text, so scans with and without it give the same
  // window name.
  EXPECT_EQ(infos[1].name, "FTMS + p NSI Full ms [380.0000-980.0000]");
  // The limit agrees with the range in the filter text and not with the low mass of 145.0 in the
  // scan statistics.
  EXPECT_EQ(infos[1].lower_mz, 380.0);
  EXPECT_EQ(infos[1].first_rt, 1.01 * 60.0);  // 64-bit, not narrowed

  auto table = parser.window_table();
  EXPECT_EQ(table.column_names(),
            (std::vector<std::string>{"level", "nce", "name", "lower_mz", "upper_mz", "first_rt",
                                      "precursor_upper_mz", "precursor_lower_mz", "precursor_mz"}));
  // A numeric column has no empty cell, so the missing precursor of the MS1 window becomes NaN.
  EXPECT_TRUE(std::isnan(table.numeric("precursor_mz")[1]));
  EXPECT_EQ(table.numeric("precursor_mz")[2], 525.0);
  EXPECT_EQ(parser.to_string(), "RawFileParser('/data/run01.raw')");
  EXPECT_EQ(parser.name(), "run01");
}

TEST(ThermoParser, SpectraAreNarrowedSortedAndMergedAndCarryTheirWindowsFirstScan) {
  auto a = ms2_event(500.0, 20.0, 27.0);
  auto a_later = ms2_event(500.0, 24.0, 30.0);  // same key, other settings
  // 500.0 and 500.000001 are one 32-bit value: they merge, intensities summed.
  std::vector<FakeScan> scans = {
      scan(a, 0.1234567, {500.000001, 300.0, 500.0, 400.0}, {1.5, 2.0, 2.25, 3.0}),
      scan(a_later, 0.2, {200.0}, {1.0})};
  scans[0].stats.cycle_number = 7;
  RawParser parser{fake_file(scans), true};

  lg::CaptureScope cap;
  // Sorting and narrowing give 300, 400, 500, 500; the last two are then equal, and their
  // intensities 1.5 and 2.25 add up to 3.75.
  Spectrum s = parser.get_spectrum(1);
  EXPECT_EQ(s.mzs().to_vector(), (std::vector<float>{300.0f, 400.0f, 500.0f}));
  EXPECT_EQ(s.ints().to_vector(), (std::vector<float>{2.0f, 3.0f, 3.75f}));
  EXPECT_TRUE(cap.contains(lg::Level::DEBUG, "Duplicated m/z values detected: 4 -> 3 at scan_id=1 of MS2"));
  EXPECT_EQ(s.rt(), static_cast<double>(static_cast<float>(0.1234567 * 60.0)));
  // Confirms that the chosen time is one that 32 bits cannot hold exactly; otherwise the check
  // above would pass without any narrowing.
  EXPECT_NE(s.rt(), 0.1234567 * 60.0);
  EXPECT_EQ(s.scan_id(), 1);
  EXPECT_EQ(s.cycle_index(), 7);
  EXPECT_EQ(s.window_index(), 0);
  EXPECT_EQ(s.centroided(), true);  // asked for centroids
  EXPECT_EQ(s.scan_mz_range()->first, 145.0);

  Spectrum later = parser.get_spectrum(2);
  // The second scan has energy 30 and a width of 24, which would give an upper bound of 512. The
  // spectrum reports 27 and 510 because window settings are taken from the window's first scan.
  EXPECT_EQ(later.nce(), 27.0);
  EXPECT_EQ(later.precursor()->upper_mz, 510.0);
  EXPECT_FALSE(cap.contains(lg::Level::DEBUG, "at scan_id=2"));

  auto* stored_file = new FakeRawFile("/data/run01.raw", scans);
  RawParser as_stored{std::unique_ptr<th::RawFile>(stored_file)};
  EXPECT_EQ(as_stored.get_spectrum(1).centroided(), false);
  EXPECT_EQ(stored_file->last_centroid, std::nullopt);  // no choice passed on: the scan as stored
  // Ids outside 1 to n_spectra are refused by the parser itself, before
  // the bridge is asked for any peaks.
  const int calls = stored_file->peak_calls;
  // With two scans, 0 and 3 lie just outside the valid ids at either end, and -1 must not be read
  // as counting from the back.
  for (std::int64_t bad : {0, -1, 3}) {
    try {
      as_stored.get_spectrum(bad);
      ADD_FAILURE() << bad;
    } catch (const karvost::ValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The scan number " + std::to_string(bad) + " is out of bounds. Valid range 1 - 2.");
    }
  }
  // The counter is unchanged after three refused ids, which shows that the range check comes
  // before any peak reading.
  EXPECT_EQ(stored_file->peak_calls, calls);

  // Profile data asked of a centroid scan: the parser passes "false" on and
  // lets the bridge's refusal through unchanged.
  scans[0].stats.is_centroid_scan = true;
  auto* profile_file = new FakeRawFile("/data/run01.raw", scans);
  RawParser profile_asked{std::unique_ptr<th::RawFile>(profile_file), false};
  try {
    profile_asked.get_spectrum(1);
    ADD_FAILURE() << "no error";
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "No profile data available for the scans");
  }
  // Exactly one request reached the file: the parser does not fall back to centroid data after the
  // refusal.
  EXPECT_EQ(profile_file->peak_calls, 1);
  EXPECT_EQ(profile_file->last_centroid, std::optional<bool>(false));
}

TEST(ThermoParser, RunReadsAttributesAndBuildsMapsInTheAskedLayout) {
  auto scans = dia_scans(3);
  // Labels and values are parallel lists, so the value is found by the position of its label, here
  // the second. The blanks around 30000 must not stop it from being read as a number.
  scans[1].trailer = {{"Other:", "FT Resolution:"}, {"x", " 30000 "}};  // first MS2 scan
  scans[0].trailer = {{"FT Resolution:"}, {"120000"}};
  scans[3].trailer = {{"FT Resolution:"}, {"not read"}};  // later MS1 scans do not count
  // Zeros in the first MS2 window: trimming keeps a zero only beside a peak.
  scans[1].masses = {301.0, 302.0, 303.0, 304.0};
  scans[1].intensities = {0.0, 0.0, 5.0, 0.0};

  ThermoRun run(fake_file(scans), std::nullopt, "A", 0, true, "canonical");
  EXPECT_EQ(run.name(), "run01");
  EXPECT_EQ(run.attrs()["instrument_model"], "Orbitrap Exploris 480");
  EXPECT_EQ(run.attrs()["ms1_resolution"].get<double>(), 120000.0);
  EXPECT_EQ(run.attrs()["ms2_resolution"].get<double>(), 30000.0);
  ASSERT_EQ(run.length(), 3u);
  auto table = run.window_table();
  EXPECT_EQ(table.column_names(),
            (std::vector<std::string>{"name", "level", "nce", "precursor_mz", "precursor_lower_mz",
                                      "precursor_upper_mz", "lower_mz", "upper_mz", "first_rt"}));
  EXPECT_EQ(table.numeric("level"), (std::vector<double>{1, 2, 2}));
  EXPECT_EQ(run.rts().size(), 9u);
  // The second scan starts at 1.02 minutes; run times are kept as 32-bit seconds.
  EXPECT_EQ(run.rts()[1], static_cast<float>(1.02 * 60.0));

  auto map = run[1];
  auto* canonical = dynamic_cast<const CanonicalSpectraMap*>(map.get());
  ASSERT_NE(canonical, nullptr);
  EXPECT_EQ(canonical->length(), 3u);
  // Each entry is the running end of a spectrum in the joined peak arrays: 4 peaks, then 2 and 2
  // more, gives 4, 6, 8. The first spectrum still has all its zeros because no trimming was asked
  // for.
  EXPECT_EQ(canonical->last_indices().to_vector(), (std::vector<std::int64_t>{4, 6, 8}));
  EXPECT_EQ(canonical->precursor()->mz, 500.0);
  EXPECT_NE(run.to_string().find("mode='canonical'"), std::string::npos);

  struct Case {
    karvost::vyx::TrimZeros trim;
    std::size_t first_spectrum_peaks;
  };
  // The intensities are 0, 0, 5, 0. With false all four stay; true and 0.0 drop only the first
  // zero, which has no peak beside it. A threshold of 4.9 still counts the 5 as a peak, but 5.0
  // does not, as a peak must exceed the threshold, and then nothing is left.
  for (Case c : {Case{false, 4}, Case{true, 3}, Case{0.0, 3}, Case{4.9, 3}, Case{5.0, 0}}) {
    ThermoRun flat_run(fake_file(scans), "renamed", "A", 0, true, "flat", c.trim);
    auto flat = std::dynamic_pointer_cast<const SpectraMap>(flat_run[1]);
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->get_spectrum(0).length(), c.first_spectrum_peaks) << flat_run.trim_threshold();
    EXPECT_EQ(flat_run.name(), "renamed");
  }
}

TEST(ThermoParser, RunConstructionRefusesBadInput) {
  // Matches part of the message on any standard exception, so these cases fix the wording but not
  // the exception type.
  auto expect_error = [](const std::function<void()>& f, const std::string& text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected: " << text;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  expect_error([] { ThermoRun(fake_file(dia_scans(1)), std::nullopt, "A", 0, true, "dense"); },
               "mode must be one of 'canonical', 'flat', 'sparse', or 'auto', not dense");
  auto no_label = dia_scans(1);
  // A label must match in full; "Resolution:" does not stand in for "FT Resolution:".
  no_label[0].trailer = {{"Resolution:"}, {"1"}};
  expect_error([&] { ThermoRun run(fake_file(no_label)); }, "has no 'FT Resolution:' entry");
  auto not_number = dia_scans(1);
  not_number[1].trailer = {{"FT Resolution:"}, {"high"}};
  // The message names scan 2 for the vector's index 1, because it uses ids that count from 1.
  expect_error([&] { ThermoRun run(fake_file(not_number)); }, "'high' of scan 2 is not a number");
  auto only_ms1 = std::vector<FakeScan>{scan(ms1_event(), 1.0)};
  expect_error([&] { ThermoRun run(fake_file(only_ms1)); }, "has no MS2 scans");
  expect_error([] { ThermoRun run(std::filesystem::path("/data/run.mzML")); },
               "unsupported file format: .mzML");
}

TEST(ThermoParser, MissingBridgeDisablesTheReaderWithOneWarning) {
  LoaderScope scope({});  // the default: no bridge in this build
  lg::CaptureScope cap;
  // The second attempt must fail with the same error but without logging the warning again.
  for (int i = 0; i < 2; ++i) {
    try {
      // The upper-case extension is accepted as a raw file: the error is about the bridge and not
      // about an unsupported format.
      ThermoRun run(std::filesystem::path("/data/RUN.RAW"));
      ADD_FAILURE();
    } catch (const karvost::RuntimeError& e) {
      EXPECT_STREQ(e.what(), "halvane is required to parse Thermo RAW files");
    }
  }
  EXPECT_FALSE(karvost::vyx::thermo_raw_enabled());
  EXPECT_EQ(cap.count(lg::Level::WARNING), 1u);
  EXPECT_TRUE(cap.contains(lg::Level::WARNING, "halvane is not installed; Thermo RAW parsing is disabled."));
}

TEST(ThermoParser, AnInstalledBridgeOpensFilesAndOtherLoadFailuresPropagate) {
  auto bridge = std::make_shared<FakeBridge>();
  bridge->files["/data/RUN.RAW"] = {dia_scans(2), "Orbitrap Astral"};
  {
    // The inner block ends this scope before the failing loader is installed; if it ended later,
    // its destructor would remove that loader.
    LoaderScope scope([bridge] { return bridge; });
    EXPECT_TRUE(karvost::vyx::thermo_raw_enabled());
    ThermoRun run(std::filesystem::path("/data/RUN.RAW"), std::nullopt, "A", 0, true);
    EXPECT_EQ(run.name(), "RUN");
    EXPECT_EQ(run.attrs()["instrument_model"], "Orbitrap Astral");
    // The extension is fine and a bridge is present, so the error comes from the path being
    // unknown to the fake bridge.
    EXPECT_THROW(ThermoRun(std::filesystem::path("/data/other.raw")), karvost::FileNotFoundError);
  }
  LoaderScope failing([]() -> std::shared_ptr<const th::ThermoBridge> {
    throw karvost::RuntimeError("the .NET runtime failed to start");
  });
  // A loader that throws differs from one that finds no bridge: the error reaches the caller
  // instead of turning into false.
  EXPECT_THROW(karvost::vyx::thermo_raw_enabled(), karvost::RuntimeError);
}

TEST(ParserBase, AutoModeTurnsSparseAboveFourThousandNinetySixSpectra) {
  auto flat_of = [](std::size_t n) {
    std::vector<Spectrum> spectra;
    // One peak per spectrum keeps the input small, since the layout choice tested here turns on
    // the number of spectra.
    for (std::size_t i = 0; i < n; ++i)
      spectra.emplace_back(karvost::SharedArray<float>({400.0f + 0.001f * (i % 7)}),
                           karvost::SharedArray<float>({1.0f}), static_cast<double>(i),
                           karvost::vyx::SpectrumAttrs{.name = "w", .level = 1});
    return SpectraMap(std::move(spectra));
  };
  // 4096 is the last count that stays canonical; one more spectrum switches the layout.
  EXPECT_EQ(karvost::vyx::convert_spectra_map(flat_of(4096), "auto", -1.0)->class_name(),
            "CanonicalSpectraMap");
  EXPECT_EQ(karvost::vyx::convert_spectra_map(flat_of(4097), "auto", -1.0)->class_name(),
            "SparseSpectraMap");
  EXPECT_THROW(karvost::vyx::convert_spectra_map(flat_of(1), "dense", -1.0), karvost::ValueError);
}

TEST(ThermoParser, ConvertedRunsRoundTripThroughTheContainer) {
  karvost::testing::TempDir tmp;
  auto scans = dia_scans(4);
  scans[0].trailer = {{"FT Resolution:"}, {"120000"}};
  ThermoRun run(fake_file(scans), std::nullopt, "A", 3, true, "canonical");
  fs::path container = tmp / "converted.vyx";
  {
    // The writer lives in its own block, so it is destroyed before the container is opened for
    // reading.
    karvost::vyx::VYXExperiment writer(container, "w");
    writer.append(run);
  }
  karvost::vyx::VYXExperiment reader(container, "r");
  auto stored = reader[0];
  EXPECT_EQ(stored->name(), "run01");
  EXPECT_EQ(stored->replicate(), 3);
  EXPECT_EQ(stored->attrs()["instrument_model"], "Orbitrap Exploris 480");
  EXPECT_EQ(stored->attrs()["ms1_resolution"].get<double>(), 120000.0);
  // No MS2 trailer is set in this test, so 60000 comes from the defaults of the fakes, while
  // 120000 was set above.
  EXPECT_EQ(stored->attrs()["ms2_resolution"].get<double>(), 60000.0);
  ASSERT_EQ(stored->length(), 3u);
  for (std::size_t w = 0; w < 3; ++w) {
    auto original = run.fetch_no_cache(static_cast<std::int64_t>(w));
    auto back = stored->fetch_no_cache(static_cast<std::int64_t>(w));
    EXPECT_TRUE(back->equal(*original)) << w;
    // Names and scan ids are compared separately, so that they are checked whether or not equality
    // of maps covers them.
    EXPECT_EQ(back->name(), original->name());
    EXPECT_EQ(back->scan_ids()->to_vector(), original->scan_ids()->to_vector());
  }
}
