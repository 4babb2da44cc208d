// The realistic planting and the entrapment measure: what a planted run
// shows in its spectra is as far from the prediction as a measured run is
// (fragment correlation, missing fragments, retention-time scatter),
// entrapment precursors stay out of it, entrapment shuffles keep every
// tryptic peptide's composition, and the false-discovery estimates come
// out of a report as counted by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "planted_run/entrapment.h"
#include "planted_run/planted_run.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using karvost::OSError;
using karvost::ValueError;
using karvost::foundation::Rng;
using namespace karvost::testing;

// 400 targets (every fourth of them "entrapment" by sequence) and their
// decoys, precursor m/z over [400, 800), 12 fragments each with
// exponentially spread intensities, as predicted spectra have.
std::vector<LibraryPrecursor> library_rows() {
  Rng rng(11);
  std::vector<LibraryPrecursor> rows;
  for (int g = 0; g < 400; ++g) {
    LibraryPrecursor p;
    p.original_index = g;
    p.modified_sequence = (g % 4 == 3 ? "ENTRAP" : "PEPTIDE") + std::to_string(g) + "K";
    p.precursor_mz = rng.uniform(400.0, 800.0);
    p.irt = rng.uniform(-10.0, 100.0);
    p.isotope_intensities = {0.6, 0.3, 0.1};
    for (int k = 0; k < 12; ++k) {
      p.fragment_ids.push_back(static_cast<std::uint32_t>(k + 1));
      p.fragment_mzs.push_back(rng.uniform(200.0, 1400.0));
      p.fragment_intensities.push_back(0.05 - std::log(1.0 - rng.uniform()));
    }
    std::sort(p.fragment_mzs.begin(), p.fragment_mzs.end());
    for (int d = 0; d < 2; ++d) {
      LibraryPrecursor row = p;
      row.candidate_index = static_cast<std::int64_t>(rows.size());
      row.decoy = d == 1;
      if (row.decoy)
        for (double& mz : row.fragment_mzs) mz += 17.0;
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

PlantedRunSpec realistic_small_spec(std::uint64_t seed = 3) {
  PlantedRunSpec s;
  s.n_cycles = 400;
  s.n_windows = 8;
  s.first_window_mz = 400.0;
  s.window_width = 50.0;
  s.cycle_time = 1.0f;
  s.gradient_margin = 20.0f;
  s.planted_fraction = 1.0;
  s.seed = seed;
  s = realistic_spec(std::move(s));
  s.entrapment = [](const LibraryPrecursor& r) { return r.modified_sequence.rfind("ENTRAP", 0) == 0; };
  return s;
}

double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n, mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The strongest peak within 20 ppm of mz in spectrum i of a map (0 when none).
double peak_at(const SyntheticMap& m, std::size_t i, double mz) {
  const std::size_t begin = i == 0 ? 0 : static_cast<std::size_t>(m.last_indices[i - 1]);
  const auto end = static_cast<std::size_t>(m.last_indices[i]);
  double best = 0.0;
  for (std::size_t k = begin; k < end; ++k)
    if (std::abs(m.mzs[k] - mz) <= mz * 20e-6) best = std::max(best, static_cast<double>(m.ints[k]));
  return best;
}

TEST(RealisticPlanting, SpectraDepartFromThePredictionAsMeasuredOnesDo) {
  const auto rows = library_rows();
  const PlantedRunSpec spec = realistic_small_spec();
  const PlantedRun planted = make_planted_run(rows, spec);
  ASSERT_GT(planted.n_planted(), 200u);

  // Read back from the spectra at each strong precursor's apex: the
  // correlation of its predicted fragments with what the run shows, and
  // the share of them that are missing.
  std::vector<double> r_seen, scatter;
  std::size_t looked = 0, missing = 0;
  for (const auto& p : planted.truth) {
    if (p.entrapment) {
      EXPECT_FALSE(p.planted) << p.modified_sequence;
      continue;
    }
    if (!p.planted) continue;
    scatter.push_back(p.apex_rt - p.rt);
    if (p.height < 1e5f) continue;  // well above the noise
    const LibraryPrecursor& row = rows[p.row];
    const SyntheticMap& map = planted.run.maps[static_cast<std::size_t>(p.window) + 1];
    const auto apex = static_cast<std::size_t>(std::clamp<long>(std::lround(p.apex_rt / spec.cycle_time), 0,
                                                                static_cast<long>(spec.n_cycles) - 1));
    std::vector<double> seen;
    for (double mz : row.fragment_mzs) seen.push_back(peak_at(map, apex, mz * (1.0 + spec.ms2_offset_ppm * 1e-6)));
    looked += seen.size();
    missing += static_cast<std::size_t>(std::count(seen.begin(), seen.end(), 0.0));
    r_seen.push_back(pearson(row.fragment_intensities, seen));
  }
  ASSERT_GT(r_seen.size(), 50u);
  EXPECT_GT(median(r_seen), 0.55);
  EXPECT_LT(median(r_seen), 0.8);
  EXPECT_NEAR(planted.median_fragment_r(), 0.7, 0.03);
  const double missing_share = static_cast<double>(missing) / static_cast<double>(looked);
  EXPECT_GT(missing_share, 0.18);
  EXPECT_LT(missing_share, 0.32);

  // Retention-time scatter of about 1.5% of the 360 s gradient.
  double sq = 0.0;
  for (double d : scatter) sq += d * d;
  EXPECT_NEAR(std::sqrt(sq / static_cast<double>(scatter.size())), 0.015 * 360.0, 1.5);

  // Interfering analytes are planted, one per planted precursor, and the
  // same seed gives the same run.
  EXPECT_EQ(planted.n_interferers, planted.n_planted());
  const PlantedRun again = make_planted_run(rows, spec);
  EXPECT_EQ(again.run.maps[3].mzs, planted.run.maps[3].mzs);
  EXPECT_EQ(again.run.maps[3].ints, planted.run.maps[3].ints);
  const PlantedRun other = make_planted_run(rows, realistic_small_spec(4));
  EXPECT_NE(other.run.maps[3].ints, planted.run.maps[3].ints);
}

TEST(RealisticPlanting, RealismOffLeavesThePlainRunAsItWas) {
  // The realism draws use a stream of their own: a run without realism
  // does not change when the entrapment predicate excludes nothing.
  const auto rows = library_rows();
  PlantedRunSpec plain;
  plain.n_cycles = 200;
  plain.n_windows = 8;
  plain.window_width = 50.0;
  const PlantedRun a = make_planted_run(rows, plain);
  plain.entrapment = [](const LibraryPrecursor&) { return false; };
  const PlantedRun b = make_planted_run(rows, plain);
  EXPECT_EQ(a.run.maps[2].ints, b.run.maps[2].ints);
  EXPECT_EQ(a.n_interferers, 0u);
  EXPECT_DOUBLE_EQ(a.median_fragment_r(), 1.0);

  PlantedRunSpec bad = realistic_small_spec();
  bad.fragment_dropout = 1.0;
  EXPECT_THROW(make_planted_run(rows, bad), ValueError);
}

TEST(Entrapment, ShufflesKeepEveryTrypticPeptidesComposition) {
  const std::string sources[] = {
      "MKTAYIAKQRQISFVKSHFSRQLEERLGLIEVQAPILSRVGDGTQDNLSGAEKAVQVKVKALPDAQFEVVHSLAKWKRQTLGQHDFSAGEGLYTHMK",
      "MPEPTIDERPLKPAAGGSSWWYYR",  // a P after K in the source
      "MAAAAAAAAAK",                 // nothing to permute but one letter
  };
  Rng rng(5);
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    const auto copies = shuffled_entrapment(source, 2, rng);
    ASSERT_EQ(copies.size(), 2u);
    const auto original = tryptic_stretches(source);
    for (const auto& copy : copies) {
      ASSERT_EQ(copy.size(), source.size());
      EXPECT_EQ(copy[0], source[0]);
      const auto stretches = tryptic_stretches(copy);
      ASSERT_EQ(stretches.size(), original.size());
      for (std::size_t i = 0; i < stretches.size(); ++i) {
        std::string a = stretches[i], b = original[i];
        EXPECT_EQ(a.back(), b.back());
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
        if (i > 0 && stretches[i].find_first_not_of('P') != std::string::npos) EXPECT_NE(stretches[i][0], 'P');
      }
    }
    if (source.size() > 30) {
      EXPECT_NE(copies[0], source);
      EXPECT_NE(copies[0], copies[1]);
    }
  }
  EXPECT_THROW(shuffled_entrapment("MK", 0, rng), ValueError);

  struct Case {
    const char* modified;
    const char* stripped;
  };
  for (const Case& c : {Case{"M(UniMod:35)PEPC(UniMod:4)K", "MPEPCK"}, Case{"_AC[Carbamidomethyl]K_", "ACK"},
                        Case{"PEPTIDEK", "PEPTIDEK"}})
    EXPECT_EQ(stripped_sequence(c.modified), c.stripped);
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

TEST(Entrapment, EstimatesCountDistinctTargetsAndEntrapmentGroups) {
  TempDir dir;
  // Six original precursors (four planted, one outside the windows) and
  // three entrapment ones inside the windows: r = 3 / 5. Two original
  // proteins, one entrapment protein.
  write(dir / "truth.tsv",
        "modified_sequence\tprecursor_charge\tin_windows\tplanted\tentrapment\n"
        "AAK\t2\ttrue\ttrue\tfalse\nAAK\t3\ttrue\ttrue\tfalse\nCCK\t2\ttrue\ttrue\tfalse\n"
        "DDK\t2\ttrue\ttrue\tfalse\nEEK\t2\ttrue\tfalse\tfalse\nFFK\t2\tfalse\tfalse\tfalse\n"
        "XXK\t2\ttrue\tfalse\ttrue\nYYK\t2\ttrue\tfalse\ttrue\nZZK\t2\ttrue\tfalse\ttrue\n");
  write(dir / "truth_proteins.tsv", "accession\tentrapment\tsource\nP1\tfalse\t\nP2\tfalse\t\nE1\ttrue\tP1\n");
  // Reported: AAK/2 twice (two runs), AAK/3, EEK (original, not planted),
  // XXK and YYK (entrapment; YYK in a group shared with an original
  // protein, so that group counts as original), a decoy, and a target the
  // truth does not know.
  write(dir / "precursors.csv",
        "modified_sequence,precursor_charge,is_decoy,protein_group,run\n"
        "AAK,2,0,P1,a\nAAK,2,0,P1,b\nAAK,3,0,P1,a\nEEK,2,0,P2,a\nXXK,2,0,E1,a\n"
        "YYK,2,0,\"E1;P2\",a\nQQK,2,1,E1,a\nWWK,2,0,P2,a\n");

  const auto truth = read_entrapment_truth(dir / "truth.tsv", dir / "truth_proteins.tsv");
  EXPECT_EQ(truth.n_planted, 4u);
  EXPECT_DOUBLE_EQ(truth.precursor_ratio, 3.0 / 5.0);
  EXPECT_DOUBLE_EQ(truth.protein_ratio, 0.5);
  const auto check = check_entrapment(dir / "precursors.csv", truth);
  EXPECT_EQ(check.n_reported, 6u);
  EXPECT_EQ(check.n_unknown, 1u);
  EXPECT_EQ(check.precursors.n_original, 3u);
  EXPECT_EQ(check.precursors.n_entrapment, 2u);
  EXPECT_DOUBLE_EQ(check.precursors.lower_bound(), 2.0 / 5.0);
  EXPECT_DOUBLE_EQ(check.precursors.combined(), (1.0 + 5.0 / 3.0) * 2.0 / 5.0);
  EXPECT_EQ(check.protein_groups.n_original, 3u);  // P1, P2, E1;P2
  EXPECT_EQ(check.protein_groups.n_entrapment, 1u);
  EXPECT_DOUBLE_EQ(check.protein_groups.combined(), 3.0 * 1.0 / 4.0);
  EXPECT_DOUBLE_EQ(check.recall(), 2.0 / 4.0);

  // A report without a needed column, a truth without entrapment, a
  // missing file: clear errors.
  write(dir / "bad.csv", "modified_sequence,precursor_charge,protein_group\nAAK,2,P1\n");
  EXPECT_THROW(check_entrapment(dir / "bad.csv", truth), ValueError);
  write(dir / "plain.tsv", "modified_sequence\tprecursor_charge\tin_windows\tplanted\tentrapment\nAAK\t2\ttrue\ttrue\tfalse\n");
  EXPECT_THROW(read_entrapment_truth(dir / "plain.tsv", dir / "truth_proteins.tsv"), ValueError);
  EXPECT_THROW(check_entrapment(dir / "none.csv", truth), OSError);
}

}  // namespace
