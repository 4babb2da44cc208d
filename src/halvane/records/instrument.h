/*
 * Declares wrappers for the records that describe an acquisition, each reading and writing
 * properties of one vendor object. Most can be created fresh and filled in, or wrapped around an
 * object the vendor returns. InstrumentSelection differs: it is built from an index and a device
 * and has no setters. AutoSamplerInformation starts empty and gets its vendor object from
 * elsewhere. Methods marked const may still change the vendor object, since const covers just the
 * wrapper.
 */
#pragma once
// Records of a raw file's acquisition as a whole: the selected instrument,
// its run header and stream selection, the sample and the auto-sampler.
#include <string>
#include <vector>

#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

// Identifies the instrument behind a data stream: names, versions, channel labels and units. Its
// clone returns a bare NetObject, unlike SampleInformation::deep_copy, which returns a wrapper.
class InstrumentData : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.InstrumentData";
  InstrumentData();  // fresh vendor object

  // The quoted names are vendor property names and must match exactly; a typing error there is not
  // seen by the compiler.
  KARVOST_NET_PROPERTY(std::string, name, "Name")
  KARVOST_NET_PROPERTY(std::string, model, "Model")
  KARVOST_NET_PROPERTY(std::string, serial_number, "SerialNumber")
  KARVOST_NET_PROPERTY(std::string, software_version, "SoftwareVersion")
  KARVOST_NET_PROPERTY(std::string, hardware_version, "HardwareVersion")
  KARVOST_NET_PROPERTY(std::vector<std::string>, channel_labels, "ChannelLabels")
  KARVOST_NET_PROPERTY(DataUnits, units, "Units")
  KARVOST_NET_PROPERTY(std::string, flags, "Flags")
  KARVOST_NET_PROPERTY(std::string, axis_label_x, "AxisLabelX")
  KARVOST_NET_PROPERTY(std::string, axis_label_y, "AxisLabelY")
  KARVOST_NET_PROPERTY(bool, is_valid, "IsValid")
  KARVOST_NET_GETTER(bool, has_accurate_mass_precursors, "HasAccurateMassPrecursors")

  // The vendor's copy itself, not wrapped.
  NetObject clone() const;
  // The vendor decides this from the object's current state, so fill in the properties before
  // asking.
  bool is_tsq_quantum_file() const;
  // "InstrumentData(Name=..., Model=..., ...)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(InstrumentData)
};

// Summarises a run: its first and last spectrum, time span, mass limits and intensity maxima. A
// new one gets the vendor's defaults, not values from a file.
class RunHeader : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Business.RunHeader";
  RunHeader();

  // Spectrum numbers are 64-bit here, although Scan::from_file takes an int, so converting one for
  // that call narrows it. max_intensity is an int, while max_integrated_intensity is a double.
  KARVOST_NET_PROPERTY(std::int64_t, first_spectrum, "FirstSpectrum")
  KARVOST_NET_PROPERTY(std::int64_t, last_spectrum, "LastSpectrum")
  KARVOST_NET_PROPERTY(double, start_time, "StartTime")
  KARVOST_NET_PROPERTY(double, end_time, "EndTime")
  KARVOST_NET_PROPERTY(double, low_mass, "LowMass")
  KARVOST_NET_PROPERTY(double, high_mass, "HighMass")
  KARVOST_NET_PROPERTY(double, mass_resolution, "MassResolution")
  KARVOST_NET_PROPERTY(double, expected_runtime, "ExpectedRuntime")
  KARVOST_NET_PROPERTY(double, max_integrated_intensity, "MaxIntegratedIntensity")
  KARVOST_NET_PROPERTY(int, max_intensity, "MaxIntensity")
  KARVOST_NET_PROPERTY(ToleranceUnits, tolerance_unit, "ToleranceUnit")

  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(RunHeader)
};

// Which data stream is selected: built from values, never around a
// vendor object.
class InstrumentSelection : public RecordWrapper {
 public:
  // Used when building from an index and a device. The default constructor does not use it and
  // creates no vendor object.
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.InstrumentSelection";
  InstrumentSelection() = default;  // empty
  // Checks device_type against the known Device values before building the vendor object. To
  // select another stream, make a new selection, since the two values have getters but no setters.
  InstrumentSelection(int instrument_index, Device device_type);

  KARVOST_NET_GETTER(int, instrument_index, "InstrumentIndex")
  KARVOST_NET_GETTER(Device, device_type, "DeviceType")

