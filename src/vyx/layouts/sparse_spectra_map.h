#pragma once
// The sparse spectra-map layout: the peaks of all spectra of one window cut
// along the m/z axis into blocks (patches), each a compressed-sparse-row
// matrix of spectra (rows) by the patch's distinct m/z values (columns)
// with 16-bit row pointers and column indices. Patches hold fewer than
// 65535 peaks and lie in ascending, non-overlapping m/z order.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "vyx/layouts/array_spectra_map.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/spectra_map.h"

namespace karvost::vyx {

inline constexpr std::uint32_t MAX_UINT16 = std::numeric_limits<std::uint16_t>::max();

// The part of a patch inside given rows and an m/z interval, as the sparse
// sub-map takes it: rows [row_start, row_end) of the source patch, m/z
// indices [mz_start, mz_end) of its `mzs`, and the cut matrix (row pointers
// over the rows of the cut starting at 0, m/z indices of the source patch,
// intensities).
struct SubPatchInfo {
  std::size_t row_start = 0;
  std::size_t row_end = 0;
  std::size_t mz_start = 0;
  std::size_t mz_end = 0;
  std::vector<std::int64_t> indptr;
  std::vector<std::int64_t> mz_indices;
  std::vector<float> ints;
};

class SparseSpectraPatch {
 public:
  // Checks (ValueError): "The size of mz_indices must be equal to the size
  // of ints: (a,) != (b,)" and "The maximum value of mz_indices plus one
  // must be equal to the size of mzs: a != b".
  SparseSpectraPatch(SharedArray<float> mzs, SharedArray<std::uint16_t> rt_indptr,
                     SharedArray<std::uint16_t> mz_indices, SharedArray<float> ints);

  // One patch of a whole flat map. ValueError "Too many distinct RT values.
  // {n} < 65535." for more than 65535 spectra, "Too many distinct M/Z
  // values. {n} < 65535." for more than 65535 distinct m/z, and
  // "Too many peaks for one sparse patch. {n} > 65535." beyond 65535 peaks.
  static SparseSpectraPatch from_spectra_map(const SpectraMap& spectra_map);

  const SharedArray<float>& mzs() const noexcept { return mzs_; }
  const SharedArray<std::uint16_t>& rt_indptr() const noexcept { return rt_indptr_; }
  const SharedArray<std::uint16_t>& mz_indices() const noexcept { return mz_indices_; }
  const SharedArray<float>& ints() const noexcept { return ints_; }
  // (smallest, largest) of mzs; NaN pair for a patch without m/z values.
  std::pair<double, double> mz_range() const noexcept { return mz_range_; }
  // Rows (spectra) the patch covers: rt_indptr.size() - 1.
  std::size_t n_rows() const noexcept { return rt_indptr_.empty() ? 0 : rt_indptr_.size() - 1; }

  // mzs and ints approximately, rt_indptr and mz_indices exactly.
  bool equal(const SparseSpectraPatch& other, const Tolerances& tol = {}) const;
  bool operator==(const SparseSpectraPatch& other) const { return equal(other); }
  // Bytes of the four arrays.
  std::size_t size() const noexcept;
  SparseSpectraPatch clone() const;
  // The CSR triplet (values, column indices, row pointers).
  struct Csr {
    SharedArray<float> data;
    SharedArray<std::uint16_t> indices;
    SharedArray<std::uint16_t> indptr;
  };
  Csr to_csr() const { return {ints_, mz_indices_, rt_indptr_}; }
  // The part of the patch in rows [rt_start_index, rt_end_index) and
  // mz_start <= m/z <= mz_end (bounds compared as 32-bit floats); nothing
  // when the patch has no row with a peak in that row range.
  std::optional<SubPatchInfo> sub_patch_infos(std::size_t rt_start_index, std::size_t rt_end_index,
                                              double mz_start, double mz_end) const;

  // "SparseSpectraPatch(n_rts=..., n_mzs=..., n_ints=..., mz_range=(...))".
  std::string to_string() const;

 private:
  SharedArray<float> mzs_;
  SharedArray<std::uint16_t> rt_indptr_;
  SharedArray<std::uint16_t> mz_indices_;
  SharedArray<float> ints_;
  std::pair<double, double> mz_range_;
};

// The descriptive properties, the retention times, the per-spectrum arrays
// (`arrays()`), the selected range and the optional parameters come from
// `ArraySpectraMap`, but for the precursor and scan indices.
class SparseSpectraMap final : public ArraySpectraMap {
 public:
  // Each present per-spectrum array must have one entry per retention time
  // (ValueError "The size of {array} must be equal to the size of rts:
  // a != b"). The precursor and scan indices of a sparse map are unset
  // whatever `meta` says.
  SparseSpectraMap(std::vector<SparseSpectraPatch> patches, SharedArray<float> rts,
                   SpectrumArrays arrays = {}, MapMeta meta = {},
                   SelectedRange selected_range = {});

  // Clusters the peaks of a map along m/z into patches (see the .cpp).
  // ValueError for a map without any peak.
  static SparseSpectraMap from_spectra_map(const SpectraMapMixin& spectra_map,
                                           double split_gap_factor = 50.0);
  // The flat map of every spectrum, with scan_ids, rts and selected range.
  SpectraMap to_spectra_map() const;

  std::string class_name() const override { return "SparseSpectraMap"; }

  const std::vector<SparseSpectraPatch>& patches() const noexcept { return patches_; }
  std::size_t n_patches() const noexcept { return patches_.size(); }
  const SparseSpectraPatch& get_patch(std::int64_t index) const;
  std::vector<SparseSpectraPatch> get_patch(const Slice& s) const;
  // q x 2: the m/z range of every patch.
  const NDArray<float>& mz_ranges() const noexcept { return mz_ranges_; }

  // (smallest m/z of the first patch, largest of the last); ValueError
  // without patches.
  std::pair<double, double> mz_range() const override;
  // A sparse map carries neither index.
  std::optional<std::int64_t> precursor_index() const override { return std::nullopt; }
  std::optional<std::int64_t> scan_index() const override { return std::nullopt; }

  // Bytes of all patches, rts and the per-spectrum arrays present.
  std::size_t size() const override;
  Spectrum get_spectrum(std::size_t index) const override;

  SpectraMapPtr get_sub_map(std::optional<double> rt_start = std::nullopt,
                            std::optional<double> rt_end = std::nullopt,
                            std::optional<double> mz_start = std::nullopt,
                            std::optional<double> mz_end = std::nullopt) const override;
  SparseSpectraMap sub_map(std::optional<double> rt_start = std::nullopt,
                           std::optional<double> rt_end = std::nullopt,
                           std::optional<double> mz_start = std::nullopt,
                           std::optional<double> mz_end = std::nullopt) const;
  SpectraMapPtr clone() const override;
  SparseSpectraMap copy() const;

  // "max" over the patches that meet the window; other aggregations take
  // the layout-independent form.
  std::vector<float> get_xic(double mz, double tolerance = 0.01,
                             std::optional<double> rt_start = std::nullopt,
                             std::optional<double> rt_end = std::nullopt,
                             std::string_view agg = "max") const override;

  // Patch-wise comparison when both maps are sparse with matching row
  // pointers; otherwise the generic comparison.
  bool equal(const SpectraMapMixin& other, const Tolerances& tol = {}) const override;

 private:
  std::vector<SparseSpectraPatch> patches_;
  NDArray<float> mz_ranges_;
};

}  // namespace karvost::vyx
