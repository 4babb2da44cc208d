/*
 * Describes a run without ion mobility in the cycle geometry the search expects, and collects the
 * kernel arrays of a run's spectra maps. The geometry treats the windows, sorted by first
 * retention time, as the positions of one cycle with a single scan.
 */
#include "readers/load_dia_run_base.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "vyx/layouts/canonical_spectra_map.h"

namespace karvost::readers {

DIAGeometry flat_run_geometry(const vyx::WindowTable& window_table, const SharedArray<float>& rts,
                              std::int64_t n_spectra, std::vector<std::int64_t>& window_order) {
  std::size_t n = window_table.n_rows();
  std::vector<double> first_rt = window_table.numeric("first_rt");
  std::vector<double> lower = window_table.numeric("precursor_lower_mz");
  std::vector<double> upper = window_table.numeric("precursor_upper_mz");

  window_order.resize(n);
  std::iota(window_order.begin(), window_order.end(), std::int64_t{0});
  // Sorts row numbers, not the columns, so the caller can apply the same order to other per-map
  // data. First times 0.5, 0.1, 0.3 give window_order 1, 2, 0; stability keeps ties in table
  // order.
  std::stable_sort(window_order.begin(), window_order.end(), [&](std::int64_t a, std::int64_t b) {
    return first_rt[static_cast<std::size_t>(a)] < first_rt[static_cast<std::size_t>(b)];
  });

  DIAGeometry g;
  g.is_tims = false;
  std::vector<float> ranges(2 * n), cycle(2 * n);
  std::vector<std::int64_t> precursor_indices(n), window_indices(n);
  for (std::size_t k = 0; k < n; ++k) {
    auto w = static_cast<std::size_t>(window_order[k]);
    ranges[2 * k] = static_cast<float>(lower[w]);
    ranges[2 * k + 1] = static_cast<float>(upper[w]);
    // mz_ranges keeps NaN for a window without isolation bounds, while cycle needs -1 there, so
    // the two arrays cannot share one buffer.
    cycle[2 * k] = std::isnan(ranges[2 * k]) ? -1.0f : ranges[2 * k];
    cycle[2 * k + 1] = std::isnan(ranges[2 * k + 1]) ? -1.0f : ranges[2 * k + 1];
    // The precursor index is the row in the unsorted table, the window index the position after
    // sorting.
    precursor_indices[k] = window_order[k];
    window_indices[k] = static_cast<std::int64_t>(k);
  }
  auto rows = static_cast<std::int64_t>(n);
  g.mz_ranges = NDArray<float>(std::move(ranges), {rows, 2});
  g.cycle = NDArray<float>(std::move(cycle), {1, rows, 1, 2});
  g.window_precursor_indices = SharedArray<std::int64_t>(std::move(precursor_indices));
  g.window_indices = SharedArray<std::int64_t>(std::move(window_indices));
  g.scan_indices = SharedArray<std::int32_t>({0, 1});
  g.has_mobility = false;
  g.zeroth_frame = 0;
  g.mobilities = SharedArray<float>({1e-06f, 0.0f});
  g.cycle_length = rows;
  g.scan_max_index = 1;
  g.rts = rts;
  // Integer division drops an incomplete last cycle: 1003 spectra over 10 windows give 100. The
  // test avoids dividing by zero for an empty table.
  g.precursor_cycle_max_index = rows > 0 ? n_spectra / rows : 0;
  // Only the earliest window is checked, so an MS1 window counts here when it sorts first. Testing
  // n first keeps an empty table from being indexed.
  g.has_ms1 = n > 0 && std::isnan(g.mz_ranges(0, 0));
  if (!rts.empty()) {
    g.start_rt = rts.front();
    g.end_rt = rts.back();
  }
  return g;
}

// Tuples follow the run's own index order; window_order plays no part here.
vyx::SpectraMaps canonical_kernel_arrays(const vyx::Run& run) {
  vyx::SpectraMaps out;
  out.reserve(run.length());
  for (std::size_t i = 0; i < run.length(); ++i) {
    // The map pointer ends with each pass, so a tuple must keep its arrays alive by itself.
    auto map = run.fetch_no_cache(static_cast<std::int64_t>(i));
    const auto* canonical = dynamic_cast<const vyx::CanonicalSpectraMap*>(map.get());
    if (!canonical)
      throw TypeError(fmt::format("spectra map {} of run '{}' is a {}, not a CanonicalSpectraMap; "
                                  "kernel arrays need the canonical layout",
                                  i, run.name(), map->class_name()));
    out.push_back(canonical->kernel_arrays());
  }
  return out;
}

}  // namespace karvost::readers
