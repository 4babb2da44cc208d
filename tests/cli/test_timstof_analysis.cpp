// A timsTOF analysis the whole way: a planted diaPASEF ".d" folder and a
// MaxQuant library with ion mobility, `karvost run` as a process, and the
// reports checked against the planted truth.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "planted_tims_analysis.h"
#include "run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::testing;

struct Truth {
  std::vector<TimsPeptide> peptides;
  std::vector<bool> planted;
  std::map<std::pair<std::string, int>, std::size_t> by_key;  // (sequence, charge) -> peptide
};

// The first n_planted of n_peptides library targets planted (apex heights
// 300 to 3000 counts per scan); the others are absent from the run.
Truth plant_run(const fs::path& folder, const TimsPlantedRunSpec& spec, std::size_t n_peptides,
                std::size_t n_planted) {
  Truth t;
  t.peptides = make_tims_peptides(spec, n_peptides, /*seed=*/7);
  karvost::foundation::Rng rng(8);
  std::vector<TimsPlant> plants;
  for (std::size_t i = 0; i < t.peptides.size(); ++i) {
    t.planted.push_back(i < n_planted);
    t.by_key[{t.peptides[i].sequence, t.peptides[i].charge}] = i;
    if (i < n_planted) plants.push_back(plant_of(t.peptides[i], draw_height(rng, 300.0, 3000.0)));
  }
  write_planted_tims_d(folder, spec, plants);
  return t;
}

// No second pass follows these analyses: they write no library for it.
const std::string kNoMbrLibrary = "  save_mbr_library: false\n";

// What a lab would set for a short run: a lock target that the planted
// precursors reach, and a retention-time tolerance with a target (6 s, three
// peak widths), which the loop's first group calibrates together with the
// mass tolerances; the mobility tolerance stays automatic.
std::string short_run_settings(int lock_target) {
  return fmt::format("calibration:\n  optimization_lock_target: {}\nsearch:\n  target_rt_tolerance: 6.0\n",
                     lock_target);
}

std::string log_of(const fs::path& output) { return read_file(output / "logs" / "all.log"); }

// A planted run of `frames` frames whose first n_planted of n_peptides
// library targets are planted, analysed with a MaxQuant library (with or
// without 1/K0) and the short-run settings; the analysis must succeed.
struct PlantedAnalysis {
  Truth truth;
  fs::path out;
  std::string log;
};

PlantedAnalysis analyse_planted_run(const TempDir& dir, std::size_t frames, std::size_t n_peptides,
                                    std::size_t n_planted, bool library_mobility, int lock_target) {
  PlantedAnalysis a;
  a.truth = plant_run(dir / "planted.d", analysis_tims_spec(frames), n_peptides, n_planted);
  write_msms_txt(dir / "msms.txt", a.truth.peptides, library_mobility);
  a.out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "planted.d"}, dir / "msms.txt", a.out, kNoMbrLibrary,
                      short_run_settings(lock_target));
  auto run = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  EXPECT_EQ(run.status, 0) << tail_of(run.err) << tail_of(log_of(a.out));
  a.log = log_of(a.out);
  return a;
}

