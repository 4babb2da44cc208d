#pragma once
// The members a DIA run offers the search.
//
// The search does not read spectra one by one: it takes a run as the
// geometry of its DIA cycle and one `SpectraMapArrays` tuple per spectra map,
// and runs its own kernels over them. Every per-map array below has one row
// per spectra map, in one order: the window table sorted by ascending
// `first_rt` (ties by window index).
//
// Frame and scan axes: `rts` is indexed by frame number and `mobilities` by
// mobility scan number, so that `rts[frame]` and `mobilities[scan]` are the
// time and 1/K0 of that frame and scan; `cycle` is (cycles, positions per
// cycle, scans, 2).
#include <cstdint>
#include <string>

#include "foundation/array.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/run.h"

namespace karvost::readers {

class DIARun {
 public:
  virtual ~DIARun() = default;

  virtual const std::string& name() const = 0;
  // Run attributes; the search reads "ms1_resolution" and "ms2_resolution".
  virtual const vyx::RunAttrs& attrs() const = 0;

  // (cycles, positions per cycle, scans, 2): the (lower, upper) isolation
  // bounds of every position and scan, -1 at MS1 positions.
  virtual const NDArray<float>& cycle() const = 0;
  virtual std::int64_t cycle_length() const = 0;
  // Retention time of every frame (ion-mobility runs, frame 0 being the
  // zeroth frame) or of every spectrum (other runs), ascending, seconds.
  virtual SharedArray<float> rts() const = 0;
  virtual float start_rt() const = 0;
  virtual float end_rt() const = 0;
  // 1/K0 of every scan, descending; [1e-06, 0.0] without ion mobility.
  virtual const SharedArray<float>& mobilities() const = 0;
  virtual std::int64_t zeroth_frame() const = 0;
  virtual std::int64_t precursor_cycle_max_index() const = 0;
  virtual std::int64_t scan_max_index() const = 0;
  virtual bool has_mobility() const = 0;
  virtual bool has_ms1() const = 0;

  // n x 2: lower and upper isolation bound per map, NaN for MS1 maps.
  virtual const NDArray<float>& mz_ranges() const = 0;
  virtual const SharedArray<std::int64_t>& window_precursor_indices() const = 0;
  virtual const SharedArray<std::int64_t>& window_indices() const = 0;
  virtual const SharedArray<std::int32_t>& scan_indices() const = 0;

  // One (rts, mzs, ints, last_indices) tuple per spectra map in the run's
  // map order, the arrays themselves (no copies).
  virtual vyx::SpectraMaps get_kernel_arrays() const = 0;
};

}  // namespace karvost::readers
