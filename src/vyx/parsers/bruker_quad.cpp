// Offset lookups and the quadrupole layout of a diaPASEF run: the segments
// of pushes that share one isolation state, the DIA cycle of one
// acquisition cycle, and the isolation bounds of every scan of one cycle.
#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "vyx/parsers/bruker_reader.h"

namespace karvost::vyx {

using foundation::Column;
using foundation::Table;

// Ascending order on both sides is what makes one forward pass enough: each query resumes at the
// previous answer instead of at target 0. With targets 0, 3, 3, 7 and query 3 the gallop moves lo
// to 1 and then 3, the binary search over the rest finds 7 at index 3, and the answer is 2. Among
// equal targets the last one wins, so a push without peaks is passed over in favour of the push
// that holds the peak.
std::vector<std::int64_t> indptr_lookup_values(std::span<const std::int64_t> targets,
                                               std::span<const std::int64_t> queries,
                                               std::int64_t momentum_amplifier) {
  // A negative factor would turn the stride negative and put hi behind lo.
  if (momentum_amplifier < 1)
    throw ValueError(fmt::format("momentum_amplifier must be at least 1, not {}", momentum_amplifier));
  const auto n = static_cast<std::int64_t>(targets.size());
  std::vector<std::int64_t> out(queries.size());
  std::int64_t previous = 0;  // answer of the previous query (or 0)
  for (std::size_t k = 0; k < queries.size(); ++k) {
    const std::int64_t q = queries[k];
    // Equal neighbours are fine. A smaller query could have its answer before the resume point,
    // which the search never revisits.
    if (k > 0 && q < queries[k - 1]) throw ValueError("indptr_lookup queries must ascend");
    // Gallop: everything in [start, lo) is <= q, and targets[hi] > q or hi == n.
    const std::int64_t start = std::max<std::int64_t>(previous, 0);
    // A previous answer of -1 was raised to 0 above, so lo is a valid offset even when targets is
    // empty.
    std::int64_t lo = start;
    std::int64_t hi = start;
    std::int64_t step = 1;
    // Only targets[hi] is tested. The entries jumped over between lo and hi need no test, because
    // ascending order puts them at or below targets[hi].
    while (hi < n && targets[static_cast<std::size_t>(hi)] <= q) {
      lo = hi + 1;
      // Comparing step with the remaining length, not lo + step with n, keeps the sum from
      // overflowing and stops hi at n.
      hi = step > n - lo ? n : lo + step;
      // Once step exceeds n the next jump reaches the end anyway, so it stops growing and repeated
      // multiplication cannot overflow it.
      step = step > n ? step : step * momentum_amplifier;
    }
    hi = std::min(hi, n);
    auto first_greater = std::upper_bound(targets.begin() + lo, targets.begin() + hi, q);
    // The entry before the first greater one is the answer. When even targets[0] is greater this
    // gives -1, and an empty targets gives -1 for each query.
    previous = static_cast<std::int64_t>(first_greater - targets.begin()) - 1;
    out[k] = previous;
  }
  return out;
}

// Builds the explicit query list and hands it to indptr_lookup_values. For 5 queries, mask1 =
// 1,0,1,1,0 keeps 0, 2, 3; mask2 then needs 3 entries, and 0,1,1 leaves 2 and 3. The result has
// one entry per surviving query, not per original one.
std::vector<std::int64_t> indptr_lookup(std::span<const std::int64_t> targets, std::int64_t n_queries,
                                        std::optional<std::span<const std::uint8_t>> mask1,
                                        std::optional<std::span<const std::uint8_t>> mask2,
                                        std::int64_t momentum_amplifier) {
  // Checked before the cast to size_t, which would turn a negative count into a huge allocation.
  if (n_queries < 0) throw ValueError(fmt::format("Cannot look up {} queries", n_queries));
  std::vector<std::int64_t> queries(static_cast<std::size_t>(n_queries));
  std::iota(queries.begin(), queries.end(), std::int64_t{0});
  for (const auto* mask : {&mask1, &mask2}) {
    if (!*mask) continue;
    const auto& m = **mask;
    // The expected size is that of the list as reduced so far, so the order of the two masks
    // matters.
    if (m.size() != queries.size())
      throw ValueError(fmt::format("A lookup mask has {} entries for {} queries", m.size(), queries.size()));
    // Entries are copied in order, which keeps the queries ascending as the lookup demands.
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < queries.size(); ++i)
      if (m[i]) kept.push_back(queries[i]);
    queries = std::move(kept);
  }
  return indptr_lookup_values(targets, queries, momentum_amplifier);
}

