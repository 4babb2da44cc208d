// The stand-in Thermo raw-file library (our C# assemblies in <build>/dll/net4)
// over the real .NET host: fixtures written by the C++ fixture writer open,
// report their scans and records as written, damaged files fail with a clear
// error, and disposing the raw-data object releases the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "halvane/dotnet_host.h"
#include "halvane/startup.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "run_writers/thermo_fixture.h"

namespace fs = std::filesystem;
namespace hv = karvost::halvane;
using karvost::testing::DiaFixture;
using karvost::testing::TempDir;
using karvost::testing::ThermoFixtureRun;

namespace {

// Type name handed to call_static; its static FileFactory method is how open_raw gets each
// raw-data object.
constexpr const char* kAdapter = "ThermoFisher.CommonCore.RawFileReader.RawFileReaderAdapter";
// Device numbers passed as the first argument of SelectInstrument and compared with DeviceType and
// GetInstrumentType when they are read back.
constexpr int kDeviceMs = 0;
constexpr int kDeviceAnalog = 2;

// Runs the startup call before handing out the one host instance, and does so on each use. That
// way a test can run alone or in any order without a setup step of its own.
hv::DotNetHost& host() {
  hv::thermo_startup();
  return hv::DotNetHost::instance();
}

// Opens the file but selects no stream. Tests of open errors, of the error state and of the state
// before a selection use this directly, since reading RunHeader at this stage raises an exception.
hv::NetObject open_raw(const fs::path& file) {
  return host().call_static(kAdapter, "FileFactory", {file.string()}).as_object();
}

hv::NetObject open_ms(const fs::path& file) {
  hv::NetObject raw = open_raw(file);
  // The instrument index counts from 1; index 0 is refused, as the selection test checks.
  host().call(raw, "SelectInstrument", {kDeviceMs, 1});
  return raw;
}

// Short forms for the property reads and method calls below. A .NET exception passes through both
// as hv::DotNetError, which is what error_of relies on.
hv::NetValue get(const hv::NetObject& o, const char* name) { return host().get_property(o, name); }
hv::NetValue call(const hv::NetObject& o, const char* name, const hv::NetArgs& args = {}) {
  return host().call(o, name, args);
}

// The small DIA run of most tests: 2 cycles of one MS1 and 3 MS2 scans.
DiaFixture small_dia() {
  DiaFixture dia;
  // Two cycles of 1 + 3 scans make 8 scans. Scan numbers 1 and 5 are MS1, at indexes 0 and 4, and
  // several tests depend on these numbers.
  dia.n_cycles = 2;
  dia.n_windows = 3;
  // The centroid test writes six charges and six flags for a scan, and the writer refuses arrays
  // of differing length, so change both together.
  dia.peaks = 6;
  return dia;
}

// Open descriptors of this process that point at the file.
int descriptors_on(const fs::path& file) {
  int n = 0;
  // The links in /proc hold resolved paths, so the file's path must be resolved too before
  // comparing. canonical throws when the file does not exist, so call this only while the file is
  // still on disk.
  const fs::path target = fs::canonical(file);
  // Linux lists each open descriptor of the process here as a symbolic link to what it refers to.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    // A descriptor may be gone by the time its link is read. With the error code such an entry is
    // skipped instead of ending the count with an exception.
    std::error_code ec;
    fs::path link = fs::read_symlink(fd.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

// The .NET exception a call raised (type and message); fails when none.
hv::DotNetError error_of(const std::function<void()>& f) {
  // Only DotNetError is caught; another exception type leaves this function and fails the test by
  // itself.
  try {
    f();
  } catch (const hv::DotNetError& e) {
    return e;
  }
  // FAIL() cannot be used in a function that returns a value, so the failure is recorded and the
  // test goes on with an empty error. The caller's type check then normally reports a second
  // failure.
  ADD_FAILURE() << "no .NET exception";
  return hv::DotNetError("", "");
}

}  // namespace

TEST(ThermoStandin, ReportsEveryScanAsWritten) {
  TempDir dir;
  const DiaFixture dia = small_dia();
  // The expected spectra and the written run come from the same dia settings, so spectra[i]
  // describes scan number i + 1.
  const auto spectra = karvost::testing::make_dia_spectra(dia);
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(dia);
  run.instrument.model = "Orbitrap  Astral Zoom";  // two blanks: the text passes unchanged
  write_thermo_fixture(dir / "run.raw", run);

  hv::NetObject raw = open_ms(dir / "run.raw");
  const int n = static_cast<int>(spectra.size());
  EXPECT_FALSE(get(raw, "IsError").as_bool());
  EXPECT_EQ(get(get(raw, "RunHeaderEx").as_object(), "SpectraCount").as_int64(), n);
  hv::NetObject header = get(raw, "RunHeader").as_object();
  EXPECT_EQ(get(header, "FirstSpectrum").as_int64(), 1);
  EXPECT_EQ(get(header, "LastSpectrum").as_int64(), n);
  // The spectra hold seconds while the library reports minutes.
  EXPECT_DOUBLE_EQ(get(header, "EndTime").as_double(), spectra.back().rt_seconds / 60.0);
  EXPECT_EQ(get(call(raw, "GetInstrumentData").as_object(), "Model").as_string(), "Orbitrap  Astral Zoom");

  // The scan range includes both ends, and the returned list counts from 0, so events[i] belongs
  // to scan i + 1.
  std::vector<hv::NetValue> events = host().elements(call(raw, "GetScanEvents", {1, n}).as_object());
  // Fatal, because the loop below indexes events with each i up to n.
  ASSERT_EQ(events.size(), spectra.size());
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE("scan " + std::to_string(i + 1));
    const auto& s = spectra[i];
    hv::NetObject stats = call(raw, "GetScanStatsForScanNumber", {i + 1}).as_object();
    EXPECT_DOUBLE_EQ(get(stats, "StartTime").as_double(), s.rt_seconds / 60.0);
    EXPECT_TRUE(get(stats, "IsCentroidScan").as_bool());
    EXPECT_EQ(get(stats, "LowMass").as_double(), s.scan_lower);
    EXPECT_EQ(get(stats, "HighMass").as_double(), s.scan_upper);
    // The 0.0 start value makes the sum run in double; an integer 0 would cut off the fraction at
    // each step.
    EXPECT_DOUBLE_EQ(get(stats, "TIC").as_double(), std::accumulate(s.ints.begin(), s.ints.end(), 0.0));
    // Index of the strongest peak, used to look up its mass as well. On a tie max_element gives
    // the first, that is the one with the lower index.
    auto top = std::max_element(s.ints.begin(), s.ints.end()) - s.ints.begin();
    EXPECT_EQ(get(stats, "BasePeakMass").as_double(), s.mzs[top]);
    EXPECT_EQ(get(stats, "BasePeakIntensity").as_double(), s.ints[top]);
    // With 3 windows a cycle has 4 scans, and cycles count from 1: i = 3 gives 3 / 4 + 1 = 1, and
    // i = 4 gives 4 / 4 + 1 = 2.
    EXPECT_EQ(get(stats, "CycleNumber").as_int64(), i / (dia.n_windows + 1) + 1);

    hv::NetObject event = events[i].as_object();
    EXPECT_EQ(get(event, "MSOrder").as_int64(), s.level);
    EXPECT_EQ(call(event, "ToString").as_string(), karvost::testing::thermo_filter(s));
    hv::NetObject range = call(event, "GetMassRange", {0}).as_object();
    EXPECT_EQ(get(range, "Low").as_double(), s.scan_lower);
    EXPECT_EQ(get(range, "High").as_double(), s.scan_upper);
    // Only MS2 scans are checked for a precursor; front() on an empty list would be undefined
    // behaviour.
    if (s.level == 2) {
      const auto& p = s.precursors.front();
      EXPECT_EQ(call(event, "GetMass", {0}).as_double(), p.target_mz);
      // The fixture stores the window as distances below and above the target, and the library
      // reports the full width: offsets of 1.5 and 2.5 would read as 4.
      EXPECT_EQ(call(event, "GetIsolationWidth", {0}).as_double(), p.lower_offset + p.upper_offset);
      EXPECT_EQ(call(event, "GetEnergy", {0}).as_double(), p.collision_energy);
    }

    // The statistics object fetched above goes back in as the second argument, so it must belong
    // to this same scan.
    hv::NetObject seg = call(raw, "GetSegmentedScanFromScanNumber", {i + 1, stats}).as_object();
    EXPECT_EQ(get(seg, "Positions").as_double_vector(), s.mzs);
    EXPECT_EQ(get(seg, "Intensities").as_double_vector(), s.ints);

    hv::NetObject trailer = call(raw, "GetTrailerExtraInformation", {i + 1}).as_object();
    auto labels = get(trailer, "Labels").as_string_vector();
    auto values = get(trailer, "Values").as_string_vector();
    // Labels and values are parallel lists, so the index found in one is used in the other.
    ASSERT_EQ(labels.size(), values.size());
    // If the label is absent, at equals labels.size(), and the fatal check that follows stops
    // before values is read past its end.
    auto at = std::find(labels.begin(), labels.end(), "FT Resolution:") - labels.begin();
    ASSERT_LT(at, static_cast<long>(labels.size()));
    EXPECT_EQ(values[at], s.level == 1 ? "120000" : "30000");
  }
  // Scans of one filter share one event object.
  ThermoFixtureRun twice = karvost::testing::make_thermo_dia_run(dia);
  // Index 4 is the MS1 scan of the second cycle. Giving it the exact filter of index 0 makes the
  // two equal, while index 1, an MS2 scan, keeps a different one.
  twice.scans[4].filter = twice.scans[0].filter;
  write_thermo_fixture(dir / "shared.raw", twice);
  hv::NetObject raw2 = open_ms(dir / "shared.raw");
  // n from the first run still holds, because both runs are built from the same dia settings.
  auto shared = host().elements(call(raw2, "GetScanEvents", {1, n}).as_object());
  EXPECT_TRUE(shared[0].as_object().same_as(shared[4].as_object()));
  EXPECT_FALSE(shared[0].as_object().same_as(shared[1].as_object()));
  call(raw, "Dispose");
  call(raw2, "Dispose");
}

TEST(ThermoStandin, ScanNumbersOutsideTheStoredScansAreRefused) {
  TempDir dir;
  write_thermo_fixture(dir / "run.raw", karvost::testing::make_thermo_dia_run(small_dia()));
  hv::NetObject raw = open_ms(dir / "run.raw");
  // The run stores scans 1 to 8, so these are one below the first, one past the last, and a
  // negative number. Note that GetChromatogramData does accept -1 as a bound.
  for (int scan : {0, 9, -1}) {
    auto e = error_of([&] { call(raw, "GetScanStatsForScanNumber", {scan}); });
    EXPECT_TRUE(e.is_a("System.ArgumentOutOfRangeException")) << scan << ": " << e.type_name();
    EXPECT_NE(std::string(e.what()).find("Scan " + std::to_string(scan) + " is not in the file."), std::string::npos);
  }
  call(raw, "Dispose");
}

TEST(ThermoStandin, CentroidStreamLeavesOutReferenceAndExceptionPeaksOnRequest) {
  TempDir dir;
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(small_dia());
  // A reference, so the changes below reach the run before it is written. Index 1 is scan number
  // 2, the one requested from GetCentroidStream.
  auto& s = run.scans[1];
  s.charges = {1, 2, 3, 0, 2, 1};
  // The values combine as bits: 24 is 16 + 8. Only bits 16 and 8 take a peak out; the peak at
  // index 4 has flag 1 and stays in both cases.
  s.flags = {0, 16, 0, 8, 1, 24};  // reference, exception, saturated, both
  write_thermo_fixture(dir / "run.raw", run);
  hv::NetObject raw = open_ms(dir / "run.raw");

  struct Case {
    bool include;
    std::vector<std::size_t> kept;
  };
  // The flag asks for reference and exception peaks to be included. With false, indexes 1, 3 and 5
  // drop out, leaving 0, 2 and 4.
  for (const Case& c : {Case{true, {0, 1, 2, 3, 4, 5}}, Case{false, {0, 2, 4}}}) {
    SCOPED_TRACE(c.include);
    hv::NetObject cs = call(raw, "GetCentroidStream", {2, c.include}).as_object();
    // Expected lists are built by index from the written arrays, so this also checks that masses
    // and charges are filtered together and keep their order.
    std::vector<double> masses, charges;
    for (auto k : c.kept) {
      masses.push_back(s.masses[k]);
      charges.push_back(s.charges[k]);
    }
    EXPECT_EQ(get(cs, "Masses").as_double_vector(), masses);
    EXPECT_EQ(get(cs, "Charges").as_double_vector(), charges);
    EXPECT_EQ(get(cs, "Length").as_int64(), static_cast<std::int64_t>(c.kept.size()));
  }
  call(raw, "Dispose");
}

TEST(ThermoStandin, DamagedFilesFailToOpenWithAClearError) {
  TempDir dir;
  const fs::path good = dir / "good.raw";
  write_thermo_fixture(good, karvost::testing::make_thermo_dia_run(small_dia()));
  const std::string bytes = karvost::testing::read_file(good);
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned. Writing to an existing name replaces the old content, which lets
  // the loop below reuse cut.raw.
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  };

