/*
 * Declares the scan wrapper and its companions, with the data itself kept in vendor objects. A
 * Scan is obtained from a raw file by number or time, or built from a MassToFrequencyConverter
 * with or without NoiseAndBaseline entries. From a scan one can derive a centroided scan, a deep
 * copy, a slice, or its frequency and noise tables. For repeated reads, create_scan_reader gives a
 * CachedScanProvider that returns the same Scan type. The static factories and the provider's
 * reads can give an empty Scan, so test the result before use.
 */
#pragma once
// The vendor's composite scan (segmented data, optional centroid stream and
// statistics) and what goes with it: a cached scan reader, noise-and-baseline
// entries and the mass-to-frequency calibration of FT data.
#include <string>
#include <vector>

#include "halvane/records/range.h"
#include "halvane/records/record_wrapper.h"
#include "halvane/records/scan_data.h"

namespace karvost::halvane {

// Forward declarations are enough here: the raw file is taken by reference, and the provider
// appears in Scan just as the return type of a declaration. The source file includes the full
// raw-file header.
class RawFileAccess;
class CachedScanProvider;

// One entry of a noise table: the noise and baseline at a mass. A vector of these goes into the
// Scan constructor and comes back from generate_noise_table.
class NoiseAndBaseline : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.NoiseAndBaseline";
  NoiseAndBaseline();
  KARVOST_NET_PROPERTY(double, mass, "Mass")
  KARVOST_NET_PROPERTY(double, noise, "Noise")
  KARVOST_NET_PROPERTY(double, baseline, "Baseline")

 private:
  KARVOST_NET_ADOPTING(NoiseAndBaseline)
};

// Holds the calibration coefficients and frequency settings, and converts in both directions
// through the vendor object. Set the properties before converting, since the vendor computes from
// its own state.
class MassToFrequencyConverter : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.MassToFrequencyConverter";
  MassToFrequencyConverter();
  KARVOST_NET_PROPERTY(double, coefficient_1, "Coefficient1")
  KARVOST_NET_PROPERTY(double, coefficient_2, "Coefficient2")
  KARVOST_NET_PROPERTY(double, coefficient_3, "Coefficient3")
  KARVOST_NET_PROPERTY(double, base_frequency, "BaseFrequency")
  KARVOST_NET_PROPERTY(double, delta_frequency, "DeltaFrequency")
  KARVOST_NET_PROPERTY(double, highest_mass, "HighestMass")
  KARVOST_NET_PROPERTY(Range, segment_range, "SegmentRange")

  double convert_frequence_to_mass(int sample) const;
  // Takes a mass as a double, while the opposite conversion takes an integer sample number rather
  // than a frequency.
  double convert_mass_to_frequency(double mass) const;

 private:
  KARVOST_NET_ADOPTING(MassToFrequencyConverter)
};

