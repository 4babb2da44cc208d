// Peak-group selection over the run: per precursor an intensity block
// around its library retention time (and mobility), Gaussian smoothing, a
// log score map, its highest local maxima, and their widths.
#include "peptide_search/selection.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <numeric>

#include "foundation/constants.h"
#include "foundation/errors.h"

namespace karvost::peptide_search {

namespace {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t round_up(std::int64_t n, std::int64_t multiple) {
  if (multiple <= 1) return n;
  return (n + multiple - 1) / multiple * multiple;
}

std::string shape_text(const std::vector<std::int64_t>& shape) {
  return fmt::format("({})", fmt::join(shape, ", "));
}

// The part of a precursor's set-up that fixes its block shape.
struct BlockSetup {
  bool usable = false;
  Limits frames;
  Limits scans;
  std::int64_t n_scans = 0;
  std::int64_t n_cycles = 0;
};

// Fragments that take part: with exclude_shared_ions those of cardinality
// <= 1 only.
std::vector<float> usable_fragments(const PrecursorTuple& p, bool exclude_shared_ions) {
  std::vector<float> mzs;
  mzs.reserve(p.fragment_mzs.size());
  for (std::size_t i = 0; i < p.fragment_mzs.size(); ++i)
    if (!exclude_shared_ions || p.fragment_cardinalities[i] <= 1) mzs.push_back(p.fragment_mzs[i]);
  return mzs;
}

BlockSetup setup_block(const PrecursorTuple& p, const RunGeometry& g, const GaussianKernel& kernel,
                       const SelectionParameters& params) {
  BlockSetup b;
  std::size_t n_fragments = 0;
  for (std::size_t i = 0; i < p.fragment_mzs.size(); ++i)
    if (!params.exclude_shared_ions || p.fragment_cardinalities[i] <= 1) ++n_fragments;
  if (n_fragments <= 3) return b;
  const float range[2] = {p.rt - params.rt_tolerance, p.rt + params.rt_tolerance};
  b.frames = get_frame_indices(range, g.rts, g.cycle_length, g.zeroth_frame, params.optimize_size,
                               params.kernel_size);
  b.scans = get_scan_indices(p.mobility, params.mobility_tolerance, g.mobilities, g.has_mobility,
                             params.optimize_size, kernel.height);
  b.n_scans = b.scans.stop - b.scans.start;
  b.n_cycles = floor_div(b.frames.stop, g.cycle_length) - floor_div(b.frames.start, g.cycle_length);
  // A block smaller than the kernel cannot be scored.
  b.usable = b.n_scans >= kernel.height && b.n_cycles >= kernel.width;
  return b;
}

// The smoothed form keeps the rows and an even number of columns, as the
// inverse real transform returns 2 x (cols / 2) columns: a block of another
// shape cannot be smoothed.
void check_smoothed_shape(const DenseIntensity& block, const char* smooth_name, const char* dense_name) {
  const auto shape = block.shape();
  auto smoothed_shape = shape;
  smoothed_shape.back() = shape.back() / 2 * 2;
  if (smoothed_shape != shape)
    throw ValueError(fmt::format("{} shape does not match {} shape: {} != {}", smooth_name, dense_name,
                                 shape_text(smoothed_shape), shape_text(shape)));
}

// `out` holds at least the block's values afterwards; its first
// block.values.size() values are the smoothed block (a buffer kept between
// calls keeps its size). `one_row`: a plain-data block whose scan row 1 is
// not filled; row 0 of every query is smoothed into row 0 of `out`
// (FourierConvolver::convolve_one_row).
void smooth(const DenseIntensity& block, const FourierConvolver& convolver, std::vector<float>& out,
            const char* smooth_name, const char* dense_name, bool one_row = false) {
  check_smoothed_shape(block, smooth_name, dense_name);
  if (out.size() < block.values.size()) out.resize(block.values.size());
  if (block.values.empty()) return;
  const auto n_query = static_cast<std::size_t>(block.n_query);
  if (one_row)
    convolver.convolve_one_row(block.values.data(), out.data(), n_query);
  else
    convolver.convolve(block.values.data(), out.data(), n_query);
}

// Adds log(smoothed + 1) of every query to the first `n` values of the
// score (the whole score, or its first scan row).
void add_log_scores(const std::vector<float>& smoothed, std::size_t n_query, std::vector<float>& score,
                    std::size_t n) {
  const std::size_t per_query = score.size();
  for (std::size_t q = 0; q < n_query; ++q) {
    const float* s = smoothed.data() + q * per_query;
    for (std::size_t i = 0; i < n; ++i) score[i] += std::log(s[i] + 1.0f);
  }
}

// Whether both scan rows of every query of a smoothed two-row block hold the
// same bits.
bool scan_rows_alike(const std::vector<float>& smoothed, std::size_t n_query, std::size_t n_cols) {
  for (std::size_t q = 0; q < n_query; ++q) {
    const float* row = smoothed.data() + q * 2 * n_cols;
    if (std::memcmp(row, row + n_cols, n_cols * sizeof(float)) != 0) return false;
  }
  return true;
}

std::uint32_t clip(std::int64_t v, std::int64_t last) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, std::max<std::int64_t>(last, 0)));
}