  // Cut at every length up to the full file, in steps that hit every record
  // kind (texts, counts, arrays, the end marker).
  for (std::size_t cut = 0; cut < bytes.size(); cut += (cut < 64 ? 1 : 29)) {
    // The first cut gives an empty file, which must be refused too. Cuts go byte by byte up to 64,
    // then 93, 122 and so on, and stay below the full size, so the intact file is not tried here.
    fs::path f = write("cut.raw", bytes.substr(0, cut));
    auto e = error_of([&] { open_raw(f); });
    ASSERT_TRUE(e.is_a("System.IO.InvalidDataException"))
        << "cut at " << cut << ": " << e.type_name() << " " << e.what();
    // Which of the three messages appears depends on where the cut falls, so any one of them is
    // accepted.
    const std::string m = e.what();
    EXPECT_TRUE(m.find("truncated") != std::string::npos || m.find("not a raw file") != std::string::npos ||
                m.find("damaged") != std::string::npos)
        << "cut at " << cut << ": " << m;
  }

  struct Case {
    const char* name;
    std::string content;
    const char* message;
  };
  std::string wrong_version = bytes;
  // The version comes right after the 12-byte signature; the altered value 7 must show up in the
  // error message.
  wrong_version[12] = 7;
  // Each content breaks one thing and leaves the rest alone. The wrong signature has 12 characters
  // like the real one, and the altered end is 1 + 5 = 6 bytes, the same as what was cut off, so
  // neither file changes in length.
  const Case cases[] = {
      {"wrong_magic.raw", "KVSTANDINRAX" + bytes.substr(12), "is not a raw file: unknown file signature."},
      {"mzml.raw", "<?xml version=\"1.0\"?><mzML/>", "is not a raw file: unknown file signature."},
      {"version.raw", wrong_version, "has format version 7; this library reads version 1."},
      {"no_end.raw", bytes.substr(0, bytes.size() - 6) + '\x05' + "KVENX", "its end marker is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = write(c.name, c.content);
    auto e = error_of([&] { open_raw(f); });
    EXPECT_TRUE(e.is_a("System.IO.InvalidDataException")) << e.type_name();
    EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    // The message must also name the file, so that a user with many files can tell which one
    // failed.
    EXPECT_NE(std::string(e.what()).find(f.string()), std::string::npos) << e.what();
  }
  // A failed open leaves no descriptor behind, so the file can go at once.
  EXPECT_EQ(descriptors_on(dir / "cut.raw"), 0);

  auto missing = error_of([&] { open_raw(dir / "absent.raw"); });
  // An absent file is told apart from a damaged one by its exception type.
  EXPECT_TRUE(missing.is_a("System.IO.FileNotFoundException")) << missing.type_name();
}

TEST(ThermoStandin, FileRecordedWithErrorsOpensWithItsErrorState) {
  TempDir dir;
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(small_dia());
  run.open_error = true;
  run.open_error_text = "Acquisition was aborted.";
  write_thermo_fixture(dir / "run.raw", run);
  // No stream is selected here: the error state must be readable straight after opening. A
  // recorded error does not make the open itself fail.
  hv::NetObject raw = open_raw(dir / "run.raw");
  EXPECT_TRUE(get(raw, "IsError").as_bool());
  hv::NetObject error = get(raw, "FileError").as_object();
  EXPECT_TRUE(get(error, "HasError").as_bool());
  EXPECT_EQ(get(error, "ErrorMessage").as_string(), "Acquisition was aborted.");
  call(raw, "Dispose");
}

TEST(ThermoStandin, DisposeReleasesTheFile) {
  TempDir dir;
  const fs::path file = dir / "run.raw";
  write_thermo_fixture(file, karvost::testing::make_thermo_dia_run(small_dia()));
  hv::NetObject raw = open_ms(file);
  // An open raw-data object holds exactly one descriptor, which gives the count after Dispose its
  // meaning.
  EXPECT_EQ(descriptors_on(file), 1);
  EXPECT_TRUE(get(raw, "IsOpen").as_bool());
  call(raw, "Dispose");
  // Must come before the file is removed, since descriptors_on needs an existing path. It is also
  // the stronger check: Linux lets a file be removed while it is still open.
  EXPECT_EQ(descriptors_on(file), 0);
  // IsOpen still answers after Dispose, whereas reading a scan raises an exception.
  EXPECT_FALSE(get(raw, "IsOpen").as_bool());
  EXPECT_TRUE(fs::remove(file));
  auto e = error_of([&] { call(raw, "GetScanStatsForScanNumber", {1}); });
  EXPECT_TRUE(e.is_a("System.ObjectDisposedException")) << e.type_name();
}

TEST(ThermoStandin, ChromatogramsAreSumsOverTheChosenScans) {
  TempDir dir;
  const DiaFixture dia = small_dia();
  const auto spectra = karvost::testing::make_dia_spectra(dia);
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(dia);
  // An extra analog device with three points of its own, used by the last part of this test.
  run.other_devices.push_back({kDeviceAnalog, {}, {0.0, 0.5, 1.0}, {210.0, 212.5, 215.0}});
  write_thermo_fixture(dir / "run.raw", run);
  hv::NetObject raw = open_ms(dir / "run.raw");

  // A mass-range trace over the MS1 scans around the first MS1 scan's
  // third peak, 10 ppm wide: that peak in scan 1 and whatever lies there in
  // the other MS1 scan.
  const double mz = spectra[0].mzs[2];
  // Adds up the peaks from lo to hi, both ends included. A scan with no peak in the window still
  // yields a point, with value 0.
  auto expected_in = [&](const auto& s, double lo, double hi) {
    double sum = 0.0;
    for (std::size_t k = 0; k < s.mzs.size(); ++k)
      if (s.mzs[k] >= lo && s.mzs[k] <= hi) sum += s.ints[k];
    return sum;
  };
  struct Case {
    int trace;  // TraceType value
    const char* filter;
    bool with_range;
  };
  // Value 1 is checked against the summed intensity, 2 against the strongest peak and 0 against
  // the sum inside a mass window. Only the last needs a range and a tolerance.
  for (const Case& c : {Case{1, "ms", false}, Case{2, "ms2", false}, Case{0, "ms", true}}) {
    SCOPED_TRACE(c.trace);
    hv::NetObject settings =
        host().construct("ThermoFisher.CommonCore.Data.Business.ChromatogramTraceSettings", {c.trace});
    host().set_property(settings, "Filter", std::string(c.filter));
    // Stays empty for the cases without a mass range, so the call below gets three arguments there
    // and four with the mass options.
    hv::NetArgs args;
    double lo = 0, hi = 0;
    if (c.with_range) {
      // The range has no width of its own; the tolerance in the mass options opens it up on both
      // sides.
      hv::NetObject range = host().construct("ThermoFisher.CommonCore.Data.Business.Range", {mz, mz});
      hv::NetObject ranges = host().make_list(host().get_class("ThermoFisher.CommonCore.Data.Business.Range"));
      host().list_add(ranges, range);
      host().set_property(settings, "MassRanges", ranges);
      hv::NetObject options = host().construct("ThermoFisher.CommonCore.Data.Business.MassOptions", {10.0, 1});
      // 10e-6 is 10 ppm to each side. At a mass of 500 that is 0.005, so the window would run from
      // 499.995 to 500.005.
      lo = mz - mz * 10e-6;
      hi = mz + mz * 10e-6;
      args.push_back(options);
    }
    hv::NetObject list =
        host().make_list(host().get_class("ThermoFisher.CommonCore.Data.Business.ChromatogramTraceSettings"));
    host().list_add(list, settings);
    // With -1 for both scan bounds the trace covers the whole run, as the expected values below
    // do.
    hv::NetArgs call_args{list, -1, -1};
    for (auto& a : args) call_args.push_back(a);
    hv::NetObject data = call(raw, "GetChromatogramData", call_args).as_object();
    auto times = host().elements(get(data, "PositionsArray").as_object());
    auto values = host().elements(get(data, "IntensitiesArray").as_object());
    // One trace was requested, so one array is expected; the check is fatal because element 0 is
    // read next.
    ASSERT_EQ(times.size(), 1u);
    std::vector<double> want_t, want_v;
    for (const auto& s : spectra) {
      // Skips scans the filter does not choose: "ms" keeps level 1 and "ms2" keeps the others.
      if ((std::string(c.filter) == "ms") != (s.level == 1)) continue;
      want_t.push_back(s.rt_seconds / 60.0);
      if (c.trace == 1) want_v.push_back(std::accumulate(s.ints.begin(), s.ints.end(), 0.0));
      if (c.trace == 2) want_v.push_back(*std::max_element(s.ints.begin(), s.ints.end()));
      if (c.trace == 0) want_v.push_back(expected_in(s, lo, hi));
    }
    EXPECT_EQ(times[0].as_double_vector(), want_t);
    auto got = values[0].as_double_vector();
    ASSERT_EQ(got.size(), want_v.size());
    for (std::size_t k = 0; k < got.size(); ++k) EXPECT_DOUBLE_EQ(got[k], want_v[k]) << k;
    if (c.trace == 0) {
      // The window is centred on this peak, so the first point cannot be smaller. This catches the
      // case where the trace and the expected sum are both wrongly 0.
      EXPECT_GE(got[0], spectra[0].ints[2]);
    }
  }

  // The analog trace gives the device's own points.
  hv::NetObject analog = host().construct("ThermoFisher.CommonCore.Data.Business.ChromatogramTraceSettings", {11});
  hv::NetObject list =
      host().make_list(host().get_class("ThermoFisher.CommonCore.Data.Business.ChromatogramTraceSettings"));
  host().list_add(list, analog);
  // The MS stream is still the selected one; the analog trace is available without selecting its
  // device.
  hv::NetObject data = call(raw, "GetChromatogramData", {list, -1, -1}).as_object();
  EXPECT_EQ(host().elements(get(data, "IntensitiesArray").as_object())[0].as_double_vector(),
            (std::vector<double>{210.0, 212.5, 215.0}));
  call(raw, "Dispose");
}

TEST(ThermoStandin, AveragingMergesEqualMassesAcrossScans) {
  TempDir dir;
  ThermoFixtureRun run;
  for (int i = 0; i < 3; ++i) {
    karvost::testing::ThermoFixtureScan s;
    s.rt_minutes = 0.1 * i;
    s.masses = {500.0, 500.001 + 0.0001 * i, 700.0};  // the first two lie within 5 ppm
    // The third peak grows with the scan, 10, 20 and 30, so an average can be told from a value
    // taken from one scan.
    s.intensities = {100.0, 50.0, 10.0 * (i + 1)};
    run.scans.push_back(s);
  }
  write_thermo_fixture(dir / "run.raw", run);
  hv::NetObject raw = open_ms(dir / "run.raw");
  // Arguments 2 and 3 are the first and last scan number, both included, and the fourth is the
  // scan filter.
  hv::NetObject scan = host()
                           .call_static("ThermoFisher.CommonCore.Data.Extensions.RawDataExtensions",
                                        "AverageScansInScanRange", {raw, 1, 3, std::string("ms"), nullptr, nullptr})
                           .as_object();
  ASSERT_FALSE(scan.is_null());
  EXPECT_EQ(get(scan, "ScansCombined").as_int64(), 3);
  hv::NetObject seg = get(scan, "SegmentedScan").as_object();
  auto masses = get(seg, "Positions").as_double_vector();
  auto ints = get(seg, "Intensities").as_double_vector();
  // Nine written points become two peaks: six merge near 500 and three at 700.
  ASSERT_EQ(masses.size(), 2u);
  // At the intensity-weighted mass of the six points.
  EXPECT_NEAR(masses[0], (300.0 * 500.0 + 50.0 * (500.001 + 500.0011 + 500.0012)) / 450.0, 1e-9);
  // Intensities are averaged over the scans, not over the points: (3 * 100 + 3 * 50) / 3 = 150.
  EXPECT_DOUBLE_EQ(ints[0], 150.0);
  EXPECT_DOUBLE_EQ(masses[1], 700.0);
  // (10 + 20 + 30) / 3 = 20.
  EXPECT_DOUBLE_EQ(ints[1], 20.0);
  // A filter that chooses nothing gives none.
  EXPECT_TRUE(host()
                  .call_static("ThermoFisher.CommonCore.Data.Extensions.RawDataExtensions", "AverageScansInScanRange",
                               {raw, 1, 3, std::string("ms2"), nullptr, nullptr})
                  .is_null());
  call(raw, "Dispose");
}

TEST(ThermoStandin, InstrumentSelectionChoosesTheStream) {
  TempDir dir;
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(small_dia());
  // The device type is left at its default, which reads back as kDeviceAnalog below.
  karvost::testing::ThermoFixtureDevice pump;
  pump.instrument.model = "Pump";
  pump.times = {0.0, 0.5, 1.0};
  pump.values = {210.0, 212.5, 215.0};
  run.other_devices.push_back(pump);
  write_thermo_fixture(dir / "run.raw", run);
  hv::NetObject raw = open_raw(dir / "run.raw");

  // Nothing is read before a stream is selected.
  auto none = error_of([&] { get(raw, "RunHeader"); });
  EXPECT_TRUE(none.is_a("System.InvalidOperationException")) << none.type_name();
  // The MS device and the pump.
  EXPECT_EQ(get(raw, "InstrumentCount").as_int64(), 2);
  // This index counts from 0, so 1 is the second device, unlike the index of SelectInstrument,
  // which starts at 1.
  EXPECT_EQ(call(raw, "GetInstrumentType", {1}).as_int64(), kDeviceAnalog);

  struct Case {
    int device;
    int index;
    std::int64_t last_spectrum;  // -1: the selection is refused
    const char* model;
  };
  // Two valid selections, then three refused ones: a second analog device that is not there, a
  // device type the file lacks, and index 0. For the pump, the last spectrum is its number of
  // points, 3.
  for (const Case& c : {Case{kDeviceMs, 1, 8, "Orbitrap Exploris 480"}, Case{kDeviceAnalog, 1, 3, "Pump"},
                        Case{kDeviceAnalog, 2, -1, ""}, Case{3, 1, -1, ""}, Case{kDeviceMs, 0, -1, ""}}) {
    SCOPED_TRACE(std::to_string(c.device) + "/" + std::to_string(c.index));
    if (c.last_spectrum < 0) {
      auto e = error_of([&] { call(raw, "SelectInstrument", {c.device, c.index}); });
      EXPECT_TRUE(e.is_a("System.ArgumentException")) << e.type_name();
      continue;
    }
    // The cases share one raw-data object, so the second selection must replace the first in the
    // header, the instrument data and SelectedInstrument.
    call(raw, "SelectInstrument", {c.device, c.index});
    EXPECT_EQ(get(get(raw, "RunHeader").as_object(), "LastSpectrum").as_int64(), c.last_spectrum);
    EXPECT_EQ(get(call(raw, "GetInstrumentData").as_object(), "Model").as_string(), c.model);
    hv::NetObject selected = get(raw, "SelectedInstrument").as_object();
    EXPECT_EQ(get(selected, "DeviceType").as_int64(), c.device);
    EXPECT_EQ(get(selected, "InstrumentIndex").as_int64(), c.index);
  }
  call(raw, "Dispose");
}

TEST(ThermoStandin, FileRecordsAndLogsReadBackAsWritten) {
  TempDir dir;
  ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(small_dia());
  run.sample.sample_name = "HeLa 200 ng";
  run.sample.user_text = {"a", "b"};
  run.file_header.creation_date = {2023, 6, 30, 23, 59, 58, 123};
  // Two entries, at times 0.0 and 0.2, whose modes differ so that a lookup shows which entry it
  // found.
  run.status_log = {{0.0, {"Pressure:", "Mode:"}, {"250.5", "on"}}, {0.2, {"Pressure:", "Mode:"}, {"251.0", "off"}}};
  run.tune_data = {{0.0, {"Spray Voltage:"}, {"2000"}}};
  run.error_log = {{0.15, "Vacuum low"}};
  write_thermo_fixture(dir / "run.raw", run);
  hv::NetObject raw = open_ms(dir / "run.raw");

  hv::NetObject sample = get(raw, "SampleInformation").as_object();
  EXPECT_EQ(get(sample, "SampleName").as_string(), "HeLa 200 ng");
  // The name alone, without the directory the file was opened from.
  EXPECT_EQ(get(sample, "RawFileName").as_string(), "run.raw");
  EXPECT_EQ(get(sample, "UserText").as_string_vector(), (std::vector<std::string>{"a", "b"}));
  auto date = host().read_datetime(get(get(raw, "FileHeader").as_object(), "CreationDate").as_object());
  EXPECT_EQ(date.year, 2023);
  EXPECT_EQ(date.second, 58);
  EXPECT_EQ(date.millisecond, 123);

  // The status-log entry in force at a time: the last one at or before it.
  for (auto [rt, mode] : {std::pair{-1.0, "on"}, {0.1, "on"}, {0.2, "off"}, {5.0, "off"}}) {
    // A time before the first entry, here -1.0, gives the first entry instead of an error. At 0.2
    // exactly the second entry already applies.
    hv::NetObject entry = call(raw, "GetStatusLogForRetentionTime", {rt}).as_object();
    EXPECT_EQ(get(entry, "Values").as_string_vector()[1], mode) << rt;
  }
  EXPECT_EQ(call(raw, "GetStatusLogEntriesCount").as_int64(), 2);
  EXPECT_EQ(get(call(raw, "GetTuneData", {0}).as_object(), "Values").as_string_vector(),
            std::vector<std::string>{"2000"});
  EXPECT_EQ(get(call(raw, "GetErrorLogItem", {0}).as_object(), "Message").as_string(), "Vacuum low");
  // An index past the last entry gives null, not an exception.
  EXPECT_TRUE(call(raw, "GetErrorLogItem", {1}).is_null());
  hv::NetObject ex = get(raw, "RunHeaderEx").as_object();
  EXPECT_EQ(get(ex, "StatusLogCount").as_int64(), 2);
  EXPECT_EQ(get(ex, "ErrorLogCount").as_int64(), 1);
  EXPECT_EQ(get(ex, "TuneDataCount").as_int64(), 1);
  call(raw, "Dispose");
}

TEST(ThermoFixtureWriter, RefusesScansWhoseArraysDisagree) {
  TempDir dir;
  struct Case {
    const char* what;
    // Changes one scan in place so that its arrays no longer match.
    std::function<void(karvost::testing::ThermoFixtureScan&)> spoil;
  };
  // Each entry breaks one rule of the writer: one intensity too few, a single charge or a single
  // flag for a scan with more peaks, and profile masses without matching intensities.
  const Case cases[] = {
      {"intensities", [](auto& s) { s.intensities.pop_back(); }},
      {"charges", [](auto& s) { s.charges = {1.0}; }},
      {"flags", [](auto& s) { s.flags = {0}; }},
      {"profile",
       [](auto& s) {
         s.profile_masses = {1.0, 2.0};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new run for each case, so that damage from an earlier case cannot cause the exception.
    ThermoFixtureRun run = karvost::testing::make_thermo_dia_run(small_dia());
    c.spoil(run.scans[0]);
    // The fixture writer is C++ code, so the error is a std::runtime_error and error_of is not
    // used here.
    EXPECT_THROW(write_thermo_fixture(dir / "bad.raw", run), std::runtime_error);
  }
}
