#include "peptide_search/dense_xic.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "foundation/errors.h"
#include "readers/dia_run.h"
#include "vyx/layouts/xic_kernels.h"

namespace karvost::peptide_search {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// Reads spectra [first, first + count) of one map into R x count buffers and
// copies them to columns [column0, column0 + count) of the (2, query, ...)
// output, whose query rows are `query_stride` apart and whose layers are
// `layer_stride` apart. The m/z buffer is filled with 0, not NaN: a spectrum
// without a peak in range holds 0 in both layers of the stack.
void read_map(const foundation::SpectraMapArrays& map, std::span<const float> query_ranges,
              std::size_t first, std::size_t count, float* out, std::size_t layer_stride,
              std::size_t query_stride, std::size_t column0) {
  if (count == 0) return;
  const std::size_t n_query = query_ranges.size() / 2;
  std::vector<float> ints(n_query * count, 0.0f);
  std::vector<float> mzs(n_query * count, 0.0f);
  const std::span<const std::int64_t> last = map.last_indices.span().subspan(first, count);
  const std::int64_t start = first == 0 ? 0 : map.last_indices[first - 1];
  vyx::get_xics_into(map.mzs.span(), map.ints.span(), last, start, query_ranges, mzs, ints);
  for (std::size_t q = 0; q < n_query; ++q) {
    std::copy_n(ints.data() + q * count, count, out + q * query_stride + column0);
    std::copy_n(mzs.data() + q * count, count, out + layer_stride + q * query_stride + column0);
  }
}

const foundation::SpectraMapArrays& map_at(const SpectraMaps& spectra, std::int64_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= spectra.size())
    throw IndexError(fmt::format("Spectra map {} requested, but the run has {} maps", index, spectra.size()));
  return spectra[static_cast<std::size_t>(index)];
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

void check_cycle_length(const RunGeometry& geometry) {
  if (geometry.cycle_length <= 0)
    throw ValueError(fmt::format("The DIA cycle length must be positive, got {}", geometry.cycle_length));
}

DenseIntensity sum_windows(const DenseXicStack& stack) {
  DenseIntensity out;
  out.n_query = stack.n_query;
  out.n_scan = stack.n_scan;
  out.n_cycle = stack.n_cycle;
  out.window_numbers = stack.window_numbers;
  out.values.assign(static_cast<std::size_t>(out.n_query * out.n_scan * out.n_cycle), 0.0f);
  for (std::int64_t q = 0; q < stack.n_query; ++q)
    for (std::int64_t s = 0; s < stack.n_scan; ++s) {
      float* dst = out.values.data() + static_cast<std::size_t>((q * out.n_scan + s) * out.n_cycle);
      for (std::int64_t w = 0; w < stack.n_window; ++w) {
        const float* src = stack.row(0, q, w, s);
        for (std::int64_t c = 0; c < stack.n_cycle; ++c) dst[c] += src[c];
      }
    }
  return out;
}

// The query ranges of an ion-mobility block that can hold a peak (low <=
// high, no NaN bound), ordered by low bound, and the span they cover.
// A bitmap of 0.05 m/z bins from `lowest` marks every bin that a range
// touches: a peak whose bin is unmarked lies in no range. The bin of an m/z
// never decreases as the m/z grows, so a peak inside a range always falls
// into a marked bin.
struct OrderedRanges {
  std::vector<std::uint32_t> order;
  float lowest = kInf;
  float highest = -kInf;
  std::vector<std::uint64_t> bins;  // empty: no bitmap, every peak may hit

  static constexpr float kBinsPerMz = 20.0f;
  static constexpr std::size_t kMaxBins = std::size_t{1} << 22;

  std::size_t bin_of(float mz) const noexcept { return static_cast<std::size_t>((mz - lowest) * kBinsPerMz); }
  // Whether a peak at `mz` may lie in a range.
  bool may_hit(float mz) const noexcept {
    if (!(mz >= lowest && mz <= highest)) return false;
    if (bins.empty()) return true;
    const std::size_t b = bin_of(mz);
    return (bins[b >> 6] >> (b & 63)) & 1u;
  }
};

OrderedRanges order_ranges(std::span<const float> ranges) {
  OrderedRanges out;
  const std::size_t n = ranges.size() / 2;
  out.order.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (!(ranges[2 * r] <= ranges[2 * r + 1])) continue;
    out.order.push_back(static_cast<std::uint32_t>(r));
    out.lowest = std::min(out.lowest, ranges[2 * r]);
    out.highest = std::max(out.highest, ranges[2 * r + 1]);
  }
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return ranges[2 * a] < ranges[2 * b]; });
  if (out.order.empty()) return out;
  const double n_bins = std::floor((static_cast<double>(out.highest) - out.lowest) * OrderedRanges::kBinsPerMz) + 2.0;
  if (!(n_bins < static_cast<double>(OrderedRanges::kMaxBins))) return out;
  out.bins.assign((static_cast<std::size_t>(n_bins) + 63) / 64, 0);
  for (const std::uint32_t r : out.order)
    for (std::size_t b = out.bin_of(ranges[2 * r]), last = out.bin_of(ranges[2 * r + 1]); b <= last; ++b)
      out.bins[b >> 6] |= std::uint64_t{1} << (b & 63);
  return out;
}

