// Reading timsTOF ".d" folders: tables, frame records, axes and the
// quadrupole layout, over folders written by the synthetic writer.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/bruker_d_writer.h"
#include "support/temp_dir.h"
#include "test_bruker_support.h"
#include "vyx/parsers/bruker_parser.h"
#include "vyx/parsers/bruker_reader.h"

namespace fs = std::filesystem;
namespace klog = karvost::log;
using karvost::testing::BrukerDSpec;
using karvost::testing::error_of;
using karvost::testing::planted_pushes;
using karvost::testing::scan_max_index_of;
using karvost::testing::synthetic_dia_spec;
using karvost::testing::TempDir;
using namespace karvost::vyx;

namespace {

// Every push of the decoded arrays holds exactly the planted peaks (of
// every frame but `missing_frame`, whose pushes are empty).
void expect_planted(const BrukerDSpec& spec, const BrukerPeaks& peaks, std::int64_t missing_frame = -1) {
  // The number of scan positions in a frame. Pushes are numbered frame by frame, so this is also
  // the stride from one frame to the next.
  const std::int64_t smi = scan_max_index_of(spec);
  auto want = planted_pushes(spec);
  // The default of -1 matches no frame, as frames count from 0. Erasing a frame's keys makes the
  // loop below expect empty pushes for it.
  std::erase_if(want, [&](const auto& entry) { return entry.first.first == missing_frame; });
  const auto n_frames = static_cast<std::int64_t>(spec.frames.size()) + 1;
  // One offset per push and a closing one, the zeroth frame included: six frames with 21 scan
  // positions give 7 * 21 + 1 = 148. These checks come before the loop because it indexes by the
  // sizes they establish. A failed one leaves this helper, not the calling test.
  ASSERT_EQ(peaks.push_indptr.size(), static_cast<std::size_t>(n_frames * smi + 1));
  ASSERT_EQ(peaks.push_indptr.front(), 0);
  ASSERT_EQ(static_cast<std::size_t>(peaks.push_indptr.back()), peaks.tof_indices.size());
  for (std::int64_t f = 0; f < n_frames; ++f)
    for (std::int64_t s = 0; s < smi; ++s) {
      const auto p = static_cast<std::size_t>(f * smi + s);
      std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
      for (auto k = peaks.push_indptr[p]; k < peaks.push_indptr[p + 1]; ++k)
        got.emplace_back(peaks.tof_indices[static_cast<std::size_t>(k)], peaks.intensities[static_cast<std::size_t>(k)]);
      // A push without a key must be empty, so a peak decoded into the wrong push fails twice:
      // where it is missing and where it turned up.
      auto it = want.find({f, static_cast<std::uint32_t>(s)});
      EXPECT_EQ(got, it == want.end() ? decltype(got){} : it->second) << "frame " << f << " scan " << s;
    }
}

// Goes from the tables straight to the frame records without building a TimsParser, so that
// decoding is tested apart from the parser's axes and window checks.
BrukerPeaks read_peaks(const fs::path& folder) {
  auto sql = read_bruker_sql(folder);
  return read_bruker_binary(sql.frames, folder, 2);
}

}  // namespace

// Opens a written folder through the parser and walks the planted pushes beside the spectra. The
// values are compared as floats for equality, so the formulas of the synthetic axes have to round
// to the same floats as the parser's own.
TEST(BrukerReader, PlantedPeaksReadBackWithTheirMzMobilityFrameAndIntensity) {
  TempDir tmp;
  const fs::path folder = tmp / "run.d";
  BrukerDSpec spec = synthetic_dia_spec(3);
  karvost::testing::write_bruker_d(folder, spec);

  TimsParser parser(folder);
  const std::int64_t smi = scan_max_index_of(spec);
  ASSERT_EQ(parser.scan_max_index(), smi);
  expect_planted(spec, parser.peaks());

  const auto want = planted_pushes(spec);
  // A push without peaks gets no spectrum. Ids therefore run without gaps over the non-empty
  // pushes, which is why a plain counter can follow the walk through the map.
  ASSERT_EQ(parser.n_spectra(), static_cast<std::int64_t>(want.size()));
  std::int64_t scan_id = 0;
  for (const auto& [push, peaks] : want) {  // push order: frame, then scan
    const auto [frame, scan] = push;
    Spectrum s = parser.get_spectrum(scan_id);
    EXPECT_EQ(s.scan_id(), scan_id);
    // The spec holds frame 1 at position 0, hence the subtraction.
    EXPECT_EQ(s.rt(), spec.frames[static_cast<std::size_t>(frame - 1)].time);
    EXPECT_EQ(s.scan_index(), static_cast<std::int64_t>(scan));
    ASSERT_EQ(s.length(), peaks.size()) << "frame " << frame << " scan " << scan;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      EXPECT_EQ(s.mzs()[k], static_cast<float>(karvost::testing::synthetic_mz(spec.meta_data, peaks[k].first)));
      EXPECT_EQ(s.ints()[k], static_cast<float>(peaks[k].second));
    }
    const float mobility = static_cast<float>(karvost::testing::synthetic_mobility(spec.meta_data, smi, scan));
    EXPECT_EQ(parser.mobilities()[scan], mobility);
    const bool isolated = s.level() == 2;
    // A precursor is present exactly at level 2. The assertion ends the test before an empty
    // optional could be dereferenced below.
    ASSERT_EQ(s.precursor().has_value(), isolated);
    if (isolated) {
      EXPECT_EQ(s.precursor()->mobility, static_cast<double>(mobility));
      EXPECT_LE(s.precursor()->lower_mz, s.precursor()->mz);
    }
    ++scan_id;
  }
  // The zeroth frame: no peaks, time 0.
  EXPECT_EQ(parser.rts().front(), 0.0);
  // This offset closes the last push of the zeroth frame; 0 here means that none of its pushes
  // holds a peak.
  EXPECT_EQ(parser.push_indptr()[static_cast<std::size_t>(smi)], 0);
}

