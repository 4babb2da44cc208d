#pragma once
// Runs opened straight from their vendor file, without conversion, as DIA
// runs: the parser run of their kind plus the cycle geometry of the `DIARun`
// protocol, computed at construction from the run's window table (no peak
// data is read for it). Instrument detection and the desktop window's input
// list use them for the run's description (condition, replicate, the
// attribute "instrument_model"); the search reads converted runs instead.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "readers/dia_run.h"
#include "readers/vyx_dia_run.h"
#include "vyx/layouts/run.h"

namespace karvost::readers {

// A directly opened run: a `DIARun` that is also a parser run.
class DirectDIARun : public DIARun {
 public:
  virtual vyx::Run& as_run() = 0;
  virtual const vyx::Run& as_run() const = 0;
  // Position of the last spectrum (or frame) that the run holds.
  virtual std::int64_t frame_max_index() const = 0;
  // The window order of the per-map arrays: window indices sorted by
  // ascending first_rt.
  virtual const std::vector<std::int64_t>& window_order() const = 0;
};

// The geometry of a run without ion mobility, from its window table and its
// spectrum count: windows ordered by ascending `first_rt` (ties by window
// index), `mz_ranges` from the precursor bounds, `cycle` (1, n, 1, 2) with
// -1 for MS1 windows, start and end from the run's retention times.
DIAGeometry flat_run_geometry(const vyx::WindowTable& window_table, const SharedArray<float>& rts,
                              std::int64_t n_spectra, std::vector<std::int64_t>& window_order);

// Kernel arrays of a run whose maps are all canonical; TypeError naming the
// layout otherwise.
vyx::SpectraMaps canonical_kernel_arrays(const vyx::Run& run);

}  // namespace karvost::readers