// The spectra of one map that a block of frames reads: those with start_rt
// <= rt < end_rt (end_rt infinite: to the end of the map), at most n_cols.
std::pair<std::size_t, std::size_t> tims_spectra(const foundation::SpectraMapArrays& map, float start_rt, float end_rt,
                                                 std::size_t n_cols) {
  const auto rts = map.rts.span();
  const auto first = static_cast<std::size_t>(std::lower_bound(rts.begin(), rts.end(), start_rt) - rts.begin());
  const auto stop = std::isinf(end_rt) && end_rt > 0
                        ? rts.size()
                        : static_cast<std::size_t>(std::lower_bound(rts.begin(), rts.end(), end_rt) - rts.begin());
  if (first >= stop) return {first, 0};
  return {first, std::min(stop - first, n_cols)};
}

// Calls found(range, column, intensity, m/z) for the highest peak of every
// range in every spectrum [first, first + count) of the map that has one
// (the first of equal maxima). An ion-mobility spectrum holds the few peaks
// of one scan, and most of them lie in no range: a spectrum none of whose
// peaks falls into a bin that a range touches is passed over after a bit
// test per peak, before any range is looked up.
template <typename Found>
void tims_highest_peaks(const foundation::SpectraMapArrays& map, std::span<const float> ranges,
                        const OrderedRanges& ordered, std::size_t first, std::size_t count, Found&& found) {
  if (ordered.order.empty()) return;
  const float* mzs = map.mzs.span().data();
  const float* ints = map.ints.span().data();
  const auto last = map.last_indices.span();
  for (std::size_t c = 0; c < count; ++c) {
    const std::size_t k = first + c;
    const auto s = static_cast<std::size_t>(k == 0 ? 0 : last[k - 1]);
    const auto e = static_cast<std::size_t>(last[k]);
    if (s >= e || mzs[e - 1] < ordered.lowest || mzs[s] > ordered.highest) continue;
    bool hit = false;
    for (std::size_t i = s; i < e && !hit; ++i) hit = ordered.may_hit(mzs[i]);
    if (!hit) continue;
    const float* end = mzs + e;
    const float* cursor = mzs + s;
    for (const std::uint32_t r : ordered.order) {
      const float lo = ranges[2 * r], hi = ranges[2 * r + 1];
      // The first peak >= lo: a few steps over the few peaks of a scan, a
      // bisection over many.
      if (end - cursor > 16)
        cursor = std::lower_bound(cursor, end, lo);
      else
        while (cursor != end && *cursor < lo) ++cursor;
      // Every peak lies below this range, so below every later one.
      if (cursor == end) break;
      if (*cursor > hi) continue;
      const float* stop = std::upper_bound(cursor, end, hi);
      std::size_t best = static_cast<std::size_t>(cursor - mzs);
      for (std::size_t i = best + 1, n = static_cast<std::size_t>(stop - mzs); i < n; ++i)
        if (ints[i] > ints[best]) best = i;
      found(r, c, ints[best], mzs[best]);
    }
  }
}

// The selected rows of an ion-mobility block, its window groups, and the
// retention times that bound its frames.
struct TimsBlock {
  std::vector<std::uint8_t> selected;
  std::vector<std::int64_t> groups;  // ascending
  std::int64_t s0 = 0, s1 = 0, n_cycle = 0;
  float start_rt = 0.0f, end_rt = 0.0f;

  std::size_t column_of(std::int64_t group) const {
    return static_cast<std::size_t>(std::lower_bound(groups.begin(), groups.end(), group) - groups.begin());
  }
};