void order_peaks(std::vector<Peak>& peaks) {
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.score > b.score; });
}

// The order in which parallel_select visits the precursors: by the first
// isolation window that transmits the precursor's isotopes, then by library
// retention time (stable).
std::vector<std::size_t> visiting_order(std::span<const PrecursorTuple> precursors, const RunGeometry& g,
                                        const SelectionParameters& params) {
  const std::size_t n = precursors.size();
  const std::size_t n_rows = g.mz_ranges.size() / 2;
  std::vector<std::size_t> window(n, n_rows);
  for (std::size_t i = 0; i < n; ++i) {
    const PrecursorTuple& p = precursors[i];
    const std::size_t n_iso = std::min(params.isotopes_to_use, p.isotope_intensities.size());
    float lo = p.mz, hi = p.mz;
    if (n_iso > 0) {
      const auto iso = construct_isotope_mzs(p.mz, n_iso, p.charge);
      lo = static_cast<float>(iso.front());
      hi = static_cast<float>(iso.back());
    }
    for (std::size_t r = 0; r < n_rows; ++r)
      if (g.mz_ranges[2 * r + 1] >= lo && g.mz_ranges[2 * r] <= hi) {
        window[i] = r;
        break;
      }
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (window[a] != window[b]) return window[a] < window[b];
    return precursors[a].rt < precursors[b].rt;
  });
  return order;
}

}  // namespace

std::vector<double> construct_isotope_mzs(double mz, std::size_t n, int charge) {
  std::vector<double> out(n);
  for (std::size_t k = 0; k < n; ++k)
    out[k] = mz + static_cast<double>(k) * foundation::DELTA_C12_C13 / static_cast<double>(charge);
  return out;
}

Limits get_frame_indices(std::span<const float> range, std::span<const float> rts,
                         std::int64_t cycle_length, std::int64_t zeroth_frame,
                         std::int64_t optimize_size, std::int64_t min_size) {
  if (range.size() != 2)
    throw ValueError(fmt::format("rt_values must have shape (2,), got ({},)", range.size()));
  if (cycle_length <= 0) throw ValueError(fmt::format("The DIA cycle length must be positive, got {}", cycle_length));
  auto frame_of = [&](float bound) {
    return static_cast<std::int64_t>(std::lower_bound(rts.begin(), rts.end(), bound) - rts.begin());
  };
  const std::int64_t start_cycle = floor_div(frame_of(range[0]) + zeroth_frame, cycle_length);
  const std::int64_t stop_cycle = floor_div(frame_of(range[1]) + zeroth_frame, cycle_length);
  const std::int64_t length = round_up(std::max(stop_cycle - start_cycle, min_size), optimize_size);
  const std::int64_t last_frame = static_cast<std::int64_t>(rts.size()) - 1;
  const std::int64_t last_cycle = floor_div(last_frame, cycle_length);
  // The cycles the block needs beyond the requested range go to both sides
  // alike, so the range lies in the block's middle. Anchored at the range's
  // start, a narrow tolerance would search far past the library time and
  // miss apexes just before it: no apex is found within two cycles of a
  // block edge.
  std::int64_t start = start_cycle - (length - (stop_cycle - start_cycle)) / 2;
  if (start < 0) start = 0;
  std::int64_t stop = start + length;
  if (stop > last_cycle) {
    stop = last_cycle;
    start = last_cycle - length;
  }
  // A run shorter than the block: start where the block keeps an even
  // number of cycles, which the inverse real FFT needs.
  if (start < 0) start = last_cycle % 2 == 0 ? 0 : 1;
  return {start * cycle_length + zeroth_frame, stop * cycle_length + zeroth_frame, 1};
}

