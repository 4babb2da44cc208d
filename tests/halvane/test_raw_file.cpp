// Opening and reading Thermo raw files through the bridge (RawFile and
// RawFileAccess over the stand-in vendor assemblies): scan bounds, the
// centroid/profile choice, trailer values, bad files, the vendor's error
// state, stream selection and the release of the file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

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

// Scan 1: a centroid MS1 scan; scan 2: a profile MS2 scan that also holds a
// centroid stream; then `extra` centroid MS1 scans. Numbering starts at
// `first_scan`.
ThermoFixtureRun two_kinds_run(std::int64_t first_scan = 1, int extra = 0) {
  // Scans are numbered by their place in this list, counting up from first_scan. With first_scan 3
  // and extra 2 the four scans become 3, 4, 5 and 6.
  ThermoFixtureRun run;
  run.first_scan = first_scan;
  ThermoFixtureScan ms1;
  ms1.rt_minutes = 1.0;
  ms1.masses = {300.5, 410.25, 520.125};
  ms1.intensities = {10.0, 30.0, 20.0};
  // Two of these charges are not zero on purpose: reading this scan is expected to give zeros, so
  // a reader that passed the stored charges on would be noticed.
  ms1.charges = {1.0, 2.0, 0.0};
  ms1.trailer = {{"Charge State:", "0"}, {"FT Resolution:", "120000"}};
  run.scans.push_back(ms1);

  ThermoFixtureScan ms2;
  ms2.rt_minutes = 1.01;
  ms2.ms_order = 2;
  ms2.reactions = {{.precursor_mass = 512.5, .isolation_width = 25.0, .collision_energy = 27.0}};
  ms2.centroid = false;
  ms2.masses = {201.0, 305.5};
  ms2.intensities = {7.0, 9.0};
  ms2.charges = {1.0, 3.0};
  // Six profile points stand against two centroids, so the array length alone tells which of the
  // two data sets a read returned.
  ms2.profile_masses = {200.99, 201.0, 201.01, 305.49, 305.5, 305.51};
  ms2.profile_intensities = {1.0, 7.0, 1.5, 2.0, 9.0, 2.5};
  ms2.trailer = {{"Charge State:", "2"}, {"FT Resolution:", "30000"}};
  run.scans.push_back(ms2);

  // The copies sit at 1.25, 1.5 and so on, after the MS2 scan at 1.01, which keeps the retention
  // times ascending. Tests compare these times with plain equality.
  for (int i = 0; i < extra; ++i) {
    ThermoFixtureScan s = ms1;
    s.rt_minutes = 1.25 + 0.25 * i;  // exact in binary
    run.scans.push_back(s);
  }
  return run;
}

// The name can be changed so that one test can keep several fixtures side by side in the same
// directory.
fs::path write(const TempDir& dir, const ThermoFixtureRun& run, const std::string& name = "run.raw") {
  fs::path path = dir / name;
  karvost::testing::write_thermo_fixture(path, run);
  return path;
}

// How many of this process's file descriptors point at the file.
int open_descriptors_of(const fs::path& file) {
  int n = 0;
  // The links under /proc/self/fd hold resolved paths, so the file's path must be resolved as well
  // or a temporary directory behind a symbolic link would never match. fs::canonical throws for a
  // missing path, so the file has to exist when this is called.
  fs::path target = fs::canonical(file);
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form keeps a descriptor that cannot be read from throwing; such an entry is
    // left out of the count.
    fs::path link = fs::read_symlink(fd.path(), ec);
    if (!ec && link == target) ++n;
  }
  return n;
}

}  // namespace

