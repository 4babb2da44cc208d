#pragma once
// The kernel arrays of a run: one (rts, mzs, ints, last_indices) tuple per
// spectra map, as the search kernels take them.
#include <string>
#include <vector>

#include "vyx/layouts/canonical_spectra_map.h"

namespace karvost::readers {

// The arrays of every map, in the given order, sharing their storage (for a
// stored run, views of the container file). Every map must be a
// `CanonicalSpectraMap`: TypeError "Spectra map {i} ('{name}') of run
// '{run}' is a {class}; kernel arrays need canonical spectra maps"
// otherwise; a missing map is a ValueError.
vyx::SpectraMaps get_kernel_arrays(const std::vector<vyx::SpectraMapPtr>& maps, const std::string& run);

}  // namespace karvost::readers