Limits get_scan_indices(float mobility, float tolerance, std::span<const float> mobilities,
                        bool has_mobility, std::int64_t optimize_size, std::int64_t min_size) {
  if (!has_mobility) return {0, 2, 1};
  const auto n_scans = static_cast<std::int64_t>(mobilities.size());
  const std::int64_t last = n_scans - 1;
  // Scan of a bound on the descending axis: last scan minus the number of
  // scans at or below it.
  auto scan_of = [&](float bound) {
    const auto at_or_below = std::count_if(mobilities.begin(), mobilities.end(), [&](float m) { return m <= bound; });
    return last - static_cast<std::int64_t>(at_or_below);
  };
  std::int64_t start = scan_of(mobility + tolerance);
  const std::int64_t stop = scan_of(mobility - tolerance) + 1;
  // The window length goes up to a multiple of the FFT size and at least
  // the kernel height; a window that passes an end of the axis is shifted
  // back inside it and cut to the axis when the axis is shorter.
  const std::int64_t length = round_up(std::max(stop - start, min_size), optimize_size);
  if (start + length > n_scans) start = n_scans - length;
  if (start < 0) start = 0;
  return {start, std::min(start + length, n_scans), 1};
}

std::vector<Peak> find_peaks_1d(std::span<const float> s, std::int64_t n_cycles) {
  std::vector<Peak> peaks;
  for (std::int64_t p = 2; p < n_cycles - 2; ++p)
    if (s[p - 2] < s[p - 1] && s[p - 1] < s[p] && s[p] > s[p + 1] && s[p + 1] > s[p + 2])
      peaks.push_back({0, p, s[p]});
  order_peaks(peaks);
  return peaks;
}

std::vector<Peak> find_peaks_2d(std::span<const float> m, std::int64_t n_scans, std::int64_t n_cycles) {
  std::vector<Peak> peaks;
  auto at = [&](std::int64_t s, std::int64_t c) { return m[static_cast<std::size_t>(s * n_cycles + c)]; };
  for (std::int64_t s = 2; s < n_scans - 2; ++s)
    for (std::int64_t c = 2; c < n_cycles - 2; ++c) {
      const float v = at(s, c);
      const bool along_cycles = at(s, c - 2) < at(s, c - 1) && at(s, c - 1) < v && v > at(s, c + 1) &&
                                at(s, c + 1) > at(s, c + 2);
      if (!along_cycles) continue;
      const bool along_scans = at(s - 2, c) < at(s - 1, c) && at(s - 1, c) < v && v > at(s + 1, c) &&
                               at(s + 1, c) > at(s + 2, c);
      if (along_scans) peaks.push_back({s, c, v});
    }
  order_peaks(peaks);
  return peaks;
}

std::vector<Peak> join_close_peaks(const std::vector<Peak>& peaks, std::int64_t scan_tolerance,
                                   std::int64_t cycle_tolerance) {
  std::vector<std::uint8_t> keep(peaks.size(), 1);
  for (std::size_t i = 0; i < peaks.size(); ++i) {
    if (!keep[i]) continue;
    // Peak i is compared with every later kept peak, also after it has been
    // dropped itself.
    for (std::size_t j = i + 1; j < peaks.size(); ++j) {
      if (!keep[j]) continue;
      if (std::abs(peaks[i].scan - peaks[j].scan) <= scan_tolerance &&
          std::abs(peaks[i].cycle - peaks[j].cycle) <= cycle_tolerance) {
        if (peaks[i].score > peaks[j].score)
          keep[j] = 0;
        else
          keep[i] = 0;
      }
    }
  }
  std::vector<Peak> out;
  for (std::size_t i = 0; i < peaks.size(); ++i)
    if (keep[i]) out.push_back(peaks[i]);
  return out;
}

std::pair<std::int32_t, std::int32_t> symmetric_limits_1d(std::span<const float> profile, std::int64_t centre,
                                                          double f, double center_fraction,
                                                          std::int64_t min_size, std::int64_t max_size) {
  const auto len = static_cast<std::int64_t>(profile.size());
  if (len == 0 || centre < 0 || centre >= len)
    return {static_cast<std::int32_t>(centre), static_cast<std::int32_t>(centre)};
  const double c = profile[static_cast<std::size_t>(centre)];
  double t = c;
  std::int64_t n = min_size;
  for (std::int64_t s = min_size + 1; s < max_size; ++s) {
    const double v = (static_cast<double>(profile[static_cast<std::size_t>(std::max<std::int64_t>(centre - s, 0))]) +
                      static_cast<double>(profile[static_cast<std::size_t>(std::min(centre + s, len - 1))])) /
                     2.0;
    if (v < f * t && v > c * center_fraction) {
      n = s;
      t = v;
    } else {
      break;
    }
  }
  return {static_cast<std::int32_t>(std::max<std::int64_t>(centre - n, 0)),
          static_cast<std::int32_t>(std::min(centre + n + 1, len))};
}