TimsBlock tims_block(const RunGeometry& geometry, const Limits& frame_limits, const QuadrupoleRange& quadrupole,
                     const Limits& scan_limits) {
  check_cycle_length(geometry);
  TimsBlock b;
  b.s0 = scan_limits.start;
  b.s1 = std::max(scan_limits.stop, b.s0);
  const std::size_t n_rows = geometry.n_windows();
  b.selected.assign(n_rows, 0);
  if (quadrupole.is_ms1()) {
    if (!geometry.has_ms1) throw ValueError("No MS1 spectra");
    for (std::size_t r = 0; r < n_rows; ++r) b.selected[r] = geometry.window_precursor_indices[r] == 0;
  } else {
    b.selected = get_overlaps(geometry.mz_ranges, quadrupole.lower, quadrupole.upper);
  }
  for (std::size_t r = 0; r < n_rows; ++r) {
    const std::int64_t scan = geometry.scan_indices[r];
    if (scan < b.s0 || scan >= b.s1) b.selected[r] = 0;
  }
  for (std::size_t r = 0; r < n_rows; ++r)
    if (b.selected[r]) b.groups.push_back(geometry.window_precursor_indices[r]);
  std::sort(b.groups.begin(), b.groups.end());
  b.groups.erase(std::unique(b.groups.begin(), b.groups.end()), b.groups.end());
  const std::int64_t c0 = floor_div(frame_limits.start, geometry.cycle_length);
  const std::int64_t c1 = floor_div(frame_limits.stop, geometry.cycle_length);
  b.n_cycle = std::max<std::int64_t>(c1 - c0, 0);
  const auto n_frames = static_cast<std::int64_t>(geometry.rts.size());
  b.start_rt = frame_limits.start >= 0 && frame_limits.start < n_frames
                   ? geometry.rts[static_cast<std::size_t>(frame_limits.start)]
                   : (frame_limits.start < 0 ? -kInf : kInf);
  // A stop frame at or past the end of the frame axis reads every map to
  // its end.
  b.end_rt = frame_limits.stop >= 0 && frame_limits.stop < n_frames
                 ? geometry.rts[static_cast<std::size_t>(frame_limits.stop)]
                 : kInf;
  return b;
}

}  // namespace

RunGeometry run_geometry(const readers::DIARun& run) {
  RunGeometry g;
  g.has_ms1 = run.has_ms1();
  g.has_mobility = run.has_mobility();
  g.mz_ranges = run.mz_ranges().flat().span();
  g.window_precursor_indices = run.window_precursor_indices().span();
  g.window_indices = run.window_indices().span();
  g.scan_indices = run.scan_indices().span();
  g.cycle_length = run.cycle_length();
  // rts() returns a handle that shares the view's storage, so the span
  // stays valid while the run does.
  g.rts = run.rts().span();
  g.mobilities = run.mobilities().span();
  g.zeroth_frame = run.zeroth_frame();
  return g;
}

std::vector<float> mass_ranges(std::span<const float> mzs, float ppm) {
  const float lower = 1.0f - ppm / 1e6f;
  const float upper = 1.0f + ppm / 1e6f;
  std::vector<float> out(mzs.size() * 2);
  for (std::size_t i = 0; i < mzs.size(); ++i) {
    out[2 * i] = mzs[i] * lower;
    out[2 * i + 1] = mzs[i] * upper;
  }
  return out;
}

