#pragma once
// Dense XIC blocks: for a list of query m/z values, the highest peak inside
// each query's ppm range in every spectrum of a block of DIA cycles, for
// every isolation window that transmits the precursor and, on ion-mobility
// data, for every mobility scan.
//
//   RunGeometry geometry = run_geometry(run);        // views of the run's arrays
//   auto spectra = run.get_kernel_arrays();
//   DenseXicStack stack = get_dense(spectra, geometry, {c0 * n, c1 * n, 1},
//                                   fragment_mzs, 15.0f, {lower, upper});
//   float height = stack(0, query, window, scan, cycle);
//
// The kernels are plain functions over read-only arrays that allocate only
// their results, so any number of threads may call them at once on the same
// run.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/constants.h"

namespace karvost::readers {
class DIARun;
}

namespace karvost::peptide_search {

using foundation::SpectraMaps;

// The geometry of a run that the kernels read, as spans of the run view's
// arrays (the view must outlive it).
struct RunGeometry {
  bool has_ms1 = false;
  bool has_mobility = false;
  std::span<const float> mz_ranges;                      // n windows x 2, NaN rows for MS1
  std::span<const std::int64_t> window_precursor_indices;  // per window-table row
  std::span<const std::int64_t> window_indices;            // per window-table row
  std::span<const std::int32_t> scan_indices;              // per window-table row
  std::int64_t cycle_length = 0;  // spectra (plain) or frames (ion mobility) per cycle
  std::span<const float> rts;     // per frame (ion mobility) or spectrum (plain), ascending
  std::span<const float> mobilities;  // per scan, descending
  std::int64_t zeroth_frame = 0;

  std::size_t n_windows() const noexcept { return window_indices.size(); }
};

RunGeometry run_geometry(const readers::DIARun& run);

// [start, stop) with a step, as the kernels take frame and scan limits.
struct Limits {
  std::int64_t start = 0;
  std::int64_t stop = 0;
  std::int64_t step = 1;
};

// Lower and upper m/z transmitted by the quadrupole. A negative lower bound
// (the default (-1, -1)) marks an MS1 query.
struct QuadrupoleRange {
  float lower = -1.0f;
  float upper = -1.0f;
  bool is_ms1() const noexcept { return !(lower >= 0.0f); }
};

// (layer, query, window, scan, cycle) float32. Layer 0: intensity of the
// highest peak in range, layer 1: its m/z; both 0 where no peak lies in
// range. On plain data the scan axis has length 2 and both rows are the one
// stored row (`broadcast_scan`): read it through operator() or row().
struct DenseXicStack {
  std::int64_t n_query = 0;
  std::int64_t n_window = 0;
  std::int64_t n_scan = 0;
  std::int64_t n_cycle = 0;
  bool broadcast_scan = false;
  // (2, query, window, stored scans, cycle), stored scans 1 when broadcast.
  std::vector<float> values;
  // Names the window axis: plain data the cycle positions (`window_indices`)
  // of the selected windows; ion-mobility data the window-group numbers.
  std::vector<std::int64_t> window_numbers;

  std::int64_t stored_scans() const noexcept { return broadcast_scan ? 1 : n_scan; }
  std::size_t offset(std::int64_t layer, std::int64_t query, std::int64_t window,
                     std::int64_t scan) const noexcept {
    const std::int64_t s = broadcast_scan ? 0 : scan;
    return static_cast<std::size_t>(
        (((layer * n_query + query) * n_window + window) * stored_scans() + s) * n_cycle);
  }
  // The n_cycle values of one (layer, query, window, scan).
  const float* row(std::int64_t layer, std::int64_t query, std::int64_t window,
                   std::int64_t scan) const noexcept {
    return values.data() + offset(layer, query, window, scan);
  }
  float operator()(std::int64_t layer, std::int64_t query, std::int64_t window, std::int64_t scan,
                   std::int64_t cycle) const noexcept {
    return values[offset(layer, query, window, scan) + static_cast<std::size_t>(cycle)];
  }
  std::vector<std::int64_t> shape() const { return {2, n_query, n_window, n_scan, n_cycle}; }
};

// Intensity-only form (1, query, scan, cycle): layer 0 summed over the window
// axis. Stored in full (both scan rows on plain data).
struct DenseIntensity {
  std::int64_t n_query = 0;
  std::int64_t n_scan = 0;
  std::int64_t n_cycle = 0;
  std::vector<float> values;  // (query, scan, cycle)
  std::vector<std::int64_t> window_numbers;

  float operator()(std::int64_t query, std::int64_t scan, std::int64_t cycle) const noexcept {
    return values[static_cast<std::size_t>((query * n_scan + scan) * n_cycle + cycle)];
  }
  std::vector<std::int64_t> shape() const { return {1, n_query, n_scan, n_cycle}; }
};

// A coarse m/z index over every spectrum of a run's spectra maps: each
// spectrum's m/z span cut into equal buckets (one per peak), and per bucket
// the first peak that falls into it or later. A look-up jumps to its bucket
// and walks the few peaks left, which costs a constant number of steps per
// range instead of a bisection, and gives exactly the peaks a bisection
// gives: the bucket of an m/z never decreases as the m/z grows. (Half as
// many buckets made the walk from the bucket's start, with its unforeseeable
// branch, the largest cost of selection on whole-gradient blocks.)
class SpectrumIndex {
 public:
  SpectrumIndex() = default;
  SpectrumIndex(const SpectraMaps& spectra, int n_threads);

