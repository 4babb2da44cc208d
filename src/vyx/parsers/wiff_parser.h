#pragma once
// The SCIEX ".wiff" reader: `WiffParser` over the SCIEX bridge and
// `SciexRun`, the run with one spectra map per experiment.
//
// A sample's experiments are its acquisition windows (the MS1 survey and
// one per SWATH-type isolation window); a cycle is one pass over all of
// them. Scan ids count from 0: scan id = window index + cycle x n_windows.
// Only profile spectra are read.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "vyx/layouts/run.h"
#include "vyx/parsers/container_run_kinds.h"
#include "vyx/parsers/parser_base.h"
#include "vyx/parsers/sciex_bridge.h"

namespace karvost::vyx {

// True when the WIFF reader can be used: the SCIEX bridge is installed, its
// .NET runtime has major version 4 and the SCIEX assemblies load. Decided on
// first use; a disabled reader logs one warning saying why:
//   "halvane is not installed; Sciex WIFF parsing is disabled."
//   "halvane with .NET Framework 4.x is required; Sciex WIFF parsing is disabled."
//   "halvane could not load the SCIEX assemblies ({reason}); Sciex WIFF parsing is disabled."
// A failure of another kind while the bridge loads is thrown (and the
// question stays open).
bool sciex_wiff_enabled();

// Copies a .NET array into 64-bit floats by one pinned block copy; an absent
// array gives an empty result. Arrays of any numeric element type are
// widened element by element after the copy; TypeError "Cannot load a .NET
// array of {type} as numbers" for any other element type.
std::vector<double> load_dotnet_array(const sciex::NetArray* system_array);

// One experiment of the parser's window table.
struct WiffWindow {
  std::string name;
  std::int64_t level = 0;
  double nce = 0.0;                    // level 2 only; 0.0 otherwise
  std::optional<Precursor> precursor;  // level 2: (ParentMZ, lower, upper)
  float first_rt = 0.0f;               // cycle 0, seconds
};

class WiffParser : public SpectrumLoaderMixin {
 public:
  // Opens the batch of the file and sample `sample_index`. RuntimeError
  // "halvane with .NET Framework 4.x is required to parse Sciex WIFF files"
  // when the reader is disabled; NotImplementedError "Centroid mode is not
  // supported for `.wiff` files yet." for a true centroid; the bridge's
  // errors (missing file, bad file) unchanged.
  explicit WiffParser(const std::filesystem::path& filename, std::optional<bool> centroid = std::nullopt,
                      std::int64_t sample_index = 0);
  ~WiffParser() override;
  WiffParser(const WiffParser&) = delete;
  WiffParser& operator=(const WiffParser&) = delete;

  // Closes the data provider (once; later calls do nothing).
  void close();

  // The file's stem.
  std::string name() const;
  const std::filesystem::path& filename() const { return filename_; }
  const std::optional<bool>& centroid() const { return centroid_; }
  std::int64_t sample_index() const { return sample_index_; }
  std::int64_t n_cycles() const { return n_cycles_; }
  std::int64_t n_windows() const { return n_windows_; }
  std::int64_t n_spectra() const override { return n_cycles_ * n_windows_; }

  // One row per experiment, built on first use.
  const std::vector<WiffWindow>& windows() const;
  // Columns name, level, nce, precursor_mz, precursor_lower_mz,
  // precursor_upper_mz, first_rt (see WiffWindow; NaN without a precursor).
  WindowTable window_table() const;

  // The flat map of experiment `window_index` over cycles 0 to n_cycles - 2.
  // IndexError for a window outside 0 to n_windows - 1.
  SpectraMap get_spectra_map(std::int64_t window_index) const;
  // IndexError for a scan id outside 0 to n_spectra - 1.
  Spectrum get_spectrum(std::int64_t scan_id) const override;
  // Retention time in minutes of one experiment at one cycle.
  double rt_minutes(std::int64_t window_index, std::int64_t cycle) const;

  // "WiffParser('{file name}')".
  std::string to_string() const;

 private:
  const sciex::MSExperiment& experiment(std::int64_t window_index) const;

  std::filesystem::path filename_;
  std::optional<bool> centroid_;
  std::int64_t sample_index_ = 0;
  std::shared_ptr<const sciex::SciexBridge> bridge_;
  std::unique_ptr<sciex::AnalystWiffDataProvider> provider_;
  std::unique_ptr<sciex::Batch> batch_;
  std::unique_ptr<sciex::MassSpectrometerSample> ms_sample_;
  mutable std::vector<std::unique_ptr<sciex::MSExperiment>> experiments_;  // opened on first use
  std::int64_t n_cycles_ = 0;
  std::int64_t n_windows_ = 0;
  bool closed_ = false;
  mutable std::optional<std::vector<WiffWindow>> windows_;
};

// One spectra map per experiment. The container stores no SCIEX run
// (appending one fails with "Unsupported run type") and the converter takes
// no ".wiff" file: the run is read directly, by instrument detection and
// the desktop window's run list.
class SciexRun : public Run {
 public:
  // RuntimeError as WiffParser when the reader is disabled; ValueError
  // "unsupported file format: {suffix}" unless the suffix is ".wiff" in any
  // letter case; the parser's errors; the mode error of check_mode.
  SciexRun(const std::filesystem::path& filename, std::optional<std::string> name = std::nullopt,
           std::optional<std::string> condition = std::nullopt,
           std::optional<std::int64_t> replicate = std::nullopt,
           std::optional<bool> centroid = std::nullopt, std::string mode = "auto",
           TrimZeros trim_zeros = false);
  // Closes the parser's data provider.
  ~SciexRun() override;

  std::string class_name() const override { return "SciexRun"; }

  const WiffParser& parser() const { return *parser_; }
  const std::optional<bool>& centroid() const { return centroid_; }
  const std::string& mode() const { return mode_; }
  double trim_threshold() const { return trim_threshold_; }

  SpectraMapPtr fetch_item(std::size_t item) const override;
  // The parser's table cut to level, nce, precursor_mz, precursor_lower_mz,
  // precursor_upper_mz.
  WindowTable window_table() const override;
  // Retention time in seconds, 32-bit, of every experiment at every cycle 0
  // to n_cycles - 1, sorted ascending; built once.
  SharedArray<float> rts() const override;
  ReprAttrs repr_attrs() const override;

 private:
  SciexRun(std::unique_ptr<WiffParser> parser, std::optional<std::string> name,
           std::optional<std::string> condition, std::optional<std::int64_t> replicate,
           std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros);

  std::unique_ptr<WiffParser> parser_;
  std::optional<bool> centroid_;
  std::string mode_;
  double trim_threshold_ = -1.0;
  mutable std::optional<WindowTable> window_table_;
  mutable std::optional<SharedArray<float>> rts_;
};

}  // namespace karvost::vyx
