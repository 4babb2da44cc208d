// The record wrappers of the Thermo bridge over the stand-in vendor library:
// values written into a raw fixture read back through the wrappers, setters
// write through to the vendor object, text forms, and chromatogram traces
// that equal the sums over the fixture's scans.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "halvane/raw_file.h"
#include "support/error_of.h"
#include "support/temp_dir.h"
#include "run_writers/thermo_fixture.h"

namespace fs = std::filesystem;
namespace hv = karvost::halvane;
using karvost::testing::error_of;
using karvost::testing::TempDir;
using karvost::testing::ThermoFixtureRun;
using karvost::testing::ThermoFixtureScan;

namespace {

// Two cycles of one MS1 scan and two MS2 windows, with distinctive header
// records, a status log, an error log and a pump-pressure trace.
ThermoFixtureRun records_run() {
  // The result has six scans numbered 1 to 6: scans 1 and 4 are MS1, 2 and 5 are window 450.5, 3
  // and 6 are window 475.5. The tests below rely on this order when they name a scan by number.
  ThermoFixtureRun run;
  run.instrument.name = "Orbitrap Astral";
  run.instrument.model = "Orbitrap  Astral Zoom";  // two blanks: passed on as written
  run.instrument.serial_number = "AST-0042";
  run.instrument.software_version = "1.2.3";
  run.instrument.hardware_version = "7";
  run.sample.sample_name = "HeLa 200 ng";
  run.sample.sample_id = "S-17";
  run.sample.vial = "B3";
  run.sample.injection_volume = 2.5;
  run.sample.dilution_factor = 4.0;
  run.sample.comment = "first injection";
  run.sample.user_text = {"u1", "u2", "u3"};
  run.file_header.who_created_id = "operator";
  run.file_header.revision = 66;
  run.file_header.file_description = "records fixture";
  run.file_header.creation_date = {2024, 3, 9, 14, 5, 7, 123};
  // This date differs from the one in the file header only in its milliseconds, 456 against 123,
  // so a wrapper that reads the wrong one of the two is caught.
  run.creation_date = {2024, 3, 9, 14, 5, 7, 456};
  run.comment_1 = "first comment";
  run.mass_resolution = 0.5;
  run.tolerance_unit = 1;  // ppm

  // Times run from 1.0 to 2.25 in steps of 0.25. These values are exact in binary, so the tests
  // may compare them with plain equality.
  double rt = 1.0;
  for (int cycle = 0; cycle < 2; ++cycle) {
    ThermoFixtureScan ms1;
    ms1.rt_minutes = rt;
    ms1.low_mass = 350.0;
    ms1.high_mass = 1500.0;
    // The peak at 500.004 is 8 ppm from 500.0 and so falls inside the 10 ppm window of the
    // chromatogram test, while 400 and 600 are far outside.
    ms1.masses = {400.0, 500.0, 500.004, 600.0};
    // The first and last intensities depend on the cycle: the sums are 650 and 951, the largest
    // peaks 300 and 600. A trace that read one MS1 scan twice would not match.
    ms1.intensities = {100.0 + cycle, 200.0, 50.0, 300.0 * (cycle + 1)};
    ms1.trailer = {{"Charge State:", "0"}, {"FT Resolution:", "120000"}};
    run.scans.push_back(ms1);
    rt += 0.25;
    for (double centre : {450.5, 475.5}) {
      ThermoFixtureScan ms2;
      ms2.rt_minutes = rt;
      ms2.ms_order = 2;
      ms2.low_mass = 150.0;
      ms2.high_mass = 1800.0;
      ms2.reactions = {{.precursor_mass = centre, .isolation_width = 25.0, .collision_energy = 30.0}};
      ms2.masses = {200.0, 300.0};
      ms2.intensities = {5.0, 6.0};
      // The label "A" appears twice with different values, which separates the plain lists, where
      // both stay, from the text form, where they merge.
      ms2.trailer = {{"A", "1"}, {"FT Resolution:", "30000"}, {"A", "2"}};
      run.scans.push_back(ms2);
      rt += 0.25;
    }
  }
  // Only the temperature differs between the two entries, so it tells which one a lookup found.
  run.status_log = {{1.0, {"Vacuum:", "Temperature:"}, {"ok", "25.5"}},
                    {2.0, {"Vacuum:", "Temperature:"}, {"ok", "26.0"}}};
  run.error_log = {{1.5, "Spray unstable"}};
  // The device kind keeps its default here; the test reads this trace back as the pump pressure.
  karvost::testing::ThermoFixtureDevice pump;
  pump.times = {0.5, 1.0, 1.5, 2.0};
  pump.values = {250.0, 251.5, 249.0, 250.5};
  run.other_devices.push_back(pump);
  return run;
}

// GoogleTest builds a new object for each test, so every test has its own directory, file and open
// reader, and changes made through setters do not reach another test.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The description is kept beside the file, so that tests can compare what they read with the
    // values that were written.
    run_ = records_run();
    path_ = dir_ / "records.raw";
    karvost::testing::write_thermo_fixture(path_, run_);
    raw_ = std::make_unique<hv::RawFile>(path_);
  }
  // The reference belongs to raw_ and is valid only as long as that object lives.
  hv::RawFileAccess& access() { return raw_->raw_file_access(); }

  TempDir dir_;
  ThermoFixtureRun run_;
  fs::path path_;
  // Declared last and therefore destroyed first: the reader is gone before the directory object
  // that holds its file.
  std::unique_ptr<hv::RawFile> raw_;
};

