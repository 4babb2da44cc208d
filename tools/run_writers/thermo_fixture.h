#pragma once
// A writer of synthetic Thermo ".raw" stand-in files for tests and benchmarks.
//
// The stand-in vendor assemblies that the build compiles into <build>/dll/net4
// read this small binary format instead of a real instrument file (the
// format is described in tests/halvane/standin/FIXTURE_FORMAT.md). A fixture
// describes one run: the header records of the file, the MS stream (its scans
// with their events, peaks and trailer values) and optionally further
// devices (an analog trace), plus the status and error logs.
//
//   ThermoFixtureRun run = make_thermo_dia_run({.n_cycles = 3, .n_windows = 4});
//   write_thermo_fixture(dir / "run.raw", run);
//   write_mzml(dir / "run.mzML", make_dia_spectra(dia));   // the mzML twin
//
// `make_thermo_dia_run` builds its scans from the same spectra that
// `make_dia_spectra` (mzml_writer.h) makes of a `DiaFixture`, so a raw
// fixture and the mzML file written from the same DiaFixture hold the same
// peaks, retention times, windows and filter texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "run_writers/mzml_writer.h"

namespace karvost::testing {

// The current version of the format that write_thermo_fixture writes.
inline constexpr std::int32_t kThermoFixtureVersion = 1;
// The file's first bytes: these 12 ASCII characters, then the version as a
// little-endian 32-bit integer.
inline constexpr const char* kThermoFixtureMagic = "KVSTANDINRAW";

// A date and time without time zone.
struct ThermoFixtureDate {
  int year = 2024;
  int month = 1;
  int day = 15;
  int hour = 9;
  int minute = 30;
  int second = 0;
  int millisecond = 0;
};

struct ThermoFixtureInstrument {
  std::string name = "Orbitrap Exploris 480";
  std::string model = "Orbitrap Exploris 480";
  std::string serial_number = "SN00001";
  std::string software_version = "4.0";
  std::string hardware_version = "1.0";
  std::vector<std::string> channel_labels;
  int units = 0;  // DataUnits value
  std::string flags;
  std::string axis_label_x;
  std::string axis_label_y;
  bool is_valid = true;
  bool has_accurate_mass_precursors = true;
};

struct ThermoFixtureSample {
  std::string sample_name = "synthetic sample";
  std::string sample_id = "S1";
  int sample_type = 0;  // SampleType value
  std::string comment;
  int row_number = 1;
  std::string path;
  std::string raw_file_name;  // empty: the fixture's file name
  std::string instrument_method_file;
  std::string processing_method_file;
  std::string calibration_file;
  std::string calibration_level;
  std::string vial = "A1";
  double injection_volume = 1.0;
  double sample_volume = 0.0;
  double sample_weight = 0.0;
  double istd_amount = 0.0;
  double dilution_factor = 1.0;
  std::string barcode;
  int barcode_status = 0;              // BarcodeStatusType value
  std::vector<std::string> user_text;  // up to 20 columns
};

struct ThermoFixtureFileHeader {
  std::string who_created_id = "karvost";
  std::string who_created_logon = "karvost";
  std::string who_modified_id;
  std::string who_modified_logon;
  std::string file_description = "synthetic raw fixture";
  ThermoFixtureDate creation_date{};
  ThermoFixtureDate modified_date{};
  int revision = 66;
  int number_of_times_modified = 0;
  int number_of_times_calibrated = 0;
  int file_type = 8;  // FileType value (raw file)
};

// Auto-sampler record; absent when `present` is false.
struct ThermoFixtureAutoSampler {
  bool present = false;
  int tray_index = -1;
  int vial_index = -1;
  int vials_per_tray = -1;
  int vials_per_tray_x = -1;
  int vials_per_tray_y = -1;
  int tray_shape = 0;  // TrayShape value
  std::string tray_name;
};

// One step of an MSn scan: its precursor mass, isolation width and energy.
struct ThermoFixtureReaction {
  double precursor_mass = 0.0;
  double isolation_width = 0.0;
  double collision_energy = 27.0;
  int activation = 5;  // ActivationType value (higher-energy collisional)
  bool collision_energy_valid = true;
  double isolation_width_offset = 0.0;
  bool precursor_range_is_valid = false;
  double first_precursor_mass = 0.0;
  double last_precursor_mass = 0.0;
};

// A trailer extra label and its value text ("FT Resolution:", "60000").
using ThermoFixtureTrailer = std::pair<std::string, std::string>;

struct ThermoFixtureScan {
  // 0: the previous scan's number + 1 (the first scan gets the run's
  // `first_scan`). The reader wants consecutive numbers: a gap makes the
  // file fail to open as damaged.
  std::int64_t scan_number = 0;
  double rt_minutes = 0.0;
  int ms_order = 1;  // MsOrder value
  // The scan filter text; empty: one is made from the fields below.
  std::string filter;
  std::vector<ThermoFixtureReaction> reactions;  // one per MS step above MS1
  double low_mass = 100.0;                       // scan (mass) range
  double high_mass = 2000.0;
  bool centroid = true;
  int polarity = 1;               // PolarityType value (positive)
  int mass_analyzer = 4;          // MassAnalyzerType value (Fourier transform)
  int ionization_mode = 5;        // IonizationModeType value (nano-spray)
  int scan_mode = 0;              // ScanModeType value (full)
  std::int64_t cycle_number = 0;  // 0: counted from the MS1 scans
  // Centroid peaks (the label stream of a centroided scan); arrays of
  // equal length. Empty charges/noises/baselines/resolutions read as 0.
  std::vector<double> masses;
  std::vector<double> intensities;
  std::vector<double> charges;
  std::vector<double> noises;
  std::vector<double> baselines;
  std::vector<double> resolutions;
  // PeakOptions value of each peak (empty: none). Peaks flagged Reference
  // (16) or Exception (8) are left out of a centroid read that excludes them.
  std::vector<int> flags;
  // Profile points of a profile scan (may be empty).
  std::vector<double> profile_masses;
  std::vector<double> profile_intensities;
  std::vector<ThermoFixtureTrailer> trailer;
};

// A status-log or tune-like entry at a retention time.
struct ThermoFixtureLogEntry {
  double rt_minutes = 0.0;
  std::vector<std::string> labels;
  std::vector<std::string> values;
};

struct ThermoFixtureErrorEntry {
  double rt_minutes = 0.0;
  std::string message;
};

// A further device (for instance an analog pump-pressure trace): one value
// per time point, in its own scans 1..n.
struct ThermoFixtureDevice {
  int device = 2;  // Device value (Analog)
  ThermoFixtureInstrument instrument{};
  std::vector<double> times;   // minutes
  std::vector<double> values;  // same length as times
};

struct ThermoFixtureRun {
  ThermoFixtureInstrument instrument{};
  ThermoFixtureSample sample{};
  ThermoFixtureFileHeader file_header{};
  ThermoFixtureAutoSampler auto_sampler{};
  ThermoFixtureDate creation_date{};
  std::string instrument_method;  // text of the instrument method
  // Run header values of the MS stream; first/last scan and start/end time
  // and the mass limits are taken from the scans unless set here.
  std::int64_t first_scan = 1;
  std::optional<std::int64_t> last_scan;  // default: the last scan's number
  std::optional<double> start_time;       // minutes
  std::optional<double> end_time;
  std::optional<double> low_mass;
  std::optional<double> high_mass;
  double mass_resolution = 0.5;
  double expected_runtime = 0.0;
  int tolerance_unit = 1;  // ToleranceUnits value (ppm)
  std::string comment_1;
  std::string comment_2;
  std::vector<ThermoFixtureScan> scans;
  std::vector<ThermoFixtureLogEntry> status_log;
  std::vector<ThermoFixtureLogEntry> tune_data;  // records by index; rt unused
  std::vector<ThermoFixtureErrorEntry> error_log;
  std::vector<ThermoFixtureDevice> other_devices;
  // A file that the vendor library opens with errors: IsError true and
  // this text as the file error's message.
  bool open_error = false;
  std::string open_error_text = "The file is corrupt.";
};

// The filter text that a scan without its own gets:
// "FTMS + c NSI Full ms [100.0000-2000.0000]" or
// "FTMS + c NSI Full ms2 512.5000@hcd27.00 [100.0000-2000.0000]".
std::string thermo_fixture_filter(const ThermoFixtureScan& scan);

// Writes the run; an error (std::runtime_error) when the file cannot be
// written or arrays of a scan differ in length.
void write_thermo_fixture(const std::filesystem::path& path, const ThermoFixtureRun& run);

// The scan that a raw file holds for one spectrum of the mzML writer: its
// level, retention time (seconds to minutes), range, isolation window
// (target m/z, width = lower + upper offset, energy) and peaks, with a
// "FT Resolution:" trailer.
ThermoFixtureScan thermo_scan_from_spectrum(const MzmlFixtureSpectrum& spectrum);

// A run of the DIA acquisition (mzml_writer.h): one MS1 scan and one MS2
// scan per window per cycle, the same spectra as make_dia_spectra(dia).
ThermoFixtureRun make_thermo_dia_run(const DiaFixture& dia);

}  // namespace karvost::testing
