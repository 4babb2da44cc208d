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