TEST(RawFile, ScanNumbersAreCheckedAgainstTheRunHeaderBounds) {
  TempDir dir;
  // Starting at 3 separates the scan number from the list position: two base scans and two extra
  // ones give the range 3 to 6.
  hv::RawFile raw(write(dir, two_kinds_run(/*first_scan=*/3, /*extra=*/2)));
  EXPECT_EQ(raw.first_scan(), 3);
  EXPECT_EQ(raw.last_scan(), 6);
  EXPECT_EQ(raw.number_of_scans(), 4);
  struct Case {
    std::int64_t scan;
    std::string error;  // empty: accepted
  };
  // Both ends of the range, the first number beyond each end, and a negative number. A refused
  // number comes before accepted ones, so the same object must stay usable after an error.
  for (const Case& c : std::vector<Case>{
           {2, "The scan number 2 is out of bounds. Valid range 3 - 6."},
           {3, ""},
           {6, ""},
           {7, "The scan number 7 is out of bounds. Valid range 3 - 6."},
           {-1, "The scan number -1 is out of bounds. Valid range 3 - 6."},
       }) {
    SCOPED_TRACE(c.scan);
    if (c.error.empty()) {
      EXPECT_FALSE(raw.get_scan_from_scan_number(c.scan).masses.empty());
    } else {
      // The call is made twice, once to check the exception type and once to check its exact text.
      EXPECT_THROW(raw.get_scan_from_scan_number(c.scan), karvost::ValueError);
      EXPECT_EQ(error_of([&] { raw.get_scan_from_scan_number(c.scan); }), c.error);
    }
  }
}

TEST(RawFile, TheCentroidChoiceSelectsTheStoredDataOrTheCentroidStream) {
  TempDir dir;
  ThermoFixtureRun run = two_kinds_run();
  hv::RawFile raw(write(dir, run));
  // Both references point into run.scans, so run must not gain or lose scans while the table below
  // is in use.
  const ThermoFixtureScan& centroid_scan = run.scans[0];
  const ThermoFixtureScan& profile_scan = run.scans[1];
  struct Case {
    std::int64_t scan;
    std::optional<bool> centroid;
    std::vector<double> masses, intensities, charges;  // empty masses: the error
  };
  // The lengths match the three stored centroids of scan 1 and the six profile points of scan 2.
  // Only the centroid stream of scan 2 is expected to bring real charges.
  const std::vector<double> no_charges3(3, 0.0), no_charges6(6, 0.0);
  for (const Case& c : std::vector<Case>{
           // A centroid scan as stored, charges 0, with the choice absent or true.
           {1, std::nullopt, centroid_scan.masses, centroid_scan.intensities, no_charges3},
           {1, true, centroid_scan.masses, centroid_scan.intensities, no_charges3},
           {1, false, {}, {}, {}},
           // A profile scan: its profile points unless centroids are asked for.
           {2, std::nullopt, profile_scan.profile_masses, profile_scan.profile_intensities, no_charges6},
           {2, false, profile_scan.profile_masses, profile_scan.profile_intensities, no_charges6},
           {2, true, profile_scan.masses, profile_scan.intensities, profile_scan.charges},
       }) {
    SCOPED_TRACE(testing::Message() << "scan " << c.scan << " centroid "
                                    << (c.centroid ? (*c.centroid ? "true" : "false") : "none"));
    // Each case runs once without statistics and once with the record fetched beforehand; handing
    // them in must not change the result.
    for (bool pass_stats : {false, true}) {
      std::optional<hv::ScanStatistics> stats;
      if (pass_stats) stats = raw.get_scan_stats_for_scan_number(c.scan);
      // The pointer refers into the optional above, which lives until the end of this pass.
      const hv::ScanStatistics* given = stats ? &*stats : nullptr;
      // Empty masses mark the one combination that must fail: profile data asked of scan 1, which
      // holds centroids only.
      if (c.masses.empty()) {
        EXPECT_EQ(error_of([&] { raw.get_scan_from_scan_number(c.scan, c.centroid, given); }),
                  "No profile data available for the scans");
        continue;
      }
      hv::ScanArrays got = raw.get_scan_from_scan_number(c.scan, c.centroid, given);
      EXPECT_EQ(got.masses, c.masses);
      EXPECT_EQ(got.intensities, c.intensities);
      EXPECT_EQ(got.charges, c.charges);
    }
  }
}

TEST(RawFile, TrailerValuesStandAtTheLabelsPosition) {
  TempDir dir;
  hv::RawFile raw(write(dir, two_kinds_run()));
  // The resolution differs between the two scans, so a trailer taken from the wrong scan would
  // show.
  for (auto [scan, resolution] : std::vector<std::pair<int, std::string>>{{1, "120000"}, {2, "30000"}}) {
    hv::LogEntry trailer = raw.get_trailer_extra_information(scan);
    auto labels = trailer.labels();
    auto values = trailer.values();
    // These checks stop the test on failure, because values[1] below is only valid when both
    // entries are there.
    ASSERT_EQ(labels, (std::vector<std::string>{"Charge State:", "FT Resolution:"}));
    ASSERT_EQ(values.size(), labels.size());
    EXPECT_EQ(values[1], resolution);
    EXPECT_EQ(trailer.length(), 2);
  }
}

