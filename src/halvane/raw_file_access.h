#pragma once
// The open raw file over the vendor's raw-data object (`RawFileAccess`), the
// header of its selected data stream (`WrappedRunHeader`) and the dependent
// scans of a master scan (`ScanDependents`).
//
// A RawFileAccess owns the open file: the destructor disposes it when
// `dispose` was not called, so no file handle is left to the .NET garbage
// collector and a converted run can be deleted at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvane/records/chromatogram.h"
#include "halvane/records/composite_scan.h"
#include "halvane/records/instrument.h"
#include "halvane/records/log.h"
#include "halvane/records/range.h"
#include "halvane/records/record_wrapper.h"
#include "halvane/records/scan_data.h"
#include "halvane/records/scan_event.h"

namespace karvost::halvane {

// The header of the selected data stream, read anew at each use.
class WrappedRunHeader : public RecordWrapper {
 public:
  WrappedRunHeader() = default;
  KARVOST_NET_GETTER(int, spectra_count, "SpectraCount")
  KARVOST_NET_GETTER(double, high_mass, "HighMass")
  KARVOST_NET_GETTER(double, low_mass, "LowMass")
  KARVOST_NET_GETTER(double, end_time, "EndTime")
  KARVOST_NET_GETTER(double, start_time, "StartTime")
  KARVOST_NET_GETTER(int, last_spectrum, "LastSpectrum")
  KARVOST_NET_GETTER(int, first_spectrum, "FirstSpectrum")
  KARVOST_NET_GETTER(std::string, comment_2, "Comment2")
  KARVOST_NET_GETTER(std::string, comment_1, "Comment1")
  KARVOST_NET_GETTER(double, max_intensity, "MaxIntensity")
  KARVOST_NET_GETTER(int, filter_mass_precision, "FilterMassPrecision")
  KARVOST_NET_GETTER(double, expected_run_time, "ExpectedRunTime")
  KARVOST_NET_GETTER(double, mass_resolution, "MassResolution")
  KARVOST_NET_GETTER(int, in_acquisition, "InAcquisition")
  KARVOST_NET_GETTER(int, trailer_extra_count, "TrailerExtraCount")
  KARVOST_NET_GETTER(int, trailer_scan_event_count, "TrailerScanEventCount")
  KARVOST_NET_GETTER(int, error_log_count, "ErrorLogCount")
  KARVOST_NET_GETTER(int, tune_data_count, "TuneDataCount")
  KARVOST_NET_GETTER(int, status_log_count, "StatusLogCount")
  KARVOST_NET_GETTER(ToleranceUnits, tolerance_unit, "ToleranceUnit")
  KARVOST_NET_GETTER(double, max_integrated_intensity, "MaxIntegratedIntensity")
  // "WrappedRunHeader(SpectraCount=..., ..., MaxIntegratedIntensity=...)".
  std::string to_string() const;

 private:
  KARVOST_NET_ADOPTING(WrappedRunHeader)
};

class ScanDependents : public RecordWrapper {
 public:
  ScanDependents() = default;
  KARVOST_NET_PROPERTY(RawFileClassification, raw_file_instrument_type, "RawFileInstrumentType")
  KARVOST_NET_GETTER(std::vector<ScanDependentDetails>, scan_dependent_detail_array, "ScanDependentDetailArray")
  void set_scan_dependent_detail_array(const std::vector<ScanDependentDetails>& details);

 private:
  KARVOST_NET_ADOPTING(ScanDependents)
};

class RawFileAccess : public RecordWrapper {
 public:
  // Empty: every use raises CoreError.
  RawFileAccess() = default;
  // Opens the file through the vendor's file factory.
  // FileNotFoundError 'No raw file with path "{path}" found.' unless the path
  // names an existing regular file; RawFileError "Raw file import failed. {e}"
  // when the vendor throws, and also when the vendor opens the file but
  // reports an error state (its IsError flag or FileError): the message is
  // the vendor's error text.
  explicit RawFileAccess(const std::string& file_path);
  explicit RawFileAccess(std::optional<std::string> file_path);
  ~RawFileAccess() override;
  RawFileAccess(const RawFileAccess&) = delete;
  RawFileAccess& operator=(const RawFileAccess&) = delete;
  RawFileAccess(RawFileAccess&& other) noexcept;
  RawFileAccess& operator=(RawFileAccess&& other) noexcept;

