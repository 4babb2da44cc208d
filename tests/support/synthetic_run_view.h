#pragma once
// Writing a synthetic DIA run (run_writers/synthetic_dia_run.h) as the only
// run of a container file, and opening it again through the search-facing
// run view.
//
//   SyntheticRun run = make_synthetic_run({.n_cycles = 300, .n_peptides = 40});
//   auto view = open_synthetic_run(dir / "converted.vyx", run);   // VYXDIARunPtr
#include <filesystem>
#include <string>
#include <vector>

#include "readers/vyx_dia_run.h"
#include "run_writers/synthetic_dia_run.h"
#include "vyx/test_container_fixtures.h"

namespace karvost::testing {

inline vyx::SpectraMapPtr synthetic_canonical_map(const SyntheticMap& m) {
  vyx::MapMeta meta;
  meta.name = m.name;
  meta.level = m.level;
  if (m.level == 2) meta.precursor = window(m.lower_mz, m.upper_mz);
  meta.centroided = true;
  meta.nce = 0.3;
  return std::make_shared<vyx::CanonicalSpectraMap>(
      SharedArray<float>(m.mzs), SharedArray<float>(m.ints), SharedArray<std::int64_t>(m.last_indices),
      SharedArray<float>(m.rts), vyx::SpectrumArrays{}, meta);
}

// Writes the run as the only run of a new container file.
inline void write_synthetic_run(const std::filesystem::path& file, const SyntheticRun& run,
                                const std::string& name = "synthetic") {
  std::vector<vyx::SpectraMapPtr> maps;
  for (const auto& m : run.maps) maps.push_back(synthetic_canonical_map(m));
  vyx::VYXExperiment out(file, "w", std::nullopt, true);
  out.append(RawTestRun(name, std::move(maps)));
}

// Writes the run and opens it again through the search-facing view. The
// view keeps what it needs of the file alive.
inline readers::VYXDIARunPtr open_synthetic_run(const std::filesystem::path& file,
                                                const SyntheticRun& run,
                                                const std::string& name = "synthetic") {
  write_synthetic_run(file, run, name);
  readers::VYXDIAExperiment experiment(file, "r", std::nullopt, true);
  return experiment[0];
}

}  // namespace karvost::testing
