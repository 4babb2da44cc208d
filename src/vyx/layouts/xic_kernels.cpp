#include "vyx/layouts/xic_kernels.h"

#include <tbb/blocked_range2d.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <limits>

#include "foundation/errors.h"
#include "vyx/layouts/utils.h"

namespace karvost::vyx {

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Below this many (spectrum, range) cells a call runs on the calling thread:
// the search calls the kernel from its own parallel loops with small blocks,
// where spawning tasks would cost more than it gains.
constexpr std::size_t kParallelCells = 1 << 15;

// Ranges [r0, r1) of one spectrum; see get_highest_peaks.
inline void highest_peaks(const float* mzs, const float* ints, const float* ranges,
                          std::size_t r0, std::size_t r1, std::size_t column, std::size_t start,
                          std::size_t end, float* out_ints, float* out_mzs,
                          std::size_t n_columns) {
  const float* b = mzs + start;
  const float* e = mzs + end;
  for (std::size_t r = r0; r < r1; ++r) {
    const float lo = ranges[2 * r];
    const float hi = ranges[2 * r + 1];
    if (!(lo <= hi)) continue;  // also rejects NaN bounds
    const float* first = std::lower_bound(b, e, lo);
    const float* last = std::upper_bound(first, e, hi);
    if (first == last) continue;
    std::size_t best = static_cast<std::size_t>(first - mzs);
    float best_int = ints[best];
    for (std::size_t k = best + 1, stop = static_cast<std::size_t>(last - mzs); k < stop; ++k)
      if (ints[k] > best_int) {  // strict: the first of equal maxima wins
        best_int = ints[k];
        best = k;
      }
    out_ints[r * n_columns + column] = best_int;
    out_mzs[r * n_columns + column] = mzs[best];
  }
}

}  // namespace

void get_highest_peaks(std::span<const float> mzs, std::span<const float> ints,
                       std::span<const float> mz_ranges, std::size_t spectra_index,
                       std::size_t start, std::size_t end, std::span<float> out_xics,
                       std::span<float> out_max_mzs, std::size_t n_columns) {
  highest_peaks(mzs.data(), ints.data(), mz_ranges.data(), 0, mz_ranges.size() / 2,
                spectra_index, start, end, out_xics.data(), out_max_mzs.data(), n_columns);
}

void get_xics_into(std::span<const float> mzs, std::span<const float> ints,
                   std::span<const std::int64_t> last_indices, std::int64_t start_index,
                   std::span<const float> mz_ranges, std::span<float> out_mzs,
                   std::span<float> out_ints) {
  const std::size_t n = last_indices.size();
  const std::size_t n_ranges = mz_ranges.size() / 2;
  if (n == 0 || n_ranges == 0) return;
  const float* pm = mzs.data();
  const float* pi = ints.data();
  const float* pr = mz_ranges.data();
  const std::int64_t* li = last_indices.data();
  float* oi = out_ints.data();
  float* om = out_mzs.data();
  auto spectrum_start = [&](std::size_t i) {
    return static_cast<std::size_t>(i == 0 ? start_index : li[i - 1]);
  };
  if (n * n_ranges < kParallelCells) {
    for (std::size_t i = 0; i < n; ++i)
      highest_peaks(pm, pi, pr, 0, n_ranges, i, spectrum_start(i), static_cast<std::size_t>(li[i]),
                    oi, om, n);
    return;
  }
  // Blocks of spectra x ranges: every cell is written by exactly one task.
  tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, n, 16, 0, n_ranges, 256),
                    [&](const tbb::blocked_range2d<std::size_t>& block) {
                      for (std::size_t i = block.rows().begin(); i < block.rows().end(); ++i)
                        highest_peaks(pm, pi, pr, block.cols().begin(), block.cols().end(), i,
                                      spectrum_start(i), static_cast<std::size_t>(li[i]), oi, om,
                                      n);
                    });
}

std::pair<NDArray<float>, NDArray<float>> _get_xics(std::span<const float> mzs,
                                                    std::span<const float> ints,
                                                    std::span<const std::int64_t> last_indices,
                                                    std::int64_t start_index,
                                                    std::span<const float> mz_ranges) {
  const std::size_t n = last_indices.size();
  const std::size_t n_ranges = mz_ranges.size() / 2;
  std::vector<float> out_mzs(n * n_ranges, kNaN);
  std::vector<float> out_ints(n * n_ranges, 0.0f);
  get_xics_into(mzs, ints, last_indices, start_index, mz_ranges, out_mzs, out_ints);
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(n_ranges),
                                        static_cast<std::int64_t>(n)};
  return {NDArray<float>(std::move(out_mzs), shape), NDArray<float>(std::move(out_ints), shape)};
}

std::vector<float> _get_xic(std::span<const float> mzs, std::span<const float> ints,
                            std::int64_t start_index, std::span<const std::int64_t> last_indices,
                            double mz, double tolerance) {
  const auto lo = static_cast<float>(mz - tolerance);
  const auto hi = static_cast<float>(mz + tolerance);
  std::vector<float> out(last_indices.size(), 0.0f);
  std::size_t start = static_cast<std::size_t>(start_index);
  for (std::size_t i = 0; i < last_indices.size(); ++i) {
    const auto end = static_cast<std::size_t>(last_indices[i]);
    auto [p, q] = search_range_jit<float>(mzs.subspan(start, end - start), lo, hi);
    if (p < q) {
      float best = ints[start + p];
      for (auto k = start + p + 1; k < start + q; ++k) best = std::max(best, ints[k]);
      out[i] = best;
    }
    start = end;
  }
  return out;
}

ClosestPoints _get_closest(std::span<const float> query_rts, std::span<const float> query_mzs,
                           std::span<const float> rts, std::span<const std::int64_t> last_indices,
                           std::span<const float> mzs, std::span<const float> ints) {
  if (rts.empty())
    throw ValueError("Cannot find the closest points in a spectra map without spectra");
  const std::size_t nq = std::min(query_rts.size(), query_mzs.size());
  ClosestPoints out;
  out.rts.resize(nq);
  out.mzs.resize(nq);
  out.ints.resize(nq);
  for (std::size_t q = 0; q < nq; ++q) {
    auto p = static_cast<std::size_t>(std::lower_bound(rts.begin(), rts.end(), query_rts[q]) -
                                      rts.begin());
    auto s = get_closest_index(rts, query_rts[q], p);
    out.rts[q] = rts[s];
    const auto start = static_cast<std::size_t>(s == 0 ? 0 : last_indices[s - 1]);
    const auto end = static_cast<std::size_t>(last_indices[s]);
    if (start == end) {
      out.mzs[q] = out.ints[q] = kNaN;
      continue;
    }
    auto peaks = mzs.subspan(start, end - start);
    auto pm = static_cast<std::size_t>(std::lower_bound(peaks.begin(), peaks.end(), query_mzs[q]) -
                                       peaks.begin());
    auto k = get_closest_index(peaks, query_mzs[q], pm);
    out.mzs[q] = peaks[k];
    out.ints[q] = ints[start + k];
  }
  return out;
}

}  // namespace karvost::vyx