std::vector<std::uint8_t> get_overlaps(std::span<const float> ranges, float lower, float upper) {
  std::vector<std::uint8_t> out(ranges.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = (ranges[2 * i + 1] >= lower && ranges[2 * i] <= upper) ? 1 : 0;
  return out;
}

std::vector<float> get_xics(const SpectraMaps& spectra, std::span<const float> query_ranges,
                            std::int64_t start_cycle, std::int64_t end_cycle,
                            std::span<const std::int64_t> maps) {
  const std::size_t n_query = query_ranges.size() / 2;
  const std::size_t n_cols = static_cast<std::size_t>(std::max<std::int64_t>(end_cycle - start_cycle, 0));
  const std::size_t n_maps = maps.size();
  std::vector<float> out(2 * n_query * n_maps * n_cols, 0.0f);
  if (n_cols == 0) return out;
  for (std::size_t i = 0; i < n_maps; ++i) {
    const auto& map = map_at(spectra, maps[i]);
    const auto n_spectra = static_cast<std::int64_t>(map.last_indices.size());
    // Spectrum k of a map is cycle k.
    const std::int64_t first = std::max<std::int64_t>(start_cycle, 0);
    const std::int64_t stop = std::min(n_spectra, end_cycle);
    if (first >= stop) continue;
    read_map(map, query_ranges, static_cast<std::size_t>(first), static_cast<std::size_t>(stop - first),
             out.data() + i * n_cols, n_query * n_maps * n_cols, n_maps * n_cols,
             static_cast<std::size_t>(first - start_cycle));
  }
  return out;
}

std::vector<float> get_tims_xics(const SpectraMaps& spectra, std::span<const float> query_ranges,
                                 float start_rt, float end_rt, std::int64_t n_cycles,
                                 std::int64_t n_columns, std::span<const std::int64_t> maps,
                                 std::span<const std::int64_t> columns) {
  const std::size_t n_query = query_ranges.size() / 2;
  const auto n_cols = static_cast<std::size_t>(std::max<std::int64_t>(n_cycles, 0));
  const auto n_win = static_cast<std::size_t>(std::max<std::int64_t>(n_columns, 0));
  std::vector<float> out(2 * n_query * n_win * n_cols, 0.0f);
  if (n_cols == 0) return out;
  for (std::size_t i = 0; i < maps.size(); ++i) {
    const auto& map = map_at(spectra, maps[i]);
    const auto rts = map.rts.span();
    const auto first = static_cast<std::size_t>(std::lower_bound(rts.begin(), rts.end(), start_rt) - rts.begin());
    const auto stop = std::isinf(end_rt) && end_rt > 0
                          ? rts.size()
                          : static_cast<std::size_t>(std::lower_bound(rts.begin(), rts.end(), end_rt) - rts.begin());
    if (first >= stop) continue;
    const std::size_t count = std::min(stop - first, n_cols);
    const auto col = static_cast<std::size_t>(columns[i]);
    read_map(map, query_ranges, first, count, out.data() + col * n_cols, n_query * n_win * n_cols,
             n_win * n_cols, 0);
  }
  return out;
}

DenseXicStack get_dense(const SpectraMaps& spectra, const RunGeometry& geometry,
                        const Limits& frame_limits, std::span<const float> query_mzs, float ppm,
                        const QuadrupoleRange& quadrupole) {
  check_cycle_length(geometry);
  std::vector<std::int64_t> maps;
  DenseXicStack stack;
  if (quadrupole.is_ms1()) {
    if (!geometry.has_ms1) throw ValueError("No MS1 spectra");
    maps = {0};
    stack.window_numbers = {0};
  } else {
    const auto overlaps = get_overlaps(geometry.mz_ranges, quadrupole.lower, quadrupole.upper);
    for (std::size_t r = 0; r < overlaps.size(); ++r)
      if (overlaps[r]) {
        maps.push_back(geometry.window_precursor_indices[r]);
        stack.window_numbers.push_back(geometry.window_indices[r]);
      }
  }
  const auto ranges = mass_ranges(query_mzs, ppm);
  const std::int64_t c0 = floor_div(frame_limits.start, geometry.cycle_length);
  const std::int64_t c1 = floor_div(frame_limits.stop, geometry.cycle_length);
  stack.n_query = static_cast<std::int64_t>(query_mzs.size());
  stack.n_window = static_cast<std::int64_t>(maps.size());
  stack.n_scan = 2;
  stack.n_cycle = std::max<std::int64_t>(c1 - c0, 0);
  // Both scan rows of plain data are the one stored row.
  stack.broadcast_scan = true;
  stack.values = get_xics(spectra, ranges, c0, c1, maps);
  return stack;
}

DenseXicStack get_tims_dense(const SpectraMaps& spectra, const RunGeometry& geometry,
                             const Limits& frame_limits, std::span<const float> query_mzs,
                             float ppm, const QuadrupoleRange& quadrupole,
                             const Limits& scan_limits) {
  const TimsBlock b = tims_block(geometry, frame_limits, quadrupole, scan_limits);
  DenseXicStack stack;
  stack.window_numbers = b.groups;
  const auto ranges = mass_ranges(query_mzs, ppm);
  stack.n_query = static_cast<std::int64_t>(query_mzs.size());
  stack.n_window = static_cast<std::int64_t>(stack.window_numbers.size());
  stack.n_scan = b.s1 - b.s0;
  stack.n_cycle = b.n_cycle;
  stack.broadcast_scan = false;
  stack.values.assign(static_cast<std::size_t>(2 * stack.n_query * stack.n_window * stack.n_scan * stack.n_cycle), 0.0f);
  if (stack.values.empty()) return stack;

  // One selected map per row; its window column is the position of its
  // group among the selected groups. A row writes the whole cycle row of
  // its (window, scan) cell, so a later row of the same cell replaces it.
  const std::size_t n_cols = static_cast<std::size_t>(stack.n_cycle);
  const std::size_t n_win = static_cast<std::size_t>(stack.n_window);
  const std::size_t n_scan = static_cast<std::size_t>(stack.n_scan);
  const std::size_t n_query = static_cast<std::size_t>(stack.n_query);
  const OrderedRanges ordered = order_ranges(ranges);
  for (std::size_t r = 0; r < b.selected.size(); ++r) {
    if (!b.selected[r]) continue;
    const auto& map = map_at(spectra, geometry.window_indices[r]);
    const std::size_t col = b.column_of(geometry.window_precursor_indices[r]);
    const auto scan = static_cast<std::size_t>(geometry.scan_indices[r] - b.s0);
    auto row = [&](std::size_t layer, std::size_t q) {
      return stack.values.data() + (((layer * n_query + q) * n_win + col) * n_scan + scan) * n_cols;
    };
    for (std::size_t layer = 0; layer < 2; ++layer)
      for (std::size_t q = 0; q < n_query; ++q) std::fill_n(row(layer, q), n_cols, 0.0f);
    const auto [first, count] = tims_spectra(map, b.start_rt, b.end_rt, n_cols);
    tims_highest_peaks(map, ranges, ordered, first, count, [&](std::size_t q, std::size_t c, float in, float mz) {
      row(0, q)[c] = in;
      row(1, q)[c] = mz;
    });
  }
  return stack;
}

DenseIntensity get_dense_intensity(const SpectraMaps& spectra, const RunGeometry& geometry,
                                   const Limits& frame_limits, std::span<const float> query_mzs,
                                   float ppm, const QuadrupoleRange& quadrupole) {
  return sum_windows(get_dense(spectra, geometry, frame_limits, query_mzs, ppm, quadrupole));
}

DenseIntensity get_tims_dense_intensity(const SpectraMaps& spectra, const RunGeometry& geometry,
                                        const Limits& frame_limits,
                                        std::span<const float> query_mzs, float ppm,
                                        const QuadrupoleRange& quadrupole,
                                        const Limits& scan_limits) {
  // The window sum of get_tims_dense without the stack: the intensities of
  // each (scan, cycle) cell are added window column by window column from
  // 0, as the sum over the stack adds them; a cell without a peak in range
  // adds 0, which changes no sum of these non-negative values.
  const TimsBlock b = tims_block(geometry, frame_limits, quadrupole, scan_limits);
  DenseIntensity out;
  out.n_query = static_cast<std::int64_t>(query_mzs.size());
  out.n_scan = b.s1 - b.s0;
  out.n_cycle = b.n_cycle;
  out.window_numbers = b.groups;
  out.values.assign(static_cast<std::size_t>(out.n_query * out.n_scan * out.n_cycle), 0.0f);
  if (out.values.empty() || b.groups.empty()) return out;
  const auto n_cols = static_cast<std::size_t>(out.n_cycle);
  const auto n_scan = static_cast<std::size_t>(out.n_scan);
  // The row that fills each (window column, scan) cell: the last one.
  std::vector<std::int64_t> cell_row(b.groups.size() * n_scan, -1);
  for (std::size_t r = 0; r < b.selected.size(); ++r)
    if (b.selected[r]) {
      map_at(spectra, geometry.window_indices[r]);  // every selected row names a map of the run
      cell_row[b.column_of(geometry.window_precursor_indices[r]) * n_scan +
               static_cast<std::size_t>(geometry.scan_indices[r] - b.s0)] = static_cast<std::int64_t>(r);
    }
  const auto ranges = mass_ranges(query_mzs, ppm);
  const OrderedRanges ordered = order_ranges(ranges);
  for (std::size_t col = 0; col < b.groups.size(); ++col)
    for (std::size_t scan = 0; scan < n_scan; ++scan) {
      const std::int64_t r = cell_row[col * n_scan + scan];
      if (r < 0) continue;
      const auto& map = map_at(spectra, geometry.window_indices[static_cast<std::size_t>(r)]);
      const auto [first, count] = tims_spectra(map, b.start_rt, b.end_rt, n_cols);
      float* base = out.values.data() + scan * n_cols;
      tims_highest_peaks(map, ranges, ordered, first, count, [&](std::size_t q, std::size_t c, float in, float) {
        base[q * n_scan * n_cols + c] += in;
      });
    }
  return out;
}

// ---------------------------------------------------------------------------
// Spectrum index
// ---------------------------------------------------------------------------

namespace {

// Bucket of an m/z in a spectrum: monotone non-decreasing in the m/z, as
// float subtraction, multiplication and truncation all are.
inline std::uint32_t bucket_of(float mz, float low, float scale, std::uint32_t n_buckets) noexcept {
  if (!(mz > low)) return 0;
  const float b = (mz - low) * scale;
  return b >= static_cast<float>(n_buckets - 1) ? n_buckets - 1 : static_cast<std::uint32_t>(b);
}

// The first position in [i, e) whose m/z is not below `lower` (e when
// none): what a walk from i one peak at a time finds. The walk is short,
// but its length is as good as random, so a loop branch per peak is
// mispredicted on nearly every look-up; four peaks are compared at once
// instead, and the first of them not below `lower` is the lowest clear bit
// of their mask.
inline std::size_t first_at_or_above(const float* mzs, std::size_t i, std::size_t e, float lower) noexcept {
  for (; i + 4 <= e; i += 4) {
    const unsigned below = static_cast<unsigned>(mzs[i] < lower) | static_cast<unsigned>(mzs[i + 1] < lower) << 1 |
                           static_cast<unsigned>(mzs[i + 2] < lower) << 2 |
                           static_cast<unsigned>(mzs[i + 3] < lower) << 3;
    if (below != 0xFu) return i + static_cast<std::size_t>(std::countr_one(below));
  }
  while (i < e && mzs[i] < lower) ++i;
  return i;
}

}  // namespace

SpectrumIndex::SpectrumIndex(const SpectraMaps& spectra, int n_threads) {
  spectra_.resize(spectra.size());
  starts_.resize(spectra.size());
  auto build = [&](std::size_t m) {
    const auto& map = spectra[m];
    const std::size_t n_spectra = map.last_indices.size();
    const float* mzs = map.mzs.span().data();
    auto& entries = spectra_[m];
    auto& starts = starts_[m];
    entries.resize(n_spectra);
    std::size_t total = 0;
    for (std::size_t k = 0; k < n_spectra; ++k) {
      const auto s = static_cast<std::size_t>(k == 0 ? 0 : map.last_indices[k - 1]);
      const auto e = static_cast<std::size_t>(map.last_indices[k]);
      total += e > s ? (e - s) + 1 : 0;
    }
    starts.resize(total);
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n_spectra; ++k) {
      const auto s = static_cast<std::size_t>(k == 0 ? 0 : map.last_indices[k - 1]);
      const auto e = static_cast<std::size_t>(map.last_indices[k]);
      Spectrum& sp = entries[k];
      sp.first_bucket = pos;
      if (e <= s) continue;
      sp.n_buckets = static_cast<std::uint32_t>((e - s) + 1);
      sp.low = mzs[s];
      const float span = mzs[e - 1] - mzs[s];
      sp.scale = span > 0.0f ? static_cast<float>(sp.n_buckets) / span : 0.0f;
      // starts[b] = first peak whose bucket is >= b (e when none).
      std::size_t i = s;
      for (std::uint32_t b = 0; b < sp.n_buckets; ++b) {
        while (i < e && bucket_of(mzs[i], sp.low, sp.scale, sp.n_buckets) < b) ++i;
        starts[pos + b] = static_cast<std::uint32_t>(i - s);
      }
      pos += sp.n_buckets;
    }
  };
  tbb::task_arena arena(std::max(n_threads, 1));
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, spectra.size(), [&](std::size_t m) { build(m); });
  });
}