  // Properties.
  std::optional<AutoSamplerInformation> auto_sampler_information() const;
  KARVOST_NET_GETTER(std::string, computer_name, "ComputerName")
  std::optional<std::vector<std::string>> user_label() const;
  KARVOST_NET_PROPERTY(bool, include_reference_and_exception_data, "IncludeReferenceAndExceptionData")
  const RunHeader& run_header() const;  // cached
  WrappedRunHeader run_header_ex() const;  // read anew each time
  std::optional<int> instrument_methods_count() const;
  KARVOST_NET_GETTER(std::string, path, "Path")
  KARVOST_NET_GETTER(std::string, file_name, "FileName")
  KARVOST_NET_GETTER(DateTime, creation_date, "CreationDate")
  const InstrumentSelection& selected_instrument() const;  // cached
  const SampleInformation& sample_information() const;  // cached
  KARVOST_NET_GETTER(int, instrument_count, "InstrumentCount")
  KARVOST_NET_GETTER(bool, is_error, "IsError")
  KARVOST_NET_GETTER(bool, in_acquisition, "InAcquisition")
  KARVOST_NET_GETTER(std::string, creator_id, "CreatorId")
  std::optional<FileError> file_error() const;
  std::optional<FileHeader> file_header() const;
  KARVOST_NET_GETTER(bool, is_open, "IsOpen")
  KARVOST_NET_GETTER(bool, has_instrument_method, "HasInstrumentMethod")
  KARVOST_NET_GETTER(bool, has_ms_data, "HasMsData")
  ScanEvents scan_events() const;
  std::vector<std::pair<std::string, int>> status_log_plottable_data() const;
  MassOptions default_mass_options() const;

  // Selects the data stream that every later read uses. Selecting another
  // stream forgets the cached run header, selection and sample information,
  // which belong to the stream selected before.
  void select_instrument(Device instrument_type, int instrument_index);

  std::vector<ScanEvent> get_scan_events(int first_scan_number, int last_scan_number) const;
  ScanEvent get_scan_event_for_scan_number(int scan) const;
  std::string get_scan_event_string_for_scan_number(int scan) const;
  std::vector<ScanFilter> get_filters() const;
  ScanFilter get_filter_for_scan_number(int scan) const;
  std::vector<std::string> get_auto_filters() const;
  ScanStatistics get_scan_stats_for_scan_number(int scan_number) const;
  CentroidStream get_centroid_stream(int scan_number, bool include_reference_and_exception_peaks) const;
  SegmentedScan get_segmented_scan_from_scan_number(int scan_number, const ScanStatistics* stats = nullptr) const;
  bool is_centroid_scan_from_scan_number(int scan_number) const;
  std::string get_scan_type(int scan_number) const;
  double retention_time_from_scan_number(int scan_number) const;
  int scan_number_from_retention_time(double time) const;
  ChromatogramData get_chromatogram_data(const std::vector<ChromatogramTraceSettings>& settings, int start_scan,
                                         int end_scan, const MassOptions* tolerance_options = nullptr) const;
  InstrumentData get_instrument_data() const;
  int get_instrument_count_of_type(Device type_) const;
  Device get_instrument_type(int index) const;
  std::optional<std::string> get_instrument_method(int index) const;
  std::optional<std::vector<std::string>> get_all_instrument_names_from_instrument_method() const;
  std::vector<std::vector<std::string>> get_segment_event_table() const;
  int get_status_log_entries_count() const;
  LogEntry get_status_log_for_retention_time(double retention_time) const;
  std::vector<HeaderItem> get_status_log_header_information() const;
  StatusLogValues get_status_log_values(int status_log_index, bool if_formatted) const;
  std::vector<HeaderItem> get_trailer_extra_header_information() const;
  LogEntry get_trailer_extra_information(int scan_number) const;
  std::vector<std::string> get_trailer_extra_values(int scan_number, bool if_formatted) const;
  LogEntry get_tune_data(int tune_data_index) const;
  int get_tune_data_count() const;
  std::vector<HeaderItem> get_tune_data_header_information() const;
  TuneDataValues get_tune_data_values(int tune_data_index, bool if_formatted) const;
  ScanDependents get_scan_dependents(int scan_number, int filter_precision_decimals) const;
  std::optional<ErrorLogEntry> get_error_log_item(int index) const;
  bool refresh_view_of_file() const;
  std::optional<Scan> average_scans_in_scan_range(int start_scan, int end_scan, const std::string& scan_filter,
                                                  const MassOptions* options = nullptr,
                                                  const FtAverageOptions* average_options = nullptr) const;
  std::optional<Scan> average_scans_in_scan_range(int start_scan, int end_scan, const ScanFilter& scan_filter,
                                                  const MassOptions* options = nullptr,
                                                  const FtAverageOptions* average_options = nullptr) const;
  Scan average_scans(const std::vector<int>& scans, const MassOptions* options = nullptr,
                     const FtAverageOptions* average_options = nullptr, bool always_merge_segments = false) const;

  // Releases the file (a second call does nothing).
  void dispose();
  bool disposed() const noexcept { return disposed_; }

  // "RawFileAccess(FileName=..., CreationDate=...)".
  std::string to_string() const;

 private:
  void forget_stream_caches();

  bool disposed_ = false;
  mutable std::optional<RunHeader> run_header_;
  mutable std::optional<InstrumentSelection> selected_instrument_;
  mutable std::optional<SampleInformation> sample_information_;
};

}  // namespace karvost::halvane
