#pragma once
// Synthetic SCIEX runs for tests: the fixture ".wiff" files that our
// stand-in SCIEX assemblies read (format in
// tests/halvane/standin_sciex/FIXTURE_FORMAT.md), and their mzML twins.
//
// A run is one or more samples; the sample read by the parser is a DIA
// acquisition of experiments (an MS1 survey then SWATH windows) repeated for
// a number of cycles.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace karvost::testing {

struct WiffFixtureExperiment {
  std::string name;
  int ms_level = 1;
  double parent_mz = 0.0;
  double collision_energy = 0.0;
  double isolation_width = 0.0;  // what the support assembly reports; <= 0: none
  double center_mz = 0.0;
};

struct WiffFixtureSpectrum {
  double rt_minutes = 0.0;
  // Absent arrays are written as .NET nulls.
  std::optional<std::vector<double>> mzs = std::vector<double>{};
  std::optional<std::vector<double>> ints = std::vector<double>{};
};

struct WiffFixtureSample {
  std::string name = "Sample1";
  std::vector<WiffFixtureExperiment> experiments;
  // spectra[cycle][experiment]
  std::vector<std::vector<WiffFixtureSpectrum>> spectra;
};

struct WiffFixture {
  std::vector<WiffFixtureSample> samples;
};

// A DIA sample: experiment 0 an MS1 survey ("TOF MS"), then `n_swath`
// windows of `width` m/z side by side from `first_mz`, each over `n_cycles`
// cycles. Peaks ascending, distinct as 32-bit floats, random intensities;
// deterministic for a seed. Cycle time `cycle_minutes`, experiments spaced
// evenly inside a cycle.
struct WiffDia {
  int n_swath = 3;
  int n_cycles = 4;
  double first_mz = 400.0;
  double width = 25.0;
  int peaks = 12;
  double start_minutes = 0.5;
  double cycle_minutes = 0.05;
  std::uint64_t seed = 7;
};
WiffFixtureSample make_wiff_sample(const WiffDia& dia, std::string name = "Sample1");

// Writes the fixture file (any path; ".wiff" for the readers).
void write_wiff_fixture(const std::filesystem::path& path, const WiffFixture& fixture);

// Writes the mzML twin of one sample: every spectrum of cycles 0 to
// n_cycles - 2 (the WIFF reader leaves out the last cycle) in cycle order,
// MS2 windows as isolation target `center_mz` with offsets width / 2 (3.0
// when the width is 0 or less), times in minutes, peaks as 32-bit floats.
void write_wiff_mzml_twin(const std::filesystem::path& path, const WiffFixtureSample& sample);

}  // namespace karvost::testing