// Both sides are held as text, so strings, numbers and dates fit in one table. The label names the
// record in a failure message.
struct TextCase {
  const char* what;
  std::string got;
  std::string want;
};

void expect_all(const std::vector<TextCase>& cases) {
  // EXPECT is used rather than ASSERT, so one run reports all rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// fmt writes the shortest text that reads back to the same double: 1.0 becomes "1" and 2.25 stays
// "2.25". Comparing these texts therefore loses no precision.
std::string num(double v) { return fmt::format("{}", v); }

}  // namespace

TEST_F(RecordsTest, FileRecordsReadBackAsWritten) {
  hv::InstrumentData instrument = access().get_instrument_data();
  const hv::SampleInformation& sample = access().sample_information();
  std::optional<hv::FileHeader> header = access().file_header();
  // The header is optional and is dereferenced in the table below, so the test must stop here when
  // it is absent.
  ASSERT_TRUE(header);
  const hv::RunHeader& run_header = access().run_header();
  // Two run header wrappers are read side by side: the one from the access object gives bounds,
  // times and tolerance, the one from RawFile gives the comment and the counts.
  hv::WrappedRunHeader stream = raw_->run_header();
  // Where a row holds literal text, it follows from the fixture: six scans give last spectrum 6,
  // and the end time is 1.0 + 5 * 0.25 = 2.25. The raw file name is expected without its
  // directory.
  expect_all({
      {"instrument name", instrument.name(), run_.instrument.name},
      {"instrument model", instrument.model(), run_.instrument.model},
      {"serial number", instrument.serial_number(), run_.instrument.serial_number},
      {"software version", instrument.software_version(), run_.instrument.software_version},
      {"hardware version", instrument.hardware_version(), run_.instrument.hardware_version},
      {"sample name", sample.sample_name(), run_.sample.sample_name},
      {"sample id", sample.sample_id(), run_.sample.sample_id},
      {"vial", sample.vial(), run_.sample.vial},
      {"comment", sample.comment(), run_.sample.comment},
      {"injection volume", num(sample.injection_volume()), num(run_.sample.injection_volume)},
      {"dilution factor", num(sample.dilution_factor()), num(run_.sample.dilution_factor)},
      {"user text", fmt::format("{}", fmt::join(sample.user_text(), "|")), "u1|u2|u3"},
      {"raw file name", sample.raw_file_name(), "records.raw"},
      {"created by", header->who_created_id(), run_.file_header.who_created_id},
      {"revision", std::to_string(header->revision()), "66"},
      {"description", header->file_description(), run_.file_header.file_description},
      // Milliseconds become microseconds; nothing finer is kept.
      {"creation date", header->creation_date().to_string(), "2024-03-09 14:05:07.123000"},
      {"file creation date", access().creation_date().to_string(), "2024-03-09 14:05:07.456000"},
      {"file name", access().file_name(), "records.raw"},
      {"first spectrum", std::to_string(run_header.first_spectrum()), "1"},
      {"last spectrum", std::to_string(run_header.last_spectrum()), "6"},
      {"start time", num(run_header.start_time()), "1"},
      {"end time", num(run_header.end_time()), "2.25"},
      {"mass resolution", num(run_header.mass_resolution()), "0.5"},
      {"tolerance unit", hv::to_string(run_header.tolerance_unit()), "ToleranceUnits.ppm"},
      {"spectra count", std::to_string(stream.spectra_count()), "6"},
      {"comment 1", stream.comment_1(), run_.comment_1},
      {"status log count", std::to_string(stream.status_log_count()), "2"},
      {"error log count", std::to_string(stream.error_log_count()), "1"},
  });
  std::string text = stream.to_string();
  // rfind with position 0 can only match at the start, so this is a prefix test. Together with the
  // fragment and the closing bracket it checks the form without fixing every field in between.
  EXPECT_EQ(text.rfind("WrappedRunHeader(SpectraCount=6, HighMass=", 0), 0u) << text;
  EXPECT_NE(text.find(", ToleranceUnit=ToleranceUnits.ppm, MaxIntegratedIntensity="), std::string::npos) << text;
  EXPECT_EQ(text.back(), ')');
  EXPECT_EQ(header->to_string().rfind("FileHeader(WhoCreatedId=operator, WhoCreatedLogon=", 0), 0u);
  // The date shown here ends in .456, so it comes from the run and not from the file header, whose
  // date ends in .123.
  EXPECT_EQ(access().to_string(), "RawFileAccess(FileName=records.raw, CreationDate=2024-03-09 14:05:07.456000)");
}

