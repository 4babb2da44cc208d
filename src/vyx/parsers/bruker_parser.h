#pragma once
// The Bruker timsTOF diaPASEF reader: `TimsParser`, one spectrum per push
// (one mobility scan of one frame) that holds peaks, and `TimsRun`, which
// groups them into one spectra map per window. A window is one pair of
// precursor index and scan index, so a map is the retention-time series of
// one mobility scan line of one isolation window group, or of the
// unisolated scans for precursor index 0 (MS1 frames and the scans of
// fragment frames outside every window, in frame order).
//
// The whole run is held in three flat arrays (push offsets, TOF indices,
// intensities); a spectrum is a slice of them gathered through the m/z axis.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/table.h"
#include "vyx/layouts/run.h"
#include "vyx/parsers/bruker_reader.h"
#include "vyx/parsers/container_run_kinds.h"
#include "vyx/parsers/parser_base.h"

namespace karvost::vyx {

struct TimsParserOptions {
  bool ignore_wrong_frame = true;
  bool drop_polarity = true;
  bool convert_polarity_to_int = true;
  bool mz_estimation_from_frame = false;
  bool mobility_estimation_from_frame = false;
};

// One row per spectrum (non-empty push) in push order; the row is the
// spectrum's 0-based scan id.
struct ScanTypeTable {
  std::vector<std::int64_t> start_indices;   // first peak in the peak arrays
  std::vector<std::uint32_t> frame_indices;
  std::vector<std::uint32_t> scan_indices;
  std::vector<std::int64_t> precursor_indices;  // 0 when unisolated
  std::vector<float> mobility;               // 1/K0 of the scan index
  std::vector<std::int32_t> window_rows;     // window row of the precursor, -1 when unisolated
  std::vector<double> nce;                   // CollisionEnergy / 100, 0.0 when unisolated
  std::vector<std::int64_t> window_index;
  std::size_t size() const noexcept { return start_indices.size(); }
};

// A fragment-table window of one (Precursor, ScanNumBegin) pair.
struct TimsWindow {
  std::int64_t precursor = 0;
  std::int64_t scan_begin = 0;  // included
  std::int64_t scan_end = 0;    // excluded
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 0.0;
};

class TimsParser : public SpectrumLoaderMixin {
 public:
  // Reads the whole folder: tables, quadrupole cycle, metadata, peaks, m/z
  // and 1/K0 axes. ValueError "Only DIA-PASEF data is supported" for a
  // ddaPASEF or noPASEF folder (after its tables are read); the reading
  // errors of bruker_reader.h; a ValueError for a frame whose
  // AccumulationTime is not positive, or a DigitizerNumSamples that is not a
  // sample count.
  explicit TimsParser(const std::filesystem::path& folder, TimsParserOptions options = {});

  // The folder's stem.
  std::string name() const;
  const std::filesystem::path& bruker_d_directory() const noexcept { return folder_; }
  const TimsParserOptions& options() const noexcept { return options_; }
  const std::string& acquisition_mode() const noexcept { return acquisition_mode_; }
  const foundation::Table& frames_df() const noexcept { return frames_; }
  const foundation::Table& fragment_frame_df() const noexcept { return fragment_frames_; }
  const std::optional<foundation::Table>& precursors() const noexcept { return precursors_; }
  const BrukerMetaData& meta_data() const noexcept { return meta_data_; }

  // Frames, zeroth included.
  std::int64_t n_frames() const noexcept { return static_cast<std::int64_t>(rts_.size()); }
  std::int64_t scan_max_index() const noexcept { return scan_max_index_; }
  std::int64_t precursor_max_index() const noexcept { return precursor_max_index_; }
  // Per frame: the run's longest AccumulationTime over the frame's.
  const std::vector<double>& intensity_corrections() const noexcept { return intensity_corrections_; }
  // Frame times in seconds, the zeroth frame's 0.0 first.
  const std::vector<double>& rts() const noexcept { return rts_; }
  const std::vector<double>& tics() const noexcept { return tics_; }
  // The quadrupole cycle (subcycles, frames per subcycle, scan_max_index, 2).
  const NDArray<double>& cycle() const noexcept { return cycle_; }

