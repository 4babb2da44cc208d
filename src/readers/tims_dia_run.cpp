/*
 * Opens a timsTOF run and derives from its parser the TOF-major peak arrays, the quadrupole cycle
 * and the window arrays. The constructor hands the parser's push-major peaks to `transpose`, which
 * checks them, counts the peaks per TOF index, turns the counts into slot offsets and then places
 * the peaks in parallel. The placing passes share one `TransposeBuffers` and need no locks,
 * because their TOF ranges are disjoint. The window arrays are then filled in one common order, by
 * first retention time.
 */
#include "readers/tims_dia_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/errors.h"
#include "vyx/parsers/bruker_buffer.h"

namespace karvost::readers {

namespace {

// Also the upper limit on placing workers: threads beyond this number get no pass.
constexpr std::int64_t kChunks = 20;

}  // namespace

std::vector<std::int64_t> build_chunks(std::int64_t n_elements, std::int64_t n_chunks) {
  if (n_elements < 0 || n_chunks < 1)
    throw ValueError(fmt::format("Cannot split {} elements into {} chunks", n_elements, n_chunks));
  // Rounds up so that the chunks cover every element. With 45 elements and 20 chunks the size is
  // 64 / 20 = 3: boundary 15 reaches 45 and the later ones stay there, leaving the last five
  // chunks empty.
  const std::int64_t size = (n_elements + n_chunks - 1) / n_chunks;
  std::vector<std::int64_t> out(static_cast<std::size_t>(n_chunks) + 1);
  for (std::int64_t k = 0; k <= n_chunks; ++k) out[static_cast<std::size_t>(k)] = std::min(k * size, n_elements);
  return out;
}

namespace {

// Places the peaks whose TOF index lies in [lo, hi).
void transpose_range(std::uint64_t lo, std::uint64_t hi, const TransposeBuffers& b) {
  if (lo >= hi) return;
  const std::uint64_t width = hi - lo;
  const std::size_t n_pushes = b.push_indptr.size() - 1;
  const std::uint32_t* tof = b.tof_indices.data();
  for (std::size_t p = 0; p < n_pushes; ++p) {
    const auto end = static_cast<std::size_t>(b.push_indptr[p + 1]);
    for (auto k = static_cast<std::size_t>(b.push_indptr[p]); k < end; ++k) {
      const std::uint32_t t = tof[k];
      // One unsigned comparison tests both bounds: an index below `lo` wraps to a huge value and
      // fails too. With the range [10, 20), index 7 wraps far past the width 10 and is skipped,
      // while 12 gives 2 and is kept.
      if (static_cast<std::uint64_t>(t) - lo >= width) continue;
      // The next free slot of this TOF index: with offset 8 and two peaks placed, the peak goes to
      // slot 10 and the counter becomes 3. Since pushes are walked in ascending order, the push
      // indices within a TOF index ascend without a further sort.
      const auto slot = static_cast<std::size_t>(b.tof_indptr[t]) + b.counters[t]++;
      b.push_indices[slot] = static_cast<std::uint32_t>(p);
      b.ints[slot] = b.intensities[k];
    }
  }
}

}  // namespace

void transpose_chunk(std::size_t chunk, std::span<const std::int64_t> boundaries, const TransposeBuffers& b) {
  transpose_range(static_cast<std::uint64_t>(boundaries[chunk]), static_cast<std::uint64_t>(boundaries[chunk + 1]), b);
}

TofMajorPeaks transpose(std::span<const std::uint32_t> tof_indices, std::span<const std::int64_t> push_indptr,
                        std::size_t n_tof, std::span<const std::uint16_t> intensities) {
  const std::size_t n_peaks = tof_indices.size();
  if (intensities.size() != n_peaks)
    throw ValueError(fmt::format("{} TOF indices but {} intensities", n_peaks, intensities.size()));
  // The placing passes index the peaks through these offsets without bounds checks, so the ends
  // are checked here and the order just below.
  if (push_indptr.empty() || push_indptr.front() != 0 || static_cast<std::size_t>(push_indptr.back()) != n_peaks)
    throw ValueError("push_indptr must run from 0 to the number of peaks");
  const std::size_t n_pushes = push_indptr.size() - 1;
  // Exactly 2^32 pushes still fit, because the highest index is then 2^32 - 1.
  if (n_pushes > static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()) + 1)
    throw ValueError(fmt::format("{} pushes cannot be addressed by 32-bit push indices", n_pushes));
  for (std::size_t p = 0; p < n_pushes; ++p)
    if (push_indptr[p + 1] < push_indptr[p]) throw ValueError(fmt::format("push_indptr decreases at push {}", p));

  // Count the peaks of each TOF index.
  std::vector<std::uint32_t> counters(n_tof, 0);
  for (std::size_t k = 0; k < n_peaks; ++k) {
    const std::uint32_t t = tof_indices[k];
    // Must come before the increment, and it also covers the placing passes, which use the TOF
    // index unchecked.
    if (t >= n_tof)
      throw ValueError(fmt::format("Peak {} has TOF index {}, beyond the {} TOF indices", k, t, n_tof));
    ++counters[t];
  }
  vyx::RunBuffer<std::int64_t> tof_indptr(n_tof + 1);
  std::int64_t* indptr = tof_indptr.data();
  indptr[0] = 0;
  // Running sum of the counts: counts 2, 0, 3 give offsets 0, 2, 2, 5. A TOF index without peaks
  // has equal start and end offsets.
  for (std::size_t t = 0; t < n_tof; ++t) indptr[t + 1] = indptr[t] + counters[t];
  // The counters change meaning here, from peaks per TOF index to peaks placed so far, so they
  // must restart at zero or the slots would be wrong.
  std::fill(counters.begin(), counters.end(), 0u);