void SpectrumIndex::highest_peaks(const SpectraMaps& spectra, std::size_t map, std::size_t k,
                                  std::span<const float> ranges, float* out, std::size_t stride) const noexcept {
  const Spectrum& sp = spectra_[map][k];
  if (sp.n_buckets == 0) return;
  const auto& m = spectra[map];
  const float* mzs = m.mzs.span().data();
  const float* ints = m.ints.span().data();
  const auto s = static_cast<std::size_t>(k == 0 ? 0 : m.last_indices[k - 1]);
  const auto e = static_cast<std::size_t>(m.last_indices[k]);
  const std::uint32_t* starts = starts_[map].data() + sp.first_bucket;
  const std::size_t n_ranges = ranges.size() / 2;
  for (std::size_t q = 0; q < n_ranges; ++q) {
    const float lower = ranges[2 * q], upper = ranges[2 * q + 1];
    if (!(lower <= upper)) continue;
    // The first peak with m/z >= lower: every peak before the bucket's
    // start lies in a lower bucket, so below `lower`.
    std::size_t i = first_at_or_above(mzs, s + starts[bucket_of(lower, sp.low, sp.scale, sp.n_buckets)], e, lower);
    if (i >= e || mzs[i] > upper) continue;
    float best = ints[i];
    for (++i; i < e && mzs[i] <= upper; ++i)
      if (ints[i] > best) best = ints[i];  // strict: the first of equal maxima wins
    out[q * stride] += best;
  }
}

