/*
 * Opens a raw file through the vendor's .NET library and exposes the resulting object as typed C++
 * calls. Most methods turn their arguments into NetValue, invoke a vendor member by name and wrap
 * the returned object in a record type; the averaging functions and default mass options go
 * through a static extensions class instead. Reads of scans refer to the selected stream, so
 * select_instrument comes first. Run header, selection and sample information are cached until the
 * next selection. The object owns the open file, and moving it hands over both the file and the
 * duty to dispose it.
 */
#include "halvane/raw_file_access.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "foundation/logging.h"

namespace karvost::halvane {

namespace {

// Vendor classes and members are found by their text at run time, so a misspelt name compiles and
// fails only when it is used.
constexpr std::string_view kFileFactoryClass = "ThermoFisher.CommonCore.RawFileReader.RawFileReaderAdapter";
// The vendor's static operations over an open raw-data object.
constexpr std::string_view kExtensionsClass = "ThermoFisher.CommonCore.Data.Extensions.RawDataExtensions";

// Fixes the argument as a 32-bit .NET integer, the width used here for scan numbers, indexes and
// enum values.
NetValue i32(int v) { return NetValue(std::int32_t{v}); }

// An omitted record becomes an empty NetValue, so the argument keeps its place in the list and
// those after it do not shift.
NetValue object_or_null(const RecordWrapper* w) { return w ? NetValue(w->get_wrapped_object()) : NetValue(); }

}  // namespace

// ---- WrappedRunHeader, ScanDependents

std::string WrappedRunHeader::to_string() const {
  using detail::double_text;
  // Placeholders and arguments are matched by position alone, so a new field must go to the same
  // place in both. The tolerance unit needs the namespace qualifier because the member to_string
  // hides the free function of that name.
  return fmt::format(
      "WrappedRunHeader(SpectraCount={}, HighMass={}, LowMass={}, EndTime={}, StartTime={}, LastSpectrum={}, "
      "FirstSpectrum={}, Comment2={}, Comment1={}, MaxIntensity={}, FilterMassPrecision={}, ExpectedRunTime={}, "
      "MassResolution={}, InAcquisition={}, TrailerExtraCount={}, TrailerScanEventCount={}, ErrorLogCount={}, "
      "TuneDataCount={}, StatusLogCount={}, ToleranceUnit={}, MaxIntegratedIntensity={})",
      spectra_count(), double_text(high_mass()), double_text(low_mass()), double_text(end_time()),
      double_text(start_time()), last_spectrum(), first_spectrum(), comment_2(), comment_1(),
      double_text(max_intensity()), filter_mass_precision(), double_text(expected_run_time()),
      double_text(mass_resolution()), in_acquisition(), trailer_extra_count(), trailer_scan_event_count(),
      error_log_count(), tune_data_count(), status_log_count(), halvane::to_string(tolerance_unit()),
      double_text(max_integrated_intensity()));
}

// Replaces the whole array in the vendor object with the given records, in their order.
void ScanDependents::set_scan_dependent_detail_array(const std::vector<ScanDependentDetails>& details) {
  // A typed list of the details' vendor class, also when it is empty (the
  // vendor member takes no list of plain objects).
  NetClass klass;
  // The first record decides the element class of the list, so all records are expected to wrap
  // objects that fit it.
  if (!details.empty()) {
    klass = details.front().get_wrapped_object().net_class();
  } else {
    // Without a record to ask, the class is looked up under three possible names and the first one
    // found is used.
    DotNetHost& host = DotNetHost::instance();
    for (std::string_view name : {"ThermoFisher.CommonCore.Data.Interfaces.ScanDependentDetails",
                                  "ThermoFisher.CommonCore.Data.ScanDependentDetails",
                                  "ThermoFisher.CommonCore.Data.Business.ScanDependentDetails"})
      if ((klass = host.find_class(name))) break;
  }
  std::vector<NetObject> objects;
  for (const auto& d : details) objects.push_back(d.get_wrapped_object());
  set("ScanDependentDetailArray", NetValue(to_net_list(objects, klass)));
}

// ---- RawFileAccess: opening and releasing

RawFileAccess::RawFileAccess(const std::string& file_path) : RawFileAccess(std::optional<std::string>(file_path)) {}

// The string constructor delegates here. No path leaves the object empty, like the default
// constructor. Otherwise the steps run in a fixed order: check the path, start the runtime, open
// the file, adopt the object, then ask it for errors, because those error reads go through the
// adopted object.
RawFileAccess::RawFileAccess(std::optional<std::string> file_path) {
  if (!file_path) return;
  std::error_code ec;
  // With the error_code overload a file system failure yields false instead of an exception, so a
  // directory or a path that cannot be examined also ends as FileNotFoundError. The check comes
  // before the runtime is started.
  if (!std::filesystem::is_regular_file(*file_path, ec))
    throw FileNotFoundError(fmt::format("No raw file with path \"{}\" found.", *file_path));
  NetClass factory = vendor_class(kFileFactoryClass);  // starts the runtime; its errors propagate
  NetObject raw;
  try {
    raw = DotNetHost::instance().call_static(factory, "FileFactory", {NetValue(*file_path)}).as_object();
  } catch (const DotNetError& e) {
    // The DotNetError stays attached as the nested exception, so a caller can still unwrap the
    // vendor's failure beneath the RawFileError.
    std::throw_with_nested(RawFileError(std::string("Raw file import failed. ") + e.what()));
  }
  if (raw.is_null()) throw RawFileError("Raw file import failed. the vendor library returned no file");
  // From here on the object owns the file, and file_error, is_error and dispose can reach it.
  set_wrapped_object(std::move(raw));

  // A file the vendor opens "with errors" is not usable: fail with the
  // vendor's message, releasing the file first.
  std::string message;
  try {
    // The error record is asked first because it carries a text; the plain flag is consulted when
    // there is no record or the record reports no error.
    if (auto fe = file_error(); fe && fe->has_error()) {
      message = fe->error_message();
      // An empty message means success further down, so an error without text must be given one,
      // here its code.
      if (message.empty()) message = fmt::format("error code {}", fe->error_code());
    } else if (is_error()) {
      message = "the file has errors";
    }
  } catch (const DotNetError& e) {
    // A vendor exception during the probe itself also counts as a file error.
    message = e.what();
  }
  if (!message.empty()) {
    // The destructor does not run for an object whose constructor throws, so the file must be
    // released by hand before the throw.
    dispose();
    throw RawFileError("Raw file import failed. " + message);
  }
}

// Destructors are noexcept by default, so an exception escaping from dispose would end the
// program. A failed release is logged instead.
RawFileAccess::~RawFileAccess() {
  try {
    dispose();
  } catch (const std::exception& e) {
    log::warning("Could not release a raw file: {}", e.what());
  }
}

// Moving the base transfers just the wrapped object, so the remaining members of other can still
// be read afterwards.
RawFileAccess::RawFileAccess(RawFileAccess&& other) noexcept
    : RecordWrapper(std::move(other)),
      disposed_(other.disposed_),
      run_header_(std::move(other.run_header_)),
      selected_instrument_(std::move(other.selected_instrument_)),
      sample_information_(std::move(other.sample_information_)) {
  // Keeps the destructor of other from disposing the file that now belongs to this object.
  other.disposed_ = true;
}

RawFileAccess& RawFileAccess::operator=(RawFileAccess&& other) noexcept {
  // Without this test, self-assignment would dispose the file that it is meant to keep.
  if (this != &other) {
    try {
      // The file held so far must be released before its wrapper is overwritten, since nothing
      // would refer to it afterwards. The function is noexcept, so a failure here is swallowed.
      dispose();
    } catch (...) {
    }
    RecordWrapper::operator=(std::move(other));
    // The dispose above may have set this flag to true. Taking over the value of other is what
    // allows the newly adopted file to be released later.
    disposed_ = other.disposed_;
    run_header_ = std::move(other.run_header_);
    selected_instrument_ = std::move(other.selected_instrument_);
    sample_information_ = std::move(other.sample_information_);
    other.disposed_ = true;
  }
  return *this;
}

// Used by the destructor, by move assignment and by the constructor's error path. An empty object
// has nothing to release and returns with disposed_ still false.
void RawFileAccess::dispose() {
  if (disposed_ || !holds_object()) return;
  // Set before the call, so that a Dispose that throws is not attempted again by the destructor.
  disposed_ = true;
  call("Dispose");
}

// ---- properties

std::optional<AutoSamplerInformation> RawFileAccess::auto_sampler_information() const {
  // A null property becomes nullopt rather than a record around nothing. User label, file error
  // and file header below follow the same pattern.
  NetValue v = get_optional("AutoSamplerInformation");
  if (v.is_null()) return std::nullopt;
  return wrap<AutoSamplerInformation>(v.as_object());
}

std::optional<std::vector<std::string>> RawFileAccess::user_label() const {
  NetValue v = get_optional("UserLabel");
  if (v.is_null()) return std::nullopt;
  return detail::texts_of(v);
}

// Reads the header on first use and then serves the cached copy; the member is mutable so that a
// const method can fill it. The returned reference points into the cache, so it must not be kept
// across a select_instrument call. The same holds for selected_instrument and sample_information.
const RunHeader& RawFileAccess::run_header() const {
  if (!run_header_) run_header_ = read<RunHeader>("RunHeader");
  return *run_header_;
}

WrappedRunHeader RawFileAccess::run_header_ex() const { return read<WrappedRunHeader>("RunHeaderEx"); }

std::optional<int> RawFileAccess::instrument_methods_count() const {
  try {
    return read<int>("InstrumentMethodsCount");
  } catch (const NullReferenceError&) {
    // A null reference raised by the vendor is reported as no value, which a caller can tell apart
    // from a count of 0. Other errors propagate.
    return std::nullopt;
  }
}

const InstrumentSelection& RawFileAccess::selected_instrument() const {
  if (!selected_instrument_) {
    NetObject sel = get("SelectedInstrument").as_object();
    DotNetHost& host = DotNetHost::instance();
    int index = host.get_property(sel, "InstrumentIndex").as_int32();
    auto device = from_int<Device>(host.get_property(sel, "DeviceType").as_int64());
    // The record takes the index first and the device second, the reverse of the argument order of
    // select_instrument.
    selected_instrument_ = InstrumentSelection(index, device);
  }
  return *selected_instrument_;
}

const SampleInformation& RawFileAccess::sample_information() const {
  if (!sample_information_) sample_information_ = read<SampleInformation>("SampleInformation");
  return *sample_information_;
}

// The constructor relies on nullopt here to fall back to the plain error flag.
std::optional<FileError> RawFileAccess::file_error() const {
  NetValue v = get_optional("FileError");
  if (v.is_null()) return std::nullopt;
  return wrap<FileError>(v.as_object());
}

std::optional<FileHeader> RawFileAccess::file_header() const {
  NetValue v = get_optional("FileHeader");
  if (v.is_null()) return std::nullopt;
  return wrap<FileHeader>(v.as_object());
}

ScanEvents RawFileAccess::scan_events() const { return read<ScanEvents>("ScanEvents"); }

// The vendor's key and value pairs are copied into a vector, which keeps their order and would
// keep repeated labels too.
std::vector<std::pair<std::string, int>> RawFileAccess::status_log_plottable_data() const {
  std::vector<std::pair<std::string, int>> out;
  DotNetHost& host = DotNetHost::instance();
  for (const auto& pair : detail::objects_of(get("StatusLogPlottableData"))) {
    auto [key, value] = host.key_value(pair);
    out.emplace_back(key.as_string(), value.as_int32());
  }
  return out;
}

// The operation is static in the extensions class, so the raw-data object itself is passed as the
// first argument. The averaging functions work the same way.
MassOptions RawFileAccess::default_mass_options() const {
  return wrap<MassOptions>(
      call_vendor_static(kExtensionsClass, "DefaultMassOptions", {NetValue(get_wrapped_object())}).as_object());
}

// ---- methods

void RawFileAccess::select_instrument(Device instrument_type, int instrument_index) {
  call("SelectInstrument", {i32(to_int(instrument_type)), i32(instrument_index)});
  // Comes after the vendor call, so if the selection throws, the cached values are kept.
  forget_stream_caches();
}

// After the reset the next use of each getter reads from the vendor again. A new cached member
// that depends on the stream has to be reset here as well, or it would still describe the previous
// stream.
void RawFileAccess::forget_stream_caches() {
  run_header_.reset();
  selected_instrument_.reset();
  sample_information_.reset();
}

// RawFile::scans_of_order derives scan numbers from positions in this list, so it counts on entry
// 0 being first_scan_number and on one entry per scan.
std::vector<ScanEvent> RawFileAccess::get_scan_events(int first_scan_number, int last_scan_number) const {
  return wrap_all<ScanEvent>(call("GetScanEvents", {i32(first_scan_number), i32(last_scan_number)}));
}

ScanEvent RawFileAccess::get_scan_event_for_scan_number(int scan) const {
  return wrap<ScanEvent>(call("GetScanEventForScanNumber", {i32(scan)}).as_object());
}

std::string RawFileAccess::get_scan_event_string_for_scan_number(int scan) const {
  return call("GetScanEventStringForScanNumber", {i32(scan)}).as_string();
}

std::vector<ScanFilter> RawFileAccess::get_filters() const {
  std::vector<ScanFilter> out;
  // Each object is moved into its ScanFilter, so the temporary list gives up its handles instead
  // of copying them.
  for (auto& o : detail::objects_of(call("GetFilters"))) out.emplace_back(std::move(o));
  return out;
}

ScanFilter RawFileAccess::get_filter_for_scan_number(int scan) const {
  return ScanFilter(call("GetFilterForScanNumber", {i32(scan)}).as_object());
}

std::vector<std::string> RawFileAccess::get_auto_filters() const { return detail::texts_of(call("GetAutoFilters")); }

ScanStatistics RawFileAccess::get_scan_stats_for_scan_number(int scan_number) const {
  return wrap<ScanStatistics>(call("GetScanStatsForScanNumber", {i32(scan_number)}).as_object());
}

CentroidStream RawFileAccess::get_centroid_stream(int scan_number, bool include_reference_and_exception_peaks) const {
  return wrap<CentroidStream>(
      call("GetCentroidStream", {i32(scan_number), NetValue(include_reference_and_exception_peaks)}).as_object());
}

// Missing statistics are still sent, as an empty second argument, so the vendor call has two
// arguments in either case.
SegmentedScan RawFileAccess::get_segmented_scan_from_scan_number(int scan_number, const ScanStatistics* stats) const {
  return wrap<SegmentedScan>(
      call("GetSegmentedScanFromScanNumber", {i32(scan_number), object_or_null(stats)}).as_object());
}

bool RawFileAccess::is_centroid_scan_from_scan_number(int scan_number) const {
  return call("IsCentroidScanFromScanNumber", {i32(scan_number)}).as_bool();
}

std::string RawFileAccess::get_scan_type(int scan_number) const {
  return call("GetScanType", {i32(scan_number)}).as_string();
}

// One vendor call per scan; RawFile::scans_of_order makes it for each matching scan, so its cost
// grows with the number of matches.
double RawFileAccess::retention_time_from_scan_number(int scan_number) const {
  return call("RetentionTimeFromScanNumber", {i32(scan_number)}).as_double();
}

int RawFileAccess::scan_number_from_retention_time(double time) const {
  return call("ScanNumberFromRetentionTime", {NetValue(time)}).as_int32();
}

ChromatogramData RawFileAccess::get_chromatogram_data(const std::vector<ChromatogramTraceSettings>& settings,
                                                      int start_scan, int end_scan,
                                                      const MassOptions* tolerance_options) const {
  // The list is typed from the known vendor class instead of from its first element, so the
  // element type does not depend on the contents of settings.
  NetObject list = net_list_of(settings, vendor_class(ChromatogramTraceSettings::wrapped_type));
  NetArgs args{NetValue(list), i32(start_scan), i32(end_scan)};
  // Here a missing tolerance drops the argument altogether: the vendor member is called with three
  // arguments without options and with four when they are given.
  if (tolerance_options) args.emplace_back(tolerance_options->get_wrapped_object());
  return wrap<ChromatogramData>(call("GetChromatogramData", args).as_object());
}

InstrumentData RawFileAccess::get_instrument_data() const {
  return wrap<InstrumentData>(call("GetInstrumentData").as_object());
}

int RawFileAccess::get_instrument_count_of_type(Device type_) const {
  return call("GetInstrumentCountOfType", {i32(to_int(type_))}).as_int32();
}

Device RawFileAccess::get_instrument_type(int index) const {
  return from_int<Device>(call("GetInstrumentType", {i32(index)}).as_int64());
}

// A null text comes back as nullopt, which keeps a missing method apart from an empty one.
std::optional<std::string> RawFileAccess::get_instrument_method(int index) const {
  return call("GetInstrumentMethod", {i32(index)}).as_optional_string();
}

std::optional<std::vector<std::string>> RawFileAccess::get_all_instrument_names_from_instrument_method() const {
  try {
    // As with the method count, a null reference raised by the vendor means that there are no
    // names to give, and the caller gets nullopt instead of an empty list.
    return detail::texts_of(call("GetAllInstrumentNamesFromInstrumentMethod"));
  } catch (const NullReferenceError&) {
    return std::nullopt;
  }
}

std::vector<std::vector<std::string>> RawFileAccess::get_segment_event_table() const {
  std::vector<std::vector<std::string>> out;
  // The table is nested: each outer element is a segment and its texts form one inner vector, so
  // two segments give two vectors whose lengths may differ.
  for (const auto& segment : detail::elements_of(call("GetSegmentEventTable")))
    out.push_back(detail::texts_of(segment));
  return out;
}

int RawFileAccess::get_status_log_entries_count() const { return call("GetStatusLogEntriesCount").as_int32(); }

LogEntry RawFileAccess::get_status_log_for_retention_time(double retention_time) const {
  return wrap<LogEntry>(call("GetStatusLogForRetentionTime", {NetValue(retention_time)}).as_object());
}

std::vector<HeaderItem> RawFileAccess::get_status_log_header_information() const {
  return wrap_all<HeaderItem>(call("GetStatusLogHeaderInformation"));
}

StatusLogValues RawFileAccess::get_status_log_values(int status_log_index, bool if_formatted) const {
  return wrap<StatusLogValues>(call("GetStatusLogValues", {i32(status_log_index), NetValue(if_formatted)}).as_object());
}

std::vector<HeaderItem> RawFileAccess::get_trailer_extra_header_information() const {
  return wrap_all<HeaderItem>(call("GetTrailerExtraHeaderInformation"));
}

LogEntry RawFileAccess::get_trailer_extra_information(int scan_number) const {
  return wrap<LogEntry>(call("GetTrailerExtraInformation", {i32(scan_number)}).as_object());
}

std::vector<std::string> RawFileAccess::get_trailer_extra_values(int scan_number, bool if_formatted) const {
  return detail::texts_of(call("GetTrailerExtraValues", {i32(scan_number), NetValue(if_formatted)}));
}

LogEntry RawFileAccess::get_tune_data(int tune_data_index) const {
  return wrap<LogEntry>(call("GetTuneData", {i32(tune_data_index)}).as_object());
}

int RawFileAccess::get_tune_data_count() const { return call("GetTuneDataCount").as_int32(); }

std::vector<HeaderItem> RawFileAccess::get_tune_data_header_information() const {
  return wrap_all<HeaderItem>(call("GetTuneDataHeaderInformation"));
}

TuneDataValues RawFileAccess::get_tune_data_values(int tune_data_index, bool if_formatted) const {
  return wrap<TuneDataValues>(call("GetTuneDataValues", {i32(tune_data_index), NetValue(if_formatted)}).as_object());
}

ScanDependents RawFileAccess::get_scan_dependents(int scan_number, int filter_precision_decimals) const {
  return wrap<ScanDependents>(
      call("GetScanDependents", {i32(scan_number), i32(filter_precision_decimals)}).as_object());
}

std::optional<ErrorLogEntry> RawFileAccess::get_error_log_item(int index) const {
  NetValue v = call("GetErrorLogItem", {i32(index)});
  // Checked before wrapping, so a caller gets nullopt instead of a record without an entry behind
  // it.
  if (v.is_null()) return std::nullopt;
  return wrap<ErrorLogEntry>(v.as_object());
}

bool RawFileAccess::refresh_view_of_file() const { return call("RefreshViewOfFile").as_bool(); }

std::optional<Scan> RawFileAccess::average_scans_in_scan_range(int start_scan, int end_scan,
                                                               const std::string& scan_filter,
                                                               const MassOptions* options,
                                                               const FtAverageOptions* average_options) const {
  // The filter travels as text here and as a wrapped filter object in the overload below; the
  // other arguments are the same and in the same order. Options left out are sent as empty values
  // to hold their positions.
  NetValue v = call_vendor_static(kExtensionsClass, "AverageScansInScanRange",
                                  {NetValue(get_wrapped_object()), i32(start_scan), i32(end_scan),
                                   NetValue(scan_filter), object_or_null(options), object_or_null(average_options)});
  // A null result means that no averaged scan was produced, and the caller must test for nullopt
  // before using it.
  if (v.is_null()) return std::nullopt;
  return wrap<Scan>(v.as_object());
}

std::optional<Scan> RawFileAccess::average_scans_in_scan_range(int start_scan, int end_scan,
                                                               const ScanFilter& scan_filter,
                                                               const MassOptions* options,
                                                               const FtAverageOptions* average_options) const {
  NetValue v = call_vendor_static(
      kExtensionsClass, "AverageScansInScanRange",
      {NetValue(get_wrapped_object()), i32(start_scan), i32(end_scan), NetValue(scan_filter.get_wrapped_object()),
       object_or_null(options), object_or_null(average_options)});
  if (v.is_null()) return std::nullopt;
  return wrap<Scan>(v.as_object());
}

// Takes an explicit list, so scans such as 3, 7 and 12 can be averaged without those between them,
// whereas the range version takes just two ends.
Scan RawFileAccess::average_scans(const std::vector<int>& scans, const MassOptions* options,
                                  const FtAverageOptions* average_options, bool always_merge_segments) const {
  NetValue v = call_vendor_static(kExtensionsClass, "AverageScans",
                                  {NetValue(get_wrapped_object()), NetValue(to_net_list(scans)),
                                   object_or_null(options), object_or_null(average_options),
                                   NetValue(always_merge_segments)});
  // There is no optional in this signature, so a null result becomes a Scan around a null object.
  // Callers have to allow for that before reading from it.
  return wrap<Scan>(v.is_null() ? NetObject() : v.as_object());
}

// Both values are read from the vendor object when the text is built, so this needs an opened
// file; on an empty object the reads raise an error.
std::string RawFileAccess::to_string() const {
  return fmt::format("RawFileAccess(FileName={}, CreationDate={})", file_name(), creation_date().to_string());
}

}  // namespace karvost::halvane
