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

// First element >= v in [first, last), searching outward from `first`:
// cheap when the answer lies close to where the search starts.
inline const float* gallop_lower_bound(const float* first, const float* last, float v) {
  if (first == last || !(*first < v)) return first;
  const float* lo = first;  // *lo < v
  for (std::size_t step = 1;; step *= 2) {
    const float* probe = lo + step;
    if (probe >= last) return std::lower_bound(lo + 1, last, v);
    if (!(*probe < v)) return std::lower_bound(lo + 1, probe, v);
    lo = probe;
  }
}

// First element > v in [first, last), searching outward from `first`.
inline const float* gallop_upper_bound(const float* first, const float* last, float v) {
  if (first == last || v < *first) return first;
  const float* lo = first;  // *lo <= v
  for (std::size_t step = 1;; step *= 2) {
    const float* probe = lo + step;
    if (probe >= last) return std::upper_bound(lo + 1, last, v);
    if (v < *probe) return std::upper_bound(lo + 1, probe, v);
    lo = probe;
  }
}

// Writes the highest peak of one spectrum ([start, end) of mzs/ints) for the
// ranges order[o0..o1), which ascend by low bound: each low bound is found
// from the previous one, each high bound from its low bound, so a spectrum
// costs a walk over its peaks in m/z order rather than two full bisections
// per range. The result is that of two bisections per range.
inline void highest_peaks(const float* mzs, const float* ints, const float* ranges,
                          const std::uint32_t* order, std::size_t o0, std::size_t o1,
                          std::size_t column, std::size_t start, std::size_t end, float* out_ints,
                          float* out_mzs, std::size_t n_columns) {
  const float* e = mzs + end;
  const float* cursor = mzs + start;
  // Galloping pays when the ranges lie close together; for a few ranges
  // spread over many peaks a plain bisection from the cursor needs fewer
  // probes.
  const bool dense = end - start < 64 * (o1 - o0);
  for (std::size_t o = o0; o < o1; ++o) {
    const std::size_t r = order[o];
    const float lo = ranges[2 * r];
    const float hi = ranges[2 * r + 1];
    cursor = dense ? gallop_lower_bound(cursor, e, lo) : std::lower_bound(cursor, e, lo);
    const float* last = gallop_upper_bound(cursor, e, hi);
    if (cursor == last) continue;
    std::size_t best = static_cast<std::size_t>(cursor - mzs);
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

// The ranges that can hold a peak (low <= high, no NaN bound), ordered by
// low bound; the others are left out, their cells keep the fill.
std::vector<std::uint32_t> range_order(std::span<const float> mz_ranges) {
  const std::size_t n = mz_ranges.size() / 2;
  std::vector<std::uint32_t> order;
  order.reserve(n);
  bool sorted = true;
  for (std::size_t r = 0; r < n; ++r) {
    if (!(mz_ranges[2 * r] <= mz_ranges[2 * r + 1])) continue;
    if (!order.empty() && mz_ranges[2 * r] < mz_ranges[2 * order.back()]) sorted = false;
    order.push_back(static_cast<std::uint32_t>(r));
  }
  if (!sorted)
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return mz_ranges[2 * a] < mz_ranges[2 * b];
    });
  return order;
}

}  // namespace

void get_highest_peaks(std::span<const float> mzs, std::span<const float> ints,
                       std::span<const float> mz_ranges, std::size_t spectra_index,
                       std::size_t start, std::size_t end, std::span<float> out_xics,
                       std::span<float> out_max_mzs, std::size_t n_columns) {
  const auto order = range_order(mz_ranges);
  highest_peaks(mzs.data(), ints.data(), mz_ranges.data(), order.data(), 0, order.size(),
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
  const auto order = range_order(mz_ranges);
  const std::uint32_t* po = order.data();
  const std::size_t n_valid = order.size();
  if (n * n_valid < kParallelCells) {
    for (std::size_t i = 0; i < n; ++i)
      highest_peaks(pm, pi, pr, po, 0, n_valid, i, spectrum_start(i),
                    static_cast<std::size_t>(li[i]), oi, om, n);
    return;
  }
  // Blocks of spectra x (ordered) ranges: every cell is written by exactly
  // one task.
  tbb::parallel_for(tbb::blocked_range2d<std::size_t>(0, n, 16, 0, n_valid, 256),
                    [&](const tbb::blocked_range2d<std::size_t>& block) {
                      for (std::size_t i = block.rows().begin(); i < block.rows().end(); ++i)
                        highest_peaks(pm, pi, pr, po, block.cols().begin(), block.cols().end(), i,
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
