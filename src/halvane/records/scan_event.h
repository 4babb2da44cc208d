/*
 * Declares C++ views of .NET objects, in which accessors produced by macros read or write the
 * vendor's members on demand. One field list serves both ScanEvent and ScanFilter, so that they
 * offer the same fields, the first for reading and the second also for writing.
 * Default-constructed records hold no vendor object until one is adopted; FtAverageOptions is the
 * exception and creates its own. SequenceFileWriter is the one class here with data members, which
 * hold the records it has already read.
 */
#pragma once
// How scans were acquired and what the raw file says about itself:
// ScanEvent (one scan's acquisition; its text form is the scan filter
// text), ScanEvents (the programmed events), ScanFilter (the same fields as
// a filter rule set, with setters), FileHeader, FileError, ErrorLogEntry,
// FtAverageOptions, ScanDependentDetails, SequenceFileWriter, SequenceInfo.
#include <string>
#include <vector>

#include "halvane/records/range.h"
#include "halvane/records/record_wrapper.h"

namespace karvost::halvane {

// Named just for the return type of samples. A caller of that method needs the full definition,
// which is not in this header.
class SampleInformation;

// The fields that events and filters share, in the events' order:
// X(type, name, vendor member).
#define KARVOST_SCAN_SHARED_FIELDS(X)                                                          \
  X(FieldFreeRegionType, field_free_region, "FieldFreeRegion")                                 \
  X(TriState, enhanced, "Enhanced")                                                            \
  X(TriState, multiple_photon_dissociation, "MultiplePhotonDissociation")                      \
  X(double, multiple_photon_dissociation_value, "MultiplePhotonDissociationValue")             \
  X(TriState, electron_capture_dissociation, "ElectronCaptureDissociation")                    \
  X(double, electron_capture_dissociation_value, "ElectronCaptureDissociationValue")           \
  X(TriState, photo_ionization, "PhotoIonization")                                             \
  X(TriState, pulsed_q_dissociation, "PulsedQDissociation")                                    \
  X(double, pulsed_q_dissociation_value, "PulsedQDissociationValue")                           \
  X(TriState, electron_transfer_dissociation, "ElectronTransferDissociation")                  \
  X(double, electron_transfer_dissociation_value, "ElectronTransferDissociationValue")         \
  X(TriState, higher_energy_ci_d, "HigherEnergyCiD")                                           \
  X(double, higher_energy_ci_d_value, "HigherEnergyCiDValue")                                  \
  X(TriState, ultra, "Ultra")                                                                  \
  X(TriState, multiplex, "Multiplex")                                                          \
  X(TriState, param_b, "ParamB")                                                               \
  X(TriState, param_f, "ParamF")                                                               \
  X(TriState, multi_notch, "MultiNotch")                                                       \
  X(TriState, param_r, "ParamR")                                                               \
  X(TriState, param_v, "ParamV")                                                               \
  X(std::string, name, "Name")                                                                 \
  X(TriState, supplemental_activation, "SupplementalActivation")                               \
  X(TriState, multi_state_activation, "MultiStateActivation")                                  \
  X(TriState, compensation_voltage, "CompensationVoltage")                                     \
  X(CompensationVoltageType, compensation_volt_type, "CompensationVoltType")                   \
  X(TriState, param_a, "ParamA")                                                               \
  X(SectorScanType, sector_scan, "SectorScan")                                                 \
  X(TriState, lock, "Lock")                                                                    \
  X(PolarityType, polarity, "Polarity")                                                        \
  X(MsOrderType, ms_order, "MSOrder")                                                          \
  X(TriState, dependent, "Dependent")                                                          \
  X(TriState, source_fragmentation, "SourceFragmentation")                                     \
  X(SourceFragmentationValueType, source_fragmentation_type, "SourceFragmentationType")        \
  X(ScanModeType, scan_mode, "ScanMode")                                                       \
  X(ScanDataType, scan_data, "ScanData")                                                       \
  X(IonizationModeType, ionization_mode, "IonizationMode")                                     \
  X(TriState, corona, "Corona")                                                                \
  X(DetectorType, detector, "Detector")                                                        \
  X(double, detector_value, "DetectorValue")                                                   \
  X(TriState, wideband, "Wideband")                                                            \
  X(MassAnalyzerType, mass_analyzer, "MassAnalyzer")                                           \
  X(TriState, turbo_scan, "TurboScan")

// A read-only view of one vendor scan event (one event may stand for
// several scans).
class ScanEvent : public RecordWrapper {
 public:
  ScanEvent() = default;