  vyx::RunBuffer<std::uint32_t> push_indices(n_peaks, true);
  vyx::RunBuffer<std::uint16_t> ints(n_peaks, true);
  const auto boundaries = build_chunks(static_cast<std::int64_t>(n_tof), kChunks);
  TransposeBuffers buffers{tof_indices, push_indptr,        intensities, {indptr, n_tof + 1},
                           counters,    push_indices.span(), ints.span()};
  // Each pass writes only the slots and counters of its own TOF range, so
  // the passes run in parallel. A pass reads every peak: one worker takes a
  // run of consecutive chunks in one pass, which places the same peaks in
  // the same slots as one pass per chunk with fewer reads of the peaks.
  const auto workers = static_cast<std::size_t>(
      std::clamp<int>(tbb::this_task_arena::max_concurrency(), 1, static_cast<int>(kChunks)));
  tbb::parallel_for(std::size_t{0}, workers, [&](std::size_t w) {
    // Each worker's last chunk bound is the next worker's first, so every chunk is taken exactly
    // once. With 8 workers, worker 0 takes chunks 0 and 1, worker 1 takes 2 to 4 and worker 7
    // takes 17 to 19.
    const std::size_t first = w * static_cast<std::size_t>(kChunks) / workers;
    const std::size_t last = (w + 1) * static_cast<std::size_t>(kChunks) / workers;
    transpose_range(static_cast<std::uint64_t>(boundaries[first]), static_cast<std::uint64_t>(boundaries[last]),
                    buffers);
  });
  return TofMajorPeaks{push_indices.share(), tof_indptr.share(), ints.share()};
}

TimsDIARun::TimsDIARun(const std::filesystem::path& filename, std::optional<bool> centroid)
    : vyx::TimsRun(filename, std::nullopt, std::nullopt, std::nullopt, centroid) {
  const vyx::TimsParser& p = parser();
  // The length of the m/z array serves as the number of TOF indices, so a peak beyond it makes the
  // constructor throw.
  tof_major_ = transpose(p.tof_indices().span(), p.push_indptr().span(), p.mzs().size(), p.intensities().span());
  vyx::QuadIndex quad = vyx::parse_quad_indptr(p.frames_df(), p.fragment_frame_df(), p.scan_max_index(),
                                               p.n_frames(), p.acquisition_mode(), p.push_indptr().span());
  dia_mz_cycle_ = quad.dia_mz_cycle;
  dia_precursor_cycle_ = std::move(quad.dia_precursor_cycle);

  // A first entry of -1 marks a cycle that begins with MS1; the size test keeps an empty cycle
  // from being indexed.
  has_ms1_ = dia_mz_cycle_.dim(0) > 0 && dia_mz_cycle_(0, 0) == -1.0;
  const NDArray<double>& cycle = p.cycle();
  cycle_ = NDArray<float>(std::vector<float>(cycle.flat().begin(), cycle.flat().end()), cycle.shape());
  // Zero for a cycle of fewer than two axes, which the next line tests before dividing.
  cycle_length_ = cycle_.ndim() > 1 ? cycle_.dim(1) : 0;
  // Integer division drops an incomplete last cycle: 1005 frames at a cycle length of 10 give 100.
  precursor_cycle_max_index_ = cycle_length_ > 0 ? p.n_frames() / cycle_length_ : 0;

  // Windows by ascending first_rt, ties by window index.
  const vyx::WindowTable table = window_table();
  const std::vector<double> first_rt = table.numeric("first_rt");
  const std::vector<double> lower = table.numeric("precursor_lower_mz");
  const std::vector<double> upper = table.numeric("precursor_upper_mz");
  const auto& precursor_indices = table.column_as<std::int64_t>("precursor_indices");
  const std::size_t n = table.n_rows();
  window_order_.resize(n);
  std::iota(window_order_.begin(), window_order_.end(), std::int64_t{0});
  // Sorts row positions, not window labels. Stability keeps tied rows in table order: first times
  // 5.0, 1.2, 5.0 give the order 1, 0, 2.
  std::stable_sort(window_order_.begin(), window_order_.end(), [&](std::int64_t a, std::int64_t b) {
    return first_rt[static_cast<std::size_t>(a)] < first_rt[static_cast<std::size_t>(b)];
  });
  std::vector<float> ranges(2 * n);
  std::vector<std::int64_t> window_precursors(n), windows(n);
  // All three arrays go through the same permutation, so position k means the same window in each
  // of them and in `window_order_`.
  for (std::size_t k = 0; k < n; ++k) {
    const auto w = static_cast<std::size_t>(window_order_[k]);
    ranges[2 * k] = static_cast<float>(lower[w]);
    ranges[2 * k + 1] = static_cast<float>(upper[w]);
    window_precursors[k] = precursor_indices[w];
    windows[k] = table.labels()[w];
  }
  mz_ranges_ = NDArray<float>(std::move(ranges), {static_cast<std::int64_t>(n), 2});
  window_precursor_indices_ = SharedArray<std::int64_t>(std::move(window_precursors));
  window_indices_ = SharedArray<std::int64_t>(std::move(windows));

  const SharedArray<float> times = rts();
  // Without any frame times, start and end keep their initial 0.
  if (!times.empty()) {
    start_rt_ = times.front();
    end_rt_ = times.back();
  }
}

vyx::SpectraMaps TimsDIARun::get_kernel_arrays() const {
  throw NotImplementedError(fmt::format(
      "A directly opened Bruker run offers no kernel arrays; convert '{}' and read it from the container", name()));
}

}  // namespace karvost::readers