TEST_F(RecordsTest, WriteThroughSettersChangeTheVendorObject) {
  hv::SampleInformation sample = access().sample_information();
  // Copying a wrapper in the ordinary way would leave both on one vendor object; deep_copy is what
  // makes the changes below stay in the copy.
  hv::SampleInformation copy = sample.deep_copy();
  copy.set_comment("changed");
  copy.set_user_text({"x", "y"});
  EXPECT_EQ(copy.comment(), "changed");
  EXPECT_EQ(copy.user_text(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(sample.comment(), run_.sample.comment);  // the copy shares nothing

  std::optional<hv::FileHeader> header = access().file_header();
  ASSERT_TRUE(header);
  // 999999 microseconds come back as 999000: the part below a millisecond is cut off. Rounding
  // would have moved the time on to 23:59:59.
  header->set_creation_date({2025, 12, 31, 23, 59, 58, 999999});
  EXPECT_EQ(header->creation_date().to_string(), "2025-12-31 23:59:58.999000");

  hv::ScanStatistics stats;  // a fresh vendor record
  stats.set_start_time(12.5);
  stats.set_scan_number(7);
  stats.set_is_centroid_scan(true);
  EXPECT_EQ(stats.start_time(), 12.5);
  EXPECT_EQ(stats.scan_number(), 7);
  EXPECT_EQ(stats.to_string().rfind("ScanStatistics(ScanNumber=7, ScanType=", 0), 0u) << stats.to_string();
  hv::ScanStatistics clone = stats.deep_clone();
  // The clone's start time changes, and the original must keep its 12.5.
  clone.set_start_time(1.0);
  EXPECT_EQ(stats.start_time(), 12.5);

  hv::CentroidStream stream;
  stream.set_flags({hv::PeakOptions::Saturated, hv::PeakOptions::Reference});
  // The flags come back as a list in the order in which they were set.
  EXPECT_EQ(stream.flags(), (std::vector<hv::PeakOptions>{hv::PeakOptions::Saturated, hv::PeakOptions::Reference}));
  // An empty list of peaks is answered with false and no exception, and the stream can still be
  // asked for its centroids afterwards.
  EXPECT_FALSE(stream.set_label_peaks({}));
  EXPECT_TRUE(stream.get_centroids().empty());
}

TEST_F(RecordsTest, ScanRecordsOfEveryScanMatchTheFixture) {
  // Both ends of the range count, so 1 to 6 gives six events, and events[i] belongs to scan i + 1.
  auto events = access().get_scan_events(1, 6);
  // Stops on a wrong count, because the loop indexes events by the fixture's scans.
  ASSERT_EQ(events.size(), run_.scans.size());
  for (std::size_t i = 0; i < run_.scans.size(); ++i) {
    SCOPED_TRACE(i + 1);
    const ThermoFixtureScan& want = run_.scans[i];
    const int scan = static_cast<int>(i) + 1;
    hv::ScanStatistics stats = raw_->get_scan_stats_for_scan_number(scan);
    EXPECT_EQ(stats.start_time(), want.rt_minutes);  // minutes, unchanged
    EXPECT_EQ(stats.low_mass(), want.low_mass);
    EXPECT_EQ(stats.high_mass(), want.high_mass);
    EXPECT_TRUE(stats.is_centroid_scan());
    // The iterator serves twice: its value is the base peak intensity, and its distance from the
    // start picks the mass. For scan 1 that is index 3, giving 300 at mass 600.
    auto top = std::max_element(want.intensities.begin(), want.intensities.end());
    EXPECT_EQ(stats.base_peak_intensity(), *top);
    EXPECT_EQ(stats.base_peak_mass(), want.masses[static_cast<std::size_t>(top - want.intensities.begin())]);
    // The start value 0.0 makes the sum a double; an integer 0 would cut off fractions at each
    // step.
    EXPECT_EQ(stats.tic(), std::accumulate(want.intensities.begin(), want.intensities.end(), 0.0));
    // A cycle has three scans, so indexes 0 to 2 give cycle 1 and indexes 3 to 5 give cycle 2.
    EXPECT_EQ(stats.cycle_number(), static_cast<int>(i / 3) + 1);

    const hv::ScanEvent& event = events[i];
    // The text of an event is the scan's filter string, built here by the fixture's own helper
    // from the same scan description.
    EXPECT_EQ(event.to_string(), karvost::testing::thermo_fixture_filter(want));
    EXPECT_EQ(static_cast<int>(event.ms_order()), want.ms_order);
    hv::Range range = event.get_mass_range(0);
    EXPECT_EQ(range.low(), want.low_mass);
    EXPECT_EQ(range.high(), want.high_mass);
    // MS1 scans of the fixture have no reactions, so reactions[0] may be read only inside this
    // branch.
    if (want.ms_order == 2) {
      EXPECT_EQ(event.ms_order(), hv::MsOrderType::Ms2);
      EXPECT_EQ(event.get_mass(0), want.reactions[0].precursor_mass);
      EXPECT_EQ(event.get_isolation_width(0), 25.0);
      EXPECT_EQ(event.get_energy(0), 30.0);
      // The same precursor and energy are also reachable through a reaction record, which must
      // agree with the direct getters above.
      hv::Reaction reaction = event.get_reaction(0);
      EXPECT_EQ(reaction.precursor_mass(), want.reactions[0].precursor_mass);
      EXPECT_EQ(reaction.collision_energy(), 30.0);
      EXPECT_EQ(reaction.activation_type(), hv::ActivationType::HigherEnergyCollisionalDissociation);
      EXPECT_EQ(event.repr(), "ScanEvent(Name=" + event.to_string() +
                                  ", ScanMode=ScanModeType.Full, Polarity=PolarityType.Positive, MSOrder=MsOrderType.Ms2)");
    } else {
      EXPECT_EQ(event.ms_order(), hv::MsOrderType::Ms);
    }
  }
  // The method's event table: one segment, one text per programmed event.
  auto table = access().get_segment_event_table();
  ASSERT_EQ(table.size(), 1u);
  // The second cycle repeats the first, so the first three events already cover all the programmed
  // ones.
  EXPECT_EQ(table[0], (std::vector<std::string>{events[0].to_string(), events[1].to_string(), events[2].to_string()}));
  // Scans of one programmed event share the vendor's event object.
  EXPECT_TRUE(events[0].get_wrapped_object().same_as(events[3].get_wrapped_object()));
  // Scans 2 and 3 are both MS2 but isolate different windows, so they come from different
  // programmed events.
  EXPECT_FALSE(events[1].get_wrapped_object().same_as(events[2].get_wrapped_object()));
}

TEST_F(RecordsTest, LogRecords) {
  // Scan 2 is the first MS2 scan, the kind whose trailer repeats a label.
  hv::LogEntry trailer = raw_->get_trailer_extra_information(2);
  EXPECT_EQ(trailer.labels(), (std::vector<std::string>{"A", "FT Resolution:", "A"}));
  EXPECT_EQ(trailer.values(), (std::vector<std::string>{"1", "30000", "2"}));
  // A repeated label keeps its first place and its last value.
  EXPECT_EQ(trailer.to_string(), "LogEntry({'A': '2', 'FT Resolution:': '30000'}, 3)");

  EXPECT_EQ(access().get_status_log_entries_count(), 2);
  // The second entry was logged at exactly 2.0 minutes, and its temperature of 26.0 identifies it.
  hv::LogEntry status = access().get_status_log_for_retention_time(2.0);
  EXPECT_EQ(status.values(), (std::vector<std::string>{"ok", "26.0"}));
  // Entries are counted from 0 here, so index 0 is the one logged at 1.0 minutes.
  hv::StatusLogValues values = access().get_status_log_values(0, false);
  EXPECT_EQ(values.retention_time(), 1.0);
  EXPECT_EQ(values.to_string(), "StatusLogValues(1.0, ['ok', '25.5'])");
  auto plottable = access().status_log_plottable_data();
  EXPECT_FALSE(plottable.empty());

  std::optional<hv::ErrorLogEntry> error = access().get_error_log_item(0);
  // The item is optional, and the next line dereferences it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->to_string(), "ErrorLogEntry(1.5, Spray unstable)");

  // Without a fourth argument the item is not in scientific notation, which the text form shows as
  // its last value, False.
  hv::HeaderItem item("Temperature:", hv::GenericDataTypes::FLOAT, 2);
  EXPECT_FALSE(item.is_scientific_notation());
  EXPECT_TRUE(item.is_numeric());
  EXPECT_EQ(item.to_string(), "HeaderItem(Temperature:, GenericDataTypes.FLOAT, 2, False)");
  EXPECT_TRUE(hv::HeaderItem("x", hv::GenericDataTypes::FLOAT, 2, true).is_scientific_notation());
}

TEST_F(RecordsTest, ScanFilterSettersChangeItsText) {
  // Scan 2 is an MS2 scan, so its filter also carries the precursor part, which each change below
  // must leave alone.
  const std::string original = karvost::testing::thermo_fixture_filter(run_.scans[1]);
  struct Case {
    const char* what;
    std::function<void(hv::ScanFilter&)> change;
    // The expected text is the original with the first occurrence of one part exchanged, so every
    // other character must stay the same. For negative polarity, " + " becomes " - ".
    std::string from, to;  // the text part the change replaces (empty: none)
  };
  for (const Case& c : std::vector<Case>{
           {"unchanged", [](hv::ScanFilter&) {}, "", ""},
           {"negative polarity", [](hv::ScanFilter& f) { f.set_polarity(hv::PolarityType::Negative); }, " + ", " - "},
           {"profile data", [](hv::ScanFilter& f) { f.set_scan_data(hv::ScanDataType::Profile); }, " c ", " p "},
           {"ion trap", [](hv::ScanFilter& f) { f.set_mass_analyzer(hv::MassAnalyzerType::MassAnalyzerITMS); },
            "FTMS", "ITMS"},
           {"dependent", [](hv::ScanFilter& f) { f.set_dependent(hv::TriState::On); }, " Full", " d Full"},
           {"changed and back", [](hv::ScanFilter& f) {
              // Setting a value and then its opposite must give the original text again, so the
              // text has to follow the current state and not collect changes.
              f.set_polarity(hv::PolarityType::Negative);
              f.set_polarity(hv::PolarityType::Positive);
            }, "", ""},
       }) {
    SCOPED_TRACE(c.what);
    // Each case fetches its own filter. The check that follows also shows that the change made by
    // the case before has not leaked into the new one.
    hv::ScanFilter filter = access().get_filter_for_scan_number(2);
    ASSERT_EQ(filter.to_string(), original);
    c.change(filter);
    std::string want = original;
    // The guard skips cases that expect no change. If the part were not in the text, find would
    // return npos and replace would throw, so a wrong table entry fails the test instead of
    // passing.
    if (!c.from.empty()) want.replace(want.find(c.from), c.from.size(), c.to);
    EXPECT_EQ(filter.to_string(), want);
  }

  hv::ScanFilter filter = access().get_filter_for_scan_number(2);
  // More than one value is set, because the property is a list and its order has to survive the
  // round trip.
  filter.set_source_fragmentation_info_valid(
      {hv::SourceFragmentationInfoValidType::Any, hv::SourceFragmentationInfoValidType::Energy});
  EXPECT_EQ(filter.source_fragmentation_info_valid(),
            (std::vector<hv::SourceFragmentationInfoValidType>{hv::SourceFragmentationInfoValidType::Any,
                                                               hv::SourceFragmentationInfoValidType::Energy}));
  filter.set_source_fragmentation_type(hv::SourceFragmentationValueType::Ramp);
  EXPECT_EQ(filter.source_fragmentation_type(), hv::SourceFragmentationValueType::Ramp);
  filter.set_multiple_photon_dissociation_value(3);
  EXPECT_EQ(filter.multiple_photon_dissociation_value(), 3.0);
}

TEST_F(RecordsTest, ChromatogramTracesEqualTheSumsOverTheScans) {
  // What each MS1 scan contributes: its total, its largest peak, and the
  // peaks within 10 ppm of 500.0 (500.004 lies 8 ppm away).
  std::vector<double> times, tic, base, xic;
  for (const auto& s : run_.scans) {
    // Skipping the MS2 scans here matches the "ms" filter given to get_chromatogram below, leaving
    // two points, at 1.0 and 1.75 minutes.
    if (s.ms_order != 1) continue;
    times.push_back(s.rt_minutes);
    tic.push_back(std::accumulate(s.intensities.begin(), s.intensities.end(), 0.0));
    base.push_back(*std::max_element(s.intensities.begin(), s.intensities.end()));
    // The half width is 500 * 10e-6 = 0.005, so 500.0 and 500.004 both count, and each MS1 scan
    // gives 200 + 50 = 250.
    double in = 0.0;
    for (std::size_t k = 0; k < s.masses.size(); ++k)
      if (std::abs(s.masses[k] - 500.0) <= 500.0 * 10e-6) in += s.intensities[k];
    xic.push_back(in);
  }
  struct Case {
    const char* what;
    hv::TraceType trace;
    std::vector<double> want;
  };
  for (const Case& c : std::vector<Case>{{"TIC", hv::TraceType::TIC, tic},
                                         {"base peak", hv::TraceType::BasePeak, base},
                                         {"mass range", hv::TraceType::MassRange, xic}}) {
    SCOPED_TRACE(c.what);
    // Mass and tolerance are passed for all three traces, but only the mass range trace may depend
    // on them; the other two must still cover the whole scan.
    auto [t, v] = raw_->get_chromatogram(500.0, 10.0, c.trace, hv::ToleranceUnits::ppm, "ms");
    EXPECT_EQ(t, times);
    EXPECT_EQ(v, c.want);
  }
  // The pump trace has its own four time points, which are not the times of the scans.
  auto [pump_times, pressures] = raw_->get_pump_pressure_chromatogram();
  EXPECT_EQ(pump_times, run_.other_devices[0].times);
  EXPECT_EQ(pressures, run_.other_devices[0].values);
}

TEST_F(RecordsTest, ScanDataStreams) {
  hv::CentroidStream stream = access().get_centroid_stream(1, false);
  EXPECT_EQ(stream.masses(), run_.scans[0].masses);
  EXPECT_EQ(stream.intensities(), run_.scans[0].intensities);
  EXPECT_EQ(stream.length(), 4);
  auto peaks = stream.get_label_peaks();
  // Stops the test when the count is wrong, because peaks[2] is read next.
  ASSERT_EQ(peaks.size(), 4u);
  EXPECT_EQ(peaks[2].mass(), 500.004);
  EXPECT_EQ(peaks[2].flag(), hv::PeakOptions::none);
  // In the first cycle the largest peak is 300 * (0 + 1) = 300.
  EXPECT_EQ(stream.base_peak_intensity(), 300.0);

  // Scan 4 is the MS1 scan of the second cycle, at index 3 of the fixture.
  hv::SegmentedScan segmented = access().get_segmented_scan_from_scan_number(4);
  EXPECT_EQ(segmented.positions(), run_.scans[3].masses);
  EXPECT_EQ(segmented.intensities(), run_.scans[3].intensities);
  EXPECT_EQ(segmented.to_string(), "SegmentedScan(SegmentCount=1, ScanNumber=4)");
  auto ranges = segmented.ranges();
  ASSERT_EQ(ranges.size(), 1u);
  // The single segment range is the scan's mass range as written, not the span of its peaks, which
  // would be 400 to 600.
  EXPECT_EQ(ranges[0].low(), 350.0);
  EXPECT_EQ(ranges[0].high(), 1500.0);
}

TEST_F(RecordsTest, FileLevelOperations) {
  hv::MassOptions defaults = access().default_mass_options();
  EXPECT_EQ(defaults.tolerance_units(), hv::ToleranceUnits::ppm);
  // The tolerance of 5.0 is not set by the fixture; it is the default that comes with the file's
  // options.
  EXPECT_EQ(defaults.tolerance(), 5.0);

  // The average of the two scans of window 450.5 (scans 2 and 5).
  std::optional<hv::Scan> average = access().average_scans_in_scan_range(1, 6, "450.5000");
  ASSERT_TRUE(average);
  // Both averaged scans hold peaks at the same masses, so the average has these two masses and no
  // others.
  EXPECT_EQ(average->preferred_masses(), (std::vector<double>{200.0, 300.0}));
  // A filter that matches no scan gives an empty optional, not an exception.
  EXPECT_FALSE(access().average_scans_in_scan_range(1, 6, "no such scan"));

  // Scan 1 is the MS1 scan of the first cycle. Its two dependents are the MS2 scans 2 and 3,
  // listed in scan order.
  hv::ScanDependents dependents = access().get_scan_dependents(1, 4);
  auto details = dependents.scan_dependent_detail_array();
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0].precursor_mass_array(), (std::vector<double>{450.5}));
  // Clearing the array does not disturb the local list, whose second element is put back two lines
  // further on.
  dependents.set_scan_dependent_detail_array({});
  EXPECT_TRUE(dependents.scan_dependent_detail_array().empty());
  dependents.set_scan_dependent_detail_array({details[1]});
  // at() throws on an empty list, so a setter that stored nothing fails the test cleanly instead
  // of reading past the end.
  EXPECT_EQ(dependents.scan_dependent_detail_array().at(0).precursor_mass_array(), (std::vector<double>{475.5}));
}