void reset_intensity_block(const RunGeometry& geometry, const Limits& frame_limits, std::size_t n_query,
                           const QuadrupoleRange& quadrupole, std::vector<std::int64_t>& maps, DenseIntensity& out) {
  check_cycle_length(geometry);
  maps.clear();
  out.window_numbers.clear();
  if (quadrupole.is_ms1()) {
    if (!geometry.has_ms1) throw ValueError("No MS1 spectra");
    maps.push_back(0);
    out.window_numbers.push_back(0);
  } else {
    const auto overlaps = get_overlaps(geometry.mz_ranges, quadrupole.lower, quadrupole.upper);
    for (std::size_t r = 0; r < overlaps.size(); ++r)
      if (overlaps[r]) {
        maps.push_back(geometry.window_precursor_indices[r]);
        out.window_numbers.push_back(geometry.window_indices[r]);
      }
  }
  const std::int64_t c0 = floor_div(frame_limits.start, geometry.cycle_length);
  const std::int64_t c1 = floor_div(frame_limits.stop, geometry.cycle_length);
  out.n_query = static_cast<std::int64_t>(n_query);
  out.n_scan = 2;
  out.n_cycle = std::max<std::int64_t>(c1 - c0, 0);
  const auto n_cols = static_cast<std::size_t>(out.n_cycle);
  out.values.resize(n_query * 2 * n_cols);
  for (std::size_t q = 0; q < n_query; ++q) std::fill_n(out.values.data() + q * 2 * n_cols, n_cols, 0.0f);
}