  // For every range r of `ranges` ((lower, upper) pairs) with a peak in
  // spectrum `k` of map `map` (lower <= m/z <= upper): adds the intensity of
  // the highest such peak (first of equal maxima) to out[r x stride].
  void highest_peaks(const SpectraMaps& spectra, std::size_t map, std::size_t k, std::span<const float> ranges,
                     float* out, std::size_t stride) const noexcept;
  // Adds to scan row 0 of `block` (whose cycle 0 is cycle c0) the highest
  // peaks of `ranges` in the spectra of cycles [k_begin, k_end) of `maps`,
  // map by map. Filling a block in several calls over consecutive cycle
  // ranges gives the values of one call over all of them.
  void add_spectra(const SpectraMaps& spectra, std::span<const std::int64_t> maps, std::span<const float> ranges,
                   std::int64_t c0, std::int64_t k_begin, std::int64_t k_end, DenseIntensity& block) const;

 private:
  struct Spectrum {
    float low = 0.0f;  // m/z of the first peak
    float scale = 0.0f;  // buckets per m/z
    std::uint32_t n_buckets = 0;
    std::size_t first_bucket = 0;  // position of bucket 0 in starts_
  };
  std::vector<std::vector<Spectrum>> spectra_;  // per map, per spectrum
  // Per map, per bucket: the first peak at or after the bucket, counted from
  // the spectrum's first peak.
  std::vector<std::vector<std::uint32_t>> starts_;
};

// The empty intensity-only block (plain data: 2 identical scan rows) of
// get_dense_intensity for n_query queries: its shape and window numbers,
// all values 0; `maps` receives the spectra maps it reads, in order.
// ValueError "No MS1 spectra" for an MS1 query on a run without MS1.
DenseIntensity dense_intensity_block(const RunGeometry& geometry, const Limits& frame_limits, std::size_t n_query,
                                     const QuadrupoleRange& quadrupole, std::vector<std::int64_t>& maps);
// The same block in `out`, whose buffers are reused: scan row 0 of every
// query is 0, row 1 is left as it was for copy_scan_row to fill.
void reset_intensity_block(const RunGeometry& geometry, const Limits& frame_limits, std::size_t n_query,
                           const QuadrupoleRange& quadrupole, std::vector<std::int64_t>& maps, DenseIntensity& out);
// Copies scan row 0 of every query of a plain-data block to row 1.
void copy_scan_row(DenseIntensity& block);

// get_dense_intensity on plain data (no ion mobility) through an index of
// the same spectra: the same values.
DenseIntensity get_dense_intensity_indexed(const SpectraMaps& spectra, const SpectrumIndex& index,
                                           const RunGeometry& geometry, const Limits& frame_limits,
                                           std::span<const float> query_mzs, float ppm,
                                           const QuadrupoleRange& quadrupole);

// Each m/z times (1 - ppm / 1e6) and (1 + ppm / 1e6), as float32 (n x 2).
std::vector<float> mass_ranges(std::span<const float> mzs, float ppm);
// Per row of `ranges` (n x 2): upper >= lower and lower <= upper, inclusive.
std::vector<std::uint8_t> get_overlaps(std::span<const float> ranges, float lower, float upper);

// Plain data: (2, query, maps, end_cycle - start_cycle), spectrum k of a map
// being cycle k. `maps` are positions in `spectra`.
std::vector<float> get_xics(const SpectraMaps& spectra, std::span<const float> query_ranges,
                            std::int64_t start_cycle, std::int64_t end_cycle,
                            std::span<const std::int64_t> maps);

// Ion-mobility data: (2, query, n_columns, n_cycles); map i goes to column
// columns[i]; the spectra read are those with start_rt <= rt < end_rt
// (end_rt infinite: to the end of the map).
std::vector<float> get_tims_xics(const SpectraMaps& spectra, std::span<const float> query_ranges,
                                 float start_rt, float end_rt, std::int64_t n_cycles,
                                 std::int64_t n_columns, std::span<const std::int64_t> maps,
                                 std::span<const std::int64_t> columns);

// ValueError "No MS1 spectra" for an MS1 query on a run without MS1.
DenseXicStack get_dense(const SpectraMaps& spectra, const RunGeometry& geometry,
                        const Limits& frame_limits, std::span<const float> query_mzs, float ppm,
                        const QuadrupoleRange& quadrupole);
DenseXicStack get_tims_dense(const SpectraMaps& spectra, const RunGeometry& geometry,
                             const Limits& frame_limits, std::span<const float> query_mzs,
                             float ppm, const QuadrupoleRange& quadrupole,
                             const Limits& scan_limits);
DenseIntensity get_dense_intensity(const SpectraMaps& spectra, const RunGeometry& geometry,
                                   const Limits& frame_limits, std::span<const float> query_mzs,
                                   float ppm, const QuadrupoleRange& quadrupole);
DenseIntensity get_tims_dense_intensity(const SpectraMaps& spectra, const RunGeometry& geometry,
                                        const Limits& frame_limits,
                                        std::span<const float> query_mzs, float ppm,
                                        const QuadrupoleRange& quadrupole,
                                        const Limits& scan_limits);

// (2, query, 1, scan, cycle): intensities summed over the window axis; m/z
// summed and divided by (windows with m/z > 0) + EPSILON. The window
// numbers of the result are empty.
DenseXicStack aggregate_dense_precursors(const DenseXicStack& stack);

// Plain data reads cycle k as the k-th spectrum of every map, which holds
// only when every map has one spectrum per cycle, in cycle order. Checks
// that the spectra, read cycle by cycle and position by position, come in
// time order (a map may end one cycle early); ValueError naming the first
// map whose spectrum falls out of place.
// Ion-mobility runs are located by retention time and need no check.
void check_cycle_alignment(const SpectraMaps& spectra, const RunGeometry& geometry);

}  // namespace karvost::peptide_search
