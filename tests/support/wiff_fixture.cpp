/*
 * Builds synthetic DIA samples in memory and writes them in two forms, a tab-separated fixture
 * text and an mzML file, so that two readers can be compared on the same numbers. make_wiff_sample
 * fills the spectra by cycle and then by experiment, and both writers walk them in that order. The
 * mzML writer looks spectra up by experiment, so each cycle it writes needs at least one spectrum
 * per experiment.
 */
#include "wiff_fixture.h"

#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "run_writers/mzml_writer.h"

namespace karvost::testing {

namespace {

// Rounded through a 32-bit float, so that both readers see the same value.
double f32(double v) { return static_cast<double>(static_cast<float>(v)); }

// An absent array becomes "null" and an empty one an empty field, which keeps the two apart in the
// file.
std::string numbers(const std::optional<std::vector<double>>& values) {
  if (!values) return "null";
  std::string out;
  for (std::size_t i = 0; i < values->size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}", (*values)[i]);
  }
  return out;
}

}  // namespace

WiffFixtureSample make_wiff_sample(const WiffDia& dia, std::string name) {
  WiffFixtureSample s;
  s.name = std::move(name);
  s.experiments.push_back({"TOF MS", 1, 0.0, 0.0, 0.0, 0.0});
  for (int k = 0; k < dia.n_swath; ++k) {
    double lo = dia.first_mz + k * dia.width;
    // The default windows are 400-425, 425-450 and 450-475, with centres 412.5, 437.5 and 462.5
    // and collision energies 30, 31 and 32.
    double centre = lo + dia.width / 2.0;
    s.experiments.push_back(
        {fmt::format("SWATH {}-{}", lo, lo + dia.width), 2, centre, 30.0 + k, dia.width, centre});
  }
  std::mt19937_64 rng(dia.seed);
  std::uniform_real_distribution<double> step(0.5, 5.0), intensity(100.0, 1e5);
  const auto n_exp = static_cast<int>(s.experiments.size());
  for (int c = 0; c < dia.n_cycles; ++c) {
    std::vector<WiffFixtureSpectrum> cycle;
    for (int e = 0; e < n_exp; ++e) {
      WiffFixtureSpectrum sp;
      // With the defaults, cycle 1 and experiment 2 of 4 give 0.5 + 0.05 + 0.025 = 0.575 minutes.
      sp.rt_minutes = dia.start_minutes + c * dia.cycle_minutes + e * dia.cycle_minutes / n_exp;
      double mz = e == 0 ? 350.0 : 150.0;
      for (int p = 0; p < dia.peaks; ++p) {
        // Each peak draws its step and then its intensity; another order would change the data of
        // a seed.
        mz += step(rng);
        sp.mzs->push_back(f32(mz));
        sp.ints->push_back(f32(intensity(rng)));
      }
      cycle.push_back(std::move(sp));
    }
    s.spectra.push_back(std::move(cycle));
  }
  return s;
}

void write_wiff_fixture(const std::filesystem::path& path, const WiffFixture& fixture) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << "KARVOST-WIFF-FIXTURE\t1\n";
  for (const auto& s : fixture.samples) {
    out << "sample\t" << s.name << '\n';
    for (const auto& e : s.experiments)
      out << fmt::format("experiment\t{}\t{}\t{}\t{}\t{}\t{}\n", e.name, e.ms_level, e.parent_mz,
                         e.collision_energy, e.isolation_width, e.center_mz);
    for (std::size_t c = 0; c < s.spectra.size(); ++c)
      for (std::size_t e = 0; e < s.spectra[c].size(); ++e) {
        const auto& sp = s.spectra[c][e];
        out << fmt::format("spectrum\t{}\t{}\t{}\t{}\t{}\n", e, c, sp.rt_minutes, numbers(sp.mzs), numbers(sp.ints));
      }
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void write_wiff_mzml_twin(const std::filesystem::path& path, const WiffFixtureSample& sample) {
  std::vector<MzmlFixtureSpectrum> spectra;
  // Adding to c instead of subtracting from the size keeps an empty sample from wrapping around.
  for (std::size_t c = 0; c + 1 < sample.spectra.size(); ++c) {
    for (std::size_t e = 0; e < sample.experiments.size(); ++e) {
      const auto& x = sample.experiments[e];
      const auto& sp = sample.spectra[c][e];
      MzmlFixtureSpectrum m;
      m.level = x.ms_level;
      m.rt_seconds = sp.rt_minutes * 60.0;
      if (x.ms_level == 2) {
        // A width of 25 gives 12.5 on each side, a width of 0 gives 1.5.
        double half = (x.isolation_width > 0.0 ? x.isolation_width : 3.0) / 2.0;
        m.precursors.push_back({x.center_mz, half, half, x.collision_energy});
      }
      if (sp.mzs) m.mzs = *sp.mzs;
      if (sp.ints) m.ints = *sp.ints;
      spectra.push_back(std::move(m));
    }
  }
  MzmlWriterOptions options;
  options.time_unit = "minute";
  options.int_64bit = false;
  write_mzml(path, spectra, options);
}

}  // namespace karvost::testing