TEST(TimsTofAnalysis, ReportsPlantedPrecursorsWithTheirMobility) {
  TempDir dir;
  const auto [truth, out, log] = analyse_planted_run(dir, 100, 160, 120, /*library_mobility=*/true, 60);
  if (HasFailure()) return;

  // The mobility optimizer ran inside the loop and converged; the run's
  // statistics carry its tolerance (at most the initial 0.1 1/K0) and the
  // mobility width of the peaks (planted: 0.015 1/K0).
  EXPECT_NE(log.find("Step 0 (MOBILITY) optimization"), std::string::npos);
  EXPECT_NE(log.find("mobility_error has already converged"), std::string::npos);
  const auto stats = read_report(out / "stats.csv");
  ASSERT_EQ(stats.size(), 1u);
  const double mobility_tolerance = std::stod(stats[0].at("mobility_error"));
  EXPECT_GT(mobility_tolerance, 0.0);
  EXPECT_LE(mobility_tolerance, 0.1);
  EXPECT_NEAR(std::stod(stats[0].at("fwhm_mobility")), 0.015, 0.005);

  std::size_t found = 0, absent = 0, targets = 0, observed_close = 0, calibrated_close = 0;
  for (const auto& row : read_report(out / "precursors.csv")) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    ASSERT_LE(std::stod(row.at("precursor_qvalue")), 0.01);
    ++targets;
    const auto it = truth.by_key.find({row.at("modified_sequence"), std::stoi(row.at("precursor_charge"))});
    ASSERT_NE(it, truth.by_key.end()) << row.at("modified_sequence");
    if (!truth.planted[it->second]) {
      ++absent;
      continue;
    }
    ++found;
    // The observed 1/K0 of the peak group, and the library's 1/K0 (0.012
    // below the planted apex) calibrated onto the run.
    const TimsPeptide& p = truth.peptides[it->second];
    if (std::abs(std::stod(row.at("mobility")) - p.apex_mobility) < 0.006) ++observed_close;
    if (std::abs(std::stod(row.at("empirical_mobility")) - p.apex_mobility) < 0.006) ++calibrated_close;
  }
  RecordProperty("recovered", std::to_string(found));
  RecordProperty("absent_reported", std::to_string(absent));
  EXPECT_GE(found, 110u) << "of 120 planted";
  EXPECT_GE(observed_close, found * 9 / 10) << "observed 1/K0 within 0.006 of the planted apex";
  EXPECT_GE(calibrated_close, found * 9 / 10) << "calibrated library 1/K0 within 0.006 of the planted apex";
  // Entrapment: the 40 absent targets stand beside 120 planted ones, so
  // each absent one that passes stands for about 1 + 120 / 40 false
  // reports in all; one absent target is allowed beyond 3% for the small
  // count.
  EXPECT_LE((static_cast<double>(absent) - 1.0) * (1.0 + 120.0 / 40.0), 0.03 * static_cast<double>(targets))
      << absent << " absent of " << targets << " targets";
}

TEST(TimsTofAnalysis, SaysWhyMobilityIsNotSearchedWithoutLibraryMobility) {
  TempDir dir;
  const auto [truth, out, log] = analyse_planted_run(dir, 80, 100, 80, /*library_mobility=*/false, 40);
  if (HasFailure()) return;
  EXPECT_NE(log.find("Ion mobility is not searched: the run has ion mobility but the spectral library gives its "
                     "precursors none (it has no mobility column"),
            std::string::npos)
      << tail_of(log);
  EXPECT_EQ(log.find("(MOBILITY) optimization"), std::string::npos);
  const auto stats = read_report(out / "stats.csv");
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].at("mobility_error"), "");

  // Searched over the whole mobility axis, the planted precursors are still
  // found.
  std::size_t found = 0;
  for (const auto& row : read_report(out / "precursors.csv")) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    const auto it = truth.by_key.find({row.at("modified_sequence"), std::stoi(row.at("precursor_charge"))});
    if (it != truth.by_key.end() && truth.planted[it->second]) ++found;
  }
  EXPECT_GE(found, 66u) << "of 80 planted";
}

// A run whose isolation windows hold none of the library's precursors is
// refused with both ranges, not with a failure deep in the search.
TEST(TimsTofAnalysis, ARunWhoseWindowsMissTheLibraryIsNamedWithBothRanges) {
  TempDir dir;
  const auto peptides = make_tims_peptides(analysis_tims_spec(20), 40, /*seed=*/9);  // 400 to 800 m/z
  write_msms_txt(dir / "msms.txt", peptides, /*with_mobility=*/true);
  TimsPlantedRunSpec run_spec = analysis_tims_spec(20);
  run_spec.first_window_mz = 1100.0;  // windows from 1100 to 1500 m/z
  write_planted_tims_d(dir / "high.d", run_spec, {});
  const fs::path out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "high.d"}, dir / "msms.txt", out, kNoMbrLibrary);

  auto run = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  EXPECT_EQ(run.status, 1) << tail_of(run.out);
  double low = peptides.front().mz, high = low;
  for (const auto& p : peptides) {
    low = std::min(low, p.mz);
    high = std::max(high, p.mz);
  }
  const std::string said = fmt::format(
      "No precursor of the spectral library falls inside the isolation windows of run high: the windows cover m/z "
      "1100.00 to 1500.00, the library's precursors m/z {:.2f} to {:.2f}",
      low, high);
  EXPECT_NE(log_of(out).find(said), std::string::npos) << said << "\n" << tail_of(log_of(out));
  EXPECT_NE(run.out.find(said), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "precursors.csv"));
}

}  // namespace