// Two cycles give six frames, of which 2, 3, 5 and 6 are fragment frames. With the added zeroth
// row, the row number of the frames table equals the frame id.
TEST(BrukerReader, TablesGetAZerothFrameAndTheJoinedWindows) {
  TempDir tmp;
  const fs::path folder = tmp / "run.d";
  BrukerDSpec spec = synthetic_dia_spec(2);
  karvost::testing::write_bruker_d(folder, spec);

  BrukerSql sql = read_bruker_sql(folder);
  EXPECT_EQ(sql.acquisition_mode, "diaPASEF");
  EXPECT_FALSE(sql.precursors.has_value());
  ASSERT_EQ(sql.frames.num_rows(), spec.frames.size() + 1);
  EXPECT_FALSE(sql.frames.has_column("Polarity"));
  auto ids = bruker_int_column(sql.frames, "Id", "Frames");
  auto peaks = bruker_int_column(sql.frames, "NumPeaks", "Frames");
  auto scans = bruker_int_column(sql.frames, "NumScans", "Frames");
  auto tims = bruker_int_column(sql.frames, "TimsId", "Frames");
  EXPECT_EQ(ids[0], 0);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(peaks[0], 0);
  EXPECT_EQ(bruker_float_column(sql.frames, "Time", "Frames")[0], 0.0);
  EXPECT_EQ(scans[0], scans[1]);  // copied from the first frame
  EXPECT_EQ(tims[0], tims[1]);

  // Two windows per fragment frame, in the order of the info rows and of
  // each group's windows.
  const auto& f = sql.fragment_frames;
  // The window group arrives under the name Precursor: the values 1, 1, 2, 2 checked below are the
  // groups of frames 2 and 3, once for each of their windows.
  EXPECT_TRUE(f.has_column("Precursor"));
  EXPECT_FALSE(f.has_column("WindowGroup"));
  EXPECT_EQ(bruker_int_column(f, "Frame", "f"), (std::vector<std::int64_t>{2, 2, 3, 3, 5, 5, 6, 6}));
  EXPECT_EQ(bruker_int_column(f, "Precursor", "f"), (std::vector<std::int64_t>{1, 1, 2, 2, 1, 1, 2, 2}));
  EXPECT_EQ(bruker_int_column(f, "ScanNumBegin", "f"), (std::vector<std::int64_t>{2, 10, 3, 11, 2, 10, 3, 11}));

  // The first two fields are passed to the reader, the last two say what must come back. A kept
  // polarity is the integer 1 or the text "+", so the case also picks the type in which the column
  // is read.
  struct PolarityCase {
    bool drop, to_int;
    bool present, is_int;
  };
  for (auto c : {PolarityCase{false, true, true, true}, PolarityCase{false, false, true, false}}) {
    BrukerSql with = read_bruker_sql(folder, true, c.drop, c.to_int);
    ASSERT_EQ(with.frames.has_column("Polarity"), c.present);
    if (c.is_int)
      EXPECT_EQ(with.frames.values<std::int32_t>("Polarity")[1], 1);
    else
      EXPECT_EQ(with.frames.values<std::string>("Polarity")[1], "+");
  }
}

// The folder exists but holds no database. SQLite creates a missing file when it is opened with
// the default flags, so besides the two errors the test checks that nothing was left behind.
TEST(BrukerReader, AMissingDatabaseIsAnErrorAndIsNotCreated) {
  TempDir tmp;
  const fs::path folder = tmp / "empty.d";
  fs::create_directories(folder);
  EXPECT_THROW(read_bruker_sql(folder), karvost::FileNotFoundError);
  EXPECT_THROW(read_bruker_meta_data(folder), karvost::FileNotFoundError);
  EXPECT_FALSE(fs::exists(folder / ANALYSIS_TDF));
}

