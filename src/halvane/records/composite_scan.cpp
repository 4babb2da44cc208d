/*
 * Passes the building, reading and slicing of scans to the vendor's scan classes. A scan can come
 * from a static factory given a raw file, or from a CachedScanProvider, which is made first by
 * create_scan_reader and then receives the raw file with each request. Results that may be null go
 * through scan_of, which gives an empty Scan, so callers test the scan instead of catching an
 * error.
 */
#include "halvane/records/composite_scan.h"

#include "halvane/raw_file_access.h"

namespace karvost::halvane {

NoiseAndBaseline::NoiseAndBaseline() { set_wrapped_object(make_vendor(wrapped_type)); }

MassToFrequencyConverter::MassToFrequencyConverter() { set_wrapped_object(make_vendor(wrapped_type)); }

double MassToFrequencyConverter::convert_frequence_to_mass(int sample) const {
  // The string is the vendor method's own name, so its unusual spelling has to be kept.
  return call("ConvertFrequenceToMass", {NetValue(std::int32_t{sample})}).as_double();
}

double MassToFrequencyConverter::convert_mass_to_frequency(double mass) const {
  return call("ConvertMassToFrequency", {NetValue(mass)}).as_double();
}

Scan::Scan() { set_wrapped_object(make_vendor(wrapped_type)); }

Scan::Scan(const MassToFrequencyConverter& converter) {
  // The empty NetValue fills the noise table slot with null, so the same two-argument form is used
  // as in the constructor below.
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(converter.get_wrapped_object()), NetValue()}));
}

Scan::Scan(const MassToFrequencyConverter& converter, const std::vector<NoiseAndBaseline>& noise_table) {
  // The lambda unwraps the entries in order into plain vendor objects, and the list is typed with
  // their vendor class. An empty noise_table is sent as an empty list, not as the null used above.
  NetObject list = to_net_list(
      [&] {
        std::vector<NetObject> objects;
        for (const auto& n : noise_table) objects.push_back(n.get_wrapped_object());
        return objects;
      }(),
      vendor_class(NoiseAndBaseline::wrapped_type));
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(converter.get_wrapped_object()), NetValue(list)}));
}

namespace {
// Turns null into an empty object first, so from_net yields an empty Scan.
Scan scan_of(const NetValue& v) { return RecordWrapper::from_net<Scan>(v.is_null() ? NetValue(NetObject()) : v); }
}  // namespace

Scan Scan::from_file(const RawFileAccess& raw_file, int scan_number) {
  return scan_of(call_vendor_static(wrapped_type, "FromFile",
                                    {NetValue(raw_file.get_wrapped_object()), NetValue(std::int32_t{scan_number})}));
}

Scan Scan::at_time(const RawFileAccess& raw_file, double time) {
  return scan_of(call_vendor_static(wrapped_type, "AtTime", {NetValue(raw_file.get_wrapped_object()), NetValue(time)}));
}

Scan Scan::to_centroid(const Scan& current_scan) {
  return scan_of(call_vendor_static(wrapped_type, "ToCentroid", {NetValue(current_scan.get_wrapped_object())}));
}

// Flag and answer both stay raw NetValues, so the caller has to interpret the result. The vendor
// method is CanMergeScan, spelled differently from this one.
NetValue Scan::can_merged_scan(const NetValue& identical_flag, const Scan& current_scan, const Scan& to_merge) {
  return call_vendor_static(
      wrapped_type, "CanMergeScan",
      {identical_flag, NetValue(current_scan.get_wrapped_object()), NetValue(to_merge.get_wrapped_object())});
}

CachedScanProvider Scan::create_scan_reader(int cache_size) {
  NetValue v = call_vendor_static(wrapped_type, "CreateScanReader", {NetValue(std::int32_t{cache_size})});
  // The same null rule as scan_of, written out for the provider: no vendor reader gives an empty
  // wrapper.
  return wrap<CachedScanProvider>(v.is_null() ? NetObject() : v.as_object());
}

// Wraps the copy directly, without the null handling of scan_of.
Scan Scan::deep_clone() const { return wrap<Scan>(call("DeepClone").as_object()); }

std::vector<double> Scan::generate_frequency_table() const { return detail::doubles_of(call("GenerateFrequencyTable")); }

std::vector<NoiseAndBaseline> Scan::generate_noise_table() const {
  return wrap_all<NoiseAndBaseline>(call("GenerateNoiseTable"));
}

Scan Scan::slice(const std::vector<Range>& mass_ranges, bool trim_mass_range, bool expand_profiles) const {
  // Ranges are sent as a list typed with the vendor's range class. The two flags follow in vendor
  // order, and as both are bool, a swap would compile unnoticed.
  NetObject list = net_list_of(mass_ranges, vendor_class(Range::wrapped_type));
  return scan_of(call("Slice", {NetValue(list), NetValue(trim_mass_range), NetValue(expand_profiles)}));
}

Scan CachedScanProvider::get_scan_from_scan_number(const RawFileAccess& raw_data, int scan_number) const {
  return scan_of(call("GetScanFromScanNumber", {NetValue(raw_data.get_wrapped_object()), NetValue(std::int32_t{scan_number})}));
}

Scan CachedScanProvider::get_scan_at_time(const RawFileAccess& raw_data, double time) const {
  return scan_of(call("GetScanAtTime", {NetValue(raw_data.get_wrapped_object()), NetValue(time)}));
}

}  // namespace karvost::halvane
