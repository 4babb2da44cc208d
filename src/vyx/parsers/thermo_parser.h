#pragma once
// The Thermo ".raw" reader: `RawParser` over the raw-file bridge and
// `ThermoRun`, the run that groups its scans into one spectra map per
// acquisition window.
//
// A window is the set of scans that share one precursor mass (MS1 scans,
// and anything of MS order 1 or less, share the key 0.0). Windows are
// numbered from 0 in the order in which their key first occurs; the window
// index is also the position of the window's map in the run. Every spectrum
// of a window carries the metadata of the window's first scan.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vyx/layouts/run.h"
#include "vyx/parsers/container_run_kinds.h"
#include "vyx/parsers/parser_base.h"
#include "vyx/parsers/thermo_bridge.h"

namespace karvost::vyx {

// True when the Thermo bridge can be loaded. Decided on first use: when the
// bridge is missing, the warning "halvane is not installed; Thermo RAW
// parsing is disabled." is logged once. A failure of another kind while the
// bridge loads is thrown (and the question stays open).
bool thermo_raw_enabled();

// A window: its key (precursor mass, 0.0 for MS1) and its 0-based scan
// indices in scan order.
struct WindowScans {
  double precursor_mass = 0.0;
  std::vector<std::int64_t> scan_indices;
};

class RawParser : public SpectrumLoaderMixin {
 public:
  // Opens the file through the bridge. RuntimeError "halvane is required to
  // parse Thermo RAW files" when the Thermo reader is disabled; the bridge's
  // errors for missing or unreadable files.
  explicit RawParser(const std::filesystem::path& path, std::optional<bool> centroid = std::nullopt);
  // Takes a file the bridge has opened already.
  explicit RawParser(std::unique_ptr<thermo::RawFile> raw_file,
                     std::optional<bool> centroid = std::nullopt);

  // The file's stem.
  std::string name() const;
  const std::string& path() const { return raw_file_->filename(); }
  std::int64_t n_spectra() const override;
  // ValueError "The scan number {n} is out of bounds. Valid range {first} - {last}."
  // for an id outside 1 to n_spectra.
  Spectrum get_spectrum(std::int64_t scan_id) const override;

  const std::optional<bool>& centroid() const { return centroid_; }
  const thermo::RawFile& raw_file() const { return *raw_file_; }
  const std::vector<thermo::ScanStatistics>& scan_stats() const { return scan_stats_; }
  const std::vector<thermo::ScanEventPtr>& scan_events() const { return scan_events_; }

  // Built on first use and kept.
  const std::vector<WindowScans>& spectra_maps_info() const;
  // Window index of every scan (element scan id - 1).
  const std::vector<std::int64_t>& scan_id_to_window_index() const;
  // One record per window, in window order.
  const std::vector<WindowInfo>& scan_infos() const;
  WindowTable window_table() const { return parser_window_table(scan_infos()); }

  std::shared_ptr<const thermo::SampleInformation> sample_information() const;
  std::shared_ptr<const thermo::FileHeader> file_header() const;
  std::shared_ptr<const thermo::WrappedRunHeader> run_header() const;

  // "RawFileParser('{path}')".
  std::string to_string() const;

 private:
  void load();

  std::unique_ptr<thermo::RawFile> raw_file_;
  std::optional<bool> centroid_;
  std::vector<thermo::ScanStatistics> scan_stats_;
  std::vector<thermo::ScanEventPtr> scan_events_;
  mutable std::optional<std::vector<WindowScans>> windows_;
  mutable std::vector<std::int64_t> scan_window_;
  mutable std::optional<std::vector<WindowInfo>> infos_;
};

// Stored in the container's ".raw" layout (so are its subclasses).
class ThermoRun : public Run, public RawLayoutRun {
 public:
  static constexpr const char* RESOLUTION_LABEL = "FT Resolution:";

  // ValueError "unsupported file format: {suffix}" unless the suffix is
  // ".raw" in any letter case; the errors of RawParser; the mode error of
  // check_mode; a failed resolution lookup (a run without MS1 or MS2 scans,
  // or without a numeric "FT Resolution:" in the trailer of their first scan).
  ThermoRun(const std::filesystem::path& filename, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> condition = std::nullopt,
            std::optional<std::int64_t> replicate = std::nullopt,
            std::optional<bool> centroid = std::nullopt, std::string mode = "auto",
            TrimZeros trim_zeros = false);
  // The same over a raw file the bridge has opened already (no suffix test).
  ThermoRun(std::unique_ptr<thermo::RawFile> raw_file, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> condition = std::nullopt,
            std::optional<std::int64_t> replicate = std::nullopt,
            std::optional<bool> centroid = std::nullopt, std::string mode = "auto",
            TrimZeros trim_zeros = false);

  std::string class_name() const override { return "ThermoRun"; }

  // TypeError for runs of this kind built over another parser.
  const RawParser& parser() const;
  const std::optional<bool>& centroid() const { return centroid_; }
  const std::string& mode() const { return mode_; }
  double trim_threshold() const { return trim_threshold_; }

  SpectraMapPtr fetch_item(std::size_t item) const override;
  WindowTable window_table() const override;
  // Every scan's retention time in seconds, 32-bit, in scan order.
  SharedArray<float> rts() const override;
  ReprAttrs repr_attrs() const override;

  // Trims and converts a parser's flat map (see `vyx::convert_spectra_map`).
  static SpectraMapPtr convert_spectra_map(const SpectraMap& flat_spectra_map,
                                           std::string_view mode, double trim_threshold) {
    return vyx::convert_spectra_map(flat_spectra_map, mode, trim_threshold);
  }

 protected:
  // For runs of the same kind over another parser: sets only the Run part
  // and the fields of this class (the mode is checked).
  struct BaseOnly {};
  ThermoRun(BaseOnly, std::string name, std::size_t n_spectra_maps,
            std::optional<std::string> condition, std::optional<std::int64_t> replicate,
            RunAttrs attrs, std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros);

  std::optional<bool> centroid_;
  std::string mode_;
  double trim_threshold_ = -1.0;
  mutable std::optional<WindowTable> window_table_;
  mutable std::optional<SharedArray<float>> rts_;

 private:
  ThermoRun(std::unique_ptr<RawParser> parser, std::optional<std::string> name,
            std::optional<std::string> condition, std::optional<std::int64_t> replicate,
            std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros);

  std::unique_ptr<RawParser> parser_;
};

}  // namespace karvost::vyx
