/*
 * Construction does all the work: it generates the run, moves its peak arrays into the spectra
 * maps, derives the isolation bounds and the geometry from those maps, then turns each peptide
 * into one row of the library columns. The fragment columns are flat and shared by all precursors,
 * and two offset columns cut them into slices. A const accessor then bundles the columns for
 * selection. Both random seeds are fixed, so each construction asks for the same data.
 */
#pragma once
// The in-memory synthetic run of the search benchmarks: 2,000 cycles x 40
// windows with 100,000 precursors (half of them planted), as the kernels see
// it (spectra maps, run geometry, the cycle's isolation bounds) and as a
// library batch holds it (the 12 most intense fragments of each precursor,
// library RT within 5 s of the apex).
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "foundation/random.h"
#include "peptide_search/selection.h"
#include "run_writers/synthetic_dia_run.h"

namespace karvost::peptide_search {

struct SyntheticSearchRun {
  // Its maps give up their peak arrays during construction, so read peaks from spectra; the
  // peptides stay intact.
  testing::SyntheticRun run;
  SpectraMaps spectra;
  std::vector<float> mz_ranges;
  std::vector<std::int64_t> wpi, wi;
  std::vector<std::int32_t> scans{0, 1};
  std::vector<float> rts;
  std::vector<float> mobilities{1e-6f, 0.0f};
  std::vector<float> cycle;  // (1, positions, 1, 2)
  RunGeometry geometry;
  // Library columns.
  std::vector<std::int64_t> precursor_index;
  std::vector<std::int32_t> charge;
  std::vector<float> rt, mz, isotopes;
  // Half-open slices [start, stop) of ids, cardinality, fragment_mzs and fragment_ints, which must
  // grow in step.
  std::vector<std::int64_t> start, stop;
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> cardinality;
  std::vector<float> fragment_mzs, fragment_ints;

  SyntheticSearchRun() {
    testing::SyntheticRunSpec spec;
    spec.n_cycles = 2000;
    spec.n_windows = 40;
    spec.window_width = 15.0;
    spec.n_peptides = 50000;
    spec.n_absent = 50000;
    spec.seed = 42;
    run = testing::make_synthetic_run(spec);
    for (auto& m : run.maps) {
      spectra.push_back({SharedArray<float>(std::move(m.rts)), SharedArray<float>(std::move(m.mzs)),
                         SharedArray<float>(std::move(m.ints)), SharedArray<std::int64_t>(std::move(m.last_indices))});
      const bool ms1 = m.level == 1;
      const float nan = std::numeric_limits<float>::quiet_NaN();
      // MS1 maps have no isolation window: their bounds are NaN here but -1 in cycle, so a test
      // for MS1 must suit the array it reads.
      mz_ranges.push_back(ms1 ? nan : static_cast<float>(m.lower_mz));
      mz_ranges.push_back(ms1 ? nan : static_cast<float>(m.upper_mz));
      cycle.push_back(ms1 ? -1.0f : static_cast<float>(m.lower_mz));
      cycle.push_back(ms1 ? -1.0f : static_cast<float>(m.upper_mz));
      // The size is read before the append, so the maps are numbered 0, 1, 2 and so on.
      wpi.push_back(static_cast<std::int64_t>(wpi.size()));
      wi.push_back(static_cast<std::int64_t>(wi.size()));
      // Taken from spectra because m.rts has already been moved from.
      rts.insert(rts.end(), spectra.back().rts.begin(), spectra.back().rts.end());
    }
    // The times were appended map by map; sorting interleaves them into acquisition order, and
    // must come before geometry.rts is set.
    std::sort(rts.begin(), rts.end());
    geometry.has_ms1 = true;
    geometry.mz_ranges = mz_ranges;
    geometry.window_precursor_indices = wpi;
    geometry.window_indices = wi;
    geometry.scan_indices = scans;
    geometry.cycle_length = static_cast<std::int64_t>(spectra.size());
    geometry.rts = rts;
    geometry.mobilities = mobilities;

    foundation::Rng rng(7);
    for (std::size_t i = 0; i < run.peptides.size(); ++i) {
      const auto& p = run.peptides[i];
      precursor_index.push_back(static_cast<std::int64_t>(i));
      charge.push_back(p.charge);
      rt.push_back(p.apex_rt + static_cast<float>(rng.uniform(-5.0, 5.0)));
      mz.push_back(static_cast<float>(p.precursor_mz));
      isotopes.insert(isotopes.end(), p.isotope_intensities.begin(), p.isotope_intensities.end());
      start.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
      std::vector<std::size_t> order(p.fragment_mzs.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      // Orders indices, not values, so one order serves all the fragment columns; equal
      // intensities keep their original order.
      std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return p.fragment_intensities[a] > p.fragment_intensities[b];
      });
      // A peptide with fewer than 12 fragments keeps them all, so slices can differ in length: 12
      // then 9 fragments give [0, 12) and [12, 21).
      order.resize(std::min<std::size_t>(order.size(), 12));
      for (auto k : order) {
        fragment_mzs.push_back(p.fragment_mzs[k]);
        fragment_ints.push_back(p.fragment_intensities[k]);
        ids.push_back(p.fragment_ids[k]);
        cardinality.push_back(1);
      }
      stop.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
    }
  }

  // The precursor columns selection takes.
  PrecursorColumns precursor_columns() const {
    return PrecursorColumns{precursor_index, charge, rt, {}, mz, isotopes, 4, start, stop, ids, cardinality,
                            fragment_mzs};
  }
};

}  // namespace karvost::peptide_search