// Wraps one composite scan. The parts it returns, such as segmented data and statistics, are
// wrappers of their own.
class Scan : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.Scan";
  Scan();
  // An FT scan with a calibration and no noise table (the vendor gets none).
  explicit Scan(const MassToFrequencyConverter& converter);
  // Passing an empty noise_table here is not the same as using the constructor above: the vendor
  // receives an empty list instead of null.
  Scan(const MassToFrequencyConverter& converter, const std::vector<NoiseAndBaseline>& noise_table);

  // Several parts come twice: segmented_scan, centroid_scan and scan_statistics can be set, while
  // their _access counterparts read a different vendor property and have no setter. Check
  // has_centroid_stream before relying on centroid data, since a scan may lack it.
  KARVOST_NET_PROPERTY(SegmentedScan, segmented_scan, "SegmentedScan")
  KARVOST_NET_GETTER(SegmentedScan, segmented_scan_access, "SegmentedScanAccess")
  KARVOST_NET_PROPERTY(CentroidStream, centroid_scan, "CentroidScan")
  KARVOST_NET_GETTER(CentroidStream, centroid_stream_access, "CentroidStreamAccess")
  KARVOST_NET_GETTER(bool, has_centroid_stream, "HasCentroidStream")
  KARVOST_NET_PROPERTY(ScanStatistics, scan_statistics, "ScanStatistics")
  KARVOST_NET_GETTER(ScanStatistics, scan_statistics_access, "ScanStatisticsAccess")
  KARVOST_NET_PROPERTY(bool, prefer_centroids, "PreferCentroids")
  KARVOST_NET_GETTER(std::vector<double>, preferred_masses, "PreferredMasses")
  KARVOST_NET_GETTER(std::vector<double>, preferred_intensities, "PreferredIntensities")
  KARVOST_NET_GETTER(std::vector<double>, preferred_noises, "PreferredNoises")
  KARVOST_NET_GETTER(std::vector<double>, preferred_baselines, "PreferredBaselines")
  KARVOST_NET_GETTER(std::vector<double>, preferred_resolutions, "PreferredResolutions")
  KARVOST_NET_GETTER(std::vector<int>, preferred_flags, "PreferredFlags")  // integers, not members
  KARVOST_NET_GETTER(double, preferred_base_peak_mass, "PreferredBasePeakMass")
  KARVOST_NET_GETTER(double, preferred_base_peak_intensity, "PreferredBasePeakIntensity")
  KARVOST_NET_GETTER(double, preferred_base_peak_noise, "PreferredBasePeakNoise")
  KARVOST_NET_GETTER(double, preferred_base_peak_resolution, "PreferredBasePeakResolution")
  KARVOST_NET_PROPERTY(int, scans_combined, "ScansCombined")
  KARVOST_NET_PROPERTY(std::string, scan_type, "ScanType")
  KARVOST_NET_PROPERTY(double, mass_resolution, "MassResolution")
  KARVOST_NET_PROPERTY(bool, is_user_tolerance, "IsUserTolerance")
  KARVOST_NET_PROPERTY(ToleranceMode, tolerance_unit, "ToleranceUnit")
  KARVOST_NET_PROPERTY(bool, always_merge_segments, "AlwaysMergeSegments")
  KARVOST_NET_GETTER(bool, has_noise_table, "HasNoiseTable")
  KARVOST_NET_PROPERTY(NetObject, subtraction_pointer, "SubtractionPointer")
  KARVOST_NET_PROPERTY(NetObject, scan_adder, "ScanAdder")

  // Class-level factories (an empty Scan when the vendor returns none).
  static Scan from_file(const RawFileAccess& raw_file, int scan_number);
  static Scan at_time(const RawFileAccess& raw_file, double time);
  static Scan to_centroid(const Scan& current_scan);
  // Returns the vendor's raw answer, so unlike its neighbours it neither builds a Scan nor maps
  // null to an empty one.
  static NetValue can_merged_scan(const NetValue& identical_flag, const Scan& current_scan, const Scan& to_merge);
  // The reader is not tied to a file. The raw file is supplied with each read, and cache_size goes
  // to the vendor unchanged.
  static CachedScanProvider create_scan_reader(int cache_size);

  // The copy is a separate vendor object in its own wrapper, so setting properties on it leaves
  // this scan alone.
  Scan deep_clone() const;
  std::vector<double> generate_frequency_table() const;
  std::vector<NoiseAndBaseline> generate_noise_table() const;
  // Gives the result as another Scan, which is empty when the vendor returns null.
  Scan slice(const std::vector<Range>& mass_ranges, bool trim_mass_range, bool expand_profiles) const;

 private:
  KARVOST_NET_ADOPTING(Scan)
};

// A scan reader over an open raw file, optionally caching recent scans.
class CachedScanProvider : public RecordWrapper {
 public:
  // Makes an empty reader that has no vendor object to call. Use Scan::create_scan_reader to get a
  // working one.
  CachedScanProvider() = default;
  Scan get_scan_from_scan_number(const RawFileAccess& raw_data, int scan_number) const;
  Scan get_scan_at_time(const RawFileAccess& raw_data, double time) const;

 private:
  // Needed by create_scan_reader, which wraps the vendor's reader in this type.
  KARVOST_NET_ADOPTING(CachedScanProvider)
};

}  // namespace karvost::halvane
