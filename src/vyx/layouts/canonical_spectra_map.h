#pragma once
// The canonical spectra-map layout: the form in which maps are stored and
// searched. All peaks of the map lie in two contiguous 32-bit arrays (`mzs`,
// `ints`), and `last_indices` (64-bit) holds, per spectrum, the position just
// after its last peak: spectrum i occupies [last_indices[i - 1],
// last_indices[i]), the first starting at 0; a spectrum without peaks has the
// same end as the one before it, and the last end equals the peak count.
//
// The map holds the arrays it is given without copying; for a stored run
// they are read-only views of the container file's memory map. Spectra it
// hands out, and sub-maps cut without an m/z window, share them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/constants.h"
#include "vyx/layouts/array_spectra_map.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/xic_kernels.h"

namespace karvost::vyx {

// The arrays of one canonical map as the search kernels take them
// (rts, mzs, ints, last_indices), and one such entry per spectra map of a
// run in the run's map order: the shared types of the foundation.
using SpectraMapArrays = foundation::SpectraMapArrays;
using SpectraMaps = foundation::SpectraMaps;

// The descriptive properties, the retention times, the per-spectrum arrays
// (`arrays()`), the selected range and the optional parameters come from
// `ArraySpectraMap`.
class CanonicalSpectraMap final : public ArraySpectraMap {
 public:
  // Validates shapes only, in this order (ValueError, the message ending
  // with the two shapes or sizes joined by " != "):
  //  "mzs and ints must have the same shape: ",
  //  "rts must have the same shape as last_indices: ",
  //  "scan_ids must have the same shape as last_indices: ",
  //  "The size of scan_ids must be equal to the size of rts: ",
  //  "The size of {array} must be equal to the size of rts: " for scan_ids,
  //  scan_mz_ranges, base_mzs, base_ints, tics, cycle_indices, window_indices;
  // then the end positions, which the kernels trust: "last_indices must not
  // decrease: ..." and "The last value of last_indices must be equal to the
  // size of mzs: a != b" (a map without spectra has no peaks).
  CanonicalSpectraMap(SharedArray<float> mzs, SharedArray<float> ints,
                      SharedArray<std::int64_t> last_indices, SharedArray<float> rts,
                      SpectrumArrays arrays = {}, MapMeta meta = {},
                      SelectedRange selected_range = {});

  // Builds the canonical form of a map of any layout (peaks concatenated as
  // 32-bit floats, end positions as running sums, optional arrays from its
  // `get_optional_params`; the selected range is not carried over).
  // ValueError for a map without spectra.
  static CanonicalSpectraMap from_spectra_map(const SpectraMapMixin& spectra_map);

  std::string class_name() const override { return "CanonicalSpectraMap"; }

  // The stored arrays.
  const SharedArray<float>& mzs() const noexcept { return mzs_; }
  const SharedArray<float>& ints() const noexcept { return ints_; }
  const SharedArray<std::int64_t>& last_indices() const noexcept { return last_indices_; }
  const std::optional<NDArray<float>>& scan_mz_ranges() const noexcept { return arrays_.scan_mz_ranges; }
  const std::optional<SharedArray<float>>& base_mzs() const noexcept { return arrays_.base_mzs; }
  const std::optional<SharedArray<float>>& base_ints() const noexcept { return arrays_.base_ints; }
  const std::optional<SharedArray<float>>& tics() const noexcept { return arrays_.tics; }
  const std::optional<SharedArray<std::int32_t>>& cycle_indices() const noexcept { return arrays_.cycle_indices; }
  const std::optional<SharedArray<std::int32_t>>& window_indices() const noexcept { return arrays_.window_indices; }
  // (rts, mzs, ints, last_indices) as the search kernels take them.
  SpectraMapArrays kernel_arrays() const { return {rts_, mzs_, ints_, last_indices_}; }

  // Lowest and highest value of mzs; ValueError without peaks.
  std::pair<double, double> mz_range() const override;
  const MapMeta& map_meta() const noexcept { return meta_; }

  // Bytes of rts, mzs, ints and last_indices (optional arrays not counted).
  std::size_t size() const override;
  // A spectrum whose peaks are views of this map's arrays.
  Spectrum get_spectrum(std::size_t index) const override;

  SpectraMapPtr get_sub_map(std::optional<double> rt_start = std::nullopt,
                            std::optional<double> rt_end = std::nullopt,
                            std::optional<double> mz_start = std::nullopt,
                            std::optional<double> mz_end = std::nullopt) const override;
  // The same cut as a canonical map (views of this map's arrays without an
  // m/z window).
  CanonicalSpectraMap sub_map(std::optional<double> rt_start = std::nullopt,
                              std::optional<double> rt_end = std::nullopt,
                              std::optional<double> mz_start = std::nullopt,
                              std::optional<double> mz_end = std::nullopt) const;
  SpectraMapPtr clone() const override;
  CanonicalSpectraMap copy() const;
  // Keeps peaks whose intensity is strictly above the threshold (no
  // neighbours kept); everything else carried over.
  CanonicalSpectraMap trim_zeros(double threshold = 0.0) const;

  // "max" runs the kernels over the selected spectra; "sum" and "mean" take
  // the layout-independent forms.
  std::vector<float> get_xic(double mz, double tolerance = 0.01,
                             std::optional<double> rt_start = std::nullopt,
                             std::optional<double> rt_end = std::nullopt,
                             std::string_view agg = "max") const override;
  XicsResult get_xics(std::span<const float> mz_ranges,
                      std::optional<double> rt_start = std::nullopt,
                      std::optional<double> rt_end = std::nullopt,
                      std::string_view agg = "max") const override;
  ClosestResult get_closest(std::span<const float> rts, std::span<const float> mzs) const override;

 private:
  // Peak stretch [start, end) of spectrum i.
  std::size_t spectrum_start(std::size_t i) const {
    return i == 0 ? 0 : static_cast<std::size_t>(last_indices_[i - 1]);
  }

  SharedArray<float> mzs_;
  SharedArray<float> ints_;
  SharedArray<std::int64_t> last_indices_;
};

}  // namespace karvost::vyx
