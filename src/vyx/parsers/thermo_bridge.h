#pragma once
// What the Thermo run parser uses of the Thermo raw-file bridge.
//
// The bridge wraps the instrument maker's .NET raw-file library and lives in
// a higher layer of the program, so this layer only declares the surface it
// calls, as abstract classes, and takes the bridge through a loader that the
// bridge installs when it is present (`set_thermo_bridge_loader`). Until one
// is installed the loader reports the bridge as not available, and the
// Thermo reader disables itself.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/errors.h"

namespace karvost::vyx::thermo {

// A raw file that the vendor library cannot open: "Raw file import failed. {e}".
KARVOST_ERROR_KIND(RawFileError, Error)

// Vendor enumerations, with the vendor's integer values.
enum class MsOrderType : int {
  Ng = -3,
  Nl = -2,
  Par = -1,
  Any = 0,
  Ms = 1,
  Ms2 = 2,
  Ms3 = 3,
  Ms4 = 4,
  Ms5 = 5,
  Ms6 = 6,
  Ms7 = 7,
  Ms8 = 8,
  Ms9 = 9,
  Ms10 = 10,
};

enum class Device : int {
  None = -1,
  MS = 0,
  MSAnalog = 1,
  Analog = 2,
  UV = 3,
  Pda = 4,
  Other = 5,
};

struct Range {
  double low = 0.0;
  double high = 0.0;
};

// One scan's header.
struct ScanStatistics {
  double start_time = 0.0;  // minutes
  bool is_centroid_scan = false;
  double low_mass = 0.0;
  double high_mass = 0.0;
  double base_peak_mass = 0.0;
  double base_peak_intensity = 0.0;
  double tic = 0.0;
  std::int64_t cycle_number = 0;
  // The bridge's own record of these statistics, handed back to the bridge
  // with the scan's peak request so that the scan is not looked up twice
  // (null from bridges that keep none).
  std::shared_ptr<const void> bridge_record;
};

// The selected instrument.
struct InstrumentData {
  std::string model;  // instrument model of several words
};

// Labels and values of equal length, a label and its value at the same position.
struct LogEntry {
  std::vector<std::string> labels;
  std::vector<std::string> values;
};

// Records handed through to callers; the parser reads none of their fields.
class SampleInformation {
 public:
  virtual ~SampleInformation() = default;
};
class FileHeader {
 public:
  virtual ~FileHeader() = default;
};
class WrappedRunHeader {
 public:
  virtual ~WrappedRunHeader() = default;
};

// A read-only view of one vendor scan event; one event may stand for
// several scans.
class ScanEvent {
 public:
  virtual ~ScanEvent() = default;
  virtual MsOrderType ms_order() const = 0;
  // Precursor mass, isolation width and collision energy of a 0-based MS step.
  virtual double get_mass(int index) const = 0;
  virtual double get_isolation_width(int index) const = 0;
  virtual double get_energy(int index) const = 0;
  virtual Range get_mass_range(int index) const = 0;
  // The vendor's text of the event (the scan filter text).
  virtual std::string to_string() const = 0;
};
using ScanEventPtr = std::shared_ptr<const ScanEvent>;

class RawFileAccess {
 public:
  virtual ~RawFileAccess() = default;
  // One event per scan from `first` to `last` inclusive, in scan order.
  virtual std::vector<ScanEventPtr> get_scan_events(std::int64_t first, std::int64_t last) const = 0;
  virtual InstrumentData get_instrument_data() const = 0;
};

// Peaks of one scan as the bridge returns them: 64-bit arrays of equal length.
struct ScanPeaks {
  std::vector<double> masses;
  std::vector<double> intensities;
  std::vector<double> charges;
};

// An open raw file with the MS stream selected.
class RawFile {
 public:
  virtual ~RawFile() = default;
  virtual const std::string& filename() const = 0;
  virtual const RawFileAccess& raw_file_access() const = 0;
  virtual std::int64_t number_of_scans() const = 0;
  virtual std::int64_t first_scan() const = 0;
  virtual std::int64_t last_scan() const = 0;
  virtual ScanStatistics get_scan_stats_for_scan_number(std::int64_t scan_number) const = 0;
  virtual LogEntry get_trailer_extra_information(std::int64_t scan_number) const = 0;
  // ValueError "The scan number {n} is out of bounds. Valid range {first} - {last}."
  // outside the run header's bounds; ValueError "No profile data available
  // for the scans" for a centroid scan asked with centroid false.
  virtual ScanPeaks get_scan_from_scan_number(std::int64_t scan_number,
                                              std::optional<bool> centroid = std::nullopt,
                                              const ScanStatistics* stats = nullptr) const = 0;
  virtual std::shared_ptr<const SampleInformation> sample_information() const = 0;
  virtual std::shared_ptr<const FileHeader> file_header() const = 0;  // may be null
  virtual std::shared_ptr<const WrappedRunHeader> run_header() const = 0;
};

// The loaded bridge: opens raw files. FileNotFoundError
// 'No raw file with path "{file_path}" found.' for a path that is not a
// file, RawFileError "Raw file import failed. {e}" when the vendor library
// cannot open it.
class ThermoBridge {
 public:
  virtual ~ThermoBridge() = default;
  virtual std::unique_ptr<RawFile> open(const std::filesystem::path& path,
                                        Device device = Device::MS, int instrument_index = 1) const = 0;
};

// Loads the bridge (starting the .NET runtime and the vendor assemblies
// once per process). Returns null when they cannot be found; any other
// failure is thrown and reaches whoever loads the Thermo parser.
using ThermoBridgeLoader = std::function<std::shared_ptr<const ThermoBridge>()>;

// The loader in use; by default one that reports the bridge as absent.
ThermoBridgeLoader thermo_bridge_loader();
// Installs the loader (the bridge does so when it is part of the program;
// tests install fakes). Resets the Thermo reader's availability, which is
// decided again on its next use. An empty function restores the default.
void set_thermo_bridge_loader(ThermoBridgeLoader loader);

}  // namespace karvost::vyx::thermo