PeakLimits symmetric_limits_2d(std::span<const float> map, std::int64_t n_scans, std::int64_t n_cycles,
                               const Peak& peak, const SelectionParameters& params) {
  std::vector<float> scan_profile(static_cast<std::size_t>(n_scans), 0.0f);
  std::vector<float> cycle_profile(static_cast<std::size_t>(n_cycles), 0.0f);
  const std::int64_t c0 = std::max<std::int64_t>(peak.cycle - params.min_size_rt, 0);
  const std::int64_t c1 = std::min(peak.cycle + params.min_size_rt, n_cycles);
  const std::int64_t s0 = std::max<std::int64_t>(peak.scan - params.min_size_mobility, 0);
  const std::int64_t s1 = std::min(peak.scan + params.min_size_mobility, n_scans);
  for (std::int64_t s = 0; s < n_scans; ++s)
    for (std::int64_t c = c0; c < c1; ++c)
      scan_profile[static_cast<std::size_t>(s)] += map[static_cast<std::size_t>(s * n_cycles + c)];
  for (std::int64_t s = s0; s < s1; ++s)
    for (std::int64_t c = 0; c < n_cycles; ++c)
      cycle_profile[static_cast<std::size_t>(c)] += map[static_cast<std::size_t>(s * n_cycles + c)];
  const auto [ss, se] = symmetric_limits_1d(scan_profile, peak.scan, params.f_mobility, params.center_fraction,
                                            params.min_size_mobility, params.max_size_mobility);
  const auto [cs, ce] = symmetric_limits_1d(cycle_profile, peak.cycle, params.f_rt, params.center_fraction,
                                            params.min_size_rt, params.max_size_rt);
  return {ss, se, cs, ce};
}

void join_overlapping_candidates(std::vector<PeakLimits>& limits, std::vector<std::uint8_t>& kept,
                                 double scan_threshold, double cycle_threshold) {
  for (std::size_t i = 0; i < limits.size(); ++i) {
    if (!kept[i]) continue;
    for (std::size_t j = i + 1; j < limits.size(); ++j) {
      if (!kept[j]) continue;
      auto& a = limits[i];
      const auto& b = limits[j];
      const double cycle_overlap = static_cast<double>(std::min(a.cycle_stop, b.cycle_stop) -
                                                       std::max(a.cycle_start, b.cycle_start)) /
                                   static_cast<double>(a.cycle_stop - a.cycle_start);
      const double scan_overlap = static_cast<double>(std::min(a.scan_stop, b.scan_stop) -
                                                      std::max(a.scan_start, b.scan_start)) /
                                  static_cast<double>(a.scan_stop - a.scan_start);
      if (cycle_overlap < 0 || scan_overlap < 0) continue;
      if (cycle_overlap > cycle_threshold && scan_overlap > scan_threshold) {
        a.cycle_start = std::min(a.cycle_start, b.cycle_start);
        a.cycle_stop = std::max(a.cycle_stop, b.cycle_stop);
        a.scan_start = std::min(a.scan_start, b.scan_start);
        a.scan_stop = std::max(a.scan_stop, b.scan_stop);
        kept[j] = 0;
      }
    }
  }
}

