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
#include <utility>
#include <vector>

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

// A directly opened run without ion mobility over its parser run `RunBase`
// (the Thermo, the mzML and the SCIEX run): the `DIARun` answers come from the
// geometry of `flat_run_geometry`, which the final class computes with
// `init_geometry` once its parser run is built.
template <typename RunBase>
class FlatDirectDIARun : public RunBase, public DirectDIARun {
 public:
  vyx::Run& as_run() override { return *this; }
  const vyx::Run& as_run() const override { return *this; }
  const std::string& name() const override { return vyx::Run::name(); }
  const vyx::RunAttrs& attrs() const noexcept override { return vyx::Run::attrs(); }

  const NDArray<float>& cycle() const override { return geometry_.cycle; }
  std::int64_t cycle_length() const override { return geometry_.cycle_length; }
  SharedArray<float> rts() const override { return RunBase::rts(); }
  float start_rt() const override { return geometry_.start_rt; }
  float end_rt() const override { return geometry_.end_rt; }
  const SharedArray<float>& mobilities() const override { return geometry_.mobilities; }
  std::int64_t zeroth_frame() const override { return geometry_.zeroth_frame; }
  std::int64_t precursor_cycle_max_index() const override { return geometry_.precursor_cycle_max_index; }
  std::int64_t scan_max_index() const override { return geometry_.scan_max_index; }
  std::int64_t frame_max_index() const override { return frame_max_index_; }
  bool has_mobility() const override { return geometry_.has_mobility; }
  bool has_ms1() const override { return geometry_.has_ms1; }
  const NDArray<float>& mz_ranges() const override { return geometry_.mz_ranges; }
  const SharedArray<std::int64_t>& window_precursor_indices() const override {
    return geometry_.window_precursor_indices;
  }
  const SharedArray<std::int64_t>& window_indices() const override { return geometry_.window_indices; }
  const SharedArray<std::int32_t>& scan_indices() const override { return geometry_.scan_indices; }
  const std::vector<std::int64_t>& window_order() const override { return window_order_; }
  // TypeError unless every map is canonical (mode "auto" makes maps of more
  // than 4096 spectra sparse).
  vyx::SpectraMaps get_kernel_arrays() const override { return canonical_kernel_arrays(*this); }

 protected:
  // Builds the parser run from the arguments of one of its constructors.
  template <typename... Args>
  explicit FlatDirectDIARun(Args&&... args) : RunBase(std::forward<Args>(args)...) {}

  // The geometry from the run's window table and retention times (no peaks
  // are read), for a run of `n_spectra` spectra.
  void init_geometry(std::int64_t n_spectra) {
    geometry_ = flat_run_geometry(RunBase::window_table(), RunBase::rts(), n_spectra, window_order_);
    frame_max_index_ = n_spectra - 1;
  }

  // The same from another window table (a run whose own table lacks
  // first_rt) and the given retention times, which may be empty: start and
  // end then stay 0 until `set_rt_bounds`.
  void init_geometry(const vyx::WindowTable& window_table, const SharedArray<float>& rts,
                     std::int64_t n_spectra) {
    geometry_ = flat_run_geometry(window_table, rts, n_spectra, window_order_);
    frame_max_index_ = n_spectra - 1;
  }

  void set_rt_bounds(float start_rt, float end_rt) {
    geometry_.start_rt = start_rt;
    geometry_.end_rt = end_rt;
  }

 private:
  DIAGeometry geometry_;
  std::vector<std::int64_t> window_order_;
  std::int64_t frame_max_index_ = 0;
};

}  // namespace karvost::readers
