/*
 * Answers questions about one data stream of an open raw file by passing them to the RawFileAccess
 * it owns. The constructor opens the file and selects the stream, and every later read depends on
 * that selection. Callers use 64-bit scan numbers, which are narrowed through one checked helper
 * before they reach the 32-bit vendor calls. Peaks, chromatograms and per-order scan lists are put
 * together here from several access calls, and bad input or inconsistent peak data ends in a
 * ValueError.
 */
#include "halvane/raw_file.h"

#include <fmt/format.h>

namespace karvost::halvane {

namespace {

// A bare cast would wrap: 4294967297 would become 1 and quietly read another scan. Both 32-bit
// limits are themselves accepted.
int scan_int(std::int64_t scan_number) {
  if (scan_number < INT32_MIN || scan_number > INT32_MAX)
    throw ValueError(fmt::format("The scan number {} is not a 32-bit integer", scan_number));
  return static_cast<int>(scan_number);
}

}  // namespace

RawFile::RawFile(const std::filesystem::path& path, Device instrument_type, int instrument_index)
    : filename_(path.string()),
      access_(path.string()),
      instrument_type_(instrument_type),
      instrument_index_(instrument_index) {
  // access_ is already open here. If the selection throws, the finished member is still destroyed,
  // which releases the file.
  access_.select_instrument(instrument_type, instrument_index);
}

// The count is read from the vendor at each call, while the bounds and end time below come from
// the header that access_ caches until a stream is selected.
std::int64_t RawFile::number_of_scans() const { return access_.run_header_ex().spectra_count(); }
std::int64_t RawFile::first_scan() const { return access_.run_header().first_spectrum(); }
std::int64_t RawFile::last_scan() const { return access_.run_header().last_spectrum(); }
double RawFile::total_time_min() const { return access_.run_header().end_time(); }

ScanArrays RawFile::get_scan_from_scan_number(std::int64_t scan_number, std::optional<bool> centroid,
                                              const ScanStatistics* stats) const {
  std::int64_t first = first_scan();
  std::int64_t last = last_scan();
  if (scan_number < first || scan_number > last)
    throw ValueError(
        fmt::format("The scan number {} is out of bounds. Valid range {} - {}.", scan_number, first, last));
  std::optional<ScanStatistics> fetched;
  // Statistics passed by the caller must belong to this scan, because they decide the branch
  // below. The fetched ones live in the outer scope so that stats stays valid until the segmented
  // read.
  if (!stats) {
    fetched = get_scan_stats_for_scan_number(scan_number);
    stats = &*fetched;
  }
  bool is_centroid = stats->is_centroid_scan();
  // An empty optional equals neither false nor true, so without a choice the scan is returned in
  // the form it was stored in.
  if (is_centroid && centroid == false) throw ValueError("No profile data available for the scans");

  ScanArrays out;
  int n = scan_int(scan_number);
  if (!is_centroid && centroid == true) {
    CentroidStream stream = access_.get_centroid_stream(n, false);
    out.masses = stream.masses();
    out.intensities = stream.intensities();
    out.charges = stream.charges();
  } else {
    SegmentedScan scan = access_.get_segmented_scan_from_scan_number(n, stats);
    out.masses = scan.positions();
    out.intensities = scan.intensities();
    // A segmented scan brings no charges here, so zeros are filled in to match the masses.
    out.charges.assign(out.masses.size(), 0.0);
  }
  // Keeps the equal-length rule of ScanArrays: a centroid stream with 500 masses but no charges is
  // refused instead of handing out arrays that cannot be indexed together.
  if (out.intensities.size() != out.masses.size() || out.charges.size() != out.masses.size())
    throw ValueError(fmt::format("{}: scan {} has {} masses, {} intensities and {} charges", filename_, scan_number,
                                 out.masses.size(), out.intensities.size(), out.charges.size()));
  return out;
}

// This and the next two lookups check just the 32-bit range; the bounds of the stream are tested
// in get_scan_from_scan_number.
ScanStatistics RawFile::get_scan_stats_for_scan_number(std::int64_t scan_number) const {
  return access_.get_scan_stats_for_scan_number(scan_int(scan_number));
}

LogEntry RawFile::get_trailer_extra_information(std::int64_t scan_number) const {
  return access_.get_trailer_extra_information(scan_int(scan_number));
}

ScanEvent RawFile::get_scan_event_for_scan_number(std::int64_t scan_number) const {
  return access_.get_scan_event_for_scan_number(scan_int(scan_number));
}

std::int64_t RawFile::get_scan_number_from_retention_time(double time_min) const {
  return access_.scan_number_from_retention_time(time_min);
}

LogEntry RawFile::get_tune_data(int index) const { return access_.get_tune_data(index); }

std::pair<std::vector<double>, std::vector<double>> RawFile::get_chromatogram(double mz, double tolerance,
                                                                              TraceType trace_type,
                                                                              ToleranceUnits tolerance_units,
                                                                              const std::string& scan_filter) const {
  ChromatogramTraceSettings settings(trace_type);
  settings.set_filter(scan_filter);
  std::optional<MassOptions> options;
  // Mass, tolerance and unit matter for a MassRange trace alone. The range has zero width and the
  // tolerance travels separately: at mz 500, 10 ppm is 0.005.
  if (trace_type == TraceType::MassRange) {
    settings.set_mass_ranges({Range(mz, mz)});
    options.emplace(tolerance, tolerance_units);
  }
  ChromatogramData data = access_.get_chromatogram_data({settings}, -1, -1, options ? &*options : nullptr);
  auto positions = data.positions_array();
  auto intensities = data.intensities_array();
  // One setting was requested, so the first trace is the answer. Without a trace the result is two
  // empty vectors, not an error.
  if (positions.empty() || intensities.empty()) return {};
  return {std::move(positions.front()), std::move(intensities.front())};
}

std::pair<std::vector<double>, std::vector<double>> RawFile::get_pump_pressure_chromatogram() const {
  ChromatogramTraceSettings settings(TraceType::Analog1);
  ChromatogramData data = access_.get_chromatogram_data({settings}, -1, -1, nullptr);
  auto positions = data.positions_array();
  auto intensities = data.intensities_array();
  if (positions.empty() || intensities.empty()) return {};
  return {std::move(positions.front()), std::move(intensities.front())};
}

void RawFile::check_retention_time(double rt_min) const {
  double total = total_time_min();
  // Both ends are valid times, so 0 and the total itself pass.
  if (rt_min < 0.0 || rt_min > total)
    throw ValueError(fmt::format("The retention time {} is out of bounds. Valid range 0 - {}.", rt_min, total));
}

std::pair<std::vector<std::int64_t>, std::vector<double>> RawFile::scans_of_order(MsOrderType order) const {
  std::int64_t first = first_scan();
  auto events = access_.get_scan_events(scan_int(first), scan_int(last_scan()));
  std::pair<std::vector<std::int64_t>, std::vector<double>> out;
  // Events carry no scan number here, so it follows from the position: with first 1, index 4 is
  // scan 5. Times are fetched for matching scans only, and both vectors grow together, so equal
  // indexes describe the same scan.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].ms_order() != order) continue;
    std::int64_t scan = static_cast<std::int64_t>(i) + first;
    out.first.push_back(scan);
    out.second.push_back(access_.retention_time_from_scan_number(scan_int(scan)));
  }
  return out;
}

}  // namespace karvost::halvane