namespace {

// One fragment-table row with the columns the quadrupole layout uses.
struct WindowRow {
  std::int64_t frame = 0;
  std::int64_t scan_begin = 0;
  std::int64_t scan_end = 0;
  double isolation_mz = 0.0;
  double isolation_width = 0.0;
  std::int64_t precursor = 0;
  std::size_t row = 0;  // position in the fragment table
};

// Judges the whole column by its first row. A table without rows also counts as missing.
bool precursor_missing(const Table& fragment) {
  if (!fragment.has_column("Precursor") || fragment.num_rows() == 0) return true;
  const Column& c = fragment.column("Precursor");
  // SQL NULL arrives as NaN in a Float64 column, so the validity flag alone would not reveal it.
  if (c.dtype() == foundation::DType::Float64) return std::isnan(c.values<double>()[0]);
  return !c.is_valid(0);
}

// Precursors passed in replace the column, which is then not read at all. They need one entry per
// fragment row, since they are indexed by the same r as the other columns.
std::vector<WindowRow> window_rows(const Table& fragment, std::optional<std::vector<std::int64_t>> precursors) {
  const char* name = "the fragment table";
  auto frame = bruker_int_column(fragment, "Frame", name);
  auto begin = bruker_int_column(fragment, "ScanNumBegin", name);
  auto end = bruker_int_column(fragment, "ScanNumEnd", name);
  auto mz = bruker_float_column(fragment, "IsolationMz", name);
  auto width = bruker_float_column(fragment, "IsolationWidth", name);
  auto precursor = precursors ? std::move(*precursors) : bruker_int_column(fragment, "Precursor", name);
  std::vector<WindowRow> rows(frame.size());
  for (std::size_t r = 0; r < rows.size(); ++r)
    rows[r] = WindowRow{frame[r], begin[r], end[r], mz[r], width[r], precursor[r], r};
  return rows;
}

// Scans form a half-open range, so scan_end may equal scan_max_index and an empty window with
// begin equal to end passes.
void check_scan_range(const WindowRow& w, std::int64_t scan_max_index) {
  if (w.scan_begin < 0 || w.scan_begin > w.scan_end || w.scan_end > scan_max_index)
    throw ValueError(fmt::format("Fragment row {}: scans {} to {} of frame {} lie outside 0 to {}", w.row,
                                 w.scan_begin, w.scan_end, w.frame, scan_max_index));
}

// Frame indices (rows after the zeroth) with MsMsType 0.
std::vector<std::int64_t> ms1_frames(const Table& frames) {
  auto types = bruker_int_column(frames, "MsMsType", "Frames");
  std::vector<std::int64_t> out;
  // Starts at 1 because the zeroth placeholder frame also carries MsMsType 0 and would spoil the
  // spacing of the real MS1 frames.
  for (std::size_t f = 1; f < types.size(); ++f)
    if (types[f] == 0) out.push_back(static_cast<std::int64_t>(f));
  return out;
}

// The common distance of consecutive entries, or nothing when there are
// fewer than two or the distances differ.
std::optional<std::int64_t> regular_spacing(const std::vector<std::int64_t>& positions) {
  // MS1 frames 1, 9, 17 give 8; 1, 9, 18 give nothing.
  if (positions.size() < 2) return std::nullopt;
  std::int64_t d = positions[1] - positions[0];
  for (std::size_t i = 2; i < positions.size(); ++i)
    if (positions[i] - positions[i - 1] != d) return std::nullopt;
  return d;
}

// A null cell equals nothing, not even another null.
bool cells_equal(const Column& c, std::size_t a, std::size_t b) {
  if (!c.is_valid(a) || !c.is_valid(b)) return false;
  return std::visit(
      [&](const auto& data) -> bool {
        // Columns stored with offsets have rows of varying length. The sizes are compared first
        // because std::equal is given only one end and would read past a shorter second row.
        if constexpr (requires { data.offsets; }) {
          return data.row(a).size() == data.row(b).size() &&
                 std::equal(data.row(a).begin(), data.row(a).end(), data.row(b).begin());
        } else {
          return data[a] == data[b];  // NaN never equals, as in a row comparison
        }
      },
      c.data());
}

}  // namespace

