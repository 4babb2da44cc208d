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
#include <utility>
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

// ---- A planted diaPASEF run ----------------------------------------------
//
// Precursors planted into a diaPASEF acquisition: every precursor elutes
// with a Gaussian profile in retention time and a Gaussian peak in ion
// mobility around its apex, its isotopes in the MS1 frames and its
// fragments in the frames of the window group that isolates it, on the
// scans of that window. The m/z of each peak becomes the nearest TOF index
// and the apex 1/K0 a fractional scan through the same first-order
// relations that the bundled conversion library applies to the folder's
// metadata, so reading the folder gives the planted m/z and mobility back.
//
//   TimsPlantedRunSpec spec;  // 6 window groups of two windows, 400-1000 m/z
//   auto [lo, hi] = tims_window_mobility_range(spec, 612.3);  // where that m/z may elute
//   write_planted_tims_d(dir / "run.d", spec, {{.isotope_mzs = ..., .rt = 60, .mobility = 1.02}});

// One precursor: where its apex lies and what it gives.
struct TimsPlant {
  double precursor_mz = 0.0;              // chooses the window that isolates it
  std::vector<double> isotope_mzs;        // MS1 peaks
  std::vector<double> isotope_intensities;  // relative, any scale
  std::vector<double> fragment_mzs;       // MS2 peaks
  std::vector<double> fragment_intensities;  // relative to the strongest
  double rt = 0.0;        // apex, seconds
  double mobility = 0.0;  // apex, 1/K0
  double height = 1000.0;  // apex counts of the strongest fragment in one scan
};

struct TimsPlantedRunSpec {
  // The acquisition: n_cycles cycles of one MS1 frame and one frame per
  // window group, frame_time seconds apart, num_scans scans per frame.
  // Window group g (1 .. n_groups) isolates two windows of window_width:
  // [first_window_mz + (g - 1) w, + w) on the upper half of the scans (low
  // mobility) and [first_window_mz + (n_groups + g - 1) w, + w) on the lower
  // half (high mobility), so low m/z elutes at low 1/K0 as on a real
  // instrument and the windows cover first_window_mz + 2 n_groups w.
  std::map<std::string, std::string> meta_data = planted_meta_data();
  std::int64_t num_scans = 300;
  int n_cycles = 200;
  double frame_time = 0.1;
  int n_groups = 6;
  double first_window_mz = 400.0;
  double window_width = 50.0;
  double collision_energy = 30.0;

  // Peak shapes: full widths at half maximum in seconds and in 1/K0.
  double fwhm_rt = 4.0;
  double fwhm_mobility = 0.015;
  // MS1 isotopes: the most intense one is ms1_factor times the height.
  double ms1_factor = 2.0;
  // Mass offsets of the planted peaks (ppm) and each peak's own normal
  // error around them; every planted intensity gets a normal factor
  // 1 + intensity_scatter x N(0, 1) (at least 0.2).
  double ms1_offset_ppm = 4.0;
  double ms2_offset_ppm = 5.0;
  double mass_error_ppm = 1.0;
  double intensity_scatter = 0.1;
  // Noise: noise_peaks peaks on every scan of every frame, uniform over the
  // TOF indices of [noise_mz_lower, noise_mz_upper], intensities 1 plus an
  // exponential of mean noise_level.
  int noise_peaks = 2;
  double noise_level = 8.0;
  double noise_mz_lower = 150.0;
  double noise_mz_upper = 1700.0;
  std::uint64_t seed = 1;

  // The default metadata with a TOF axis of 2,000,000 samples (about 1.5
  // ppm per sample at m/z 500) and 1/K0 from 0.6 to 1.6.
  static std::map<std::string, std::string> planted_meta_data();
};

// The scans of the window that isolates `mz` (begin, end), or (0, 0) when
// no window does.
std::pair<std::int64_t, std::int64_t> tims_window_scans(const TimsPlantedRunSpec& spec, double mz);
// The 1/K0 range (low, high) in which a precursor of m/z `mz` may have its
// apex so that its mobility peak stays `margin_fwhm` widths inside the
// scans of its window; (0, 0) when no window isolates it.
std::pair<double, double> tims_window_mobility_range(const TimsPlantedRunSpec& spec, double mz,
                                                     double margin_fwhm = 1.5);
// The retention time of the last frame.
double tims_run_end_rt(const TimsPlantedRunSpec& spec);

struct TimsPlantedRunSummary {
  std::int64_t n_frames = 0;
  std::uint64_t n_peaks = 0;
  std::int64_t scan_max_index = 0;
};

// Writes the folder. invalid_argument for a spec without cycles, groups or
// scans, or for plants whose isotope or fragment lists differ in length.
TimsPlantedRunSummary write_planted_tims_d(const std::filesystem::path& folder, const TimsPlantedRunSpec& spec,
                                           const std::vector<TimsPlant>& plants);

// Overwrites the compressed blocks of a frame's record so that zstd refuses
// them, leaving the record header and the zstd frame header intact.
void corrupt_bruker_payload(const std::filesystem::path& folder, const BrukerFrameRecord& record);

// The m/z of a TOF index and the 1/K0 of a scan as the acquisition ranges
// give them (the first-order conversions of the folder's metadata).
double synthetic_mz(const std::map<std::string, std::string>& meta_data, std::uint32_t tof);
double synthetic_mobility(const std::map<std::string, std::string>& meta_data, std::int64_t scan_max_index,
                          std::int64_t scan);

}  // namespace karvost::testing
