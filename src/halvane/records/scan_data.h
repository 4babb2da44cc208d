/*
 * Gives C++ code typed access to .NET objects that hold the data of one scan. Each class names its
 * vendor type and lists vendor members as accessors, so the values stay in the vendor object and
 * the classes declare no data fields of their own. CentroidStream and SegmentedScan hold peaks or
 * points as parallel vectors and can both be turned into a SimpleScan, while a CentroidStream can
 * also become a SegmentedScan or, given a ScanStatistics, a Scan.
 */
#pragma once
// Records of one scan: its header (ScanStatistics), its centroids
// (CentroidStream, LabelPeak), its data by mass-range segment
// (SegmentedScan) and the reduced masses-and-intensities form (SimpleScan).
//
// Sequences cross into C++ as vectors of their values: a getter copies the
// vendor's array once, a setter hands the vendor a typed list.
#include <string>
#include <vector>

#include "halvane/records/range.h"
#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

// CentroidStream returns these three types before any of them is complete, which C++ allows in a
// declaration. Scan is not defined in this header, so code that calls to_scan must also include
// its definition.
class Scan;
class SegmentedScan;
class SimpleScan;

// packet_type is a writable int, while spectrum_packet_type is an enum without a setter, so a
// change has to go through packet_type.
class ScanStatistics : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.ScanStatistics";
  ScanStatistics();  // fresh vendor object

  // In each row the last argument is the vendor's own spelling of the member, which need not
  // follow from the C++ name: tic stands for "TIC". The compiler cannot check that text, so a
  // typing error would show up when the program runs.
  KARVOST_NET_PROPERTY(int, scan_number, "ScanNumber")
  KARVOST_NET_PROPERTY(double, start_time, "StartTime")  // minutes
  KARVOST_NET_PROPERTY(bool, is_centroid_scan, "IsCentroidScan")
  KARVOST_NET_PROPERTY(double, low_mass, "LowMass")
  KARVOST_NET_PROPERTY(double, high_mass, "HighMass")
  KARVOST_NET_PROPERTY(double, base_peak_mass, "BasePeakMass")
  KARVOST_NET_PROPERTY(double, base_peak_intensity, "BasePeakIntensity")
  KARVOST_NET_PROPERTY(double, tic, "TIC")
  KARVOST_NET_PROPERTY(int, cycle_number, "CycleNumber")
  KARVOST_NET_PROPERTY(int, segment_number, "SegmentNumber")
  KARVOST_NET_PROPERTY(int, scan_event_number, "ScanEventNumber")
  KARVOST_NET_PROPERTY(int, packet_count, "PacketCount")
  KARVOST_NET_PROPERTY(int, packet_type, "PacketType")
  KARVOST_NET_GETTER(SpectrumPacketType, spectrum_packet_type, "SpectrumPacketType")
  KARVOST_NET_PROPERTY(std::string, scan_type, "ScanType")
  KARVOST_NET_PROPERTY(double, frequency, "Frequency")
  KARVOST_NET_PROPERTY(bool, is_uniform_time, "IsUniformTime")
  KARVOST_NET_PROPERTY(int, number_of_channels, "NumberOfChannels")
  KARVOST_NET_PROPERTY(double, wavelength_step, "WavelengthStep")
  KARVOST_NET_PROPERTY(double, absorbance_unit_scale, "AbsorbanceUnitScale")
  KARVOST_NET_PROPERTY(double, short_wavelength, "ShortWavelength")
  KARVOST_NET_PROPERTY(double, long_wavelength, "LongWavelength")

  ScanStatistics clone() const;
  ScanStatistics deep_clone() const;
  void copy_to(const ScanStatistics& stats, bool deep) const;
  // "ScanStatistics(ScanNumber=1, ScanType=..., Centroid=True, ...)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(ScanStatistics)
};

// One centroid; only a CentroidStream hands them out (one constructed
// directly stays empty).
class LabelPeak : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.LabelPeak";
  LabelPeak() = default;

  KARVOST_NET_PROPERTY(double, mass, "Mass")
  KARVOST_NET_PROPERTY(double, intensity, "Intensity")
  KARVOST_NET_PROPERTY(double, resolution, "Resolution")
  KARVOST_NET_PROPERTY(double, baseline, "Baseline")
  KARVOST_NET_PROPERTY(double, noise, "Noise")
  KARVOST_NET_PROPERTY(double, charge, "Charge")
  KARVOST_NET_PROPERTY(double, signal_to_noise, "SignalToNoise")
  KARVOST_NET_PROPERTY(PeakOptions, flag, "Flag")

 private:
  KARVOST_NET_ADOPTING(LabelPeak)
};

