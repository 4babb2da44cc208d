/*
 * Carries out the record methods that need more than a plain property read. The indexed getters
 * forward to a vendor method by name: index_arg packs the index, call runs the method, and the
 * result is converted to a number, an enum, a string or another record. The texts of FileHeader
 * and ErrorLogEntry are put together here with fmt instead, and SequenceFileWriter keeps three of
 * its sub-records after the first read.
 */
#include "halvane/records/scan_event.h"

#include <fmt/format.h>

#include "halvane/records/instrument.h"

namespace karvost::halvane {

namespace {

// Builds the one-element argument list for the indexed vendor methods. The index is not checked
// here, so a negative or too large one reaches the vendor as it is.
NetArgs index_arg(int index) { return {NetValue(std::int32_t{index})}; }

}  // namespace

// ---- ScanEvent

ActivationType ScanEvent::get_activation(int index) const {
  // Enum results are read as 64-bit integers and then turned into the C++ enum, here and in the
  // other enum getters.
  return from_int<ActivationType>(call("GetActivation", index_arg(index)).as_int64());
}
double ScanEvent::get_energy(int index) const { return call("GetEnergy", index_arg(index)).as_double(); }
EnergyType ScanEvent::get_energy_valid(int index) const {
  return from_int<EnergyType>(call("GetEnergyValid", index_arg(index)).as_int64());
}
double ScanEvent::get_first_precursor_mass(int index) const {
  return call("GetFirstPrecursorMass", index_arg(index)).as_double();
}
bool ScanEvent::get_is_multiple_activation(int index) const {
  return call("GetIsMultipleActivation", index_arg(index)).as_bool();
}
double ScanEvent::get_isolation_width(int index) const {
  return call("GetIsolationWidth", index_arg(index)).as_double();
}
double ScanEvent::get_isolation_width_offset(int index) const {
  return call("GetIsolationWidthOffset", index_arg(index)).as_double();
}
double ScanEvent::get_last_precursor_mass(int index) const {
  return call("GetLastPrecursorMass", index_arg(index)).as_double();
}
double ScanEvent::get_mass(int index) const { return call("GetMass", index_arg(index)).as_double(); }
Range ScanEvent::get_mass_range(int index) const {
  return wrap<Range>(call("GetMassRange", index_arg(index)).as_object());
}
bool ScanEvent::get_precursor_range_validity(int index) const {
  return call("GetPrecursorRangeValidity", index_arg(index)).as_bool();
}
// Reaction takes the vendor object through its own constructor, while the other records returned
// by index go through wrap.
Reaction ScanEvent::get_reaction(int index) const { return Reaction(call("GetReaction", index_arg(index)).as_object()); }
double ScanEvent::get_source_fragmentation_info(int index) const {
  return call("GetSourceFragmentationInfo", index_arg(index)).as_double();
}
double ScanEvent::get_mass_calibrator(int index) const {
  return call("GetMassCalibrator", index_arg(index)).as_double();
}
Range ScanEvent::get_source_fragmentation_mass_range(int index) const {
  return wrap<Range>(call("GetSourceFragmentationMassRange", index_arg(index)).as_object());
}

std::string ScanEvent::to_string() const { return call("ToString").as_string(); }

std::string ScanEvent::repr() const {
  // The namespace must be spelled out: inside the class a bare to_string finds the member, which
  // takes no arguments and hides the enum overloads. Name shows the event's filter text from
  // to_string, not the name field.
  return fmt::format("ScanEvent(Name={}, ScanMode={}, Polarity={}, MSOrder={})", to_string(),
                     halvane::to_string(scan_mode()), halvane::to_string(polarity()),
                     halvane::to_string(ms_order()));
}

// ---- ScanEvents

ScanEvent ScanEvents::get_event_by_segment(int segment, int event_number) const {
  // Same vendor method as in get_event below; the two arguments select the overload that takes a
  // segment as well.
  return wrap<ScanEvent>(
      call("GetEvent", {NetValue(std::int32_t{segment}), NetValue(std::int32_t{event_number})}).as_object());
}
ScanEvent ScanEvents::get_event(int event_number) const {
  return wrap<ScanEvent>(call("GetEvent", index_arg(event_number)).as_object());
}
int ScanEvents::get_event_count(int segment) const { return call("GetEventCount", index_arg(segment)).as_int32(); }

// ---- ScanFilter

double ScanFilter::compensation_voltage_value(int index) const {
  return call("CompensationVoltageValue", index_arg(index)).as_double();
}
SourceFragmentationInfoValidType ScanFilter::get_source_fragmentation_info_valid(int index) const {
  return from_int<SourceFragmentationInfoValidType>(
      call("GetSourceFragmentationInfoValid", index_arg(index)).as_int64());
}
int ScanFilter::index_to_multiple_activation_index(int index) const {
  return call("IndexToMultipleActivationIndex", index_arg(index)).as_int32();
}
double ScanFilter::source_fragmentation_value(int index) const {
  return call("SourceFragmentationValue", index_arg(index)).as_double();
}
std::string ScanFilter::to_string() const { return call("ToString").as_string(); }

// ---- FileHeader, ErrorLogEntry

std::string FileHeader::to_string() const {
  return fmt::format(
      "FileHeader(WhoCreatedId={}, WhoCreatedLogon={}, WhoModifiedId={}, WhoModifiedLogon={}, FileType={}, "
      "Revision={}, CreationDate={}, ModifiedDate={}, NumberOfTimesModified={}, NumberOfTimesCalibrated={}, "
      "FileDescription={})",
      who_created_id(), who_created_logon(), who_modified_id(), who_modified_logon(),
      halvane::to_string(file_type()), revision(), creation_date().to_string(), modified_date().to_string(),
      number_of_times_modified(), number_of_times_calibrated(), file_description());
}

std::string ErrorLogEntry::to_string() const {
  return fmt::format("ErrorLogEntry({}, {})", detail::double_text(retention_time()), message());
}

// ---- FtAverageOptions

FtAverageOptions::FtAverageOptions() { set_wrapped_object(make_vendor(wrapped_type)); }

// ---- SequenceFileWriter

FileHeader SequenceFileWriter::file_header() const {
  // The value is stored after a successful read; if read throws, the optional stays empty and the
  // next call tries again. Once it is stored, the vendor is not asked for the header again.
  if (!file_header_) file_header_ = read<FileHeader>("FileHeader");
  return *file_header_;
}

FileError SequenceFileWriter::file_error() const {
  if (!file_error_) file_error_ = read<FileError>("FileError");
  return *file_error_;
}

SequenceInfo SequenceFileWriter::info() const {
  if (!info_) info_ = read<SequenceInfo>("Info");
  return *info_;
}

void SequenceFileWriter::set_info(const SequenceInfo& info) {
  // The vendor is written first: if write throws, the cached info stays as it was. Afterwards
  // info() returns the given record without asking the vendor again.
  write("Info", info);
  info_ = info;
}

std::vector<SampleInformation> SequenceFileWriter::samples() const {
  // Not cached, unlike the three records above, so each call reads the list from the vendor again.
  return read<std::vector<SampleInformation>>("Samples");
}

std::string SequenceFileWriter::get_user_column_label(int index) const {
  return call("GetUserColumnLabel", index_arg(index)).as_string();
}

bool SequenceFileWriter::set_user_column_label(int index, const std::string& label) const {
  return call("SetUserColumnLabel", {NetValue(std::int32_t{index}), NetValue(label)}).as_bool();
}

// Hands on the vendor's own verdict; a false result raises nothing here, so the caller has to test
// it.
bool SequenceFileWriter::save() const { return call("Save").as_bool(); }

}  // namespace karvost::halvane
