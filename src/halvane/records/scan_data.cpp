/*
 * Carries scan data calls across to the vendor library and wraps what comes back. Arguments are
 * first turned into .NET values: ranges become lists of their held objects, and options or
 * statistics hand over the object they hold. Results return as plain numbers, as wrappers around
 * the returned object, or as vectors of wrappers. The peak data and the sums stay on the vendor
 * side, so a method that changes a scan changes the held vendor object and not the C++ wrapper.
 */
#include "halvane/records/scan_data.h"

#include <fmt/format.h>

#include "halvane/records/composite_scan.h"

namespace karvost::halvane {

namespace {

constexpr std::string_view kRangeClass = Range::wrapped_type;

// The held vendor objects of ranges as a typed list of the vendor Range.
NetObject range_list(const std::vector<Range>& ranges) { return net_list_of(ranges, vendor_class(kRangeClass)); }

// The held vendor objects as a plain (object-typed) list.
NetObject object_list(const std::vector<Range>& ranges) { return net_list_of(ranges, NetClass()); }

}  // namespace

// ---- ScanStatistics

ScanStatistics::ScanStatistics() { set_wrapped_object(make_vendor(wrapped_type)); }

ScanStatistics ScanStatistics::clone() const { return wrap<ScanStatistics>(call("Clone").as_object()); }
ScanStatistics ScanStatistics::deep_clone() const { return wrap<ScanStatistics>(call("DeepClone").as_object()); }

// Both wrappers are const here, yet that covers only the wrappers and not the vendor objects
// behind them. An empty stats raises a CoreError before the vendor is called.
void ScanStatistics::copy_to(const ScanStatistics& stats, bool deep) const {
  call("CopyTo", {NetValue(stats.get_wrapped_object()), deep});
}

std::string ScanStatistics::to_string() const {
  using detail::double_text;
  // Values match the placeholders by position alone, so a new field must be added at the same
  // place in both lists. Doubles go through double_text to keep ".0" on whole numbers, so a start
  // time of 12 shows as 12.0.
  return fmt::format(
      "ScanStatistics(ScanNumber={}, ScanType={}, Centroid={}, SegmentNumber={}, ScanEventNumber={}, "
      "PacketCount={}, StartTime={}, TIC={}, BasePeakMass={}, BasePeakIntensity={}, LowMass={}, HighMass={}, "
      "SpectrumPacketType={}, PacketType={}, CycleNumber={})",
      scan_number(), scan_type(), detail::bool_text(is_centroid_scan()), segment_number(), scan_event_number(),
      packet_count(), double_text(start_time()), double_text(tic()), double_text(base_peak_mass()),
      double_text(base_peak_intensity()), double_text(low_mass()), double_text(high_mass()),
      halvane::to_string(spectrum_packet_type()), packet_type(), cycle_number());
}

// ---- CentroidStream

CentroidStream::CentroidStream() { set_wrapped_object(make_vendor(wrapped_type)); }

// Hands over the vector itself as a NetValue, where the generic property setter would first build
// a .NET list with to_net_list.
void CentroidStream::set_coefficients(const std::vector<double>& values) { set("Coefficients", NetValue(values)); }

double CentroidStream::base_intensity(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const {
  return call("BaseIntensity", {NetValue(object_list(ranges)), NetValue(tolerance_options.get_wrapped_object())})
      .as_double();
}

// Every range must hold a vendor object, because net_list_of raises a CoreError on an empty
// wrapper. With no ranges at all the list is typed as System.Object, since net_list_of then drops
// the class.
double CentroidStream::sum_intensities(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const {
  return call("SumIntensities", {NetValue(range_list(ranges)), NetValue(tolerance_options.get_wrapped_object())})
      .as_double();
}

// Takes the tolerance as a bare number, so no MassOptions object is needed.
double CentroidStream::sum_masses(const std::vector<Range>& ranges, double tolerance) const {
  return call("SumMasses", {NetValue(range_list(ranges)), tolerance}).as_double();
}

// Can be const because only the held vendor object is touched; another wrapper sharing that object
// sees the effect too.
void CentroidStream::clear() const { call("Clear"); }
// Returns the bare vendor object, unlike deep_clone, so a caller who wants the typed accessors has
// to wrap it.
NetObject CentroidStream::clone() const { return call("Clone").as_object(); }
CentroidStream CentroidStream::deep_clone() const { return wrap<CentroidStream>(call("DeepClone").as_object()); }

// Makes one wrapper for each element in the vendor's order; a null collection gives an empty
// vector.
std::vector<LabelPeak> CentroidStream::get_centroids() const { return wrap_all<LabelPeak>(call("GetCentroids")); }

// The index goes to the vendor as given, with no range check on this side.
LabelPeak CentroidStream::get_label_peak(int index) const {
  return wrap<LabelPeak>(call("GetLabelPeak", {std::int32_t{index}}).as_object());
}

std::vector<LabelPeak> CentroidStream::get_label_peaks() const {
  return wrap_all<LabelPeak>(call("GetLabelPeaks"));
}

bool CentroidStream::set_label_peaks(const std::vector<LabelPeak>& label_peaks) const {
  // Held objects read directly: an empty peak hands the vendor a null.
  std::vector<NetObject> objects;
  for (const auto& p : label_peaks) objects.push_back(p.held_or_null());
  // net_list_of cannot serve here, as it raises on an empty wrapper. The class is also passed when
  // label_peaks is empty, a case in which net_list_of would pass none.
  NetObject list = to_net_list(objects, vendor_class(LabelPeak::wrapped_type));
  return call("SetLabelPeaks", {NetValue(list)}).as_bool();
}

void CentroidStream::refresh_base_details() const { call("RefreshBaseDetails"); }

// The stats must hold a vendor object; an empty wrapper fails before the conversion starts.
Scan CentroidStream::to_scan(const ScanStatistics& stats) const {
  return wrap<Scan>(call("ToScan", {NetValue(stats.get_wrapped_object())}).as_object());
}

SegmentedScan CentroidStream::to_segmented_scan() const {
  return wrap<SegmentedScan>(call("ToSegmentedScan").as_object());
}

SimpleScan CentroidStream::to_simple_scan() const { return wrap<SimpleScan>(call("ToSimpleScan").as_object()); }
// Gives the vendor's verdict as a bool, whereas validate has no result and can report a problem
// only through an error from the call.
bool CentroidStream::try_validate() const { return call("TryValidate").as_bool(); }
void CentroidStream::validate() const { call("Validate"); }

// ---- SegmentedScan

SegmentedScan::SegmentedScan() { set_wrapped_object(make_vendor(wrapped_type)); }

// Written by hand because to_net has no branch for a vector of wrappers, so the generic property
// setter would not compile for this type.
void SegmentedScan::set_ranges(const std::vector<Range>& ranges) { set("Ranges", NetValue(range_list(ranges))); }

// The result is a separate wrapper around the object the vendor returns; this wrapper keeps its
// own. The two vectors are passed on without comparing their lengths.
SegmentedScan SegmentedScan::from_mass_and_intensities(const std::vector<double>& masses,
                                                       const std::vector<double>& intensities) const {
  return wrap<SegmentedScan>(
      call("FromMassesAndIntensities", {NetValue(masses), NetValue(intensities)}).as_object());
}

double SegmentedScan::base_intensity(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const {
  return call("BaseIntensity", {NetValue(range_list(ranges)), NetValue(tolerance_options.get_wrapped_object())})
      .as_double();
}

// Reaches the same vendor method name as base_intensity; the plain double in place of a
// MassOptions object is what tells the two calls apart.
double SegmentedScan::base_intensity_(const std::vector<Range>& ranges, double tolerance) const {
  return call("BaseIntensity", {NetValue(range_list(ranges)), tolerance}).as_double();
}

double SegmentedScan::sum_intensities(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const {
  return call("SumIntensities", {NetValue(range_list(ranges)), NetValue(tolerance_options.get_wrapped_object())})
      .as_double();
}

double SegmentedScan::sum_intensities_(const std::vector<Range>& ranges, double tolerance) const {
  return call("SumIntensities", {NetValue(object_list(ranges)), tolerance}).as_double();
}

// Both clones wrap the returned object directly through Adopt, so no fresh vendor scan is created
// and thrown away.
SegmentedScan SegmentedScan::clone() const { return wrap<SegmentedScan>(call("Clone").as_object()); }
SegmentedScan SegmentedScan::deep_clone() const { return wrap<SegmentedScan>(call("DeepClone").as_object()); }

int SegmentedScan::index_of_segment_start(int segment) const {
  return call("IndexOfSegmentStart", {std::int32_t{segment}}).as_int32();
}

SimpleScan SegmentedScan::to_simple_scan() const { return wrap<SimpleScan>(call("ToSimpleScan").as_object()); }
bool SegmentedScan::try_validate() const { return call("TryValidate").as_bool(); }
void SegmentedScan::validate() const { call("Validate"); }

std::string SegmentedScan::to_string() const {
  // Reads just two numbers, so printing a scan does not pull its peak arrays across from .NET.
  return fmt::format("SegmentedScan(SegmentCount={}, ScanNumber={})", segment_count(), scan_number());
}

// ---- SimpleScan

SimpleScan::SimpleScan() { set_wrapped_object(make_vendor(wrapped_type)); }

}  // namespace karvost::halvane