// The whole file as raw bytes, for comparing a database before and after it is read. A file that
// cannot be opened gives an empty string.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BrukerReader, AnUnreadableOrIncompleteDatabaseIsAnErrorNamingTheFaultAndIsLeftAsItWas) {
  // Drops one table of a written folder's database.
  auto drop = [](const fs::path& folder, const char* table) {
    sqlite3* db = nullptr;
    // A failed assertion returns from this lambda alone; the test then goes on with an undamaged
    // database and fails at the expected errors.
    ASSERT_EQ(sqlite3_open((folder / ANALYSIS_TDF).c_str(), &db), SQLITE_OK);
    const std::string sql = std::string("DROP TABLE \"") + table + "\"";
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // Closed before the caller takes its copy of the bytes, so that no pending change or journal
    // of this connection is counted against the readers.
    sqlite3_close(db);
  };
  // An empty sql_error means that the tables stay readable despite the damage; only the metadata
  // reader and the parser are then expected to fail.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string sql_error;   // from read_bruker_sql, after the database path
    std::string meta_error;  // from read_bruker_meta_data; empty: it reads
  };
  // SQLite takes a file of zero bytes for a database without tables, so each reader fails at the
  // first table it asks for. The text file is refused as a whole, with one message for both. A
  // dropped table hurts just the reader that needs it.
  const std::vector<Case> cases = {
      {"text that is no database",
       [](const fs::path& d) { std::ofstream(d / ANALYSIS_TDF, std::ios::trunc) << std::string(3000, 'x'); },
       "file is not a database", "file is not a database"},
      {"an empty file", [](const fs::path& d) { std::ofstream(d / ANALYSIS_TDF, std::ios::trunc); },
       "no such table: Frames", "no such table: GlobalMetaData"},
      {"no Frames table", [&](const fs::path& d) { drop(d, "Frames"); }, "no such table: Frames", ""},
      {"no DIA windows table", [&](const fs::path& d) { drop(d, "DiaFrameMsMsWindows"); },
       "no such table: DiaFrameMsMsWindows", ""},
      {"no metadata table", [&](const fs::path& d) { drop(d, "GlobalMetaData"); }, "",
       "no such table: GlobalMetaData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "run.d";
    karvost::testing::write_bruker_d(folder, synthetic_dia_spec(3));
    c.damage(folder);
    // Taken after the damage, so the comparison at the end covers only what the readers did.
    const std::string before = file_bytes(folder / ANALYSIS_TDF);
    const std::string prefix = (folder / ANALYSIS_TDF).string() + ": ";
    // Compares the whole message, starting with the database path. An exception of another type is
    // not caught here and fails the test by leaving it.
    auto expect_value_error = [&](const std::function<void()>& f, const std::string& text) {
      try {
        f();
        ADD_FAILURE() << "no error, expected: " << text;
      } catch (const karvost::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), prefix + text);
      }
    };
    if (!c.sql_error.empty()) expect_value_error([&] { read_bruker_sql(folder); }, c.sql_error);
    if (!c.meta_error.empty())
      expect_value_error([&] { read_bruker_meta_data(folder); }, c.meta_error);
    else
      EXPECT_EQ(read_bruker_meta_data(folder).at("TimsCompressionType"), "2");
    // The parser reads the tables, then the metadata, and lets the first
    // error through unchanged.
    {
      klog::CaptureScope capture(klog::Level::WARNING);
      // An empty file breaks both readers, and the parser must then report Frames, the table
      // error. Only the case without a metadata table has no sql_error, and there the metadata
      // error is the first one met.
      expect_value_error([&] { TimsParser parser(folder); }, c.sql_error.empty() ? c.meta_error : c.sql_error);
    }
    // Opened read-only: the file is untouched and no journal appears.
    EXPECT_EQ(file_bytes(folder / ANALYSIS_TDF), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order, so the names are sorted before they are compared. A
    // journal left beside the database would make the list longer than the two expected files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ANALYSIS_TDF, ANALYSIS_TDF_BIN}));
  }
}