// Works in push numbers first and turns them into peak offsets at the end. Segment k runs from
// boundary k to boundary k + 1 and owns row k of the bounds and entry k of the precursors. The DIA
// cycle is then cut from the same segment list, still in push numbers.
QuadIndex parse_quad_indptr(const Table& frames, const Table& fragment_frames, std::int64_t scan_max_index,
                            std::int64_t n_frames, const std::string& acquisition_mode,
                            std::span<const std::int64_t> push_indptr) {
  log::debug("Indexing quadrupole dimension");
  if (scan_max_index < 1 || n_frames < 1)
    throw ValueError(fmt::format("Cannot index {} frames of {} scans", n_frames, scan_max_index));
  const std::int64_t n_pushes = scan_max_index * n_frames;
  // The extra entry is needed because the last boundary can be n_pushes itself, which is looked up
  // in push_indptr below.
  if (push_indptr.size() != static_cast<std::size_t>(n_pushes) + 1)
    throw ValueError(fmt::format("push_indptr has {} entries for {} pushes", push_indptr.size(), n_pushes));

  QuadIndex out;
  out.acquisition_mode = acquisition_mode;
  std::optional<std::vector<std::int64_t>> made_up;
  if (precursor_missing(fragment_frames)) {
    auto spacing = regular_spacing(ms1_frames(frames));
    if (!spacing) throw ValueError("Sample type not understood");
    auto frame = bruker_int_column(fragment_frames, "Frame", "the fragment table");
    std::vector<std::int64_t> precursors(frame.size(), 0);
    // Numbers a frame by its place between MS1 frames. With spacing 9 and a first fragment frame
    // 2, frame 9 gets 8 and frame 11 gets (1 + 9) % 9 = 1. The second modulo keeps the result
    // non-negative when a frame precedes the first row's frame.
    for (std::size_t r = 1; r < frame.size(); ++r)
      precursors[r] = ((1 + frame[r] - frame[0]) % *spacing + *spacing) % *spacing;
    made_up = std::move(precursors);
    // Replaces the mode passed in, so the cycle is derived below as well.
    out.acquisition_mode = "diaPASEF";
  }
  std::vector<WindowRow> rows = window_rows(fragment_frames, std::move(made_up));
  // Pushes ascend with frame and scan; windows listed in another order
  // within a frame would give segments of negative length.
  std::stable_sort(rows.begin(), rows.end(), [](const WindowRow& a, const WindowRow& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.scan_begin < b.scan_begin;
  });

  // Starts with push 0, so boundaries stays one entry longer than precursors.
  std::vector<std::int64_t> boundaries{0};
  std::vector<double> bounds;
  std::vector<std::int64_t>& precursors = out.precursors;
  // Ends the segment that began at the last boundary. All three lists grow here together, which
  // keeps their indices aligned.
  auto close = [&](std::int64_t at, double low, double high, std::int64_t precursor) {
    boundaries.push_back(at);
    bounds.push_back(low);
    bounds.push_back(high);
    precursors.push_back(precursor);
  };
  // No push has number -1, so the first window is always preceded by an unisolated segment, of
  // zero length if the window starts at push 0. The cycle code below relies on that for its first
  // count.
  std::int64_t previous_end = -1;
  for (const WindowRow& w : rows) {
    if (w.frame < 0 || w.frame >= n_frames)
      throw ValueError(fmt::format("Fragment row {}: frame {} is not a frame of the run (0 to {})", w.row, w.frame,
                                   n_frames - 1));
    // Must precede the push arithmetic: a scan beyond scan_max_index would land in the pushes of
    // the next frame.
    check_scan_range(w, scan_max_index);
    // With scan_max_index 100, scans 10 to 40 of frame 2 become pushes 210 to 240, and pushes 0 to
    // 210 form an unisolated segment before them.
    const std::int64_t begin = w.frame * scan_max_index + w.scan_begin;
    const std::int64_t end = w.frame * scan_max_index + w.scan_end;
    if (begin < boundaries.back())
      throw ValueError(fmt::format("Fragment row {}: the window at scans {} to {} of frame {} overlaps another",
                                   w.row, w.scan_begin, w.scan_end, w.frame));
    // Windows that touch get no gap segment between them.
    if (begin != previous_end) close(begin, -1.0, -1.0, 0);
    close(end, w.isolation_mz - w.isolation_width / 2.0, w.isolation_mz + w.isolation_width / 2.0, w.precursor);
    previous_end = end;
  }
  // Covers the pushes after the last window. Without fragment rows there are no segments and the
  // only boundary is 0.
  if (!rows.empty() && previous_end < n_pushes) close(n_pushes, -1.0, -1.0, 0);

  // From here a boundary counts peaks, not pushes. Segments without peaks show up as equal
  // neighbouring boundaries.
  out.boundaries.resize(boundaries.size());
  for (std::size_t k = 0; k < boundaries.size(); ++k)
    out.boundaries[k] = push_indptr[static_cast<std::size_t>(boundaries[k])];
  const auto n_segments = static_cast<std::int64_t>(precursors.size());
  // Copied, not moved, because the cycle below still reads bounds.
  out.bounds = NDArray<double>(std::vector<double>(bounds), {n_segments, 2});

  if (out.acquisition_mode != "diaPASEF" || n_segments == 0) {
    out.dia_mz_cycle = NDArray<double>(std::vector<double>{}, {0, 2});
    return out;
  }
  // Precursor indices are taken to run from 0, the unisolated one, up to P - 1, and the cycle to
  // last P frames. The limit adds one frame for the zeroth placeholder.
  const std::int64_t p = *std::max_element(precursors.begin(), precursors.end()) + 1;
  const std::int64_t limit = scan_max_index * (p + 1);
  const auto c = static_cast<std::int64_t>(
                     std::count_if(boundaries.begin(), boundaries.end(), [&](std::int64_t b) { return b <= limit; })) +
                 1;
  // Keeps the segments that start at or before the limit. Boundary 0 always qualifies, so counts
  // is never empty.
  const std::int64_t used = std::min<std::int64_t>(c - 1, n_segments);
  std::vector<std::int64_t> counts(static_cast<std::size_t>(used));
  for (std::int64_t k = 0; k < used; ++k)
    counts[static_cast<std::size_t>(k)] = boundaries[static_cast<std::size_t>(k + 1)] - boundaries[static_cast<std::size_t>(k)];
  // Takes the zeroth frame out of the leading unisolated segment, so the cycle starts at frame 1.
  // A window inside the zeroth frame makes this count negative and is refused below.
  counts.front() -= scan_max_index;
  const std::int64_t target = scan_max_index * p;
  // Fits the last segment to the cycle end. With 100 scans, P = 2 and scans 10 to 40 isolated in
  // frames 2 and 4, the lengths 210, 30, 170 become 110, 30, 60, which add up to 200.
  counts.back() = target - std::accumulate(counts.begin(), counts.end() - 1, std::int64_t{0});
  for (auto v : counts)
    if (v < 0) throw ValueError(fmt::format("The DIA windows do not describe a cycle of {} frames", p));
  std::vector<double> cycle;
  cycle.reserve(static_cast<std::size_t>(target) * 2);
  out.dia_precursor_cycle.reserve(static_cast<std::size_t>(target));
  // Spreads each segment over its pushes, so row i of the cycle describes push scan_max_index + i
  // of the run.
  for (std::int64_t k = 0; k < used; ++k) {
    for (std::int64_t i = 0; i < counts[static_cast<std::size_t>(k)]; ++i) {
      cycle.push_back(bounds[static_cast<std::size_t>(2 * k)]);
      cycle.push_back(bounds[static_cast<std::size_t>(2 * k + 1)]);
      out.dia_precursor_cycle.push_back(precursors[static_cast<std::size_t>(k)]);
    }
  }
  out.dia_mz_cycle = NDArray<double>(std::move(cycle), {target, 2});
  return out;
}