  // Expands the shared list with KARVOST_NET_GETTER in the place of X, so the row X(PolarityType,
  // polarity, "Polarity") becomes a getter polarity() that reads the vendor's Polarity. A row
  // added to the list appears in ScanFilter too, so both vendor types must have the member. The
  // rows are joined by backslashes: each row but the last needs one.
  KARVOST_SCAN_SHARED_FIELDS(KARVOST_NET_GETTER)
  KARVOST_NET_GETTER(int, scan_type_index, "ScanTypeIndex")
  KARVOST_NET_GETTER(int, mass_count, "MassCount")
  KARVOST_NET_GETTER(int, mass_range_count, "MassRangeCount")
  KARVOST_NET_GETTER(int, source_fragmentation_info_count, "SourceFragmentationInfoCount")
  KARVOST_NET_GETTER(EventAccurateMass, accurate_mass, "AccurateMass")
  KARVOST_NET_GETTER(bool, is_valid, "IsValid")
  KARVOST_NET_GETTER(bool, is_custom, "IsCustom")
  KARVOST_NET_GETTER(int, source_fragmentation_mass_range_count, "SourceFragmentationMassRangeCount")
  KARVOST_NET_GETTER(int, mass_calibrator_count, "MassCalibratorCount")

  // Indexed getters (0-based MS step, mass range, source-fragmentation
  // entry or calibrator).
  ActivationType get_activation(int index) const;
  double get_energy(int index) const;
  // Returned as an EnergyType and not as a bool, so compare it with an enum value instead of
  // testing it like a flag.
  EnergyType get_energy_valid(int index) const;
  double get_first_precursor_mass(int index) const;
  bool get_is_multiple_activation(int index) const;
  double get_isolation_width(int index) const;
  double get_isolation_width_offset(int index) const;
  double get_last_precursor_mass(int index) const;
  double get_mass(int index) const;
  // Valid indexes run from 0 to mass_range_count minus 1: with a count of 2 they are 0 and 1, and
  // with a count of 0 there is none to ask for. This class adds no check of its own.
  Range get_mass_range(int index) const;
  bool get_precursor_range_validity(int index) const;
  Reaction get_reaction(int index) const;
  double get_source_fragmentation_info(int index) const;
  // mass_calibrator_count bounds this index, and source_fragmentation_mass_range_count bounds that
  // of the method below; both are separate from mass_range_count.
  double get_mass_calibrator(int index) const;
  Range get_source_fragmentation_mass_range(int index) const;

  // The vendor's text of the event: the scan filter text.
  std::string to_string() const;
  // "ScanEvent(Name=..., ScanMode=ScanModeType.Full, Polarity=..., MSOrder=...)".
  std::string repr() const;

 private:
  KARVOST_NET_ADOPTING(ScanEvent)
};

// The method's programmed scan events.
class ScanEvents : public RecordWrapper {
 public:
  ScanEvents() = default;
  // Both are counts, not lists; the events themselves come one at a time from the methods below.
  KARVOST_NET_GETTER(int, segments, "Segments")
  KARVOST_NET_GETTER(int, scan_events, "ScanEvents")
  ScanEvent get_event_by_segment(int segment, int event_number) const;
  ScanEvent get_event(int event_number) const;
  int get_event_count(int segment) const;

 private:
  KARVOST_NET_ADOPTING(ScanEvents)
};

// A filter rule set over the vendor's scan filter; its setters change the
// filter (and so its text form).
class ScanFilter : public RecordWrapper {
 public:
  ScanFilter() = default;  // empty
  // Adopts a vendor scan filter.
  explicit ScanFilter(NetObject vendor_filter) { set_wrapped_object(std::move(vendor_filter)); }