TEST(RawFile, FilesThatCannotBeReadFailWithClearErrors) {
  TempDir dir;
  fs::path good = write(dir, two_kinds_run(), "good.raw");
  std::string bytes = karvost::testing::read_file(good);

  fs::path folder = dir / "run.d";
  fs::create_directories(folder);
  fs::path wrong_magic = dir / "wrong_magic.raw";
  // The replacement text is 12 characters long and takes the place of the first 12 bytes, so the
  // file keeps its length and everything after them. The temporary stream closes at the end of the
  // statement, so the bytes are on disk before the file is opened.
  std::ofstream(wrong_magic, std::ios::binary) << "NOTARAWFILE!" << bytes.substr(12);
  fs::path truncated = dir / "truncated.raw";
  // The first half keeps the start of the file intact, which is why the expected error speaks of
  // truncation and not of a file that is no raw file.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  fs::path empty = dir / "empty.raw";
  // Opening the stream is what creates the file; nothing is written, so its size stays zero.
  std::ofstream(empty, std::ios::binary).flush();
  ThermoFixtureRun broken = two_kinds_run();
  // This fixture is complete, but it carries an error flag and a text. The text must appear after
  // the general "Raw file import failed." prefix.
  broken.open_error = true;
  broken.open_error_text = "The file is corrupt.";
  fs::path with_errors = write(dir, broken, "with_errors.raw");

  struct Case {
    fs::path path;
    bool not_found;       // FileNotFoundError, else RawFileError
    std::string message;  // the whole message, or its start for vendor texts
  };
  for (const Case& c : std::vector<Case>{
           {dir / "absent.raw", true, "No raw file with path \"" + (dir / "absent.raw").string() + "\" found."},
           {folder, true, "No raw file with path \"" + folder.string() + "\" found."},
           {wrong_magic, false, "Raw file import failed. The file \"" + wrong_magic.string() + "\" is not a raw file"},
           {truncated, false, "Raw file import failed. The raw file \"" + truncated.string() + "\" is truncated."},
           {empty, false, "Raw file import failed. The file \"" + empty.string() + "\" is not a raw file"},
           // Opened by the vendor, but with its error state set.
           {with_errors, false, "Raw file import failed. The file is corrupt."},
       }) {
    SCOPED_TRACE(c.path.filename().string());
    try {
      hv::RawFile raw(c.path);
      // ADD_FAILURE records the failure without leaving the loop, so the remaining files are still
      // tried.
      ADD_FAILURE() << "opened";
    } catch (const karvost::FileNotFoundError& e) {
      // The handler that ran shows which type was thrown, and the flag says whether it was the
      // right one. An exception of another type leaves the test body and fails the test.
      EXPECT_TRUE(c.not_found);
      EXPECT_EQ(e.what(), c.message);
    } catch (const karvost::vyx::thermo::RawFileError& e) {
      EXPECT_FALSE(c.not_found);
      // Only the start is compared, so text may follow the expected part; the full message is
      // printed on a mismatch.
      EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
    }
    // Nothing is left open, not even of a file the vendor opened.
    if (fs::is_regular_file(c.path)) {
      // The absent path and the folder are skipped by the check above; resolving the absent one in
      // open_descriptors_of would throw.
      EXPECT_EQ(open_descriptors_of(c.path), 0);
    }
  }
}

TEST(RawFile, TheFileIsReleasedWhenTheRawFileGoes) {
  TempDir dir;
  fs::path path = write(dir, two_kinds_run());
  {
    hv::RawFile raw(path);
    // A scan is read first, so the count of one descriptor holds for a file in use and not only
    // for one just opened.
    raw.get_scan_from_scan_number(1);
    EXPECT_EQ(open_descriptors_of(path), 1);
    EXPECT_TRUE(raw.raw_file_access().is_open());
  }
  EXPECT_EQ(open_descriptors_of(path), 0);
  // Linux also lets an open file be removed, so it is the descriptor count before this line that
  // shows the release.
  EXPECT_TRUE(fs::remove(path));

  // An explicit dispose releases it at once, and a second one does nothing.
  path = write(dir, two_kinds_run(), "again.raw");
  // The access object is used here without a RawFile around it, so the release depends on dispose
  // alone. Its destructor still runs later, on an object already disposed twice.
  hv::RawFileAccess access(path.string());
  access.dispose();
  EXPECT_EQ(open_descriptors_of(path), 0);
  EXPECT_NO_THROW(access.dispose());
}