DenseIntensity dense_intensity_block(const RunGeometry& geometry, const Limits& frame_limits, std::size_t n_query,
                                     const QuadrupoleRange& quadrupole, std::vector<std::int64_t>& maps) {
  DenseIntensity out;
  reset_intensity_block(geometry, frame_limits, n_query, quadrupole, maps, out);
  std::fill(out.values.begin(), out.values.end(), 0.0f);
  return out;
}

void SpectrumIndex::add_spectra(const SpectraMaps& spectra, std::span<const std::int64_t> maps,
                                std::span<const float> ranges, std::int64_t c0, std::int64_t k_begin,
                                std::int64_t k_end, DenseIntensity& block) const {
  const auto n_cols = static_cast<std::size_t>(block.n_cycle);
  if (n_cols == 0) return;
  const std::int64_t c1 = c0 + block.n_cycle;
  // Window by window, as get_dense_intensity adds them; a range without a
  // peak adds nothing, which changes no sum.
  for (const std::int64_t m : maps) {
    const auto& map = map_at(spectra, m);
    const auto n_spectra = static_cast<std::int64_t>(map.last_indices.size());
    const std::int64_t first = std::max({c0, k_begin, std::int64_t{0}});
    const std::int64_t stop = std::min({n_spectra, c1, k_end});
    for (std::int64_t k = first; k < stop; ++k)
      highest_peaks(spectra, static_cast<std::size_t>(m), static_cast<std::size_t>(k), ranges,
                    block.values.data() + static_cast<std::size_t>(k - c0), 2 * n_cols);
  }
}

void copy_scan_row(DenseIntensity& block) {
  const auto n_cols = static_cast<std::size_t>(block.n_cycle);
  for (std::size_t q = 0; q < static_cast<std::size_t>(block.n_query); ++q) {
    const float* row = block.values.data() + q * 2 * n_cols;
    std::copy_n(row, n_cols, block.values.data() + (q * 2 + 1) * n_cols);
  }
}

DenseIntensity get_dense_intensity_indexed(const SpectraMaps& spectra, const SpectrumIndex& index,
                                           const RunGeometry& geometry, const Limits& frame_limits,
                                           std::span<const float> query_mzs, float ppm,
                                           const QuadrupoleRange& quadrupole) {
  std::vector<std::int64_t> maps;
  DenseIntensity out = dense_intensity_block(geometry, frame_limits, query_mzs.size(), quadrupole, maps);
  const auto ranges = mass_ranges(query_mzs, ppm);
  const std::int64_t c0 = floor_div(frame_limits.start, geometry.cycle_length);
  index.add_spectra(spectra, maps, ranges, c0, c0, c0 + out.n_cycle, out);
  copy_scan_row(out);
  return out;
}

