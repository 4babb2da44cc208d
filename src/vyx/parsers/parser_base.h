#pragma once
// What every run parser shares: the small spectrum-loader interface, the
// description of one acquisition window, and the conversion of a parser's
// flat spectra map into the layout a run asks for.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyx/layouts/run.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/spectrum.h"

namespace karvost::vyx {

// Number of spectra, one spectrum by its scan id, and a walk over ids.
class SpectrumLoaderMixin {
 public:
  virtual ~SpectrumLoaderMixin() = default;
  virtual std::int64_t n_spectra() const = 0;
  virtual Spectrum get_spectrum(std::int64_t scan_id) const = 0;
  // `get_spectrum` of every id from `start_scan_id` up to `end_scan_id`
  // exclusive, one at a time; an absent (or zero) end means n_spectra + 1.
  // `sink` returns false to stop the walk early.
  void get_spectrums(const std::function<bool(const Spectrum&)>& sink,
                     std::int64_t start_scan_id = 1,
                     std::optional<std::int64_t> end_scan_id = std::nullopt) const;
};

// One acquisition window of a parser: the metadata of its first scan.
struct WindowInfo {
  std::int64_t level = 0;
  std::optional<Precursor> precursor;  // absent for MS1
  std::optional<double> nce;
  std::string name;
  double lower_mz = 0.0;  // acquisition m/z range
  double upper_mz = 0.0;
  double first_rt = 0.0;  // seconds, not narrowed
};

// The parser's table of windows: columns level, nce, name, lower_mz,
// upper_mz, first_rt, precursor_upper_mz, precursor_lower_mz, precursor_mz
// (NaN where a value is absent), one row per window in window order.
WindowTable parser_window_table(const std::vector<WindowInfo>& windows);
// The run's table: name, level, nce, precursor_mz, precursor_lower_mz,
// precursor_upper_mz, lower_mz, upper_mz, first_rt.
WindowTable run_window_table(const std::vector<WindowInfo>& windows);

// "trim_zeros" as callers give it: false (no trimming), true (threshold 0)
// or a threshold.
using TrimZeros = std::variant<bool, double>;
// false gives -1.0 (no trimming), true gives 0.0, a float is the threshold.
double trim_threshold_of(const TrimZeros& trim_zeros);

// ValueError "mode must be one of 'canonical', 'flat', 'sparse', or 'auto',
// not {mode}" for any other mode.
void check_mode(std::string_view mode);

// Maps of more than this many spectra become sparse in mode "auto".
inline constexpr std::size_t kAutoSparseLimit = 4096;

// Trims (threshold >= 0) and converts a flat map: "flat" returns it,
// "canonical" its canonical form, "sparse" its sparse form, "auto" sparse
// above kAutoSparseLimit spectra and canonical otherwise. ValueError
// "unsupported mode: {mode}" for any other mode.
SpectraMapPtr convert_spectra_map(const SpectraMap& flat_spectra_map, std::string_view mode,
                                  double trim_threshold);

// " lock " replaced by a single blank, as scan filter texts become names.
std::string strip_lock(std::string text);

}  // namespace karvost::vyx
