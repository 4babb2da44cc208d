/*
 * Declares wrappers whose state lives in vendor objects: accessors generated by macros link a C++
 * name and type to a vendor property. Trace settings describe what to read, and ChromatogramData
 * holds what was read as nested lists. from_chromatogram_data splits that data into signals, and
 * to_chromatogram_data joins signals back into it. Signals can also be built straight from
 * parallel lists of points. A const method may still change the vendor object behind the wrapper.
 */
#pragma once
// Chromatogram requests and results: the settings of one trace, the data of
// a chromatogram reading, and one chromatogram as a signal.
#include <string>
#include <vector>

#include "halvane/records/range.h"
#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

// Describes one trace to extract: its type, scan filter, mass ranges and related options. Each
// constructor builds a fresh vendor object.
class ChromatogramTraceSettings : public RecordWrapper {
 public:
  // Full .NET class name, passed to make_vendor to create the object. It has to match the vendor's
  // name exactly, as the compiler cannot check it.
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.ChromatogramTraceSettings";
  ChromatogramTraceSettings();
  // Explicit, so a bare TraceType is not silently turned into settings where settings are
  // expected.
  explicit ChromatogramTraceSettings(TraceType trace);
  ChromatogramTraceSettings(const std::string& filter, const Range& range);
  // New settings made from another's vendor object (CoreError when empty).
  static ChromatogramTraceSettings copy_of(const ChromatogramTraceSettings& other);

  // PROPERTY declares a getter and a setter, GETTER a getter alone. mass_ranges uses GETTER
  // because its setter is written by hand, to build a list of the vendor's range class.
  KARVOST_NET_PROPERTY(TraceType, trace, "Trace")
  KARVOST_NET_PROPERTY(std::string, filter, "Filter")
  KARVOST_NET_PROPERTY(int, mass_range_count, "MassRangeCount")
  KARVOST_NET_GETTER(std::vector<Range>, mass_ranges, "MassRanges")
  void set_mass_ranges(const std::vector<Range>& ranges);
  KARVOST_NET_PROPERTY(double, fragment_mass, "FragmentMass")
  KARVOST_NET_PROPERTY(bool, include_reference, "IncludeReference")
  KARVOST_NET_PROPERTY(double, delay_in_min, "DelayInMin")
  KARVOST_NET_PROPERTY(std::vector<std::string>, compound_names, "CompoundNames")

  ChromatogramTraceSettings clone() const;
  Range get_mass_range(int index) const;
  // Alters the wrapped settings in place despite being const. set_mass_ranges replaces the whole
  // list instead.
  void set_mass_range(int index, const Range& range) const;

 private:
  // Lets wrap and the Adopt{} construction in copy_of put an existing vendor object into this
  // type, rather than creating a new one.
  KARVOST_NET_ADOPTING(ChromatogramTraceSettings)
};

// The result of a chromatogram reading: one list per requested trace.
class ChromatogramData : public RecordWrapper {
 public:
  // Leaves the wrapper without a vendor object. There is no wrapped_type here, as filled instances
  // come from wrapping a vendor result.
  ChromatogramData() = default;
  // The outer index is the trace and the inner index the point: positions_array()[1][0] is the
  // first position of the second trace. Each call fetches and converts the full nested list again,
  // so keep the result in a variable instead of calling it inside a loop.
  std::vector<std::vector<double>> positions_array() const;
  std::vector<std::vector<std::int64_t>> scan_numbers_array() const;
  std::vector<std::vector<double>> intensities_array() const;
  KARVOST_NET_GETTER(int, length, "Length")

 private:
  KARVOST_NET_ADOPTING(ChromatogramData)
};

// One chromatogram as parallel lists of times, intensities and, where given, scans and base peak
// masses.
class ChromatogramSignal : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.ChromatogramSignal";
  ChromatogramSignal();
  // A copy of a vendor chromatogram signal (handed over unchanged).
  explicit ChromatogramSignal(const NetObject& vendor_signal);

  // The signal_ properties can be set. times, intensities, scans and base_peak_masses are separate
  // vendor properties that can be read but not set from here.
  KARVOST_NET_PROPERTY(std::vector<double>, signal_times, "SignalTimes")
  KARVOST_NET_PROPERTY(std::vector<double>, signal_intensities, "SignalIntensities")
  KARVOST_NET_PROPERTY(std::vector<int>, signal_scans, "SignalScans")
  KARVOST_NET_PROPERTY(std::vector<double>, signal_base_peak_masses, "SignalBasePeakMasses")
  KARVOST_NET_GETTER(std::vector<double>, times, "Times")
  KARVOST_NET_GETTER(std::vector<double>, intensities, "Intensities")
  KARVOST_NET_GETTER(std::vector<int>, scans, "Scans")
  KARVOST_NET_GETTER(std::vector<double>, base_peak_masses, "BasePeakMasses")
  KARVOST_NET_GETTER(bool, has_base_peak_data, "HasBasePeakData")
  KARVOST_NET_GETTER(int, length, "Length")
  KARVOST_NET_GETTER(double, start_time, "StartTime")
  KARVOST_NET_GETTER(double, end_time, "EndTime")
  KARVOST_NET_GETTER(Range, time_range, "TimeRange")

  static std::vector<ChromatogramSignal> from_chromatogram_data(const ChromatogramData& data);
  // An empty signal when the vendor returns none (lists of unequal length).
  static ChromatogramSignal from_time_and_intensity(const std::vector<double>& time,
                                                    const std::vector<double>& intensity);
  // Like the two-list factory, gives an empty signal when the vendor returns null, so check the
  // result before using it.
  static ChromatogramSignal from_time_intensity_scan(const std::vector<double>& time,
                                                     const std::vector<double>& intensity,
                                                     const std::vector<int>& scan);
  static ChromatogramSignal from_time_intensity_scan_base_peak(const std::vector<double>& time,
                                                               const std::vector<double>& intensity,
                                                               const std::vector<int>& scan,
                                                               const std::vector<double>& base_peak);
  // Takes the signals in the order given. It goes through a static vendor call and leaves the C++
  // vector unchanged.
  static ChromatogramData to_chromatogram_data(const std::vector<ChromatogramSignal>& signals);

  NetObject clone() const;  // the vendor's copy, not wrapped
  void delay(double delay) const;
  bool valid() const;

 private:
  KARVOST_NET_ADOPTING(ChromatogramSignal)
};

}  // namespace karvost::halvane