class CentroidStream : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.CentroidStream";
  CentroidStream();  // fresh, empty vendor stream

  // Each getter call copies the whole vendor array, so keep the result in a local for a loop:
  // masses()[i] over 1000 peaks would copy 1000 values 1000 times. Changing the returned vector
  // leaves the vendor's data as they were; pass it to the setter to store it.
  KARVOST_NET_PROPERTY(std::vector<double>, masses, "Masses")
  KARVOST_NET_PROPERTY(std::vector<double>, intensities, "Intensities")
  KARVOST_NET_PROPERTY(std::vector<double>, charges, "Charges")
  KARVOST_NET_PROPERTY(std::vector<double>, noises, "Noises")
  KARVOST_NET_PROPERTY(std::vector<double>, baselines, "Baselines")
  KARVOST_NET_PROPERTY(std::vector<double>, resolutions, "Resolutions")
  KARVOST_NET_PROPERTY(std::vector<PeakOptions>, flags, "Flags")
  KARVOST_NET_GETTER(std::vector<double>, coefficients, "Coefficients")
  void set_coefficients(const std::vector<double>& values);
  // The two counts are properties of their own, and nothing in this class ties them to the sizes
  // of the vectors. Code that replaces a vector with one of another size has to keep the counts in
  // mind.
  KARVOST_NET_PROPERTY(int, coefficients_count, "CoefficientsCount")
  KARVOST_NET_PROPERTY(int, length, "Length")
  KARVOST_NET_PROPERTY(int, scan_number, "ScanNumber")
  KARVOST_NET_GETTER(double, base_peak_mass, "BasePeakMass")
  KARVOST_NET_GETTER(double, base_peak_intensity, "BasePeakIntensity")
  KARVOST_NET_GETTER(double, base_peak_noise, "BasePeakNoise")
  KARVOST_NET_GETTER(double, base_peak_resolution, "BasePeakResolution")

  double base_intensity(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const;
  double sum_intensities(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const;
  double sum_masses(const std::vector<Range>& ranges, double tolerance) const;
  // Const speaks for the wrapper and not for the vendor object behind it, here as in
  // set_label_peaks and refresh_base_details. A const CentroidStream reference is therefore no
  // promise that the stream's data stay unchanged.
  void clear() const;
  NetObject clone() const;  // the vendor's copy, not wrapped
  // Unlike clone, gives back a wrapped CentroidStream, so the typed accessors work on the copy at
  // once.
  CentroidStream deep_clone() const;
  std::vector<LabelPeak> get_centroids() const;
  LabelPeak get_label_peak(int index) const;
  std::vector<LabelPeak> get_label_peaks() const;
  // False for an empty list; an empty LabelPeak hands the vendor a null.
  bool set_label_peaks(const std::vector<LabelPeak>& label_peaks) const;
  void refresh_base_details() const;
  Scan to_scan(const ScanStatistics& stats) const;
  SegmentedScan to_segmented_scan() const;
  SimpleScan to_simple_scan() const;
  bool try_validate() const;
  void validate() const;

 private:
  KARVOST_NET_ADOPTING(CentroidStream)
};

// Positions, intensities and flags are flat vectors over the whole scan, and segment_sizes is kept
// apart from them. Reaching the data of one segment therefore takes index_of_segment_start to find
// its place in the flat vectors.
class SegmentedScan : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.SegmentedScan";
  SegmentedScan();

  KARVOST_NET_PROPERTY(std::vector<double>, positions, "Positions")
  KARVOST_NET_PROPERTY(std::vector<double>, intensities, "Intensities")
  KARVOST_NET_PROPERTY(std::vector<PeakOptions>, flags, "Flags")
  KARVOST_NET_PROPERTY(std::vector<int>, segment_sizes, "SegmentSizes")
  KARVOST_NET_GETTER(std::vector<int>, segment_lengths, "SegmentLengths")
  KARVOST_NET_PROPERTY(int, segment_count, "SegmentCount")
  KARVOST_NET_PROPERTY(int, position_count, "PositionCount")
  KARVOST_NET_PROPERTY(int, scan_number, "ScanNumber")
  KARVOST_NET_GETTER(std::vector<Range>, ranges, "Ranges")
  void set_ranges(const std::vector<Range>& ranges);
  KARVOST_NET_GETTER(std::vector<Range>, mass_ranges, "MassRanges")

  SegmentedScan from_mass_and_intensities(const std::vector<double>& masses,
                                          const std::vector<double>& intensities) const;
  double base_intensity(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const;
  // The trailing underscore marks the form whose tolerance is a plain double; the form without it
  // takes a MassOptions. The same holds for the two sum_intensities methods below.
  double base_intensity_(const std::vector<Range>& ranges, double tolerance) const;
  double sum_intensities(const std::vector<Range>& ranges, const MassOptions& tolerance_options) const;
  double sum_intensities_(const std::vector<Range>& ranges, double tolerance) const;
  SegmentedScan clone() const;
  SegmentedScan deep_clone() const;
  int index_of_segment_start(int segment) const;
  SimpleScan to_simple_scan() const;
  bool try_validate() const;
  void validate() const;
  // "SegmentedScan(SegmentCount=1, ScanNumber=3)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(SegmentedScan)
};

// Both vectors have getters and no setters, so a SimpleScan cannot be filled through this class.
// CentroidStream and SegmentedScan give one with data through to_simple_scan.
class SimpleScan : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.SimpleScan";
  SimpleScan();

  KARVOST_NET_GETTER(std::vector<double>, masses, "Masses")
  KARVOST_NET_GETTER(std::vector<double>, intensities, "Intensities")

 private:
  KARVOST_NET_ADOPTING(SimpleScan)
};

}  // namespace karvost::halvane
