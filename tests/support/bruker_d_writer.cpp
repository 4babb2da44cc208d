/*
 * Builds synthetic timsTOF folders and gives the formulas for checking what a reader makes of
 * them. Frames pass through BrukerDWriter: add_frame appends a compressed record to the binary
 * file and keeps a table row in memory, and finish later turns the rows, windows and metadata into
 * the SQLite database. Two generators feed it: a small fixed run, written through write_bruker_d,
 * and a planted run with Gaussian peaks plus noise. The planted run and the lookup functions for
 * its windows share planted_windows and the same linear scan and TOF relations, so a change to one
 * side must be matched in the other.
 */
#include "support/bruker_d_writer.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "foundation/random.h"

namespace karvost::testing {

namespace fs = std::filesystem;

namespace {

// Owns one SQLite connection and turns errors into exceptions. Statements prepared on it have to
// be finalized before it closes, so declare each Insert after its Db. Closing with a transaction
// still open rolls that transaction back.
class Db {
 public:
  explicit Db(const fs::path& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot create " + path.string());
  }
  ~Db() { sqlite3_close(db_); }
  void exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      // SQLite allocates the message, so it is copied before being freed and thrown.
      std::string message = error ? error : "sqlite error";
      sqlite3_free(error);
      throw std::runtime_error(message);
    }
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement reused for many rows: chain the binders, whose positions count from 1, then
// call run(). It keeps a reference to the Db, which must outlive it.
class Insert {
 public:
  Insert(Db& db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql, -1, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db.get()));
  }
  ~Insert() { sqlite3_finalize(stmt_); }
  Insert& i(int at, std::int64_t v) { sqlite3_bind_int64(stmt_, at, v); return *this; }
  Insert& d(int at, double v) { sqlite3_bind_double(stmt_, at, v); return *this; }
  Insert& t(int at, const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may go away before run().
    sqlite3_bind_text(stmt_, at, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Insert& null(int at) { sqlite3_bind_null(stmt_, at); return *this; }
  void run() {
    if (sqlite3_step(stmt_) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_.get()));
    // A stepped statement must be reset before it can be bound again. Clearing the bindings turns
    // a parameter forgotten in the next row into NULL instead of silently repeating the previous
    // row's value.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  Db& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Appends the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Metadata values are kept as text, so numbers are parsed on demand. A missing key throws with its
// name, and text that does not start with a number makes std::stod throw.
double meta_number(const std::map<std::string, std::string>& meta, const char* key) {
  auto it = meta.find(key);
  if (it == meta.end()) throw std::runtime_error(std::string("meta data lacks ") + key);
  return std::stod(it->second);
}

}  // namespace

// The digitizer and range keys are the ones synthetic_mz, synthetic_mobility and
// write_planted_tims_d look up; a map without them makes those functions throw.
std::map<std::string, std::string> BrukerDSpec::default_meta_data() {
  return {{"TimsCompressionType", "2"},      {"DigitizerNumSamples", "2000"},
          {"MzAcqRangeLower", "100"},        {"MzAcqRangeUpper", "1700"},
          {"OneOverK0AcqRangeLower", "0.6"}, {"OneOverK0AcqRangeUpper", "1.6"},
          {"AcquisitionSoftware", "synthetic writer"}};
}

// Opening truncates an existing data file at once, whereas an old database stays in place until
// finish() replaces it.
BrukerDWriter::BrukerDWriter(fs::path folder, std::map<std::string, std::string> meta_data, int zstd_level)
    : folder_(std::move(folder)), meta_(std::move(meta_data)), level_(zstd_level) {
  fs::create_directories(folder_);
  bin_.open(folder_ / "analysis.tdf_bin", std::ios::binary | std::ios::trunc);
  if (!bin_) throw std::runtime_error("cannot create " + (folder_ / "analysis.tdf_bin").string());
}

// Covers a writer dropped without finish(). An exception leaving a destructor would end the
// program, so errors are swallowed here; call finish() directly to see them.
BrukerDWriter::~BrukerDWriter() {
  try {
    finish();
  } catch (...) {
  }
}

// Checks all peaks before writing, so a peak outside the scans throws without leaving a record or
// row behind. A frame without peaks returns size 0 and the offset at which the next record will
// start.
BrukerFrameRecord BrukerDWriter::add_frame(const BrukerFrameSpec& frame) {
  // Must agree with finish(), which numbers the rows again by their position plus one.
  const auto id = static_cast<std::int64_t>(rows_.size()) + 1;
  const std::uint32_t scans = frame.record_scans.value_or(static_cast<std::uint32_t>(frame.num_scans));
  auto order = [](const BrukerPeak& a, const BrukerPeak& b) {
    return a.scan != b.scan ? a.scan < b.scan : a.tof < b.tof;
  };
  std::vector<BrukerPeak> sorted;
  if (!std::is_sorted(frame.peaks.begin(), frame.peaks.end(), order)) {
    sorted = frame.peaks;
    std::stable_sort(sorted.begin(), sorted.end(), order);
  }
  // An empty `sorted` means the input was already in order, which includes a frame without peaks,
  // so the copy is made only when needed.
  const std::vector<BrukerPeak>& peaks = sorted.empty() ? frame.peaks : sorted;
  std::int64_t max_intensity = 0, summed = 0;
  for (const auto& p : peaks) {
    if (p.scan >= scans) throw std::invalid_argument("a peak's scan lies beyond the record's scans");
    max_intensity = std::max<std::int64_t>(max_intensity, p.intensity);
    summed += p.intensity;
  }
  BrukerFrameRecord record{id, offset_, 0};
  if (!peaks.empty()) {
    // Words: S, 2 x count of scans 0 .. S - 2, then (TOF step, intensity) per peak.
    std::vector<std::uint32_t> counts(scans, 0);
    for (const auto& p : peaks) ++counts[p.scan];
    // One word for S, S - 1 counts and two words per peak add up to S + 2P. With S = 3 and peaks
    // (scan, TOF, intensity) (0, 10, 7), (2, 4, 9), (2, 6, 1) the words are 3, 2, 0, 11, 7, 5, 9,
    // 2, 1: nine in total.
    const std::size_t n = scans + 2 * peaks.size();
    std::vector<std::uint32_t> words;
    words.reserve(n);
    words.push_back(scans);
    // Counts are doubled because each peak takes two words. The last scan's count is left out; it
    // follows from the words that remain.
    for (std::uint32_t s = 0; s + 1 < scans; ++s) words.push_back(2 * counts[s]);
    // No peak can have scan UINT32_MAX, since every scan is below `scans`, so the first peak is
    // sure to start a new scan.
    std::uint32_t scan = UINT32_MAX, previous = 0;
    for (const auto& p : peaks) {
      // The first step in a scan is counted from -1, later ones from the previous peak: TOF 10 and
      // 15 give 11 and 5. The subtraction relies on the ascending order; a repeated TOF index
      // gives step 0.
      std::uint32_t step = p.scan != scan ? p.tof + 1 : p.tof - previous;
      scan = p.scan;
      previous = p.tof;
      words.push_back(step);
      words.push_back(p.intensity);
    }
    // Byte planes: the lowest bytes of all words come first, then the second bytes, and so on.
    // Small values leave long runs of zeros in the upper planes, which compress well.
    planes_.resize(4 * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < 4; ++k) planes_[k * n + i] = static_cast<std::uint8_t>(words[i] >> (8 * k));
    compressed_.resize(ZSTD_compressBound(planes_.size()));
    std::size_t size = ZSTD_compress(compressed_.data(), compressed_.size(), planes_.data(), planes_.size(), level_);
    if (ZSTD_isError(size)) throw std::runtime_error(ZSTD_getErrorName(size));
    words_.clear();
    // The 8-byte header holds the record's total length, header included, and then the scan count.
    // `words_` is only the buffer for this header, distinct from the local `words`.
    put_u32(words_, static_cast<std::uint32_t>(size + 8));
    put_u32(words_, scans);
    bin_.write(reinterpret_cast<const char*>(words_.data()), 8);
    bin_.write(reinterpret_cast<const char*>(compressed_.data()), static_cast<std::streamsize>(size));
    if (!bin_) throw std::runtime_error("cannot write analysis.tdf_bin");
    record.size = size + 8;
    offset_ += record.size;
    peaks_ += peaks.size();
  }
  rows_.push_back(Row{frame.time, frame.msms_type, static_cast<std::int64_t>(record.offset), max_intensity, summed,
                      frame.num_scans, static_cast<std::int64_t>(peaks.size()), frame.accumulation_time,
                      frame.window_group});
  return record;
}

// Rows and windows are read only here, so add every frame and window first; later additions would
// not reach the database.
void BrukerDWriter::finish() {
  if (finished_) return;
  // Set before the work starts, so that the destructor does not try again after a failure.
  finished_ = true;
  bin_.close();
  fs::path tdf = folder_ / "analysis.tdf";
  // A database left by an earlier run would make the CREATE TABLE statements fail.
  fs::remove(tdf);
  Db db(tdf);
  // One transaction for everything avoids a commit per inserted row and leaves no half-filled
  // tables if an insert throws.
  db.exec("BEGIN");
  db.exec(
      "CREATE TABLE Frames (Id INTEGER PRIMARY KEY, Time REAL NOT NULL, Polarity CHAR(1) NOT NULL, "
      "ScanMode INTEGER NOT NULL, MsMsType INTEGER NOT NULL, TimsId INTEGER, MaxIntensity INTEGER NOT NULL, "
      "SummedIntensities INTEGER NOT NULL, NumScans INTEGER NOT NULL, NumPeaks INTEGER NOT NULL, "
      "AccumulationTime REAL NOT NULL, RampTime REAL NOT NULL)");
  db.exec("CREATE TABLE DiaFrameMsMsInfo (Frame INTEGER PRIMARY KEY, WindowGroup INTEGER NOT NULL)");
  db.exec(
      "CREATE TABLE DiaFrameMsMsWindows (WindowGroup INTEGER NOT NULL, ScanNumBegin INTEGER NOT NULL, "
      "ScanNumEnd INTEGER NOT NULL, IsolationMz REAL NOT NULL, IsolationWidth REAL NOT NULL, "
      "CollisionEnergy REAL NOT NULL)");
  db.exec("CREATE TABLE GlobalMetaData (Key TEXT PRIMARY KEY, Value TEXT)");
  {
    Insert frames(db, "INSERT INTO Frames VALUES (?, ?, '+', 9, ?, ?, ?, ?, ?, ?, ?, ?)");
    Insert info(db, "INSERT INTO DiaFrameMsMsInfo VALUES (?, ?)");
    for (std::size_t r = 0; r < rows_.size(); ++r) {
      const Row& row = rows_[r];
      const auto id = static_cast<std::int64_t>(r) + 1;
      frames.i(1, id).d(2, row.time).i(3, row.msms_type).i(4, row.tims_id).i(5, row.max_intensity).i(6, row.summed);
      // The accumulation time is bound twice because it also fills RampTime.
      frames.i(7, row.num_scans).i(8, row.num_peaks).d(9, row.accumulation_time).d(10, row.accumulation_time).run();
      // Frames without a window group, such as MS1 frames, get no row here.
      if (row.window_group) info.i(1, id).i(2, *row.window_group).run();
    }
    Insert windows(db, "INSERT INTO DiaFrameMsMsWindows VALUES (?, ?, ?, ?, ?, ?)");
    for (const auto& w : windows_)
      windows.i(1, w.window_group).i(2, w.scan_begin).i(3, w.scan_end).d(4, w.isolation_mz).d(5, w.isolation_width)
          .d(6, w.collision_energy).run();
    Insert meta(db, "INSERT INTO GlobalMetaData VALUES (?, ?)");
    for (const auto& [k, v] : meta_) meta.t(1, k).t(2, v).run();
  }
  // The ddaPASEF tables exist only if some frame has type 8. Their content is fixed: each such
  // frame isolates scans 2 to 10 at m/z 500 for the single precursor 1, whose scan 6 is the middle
  // of that range.
  bool dda = std::any_of(rows_.begin(), rows_.end(), [](const Row& r) { return r.msms_type == 8; });
  if (dda) {
    db.exec(
        "CREATE TABLE PasefFrameMsMsInfo (Frame INTEGER NOT NULL, ScanNumBegin INTEGER NOT NULL, "
        "ScanNumEnd INTEGER NOT NULL, IsolationMz REAL NOT NULL, IsolationWidth REAL NOT NULL, "
        "CollisionEnergy REAL NOT NULL, Precursor INTEGER)");
    db.exec(
        "CREATE TABLE Precursors (Id INTEGER PRIMARY KEY, LargestPeakMz REAL NOT NULL, AverageMz REAL NOT NULL, "
        "MonoisotopicMz REAL, Charge INTEGER, ScanNumber REAL NOT NULL, Intensity REAL NOT NULL, Parent INTEGER)");
    Insert pasef(db, "INSERT INTO PasefFrameMsMsInfo VALUES (?, 2, 10, 500.0, 2.0, 30.0, 1)");
    for (std::size_t r = 0; r < rows_.size(); ++r)
      if (rows_[r].msms_type == 8) pasef.i(1, static_cast<std::int64_t>(r) + 1).run();
    db.exec("INSERT INTO Precursors VALUES (1, 500.0, 500.2, 500.0, 2, 6.0, 1000.0, 1)");
  }
  db.exec("COMMIT");
}

std::vector<BrukerFrameRecord> write_bruker_d(const fs::path& folder, const BrukerDSpec& spec) {
  BrukerDWriter writer(folder, spec.meta_data, spec.zstd_level);
  std::vector<BrukerFrameRecord> records;
  for (const auto& f : spec.frames) records.push_back(writer.add_frame(f));
  // Windows may follow the frames because they stay in memory until finish().
  for (const auto& w : spec.windows) writer.add_window(w);
  writer.finish();
  return records;
}

BrukerDSpec synthetic_dia_spec(int cycles) {
  BrukerDSpec spec;
  spec.windows = {{1, 2, 10, 412.5, 25.0, 25.0},
                  {1, 10, 18, 612.5, 25.0, 30.0},
                  {2, 3, 9, 512.5, 25.0, 35.0},
                  {2, 11, 19, 712.5, 25.0, 40.0}};
  // Runs on across frames, so that frames differ in TOF indices and intensities while the whole
  // run stays deterministic.
  std::uint32_t serial = 0;
  for (int c = 0; c < cycles; ++c) {
    for (int k = 0; k < 3; ++k) {
      BrukerFrameSpec f;
      f.time = 0.5 * static_cast<double>(spec.frames.size() + 1);
      f.msms_type = k == 0 ? 0 : 9;
      if (k > 0) f.window_group = k;
      // Scans 0 and 19 are unisolated in every frame; 5 and 14 lie in
      // windows of both groups.
      for (std::uint32_t scan : {0u, 5u, 14u, 19u}) {
        ++serial;
        // Serial 1 gives TOF 317 and 567 with intensities 1013 and 511. The largest index is 100 +
        // 31 * 46 + 250 = 1776, within the default 2000 samples.
        std::uint32_t tof = 100 + 31 * ((serial * 7) % 47);
        f.peaks.push_back({scan, tof, 1000 + 13 * serial});
        f.peaks.push_back({scan, tof + 250, 500 + 11 * serial});
      }
      spec.frames.push_back(std::move(f));
    }
  }
  return spec;
}

// Overwrites in place: the file keeps its length and the other records stay intact.
void corrupt_bruker_payload(const fs::path& folder, const BrukerFrameRecord& record) {
  std::fstream file(folder / "analysis.tdf_bin", std::ios::binary | std::ios::in | std::ios::out);
  std::vector<char> bytes(record.size);
  file.seekg(static_cast<std::streamoff>(record.offset));
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // zstd frame header: magic number, descriptor byte, optional window
  // byte, dictionary id and content size of the widths the descriptor gives.
  if (bytes.size() < 14) throw std::runtime_error("record too short to corrupt");
  const auto descriptor = static_cast<std::uint8_t>(bytes[8 + 4]);
  const bool single_segment = (descriptor >> 5) & 1;
  const std::size_t dict_sizes[] = {0, 1, 2, 4};
  const std::size_t content_sizes[] = {single_segment ? 1u : 0u, 2, 4, 8};
  // For descriptor 0x60 (single segment, no dictionary id, size code 1) this is 4 + 1 + 0 + 0 + 2
  // = 7, so the overwriting starts at record byte 15.
  const std::size_t header =
      4 + 1 + (single_segment ? 0 : 1) + dict_sizes[descriptor & 3] + content_sizes[descriptor >> 6];
  // Block headers of all ones name the reserved block type.
  std::fill(bytes.begin() + 8 + static_cast<std::ptrdiff_t>(header), bytes.end(), static_cast<char>(0xFF));
  file.seekp(static_cast<std::streamoff>(record.offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The square root of m/z is linear in the TOF index. With the default metadata, index 0 gives 100,
// index 1000 about 655.8 and index 2001 the upper limit, 1700.
double synthetic_mz(const std::map<std::string, std::string>& meta, std::uint32_t tof) {
  const double lo = std::sqrt(meta_number(meta, "MzAcqRangeLower"));
  const double hi = std::sqrt(meta_number(meta, "MzAcqRangeUpper"));
  const double n = meta_number(meta, "DigitizerNumSamples") + 1.0;
  const double r = lo + static_cast<double>(tof) * (hi - lo) / n;
  return r * r;
}

// Linear and descending: scan 0 has the highest 1/K0 and scan_max_index, which must not be 0, the
// lowest. For the range 0.6 to 1.6 and index 301, scan 150 gives about 1.102.
double synthetic_mobility(const std::map<std::string, std::string>& meta, std::int64_t scan_max_index,
                          std::int64_t scan) {
  const double lo = meta_number(meta, "OneOverK0AcqRangeLower");
  const double hi = meta_number(meta, "OneOverK0AcqRangeUpper");
  return hi - (hi - lo) / static_cast<double>(scan_max_index) * static_cast<double>(scan);
}

// ---- A planted diaPASEF run ----------------------------------------------

std::map<std::string, std::string> TimsPlantedRunSpec::planted_meta_data() {
  auto meta = BrukerDSpec::default_meta_data();
  // On the 2000-sample axis one index spans about 0.7 m/z near m/z 500, so offsets of a few ppm
  // would vanish in the rounding.
  meta["DigitizerNumSamples"] = "2000000";
  return meta;
}

namespace {

// One isolation window of the planted layout.
struct PlantedWindow {
  int group = 0;
  double lower = 0.0, upper = 0.0;
  std::int64_t scan_begin = 0, scan_end = 0;
};

// With the defaults, group 1 gets [700, 750) on scans 0 to 149 and [400, 450) on scans 150 to 299;
// group 6 ends at m/z 1000. An odd scan count gives the extra scan to the second half.
std::vector<PlantedWindow> planted_windows(const TimsPlantedRunSpec& spec) {
  std::vector<PlantedWindow> out;
  const std::int64_t half = spec.num_scans / 2;
  const double w = spec.window_width;
  for (int g = 1; g <= spec.n_groups; ++g) {
    // Within a frame the windows come in ascending scans.
    const double high = spec.first_window_mz + (spec.n_groups + g - 1) * w;
    const double low = spec.first_window_mz + (g - 1) * w;
    out.push_back({g, high, high + w, 0, half});
    out.push_back({g, low, low + w, half, spec.num_scans});
  }
  return out;
}

// Ranges are half-open, so an m/z on a shared border belongs to the upper window. The pointer
// refers into `windows`, which must outlive it unchanged; null means that no window isolates the
// m/z.
const PlantedWindow* window_of(const std::vector<PlantedWindow>& windows, double mz) {
  for (const auto& w : windows)
    if (mz >= w.lower && mz < w.upper) return &w;
  return nullptr;
}

void check_spec(const TimsPlantedRunSpec& spec) {
  // The negated comparisons also reject NaN, which a plain `<= 0.0` would let through.
  if (spec.n_cycles < 1 || spec.n_groups < 1 || spec.num_scans < 4 || !(spec.frame_time > 0.0) ||
      !(spec.window_width > 0.0) || !(spec.fwhm_rt > 0.0) || !(spec.fwhm_mobility > 0.0))
    throw std::invalid_argument("a planted run needs cycles, window groups, scans, a frame time and peak widths");
}

constexpr double kFwhmToSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

}  // namespace

std::pair<std::int64_t, std::int64_t> tims_window_scans(const TimsPlantedRunSpec& spec, double mz) {
  const auto windows = planted_windows(spec);
  const PlantedWindow* w = window_of(windows, mz);
  if (!w) return {0, 0};
  return {w->scan_begin, w->scan_end};
}

// For m/z 612.3 and the defaults, scans 150 to 299 span 1/K0 of about 0.607 to 1.102, and the
// margin of 0.0225 narrows that to 0.629 to 1.079. A window too narrow for both margins gives (0,
// 0) as well.
std::pair<double, double> tims_window_mobility_range(const TimsPlantedRunSpec& spec, double mz,
                                                     double margin_fwhm) {
  const auto [begin, end] = tims_window_scans(spec, mz);
  if (begin == end) return {0.0, 0.0};
  // Has to equal the value in write_planted_tims_d, or the range would not match the scans
  // written.
  const std::int64_t scan_max_index = spec.num_scans + 1;
  // Scans ascend as 1/K0 descends: the window's last scan is its lowest 1/K0.
  const double high = synthetic_mobility(spec.meta_data, scan_max_index, begin);
  const double low = synthetic_mobility(spec.meta_data, scan_max_index, end - 1);
  const double margin = margin_fwhm * spec.fwhm_mobility;
  if (high - low <= 2.0 * margin) return {0.0, 0.0};
  return {low + margin, high - margin};
}

// The first frame lies at frame_time, not at zero, so the last time is the frame count times
// frame_time: 0.1 * 200 * 7 = 140 s by default.
double tims_run_end_rt(const TimsPlantedRunSpec& spec) {
  return spec.frame_time * static_cast<double>(spec.n_cycles) * static_cast<double>(spec.n_groups + 1);
}

// For each frame, collects the planted signal and noise in a map keyed by scan and TOF index, then
// rounds it to counts and hands it to the writer. The spec, list lengths and metadata are checked
// before the writer is built, so bad input leaves no folder behind.
TimsPlantedRunSummary write_planted_tims_d(const fs::path& folder, const TimsPlantedRunSpec& spec,
                                           const std::vector<TimsPlant>& plants) {
  check_spec(spec);
  for (const auto& p : plants)
    if (p.isotope_mzs.size() != p.isotope_intensities.size() || p.fragment_mzs.size() != p.fragment_intensities.size())
      throw std::invalid_argument("a plant's m/z and intensity lists differ in length");
  const auto& meta = spec.meta_data;
  const double sqrt_lo = std::sqrt(meta_number(meta, "MzAcqRangeLower"));
  const double sqrt_hi = std::sqrt(meta_number(meta, "MzAcqRangeUpper"));
  const double n_tof = meta_number(meta, "DigitizerNumSamples") + 1.0;
  const double k0_lo = meta_number(meta, "OneOverK0AcqRangeLower");
  const double k0_hi = meta_number(meta, "OneOverK0AcqRangeUpper");
  const std::int64_t scan_max_index = spec.num_scans + 1;
  // The inverses of synthetic_mz and synthetic_mobility.
  auto tof_of = [&](double mz) -> std::int64_t {
    return std::llround((std::sqrt(mz) - sqrt_lo) / (sqrt_hi - sqrt_lo) * n_tof);
  };
  auto scan_of = [&](double k0) { return (k0_hi - k0) / (k0_hi - k0_lo) * static_cast<double>(scan_max_index); };
  const double scan_width = (k0_hi - k0_lo) / static_cast<double>(scan_max_index);
  const double sigma_rt = spec.fwhm_rt / kFwhmToSigma;
  // The width in fractional scans: 0.015 / 2.3548 over a scan width of 1/301 is about 1.92 scans
  // with the defaults.
  const double sigma_scans = spec.fwhm_mobility / kFwhmToSigma / scan_width;

  const auto windows = planted_windows(spec);
  std::vector<const PlantedWindow*> plant_window(plants.size());
  std::vector<double> plant_scan(plants.size());
  std::vector<double> isotope_scale(plants.size(), 0.0);
  for (std::size_t i = 0; i < plants.size(); ++i) {
    // Null for a precursor outside all windows; it then shows up in the MS1 frames but gives no
    // fragments.
    plant_window[i] = window_of(windows, plants[i].precursor_mz);
    plant_scan[i] = scan_of(plants[i].mobility);
    double top = 0.0;
    for (double v : plants[i].isotope_intensities) top = std::max(top, v);
    // Scales the strongest isotope to ms1_factor: intensities 100 and 50 with factor 2 become 2
    // and 1 times the height. A list without positive values gets scale 0. Fragment intensities
    // are used as given.
    isotope_scale[i] = top > 0.0 ? spec.ms1_factor / top : 0.0;
  }

  // One generator serves scatter, mass errors and noise, so adding, removing or reordering draws
  // changes the data that a given seed produces.
  foundation::Rng rng(spec.seed);
  auto scatter = [&]() { return std::max(0.2, 1.0 + spec.intensity_scatter * rng.normal()); };
  BrukerDWriter writer(folder, meta);
  for (const auto& w : windows)
    writer.add_window({w.group, w.scan_begin, w.scan_end, 0.5 * (w.lower + w.upper), w.upper - w.lower,
                       spec.collision_energy});

  const std::int64_t noise_lo = std::max<std::int64_t>(tof_of(spec.noise_mz_lower), 0);
  // The upper m/z limit itself maps to index n_tof, one past the last valid index, hence the
  // clamp.
  const std::int64_t noise_hi = std::min<std::int64_t>(tof_of(spec.noise_mz_upper), static_cast<std::int64_t>(n_tof) - 1);
  std::map<std::pair<std::uint32_t, std::uint32_t>, double> frame_peaks;  // (scan, tof) -> intensity
  auto add_peak = [&](std::int64_t scan, double mz, double offset_ppm, double intensity) {
    const double shifted = mz * (1.0 + (offset_ppm + spec.mass_error_ppm * rng.normal()) * 1e-6);
    const std::int64_t tof = tof_of(shifted);
    if (tof < 0 || tof >= static_cast<std::int64_t>(n_tof) || scan < 0 || scan >= spec.num_scans) return;
    // Peaks that hit the same scan and TOF index add up, so a frame holds at most one peak per
    // cell.
    frame_peaks[{static_cast<std::uint32_t>(scan), static_cast<std::uint32_t>(tof)}] += intensity;
  };

  TimsPlantedRunSummary summary;
  summary.scan_max_index = scan_max_index;
  std::int64_t frame_number = 0;
  for (int c = 0; c < spec.n_cycles; ++c) {
    for (int g = 0; g <= spec.n_groups; ++g) {
      ++frame_number;
      const double time = spec.frame_time * static_cast<double>(frame_number);
      frame_peaks.clear();
      for (std::size_t i = 0; i < plants.size(); ++i) {
        const TimsPlant& p = plants[i];
        const PlantedWindow* w = plant_window[i];
        if (g > 0 && (!w || w->group != g)) continue;
        const double drt = (time - p.rt) / sigma_rt;
        // Beyond four sigma the profile is below exp(-8), about 0.00034: a fragment of height 1000
        // would give 0.3 counts and be rounded away.
        if (std::abs(drt) > 4.0) continue;
        const double w_rt = std::exp(-0.5 * drt * drt);
        // The scans of the mobility peak; fragments only where the window
        // isolates the precursor.
        std::int64_t s0 = static_cast<std::int64_t>(std::floor(plant_scan[i] - 4.0 * sigma_scans));
        std::int64_t s1 = static_cast<std::int64_t>(std::ceil(plant_scan[i] + 4.0 * sigma_scans)) + 1;
        // `w` may be null in MS1 frames; fragment frames have already skipped plants without a
        // matching window.
        if (g > 0) {
          s0 = std::max(s0, w->scan_begin);
          s1 = std::min(s1, w->scan_end);
        }
        for (std::int64_t s = std::max<std::int64_t>(s0, 0); s < std::min(s1, spec.num_scans); ++s) {
          const double ds = (static_cast<double>(s) - plant_scan[i]) / sigma_scans;
          const double apex = p.height * w_rt * std::exp(-0.5 * ds * ds);
          if (g == 0) {
            for (std::size_t k = 0; k < p.isotope_mzs.size(); ++k)
              add_peak(s, p.isotope_mzs[k], spec.ms1_offset_ppm,
                       apex * p.isotope_intensities[k] * isotope_scale[i] * scatter());
          } else {
            for (std::size_t k = 0; k < p.fragment_mzs.size(); ++k)
              add_peak(s, p.fragment_mzs[k], spec.ms2_offset_ppm, apex * p.fragment_intensities[k] * scatter());
          }
        }
      }
      if (noise_hi > noise_lo) {
        for (std::int64_t s = 0; s < spec.num_scans; ++s)
          for (int k = 0; k < spec.noise_peaks; ++k) {
            const auto tof = static_cast<std::uint32_t>(rng.uniform_int(noise_lo, noise_hi));
            // Keeps the logarithm finite if the draw is 0. With noise_level 8, u = 0.5 gives an
            // intensity of about 6.5.
            const double u = std::max(rng.uniform(), 1e-12);
            frame_peaks[{static_cast<std::uint32_t>(s), tof}] += 1.0 - spec.noise_level * std::log(u);
          }
      }
      BrukerFrameSpec frame;
      frame.time = time;
      frame.msms_type = g == 0 ? 0 : 9;
      frame.num_scans = spec.num_scans;
      if (g > 0) frame.window_group = g;
      frame.peaks.reserve(frame_peaks.size());
      // The map iterates by scan and then TOF, the order add_frame wants, so no sorted copy is
      // made.
      for (const auto& [key, value] : frame_peaks) {
        const double counts = std::round(value);
        // Sums below half a count round to zero and are dropped; large ones are capped at 65535.
        if (counts < 1.0) continue;
        frame.peaks.push_back({key.first, key.second, static_cast<std::uint32_t>(std::min(counts, 65535.0))});
      }
      writer.add_frame(frame);
      ++summary.n_frames;
    }
  }
  writer.finish();
  // Counts the peaks stored after rounding, planted and noise together.
  summary.n_peaks = writer.peaks_written();
  return summary;
}

}  // namespace karvost::testing
