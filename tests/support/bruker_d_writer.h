#pragma once
// A synthetic timsTOF ".d" folder writer: the SQLite database
// "analysis.tdf" (Frames, DiaFrameMsMsInfo, DiaFrameMsMsWindows,
// GlobalMetaData, and the ddaPASEF tables when a frame asks for them) and
// the frame data file "analysis.tdf_bin" with zstd-compressed, byte-plane
// encoded type-2 records.
//
// Frames get the Ids 1, 2, ... in the order they are added; each record is
// written when its frame is added, so large folders stream to disk.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace karvost::testing {

// One peak of a frame: its scan, TOF index and 32-bit intensity word.
struct BrukerPeak {
  std::uint32_t scan = 0;
  std::uint32_t tof = 0;
  std::uint32_t intensity = 0;
};

struct BrukerFrameSpec {
  double time = 0.0;                 // seconds
  std::int64_t msms_type = 0;        // 0 MS1, 9 diaPASEF, 8 ddaPASEF
  std::int64_t num_scans = 20;       // NumScans of the frames table
  double accumulation_time = 100.0;  // ms
  std::optional<std::int64_t> window_group;  // DiaFrameMsMsInfo row
  // Peaks in any order; the record stores them by scan, ascending TOF.
  std::vector<BrukerPeak> peaks;
  // Scans stored in the record (default: num_scans). Must exceed the scan of
  // every peak.
  std::optional<std::uint32_t> record_scans;
};

struct BrukerWindowSpec {
  std::int64_t window_group = 1;
  std::int64_t scan_begin = 0;
  std::int64_t scan_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
};

struct BrukerDSpec {
  std::map<std::string, std::string> meta_data = default_meta_data();
  std::vector<BrukerFrameSpec> frames;
  std::vector<BrukerWindowSpec> windows;
  int zstd_level = 1;

  // TimsCompressionType 2, DigitizerNumSamples 2000, m/z 100 to 1700, 1/K0
  // 0.6 to 1.6.
  static std::map<std::string, std::string> default_meta_data();
};

// Where a frame's record lies in "analysis.tdf_bin".
struct BrukerFrameRecord {
  std::int64_t frame_id = 0;
  std::uint64_t offset = 0;  // TimsId
  std::uint64_t size = 0;    // record bytes, header included
};

class BrukerDWriter {
 public:
  // Creates the folder and "analysis.tdf_bin".
  BrukerDWriter(std::filesystem::path folder, std::map<std::string, std::string> meta_data, int zstd_level = 1);
  ~BrukerDWriter();
  BrukerDWriter(const BrukerDWriter&) = delete;
  BrukerDWriter& operator=(const BrukerDWriter&) = delete;

  // Writes the frame's record (frames without peaks get none) and keeps its
  // table row.
  BrukerFrameRecord add_frame(const BrukerFrameSpec& frame);
  void add_window(const BrukerWindowSpec& window) { windows_.push_back(window); }
  // Writes "analysis.tdf". Idempotent.
  void finish();

  std::uint64_t peaks_written() const noexcept { return peaks_; }

 private:
  struct Row {
    double time;
    std::int64_t msms_type, tims_id, max_intensity, summed, num_scans, num_peaks;
    double accumulation_time;
    std::optional<std::int64_t> window_group;
  };
  std::filesystem::path folder_;
  std::map<std::string, std::string> meta_;
  int level_;
  std::ofstream bin_;
  std::uint64_t offset_ = 0;
  std::uint64_t peaks_ = 0;
  std::vector<Row> rows_;
  std::vector<BrukerWindowSpec> windows_;
  std::vector<std::uint8_t> words_, planes_, compressed_;
  bool finished_ = false;
};

// Writes a whole folder; returns the frames' records in frame order.
std::vector<BrukerFrameRecord> write_bruker_d(const std::filesystem::path& folder, const BrukerDSpec& spec);

// A small diaPASEF run of `cycles` cycles, each one MS1 frame and two
// fragment frames (window groups 1 and 2, two windows each) over 20 scans,
// 0.5 s apart, with a few planted peaks per frame on window and unisolated
// scans alike. Groups: 1 = scans [2, 10) at 412.5 +- 12.5 and [10, 18) at
// 612.5 +- 12.5; 2 = scans [3, 9) at 512.5 +- 12.5 and [11, 19) at 712.5 +-
// 12.5; collision energies 25, 30, 35, 40.
BrukerDSpec synthetic_dia_spec(int cycles = 3);

// Overwrites the compressed blocks of a frame's record so that zstd refuses
// them, leaving the record header and the zstd frame header intact.
void corrupt_bruker_payload(const std::filesystem::path& folder, const BrukerFrameRecord& record);

// The m/z of a TOF index and the 1/K0 of a scan as the acquisition ranges
// give them (the first-order conversions of the folder's metadata).
double synthetic_mz(const std::map<std::string, std::string>& meta_data, std::uint32_t tof);
double synthetic_mobility(const std::map<std::string, std::string>& meta_data, std::int64_t scan_max_index,
                          std::int64_t scan);

}  // namespace karvost::testing
