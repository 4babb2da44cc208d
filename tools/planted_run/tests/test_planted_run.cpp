// The planted-run generator: library precursors planted into a DIA run come
// back, through the indexed mzML file and the container conversion, at the
// retention time of their warped iRT and at the chosen m/z offsets; the
// targets left out and the decoys leave no signal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "readers/vyx_dia_run.h"
#include "spectral_library/store.h"
#include "planted_run/planted_run.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"
#include "vyx/container/vyx_file.h"
#include "vyx/parsers/mzml_parser.h"

namespace {

namespace fs = std::filesystem;
using karvost::ValueError;
using karvost::foundation::ListData;
using karvost::foundation::Table;
using karvost::spectral_library::LibraryStore;
using namespace karvost::testing;

// A small library of the imported candidate form: 120 elution groups with a
// target and a mutated-like decoy each, precursor m/z spread over
// [380, 820] (so some lie outside windows [400, 800)), iRT over [-10, 90],
// 10 fragments per precursor at random m/z.
Table library_candidates() {
  // The fixed seed makes each call return the same table, so both the store path and the direct
  // path see identical precursors and the count thresholds further down hold on every run.
  karvost::foundation::Rng rng(7);
  std::vector<std::int64_t> index, original;
  std::vector<std::string> seq;
  std::vector<std::int32_t> charge, n_aas, n_mods;
  std::vector<std::uint8_t> decoy;
  std::vector<double> irt, mz;
  ListData<double> iso_ints, frag_mzs, frag_ints;
  ListData<std::int32_t> frag_ids;
  for (std::int64_t g = 1; g <= 120; ++g) {
    const double group_mz = rng.uniform(380.0, 820.0);
    const double group_irt = rng.uniform(-10.0, 90.0);
    std::vector<double> mzs, ints;
    std::vector<std::int32_t> ids;
    for (int k = 0; k < 10; ++k) {
      mzs.push_back(rng.uniform(200.0, 1500.0));
      ints.push_back(rng.uniform(0.05, 1.0));
      ids.push_back(k + 1);
    }
    // Sorting happens after the ids and intensities are drawn, so fragment ids 1 to 10 follow
    // ascending m/z. The intensities are independent random draws, so it does not matter that they
    // are not reordered with the m/z values.
    std::sort(mzs.begin(), mzs.end());
    for (int d = 0; d < 2; ++d) {
      // The size is read before the push, which makes the index 1-based and gapless: group g gets
      // 2g-1 for its target and 2g for its decoy, while both keep g as original_index.
      index.push_back(static_cast<std::int64_t>(index.size()) + 1);
      original.push_back(g);
      seq.push_back(d ? fmt::format("DECOY{}K", g) : fmt::format("PEPTIDE{}K", g));
      charge.push_back(2);
      n_aas.push_back(9);
      n_mods.push_back(0);
      decoy.push_back(static_cast<std::uint8_t>(d));
      // Target and decoy share iRT and precursor m/z, so a decoy is looked for in the same window
      // and at the same time as its target; only the fragments differ.
      irt.push_back(group_irt);
      mz.push_back(group_mz);
      iso_ints.push_back({0.6, 0.3, 0.1});
      // The copy keeps the target's m/z values intact. The decoy's shift of 13 is far wider than
      // the 8 ppm search tolerance (0.012 at m/z 1500), so a decoy fragment does not match the
      // target peak it was derived from.
      std::vector<double> shifted = mzs;
      if (d)
        for (double& v : shifted) v += 13.0;
      frag_mzs.push_back(std::span<const double>(shifted));
      frag_ints.push_back(std::span<const double>(ints));
      frag_ids.push_back(std::span<const std::int32_t>(ids));
    }
  }
  Table t;
  t.add_column("candidate_index", std::move(index));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("precursor_charge", std::move(charge));
  t.add_column("decoy", karvost::foundation::ColumnData(std::move(decoy)));
  t.add_column("irt", std::move(irt));
  t.add_column("n_aas", std::move(n_aas));
  t.add_column("n_mods", std::move(n_mods));
  t.add_column("precursor_mz", std::move(mz));
  t.add_column("isotope_ints", std::move(iso_ints));
  t.add_column("fragment_ids", std::move(frag_ids));
  t.add_column("fragment_mzs", std::move(frag_mzs));
  t.add_column("fragment_ints", std::move(frag_ints));
  t.add_column("original_index", std::move(original));
  return t;
}

PlantedRunSpec small_spec() {
  // Eight windows of 50 starting at 400 cover [400, 800), and 200 cycles of 1 s with a 20 s margin
  // at each end leave a gradient from 20 to 180 s. The tests hard-code these numbers, so change
  // them together.
  PlantedRunSpec s;
  s.n_cycles = 200;
  s.n_windows = 8;
  s.first_window_mz = 400.0;
  s.window_width = 50.0;
  s.cycle_time = 1.0f;
  s.gradient_margin = 20.0f;
  s.noise_peaks = 15;
  return s;
}

// The highest peak within `ppm` of `mz` in spectrum `i` of a map, as
// (m/z, intensity); intensity 0 when there is none.
std::pair<float, float> peak_near(const karvost::foundation::SpectraMapArrays& m, std::size_t i, double mz,
                                  double ppm) {
  // last_indices holds the exclusive end of each spectrum in the flat peak arrays. With ends {3,
  // 7}, spectrum 0 is peaks 0 to 2 and spectrum 1 is peaks 3 to 6.
  const std::size_t begin = i == 0 ? 0 : static_cast<std::size_t>(m.last_indices[i - 1]);
  const auto end = static_cast<std::size_t>(m.last_indices[i]);
  std::pair<float, float> best{0.0f, 0.0f};
  for (std::size_t k = begin; k < end; ++k)
    if (std::abs(m.mzs[k] - mz) <= mz * ppm * 1e-6 && m.ints[k] > best.second) best = {m.mzs[k], m.ints[k]};
  return best;
}

// Running weighted mean and standard deviation of ppm errors, kept as sums. Adding 5 and 7 with
// weight 1 gives sum 12 and sum_sq 74, so the mean is 6 and the sd is sqrt(37 - 36) = 1. At least
// one positive weight must be added before mean() or sd() is read.
struct Offsets {
  double sum = 0.0, sum_sq = 0.0, weight = 0.0;
  void add(double ppm, double w) {
    sum += ppm * w;
    sum_sq += ppm * ppm * w;
    weight += w;
  }
  double mean() const { return sum / weight; }
  // Rounding can push the variance slightly below zero when all values are nearly equal; the clamp
  // keeps the square root from returning NaN.
  double sd() const { return std::sqrt(std::max(0.0, sum_sq / weight - mean() * mean())); }
};

TEST(PlantedRun, PeaksComeBackThroughMzmlAtTheirRetentionTimeAndOffsets) {
  TempDir tmp;
  const fs::path library = tmp / "library.ddb";
  LibraryStore(library).ingest_candidate_df(library_candidates());
  const auto rows = read_library_precursors(library);
  // 120 groups with one target and one decoy each.
  ASSERT_EQ(rows.size(), 240u);

  const PlantedRun planted = make_planted_run(rows, small_spec());
  const fs::path mzml = tmp / "planted.mzML";
  write_planted_mzml(mzml, planted);

  // mzML -> container -> the search's view, and the in-memory run through
  // the container helpers: the same peaks, bit for bit.
  {
    karvost::vyx::MzMLRun parsed(mzml, std::nullopt, "A", 0, std::nullopt, "canonical");
    // The writer lives only inside this block, so it is destroyed before the same path is opened
    // for reading below.
    karvost::vyx::VYXExperiment out(tmp / "converted.vyx", "w", std::nullopt, true);
    out.append(parsed);
  }
  auto view = karvost::readers::VYXDIAExperiment(tmp / "converted.vyx", "r", std::nullopt, true)[0];
  auto memory = open_synthetic_run(tmp / "memory.vyx", planted.run);
  const auto maps = view->get_kernel_arrays();
  const auto expected = memory->get_kernel_arrays();
  // One MS1 map at index 0 and eight window maps after it, which is why window w is read as maps[w
  // + 1] from here on.
  ASSERT_EQ(maps.size(), 9u);
  ASSERT_EQ(expected.size(), maps.size());
  for (std::size_t j = 0; j < maps.size(); ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(maps[j].rts.to_vector(), expected[j].rts.to_vector());
    EXPECT_EQ(maps[j].mzs.to_vector(), expected[j].mzs.to_vector());
    EXPECT_EQ(maps[j].ints.to_vector(), expected[j].ints.to_vector());
    EXPECT_EQ(maps[j].last_indices.to_vector(), expected[j].last_indices.to_vector());
  }
  EXPECT_EQ(view->mz_ranges()(3, 0), 500.0f);  // row 3 is window 2: [500, 550)
  EXPECT_EQ(view->mz_ranges()(3, 1), 550.0f);

  Offsets ms1, ms2;
  std::size_t checked = 0;
  for (const auto& p : planted.truth) {
    if (!p.planted) continue;
    SCOPED_TRACE(p.modified_sequence);
    const auto& lib = rows[p.row];
    const auto& window = maps[static_cast<std::size_t>(p.window) + 1];
    // Fragments: every one found near the apex, at +6 ppm; the strongest
    // one's elution profile centred on the planted apex.
    const std::size_t strongest = static_cast<std::size_t>(
        std::max_element(lib.fragment_intensities.begin(), lib.fragment_intensities.end()) -
        lib.fragment_intensities.begin());
    double rt_sum = 0.0, rt_weight = 0.0;
    for (std::size_t i = 0; i < window.rts.size(); ++i) {
      // Only spectra within two sigma of the apex count. The range is symmetric about the apex, so
      // the intensity-weighted mean time below is not pulled to one side.
      if (std::abs(window.rts[i] - p.apex_rt) > 2.0f * p.sigma_rt) continue;
      for (std::size_t k = 0; k < lib.fragment_mzs.size(); ++k) {
        // The search is centred on the shifted position, so it accepts -2 to +14 ppm from the
        // library value. For a fragment at 1000 that is 999.998 to 1000.014, leaving 8 ppm on each
        // side of the expected offset.
        const auto [mz, in] = peak_near(window, i, lib.fragment_mzs[k] * (1.0 + 6e-6), 8.0);
        if (k == strongest) {
          ASSERT_GT(in, 0.0f) << "strongest fragment missing at " << window.rts[i];
          rt_sum += window.rts[i] * in;
          rt_weight += in;
        }
        // The error is taken against the unshifted library m/z, so the planted offset itself shows
        // up in the mean. A weaker fragment without a peak here is skipped; only the strongest one
        // is required in every spectrum.
        if (in > 0.0f) ms2.add((mz / lib.fragment_mzs[k] - 1.0) * 1e6, 1.0);
      }
    }
    EXPECT_NEAR(rt_sum / rt_weight, p.apex_rt, 0.5);
    EXPECT_NEAR(p.apex_rt, planted.rt_of_irt(p.irt), 5.0);  // scatter of 1 s
    EXPECT_EQ(p.n_fragments_planted, lib.fragment_mzs.size());
    // MS1: the monoisotopic peak and the next at +5 ppm at the apex.
    std::size_t apex_ms1 = 0;
    for (std::size_t i = 0; i < maps[0].rts.size(); ++i)
      if (std::abs(maps[0].rts[i] - p.apex_rt) < std::abs(maps[0].rts[apex_ms1] - p.apex_rt)) apex_ms1 = i;
    for (int k = 0; k < 2; ++k) {
      // Isotope peaks lie one carbon-13 mass difference apart divided by the charge: at charge 2,
      // a precursor at 500 has its next peak near 500.50.
      const double iso = lib.precursor_mz + k * karvost::foundation::DELTA_C12_C13 / lib.charge;
      const auto [mz, in] = peak_near(maps[0], apex_ms1, iso * (1.0 + 5e-6), 8.0);
      ASSERT_GT(in, 0.0f) << "isotope " << k;
      ms1.add((mz / iso - 1.0) * 1e6, 1.0);
    }
    ++checked;
  }
  // Guards against a loop that skipped nearly everything, which would leave the statistics below
  // without enough peaks.
  ASSERT_GT(checked, 30u);
  // The offsets with their 1-ppm peak errors (32-bit m/z add about 0.03 ppm).
  EXPECT_NEAR(ms2.mean(), 6.0, 0.1);
  EXPECT_NEAR(ms2.sd(), 1.0, 0.15);
  // The tolerance is wider than for MS2 because each precursor adds just two MS1 peaks, against up
  // to ten fragments in each of several spectra.
  EXPECT_NEAR(ms1.mean(), 5.0, 0.25);

  // A target left out and every decoy: at the time its iRT maps to, its
  // window holds none of its fragments.
  std::size_t absent_checked = 0, found = 0, looked = 0;
  for (const auto& lib : rows) {
    // The truth refers to library rows by position, recovered here from the element's address.
    // This works only while lib is a reference into the contiguous rows; a copy would give a
    // meaningless difference.
    const auto it = std::find_if(planted.truth.begin(), planted.truth.end(),
                                 [&](const PlantedPrecursor& p) { return p.row == static_cast<std::size_t>(&lib - rows.data()); });
    // The truth lists targets only, so a row without an entry is a decoy.
    const bool decoy = it == planted.truth.end();
    if (!decoy && (it->planted || !it->in_windows)) continue;
    // Decoys have no in_windows flag to consult, so the range is tested on the m/z itself. It also
    // keeps the window index below within 0 to 7: 525 gives 2.5, cut to window 2.
    if (lib.precursor_mz < 400.0 || lib.precursor_mz >= 800.0) continue;
    const auto w = static_cast<std::size_t>((lib.precursor_mz - 400.0) / 50.0);
    const auto& window = maps[w + 1];
    const double rt = planted.rt_of_irt(lib.irt);
    for (std::size_t i = 0; i < window.rts.size(); ++i) {
      if (std::abs(window.rts[i] - rt) > 2.0) continue;
      for (double mz : lib.fragment_mzs) {
        ++looked;
        if (peak_near(window, i, mz * (1.0 + 6e-6), 8.0).second > 0.0f) ++found;
      }
    }
    ++absent_checked;
  }
  ASSERT_GT(absent_checked, 100u);
  // Noise peaks and fragments of other planted precursors can fall within 8 ppm by chance, so a
  // share under 1% is accepted instead of none.
  EXPECT_LT(static_cast<double>(found), 0.01 * static_cast<double>(looked)) << found << " of " << looked;
}

TEST(PlantedRun, TruthDrawsTheChosenShareOfTargetsInsideTheWindows) {
  TempDir tmp;
  const auto rows = library_precursors_from_table(library_candidates());
  std::size_t inside = 0;
  for (const auto& r : rows) inside += (!r.decoy && r.precursor_mz >= 400.0 && r.precursor_mz < 800.0) ? 1 : 0;
  ASSERT_GT(inside, 80u);
  // Some targets must lie outside the windows, or the in_windows == false branch below would go
  // untested.
  ASSERT_LT(inside, 120u);

  for (double fraction : {0.0, 0.5, 1.0}) {
    SCOPED_TRACE(fraction);
    PlantedRunSpec spec = small_spec();
    spec.planted_fraction = fraction;
    const PlantedRun planted = make_planted_run(rows, spec);
    ASSERT_EQ(planted.truth.size(), 120u);  // the targets only
    // The share is an exact count, not a chance per target, and halves round away from zero: 0.5
    // of 101 targets would give 51.
    EXPECT_EQ(planted.n_planted(), static_cast<std::size_t>(std::llround(fraction * static_cast<double>(inside))));
    EXPECT_EQ(planted.run.peptides.size(), planted.n_planted());
    for (const auto& p : planted.truth) {
      EXPECT_FALSE(rows[p.row].decoy);
      EXPECT_EQ(p.in_windows, p.precursor_mz >= 400.0 && p.precursor_mz < 800.0);
      if (!p.in_windows) {
        EXPECT_FALSE(p.planted);
      } else {
        EXPECT_EQ(p.window, static_cast<std::int64_t>((p.precursor_mz - 400.0) / 50.0));
      }
    }
  }

  // The warp: monotone, from margin to run end minus margin, and not a
  // straight line (the search must recover a curve).
  const PlantedRun planted = make_planted_run(rows, small_spec());
  EXPECT_NEAR(planted.rt_of_irt(planted.irt_range.first), 20.0, 1e-9);
  EXPECT_NEAR(planted.rt_of_irt(planted.irt_range.second), 180.0, 1e-4);
  double previous = -1.0, largest_bend = 0.0;
  for (int i = 0; i <= 100; ++i) {
    const double irt = planted.irt_range.first + (planted.irt_range.second - planted.irt_range.first) * i / 100.0;
    const double rt = planted.rt_of_irt(irt);
    EXPECT_GT(rt, previous);
    previous = rt;
    // The reference is the straight line from 20 to 180 s, which passes 100 s at i = 50. The warp
    // has to leave it by more than 8 s somewhere, 5% of the 160 s span.
    largest_bend = std::max(largest_bend, std::abs(rt - (20.0 + 160.0 * i / 100.0)));
  }
  EXPECT_GT(largest_bend, 8.0);

  // The same seed gives the same run, another seed another choice.
  const PlantedRun again = make_planted_run(rows, small_spec());
  EXPECT_EQ(again.run.maps.back().mzs, planted.run.maps.back().mzs);
  PlantedRunSpec other = small_spec();
  other.seed = 2;
  const PlantedRun reseeded = make_planted_run(rows, other);
  std::vector<bool> a, b;
  for (const auto& p : planted.truth) a.push_back(p.planted);
  for (const auto& p : reseeded.truth) b.push_back(p.planted);
  // The flags can differ only if the default fraction is strictly between 0 and 1; at either end
  // the seed would have no choice to make.
  EXPECT_NE(a, b);

  // The truth file: a header and one line per target, planted flags as
  // in memory.
  write_truth_tsv(tmp / "truth.tsv", planted);
  std::ifstream in(tmp / "truth.tsv");
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line.rfind("candidate_index\toriginal_index\tmodified_sequence\t", 0), 0u);
  std::size_t lines = 0, planted_lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // The match relies on two true fields standing side by side with a tab after them, so
    // reordering or adding flag columns in the written file can change this count.
    if (line.find("\ttrue\ttrue\t") != std::string::npos) ++planted_lines;
  }
  EXPECT_EQ(lines, planted.truth.size());
  EXPECT_EQ(planted_lines, planted.n_planted());
}

