#pragma once
// The part that the canonical and sparse layouts share. Both hold the
// retention times as one array with the optional per-spectrum arrays
// beside it, the descriptive fields they were given (`MapMeta`) and the
// range they were cut to, and answer the descriptive properties from
// those. They differ in how they hold the peaks, which stays with each.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/array.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/spectrum.h"

namespace karvost::vyx {

// The optional per-spectrum arrays of any map (scan ids, base peaks, TICs,
// cycle and window indices), as the canonical and sparse layouts keep them.
SpectrumArrays spectrum_arrays_of(const SpectraMapMixin& source);

class ArraySpectraMap : public SpectraMapMixin {
 public:
  const SpectrumArrays& arrays() const noexcept { return arrays_; }

  std::optional<std::string> name() const override { return meta_.name; }
  std::optional<bool> centroided() const override { return meta_.centroided; }
  std::optional<double> nce() const override { return meta_.nce; }
  SharedArray<float> rts() const override { return rts_; }
  std::optional<SharedArray<std::int32_t>> scan_ids() const override { return arrays_.scan_ids; }
  std::optional<Precursor> precursor() const override { return meta_.precursor; }
  std::optional<double> lower_mz() const override { return meta_.lower_mz; }
  std::optional<double> upper_mz() const override { return meta_.upper_mz; }
  std::optional<std::int64_t> level() const override { return meta_.level; }
  std::optional<std::int64_t> precursor_index() const override { return meta_.precursor_index; }
  std::optional<std::int64_t> scan_index() const override { return meta_.scan_index; }

  std::size_t length() const override { return rts_.size(); }
  const SelectedRange& selected_range() const override { return selected_range_; }
  OptionalParams get_optional_params() const override { return optional_params_of(arrays_); }

 protected:
  // Holds what it is given and checks nothing: each layout checks its
  // arguments in its own order.
  ArraySpectraMap(SharedArray<float> rts, SpectrumArrays arrays, MapMeta meta, SelectedRange selected_range);

  // Each present per-spectrum array has one entry (row) per retention
  // time: ValueError "The size of {array} must be equal to the size of rts:
  // a != b" for the first that has not, in the order scan_ids,
  // scan_mz_ranges, base_mzs, base_ints, tics, cycle_indices, window_indices.
  void check_array_sizes() const;
  // The attributes of the spectrum at `index`: the descriptive fields and
  // its entry of every present per-spectrum array.
  SpectrumAttrs spectrum_attrs(std::size_t index) const;
  // The per-spectrum arrays of spectra [b, e), sharing storage.
  SpectrumArrays sliced_arrays(std::size_t b, std::size_t e) const;
  // Copies of the per-spectrum arrays that own their storage.
  SpectrumArrays copied_arrays() const;

  SharedArray<float> rts_;
  SpectrumArrays arrays_;
  MapMeta meta_;
  SelectedRange selected_range_;
};

}  // namespace karvost::vyx
