/*
 * Builds and drives vendor .NET chromatogram objects on behalf of the C++ record types.
 * Constructors make a vendor object and hand it to the wrapper. The other methods turn their
 * arguments into NetValues, call a vendor member by its name, and convert or wrap what comes back.
 * Lists of numbers cross through to_net_list, while lists of wrapped records are built with the
 * vendor class of their elements. Signals and chromatogram data convert into each other through
 * static vendor calls, so the conversion rules sit with the vendor.
 */
#include "halvane/records/chromatogram.h"

namespace karvost::halvane {

namespace {

NetObject doubles(const std::vector<double>& v) { return to_net_list(v); }
NetObject ints(const std::vector<int>& v) { return to_net_list(v); }

// Pushes one row for each outer element, so row i of the result is element i of the vendor list.
// Rows are converted separately and may differ in length.
std::vector<std::vector<double>> nested_doubles(const NetValue& v) {
  std::vector<std::vector<double>> out;
  for (const auto& inner : detail::elements_of(v)) out.push_back(detail::doubles_of(inner));
  return out;
}

}  // namespace

// ---- ChromatogramTraceSettings

ChromatogramTraceSettings::ChromatogramTraceSettings() { set_wrapped_object(make_vendor(wrapped_type)); }

ChromatogramTraceSettings::ChromatogramTraceSettings(TraceType trace) {
  // The braces in std::int32_t{...} make the compiler refuse a narrowing conversion, should to_int
  // ever return a wider type.
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(std::int32_t{to_int(trace)})}));
}

ChromatogramTraceSettings::ChromatogramTraceSettings(const std::string& filter, const Range& range) {
  // The range goes through held_or_null, so an empty Range can be passed as null. set_mass_range
  // uses get_wrapped_object instead, the same call that copy_of makes on its source.
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(filter), NetValue(range.held_or_null())}));
}

ChromatogramTraceSettings ChromatogramTraceSettings::copy_of(const ChromatogramTraceSettings& other) {
  // Starting from Adopt{} avoids building a default vendor object that the next step would replace
  // at once.
  ChromatogramTraceSettings s{Adopt{}};
  s.set_wrapped_object(make_vendor(wrapped_type, {NetValue(other.get_wrapped_object())}));
  return s;
}

// Replaces the whole vendor list. The element class is named explicitly, so the list is typed even
// when there are no ranges to infer it from.
void ChromatogramTraceSettings::set_mass_ranges(const std::vector<Range>& ranges) {
  set("MassRanges", NetValue(net_list_of(ranges, vendor_class(Range::wrapped_type))));
}

ChromatogramTraceSettings ChromatogramTraceSettings::clone() const {
  return wrap<ChromatogramTraceSettings>(call("Clone").as_object());
}

// The index is passed on as given, so the vendor object decides what happens when it is out of
// range.
Range ChromatogramTraceSettings::get_mass_range(int index) const {
  return wrap<Range>(call("GetMassRange", {NetValue(std::int32_t{index})}).as_object());
}

// Can be const because the change lands in the vendor object, not in the wrapper's own members.
void ChromatogramTraceSettings::set_mass_range(int index, const Range& range) const {
  call("SetMassRange", {NetValue(std::int32_t{index}), NetValue(range.get_wrapped_object())});
}

// ---- ChromatogramData

std::vector<std::vector<double>> ChromatogramData::positions_array() const {
  return nested_doubles(get("PositionsArray"));
}

// Has its own loop because nested_doubles yields doubles, while scan numbers stay 64-bit integers.
std::vector<std::vector<std::int64_t>> ChromatogramData::scan_numbers_array() const {
  std::vector<std::vector<std::int64_t>> out;
  for (const auto& inner : detail::elements_of(get("ScanNumbersArray"))) out.push_back(detail::ints_of(inner));
  return out;
}

std::vector<std::vector<double>> ChromatogramData::intensities_array() const {
  return nested_doubles(get("IntensitiesArray"));
}

// ---- ChromatogramSignal

ChromatogramSignal::ChromatogramSignal() { set_wrapped_object(make_vendor(wrapped_type)); }

ChromatogramSignal::ChromatogramSignal(const NetObject& vendor_signal) {
  // The wrapper holds the object that make_vendor builds from vendor_signal, not vendor_signal
  // itself.
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(vendor_signal)}));
}

std::vector<ChromatogramSignal> ChromatogramSignal::from_chromatogram_data(const ChromatogramData& data) {
  return wrap_all<ChromatogramSignal>(
      call_vendor_static(wrapped_type, "FromChromatogramData", {NetValue(data.get_wrapped_object())}));
}

namespace {
ChromatogramSignal signal_of(const NetValue& v) {
  // Swaps a null result for an empty object before from_net, which is how the factories below
  // return an empty signal when the vendor gives none.
  return RecordWrapper::from_net<ChromatogramSignal>(v.is_null() ? NetValue(NetObject()) : v);
}
}  // namespace

ChromatogramSignal ChromatogramSignal::from_time_and_intensity(const std::vector<double>& time,
                                                               const std::vector<double>& intensity) {
  // List lengths are not compared here. With three times and two intensities the vendor returns
  // null, and signal_of turns that into an empty signal.
  return signal_of(
      call_vendor_static(wrapped_type, "FromTimeAndIntensity", {NetValue(doubles(time)), NetValue(doubles(intensity))}));
}

ChromatogramSignal ChromatogramSignal::from_time_intensity_scan(const std::vector<double>& time,
                                                                const std::vector<double>& intensity,
                                                                const std::vector<int>& scan) {
  return signal_of(call_vendor_static(wrapped_type, "FromTimeIntensityScan",
                                      {NetValue(doubles(time)), NetValue(doubles(intensity)), NetValue(ints(scan))}));
}

ChromatogramSignal ChromatogramSignal::from_time_intensity_scan_base_peak(const std::vector<double>& time,
                                                                          const std::vector<double>& intensity,
                                                                          const std::vector<int>& scan,
                                                                          const std::vector<double>& base_peak) {
  // The order must stay time, intensity, scan, base peak. Three of these are lists of doubles, so
  // swapping two of them would still compile.
  return signal_of(call_vendor_static(wrapped_type, "FromTimeIntensityScanBasePeak",
                                      {NetValue(doubles(time)), NetValue(doubles(intensity)), NetValue(ints(scan)),
                                       NetValue(doubles(base_peak))}));
}

ChromatogramData ChromatogramSignal::to_chromatogram_data(const std::vector<ChromatogramSignal>& signals) {
  // Unwraps the signals into a list typed with the vendor signal class, keeping one entry per
  // signal.
  NetObject list = net_list_of(signals, vendor_class(wrapped_type));
  return wrap<ChromatogramData>(call_vendor_static(wrapped_type, "ToChromatogramData", {NetValue(list)}).as_object());
}

NetObject ChromatogramSignal::clone() const { return call("Clone").as_object(); }
// The call's result is dropped, so any effect is on the wrapped vendor object, which const on the
// wrapper does not protect.
void ChromatogramSignal::delay(double delay) const { call("Delay", {NetValue(delay)}); }
bool ChromatogramSignal::valid() const { return call("Valid").as_bool(); }

}  // namespace karvost::halvane
