#pragma once
// `RawFile`: the small facade over an open raw file that the Thermo run
// parser uses (open with a data stream selected, scan bounds, statistics,
// events, peaks with the centroid choice, trailer values, chromatograms).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/raw_file_access.h"

namespace karvost::halvane {

// The peaks of one scan, 64-bit arrays of equal length in the vendor's order.
struct ScanArrays {
  std::vector<double> masses;
  std::vector<double> intensities;
  std::vector<double> charges;
};

class RawFile {
 public:
  // Opens the file (the errors of RawFileAccess) and selects the stream.
  explicit RawFile(const std::filesystem::path& path, Device instrument_type = Device::MS,
                   int instrument_index = 1);
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  ~RawFile() = default;  // the access object disposes the file

  const std::string& filename() const { return filename_; }
  Device instrument_type() const { return instrument_type_; }
  int instrument_index() const { return instrument_index_; }

  std::string path() const { return access_.path(); }
  std::optional<FileHeader> file_header() const { return access_.file_header(); }
  WrappedRunHeader run_header() const { return access_.run_header_ex(); }
  RawFileAccess& raw_file_access() { return access_; }
  const RawFileAccess& raw_file_access() const { return access_; }
  const SampleInformation& sample_information() const { return access_.sample_information(); }

  std::int64_t number_of_scans() const;
  std::int64_t first_scan() const;
  std::int64_t last_scan() const;
  double total_time_min() const;

  // ValueError "The scan number {n} is out of bounds. Valid range {first} - {last}."
  // outside first_scan..last_scan; ValueError "No profile data available for
  // the scans" for a centroid scan asked with centroid false; a profile scan
  // asked with centroid true gives its centroid stream (reference and
  // exception peaks left out); every other case the segmented scan with
  // charges 0.
  ScanArrays get_scan_from_scan_number(std::int64_t scan_number, std::optional<bool> centroid = std::nullopt,
                                       const ScanStatistics* stats = nullptr) const;
  ScanStatistics get_scan_stats_for_scan_number(std::int64_t scan_number) const;
  LogEntry get_trailer_extra_information(std::int64_t scan_number) const;
  ScanEvent get_scan_event_for_scan_number(std::int64_t scan_number) const;
  std::int64_t get_scan_number_from_retention_time(double time_min) const;
  LogEntry get_tune_data(int index = 0) const;

  // (times, intensities) of one trace over all scans.
  std::pair<std::vector<double>, std::vector<double>> get_chromatogram(
      double mz, double tolerance, TraceType trace_type = TraceType::MassRange,
      ToleranceUnits tolerance_units = ToleranceUnits::ppm, const std::string& scan_filter = "ms") const;
  // (times, values) of the first analog channel.
  std::pair<std::vector<double>, std::vector<double>> get_pump_pressure_chromatogram() const;

  // ValueError "The retention time {rt} is out of bounds. Valid range 0 - {total}."
  void check_retention_time(double rt_min) const;
  // Scan numbers and retention times of every scan of one MS order.
  std::pair<std::vector<std::int64_t>, std::vector<double>> scans_of_order(MsOrderType order) const;

  // "RawFile({path})".
  std::string to_string() const { return "RawFile(" + filename_ + ")"; }

 private:
  std::string filename_;
  RawFileAccess access_;
  Device instrument_type_;
  int instrument_index_;
};

}  // namespace karvost::halvane
