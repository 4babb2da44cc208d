/*
 * Writes small synthetic mzML files to a temporary directory, reads them back through the parser
 * or a run, and compares the result with the spectra they were made from. The fixture repeats a
 * cycle of one MS1 spectrum followed by one MS2 spectrum per isolation window, and tests edit
 * these spectra, the writer options or the finished file to reach special cases. In an unedited
 * fixture, window w of cycle c is therefore at position c * (MS2 windows + 1) + w, and its scan id
 * is that position plus one. Some tests also store the run in a container and reopen it, which
 * needs the writer closed first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/instrument_models.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "readers/vyx_dia_run.h"
#include "support/error_of.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/parsers/mzml_parser.h"
#include "vyx/container/vyx_file.h"

namespace fs = std::filesystem;
namespace lg = karvost::log;
using karvost::testing::DiaFixture;
using karvost::testing::MzmlFixtureSpectrum;
using karvost::testing::TempDir;
using karvost::vyx::CanonicalSpectraMap;
using karvost::vyx::MzMLParser;
using karvost::vyx::MzMLRun;
using karvost::vyx::SpectraMap;
using karvost::vyx::Spectrum;

namespace {

// The flat map the fixture spectra of one window describe.
SpectraMap expected_map(const std::vector<MzmlFixtureSpectrum>& spectra,
                        const std::vector<std::size_t>& positions) {
  // The order of the positions becomes the order of the spectra in the map, so callers pass them
  // in file order. Scan ids and TICs are not set here; tests that care about them check them
  // separately.
  std::vector<Spectrum> out;
  for (auto p : positions) {
    const auto& s = spectra[p];
    // The fixture holds doubles while the maps hold floats. Narrowing here lets equal() compare
    // the values even when the file stores 64-bit m/z.
    std::vector<float> mzs(s.mzs.begin(), s.mzs.end()), ints(s.ints.begin(), s.ints.end());
    karvost::vyx::SpectrumAttrs attrs{.name = karvost::testing::thermo_filter(s), .level = s.level};
    out.emplace_back(karvost::SharedArray<float>(std::move(mzs)),
                     karvost::SharedArray<float>(std::move(ints)), s.rt_seconds, attrs);
  }
  return SpectraMap(std::move(out));
}

using karvost::testing::error_of;

}  // namespace

TEST(MzmlParser, RunMapsHoldTheSpectraTheFileDescribes) {
  TempDir tmp;
  // Four cycles of one MS1 and three MS2 spectra make 16 spectra in all.
  DiaFixture dia{.n_cycles = 4, .n_windows = 3, .peaks = 12};
  auto spectra = karvost::testing::make_dia_spectra(dia);
  fs::path path = tmp / "sample_01.mzML";
  karvost::testing::write_mzml(path, spectra, {.mz_64bit = true});

  // The same expectations run with one thread and with four, so the thread count must not change
  // the order or content of the result.
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "canonical", false, threads);
    EXPECT_EQ(run.name(), "sample_01");
    EXPECT_EQ(run.attrs()["instrument_model"], "Unknown");
    // An unknown resolution is present as NaN, not missing or zero. NaN is unequal to itself, so
    // the check has to use isnan.
    EXPECT_TRUE(std::isnan(run.attrs()["ms1_resolution"].get<double>()));
    EXPECT_TRUE(std::isnan(run.attrs()["ms2_resolution"].get<double>()));
    ASSERT_EQ(run.length(), 4u);  // MS1 + 3 windows

    auto table = run.window_table();
    EXPECT_EQ(table.numeric("level"), (std::vector<double>{1, 2, 2, 2}));
    EXPECT_TRUE(std::isnan(table.numeric("precursor_mz")[0]));
    // Row 0 is MS1, so row 2 is the second MS2 window. The first covers 400 to 425 and this one
    // 425 to 450.
    EXPECT_EQ(table.numeric("precursor_lower_mz")[2], 425.0);
    EXPECT_EQ(table.numeric("precursor_upper_mz")[2], 450.0);
    // Window 3 first occurs in the opening cycle, at position 3, so its first retention time is
    // that of spectrum 3.
    EXPECT_NEAR(table.numeric("first_rt")[3], spectra[3].rt_seconds, 1e-9);
    EXPECT_TRUE(std::isnan(table.numeric("nce")[0]));
    EXPECT_EQ(table.numeric("nce")[1], 27.0);
    // The run-wide times have one entry per spectrum across all windows, not one per cycle.
    EXPECT_EQ(run.rts().size(), spectra.size());

    for (std::size_t w = 0; w < run.length(); ++w) {
      std::vector<std::size_t> positions;
      // A cycle is four spectra long, so window 2, for example, collects positions 2, 6, 10 and
      // 14.
      for (std::size_t c = 0; c < 4; ++c) positions.push_back(c * 4 + w);
      auto map = run[static_cast<std::int64_t>(w)];
      auto* canonical = dynamic_cast<const CanonicalSpectraMap*>(map.get());
      ASSERT_NE(canonical, nullptr);
      EXPECT_TRUE(canonical->equal(expected_map(spectra, positions))) << w;
      EXPECT_EQ(canonical->name(), karvost::testing::thermo_filter(spectra[w]));
      // Scan ids count from one: for window 2 the second position is 6, so the id is 7.
      EXPECT_EQ(canonical->scan_ids()->to_vector()[1], static_cast<std::int32_t>(positions[1] + 1));
      ASSERT_TRUE(canonical->tics());
      float tic = 0;
      // The sum is built in float, so rounding may differ from the stored TIC. The check below
      // therefore allows a relative error of 1e-6.
      for (double v : spectra[w].ints) tic += static_cast<float>(v);
      EXPECT_NEAR((*canonical->tics())[0], tic, tic * 1e-6);
    }
  }
}

TEST(MzmlParser, WindowsAreNumberedWithMs1FirstAndDenselyWithoutMs1) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2});
  // The file starts with an MS2 scan: its MS1 window is still window 0.
  std::swap(spectra[0], spectra[1]);
  // Swapping the times back leaves them rising with file position; only the kinds of the first two
  // spectra have changed places.
  std::swap(spectra[0].rt_seconds, spectra[1].rt_seconds);
  fs::path path = tmp / "ms2_first.mzML";
  karvost::testing::write_mzml(path, spectra);
  MzMLParser parser(path);
  // The file now reads window 1, MS1, window 2, MS1, window 1, window 2. The MS1 list therefore
  // holds ids 2 and 4 although the first spectrum belongs to window 1.
  EXPECT_EQ(parser.scan_ids(), (std::vector<std::vector<std::int64_t>>{{2, 4}, {1, 5}, {3, 6}}));
  EXPECT_EQ(parser.scan_type_table()[0].window_index, 1);

  // Without MS1 scans the windows are 0, 1 and every one has a map slot.
  std::vector<MzmlFixtureSpectrum> ms2_only;
  // Dropping the MS1 spectra leaves six, alternating between the two windows. The writer numbers
  // them afresh, so the first window holds ids 1, 3 and 5.
  for (const auto& s : karvost::testing::make_dia_spectra({.n_cycles = 3, .n_windows = 2}))
    if (s.level == 2) ms2_only.push_back(s);
  path = tmp / "no_ms1.mzML";
  karvost::testing::write_mzml(path, ms2_only);
  MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "canonical");
  ASSERT_EQ(run.length(), 2u);
  EXPECT_EQ(run.mzml_parser().scan_ids(), (std::vector<std::vector<std::int64_t>>{{1, 3, 5}, {2, 4, 6}}));
  // With no MS1 window in front, index 0 is already the first isolation window, 400 to 425,
  // centred on 412.5.
  EXPECT_EQ(run[0]->precursor()->mz, 412.5);
  EXPECT_EQ(run[1]->precursor()->mz, 437.5);
  EXPECT_EQ(run[1]->length(), 3u);
}

TEST(MzmlParser, ScanStartTimesInSecondsAreNotTakenForMinutes) {
  TempDir tmp;
  // A start of 600 s is 10 minutes. Ignoring the unit would give 10 for one file or 36000 for the
  // other, both far outside the tolerance below.
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .start_rt = 600.0});
  std::vector<std::vector<float>> rts;
  for (std::string unit : {"second", "minute"}) {
    fs::path path = tmp / (unit + ".mzML");
    karvost::testing::write_mzml(path, spectra, {.time_unit = unit});
    MzMLRun run(path);
    rts.push_back(run.rts().to_vector());
    // Map times are in seconds for both units.
    EXPECT_NEAR(run[0]->rts()[0], 600.0, 1e-3) << unit;
  }
  ASSERT_EQ(rts[0].size(), spectra.size());
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    // Times written in seconds need only the narrowing to float and must match exactly. Times in
    // minutes also go through a unit conversion, so the next check allows a small difference.
    EXPECT_EQ(rts[0][i], static_cast<float>(spectra[i].rt_seconds));
    EXPECT_NEAR(rts[1][i], rts[0][i], 1e-3);
  }
}

TEST(MzmlParser, SpectraAreFetchedByTheirOneBasedPosition) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 1, .n_windows = 2, .peaks = 5});
  fs::path path = tmp / "run.mzML";
  karvost::testing::write_mzml(path, spectra, {.mz_64bit = false});
  MzMLParser parser(path);
  EXPECT_EQ(parser.n_spectra(), 3);
  // Id 2 is the second spectrum in the file, at index 1 in the fixture, and so the first MS2
  // spectrum of the cycle.
  Spectrum s = parser.get_spectrum(2);
  EXPECT_EQ(s.scan_id(), 2);
  EXPECT_EQ(s.level(), 2);
  EXPECT_EQ(s.precursor()->lower_mz, 400.0);
  EXPECT_EQ(s.mzs()[0], static_cast<float>(spectra[1].mzs[0]));
  EXPECT_FALSE(s.nce());
  EXPECT_FALSE(s.centroided());
  // With three spectra the valid ids are 1 to 3. The two values lie just outside either end and
  // get the same message.
  for (std::int64_t bad : {0, 4})
    EXPECT_EQ(error_of([&] { parser.get_spectrum(bad); }),
              "scan_id must be positive, got " + std::to_string(bad));
  EXPECT_EQ(parser.to_string(), "MzMLParser(mzml_file=" + path.string() + ")");
}

// The run's instrument_model is the model its instrument configuration
// names, directly or through a parameter group; its family gives the
// instrument class.
TEST(MzmlParser, RunsCarryTheInstrumentModelTheFileDeclares) {
  TempDir tmp;
  // The accession and name are what the file declares, either directly or in a parameter group.
  // The other two fields are what should come out: the model text, and its class where one is
  // known.
  struct Case {
    const char* accession;
    const char* name;
    bool in_group;
    const char* model;
    std::optional<std::string_view> instrument_class;
  };
  // Several models share a class: Exploris 480 counts as QE and Eclipse as Lumos. The last entry
  // shows that a model without a class still keeps its name while the class stays empty.
  const Case cases[] = {
      {"MS:1001911", "Q Exactive", false, "Q Exactive", "QE"},
      {"MS:1002877", "Q Exactive HF-X", true, "Q Exactive HF-X", "QE"},
      {"MS:1002732", "Orbitrap Fusion Lumos", false, "Orbitrap Fusion Lumos", "Lumos"},
      {"MS:1003029", "Orbitrap Eclipse", true, "Orbitrap Eclipse", "Lumos"},
      {"MS:1003028", "Orbitrap Exploris 480", false, "Orbitrap Exploris 480", "QE"},
      {"MS:1003378", "Orbitrap Astral", false, "Orbitrap Astral", "ThermoTOF"},
      {"MS:1003005", "timsTOF Pro", false, "timsTOF Pro", "timsTOF"},
      {"MS:1002533", "TripleTOF 6600", false, "TripleTOF 6600", "SciexTOF"},
      {"MS:1001540", "Synapt G2 HDMS", false, "Synapt G2 HDMS", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so each write replaces the previous file before the next run opens
    // it.
    fs::path path = tmp / "model.mzML";
    karvost::testing::write_mzml(path, karvost::testing::make_dia_spectra({.n_cycles = 1}),
                                 {.instrument_model = std::make_pair(std::string(c.accession), std::string(c.name)),
                                  .model_in_group = c.in_group});
    MzMLRun run(path);
    EXPECT_EQ(run.attrs()["instrument_model"], c.model);
    // The lookup takes the text the run reports, not the expected model, so a wrong attribute
    // would also show up here.
    EXPECT_EQ(karvost::foundation::instrument_class_for_model(run.attrs()["instrument_model"].get<std::string>()),
              c.instrument_class);
  }
}

TEST(MzmlParser, RunOptionsWarnAndCheckAsTheirParserDoes) {
  TempDir tmp;
  fs::path path = tmp / "run.mzML";
  karvost::testing::write_mzml(path, karvost::testing::make_dia_spectra({.n_cycles = 1}));
  for (bool centroid : {true, false}) {
    lg::CaptureScope cap;
    // The file is called run.mzML, so the explicit name must win over the one otherwise taken from
    // the file name.
    MzMLRun run(path, "named", "B", 3, centroid);
    // The spectra are read as stored whatever is asked: nothing to warn of.
    EXPECT_EQ(cap.count(lg::Level::WARNING), 0u);
    EXPECT_EQ(run.name(), "named");
    EXPECT_EQ(run.class_name(), "MzMLRun");
    // Code that takes a ThermoRun must also accept this run, so the inheritance is checked and not
    // just the reported class name.
    EXPECT_NE(dynamic_cast<karvost::vyx::ThermoRun*>(&run), nullptr);
  }
  {
    // A new capture scope keeps the count for the default options apart from those in the loop.
    lg::CaptureScope cap;
    MzMLRun run(path);
    EXPECT_EQ(cap.count(lg::Level::WARNING), 0u);
  }
  // The file exists here, so the mode alone causes the error; the next check uses valid options
  // with a path that is absent.
  EXPECT_EQ(error_of([&] { MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "grid"); }),
            "mode must be one of 'canonical', 'flat', 'sparse', or 'auto', not grid");
  EXPECT_EQ(error_of([&] { MzMLRun run(tmp / "absent.mzML"); }), (tmp / "absent.mzML").string() + " does not exist");
}

TEST(MzmlParser, FilesThatBreakTheRunModelAreRefused) {
  TempDir tmp;
  auto base = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2});
  // The change edits a copy of the base spectra before they are written, so each case starts from
  // the same valid run.
  struct Case {
    std::string what;
    std::function<void(std::vector<MzmlFixtureSpectrum>&)> change;
    std::string message;
    bool exact;
  };
  // Cycles are three spectra long. Index 2 is the second MS2 window of the first cycle and index 4
  // the first MS2 window of the second.
  std::vector<Case> cases = {
      {"two precursors", [](auto& s) { s[2].precursors.push_back(s[2].precursors[0]); },
       "only one precursor is supported", true},
      {"ms level 3", [](auto& s) { s[4].level = 3; }, "unsupported MS level 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spectra = base;
    c.change(spectra);
    fs::path path = tmp / (c.what + ".mzML");
    karvost::testing::write_mzml(path, spectra);
    // Both errors must come from the constructor; no map is requested.
    std::string message = error_of([&] { MzMLRun run(path); });
    if (c.exact)
      EXPECT_EQ(message, c.message);
    else
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }

  // Equal targets with other offsets share a window, whose map cannot be built.
  auto spectra = base;
  // The target m/z stays the same, and windows are told apart by target, so the run still has
  // three windows and can be opened.
  spectra[4].precursors[0].upper_offset += 1.0;  // second cycle, first window
  fs::path path = tmp / "offsets.mzML";
  karvost::testing::write_mzml(path, spectra);
  MzMLRun run(path);
  EXPECT_EQ(run.length(), 3u);
  // The mismatch comes up only when this window's map is built. Window 2 is unaffected and must
  // still load.
  EXPECT_EQ(error_of([&] { run[1]; }), "All spectra must have the same precursor.");
  EXPECT_NO_THROW(run[2]);
}

TEST(MzmlParser, ConvertedRunsRoundTripThroughTheContainer) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 5, .n_windows = 4, .peaks = 9});
  fs::path path = tmp / "sample.mzML";
  karvost::testing::write_mzml(path, spectra, {.zlib = true, .mz_64bit = false});
  // This run asks for centroiding, canonical maps and two threads; the file holds zlib-compressed
  // 32-bit m/z.
  MzMLRun run(path, std::nullopt, "A", 0, true, "canonical", false, 2);
  fs::path container = tmp / "converted.vyx";
  {
    // The inner scope destroys the writer before the reader below opens the same container.
    karvost::vyx::VYXExperiment writer(container, "w", std::nullopt, true);
    writer.append(run);
  }
  karvost::readers::VYXDIAExperiment reader(container, "r");
  ASSERT_EQ(reader.length(), 1u);
  auto stored = reader[0];
  EXPECT_EQ(stored->name(), "sample");
  // The stored run reports .raw although it was read from an mzML file, so the format does not
  // tell where the data came from.
  EXPECT_EQ(stored->file_format(), ".raw");
  EXPECT_EQ(stored->attrs()["instrument_model"], "Unknown");
  EXPECT_TRUE(std::isnan(stored->attrs()["ms1_resolution"].get<double>()));
  ASSERT_EQ(stored->length(), run.length());
  auto kernel = stored->get_kernel_arrays();
  for (std::size_t w = 0; w < run.length(); ++w) {
    // The owning pointer stays in scope for the whole iteration because the canonical reference
    // below points into the same map.
    auto original = run.fetch_no_cache(static_cast<std::int64_t>(w));
    EXPECT_TRUE(stored->fetch_no_cache(static_cast<std::int64_t>(w))->equal(*original)) << w;
    // A cast to a reference throws when the map is of another type, so the test fails here instead
    // of going on with a null pointer.
    const auto& canonical = dynamic_cast<const CanonicalSpectraMap&>(*original);
    // The kernel arrays must match the map element by element and in the same order, since
    // last_indices refers to positions in that layout.
    EXPECT_EQ(kernel[w].mzs.to_vector(), canonical.mzs().to_vector());
    EXPECT_EQ(kernel[w].last_indices.to_vector(), canonical.last_indices().to_vector());
  }
  EXPECT_TRUE(stored->has_ms1());
  EXPECT_EQ(stored->cycle().shape(), (std::vector<std::int64_t>{1, 5, 1, 2}));
}

TEST(MzmlParser, ScanWindowBasePeakAndTicMissingFromTheFileAreTakenFromThePeaks) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 3, .n_windows = 2, .peaks = 10});
  // The first spectrum of window 2 has no peaks; two equal highest peaks
  // make the first of them the base peak.
  spectra[2].mzs.clear();
  spectra[2].ints.clear();
  // Index 3 must win over index 7 although both have 5e5. The base peak check after the loop pins
  // this.
  spectra[0].ints[3] = spectra[0].ints[7] = 5e5;
  fs::path bare = tmp / "bare.mzML";
  karvost::testing::write_mzml(
      bare, spectra, {.write_scan_window = false, .write_base_peak = false, .write_tic = false});

  // Three cycles of three spectra give nine ids, 1 to 9, which are also the counts expected in the
  // log message.
  std::vector<std::int64_t> ids(spectra.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i) + 1;
  // Capturing starts before the parser is built, so a note is counted whether it is logged during
  // construction or while spectra are fetched.
  lg::CaptureScope cap;
  MzMLParser parser(bare, 2);
  auto read = parser.get_spectra(ids);
  std::size_t notes = 0;
  for (const auto& r : cap.records())
    if (r.level == lg::Level::DEBUG && r.message.find("lack the scan window") != std::string::npos) {
      ++notes;
      EXPECT_NE(r.message.find("9 of 9 spectra lack the scan window, 9 the base peak and 9 the total ion current"),
                std::string::npos) << r.message;
    }
  // One note sums up the whole file, so the log does not grow with the number of spectra.
  EXPECT_EQ(notes, 1u);

  // Expected values straight from the fixture's arrays (m/z written as
  // 64-bit floats, integral intensities exact in 32 bits).
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = spectra[i];
    const auto& row = parser.scan_type_table()[i];
    const Spectrum& got = read[i];
    if (s.mzs.empty()) {
      // Without peaks there is no m/z range, so both limits are NaN. The base peak and the TIC are
      // plain zeros instead, which the next three checks require.
      EXPECT_TRUE(std::isnan(row.lower_mz) && std::isnan(row.upper_mz));
      EXPECT_EQ(got.base_mz(), 0.0);
      EXPECT_EQ(got.base_int(), 0.0);
      EXPECT_EQ(got.tic(), 0.0);
      continue;
    }
    EXPECT_EQ(row.lower_mz, *std::min_element(s.mzs.begin(), s.mzs.end()));
    EXPECT_EQ(row.upper_mz, *std::max_element(s.mzs.begin(), s.mzs.end()));
    // max_element returns the first of equal maxima, the same choice the parser has to make for
    // spectrum 0.
    auto top = std::max_element(s.ints.begin(), s.ints.end()) - s.ints.begin();
    EXPECT_EQ(got.base_mz(), s.mzs[static_cast<std::size_t>(top)]);
    EXPECT_EQ(got.base_int(), s.ints[static_cast<std::size_t>(top)]);
    double tic = 0;
    for (double v : s.ints) tic += v;
    // Exact equality holds because sums of whole numbers of this size are exact in double.
    EXPECT_EQ(got.tic(), tic);
  }
  EXPECT_EQ(read[0].base_mz(), spectra[0].mzs[3]);
  // Window 2 takes the scan window of its first spectrum that has peaks.
  EXPECT_EQ(parser.windows()[2].lower_mz, parser.scan_type_table()[5].lower_mz);
  // Window 2 holds positions 2, 5 and 8. Position 2 has no peaks, so position 5, from the second
  // cycle, supplies both limits.
  EXPECT_EQ(parser.windows()[2].upper_mz, parser.scan_type_table()[5].upper_mz);

  // The run over such a file builds its maps with the derived TICs.
  MzMLRun run(bare, std::nullopt, "A", 0, std::nullopt, "canonical");
  auto map = run[2];
  const auto& canonical = dynamic_cast<const CanonicalSpectraMap&>(*map);
  ASSERT_TRUE(canonical.tics());
  // The empty spectrum keeps its place with a TIC of 0, so the values stay aligned with the
  // spectra of the window.
  EXPECT_EQ(canonical.tics()->to_vector(),
            (std::vector<float>{0.0f, static_cast<float>(read[5].tic().value()),
                                static_cast<float>(read[8].tic().value())}));
  EXPECT_EQ(run.window_table().numeric("lower_mz")[2], parser.windows()[2].lower_mz);
}

TEST(MzmlParser, ScanWindowBasePeakAndTicGivenByTheFileAreReadAsWritten) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 6});
  fs::path path = tmp / "full.mzML";
  karvost::testing::write_mzml(path, spectra);
  // Terms that disagree with the peaks show that the file's values are the
  // ones taken (the writer derives its base peak and TIC from the peaks).
  // The new values are padded with zeros to the old length, so the index's
  // byte offsets stay right.
  double tic = 0, top_int = 0, top_mz = 0;
  for (std::size_t k = 0; k < spectra[0].ints.size(); ++k) {
    tic += spectra[0].ints[k];
    // The strict comparison keeps the first of equal peaks, so the intensity and the m/z come from
    // the same one.
    if (spectra[0].ints[k] > top_int) top_int = spectra[0].ints[k], top_mz = spectra[0].mzs[k];
  }
  // An old text of six characters and a new one of "7" give "000007". The new text must not be
  // longer, as the unsigned subtraction would wrap; rewrite checks this before it calls.
  auto same_length = [](const std::string& old_text, const std::string& new_text) {
    return std::string(old_text.size() - new_text.size(), '0') + new_text;
  };
  // A failed ASSERT returns from this lambda only, and the test itself goes on.
  auto rewrite = [&](const std::string& term, double old_value, const std::string& new_text) {
    // This text must match what the writer put in the file character for character. If the formats
    // differed, the replacement would find nothing and the assertion below would fail.
    std::string old_text = fmt::format("{}", old_value);
    ASSERT_GT(old_text.size(), new_text.size());
    ASSERT_TRUE(karvost::testing::replace_in_file(
        path, fmt::format("name=\"{}\" value=\"{}\"", term, old_text),
        fmt::format("name=\"{}\" value=\"{}\"", term, same_length(old_text, new_text))));
  };
  rewrite("total ion current", tic, "7");
  rewrite("base peak m/z", top_mz, "123.5");
  // The scope opens after the edits and before the parser, since the message must be absent when
  // the file gives all three values.
  lg::CaptureScope cap;
  MzMLParser parser(path);
  for (const auto& r : cap.records())
    EXPECT_EQ(r.message.find("lack the scan window"), std::string::npos) << r.message;
  for (std::size_t i = 0; i < spectra.size(); ++i) {
    EXPECT_EQ(parser.scan_type_table()[i].lower_mz, spectra[i].scan_lower) << i;
    EXPECT_EQ(parser.scan_type_table()[i].upper_mz, spectra[i].scan_upper) << i;
  }
  Spectrum first = parser.get_spectrum(1);
  EXPECT_EQ(first.tic(), 7.0);
  EXPECT_EQ(first.base_mz(), 123.5);
  // The intensity term was not edited, so it still equals the highest peak even though the m/z
  // beside it has changed: each term is read on its own.
  EXPECT_EQ(first.base_int(), top_int);
  EXPECT_EQ(parser.windows()[1].lower_mz, spectra[1].scan_lower);
}

// Spectra are read by their position in the index whatever their ids say:
// the position is the scan id, and the ids name spectra in messages.
TEST(MzmlParser, SpectraAreReadByPositionWhateverTheirIds) {
  TempDir tmp;
  const int n_windows = 2;
  auto base = karvost::testing::make_dia_spectra({.n_cycles = 3, .n_windows = n_windows, .peaks = 8});
  struct Form {
    const char* what;
    std::function<std::string(std::size_t)> id;
  };
  // Gapped ids run 101, 103, 105 and so on, and the free text counts down from 9 to 1. A reader
  // that took a number from the id would fetch the wrong spectrum or none.
  const Form forms[] = {
      {"Thermo", [](std::size_t i) { return karvost::testing::thermo_native_id(static_cast<std::int64_t>(i) + 1); }},
      {"scan numbers with gaps", [](std::size_t i) { return fmt::format("scan={}", 101 + 2 * i); }},
      {"SCIEX", [&](std::size_t i) {
         // With three spectra per cycle, index 4 gives cycle 4 / 3 + 1 = 2 and experiment 4 % 3 +
         // 1 = 2.
         return fmt::format("sample=1 period=1 cycle={} experiment={}", i / (n_windows + 1) + 1, i % (n_windows + 1) + 1);
       }},
      {"0-based index", [](std::size_t i) { return fmt::format("index={}", i); }},
      {"free text", [](std::size_t i) { return fmt::format("run A, spectrum {} of 9", 9 - i); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.what);
    auto spectra = base;
    for (std::size_t i = 0; i < spectra.size(); ++i) spectra[i].id = form.id(i);
    fs::path path = tmp / "run.mzML";
    karvost::testing::write_mzml(path, spectra);
    MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "canonical");
    ASSERT_EQ(run.length(), 3u);
    for (std::size_t w = 0; w < run.length(); ++w) {
      std::vector<std::size_t> positions;
      for (std::size_t c = 0; c < 3; ++c) positions.push_back(c * 3 + w);
      auto map = run[static_cast<std::int64_t>(w)];
      EXPECT_TRUE(map->equal(expected_map(spectra, positions))) << w;
      // The scan ids stay 1, 4 and 7 for window 0 in each form, whatever number the id text
      // contains.
      EXPECT_EQ(map->scan_ids()->to_vector(),
                (std::vector<std::int32_t>{static_cast<std::int32_t>(positions[0] + 1),
                                           static_cast<std::int32_t>(positions[1] + 1),
                                           static_cast<std::int32_t>(positions[2] + 1)}));
    }
    // Index 4 is the first MS2 window of the second cycle. The file is rewritten under the same
    // path, and the error must quote the id text and not the position.
    spectra[4].precursors.clear();  // an MS2 spectrum without precursor is named by its id
    karvost::testing::write_mzml(path, spectra);
    EXPECT_EQ(error_of([&] { MzMLRun bad(path); }),
              fmt::format("{}: MS2 spectrum '{}' has no precursor", path.string(), form.id(4)));
  }
}

// A window keeps the filter string its spectra share where no other window
// shares it; otherwise it is named by its isolation window. Every map then
// has a name of its own, and the run is stored in the container.
TEST(MzmlParser, WindowsWithoutAFilterStringOfTheirOwnAreNamedByTheirIsolationWindow) {
  TempDir tmp;
  auto base = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 3});
  const std::string ms1 = karvost::testing::thermo_filter(base[0]);
  // Both lists are indexed by window, with MS1 at 0, so the cases below can pick a name of either
  // kind for each window.
  std::vector<std::string> own = {ms1}, isolation = {"MS1"};
  for (std::size_t w = 1; w <= 3; ++w) {
    own.push_back(karvost::testing::thermo_filter(base[w]));
    const auto& p = base[w].precursors[0];
    // For a target of 412.5 with 12.5 on each side this gives 400 and 425. The formatter writes
    // whole values without a decimal point, as the check below the loop confirms.
    isolation.push_back(fmt::format("MS2 {} [{}-{}]", p.target_mz, p.target_mz - p.lower_offset,
                                    p.target_mz + p.upper_offset));
  }
  EXPECT_EQ(isolation[1], "MS2 412.5 [400-425]");
  // A cycle is MS1 plus three windows, so position 5 belongs to window 1.
  auto window_of = [](std::size_t i) { return i % 4; };
  // The names are the expected result, one per window in window order.
  struct Case {
    std::string what;
    karvost::testing::MzmlWriterOptions options;
    std::function<void(std::vector<MzmlFixtureSpectrum>&)> change;
    std::vector<std::string> names;
  };
  // Positions w and w + 4 hold the same window. Changing s[5] alone makes window 1 inconsistent,
  // while changing s[2] and s[6] together keeps window 2 consistent with a text that has a slash.
  // In the last case window 3 falls back although window 1 uses its own filter string and not the
  // isolation name.
  std::vector<Case> cases = {
      {"own filter strings", {}, nullptr, own},
      {"no filter strings", {.write_filter_string = false}, nullptr, isolation},
      {"one filter string for every MS2 window", {},
       [&](auto& s) {
         // MS1 spectra are left out, so window 0 keeps a filter string that no other window
         // shares.
         for (auto& x : s)
           if (x.level == 2) x.filter = "FTMS + c NSI d Full ms2";
       },
       {ms1, isolation[1], isolation[2], isolation[3]}},
      {"a filter string that changes within a window", {}, [](auto& s) { s[5].filter = "FTMS + c NSI d Full ms2 other"; },
       {ms1, isolation[1], own[2], own[3]}},
      {"a filter string the container cannot store", {}, [&](auto& s) { s[2].filter = s[6].filter = "ms2 a/b"; },
       {ms1, own[1], isolation[2], own[3]}},
      {"a filter string that reads like another window's isolation name", {},
       [&](auto& s) { s[3].filter = s[7].filter = isolation[1]; }, {ms1, own[1], own[2], isolation[3]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto spectra = base;
    // Some cases carry no edit, and calling an empty std::function would throw.
    if (c.change) c.change(spectra);
    fs::path path = tmp / (c.what + ".mzML");
    karvost::testing::write_mzml(path, spectra, c.options);
    MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "canonical");
    EXPECT_EQ(run.window_table().column_as<std::string>("name"), c.names);
    // The table must give each spectrum the final name of its window, even where the spectrum's
    // own filter string was different or missing.
    for (std::size_t i = 0; i < spectra.size(); ++i)
      EXPECT_EQ(run.mzml_parser().scan_type_table()[i].name, c.names[window_of(i)]) << i;
    for (std::size_t w = 0; w < run.length(); ++w) EXPECT_EQ(run[static_cast<std::int64_t>(w)]->name(), c.names[w]);
    fs::path container = tmp / "converted.vyx";
    // The cases share one container path, so the previous container is removed first. Removing a
    // file that is not there is no error, which covers the first case.
    fs::remove(container);
    {
      karvost::vyx::VYXExperiment writer(container, "w", std::nullopt, true);
      writer.append(run);
    }
    karvost::readers::VYXDIAExperiment reader(container, "r");
    auto stored = reader[0];
    ASSERT_EQ(stored->length(), run.length());
    for (std::size_t w = 0; w < run.length(); ++w)
      EXPECT_EQ(stored->fetch_no_cache(static_cast<std::int64_t>(w))->name(), c.names[w]);
  }
}

// A spectrum index whose entries lead to other bytes than their spectra is
// noticed when the parser first reads every spectrum; the spectra are then
// found in the spectrum list (a warning names the file) and read as written.
TEST(MzmlParser, SpectrumOffsetsThatLeadElsewhereAreRebuiltFromTheSpectrumList) {
  TempDir tmp;
  auto spectra = karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 7});
  // Returns the whole offset element of one id, including the closing tag, whose length is the 9.
  // If the id is missing, find returns npos and substr throws, so a wrong id cannot go unnoticed.
  auto offset_line = [](const fs::path& p, const std::string& id) {
    std::string text = karvost::testing::read_file(p);
    auto at = text.find("<offset idRef=\"" + id + "\">");
    return text.substr(at, text.find("</offset>", at) + 9 - at);
  };
  // Reads the digits between the end of the opening tag and the start of the closing one.
  auto offset_in = [](const std::string& line) {
    auto at = line.find('>') + 1;
    return std::stoll(line.substr(at, line.find('<', at) - at));
  };
  // In an indexed mzML file the index follows the spectra, so a new number with more or fewer
  // digits does not shift any spectrum.
  auto set_offset = [&](const fs::path& p, const std::string& id, long long offset) {
    std::string line = offset_line(p, id);
    std::string changed = line.substr(0, line.find('>') + 1) + std::to_string(offset) + "</offset>";
    ASSERT_TRUE(karvost::testing::replace_in_file(p, line, changed));
  };
  const std::string id2 = karvost::testing::thermo_native_id(2), id3 = karvost::testing::thermo_native_id(3);
  const std::string last = karvost::testing::thermo_native_id(static_cast<std::int64_t>(spectra.size()));
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> edit;
    bool rebuilt;
  };
  // Adding 40 leads into the middle of the second spectrum. Using the offset of the third leads to
  // a complete spectrum with the wrong id, so the check cannot rely on finding a spectrum there.
  // Both need the rebuilt index.
  std::vector<Case> cases = {
      {"an offset inside a spectrum", [&](const fs::path& p) { set_offset(p, id2, offset_in(offset_line(p, id2)) + 40); },
       true},
      {"an offset at another spectrum", [&](const fs::path& p) { set_offset(p, id2, offset_in(offset_line(p, id3))); },
       true},
      // The chromatogram's offset only bounds the last spectrum; one that
      // leads into it is not taken for a bound.
      {"a chromatogram offset inside the last spectrum",
       [&](const fs::path& p) { set_offset(p, "TIC", offset_in(offset_line(p, last)) + 100); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path = tmp / (c.what + ".mzML");
    karvost::testing::write_mzml(path, spectra);
    c.edit(path);
    // The capture covers the constructor as well as the map reads, so the count includes a warning
    // from either.
    lg::CaptureScope cap;
    MzMLRun run(path, std::nullopt, "A", 0, std::nullopt, "canonical", false, 2);
    EXPECT_EQ(run.mzml_parser().reader().index_rebuilt(), c.rebuilt);
    // Two threads read the file, yet a rebuild must warn once and not once per thread or spectrum.
    ASSERT_EQ(cap.count(lg::Level::WARNING), c.rebuilt ? 1u : 0u);
    for (const auto& r : cap.records()) {
      if (r.level != lg::Level::WARNING) continue;
      // rfind with position 0 tests whether the message starts with the path. The id checked next
      // is that of the spectrum whose offset was changed.
      EXPECT_EQ(r.message.rfind(path.string() + ": ", 0), 0u) << r.message;
      EXPECT_NE(r.message.find("'" + id2 + "'"), std::string::npos) << r.message;
    }
    for (std::size_t w = 0; w < run.length(); ++w) {
      // Two cycles of three spectra put window w at w and w + 3. The data must match in each case,
      // whether or not the index was rebuilt.
      std::vector<std::size_t> positions = {w, w + 3};
      EXPECT_TRUE(run[static_cast<std::int64_t>(w)]->equal(expected_map(spectra, positions))) << w;
    }
  }
}
