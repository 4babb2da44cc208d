/*
 * Turns a run's loaded spectra maps into the tuples the search kernels read, stopping with an
 * error at the first map that is missing or not canonical, so the caller gets a full list or none.
 */
#include "readers/kernel_arrays.h"

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::readers {

vyx::SpectraMaps get_kernel_arrays(const std::vector<vyx::SpectraMapPtr>& maps, const std::string& run) {
  vyx::SpectraMaps out;
  out.reserve(maps.size());
  for (std::size_t i = 0; i < maps.size(); ++i) {
    if (!maps[i]) throw ValueError(fmt::format("Spectra map {} of run '{}' is not loaded", i, run));
    const auto* canonical = dynamic_cast<const vyx::CanonicalSpectraMap*>(maps[i].get());
    if (!canonical)
      throw TypeError(fmt::format("Spectra map {} ('{}') of run '{}' is a {}; kernel arrays need canonical "
                                  "spectra maps",
                                  i, maps[i]->name().value_or(""), run, maps[i]->class_name()));
    // Tuple i belongs to map i, since a bad map throws instead of being skipped.
    out.push_back(canonical->kernel_arrays());
  }
  return out;
}

}  // namespace karvost::readers