TEST(PlantedRun, BadSpecificationsAndRowsAreRefused) {
  const auto rows = library_precursors_from_table(library_candidates());
  struct Case {
    const char* what;
    void (*change)(PlantedRunSpec&);
  };
  // Each case spoils one field of an otherwise valid specification, so the exception can be traced
  // to that field. The 100 s margins use up exactly the whole 200 s run, so a gradient of zero
  // length has to be refused too.
  const Case cases[] = {
      {"fraction above 1", [](PlantedRunSpec& s) { s.planted_fraction = 1.5; }},
      {"no windows", [](PlantedRunSpec& s) { s.n_windows = 0; }},
      {"zero cycle time", [](PlantedRunSpec& s) { s.cycle_time = 0.0f; }},
      {"margins eat the gradient", [](PlantedRunSpec& s) { s.gradient_margin = 100.0f; }},
      {"reversed iRT range", [](PlantedRunSpec& s) { s.irt_range = std::pair{5.0, 1.0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlantedRunSpec spec = small_spec();
    c.change(spec);
    EXPECT_THROW(make_planted_run(rows, spec), ValueError);
  }
  Table missing = library_candidates();
  missing.drop_column("fragment_mzs");
  // Caught by hand instead of with EXPECT_THROW because the message, which must name the absent
  // column, is checked as well.
  try {
    library_precursors_from_table(missing);
    ADD_FAILURE() << "no exception";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "candidate rows lack the column 'fragment_mzs'");
  }
}

}  // namespace