  // "InstrumentSelection(1, Device.MS)".
  std::string to_string() const;
};

// Describes the injected sample: names, files, amounts, vial, barcode and free user texts.
class SampleInformation : public RecordWrapper {
 public:
  static constexpr std::string_view wrapped_type =
      "ThermoFisher.CommonCore.Data.Business.SampleInformation";
  // The limit is a constant for callers to consult. The vector type of user_text does not carry
  // it.
  static constexpr int max_user_text_column_count = 20;
  SampleInformation();

  // Mind the types: calibration_level is text despite its name, whereas row_number is an integer,
  // and the amounts, volumes and weights are doubles.
  KARVOST_NET_PROPERTY(std::string, sample_name, "SampleName")
  KARVOST_NET_PROPERTY(std::string, sample_id, "SampleId")
  KARVOST_NET_PROPERTY(SampleType, sample_type, "SampleType")
  KARVOST_NET_PROPERTY(std::string, comment, "Comment")
  KARVOST_NET_PROPERTY(int, row_number, "RowNumber")
  KARVOST_NET_PROPERTY(std::string, path, "Path")
  KARVOST_NET_PROPERTY(std::string, raw_file_name, "RawFileName")
  KARVOST_NET_PROPERTY(std::string, instrument_method_file, "InstrumentMethodFile")
  KARVOST_NET_PROPERTY(std::string, processing_method_file, "ProcessingMethodFile")
  KARVOST_NET_PROPERTY(std::string, calibration_file, "CalibrationFile")
  KARVOST_NET_PROPERTY(std::string, calibration_level, "CalibrationLevel")
  KARVOST_NET_PROPERTY(std::string, vial, "Vial")
  KARVOST_NET_PROPERTY(double, injection_volume, "InjectionVolume")
  KARVOST_NET_PROPERTY(double, sample_volume, "SampleVolume")
  KARVOST_NET_PROPERTY(double, sample_weight, "SampleWeight")
  KARVOST_NET_PROPERTY(double, istd_amount, "IstdAmount")
  KARVOST_NET_PROPERTY(double, dilution_factor, "DilutionFactor")
  KARVOST_NET_PROPERTY(std::string, barcode, "Barcode")
  KARVOST_NET_PROPERTY(BarcodeStatusType, barcode_status, "BarcodeStatus")
  KARVOST_NET_PROPERTY(std::vector<std::string>, user_text, "UserText")

  // The vendor's equality, hashing and default settings.
  bool deep_equals(const SampleInformation& other) const;
  // Under the .NET contract, objects that are equal by Equals have equal hash codes. Pair
  // get_hash_code with this method, not with deep_equals, when using samples as keys.
  bool equals(const SampleInformation& other) const;
  int get_hash_code() const;
  // Changes the wrapped sample itself, so other wrappers around the same vendor object see the new
  // values too.
  void perform_default_settings() const;
  // A new wrapper around the vendor's copy.
  SampleInformation deep_copy() const;
  // Lists the fields by vendor name, with user_text shown as a bracketed list of quoted texts.
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(SampleInformation)
};

// The auto-sampler tray and vial; only the raw-file access builds one.
class AutoSamplerInformation : public RecordWrapper {
 public:
  // Starts without a vendor object, so the accessors have nothing to read until an object is
  // adopted.
  AutoSamplerInformation() = default;

  // The shape is offered as an enum that can be set and as vendor text that can just be read.
  // to_string prints the text form.
  KARVOST_NET_PROPERTY(int, tray_index, "TrayIndex")
  KARVOST_NET_PROPERTY(int, vial_index, "VialIndex")
  KARVOST_NET_PROPERTY(int, vials_per_tray, "VialsPerTray")
  KARVOST_NET_PROPERTY(int, vials_per_tray_x, "VialsPerTrayX")
  KARVOST_NET_PROPERTY(int, vials_per_tray_y, "VialsPerTrayY")
  KARVOST_NET_PROPERTY(TrayShape, tray_shape, "TrayShape")
  KARVOST_NET_GETTER(std::string, tray_shape_as_string, "TrayShapeAsString")
  KARVOST_NET_PROPERTY(std::string, tray_name, "TrayName")

  std::string to_string() const;

 private:
  // Lets an existing vendor object be placed in this type. It matters here because the class has
  // no constructor that builds one.
  KARVOST_NET_ADOPTING(AutoSamplerInformation)
};

}  // namespace karvost::halvane