namespace {

// The convolvers of parallel_select, one per block shape (scans, cycles).
using ConvolverMap = std::map<std::pair<std::int64_t, std::int64_t>, std::unique_ptr<FourierConvolver>>;

// On plain data, precursors visited one after another read their blocks
// together in groups of kGroup, kTile cycles at a time.
constexpr std::size_t kGroup = 16;
constexpr std::int64_t kTile = 32;

// ValueError for a run without retention times or with a cycle length
// below 1, for a precursor whose slots run past the container, and for a
// plain run whose maps are not aligned to its cycles.
void check_selection_inputs(const SpectraMaps& spectra, const RunGeometry& g,
                            std::span<const PrecursorTuple> precursors, const CandidateContainer& container,
                            const SelectionParameters& params) {
  if (g.rts.empty()) throw ValueError("The run has no retention times to select peak groups on");
  if (g.cycle_length <= 0) throw ValueError(fmt::format("The DIA cycle length must be positive, got {}", g.cycle_length));
  const std::size_t k = params.candidates_per_precursor;
  for (const auto& p : precursors)
    if (static_cast<std::size_t>(p.candidate_start) + k > container.size())
      throw ValueError(fmt::format("Precursor {} owns slots [{}, {}) beyond the {} slots of the candidate container",
                                   p.precursor_index, p.candidate_start, p.candidate_start + k, container.size()));
  check_cycle_alignment(spectra, g);
}

// The block set-up of every precursor, in precursor order, computed on the
// arena's threads.
std::vector<BlockSetup> setup_blocks(tbb::task_arena& arena, std::span<const PrecursorTuple> precursors,
                                     const RunGeometry& g, const GaussianKernel& kernel,
                                     const SelectionParameters& params) {
  const std::size_t n = precursors.size();
  std::vector<BlockSetup> setups(n);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t i = r.begin(); i < r.end(); ++i) setups[i] = setup_block(precursors[i], g, kernel, params);
    });
  });
  return setups;
}

// One convolver per shape of the usable blocks, planned before the
// parallel loop: FFTW's planner must not run inside it.
ConvolverMap plan_convolvers(const std::vector<BlockSetup>& setups, const GaussianKernel& kernel) {
  ConvolverMap convolvers;
  for (const auto& b : setups)
    if (b.usable) {
      auto& slot = convolvers[{b.n_scans, b.n_cycles}];
      if (!slot) slot = std::make_unique<FourierConvolver>(kernel, b.n_scans, b.n_cycles);
    }
  return convolvers;
}

// The queries of a precursor: its isotopes (MS1) and usable fragments, and
// the quadrupole range its fragments are read through.
struct Queries {
  std::vector<float> isotopes;
  std::vector<float> fragments;
  QuadrupoleRange quad;
};

Queries queries_of(const PrecursorTuple& p, const SelectionParameters& params) {
  Queries q;
  const std::size_t n_iso = std::min(params.isotopes_to_use, p.isotope_intensities.size());
  const auto iso64 = construct_isotope_mzs(p.mz, n_iso, p.charge);
  q.isotopes.assign(iso64.begin(), iso64.end());
  q.fragments = usable_fragments(p, params.exclude_shared_ions);
  q.quad = QuadrupoleRange{q.isotopes.empty() ? p.mz : q.isotopes.front(),
                           q.isotopes.empty() ? p.mz : q.isotopes.back()};
  return q;
}

// What the selection of every precursor reads, set up once per call. The
// container is written through it (each precursor its own slots only), also
// from a const SelectionRun.
struct SelectionRun {
  const SpectraMaps& spectra;
  const RunGeometry& g;
  std::span<const PrecursorTuple> precursors;
  CandidateContainer& container;
  const GaussianKernel& kernel;
  const SelectionParameters& params;
  const std::vector<BlockSetup>& setups;  // by precursor
  const ConvolverMap& convolvers;
  // The run's last frame and scan, to which the written positions are clipped.
  std::int64_t last_frame = 0;
  std::int64_t last_scan = 0;
};

// The score map of a precursor's smoothed blocks into `score` (the
// fragment block's scans x cycles): per position the sum over the queries
// of log(smoothed + 1). A run without MS1 has no precursor block; its score
// comes from the fragments alone.
void fill_log_score(const DenseIntensity& frag, const DenseIntensity& prec, const FourierConvolver& convolver,
                    bool has_ms1, std::vector<float>& score) {
  // Smoothing buffers of this thread, kept for its next precursor.
  thread_local std::vector<float> smoothed, smoothed_frag;
  score.assign(static_cast<std::size_t>(frag.n_scan * frag.n_cycle), 0.0f);
  if (has_ms1) smooth(prec, convolver, smoothed, "smooth_precursor", "dense_precursors");
  smooth(frag, convolver, smoothed_frag, "smooth_fragment", "dense_fragments");
  // Plain data has two scan rows of the same values, and smoothing keeps
  // them alike: the logarithms of one row then give the score of both.
  const auto n_cols = static_cast<std::size_t>(frag.n_cycle);
  const bool one_row = frag.n_scan == 2 &&
                       scan_rows_alike(smoothed_frag, static_cast<std::size_t>(frag.n_query), n_cols) &&
                       (!has_ms1 || scan_rows_alike(smoothed, static_cast<std::size_t>(prec.n_query), n_cols));
  const std::size_t n_scored = one_row ? n_cols : score.size();
  add_log_scores(smoothed_frag, static_cast<std::size_t>(frag.n_query), score, n_scored);
  if (has_ms1) add_log_scores(smoothed, static_cast<std::size_t>(prec.n_query), score, n_scored);
  if (one_row) std::copy_n(score.begin(), n_cols, score.begin() + static_cast<std::ptrdiff_t>(n_cols));
}