NDArray<double> get_quad_cycle(const Table& frames, const Table& fragment_frames, std::int64_t scan_max_index) {
  auto spacing = regular_spacing(ms1_frames(frames));
  // A spacing of 1 leaves no fragment frame between MS1 frames.
  if (!spacing || *spacing < 2) throw ValueError("No consistent subcycle length");
  const std::int64_t subcycle_length = *spacing;

  std::vector<WindowRow> rows = window_rows(fragment_frames, std::nullopt);
  std::set<std::int64_t> distinct;
  for (const auto& w : rows) distinct.insert(w.precursor);
  // A subcycle is one MS1 frame plus subcycle_length - 1 fragment frames, each with its own
  // precursor. Spacing 9 and 16 precursors give 16 / 8 = 2 subcycles and 18 frames. Fewer
  // precursors than one subcycle needs give 0, and then the first row is refused as outside the
  // cycle.
  const auto subcycles = static_cast<std::int64_t>(distinct.size()) / (subcycle_length - 1);
  const std::int64_t frames_per_cycle = subcycle_length * subcycles;

  // The first cycle ends before the first later row that repeats the first
  // row in every column but Frame.
  std::size_t n_first = rows.size();
  // The second loop condition stops at the first match. Without a repeat, n_first stays at the
  // full row count and all rows belong to the cycle.
  for (std::size_t r = 1; r < rows.size() && n_first == rows.size(); ++r) {
    bool same = true;
    for (const auto& name : fragment_frames.column_names()) {
      if (name == "Frame") continue;
      if (!cells_equal(fragment_frames.column(name), 0, r)) {
        same = false;
        break;
      }
    }
    if (same) n_first = r;
  }

  const auto smi = static_cast<std::size_t>(scan_max_index);
  // Scans outside the windows of a fragment frame keep 0.0, unlike frames without windows, which
  // become -1 at the end.
  std::vector<double> cycle(static_cast<std::size_t>(frames_per_cycle) * smi * 2, 0.0);
  std::vector<bool> has_windows(static_cast<std::size_t>(frames_per_cycle), false);
  for (std::size_t r = 0; r < n_first; ++r) {
    const WindowRow& w = rows[r];
    // Frame 0 is the placeholder, so frame 1 takes position 0 of the cycle.
    const std::int64_t position = w.frame - 1;
    if (position < 0 || position >= frames_per_cycle)
      throw ValueError(fmt::format("Fragment row {}: frame {} lies outside the first cycle of {} frames", w.row,
                                   w.frame, frames_per_cycle));
    check_scan_range(w, scan_max_index);
    const double low = w.isolation_mz - w.isolation_width / 2.0;
    const double high = w.isolation_mz + w.isolation_width / 2.0;
    for (std::int64_t s = w.scan_begin; s < w.scan_end; ++s) {
      // Two values per scan: frame 3, scan 10 with 100 scans per frame starts at (2 x 100 + 10) x
      // 2 = 420.
      std::size_t at = (static_cast<std::size_t>(position) * smi + static_cast<std::size_t>(s)) * 2;
      cycle[at] = low;
      cycle[at + 1] = high;
    }
    has_windows[static_cast<std::size_t>(position)] = true;
  }
  for (std::size_t f = 0; f < has_windows.size(); ++f)
    if (!has_windows[f]) std::fill(cycle.begin() + static_cast<std::ptrdiff_t>(f * smi * 2),
                                   cycle.begin() + static_cast<std::ptrdiff_t>((f + 1) * smi * 2), -1.0);
  return NDArray<double>(std::move(cycle), {subcycles, subcycle_length, scan_max_index, 2});
}

}  // namespace karvost::vyx