TEST_F(RecordsTest, CompositeScansAndSignals) {
  hv::Scan scan = hv::Scan::from_file(access(), 1);
  EXPECT_EQ(scan.preferred_masses(), run_.scans[0].masses);
  EXPECT_EQ(scan.scan_statistics().start_time(), 1.0);
  // A scan read directly from the file is not a combination, so the count is 0 and not 1.
  EXPECT_EQ(scan.scans_combined(), 0);
  // A scan the file lacks gives an empty wrapper.
  EXPECT_THROW(hv::Scan::from_file(access(), 99).preferred_masses(), hv::CoreError);
  hv::CachedScanProvider reader = hv::Scan::create_scan_reader(2);
  hv::Scan first = reader.get_scan_from_scan_number(access(), 4);
  hv::Scan again = reader.get_scan_from_scan_number(access(), 4);
  // Asking twice for the same scan must give two separate vendor objects, even from a caching
  // reader, so that a change to one result cannot show up in the other.
  EXPECT_FALSE(first.get_wrapped_object().same_as(again.get_wrapped_object()));
  EXPECT_EQ(again.preferred_intensities(), run_.scans[3].intensities);

  hv::NoiseAndBaseline noise;
  // An integer is accepted and comes back as a floating point value.
  noise.set_mass(5);
  EXPECT_EQ(noise.mass(), 5.0);

  auto signal = hv::ChromatogramSignal::from_time_and_intensity({1.0, 2.0, 3.0}, {10.0, 20.0, 30.0});
  EXPECT_EQ(signal.length(), 3);
  EXPECT_EQ(signal.times(), (std::vector<double>{1.0, 2.0, 3.0}));
  // The end time is the last time in the list, not a duration.
  EXPECT_EQ(signal.end_time(), 3.0);
  // Lists of different length are not refused here. The result is an empty wrapper in effect: the
  // error comes with the first use, on the next line.
  auto unequal = hv::ChromatogramSignal::from_time_and_intensity({1.0, 2.0}, {10.0});
  EXPECT_THROW(unequal.length(), hv::CoreError);
  hv::ChromatogramData data = hv::ChromatogramSignal::to_chromatogram_data({signal, signal});
  // The length counts signals, not points: two signals of three points each give 2.
  EXPECT_EQ(data.length(), 2);
  EXPECT_EQ(data.positions_array().size(), 2u);
  auto back = hv::ChromatogramSignal::from_chromatogram_data(data);
  ASSERT_EQ(back.size(), 2u);
  // The second signal is checked, so a conversion that filled in only the first would fail.
  EXPECT_EQ(back[1].intensities(), (std::vector<double>{10.0, 20.0, 30.0}));

  hv::ChromatogramTraceSettings settings(hv::TraceType::Analog1);
  EXPECT_EQ(settings.trace(), hv::TraceType::Analog1);
  // A range whose two ends are equal is accepted and read back unchanged.
  settings.set_mass_ranges({hv::Range(500.0, 500.0)});
  ASSERT_EQ(settings.mass_ranges().size(), 1u);
  EXPECT_EQ(settings.mass_ranges()[0].low(), 500.0);
}

