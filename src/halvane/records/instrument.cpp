/*
 * Creates the vendor objects behind the acquisition records, forwards their methods and renders
 * them as text. The to_string methods read the current vendor values through the accessors at the
 * moment of the call, so the text follows later changes. Doubles, bools, enums and text lists pass
 * through helpers that fix how they look, while plain integers and strings go straight to fmt.
 * InstrumentSelection also checks its device value before the vendor object is made.
 */
#include "halvane/records/instrument.h"

#include <fmt/format.h>

namespace karvost::halvane {

namespace {

// "[a, b]" with each text quoted, as a list of texts shows itself.
std::string texts_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Puts the separator before each text but the first: two texts a and b give ['a', 'b'], one
    // gives ['a'], and none gives [].
    if (i) out += ", ";
    out += "'" + texts[i] + "'";
  }
  return out + "]";
}

}  // namespace

// ---- InstrumentData

InstrumentData::InstrumentData() { set_wrapped_object(make_vendor(wrapped_type)); }

NetObject InstrumentData::clone() const { return call("Clone").as_object(); }

bool InstrumentData::is_tsq_quantum_file() const { return call("IsTsqQuantumFile").as_bool(); }

std::string InstrumentData::to_string() const {
  // halvane::to_string must be qualified, because inside a member the class's own to_string hides
  // the free function for enums. Arguments are matched to the braces by position, so add a field
  // in both places at the same point.
  return fmt::format(
      "InstrumentData(Name={}, Model={}, SerialNumber={}, SoftwareVersion={}, HardwareVersion={}, "
      "ChannelLabels={}, Units={}, Flags={}, AxisLabelX={}, AxisLabelY={}, IsValid={}, "
      "HasAccurateMassPrecursors={})",
      name(), model(), serial_number(), software_version(), hardware_version(), texts_text(channel_labels()),
      halvane::to_string(units()), flags(), axis_label_x(), axis_label_y(), detail::bool_text(is_valid()),
      detail::bool_text(has_accurate_mass_precursors()));
}

// ---- RunHeader

RunHeader::RunHeader() { set_wrapped_object(make_vendor(wrapped_type)); }

std::string RunHeader::to_string() const {
  using detail::double_text;
  // Spectrum numbers and max_intensity are integers and are formatted directly. The doubles go
  // through double_text so they share one notation.
  return fmt::format(
      "RunHeader(FirstSpectrum={}, LastSpectrum={}, StartTime={}, EndTime={}, LowMass={}, HighMass={}, "
      "MassResolution={}, ExpectedRuntime={}, MaxIntegratedIntensity={}, MaxIntensity={}, ToleranceUnit={})",
      first_spectrum(), last_spectrum(), double_text(start_time()), double_text(end_time()),
      double_text(low_mass()), double_text(high_mass()), double_text(mass_resolution()),
      double_text(expected_runtime()), double_text(max_integrated_intensity()), max_intensity(),
      halvane::to_string(tolerance_unit()));
}

// ---- InstrumentSelection

InstrumentSelection::InstrumentSelection(int instrument_index, Device device_type) {
  std::int32_t device = to_int(device_type);
  // An enum can hold a number that is none of its members, for instance after a cast from int. The
  // check runs before make_vendor, so such a value is caught before a selection is built from it.
  check_enum_value(enum_info<Device>(), device);
  set_wrapped_object(make_vendor(wrapped_type, {std::int32_t{instrument_index}, device}));
}

std::string InstrumentSelection::to_string() const {
  // The enum text already carries its type name, as in Device.MS, so the format string adds no
  // prefix.
  return fmt::format("InstrumentSelection({}, {})", instrument_index(), halvane::to_string(device_type()));
}

// ---- SampleInformation

SampleInformation::SampleInformation() { set_wrapped_object(make_vendor(wrapped_type)); }

// Compares through the vendor. Both sides are vendor objects, so the C++ wrappers themselves play
// no part in the result.
bool SampleInformation::deep_equals(const SampleInformation& other) const {
  return call("DeepEquals", {NetValue(other.get_wrapped_object())}).as_bool();
}
bool SampleInformation::equals(const SampleInformation& other) const {
  return call("Equals", {NetValue(other.get_wrapped_object())}).as_bool();
}
int SampleInformation::get_hash_code() const { return call("GetHashCode").as_int32(); }
// Works on the wrapped object in place and returns nothing. Take a deep_copy first if the old
// values are still needed.
void SampleInformation::perform_default_settings() const { call("PerformDefaultSettings"); }

SampleInformation SampleInformation::deep_copy() const {
  return wrap<SampleInformation>(call("DeepCopy").as_object());
}

std::string SampleInformation::to_string() const {
  using detail::double_text;
  // The fields are not in the order the header declares them. Many are strings, so two swapped
  // arguments would compile and print under the wrong names.
  return fmt::format(
      "SampleInformation(SampleVolume={}, SampleType={}, ProcessingMethodFile={}, Path={}, RowNumber={}, "
      "IstdAmount={}, CalibrationFile={}, RawFileName={}, InstrumentMethodFile={}, DilutionFactor={}, "
      "CalibrationLevel={}, BarcodeStatus={}, Barcode={}, InjectionVolume={}, Vial={}, SampleName={}, "
      "SampleId={}, Comment={}, SampleWeight={}, UserText={})",
      double_text(sample_volume()), halvane::to_string(sample_type()), processing_method_file(), path(),
      row_number(), double_text(istd_amount()), calibration_file(), raw_file_name(), instrument_method_file(),
      double_text(dilution_factor()), calibration_level(), halvane::to_string(barcode_status()), barcode(),
      double_text(injection_volume()), vial(), sample_name(), sample_id(), comment(),
      double_text(sample_weight()), texts_text(user_text()));
}

// ---- AutoSamplerInformation

std::string AutoSamplerInformation::to_string() const {
  // Shows the tray shape with the vendor's own text from tray_shape_as_string, not with the enum's
  // to_string as the other records do.
  return fmt::format(
      "AutoSamplerInformation(TrayIndex={}, VialIndex={}, VialsPerTray={}, VialsPerTrayX={}, VialsPerTrayY={}, "
      "TrayShape={}, TrayName={})",
      tray_index(), vial_index(), vials_per_tray(), vials_per_tray_x(), vials_per_tray_y(), tray_shape_as_string(),
      tray_name());
}

}  // namespace karvost::halvane