DenseXicStack aggregate_dense_precursors(const DenseXicStack& stack) {
  DenseXicStack out;
  out.n_query = stack.n_query;
  out.n_window = 1;
  out.n_scan = stack.n_scan;
  out.n_cycle = stack.n_cycle;
  out.broadcast_scan = stack.broadcast_scan;
  const std::int64_t scans = stack.stored_scans();
  out.values.assign(static_cast<std::size_t>(2 * out.n_query * scans * out.n_cycle), 0.0f);
  std::vector<double> sum_mz(static_cast<std::size_t>(out.n_cycle));
  std::vector<double> count(static_cast<std::size_t>(out.n_cycle));
  for (std::int64_t q = 0; q < stack.n_query; ++q)
    for (std::int64_t s = 0; s < scans; ++s) {
      float* dst_int = out.values.data() + out.offset(0, q, 0, s);
      float* dst_mz = out.values.data() + out.offset(1, q, 0, s);
      std::fill(sum_mz.begin(), sum_mz.end(), 0.0);
      std::fill(count.begin(), count.end(), 0.0);
      std::vector<float> sum_int(static_cast<std::size_t>(out.n_cycle), 0.0f);
      for (std::int64_t w = 0; w < stack.n_window; ++w) {
        const float* in = stack.row(0, q, w, s);
        const float* mz = stack.row(1, q, w, s);
        for (std::int64_t c = 0; c < stack.n_cycle; ++c) {
          sum_int[static_cast<std::size_t>(c)] += in[c];
          sum_mz[static_cast<std::size_t>(c)] += mz[c];
          if (mz[c] > 0.0f) count[static_cast<std::size_t>(c)] += 1.0;
        }
      }
      for (std::int64_t c = 0; c < stack.n_cycle; ++c) {
        const auto k = static_cast<std::size_t>(c);
        dst_int[c] = sum_int[k];
        dst_mz[c] = static_cast<float>(sum_mz[k] / (count[k] + foundation::EPSILON));
      }
    }
  return out;
}

void check_cycle_alignment(const SpectraMaps& spectra, const RunGeometry& geometry) {
  if (geometry.has_mobility) return;
  check_cycle_length(geometry);
  // The maps in cycle-position order.
  const auto cl = static_cast<std::size_t>(geometry.cycle_length);
  std::vector<std::int64_t> map_of_position(cl, -1);
  for (std::size_t r = 0; r < geometry.n_windows(); ++r) {
    const std::int64_t p = geometry.window_indices[r];
    if (p < 0 || static_cast<std::size_t>(p) >= cl)
      throw ValueError(fmt::format("Cycle position {} of window row {} lies outside a cycle of {} spectra", p, r, cl));
    map_at(spectra, geometry.window_precursor_indices[r]);
    map_of_position[static_cast<std::size_t>(p)] = geometry.window_precursor_indices[r];
  }
  // Read as spectrum k of every map in cycle k, the spectra must come in
  // time order: cycle by cycle, position by position. A map that misses a
  // spectrum (or holds one more) puts its later spectra into the wrong
  // cycles, which shows as a spectrum later than the next one read.
  std::size_t n_cycles = 0;
  for (auto m : map_of_position)
    if (m >= 0) n_cycles = std::max(n_cycles, spectra[static_cast<std::size_t>(m)].rts.size());
  bool have_previous = false;
  float previous_rt = 0.0f;
  std::int64_t previous_map = 0, previous_position = 0;
  std::size_t previous_k = 0;
  for (std::size_t k = 0; k < n_cycles; ++k)
    for (std::size_t p = 0; p < cl; ++p) {
      const std::int64_t m = map_of_position[p];
      if (m < 0) continue;
      const auto& rts = spectra[static_cast<std::size_t>(m)].rts;
      if (k >= rts.size()) continue;
      const float rt = rts[k];
      if (have_previous && rt < previous_rt)
        throw ValueError(fmt::format(
            "Spectra map {} (cycle position {}) does not hold one spectrum per DIA cycle: its spectrum {} at "
            "{:.3f} s, read as cycle {}, comes after spectrum {} of map {} (cycle position {}) at {:.3f} s, "
            "read as cycle {}; the search takes a spectrum's cycle from its position in its map, so every "
            "map needs one spectrum in every cycle",
            previous_map, previous_position, previous_k, previous_rt, previous_k, k, m, p, rt, k));
      have_previous = true;
      previous_rt = rt;
      previous_map = m;
      previous_position = static_cast<std::int64_t>(p);
      previous_k = k;
    }
}

}  // namespace karvost::peptide_search