// fill_log_score for plain-data blocks of which only scan row 0 is filled
// (the row that both rows repeat): the score of row 0, copied to row 1.
void fill_one_row_log_score(const DenseIntensity& frag, const DenseIntensity& prec,
                            const FourierConvolver& convolver, bool has_ms1, std::vector<float>& score) {
  thread_local std::vector<float> smoothed, smoothed_frag;
  const auto n_cols = static_cast<std::size_t>(frag.n_cycle);
  score.assign(2 * n_cols, 0.0f);
  if (has_ms1) smooth(prec, convolver, smoothed, "smooth_precursor", "dense_precursors", true);
  smooth(frag, convolver, smoothed_frag, "smooth_fragment", "dense_fragments", true);
  add_log_scores(smoothed_frag, static_cast<std::size_t>(frag.n_query), score, n_cols);
  if (has_ms1) add_log_scores(smoothed, static_cast<std::size_t>(prec.n_query), score, n_cols);
  std::copy_n(score.begin(), n_cols, score.begin() + static_cast<std::ptrdiff_t>(n_cols));
}

// The candidates of one score map, in block coordinates: its highest
// `candidates_per_precursor` peaks with close ones joined, their limits,
// and which of them are kept once overlapping candidates are joined (all
// of them unless join_close_candidates).
struct Candidates {
  std::vector<Peak> peaks;
  std::vector<PeakLimits> limits;   // by peak
  std::vector<std::uint8_t> kept;   // by peak
};

Candidates pick_candidates(const std::vector<float>& score, std::int64_t n_scans, std::int64_t n_cycles,
                           const SelectionParameters& params) {
  std::vector<Peak> peaks =
      n_scans <= 2 ? find_peaks_1d(std::span<const float>(score).first(static_cast<std::size_t>(n_cycles)), n_cycles)
                   : find_peaks_2d(score, n_scans, n_cycles);
  if (peaks.size() > params.candidates_per_precursor) peaks.resize(params.candidates_per_precursor);
  peaks = join_close_peaks(peaks);

  std::vector<PeakLimits> limits;
  for (const auto& pk : peaks) limits.push_back(symmetric_limits_2d(score, n_scans, n_cycles, pk, params));
  std::vector<std::uint8_t> kept(peaks.size(), 1);
  if (params.join_close_candidates)
    join_overlapping_candidates(limits, kept, params.join_close_candidates_scan_threshold,
                                params.join_close_candidates_cycle_threshold);
  return {std::move(peaks), std::move(limits), std::move(kept)};
}

// Writes the kept candidates of precursor i into its slots, ranked in peak
// order, with their positions moved from the block to the run (scans from
// the block's first scan, cycles to frames from its first frame) and
// clipped to the run.
void write_candidates(const SelectionRun& run, std::size_t i, const Candidates& c) {
  const BlockSetup& b = run.setups[i];
  const PrecursorTuple& p = run.precursors[i];
  CandidateContainer& container = run.container;
  const std::int64_t scan0 = b.scans.start;
  const std::int64_t frame0 = b.frames.start;
  const std::int64_t cl = run.g.cycle_length;
  const std::int64_t last_scan = run.last_scan, last_frame = run.last_frame;
  std::size_t rank = 0;
  for (std::size_t j = 0; j < c.peaks.size(); ++j) {
    if (!c.kept[j]) continue;
    const Peak& peak = c.peaks[j];
    const PeakLimits& limits = c.limits[j];
    const std::size_t slot = p.candidate_start + rank;
    container.precursor_index[slot] = static_cast<std::uint32_t>(p.precursor_index);
    container.rank[slot] = static_cast<std::uint8_t>(rank);
    container.score[slot] = peak.score;
    container.scan_center[slot] = clip(peak.scan + scan0, last_scan);
    container.scan_start[slot] = clip(limits.scan_start + scan0, last_scan);
    container.scan_stop[slot] = clip(limits.scan_stop + scan0, last_scan);
    container.frame_center[slot] = clip(peak.cycle * cl + frame0, last_frame);
    container.frame_start[slot] = clip(limits.cycle_start * cl + frame0, last_frame);
    container.frame_stop[slot] = clip(limits.cycle_stop * cl + frame0, last_frame);
    ++rank;
  }
}