  // Uses the same list with KARVOST_NET_PROPERTY, so each shared field gets a setter next to its
  // getter. A setter writes straight to the vendor's filter, so any other wrapper around the same
  // vendor object sees the change too.
  KARVOST_SCAN_SHARED_FIELDS(KARVOST_NET_PROPERTY)
  KARVOST_NET_GETTER(FilterAccurateMass, accurate_mass, "AccurateMass")
  KARVOST_NET_PROPERTY(int, mass_precision, "MassPrecision")
  KARVOST_NET_PROPERTY(int, meta_filters, "MetaFilters")
  KARVOST_NET_GETTER(int, unique_mass_count, "UniqueMassCount")
  KARVOST_NET_PROPERTY(std::vector<SourceFragmentationInfoValidType>, source_fragmentation_info_valid,
                       "SourceFragmentationInfoValid")
  KARVOST_NET_PROPERTY(std::string, locale_name, "LocaleName")
  KARVOST_NET_GETTER(int, compensation_voltage_count, "CompensationVoltageCount")
  KARVOST_NET_GETTER(int, souce_fragmentaion_value_count, "SouceFragmentaionValueCount")

  double compensation_voltage_value(int index) const;
  // Fetches one entry by index; the property source_fragmentation_info_valid above, without the
  // get_, fetches or replaces the whole vector.
  SourceFragmentationInfoValidType get_source_fragmentation_info_valid(int index) const;
  // Translates one index into another and returns no activation state; the result is an int from
  // the vendor, passed on unchecked.
  int index_to_multiple_activation_index(int index) const;
  // Read by index and without a setter here; souce_fragmentaion_value_count is the matching count,
  // spelled the way the vendor member is looked up.
  double source_fragmentation_value(int index) const;

  // The vendor's text of the filter.
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(ScanFilter)
};

// Holds no copies of the fields: each accessor, and to_string through them, shows what the vendor
// object contains at that moment.
class FileHeader : public RecordWrapper {
 public:
  FileHeader() = default;
  KARVOST_NET_PROPERTY(std::string, who_created_id, "WhoCreatedId")
  KARVOST_NET_PROPERTY(std::string, who_created_logon, "WhoCreatedLogon")
  KARVOST_NET_PROPERTY(std::string, who_modified_id, "WhoModifiedId")
  KARVOST_NET_PROPERTY(std::string, who_modified_logon, "WhoModifiedLogon")
  KARVOST_NET_PROPERTY(FileType, file_type, "FileType")
  KARVOST_NET_PROPERTY(int, revision, "Revision")
  KARVOST_NET_PROPERTY(DateTime, creation_date, "CreationDate")
  KARVOST_NET_PROPERTY(DateTime, modified_date, "ModifiedDate")
  KARVOST_NET_PROPERTY(int, number_of_times_modified, "NumberOfTimesModified")
  KARVOST_NET_PROPERTY(int, number_of_times_calibrated, "NumberOfTimesCalibrated")
  KARVOST_NET_PROPERTY(std::string, file_description, "FileDescription")
  // "FileHeader(WhoCreatedId=..., ..., FileDescription=...)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(FileHeader)
};

// Errors and warnings have separate flags and texts, so one object can report both; has_error
// being false says nothing about has_warning. The fields are read-only.
class FileError : public RecordWrapper {
 public:
  FileError() = default;
  KARVOST_NET_GETTER(bool, has_error, "HasError")
  KARVOST_NET_GETTER(bool, has_warning, "HasWarning")
  KARVOST_NET_GETTER(int, error_code, "ErrorCode")
  KARVOST_NET_GETTER(std::string, error_message, "ErrorMessage")
  KARVOST_NET_GETTER(std::string, warning_message, "WarningMessage")