TEST(RawFileAccess, SelectingAnotherStreamForgetsTheStreamsCachedRecords) {
  TempDir dir;
  // Two base scans and three extra ones give five spectra, while the analog trace below has three
  // points. The different counts reveal which stream a run header belongs to.
  ThermoFixtureRun run = two_kinds_run(1, 3);
  karvost::testing::ThermoFixtureDevice pump;
  pump.device = 2;  // analog
  pump.times = {0.5, 1.0, 1.5};
  pump.values = {100.0, 120.0, 110.0};
  run.other_devices.push_back(pump);
  hv::RawFileAccess access(write(dir, run).string());

  access.select_instrument(hv::Device::MS, 1);
  // Reading the header here matters for the next step: it gives the access object a record to
  // keep, which the following selection has to drop. A stale one would still report 5 instead of
  // 3.
  EXPECT_EQ(access.run_header().last_spectrum(), 5);
  EXPECT_EQ(access.selected_instrument().device_type(), hv::Device::MS);
  access.select_instrument(hv::Device::Analog, 1);
  EXPECT_EQ(access.run_header().last_spectrum(), 3);
  EXPECT_EQ(access.selected_instrument().device_type(), hv::Device::Analog);
  EXPECT_EQ(access.selected_instrument().to_string(), "InstrumentSelection(1, Device.Analog)");
  // Going back to the first stream must fetch its records anew, too.
  access.select_instrument(hv::Device::MS, 1);
  EXPECT_EQ(access.run_header().last_spectrum(), 5);
}

TEST(RawFileAccess, AnAccessObjectWithoutAFileRefusesEveryUse) {
  // Construction without a path succeeds; the errors come with the first use.
  hv::RawFileAccess access(std::nullopt);
  EXPECT_THROW(access.file_name(), hv::CoreError);
  EXPECT_EQ(error_of([&] { access.run_header(); }), "This object was not initialized properly.");
  EXPECT_EQ(error_of([&] { access.get_scan_events(1, 2); }), "This object was not initialized properly.");
  // Dispose is the exception to the refusal, so cleanup code need not ask whether a file was ever
  // opened.
  EXPECT_NO_THROW(access.dispose());
}

TEST(RawFile, RetentionTimesAndScansOfOneOrder) {
  TempDir dir;
  hv::RawFile raw(write(dir, two_kinds_run(1, 2)));
  // The last of the four scans is the second extra one, at 1.25 + 0.25 = 1.5 minutes.
  EXPECT_EQ(raw.total_time_min(), 1.5);
  // Both ends are accepted, and the range starts at 0 although the first scan is only at 1.0.
  EXPECT_NO_THROW(raw.check_retention_time(0.0));
  EXPECT_NO_THROW(raw.check_retention_time(1.5));
  EXPECT_EQ(error_of([&] { raw.check_retention_time(-0.5); }),
            "The retention time -0.5 is out of bounds. Valid range 0 - 1.5.");
  EXPECT_EQ(error_of([&] { raw.check_retention_time(1.75); }),
            "The retention time 1.75 is out of bounds. Valid range 0 - 1.5.");
  // Scan 2 is the only MS2 scan, so the MS1 numbers have a gap: 1, 3, 4. Numbers and times are
  // parallel lists.
  auto [ms1_scans, ms1_times] = raw.scans_of_order(hv::MsOrderType::Ms);
  EXPECT_EQ(ms1_scans, (std::vector<std::int64_t>{1, 3, 4}));
  EXPECT_EQ(ms1_times, (std::vector<double>{1.0, 1.25, 1.5}));
  auto [ms2_scans, ms2_times] = raw.scans_of_order(hv::MsOrderType::Ms2);
  EXPECT_EQ(ms2_scans, (std::vector<std::int64_t>{2}));
  // The time 1.011 lies 0.001 after scan 2 at 1.01 and 0.239 before scan 3 at 1.25, so a time that
  // hits no scan exactly still resolves.
  EXPECT_EQ(raw.get_scan_number_from_retention_time(1.011), 2);
  EXPECT_EQ(raw.to_string(), "RawFile(" + (dir / "run.raw").string() + ")");
}