// Scores precursor i's blocks and writes its candidates; blocks smaller
// than the kernel give none. `row0_only`: plain-data blocks of which only
// scan row 0 is filled, smoothed through that row.
void score_blocks(const SelectionRun& run, std::size_t i, const DenseIntensity& frag, const DenseIntensity& prec,
                  bool row0_only = false) {
  const BlockSetup& b = run.setups[i];
  const FourierConvolver& convolver = *run.convolvers.at({b.n_scans, b.n_cycles});
  if (frag.n_scan < run.kernel.height || frag.n_cycle < run.kernel.width) return;
  // The score map of this thread, kept for its next precursor.
  thread_local std::vector<float> score;
  if (row0_only)
    fill_one_row_log_score(frag, prec, convolver, run.g.has_ms1, score);
  else
    fill_log_score(frag, prec, convolver, run.g.has_ms1, score);
  write_candidates(run, i, pick_candidates(score, frag.n_scan, frag.n_cycle, run.params));
}

// score_blocks for plain-data blocks of which only scan row 0 is filled:
// through that row where the block's convolver can, else with row 1 filled.
void score_plain_blocks(const SelectionRun& run, std::size_t i, DenseIntensity& frag, DenseIntensity& prec) {
  const BlockSetup& b = run.setups[i];
  if (run.convolvers.at({b.n_scans, b.n_cycles})->convolves_one_row()) {
    score_blocks(run, i, frag, prec, true);
    return;
  }
  copy_scan_row(frag);
  if (run.g.has_ms1) copy_scan_row(prec);
  score_blocks(run, i, frag, prec);
}

// Ion-mobility data: each precursor reads its own blocks.
void select_one(const SelectionRun& run, std::size_t i) {
  const BlockSetup& b = run.setups[i];
  if (!b.usable) return;
  const Queries q = queries_of(run.precursors[i], run.params);
  const DenseIntensity frag = get_tims_dense_intensity(run.spectra, run.g, b.frames, q.fragments,
                                                       run.params.fragment_mz_tolerance, q.quad, b.scans);
  DenseIntensity prec;
  if (run.g.has_ms1)
    prec = get_tims_dense_intensity(run.spectra, run.g, b.frames, q.isotopes, run.params.precursor_mz_tolerance,
                                    QuadrupoleRange{}, b.scans);
  score_blocks(run, i, frag, prec);
}

// One usable precursor of a plain-data group, with its blocks, the maps and
// m/z ranges they are read from, and its block's first cycle.
struct GroupMember {
  std::size_t i = 0;
  DenseIntensity frag, prec;
  std::vector<std::int64_t> frag_maps, prec_maps;
  std::vector<float> frag_ranges, prec_ranges;
  std::int64_t c0 = 0;
};

// The usable members of a group with their blocks emptied, and the cycles
// [first_cycle, end_cycle) that their blocks span together.
struct GroupBlocks {
  std::span<GroupMember> members;
  std::int64_t first_cycle = std::numeric_limits<std::int64_t>::max();
  std::int64_t end_cycle = std::numeric_limits<std::int64_t>::min();
};

// Empties the blocks of the usable precursors among `members` into the
// front of `slots`, in member order.
GroupBlocks reset_group_blocks(const SelectionRun& run, std::span<const std::size_t> members,
                               std::span<GroupMember> slots) {
  const RunGeometry& g = run.g;
  GroupBlocks out;
  std::size_t used = 0;
  for (const std::size_t i : members) {
    const BlockSetup& b = run.setups[i];
    if (!b.usable) continue;
    const Queries q = queries_of(run.precursors[i], run.params);
    GroupMember& m = slots[used++];
    m.i = i;
    reset_intensity_block(g, b.frames, q.fragments.size(), q.quad, m.frag_maps, m.frag);
    m.frag_ranges = mass_ranges(q.fragments, run.params.fragment_mz_tolerance);
    if (g.has_ms1) {
      reset_intensity_block(g, b.frames, q.isotopes.size(), QuadrupoleRange{}, m.prec_maps, m.prec);
      m.prec_ranges = mass_ranges(q.isotopes, run.params.precursor_mz_tolerance);
    } else {
      m.prec = DenseIntensity{};
    }
    m.c0 = floor_div(b.frames.start, g.cycle_length);
    out.first_cycle = std::min(out.first_cycle, m.c0);
    out.end_cycle = std::max(out.end_cycle, m.c0 + m.frag.n_cycle);
  }
  out.members = slots.first(used);
  return out;
}

