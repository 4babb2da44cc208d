#pragma once
// Peak-lookup kernels over the concatenated arrays of a canonical spectra map.
//
// Plain functions over spans: no state, no locks, they allocate only their
// results, so any number of threads may run them over the same read-only
// arrays (which for a stored run are views of the container file's memory
// map). A spectrum i of a selection occupies [start_index, last_indices[0])
// for i = 0 and [last_indices[i - 1], last_indices[i]) after that; its peaks
// ascend in m/z. A peak lies in a range when low <= m/z <= high.
//
// The kernels do not check their arguments: callers pass end positions
// inside the peak arrays and ranges with low <= high.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "foundation/array.h"

namespace karvost::vyx {

// For the spectrum occupying [start, end) of mzs/ints: for every range r
// (mz_ranges: R x 2 row-major) that holds a peak, writes the highest
// intensity (the first of equal maxima, i.e. the lowest m/z) to
// out_xics[r * n_columns + spectra_index] and its m/z to out_max_mzs at the
// same cell. Cells of ranges without a peak are left as they are.
void get_highest_peaks(std::span<const float> mzs, std::span<const float> ints,
                       std::span<const float> mz_ranges, std::size_t spectra_index,
                       std::size_t start, std::size_t end, std::span<float> out_xics,
                       std::span<float> out_max_mzs, std::size_t n_columns);

// Highest peak per range and spectrum over the n selected spectra, written
// into caller-owned R x n arrays (row-major). The caller fills them first
// (the allocating form uses 0 for intensities and NaN for m/z); cells
// without a peak keep their fill. Large selections run on the TBB pool of
// the calling arena; the result does not depend on the thread count.
void get_xics_into(std::span<const float> mzs, std::span<const float> ints,
                   std::span<const std::int64_t> last_indices, std::int64_t start_index,
                   std::span<const float> mz_ranges, std::span<float> out_mzs,
                   std::span<float> out_ints);

// The m/z and intensity arrays of the highest peak per range (rows, in the
// given order) and selected spectrum (columns, in the order of
// last_indices): m/z NaN and intensity 0 where a range holds no peak. An
// empty selection gives R x 0 arrays.
std::pair<NDArray<float>, NDArray<float>> _get_xics(std::span<const float> mzs,
                                                    std::span<const float> ints,
                                                    std::span<const std::int64_t> last_indices,
                                                    std::int64_t start_index,
                                                    std::span<const float> mz_ranges);

// One chromatogram: per selected spectrum the highest intensity within
// [mz - tolerance, mz + tolerance] (bounds computed in double, compared as
// 32-bit floats), 0 where none. Note the order: start before end positions.
std::vector<float> _get_xic(std::span<const float> mzs, std::span<const float> ints,
                            std::int64_t start_index, std::span<const std::int64_t> last_indices,
                            double mz, double tolerance);

// For every query point the closest spectrum by retention time (the later
// one on a tie) and, within it, the closest peak by m/z (the higher m/z on
// a tie); NaN m/z and intensity for a spectrum without peaks. The map must
// hold at least one spectrum (ValueError otherwise).
struct ClosestPoints {
  std::vector<float> rts;
  std::vector<float> mzs;
  std::vector<float> ints;
};
ClosestPoints _get_closest(std::span<const float> query_rts, std::span<const float> query_mzs,
                           std::span<const float> rts, std::span<const std::int64_t> last_indices,
                           std::span<const float> mzs, std::span<const float> ints);

}  // namespace karvost::vyx