  const BrukerPeaks& peaks() const noexcept { return peaks_; }
  const SharedArray<std::int64_t>& push_indptr() const noexcept { return peaks_.push_indptr; }
  const SharedArray<std::uint32_t>& tof_indices() const noexcept { return peaks_.tof_indices; }
  const SharedArray<std::uint16_t>& intensities() const noexcept { return peaks_.intensities; }
  // m/z of TOF indices 0 .. DigitizerNumSamples.
  const SharedArray<float>& mzs() const noexcept { return mzs_; }
  std::pair<double, double> scan_mz_range() const noexcept { return scan_mz_range_; }
  // 1/K0 of scan indices 0 .. scan_max_index - 1.
  const SharedArray<float>& mobilities() const noexcept { return mobilities_; }

  // The windows (first fragment row of each distinct (Precursor,
  // ScanNumBegin) pair, in table order).
  const std::vector<TimsWindow>& windows() const noexcept { return windows_; }
  // Built on first use and kept.
  const ScanTypeTable& scan_type_table() const;
  // The precursor of a scan-type row (absent for precursor index 0).
  std::optional<Precursor> precursor(std::size_t row) const;

  std::int64_t n_spectra() const override;
  // IndexError for a scan id outside 0 .. n_spectra - 1.
  Spectrum get_spectrum(std::int64_t scan_id) const override;

  // "TimsFileParser('{folder}')".
  std::string to_string() const;

 private:
  void build_scan_type_table() const;

  std::filesystem::path folder_;
  TimsParserOptions options_;
  std::string acquisition_mode_;
  foundation::Table frames_;
  foundation::Table fragment_frames_;
  std::optional<foundation::Table> precursors_;
  BrukerMetaData meta_data_;
  std::int64_t scan_max_index_ = 0;
  std::int64_t precursor_max_index_ = 0;
  std::vector<double> intensity_corrections_;
  std::vector<double> rts_;
  std::vector<double> tics_;
  NDArray<double> cycle_;
  BrukerPeaks peaks_;
  SharedArray<float> mzs_;
  std::pair<double, double> scan_mz_range_{0.0, 0.0};
  SharedArray<float> mobilities_;
  std::vector<TimsWindow> windows_;
  mutable std::optional<ScanTypeTable> scan_types_;
};

class TimsRun : public Run, public TimsLayoutRun {
 public:
  // ValueError "unsupported file format: {suffix}" unless the suffix is ".d"
  // in any letter case; ValueError "mode must be one of 'canonical', 'flat',
  // not {mode}"; the errors of TimsParser. A true centroid logs the warning
  // "Centroiding is not supported for TIMS-TOF data, ignoring the option".
  TimsRun(const std::filesystem::path& filename, std::optional<std::string> name = std::nullopt,
          std::optional<std::string> condition = std::nullopt,
          std::optional<std::int64_t> replicate = std::nullopt, std::optional<bool> centroid = std::nullopt,
          std::string mode = "canonical", TrimZeros trim_zeros = false);

  std::string class_name() const override { return "TimsRun"; }
  const TimsParser& parser() const noexcept { return *parser_; }
  const std::string& mode() const noexcept { return mode_; }
  double trim_threshold() const noexcept { return trim_threshold_; }

  // The map of one window; ValueError "no scan type window found with window
  // index {item}" for a window without spectra.
  SpectraMapPtr fetch_item(std::size_t item) const override;
  // One row per window in window order (labels: the window indices):
  // start_indices, frame_indices, scan_indices, precursor_indices,
  // precursor_mobility, nce, level, precursor_mz, precursor_lower_mz,
  // precursor_upper_mz (NaN for unisolated windows), first_rt.
  WindowTable window_table() const override;
  // The parser's frame times as 32-bit floats, zeroth frame included.
  SharedArray<float> rts() const override;
  ReprAttrs repr_attrs() const override;

  NDArray<double> quad_cycle() const override { return parser_->cycle(); }
  SharedArray<float> frame_rts() const override { return rts(); }
  SharedArray<float> scan_mobilities() const override { return parser_->mobilities(); }

  // Scan-type rows of every window, in row order.
  const std::vector<std::vector<std::size_t>>& window_rows() const noexcept { return window_rows_; }

 private:
  TimsRun(std::unique_ptr<TimsParser> parser, std::optional<std::string> name, std::optional<std::string> condition,
          std::optional<std::int64_t> replicate, std::optional<bool> centroid, std::string mode,
          TrimZeros trim_zeros);

  std::unique_ptr<TimsParser> parser_;
  std::string mode_;
  double trim_threshold_ = -1.0;
  std::vector<std::vector<std::size_t>> window_rows_;
  mutable std::optional<WindowTable> window_table_;
  mutable std::optional<SharedArray<float>> rts_;
};

}  // namespace karvost::vyx