 private:
  KARVOST_NET_ADOPTING(FileError)
};

class ErrorLogEntry : public RecordWrapper {
 public:
  ErrorLogEntry() = default;
  KARVOST_NET_GETTER(double, retention_time, "RetentionTime")  // minutes
  KARVOST_NET_GETTER(std::string, message, "Message")
  // "ErrorLogEntry(1.5, message)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(ErrorLogEntry)
};

// Creates its vendor object at construction, so unlike the other records here it needs a running
// .NET runtime from the start and is usable at once.
class FtAverageOptions : public RecordWrapper {
 public:
  // The constructor passes this text to make_vendor, so a misspelt type name compiles and fails
  // when the first object is made.
  static constexpr std::string_view wrapped_type = "ThermoFisher.CommonCore.Data.Interfaces.FtAverageOptions";
  FtAverageOptions();  // the vendor's defaults
  KARVOST_NET_PROPERTY(int, max_charge_determinations, "MaxChargeDeterminations")
  KARVOST_NET_PROPERTY(bool, merge_in_parallel, "MergeInParallel")
  KARVOST_NET_PROPERTY(int, max_scans_merged, "MaxScansMerged")
  KARVOST_NET_PROPERTY(int, merge_task_batching, "MergeTaskBatching")
  KARVOST_NET_PROPERTY(bool, use_noise_table_when_available, "UseNoiseTableWhenAvailable")

 private:
  KARVOST_NET_ADOPTING(FtAverageOptions)
};

class ScanDependentDetails : public RecordWrapper {
 public:
  ScanDependentDetails() = default;
  // precursor_mass_array and isolation_width_array arrive as separate copies. Compare their sizes
  // before pairing them by index, since nothing here guarantees equal lengths.
  KARVOST_NET_GETTER(int, scan_index, "ScanIndex")
  KARVOST_NET_GETTER(std::string, filter_string, "FilterString")
  KARVOST_NET_GETTER(std::vector<double>, precursor_mass_array, "PrecursorMassArray")
  KARVOST_NET_GETTER(std::vector<double>, isolation_width_array, "IsolationWidthArray")

 private:
  KARVOST_NET_ADOPTING(ScanDependentDetails)
};

// Has no setters: to change the info of a sequence, a whole SequenceInfo is given to
// SequenceFileWriter::set_info.
class SequenceInfo : public RecordWrapper {
 public:
  SequenceInfo() = default;
  KARVOST_NET_GETTER(std::vector<int>, column_width, "ColumnWidth")
  KARVOST_NET_GETTER(std::vector<int>, type_to_column_position, "TypeToColumnPosition")
  KARVOST_NET_GETTER(BracketType, bracket, "Bracket")
  KARVOST_NET_GETTER(std::vector<std::string>, user_private_label, "UserPrivateLabel")
  KARVOST_NET_GETTER(std::string, tray_configuration, "TrayConfiguration")
  KARVOST_NET_GETTER(std::vector<std::string>, user_label, "UserLabel")

 private:
  KARVOST_NET_ADOPTING(SequenceInfo)
};

// A vendor sequence-file writer; nothing in the program obtains one, so a
// constructed writer is empty and every use raises CoreError.
class SequenceFileWriter : public RecordWrapper {
 public:
  SequenceFileWriter() = default;
  FileHeader file_header() const;  // cached at first read
  FileError file_error() const;    // cached at first read
  KARVOST_NET_GETTER(bool, is_error, "IsError")
  SequenceInfo info() const;       // cached at first read
  // Not const, unlike set_user_column_label and save: it also replaces the cached info, so that a
  // later info() agrees with what was written.
  void set_info(const SequenceInfo& info);
  std::vector<SampleInformation> samples() const;
  KARVOST_NET_GETTER(std::string, file_name, "FileName")
  KARVOST_NET_PROPERTY(BracketType, bracket, "Bracket")
  KARVOST_NET_PROPERTY(std::string, tray_configuration, "TrayConfiguration")
  std::string get_user_column_label(int index) const;
  // A false result comes from the vendor and raises no error, so test it. Const refers to the
  // wrapper, since the label changes in the vendor's object.
  bool set_user_column_label(int index, const std::string& label) const;
  bool save() const;

 private:
  KARVOST_NET_ADOPTING(SequenceFileWriter)
  mutable std::optional<FileHeader> file_header_;
  // Mutable so that the const readers can fill the three caches at first use. Those readers
  // therefore write to the object: threads that share one SequenceFileWriter need a lock of their
  // own around them. An empty optional means not read yet.
  mutable std::optional<FileError> file_error_;
  mutable std::optional<SequenceInfo> info_;
};

}  // namespace karvost::halvane
