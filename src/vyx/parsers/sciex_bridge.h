#pragma once
// What the SCIEX WIFF parser uses of the SCIEX bridge.
//
// The bridge hosts SCIEX's .NET data provider assemblies (and our small WIFF
// support assembly) in the process and lives in a higher layer of the
// program, so this layer only declares the surface the parser calls, as
// abstract classes named after the .NET members they stand for, and takes
// the bridge through a loader that the bridge installs when it is present
// (`set_sciex_bridge_loader`). Until one is installed the loader reports the
// bridge as not available, and the WIFF reader disables itself.
//
// Objects handed out by the bridge are used by one thread at a time (a
// parser and the .NET objects behind it belong to one thread).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::vyx::sciex {

// Element type of a .NET array (the primitive types; anything else is Other).
enum class NetElementType {
  Boolean,
  Char,
  SByte,
  Byte,
  Int16,
  UInt16,
  Int32,
  UInt32,
  Int64,
  UInt64,
  Single,
  Double,
  Other,
};

// The .NET name of an element type ("System.Double", ...; "other" for Other).
std::string_view net_element_type_name(NetElementType type);
// Size in bytes of one element (0 for Other).
std::size_t net_element_size(NetElementType type);

// A one-dimensional .NET array held by the bridge.
class NetArray {
 public:
  virtual ~NetArray() = default;
  virtual NetElementType element_type() const = 0;
  // The full .NET name of the element type (also for Other, e.g. "System.String").
  virtual std::string element_type_name() const = 0;
  virtual std::size_t length() const = 0;
  // Pins the array so the collector cannot move it, calls `read` with the
  // address of its first element and its length, and frees the pin when
  // `read` returns or throws. Elements are laid out as the element type's
  // native values (2-byte UTF-16 units for Char, 1 byte for Boolean).
  virtual void read_pinned(const std::function<void(const void* data, std::size_t length)>& read) const = 0;
};

// `GetMassSpectrumInfo(index)` of an experiment.
struct MassSpectrumInfo {
  std::int64_t ms_level = 0;      // MSLevel
  double parent_mz = 0.0;         // ParentMZ
  double collision_energy = 0.0;  // CollisionEnergy
};

// `GetMassSpectrum(cycle)`: the spectrum's peak arrays; null stands for an
// absent (.NET null) array.
class MassSpectrum {
 public:
  virtual ~MassSpectrum() = default;
  virtual std::unique_ptr<NetArray> get_actual_x_values() const = 0;  // GetActualXValues
  virtual std::unique_ptr<NetArray> get_actual_y_values() const = 0;  // GetActualYValues
};

// An experiment's `Details`.
class ExperimentDetails {
 public:
  virtual ~ExperimentDetails() = default;
  virtual std::string name() const = 0;                // Name
  virtual std::int64_t number_of_scans() const = 0;   // NumberOfScans
};

// `GetMSExperiment(index)` of a mass spectrometer sample.
class MSExperiment {
 public:
  virtual ~MSExperiment() = default;
  virtual const ExperimentDetails& details() const = 0;
  virtual MassSpectrumInfo get_mass_spectrum_info(std::int64_t index) const = 0;
  // Retention time of a cycle, in minutes.
  virtual double get_rt_from_experiment_cycle(std::int64_t cycle) const = 0;
  virtual std::unique_ptr<MassSpectrum> get_mass_spectrum(std::int64_t cycle) const = 0;
};

// A sample's `MassSpectrometerSample`.
class MassSpectrometerSample {
 public:
  virtual ~MassSpectrometerSample() = default;
  virtual std::int64_t experiment_count() const = 0;  // ExperimentCount
  virtual std::unique_ptr<MSExperiment> get_ms_experiment(std::int64_t index) const = 0;
};

// `GetSample(index)` of a batch.
class Sample {
 public:
  virtual ~Sample() = default;
  virtual std::unique_ptr<MassSpectrometerSample> mass_spectrometer_sample() const = 0;
};

// The batch that `AnalystDataProviderFactory.CreateBatch` opens on a file.
class Batch {
 public:
  virtual ~Batch() = default;
  virtual std::vector<std::string> get_sample_names() const = 0;
  virtual std::unique_ptr<Sample> get_sample(std::int64_t index) const = 0;
};

// An `AnalystWiffDataProvider`.
class AnalystWiffDataProvider {
 public:
  virtual ~AnalystWiffDataProvider() = default;
  virtual void close() = 0;  // Close
};

// The loaded bridge. Errors of the .NET side arrive as exceptions carrying
// the .NET message.
class SciexBridge {
 public:
  virtual ~SciexBridge() = default;
  // Major version of the running .NET runtime (`Environment.Version`).
  virtual int runtime_major_version() const = 0;
  // Loads the SCIEX assemblies and the WIFF support assembly and takes their
  // classes; called once, when the runtime's major version is 4. Returns
  // the reason when they cannot be loaded (a missing file names it), empty
  // when the classes are ready.
  virtual std::optional<std::string> load_assemblies() const = 0;
  // A new `AnalystWiffDataProvider` (constructed without arguments).
  virtual std::unique_ptr<AnalystWiffDataProvider> create_data_provider() const = 0;
  // `AnalystDataProviderFactory.CreateBatch(path, provider)`.
  virtual std::unique_ptr<Batch> create_batch(const std::string& path,
                                              const AnalystWiffDataProvider& provider) const = 0;
  // The WIFF support assembly: isolation width in m/z (0 or less when the
  // experiment has none) and the window's centre m/z.
  virtual double get_isolation_window(const ExperimentDetails& details) const = 0;
  virtual double get_center_mz(const ExperimentDetails& details) const = 0;
};

// Loads the bridge (starting the .NET runtime once per process). Returns
// null when the bridge is not part of the program or its runtime cannot be
// started; any other failure is thrown and reaches whoever first asks
// whether the WIFF reader is enabled.
using SciexBridgeLoader = std::function<std::shared_ptr<const SciexBridge>()>;

// The loader in use; by default one that reports the bridge as absent.
SciexBridgeLoader sciex_bridge_loader();
// Installs the loader (the bridge does so when it is part of the program;
// tests install fakes). Resets the WIFF reader's availability, which is
// decided again on its next use. An empty function restores the default.
void set_sciex_bridge_loader(SciexBridgeLoader loader);

}  // namespace karvost::vyx::sciex
