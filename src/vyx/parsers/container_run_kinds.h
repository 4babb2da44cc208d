#pragma once
// How a parsed run tells the container which layout stores it.
//
// `VYXExperiment::append` chooses the run layout by the run's kind: a run
// class that derives from `RawLayoutRun` (the Thermo and mzML runs) is
// stored in the ".raw" layout, one map group per spectra map; one that
// derives from `TimsLayoutRun` (the Bruker timsTOF run) in the ".d" layout,
// whose many small maps share the datasets of chunk groups, together with
// the run's quadrupole cycle and its frame and scan axes. Any other run is
// refused with "Unsupported run type".
//
//   class ThermoRun : public Run, public RawLayoutRun { ... };
//   class TimsRun : public Run, public TimsLayoutRun { ... };
#include <cstdint>

#include "foundation/array.h"

namespace karvost::vyx {

// A run stored in the ".raw" layout.
class RawLayoutRun {
 public:
  virtual ~RawLayoutRun() = default;
};

// A run stored in the ".d" layout.
class TimsLayoutRun {
 public:
  virtual ~TimsLayoutRun() = default;
  // The quadrupole cycle: 64-bit floats of shape (subcycles, frames per
  // subcycle, mobility scans, 2) holding each scan's isolation (lower,
  // upper) bounds, (-1, -1) on the scans of an MS1 frame and (0, 0) on scans
  // outside every window.
  virtual NDArray<double> quad_cycle() const = 0;
  // Retention time in seconds of every frame, indexed by frame number: the
  // zeroth frame (0.0) first, then frames 1, 2, ... whether or not they hold
  // any peak.
  virtual SharedArray<float> frame_rts() const = 0;
  // 1/K0 of every mobility scan, indexed by scan number (descending).
  virtual SharedArray<float> scan_mobilities() const = 0;
};

}  // namespace karvost::vyx