TEST(RangeRecords, ConstructorsAndTextForms) {
  TempDir dir;  // the runtime starts on first use of a vendor class
  // The bounds are given as integers and read back as doubles.
  hv::Range r(5, 10);
  EXPECT_EQ(r.low(), 5.0);
  EXPECT_EQ(r.high(), 10.0);
  hv::Range shared = r;  // copies of a wrapper share the vendor object
  shared.set_low(6.0);
  EXPECT_EQ(r.low(), 6.0);
  EXPECT_TRUE(r == shared);
  EXPECT_FALSE(r != shared);
  // copy_of creates a new vendor object with the current values, including the low bound of 6.0
  // that was set through the other wrapper.
  hv::Range copy = hv::Range::copy_of(r);
  EXPECT_FALSE(copy.get_wrapped_object().same_as(r.get_wrapped_object()));
  EXPECT_EQ(copy.low(), 6.0);
  EXPECT_EQ(hv::Range::create(1, 2).low(), 1.0);
  // The delta is applied on each side: 100.0 with 0.5 gives 99.5 to 100.5, a range 1.0 wide.
  hv::Range around = hv::Range::create_from_center_and_delta(100.0, 0.5);
  EXPECT_EQ(around.low(), 99.5);
  EXPECT_EQ(around.high(), 100.5);
  EXPECT_TRUE(around.includes(100.25));

  // A whole number keeps its ".0" in this text, unlike the output of num(), and the precision is 2
  // when none is given.
  EXPECT_EQ(hv::MassOptions(10.0, hv::ToleranceUnits::ppm).to_string(),
            "MassOptions(Tolerance=10.0, Precision=2, ToleranceUnits=ToleranceUnits.ppm)");
  // The third argument replaces the default precision, and an integer tolerance is accepted as
  // well.
  EXPECT_EQ(hv::MassOptions(10, hv::ToleranceUnits::amu, 3).tolerance(), 10.0);

  // Empty wrappers refuse every use.
  const std::string not_initialized = "This object was not initialized properly.";
  // The wrappers are emptied in different ways, by default construction or from an empty
  // NetObject, and all must give the same message on use.
  EXPECT_EQ(error_of([] { hv::LabelPeak().mass(); }), not_initialized);
  EXPECT_EQ(error_of([] { hv::Reaction(hv::NetObject()).precursor_mass(); }), not_initialized);
  EXPECT_EQ(error_of([] { hv::SequenceFileWriter().file_name(); }), not_initialized);
  // Copying has to read the source, so an empty wrapper is refused here too and no second empty
  // one is made.
  EXPECT_THROW(hv::MassOptions::copy_of(hv::RecordWrapper::wrap<hv::MassOptions>(hv::NetObject())), hv::CoreError);
}
