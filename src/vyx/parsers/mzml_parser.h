#pragma once
// The mzML run parser: `MzMLParser` reads indexed mzML files and `MzMLRun`
// groups their spectra into one spectra map per window. The run is a
// `ThermoRun` in kind (stored in the container like one) built over this
// parser instead of the Thermo bridge.
//
// Spectra are known by their 1-based position in the file's index (the scan
// id everywhere in the system), whatever the form of their ids
// ("controllerType=0 controllerNumber=1 scan=N", "scan=N",
// "sample=1 period=1 cycle=N experiment=1", ...); the ids name spectra in
// messages.
//
// Windows: every MS1 spectrum belongs to window 0; the distinct isolation
// target m/z values of the MS2 spectra (exact equality) are numbered after
// it in the order of first occurrence. A run without MS1 spectra numbers
// its MS2 windows from 0, so window indices, map slots and window-table
// rows always agree. A window is named by the filter string its spectra
// share where no other window shares it; otherwise (no filter string, or
// one several windows carry) by its isolation window, so that every map of
// the run has a name of its own. Every spectrum carries its window's name.
//
// The scan window, base peak and total ion current are optional in mzML and
// converters other than the vendor's leave them out. A spectrum without
// them gets them from its peaks: the lowest and highest m/z as its scan
// window (read once, when the table is built), the most intense peak as its
// base peak and the sum of the intensities as its TIC (when the spectrum is
// read). A spectrum without peaks gets 0.0 as base peak and TIC and no scan
// window (NaN); its window takes the bounds of its first spectrum that has
// them. One debug line per file says how many spectra lacked which terms.
//
// Decoding of peak arrays is independent per spectrum and runs on
// `n_threads` threads; the parser and its run are otherwise used by one
// thread.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyx/parsers/mzml_reader.h"
#include "vyx/parsers/parser_base.h"
#include "vyx/parsers/thermo_parser.h"

namespace karvost::vyx {

// The reader of indexed mzML files is part of this build.
inline constexpr bool MZML_READER_ENABLED = true;

// One row of the scan type table: what the parser knows of a spectrum
// without reading its peaks.
struct ScanTypeRow {
  std::int64_t scan_id = 0;  // 1-based position in the file
  std::int64_t level = 0;
  std::string name;  // the name of the spectrum's window
  double rt = 0.0;  // seconds
  std::optional<Precursor> precursor;
  std::optional<double> nce;
  double lower_mz = 0.0;  // scan window; NaN when neither the file nor the peaks give it
  double upper_mz = 0.0;
  std::int64_t window_index = 0;
};

class MzMLParser : public SpectrumLoaderMixin {
 public:
  // FileNotFoundError "{mzml_file} does not exist" for a path that is not a
  // file; the reader's errors for a file it cannot use. Reads every
  // spectrum's metadata (the scan type table) and checks it: MS levels 1 and 2
  // ("unsupported MS level {level}"), one precursor per MS2 spectrum ("only
  // one precursor is supported"), and the terms the table needs.
  explicit MzMLParser(const std::filesystem::path& mzml_file, int n_threads = 1);

  const std::filesystem::path& mzml_file() const { return mzml_file_; }
  std::string name() const { return mzml_file_.stem().string(); }
  int n_threads() const { return n_threads_; }
  std::int64_t n_spectra() const override;
  // ValueError "scan_id must be positive, got {scan_id}" unless
  // 0 < scan_id <= n_spectra.
  Spectrum get_spectrum(std::int64_t scan_id) const override;
  // The spectra of several scan ids, decoded on the parser's threads, in
  // the order of the ids.
  std::vector<Spectrum> get_spectra(std::span<const std::int64_t> scan_ids) const;

  // The record of the reader made a `Spectrum`: peaks narrowed to 32 bits
  // (not merged), rt, level, precursor, base peak and TIC (taken from the
  // peaks when the record lacks them); `scan_id` set when given; the name
  // given, else the record's filter string, else none.
  static Spectrum normalize_mzml_spectrum(mzml::SpectrumRecord record,
                                          std::optional<std::int64_t> scan_id = std::nullopt,
                                          std::optional<std::string> name = std::nullopt);

  const std::vector<ScanTypeRow>& scan_type_table() const { return rows_; }
  // Window index to its 1-based scan ids in file order.
  const std::vector<std::vector<std::int64_t>>& scan_ids() const { return scan_ids_; }
  // One record per window: the first present value of each field over the
  // window's spectra.
  const std::vector<WindowInfo>& windows() const { return windows_; }
  WindowTable window_table() const { return parser_window_table(windows_); }
  // Window index to (precursor mass, 0-based scan indices); the mass is 0.0
  // for a level-1 window and the first spectrum's target m/z otherwise.
  std::vector<WindowScans> spectra_maps_info() const;

  const mzml::IndexedMzMLReader& reader() const { return *reader_; }
  // "MzMLParser(mzml_file={path})".
  std::string to_string() const;

 private:
  // Every spectrum's record without its peaks, in index order.
  std::vector<mzml::SpectrumRecord> read_metadata();
  void build_tables();
  // Numbers the windows, fills their records and names them; `filters`
  // holds each spectrum's filter string.
  void group_windows(bool has_ms1, const std::vector<std::optional<std::string>>& filters);
  // Names every window (see the top of this file).
  void name_windows(const std::vector<std::optional<std::string>>& filters);
  // Fills the missing scan window bounds of the rows at `positions` with
  // the lowest and highest m/z of their peaks (NaN for a spectrum without
  // peaks).
  void derive_scan_windows(const std::vector<std::size_t>& positions);

  std::filesystem::path mzml_file_;
  int n_threads_ = 1;
  std::unique_ptr<mzml::IndexedMzMLReader> reader_;
  std::vector<ScanTypeRow> rows_;
  std::vector<std::vector<std::int64_t>> scan_ids_;
  std::vector<WindowInfo> windows_;
};

class MzMLRun : public ThermoRun {
 public:
  // Spectra are read as the file stores them, whatever `centroid` asks
  // (noted at DEBUG); the parser's errors; the mode error. Attributes:
  // instrument_model the model the file's instrument configuration names
  // ("Unknown" when none), ms1_resolution and ms2_resolution NaN.
  MzMLRun(const std::filesystem::path& filename, std::optional<std::string> name = std::nullopt,
          std::optional<std::string> condition = std::nullopt,
          std::optional<std::int64_t> replicate = std::nullopt,
          std::optional<bool> centroid = std::nullopt, std::string mode = "auto",
          TrimZeros trim_zeros = false, int n_threads = 1);

  std::string class_name() const override { return "MzMLRun"; }
  const MzMLParser& mzml_parser() const { return *parser_; }

  SpectraMapPtr fetch_item(std::size_t item) const override;
  WindowTable window_table() const override;
  // The rt column of the scan type table as 32-bit floats, in file order.
  SharedArray<float> rts() const override;

 private:
  MzMLRun(std::unique_ptr<MzMLParser> parser, std::optional<std::string> name,
          std::optional<std::string> condition, std::optional<std::int64_t> replicate,
          std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros);

  std::unique_ptr<MzMLParser> parser_;
};

}  // namespace karvost::vyx