// Each case changes a two-cycle spec before it is written. The expected pushes are worked out from
// the changed spec, so the files and the expectation follow the same change.
TEST(BrukerReader, FrameRecordEdgeCasesDecodeExactly) {
  struct Case {
    const char* name;
    std::function<void(BrukerDSpec&)> change;
  };
  // The last case sits in the far corner of both axes: scan 19 of 0 to 19 and TOF index 2000 of 0
  // to 2000.
  const std::vector<Case> cases = {
      {"a frame without peaks", [](BrukerDSpec& s) { s.frames[1].peaks.clear(); }},
      {"a record of one scan holding every peak",
       [](BrukerDSpec& s) {
         // The two changes belong together: a record of one scan has room for scan 0 only, so the
         // peaks have to move there.
         for (auto& p : s.frames[2].peaks) p.scan = 0;
         s.frames[2].record_scans = 1;
       }},
      {"intensities beyond 16 bits keep their low bits",
       [](BrukerDSpec& s) {
         s.frames[0].peaks[0].intensity = 70000;
         s.frames[3].peaks[2].intensity = 0xFFFFFFFFu;
       }},
      {"two peaks on one TOF index of a scan", [](BrukerDSpec& s) { s.frames[4].peaks.push_back(s.frames[4].peaks[0]); }},
      {"peaks on the last scan and TOF index",
       [](BrukerDSpec& s) { s.frames[5].peaks.push_back({19, 2000, 7}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    BrukerDSpec spec = synthetic_dia_spec(2);
    c.change(spec);
    karvost::testing::write_bruker_d(tmp / "run.d", spec);
    expect_planted(spec, read_peaks(tmp / "run.d"));
  }

  // The reader keeps the low 16 bits of each intensity word, checked here
  // against values worked out by hand rather than by the mask the expected
  // pushes above are built with: 70000 = 65536 + 4464, 0xFFFFFFFF -> 65535.
  TempDir tmp;
  BrukerDSpec spec = synthetic_dia_spec(2);
  // 65536 has none of its low 16 bits set. That peak must stay in its push with intensity 0
  // instead of being dropped.
  spec.frames[0].peaks = {{4, 300, 70000}, {4, 301, 0xFFFFFFFFu}, {4, 302, 65536}};
  karvost::testing::write_bruker_d(tmp / "run.d", spec);
  const BrukerPeaks peaks = read_peaks(tmp / "run.d");
  // With 21 scan positions to a frame this is push 1 * 21 + 4 = 25.
  const auto push = static_cast<std::size_t>(1 * scan_max_index_of(spec) + 4);  // frame 1, scan 4
  std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
  for (auto k = peaks.push_indptr[push]; k < peaks.push_indptr[push + 1]; ++k)
    got.emplace_back(peaks.tof_indices[static_cast<std::size_t>(k)], peaks.intensities[static_cast<std::size_t>(k)]);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{{300, 4464}, {301, 65535}, {302, 0}}));
}

// Each case spoils a three-cycle run in one way, either in the spec before it is written or in the
// files afterwards, and the parser's constructor must refuse it with a ValueError.
TEST(BrukerReader, BadFoldersFailWithAnErrorNamingTheFault) {
  using karvost::testing::BrukerFrameRecord;
  struct Case {
    const char* name;
    std::function<void(BrukerDSpec&)> change_spec;
    std::function<void(const fs::path&, const std::vector<BrukerFrameRecord>&)> change_files;
    std::string message;
  };
  auto none = [](BrukerDSpec&) {};
  auto no_files = [](const fs::path&, const std::vector<BrukerFrameRecord>&) {};
  // Some cases sit just past a limit: TOF index 2001 is the first beyond the axis of 0 to 2000.
  // Others break a relation: with frame 3 turned into MS1, the MS1 frames are 1, 3, 4 and 7, at
  // distances 2, 1 and 3, so no cycle length fits.
  const std::vector<Case> cases = {
      {"ddaPASEF",
       [](BrukerDSpec& s) {
         for (auto& f : s.frames)
           if (f.msms_type == 9) {
             // Type and window group change together on the fragment frames; the MS1 frames stay
             // as they are.
             f.msms_type = 8;
             f.window_group.reset();
           }
       },
       no_files, "Only DIA-PASEF data is supported"},
      {"noPASEF",
       [](BrukerDSpec& s) {
         for (auto& f : s.frames) {
           // With type 0 on each frame the run has no fragment frame left, and it is refused with
           // the same message as the case above.
           f.msms_type = 0;
           f.window_group.reset();
         }
       },
       no_files, "Only DIA-PASEF data is supported"},
      {"a NumScans no frame can have", [](BrukerDSpec& s) {
         // record_scans is held at 20 so that the written record stays an ordinary one and the
         // frames table alone carries the impossible number.
         s.frames[4].num_scans = 5000000000;
         s.frames[4].record_scans = 20;
       }, no_files,
       "Frame 5 has NumScans 5000000000, beyond 1048576 scans per frame"},
      {"compression type 1", [](BrukerDSpec& s) { s.meta_data["TimsCompressionType"] = "1"; }, no_files,
       "Compression type 1 is not supported."},
      {"compression type 3", [](BrukerDSpec& s) { s.meta_data["TimsCompressionType"] = "3"; }, no_files,
       "TimsCompressionType is not 1 or 2."},
      {"a truncated frame data file", none,
       [](const fs::path& d, const auto& records) {
         // Cuts the file in the middle of the record of frame 7. The expected message stops before
         // the sizes, which depend on how well the peaks compress.
         fs::resize_file(d / ANALYSIS_TDF_BIN, records[6].offset + records[6].size / 2);
       },
       "Frame 7: its record of "},
      {"a record holding more scans than NumScans",
       [](BrukerDSpec& s) { s.frames[2].record_scans = 25; }, no_files,
       "Frame 3: its record holds 25 scans, the frames table gives NumScans 20"},
      {"a TOF index beyond the m/z axis", [](BrukerDSpec& s) { s.frames[3].peaks.push_back({4, 2001, 9}); },
       no_files, "Frame 4 holds TOF index 2001, beyond the m/z axis of 2001 values"},
      {"a zero accumulation time", [](BrukerDSpec& s) { s.frames[1].accumulation_time = 0.0; }, no_files,
       "Frame 2 has AccumulationTime 0; it must be positive"},
      {"a window group without windows", [](BrukerDSpec& s) { s.frames[1].window_group = 7; }, no_files,
       "Window group 7 of frame 2 has no windows in DiaFrameMsMsWindows"},
      {"irregular MS1 spacing", [](BrukerDSpec& s) { s.frames[2].msms_type = 0; s.frames[2].window_group.reset(); },
       no_files, "No consistent subcycle length"},
      {"a window beyond the scans",
       [](BrukerDSpec& s) { s.windows[1].scan_end = 30; }, no_files, "lie outside 0 to 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "run.d";
    BrukerDSpec spec = synthetic_dia_spec(3);
    c.change_spec(spec);
    // The spec has to be changed before this call and the files after it. The returned records
    // tell the second step where each frame's data lies.
    auto records = karvost::testing::write_bruker_d(folder, spec);
    c.change_files(folder, records);
    klog::CaptureScope capture(klog::Level::WARNING);
    try {
      TimsParser parser(folder);
      ADD_FAILURE() << "no error";
    } catch (const karvost::ValueError& e) {
      // A search within the message, since the cases give only the part that names the fault.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Unlike a record cut off by the end of the file, which makes the parser throw, a complete record
// that does not decompress costs that frame its peaks and leaves the run usable.
TEST(BrukerReader, AFrameZstdCannotDecompressIsLoggedAndSkippedAndTheOthersKeepTheirPeaks) {
  using karvost::testing::BrukerFrameRecord;
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const BrukerFrameRecord&)> corrupt;
  };
  const std::vector<Case> cases = {
      {"damaged blocks", [](const fs::path& d, const BrukerFrameRecord& r) {
         karvost::testing::corrupt_bruker_payload(d, r);
       }},
      {"no zstd magic number", [](const fs::path& d, const BrukerFrameRecord& r) {
         // Opened for reading and writing, because opening for writing alone would empty the file.
         std::fstream file(d / ANALYSIS_TDF_BIN, std::ios::binary | std::ios::in | std::ios::out);
         // The compressed data starts 8 bytes into the record, and its first 4 bytes are the magic
         // number overwritten here.
         file.seekp(static_cast<std::streamoff>(r.offset + 8));
         file.write("JUNK", 4);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path folder = tmp / "run.d";
    BrukerDSpec spec = synthetic_dia_spec(3);
    auto records = karvost::testing::write_bruker_d(folder, spec);
    c.corrupt(folder, records[4]);  // frame 5
    klog::CaptureScope capture(klog::Level::ERROR);
    BrukerPeaks peaks = read_peaks(folder);
    // Frame 5 must keep its pushes, now empty. If they were left out, the offsets of the later
    // frames would shift and their peaks would be found in the wrong place.
    expect_planted(spec, peaks, 5);
    // One message for the whole frame, not one for each of its scans.
    EXPECT_EQ(capture.count(klog::Level::ERROR), 1u);
    EXPECT_TRUE(capture.contains(klog::Level::ERROR, "Error decompressing frame 5: "));
    // The whole run still opens.
    EXPECT_NO_THROW(TimsParser parser(folder));
  }
}

// Compares the lookup with a plain binary search over random data. The seed is fixed, so a failure
// can be repeated, and the amplifier must not change any result.
TEST(BrukerReader, IndptrLookupGivesTheLastTargetNotGreaterThanEachQuery) {
  std::mt19937_64 rng(7);
  for (std::int64_t amplifier : {1, 2, 5}) {
    // Ascending targets with runs of repeated values and large gaps.
    std::vector<std::int64_t> targets;
    std::int64_t v = 3;
    for (int i = 0; i < 300; ++i) {
      // About a quarter of the steps are forced to 0, which repeats the value before. Steps are
      // otherwise 0 to 3, and at each fiftieth target 0 to 199, for the large gaps.
      v += static_cast<std::int64_t>(rng() % 4 == 0 ? 0 : rng() % (i % 50 == 0 ? 200 : 4));
      targets.push_back(v);
    }
    // Queries run from 0 to 9 past the last target. As the targets start at 3 or more, both ends
    // are covered: queries below the first target give -1, those past the last give its index,
    // 299.
    const std::int64_t q = targets.back() + 10;
    // The masks are chained: mask1 has an entry for each query, mask2 only for the queries that
    // mask1 lets through.
    std::vector<std::uint8_t> mask1(static_cast<std::size_t>(q)), mask2;
    for (auto& m : mask1) m = rng() % 3 != 0;
    for (auto m : mask1)
      if (m) mask2.push_back(rng() % 2);

    auto plain = indptr_lookup(targets, q, std::nullopt, std::nullopt, amplifier);
    auto masked = indptr_lookup(targets, q, mask1, mask2, amplifier);
    std::vector<std::int64_t> kept;
    std::size_t j = 0;
    for (std::int64_t i = 0; i < q; ++i)
      if (mask1[static_cast<std::size_t>(i)] && mask2[j++]) kept.push_back(i);
    auto bisect = [&](std::int64_t x) {
      // For targets 3, 5, 5, 9 the query 5 finds the upper bound at position 3 and gives 2, the
      // last of the equal targets.
      return static_cast<std::int64_t>(std::upper_bound(targets.begin(), targets.end(), x) - targets.begin()) - 1;
    };
    ASSERT_EQ(plain.size(), static_cast<std::size_t>(q));
    for (std::int64_t i = 0; i < q; ++i) ASSERT_EQ(plain[static_cast<std::size_t>(i)], bisect(i)) << i;
    // The masked result is compact: entry k belongs to the k-th kept query, not to query k.
    ASSERT_EQ(masked.size(), kept.size());
    for (std::size_t k = 0; k < kept.size(); ++k) ASSERT_EQ(masked[k], bisect(kept[k])) << kept[k];
  }
  // Values that fall from 3 to 1 in the second array must be refused with an error instead of
  // giving wrong positions.
  EXPECT_THROW(indptr_lookup_values(std::vector<std::int64_t>{0, 1}, std::vector<std::int64_t>{3, 1}),
               karvost::ValueError);
}

// Checks three views of one quadrupole layout: segments over the peak list, the bounds of each
// push in a cycle, and the cycle as a four-dimensional array. A second run then has a cycle that
// spans two subcycles.
TEST(BrukerReader, QuadrupoleSegmentsDiaCycleAndQuadCycle) {
  TempDir tmp;
  const fs::path folder = tmp / "run.d";
  {
    BrukerDSpec spec = synthetic_dia_spec(3);
    karvost::testing::write_bruker_d(folder, spec);
    auto sql = read_bruker_sql(folder);
    auto peaks = read_bruker_binary(sql.frames, folder, 2);
    const std::int64_t smi = 21;
    const auto n_frames = static_cast<std::int64_t>(sql.frames.num_rows());

    QuadIndex quad = parse_quad_indptr(sql.frames, sql.fragment_frames, smi, n_frames, "diaPASEF",
                                       peaks.push_indptr.span());
    // Frame 3 (group 2): unisolated up to scan 3, window [3, 9), a gap
    // [9, 11), window [11, 19), then unisolated again.
    std::vector<std::int64_t> pushes{0, 2 * smi + 2, 2 * smi + 10, 2 * smi + 18, 3 * smi + 3, 3 * smi + 9,
                                     3 * smi + 11, 3 * smi + 19};
    // At least, not exactly, this many: the pushes listed end within frame 3, and later cycles add
    // more boundaries.
    ASSERT_GE(quad.boundaries.size(), pushes.size());
    for (std::size_t k = 0; k < pushes.size(); ++k)
      EXPECT_EQ(quad.boundaries[k], peaks.push_indptr[static_cast<std::size_t>(pushes[k])]) << k;
    // Segment k lies between boundaries k and k + 1, so eight boundaries give seven segments. The
    // windows of frame 2 touch at scan 10, which puts 1, 1 side by side, while the gap in frame 3
    // shows as a 0 between two 2s.
    const std::vector<std::int64_t> precursors{0, 1, 1, 0, 2, 0, 2};
    for (std::size_t k = 0; k < precursors.size(); ++k) EXPECT_EQ(quad.precursors[k], precursors[k]) << k;
    EXPECT_EQ(quad.bounds(1, 0), 400.0);
    EXPECT_EQ(quad.bounds(1, 1), 425.0);
    // Segment 5 is the gap in frame 3; unisolated segments have -1 as their bounds.
    EXPECT_EQ(quad.bounds(5, 0), -1.0);

    // The DIA cycle: frames 1 to 3 push by push.
    ASSERT_EQ(quad.dia_mz_cycle.dim(0), 3 * smi);
    ASSERT_EQ(quad.dia_precursor_cycle.size(), static_cast<std::size_t>(3 * smi));
    auto bounds_at = [&](std::int64_t frame, std::int64_t scan) {
      // The cycle starts at frame 1, without the zeroth frame: frame 2 at scan 17 is row 21 + 17 =
      // 38.
      auto r = (frame - 1) * smi + scan;
      return std::pair(quad.dia_mz_cycle(r, 0), quad.dia_mz_cycle(r, 1));
    };
    EXPECT_EQ(bounds_at(1, 7), std::pair(-1.0, -1.0));
    EXPECT_EQ(bounds_at(2, 2), std::pair(400.0, 425.0));
    EXPECT_EQ(bounds_at(2, 17), std::pair(600.0, 625.0));
    EXPECT_EQ(bounds_at(3, 10), std::pair(-1.0, -1.0));
    EXPECT_EQ(bounds_at(3, 20), std::pair(-1.0, -1.0));
    // Row 2 * 21 + 12 is frame 3 at scan 12, inside the window [11, 19) of precursor 2.
    EXPECT_EQ(quad.dia_precursor_cycle[static_cast<std::size_t>(2 * smi + 12)], 2);

    // Indexed by subcycle, frame, scan and bound. Here a scan outside the windows of a fragment
    // frame holds 0 and -1 is left to MS1 frames, whereas the cycle checked above has -1 for both.
    karvost::NDArray<double> cycle = get_quad_cycle(sql.frames, sql.fragment_frames, smi);
    ASSERT_EQ(cycle.shape(), (std::vector<std::int64_t>{1, 3, smi, 2}));
    for (std::int64_t s = 0; s < smi; ++s) EXPECT_EQ(cycle(0, 0, s, 0), -1.0);
    EXPECT_EQ(cycle(0, 1, 1, 0), 0.0);  // outside the windows of a fragment frame
    EXPECT_EQ(cycle(0, 1, 2, 0), 400.0);
    EXPECT_EQ(cycle(0, 1, 17, 1), 625.0);
    EXPECT_EQ(cycle(0, 2, 10, 1), 0.0);
    EXPECT_EQ(cycle(0, 2, 18, 0), 700.0);
  }

  // Window groups 3 and 4 repeat groups 1 and 2 in the second cycle, so no
  // fragment row repeats the first: every row belongs to the cycle, which
  // then spans two subcycles.
  BrukerDSpec spec = synthetic_dia_spec(2);
  // Touches frames 5 and 6 only, since frame 4 is MS1 and has no window group: groups 1 and 2
  // become 3 and 4.
  for (std::size_t f = 3; f < 6; ++f)
    if (spec.frames[f].window_group) *spec.frames[f].window_group += 2;
  for (std::size_t w = 0; w < 4; ++w) {
    // Taken by value, because push_back may move the vector's storage. The fixed bound of 4 keeps
    // the loop to the original windows while the vector grows.
    auto copy = spec.windows[w];
    copy.window_group += 2;
    spec.windows.push_back(copy);
  }
  karvost::testing::write_bruker_d(folder, spec);
  auto sql = read_bruker_sql(folder);
  karvost::NDArray<double> cycle = get_quad_cycle(sql.frames, sql.fragment_frames, 21);
  ASSERT_EQ(cycle.shape(), (std::vector<std::int64_t>{2, 3, 21, 2}));
  EXPECT_EQ(cycle(1, 0, 4, 0), -1.0);
  // Group 3 is a copy of group 1, so its first window again starts at scan 2 with the lower bound
  // 400.
  EXPECT_EQ(cycle(1, 1, 2, 0), 400.0);
  // Scan 11 starts the second window of group 4, the copy of group 2, which reaches up to 725.
  EXPECT_EQ(cycle(1, 2, 11, 1), 725.0);
}

TEST(BrukerReader, AxesFromTheConversionLibraryAndTheEstimatesGiveHandComputedValues) {
  // Ranges picked so that both axes can be worked out by hand. m/z: the
  // square roots of 100 and 400 are 10 and 20, and DigitizerNumSamples 9
  // gives 10 TOF indices, so index t lies at (10 + t * 10 / 10)^2 =
  // (10 + t)^2. 1/K0: frames of 20 scans give 21 scan positions over 0.55
  // to 1.6, a step of 1.05 / 21 = 0.05 downwards from 1.6.
  TempDir tmp;
  const fs::path folder = tmp / "run.d";
  BrukerDSpec spec = synthetic_dia_spec(1);
  spec.meta_data["MzAcqRangeLower"] = "100";
  spec.meta_data["MzAcqRangeUpper"] = "400";
  spec.meta_data["DigitizerNumSamples"] = "9";
  spec.meta_data["OneOverK0AcqRangeLower"] = "0.55";
  spec.meta_data["OneOverK0AcqRangeUpper"] = "1.6";
  karvost::testing::write_bruker_d(folder, spec);
  const BrukerMetaData meta = read_bruker_meta_data(folder);
  EXPECT_EQ(meta.at("DigitizerNumSamples"), "9");

  struct Point {
    std::size_t index;
    double value;
  };
  // Both axes stop one step short of the far end of their range: TOF index 9 gives 19^2 = 361, not
  // 400, and scan 20 gives 1.6 - 20 * 0.05 = 0.6, not 0.55.
  const std::vector<Point> mz_points = {{0, 100.0}, {1, 121.0}, {5, 225.0}, {9, 361.0}};
  const std::vector<Point> k0_points = {{0, 1.6}, {1, 1.55}, {2, 1.5}, {10, 1.1}, {20, 0.6}};
  // The same points must come out of both ways to build an axis, the library's conversion and the
  // estimate from the metadata.
  for (bool estimate : {false, true}) {
    SCOPED_TRACE(estimate ? "estimated from the ranges" : "converted by the library");
    const auto mzs = read_mzs(folder, 10, meta, estimate);
    ASSERT_EQ(mzs.size(), 10u);
    for (const auto& p : mz_points) EXPECT_NEAR(mzs[p.index], p.value, 1e-9) << "TOF index " << p.index;
    const auto k0 = read_mobilities(folder, 21, meta, estimate);
    ASSERT_EQ(k0.size(), 21u);
    for (const auto& p : k0_points) EXPECT_NEAR(k0[p.index], p.value, 1e-12) << "scan " << p.index;
  }

  // otofControl: the estimate widens the range by 5 on either side, the
  // library conversion does not; both warn. With the range 86 to 395 the
  // widened one is 81 to 400, square roots 9 and 20, so over 11 indices
  // index i lies at (9 + i)^2.
  BrukerMetaData otof = meta;
  otof["AcquisitionSoftware"] = "Bruker otofControl";
  otof["MzAcqRangeLower"] = "86";
  otof["MzAcqRangeUpper"] = "395";
  {
    klog::CaptureScope capture(klog::Level::WARNING);
    // Eleven indices because 20 - 9 = 11 makes the step in the square root exactly 1.
    const auto mzs = read_mzs(folder, 11, otof, true);
    EXPECT_TRUE(capture.contains(klog::Level::WARNING, "assumed to be 5 m/z wider"));
    // For example, index 5 gives (9 + 5)^2 = 196 and index 10 gives 19^2 = 361.
    for (const auto& p : std::vector<Point>{{0, 81.0}, {1, 100.0}, {5, 196.0}, {10, 361.0}})
      EXPECT_NEAR(mzs[p.index], p.value, 1e-9) << "TOF index " << p.index;
  }
  {
    // The library reads the folder's own ranges (100 to 400) and ignores
    // the widening.
    klog::CaptureScope capture(klog::Level::WARNING);
    const auto mzs = read_mzs(folder, 10, otof, false);
    EXPECT_TRUE(capture.contains(klog::Level::WARNING, "assumed to be 5 m/z wider"));
    for (const auto& p : mz_points) EXPECT_NEAR(mzs[p.index], p.value, 1e-9) << "TOF index " << p.index;
  }
}

// Follows one handle from enter() to the end of its block. The log capture starts before that, so
// both the opening and the closing message fall inside it.
TEST(BrukerReader, DllReaderOpensAndClosesOneHandlePerEntry) {
  TempDir tmp;
  const fs::path folder = tmp / "run.d";
  karvost::testing::write_bruker_d(folder, synthetic_dia_spec(1));
  EXPECT_TRUE(fs::is_regular_file(bruker_library_path())) << bruker_library_path();
  BrukerDLLReader reader(folder);
  klog::CaptureScope capture(klog::Level::DEBUG);
  {
    auto handle = reader.enter();
    EXPECT_NE(handle.value(), 0u);
    std::vector<double> in{0.0, 10.0}, out(2);
    handle.index_to_mz(1, in, out);
    // Index 0 is the lower end of the m/z range, so no rounding comes in and equality can be
    // asked.
    EXPECT_EQ(out[0], 100.0);
    // A frame the folder does not have is a reported failure.
    EXPECT_THROW(handle.scannum_to_oneoverk0(99, in, out), karvost::RuntimeError);
  }
  EXPECT_TRUE(capture.contains(klog::Level::DEBUG, "Opening handle for " + folder.string()));
  // Checked after the block, because the handle is closed when it goes out of scope, here after a
  // call on it has failed.
  EXPECT_TRUE(capture.contains(klog::Level::DEBUG, "Closing handle for " + folder.string()));
  // A folder the library cannot open gives no handle.
  BrukerDLLReader missing(tmp / "none.d");
  // Building the reader for a folder that does not exist must succeed; the failure comes with
  // enter(), and trying must not create the folder.
  EXPECT_THROW(missing.enter(), karvost::RuntimeError);
  EXPECT_FALSE(fs::exists(tmp / "none.d"));
}
