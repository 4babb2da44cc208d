/*
 * Supplies what layouts with one retention time array and parallel per-spectrum arrays have in
 * common: taking those arrays from another map, verifying their lengths, reading one spectrum's
 * entries, and slicing or copying them. The constructor only stores its arguments, so
 * CanonicalSpectraMap calls check_array_sizes from its own constructor body. Later reads depend on
 * that call, because they test whether an array is present but not how long it is.
 */
#include "vyx/layouts/array_spectra_map.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "vyx/layouts/optional_arrays.h"

namespace karvost::vyx {

namespace {

template <typename T>
std::size_t first_dim(const SharedArray<T>& a) {
  return a.size();
}
// An array without dimensions counts as zero rows, so dim(0) is not asked of it; such an array
// then fits only a map without spectra.
std::size_t first_dim(const NDArray<float>& a) {
  return a.ndim() == 0 ? 0 : static_cast<std::size_t>(a.dim(0));
}

// An absent array passes, since these arrays are optional; a present but empty one passes only
// when n is 0.
template <typename A>
void check_rows(const std::optional<A>& a, const char* what, std::size_t n) {
  if (a && first_dim(*a) != n)
    throw ValueError(fmt::format("The size of {} must be equal to the size of rts: {} != {}", what,
                                 first_dim(*a), n));
}

}  // namespace

SpectrumArrays spectrum_arrays_of(const SpectraMapMixin& source) {
  auto params = source.get_optional_params();
  SpectrumArrays arrays;
  arrays.scan_ids = source.scan_ids();
  arrays.scan_mz_ranges = params.scan_mz_ranges;
  // Base peaks arrive as rows of (m/z, intensity) but are kept as two separate arrays, so the
  // columns are split: rows (500, 10) and (600, 20) give base_mzs {500, 600} and base_ints {10,
  // 20}.
  if (params.base_peaks) {
    const auto& bp = *params.base_peaks;
    const auto rows = static_cast<std::size_t>(bp.dim(0));
    std::vector<float> bm(rows), bi(rows);
    for (std::size_t r = 0; r < rows; ++r) {
      bm[r] = bp(r, 0);
      bi[r] = bp(r, 1);
    }
    arrays.base_mzs = SharedArray<float>(std::move(bm));
    arrays.base_ints = SharedArray<float>(std::move(bi));
  }
  arrays.tics = params.tics;
  arrays.cycle_indices = params.cycle_indices;
  arrays.window_indices = params.window_indices;
  return arrays;
}

ArraySpectraMap::ArraySpectraMap(SharedArray<float> rts, SpectrumArrays arrays, MapMeta meta,
                                 SelectedRange selected_range)
    : rts_(std::move(rts)), arrays_(std::move(arrays)), meta_(std::move(meta)), selected_range_(selected_range) {}

void ArraySpectraMap::check_array_sizes() const {
  const std::size_t n = rts_.size();
  check_rows(arrays_.scan_ids, "scan_ids", n);
  check_rows(arrays_.scan_mz_ranges, "scan_mz_ranges", n);
  check_rows(arrays_.base_mzs, "base_mzs", n);
  check_rows(arrays_.base_ints, "base_ints", n);
  check_rows(arrays_.tics, "tics", n);
  check_rows(arrays_.cycle_indices, "cycle_indices", n);
  check_rows(arrays_.window_indices, "window_indices", n);
}

// The index is not checked here, so the caller must do it first, as
// CanonicalSpectraMap::get_spectrum does. An attribute whose array is absent keeps its default.
SpectrumAttrs ArraySpectraMap::spectrum_attrs(std::size_t index) const {
  SpectrumAttrs a;
  a.name = meta_.name;
  a.level = meta_.level;
  a.precursor = meta_.precursor;
  a.precursor_index = meta_.precursor_index;
  a.scan_index = meta_.scan_index;
  a.centroided = meta_.centroided;
  a.lower_mz = meta_.lower_mz;
  a.upper_mz = meta_.upper_mz;
  a.nce = meta_.nce;
  if (arrays_.scan_ids) a.scan_id = (*arrays_.scan_ids)[index];
  if (arrays_.cycle_indices) a.cycle_index = (*arrays_.cycle_indices)[index];
  if (arrays_.window_indices) a.window_index = (*arrays_.window_indices)[index];
  if (arrays_.scan_mz_ranges) {
    const auto& r = *arrays_.scan_mz_ranges;
    a.scan_mz_range = std::pair<double, double>(r(index, 0), r(index, 1));
  }
  if (arrays_.base_mzs) a.base_mz = (*arrays_.base_mzs)[index];
  if (arrays_.base_ints) a.base_int = (*arrays_.base_ints)[index];
  if (arrays_.tics) a.tic = (*arrays_.tics)[index];
  return a;
}

// The values are matched to the SpectrumArrays members by position. Several share a type,
// base_ints and tics for example, so swapping two of them would still compile and silently mix up
// the data.
SpectrumArrays ArraySpectraMap::sliced_arrays(std::size_t b, std::size_t e) const {
  return {slice_opt(arrays_.scan_ids, b, e),   slice_rows(arrays_.scan_mz_ranges, b, e),
          slice_opt(arrays_.base_mzs, b, e),   slice_opt(arrays_.base_ints, b, e),
          slice_opt(arrays_.tics, b, e),       slice_opt(arrays_.cycle_indices, b, e),
          slice_opt(arrays_.window_indices, b, e)};
}

SpectrumArrays ArraySpectraMap::copied_arrays() const {
  return {copy_opt(arrays_.scan_ids),   copy_opt(arrays_.scan_mz_ranges),
          copy_opt(arrays_.base_mzs),   copy_opt(arrays_.base_ints),
          copy_opt(arrays_.tics),       copy_opt(arrays_.cycle_indices),
          copy_opt(arrays_.window_indices)};
}

}  // namespace karvost::vyx