// Adds the spectra of the group's cycles to its members' blocks, kTile
// cycles at a time for every member before the next tile.
void read_group_blocks(const SelectionRun& run, const SpectrumIndex& index, const GroupBlocks& blocks) {
  for (std::int64_t t = blocks.first_cycle; t < blocks.end_cycle; t += kTile)
    for (auto& m : blocks.members) {
      index.add_spectra(run.spectra, m.frag_maps, m.frag_ranges, m.c0, t, t + kTile, m.frag);
      if (run.g.has_ms1) index.add_spectra(run.spectra, m.prec_maps, m.prec_ranges, m.c0, t, t + kTile, m.prec);
    }
}

// Plain data: a group of precursors that are visited one after another
// reads its blocks together, a few cycles at a time, so that the spectra
// of those cycles are read from cache by every precursor of the group
// rather than once per precursor from memory. The blocks hold the values
// that reading each block on its own gives.
void select_group(const SelectionRun& run, const SpectrumIndex& index, std::span<const std::size_t> members) {
  // The members' blocks of this thread, kept for its next group: a
  // whole-gradient block is a few hundred kilobytes, which fresh
  // allocations would take from the system and zero page by page.
  thread_local std::vector<GroupMember> pool;
  if (pool.size() < members.size()) pool.resize(members.size());
  const GroupBlocks blocks = reset_group_blocks(run, members, std::span<GroupMember>(pool.data(), members.size()));
  read_group_blocks(run, index, blocks);
  for (auto& m : blocks.members) score_plain_blocks(run, m.i, m.frag, m.prec);
}

// Selects every precursor on the arena's threads, visiting them in `order`:
// one at a time on ion-mobility data, in groups of kGroup consecutive ones
// on plain data.
void select_all(tbb::task_arena& arena, const SelectionRun& run, const SpectrumIndex& index,
                const std::vector<std::size_t>& order) {
  const std::size_t n = order.size();
  arena.execute([&] {
    if (run.g.has_mobility) {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i < r.end(); ++i) select_one(run, order[i]);
      });
    } else {
      const std::size_t n_groups = (n + kGroup - 1) / kGroup;
      tbb::parallel_for(std::size_t{0}, n_groups, [&](std::size_t gi) {
        const std::size_t first = gi * kGroup;
        select_group(run, index, std::span<const std::size_t>(order).subspan(first, std::min(kGroup, n - first)));
      });
    }
  });
}

}  // namespace

void parallel_select(const SpectraMaps& spectra, const RunGeometry& g,
                     std::span<const PrecursorTuple> precursors, CandidateContainer& container,
                     const GaussianKernel& kernel, const SelectionParameters& params, int n_threads,
                     const SpectrumIndex* shared_index) {
  check_selection_inputs(spectra, g, precursors, container, params);
  tbb::task_arena arena(std::max(n_threads, 1));
  const std::vector<BlockSetup> setups = setup_blocks(arena, precursors, g, kernel, params);
  const ConvolverMap convolvers = plan_convolvers(setups, kernel);
  const SelectionRun run{spectra,
                         g,
                         precursors,
                         container,
                         kernel,
                         params,
                         setups,
                         convolvers,
                         static_cast<std::int64_t>(g.rts.size()) - 1,
                         static_cast<std::int64_t>(g.mobilities.size()) - 1};

  // Plain runs read their blocks through a spectrum index: the caller's, or
  // one of this call's own.
  SpectrumIndex own_index;
  if (!g.has_mobility && !shared_index) own_index = SpectrumIndex(spectra, n_threads);
  const SpectrumIndex& index = shared_index ? *shared_index : own_index;

  // Precursors are visited window by window and, within a window, by
  // library retention time: neighbouring iterations then read the same
  // spectra map, and the same spectra of it. Every precursor writes only its
  // own slots, so the order does not change the result.
  const std::vector<std::size_t> order = visiting_order(precursors, g, params);
  select_all(arena, run, index, order);
}

}  // namespace karvost::peptide_search
