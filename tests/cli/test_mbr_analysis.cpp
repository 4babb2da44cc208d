// Match between runs the whole way: two planted diaPASEF runs analysed by
// `karvost run` with general.run_mbr, the first pass's reports and its
// match-between-runs library, then the second pass over that library and
// its ".mbr" reports, checked against what each run holds.
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "planted_tims_analysis.h"
#include "run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::testing;

// What each library target is in the two runs.
enum class Kind { Both, WeakInB, OnlyA, Absent };

struct MbrTruth {
  std::vector<TimsPeptide> peptides;
  std::vector<Kind> kind;
  std::map<std::pair<std::string, int>, std::size_t> by_key;  // (sequence, charge) -> peptide
};

constexpr std::size_t kBoth = 70, kWeakInB = 30, kOnlyA = 30, kAbsent = 1000;
constexpr std::size_t kInBoth = kBoth + kWeakInB;

// 1,130 library targets: 70 planted in both runs; 30 planted in both, but
// in run B at a 2000th of their height in run A (apex heights under 2
// counts); 30 planted in run A only; 1,000 in neither, so that a library
// precursor is rarely present, as in a library predicted from a FASTA. Run B
// is also the noisier run (6 noise peaks on every scan against 2 in run A).
// Searched with the whole library, run B's weak precursors do not stand out
// from the best of a thousand absent ones; the second pass's library holds
// only what the first pass identified in either run, and there some of them
// pass the FDR.
MbrTruth plant_runs(const fs::path& dir, const TimsPlantedRunSpec& spec) {
  MbrTruth t;
  t.peptides = make_tims_peptides(spec, kInBoth + kOnlyA + kAbsent, /*seed=*/21);
  karvost::foundation::Rng rng(22);
  std::vector<TimsPlant> a, b;
  for (std::size_t i = 0; i < t.peptides.size(); ++i) {
    const Kind kind = i < kBoth ? Kind::Both : i < kInBoth ? Kind::WeakInB : i < kInBoth + kOnlyA ? Kind::OnlyA : Kind::Absent;
    t.kind.push_back(kind);
    t.by_key[{t.peptides[i].sequence, t.peptides[i].charge}] = i;
    const double height = draw_height(rng, 300.0, 3000.0);
    if (kind == Kind::Absent) continue;
    a.push_back(plant_of(t.peptides[i], height));
    if (kind == Kind::Both || kind == Kind::WeakInB) {
      // Run B elutes 2.5 s later, each precursor with a jitter of its own.
      TimsPlant in_b = plant_of(t.peptides[i], kind == Kind::Both ? height : height / 2000.0);
      in_b.rt += 2.5 + 1.0 * rng.normal();
      b.push_back(std::move(in_b));
    }
  }
  TimsPlantedRunSpec spec_a = spec, spec_b = spec;
  spec_a.seed = 31;
  spec_b.seed = 32;
  spec_b.noise_peaks = 6;
  write_planted_tims_d(dir / "run_a.d", spec_a, a);
  write_planted_tims_d(dir / "run_b.d", spec_b, b);
  return t;
}

// The target rows of a precursor report per run (its "filename"), as
// peptide positions; every row must carry its precursor and protein
// q-values, the precursor's at most 1%.
std::map<std::string, std::set<std::size_t>> targets_by_run(const fs::path& report, const MbrTruth& truth) {
  std::map<std::string, std::set<std::size_t>> out;
  for (const auto& row : read_report(report)) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    EXPECT_LE(std::stod(row.at("precursor_qvalue")), 0.01) << report;
    EXPECT_FALSE(row.at("protein_qvalue").empty()) << report;
    const auto it = truth.by_key.find({row.at("modified_sequence"), std::stoi(row.at("precursor_charge"))});
    EXPECT_NE(it, truth.by_key.end()) << row.at("modified_sequence");
    if (it != truth.by_key.end()) out[row.at("filename")].insert(it->second);
  }
  return out;
}

TEST(MbrAnalysis, SecondPassRecoversWhatTheFirstMissedWithinItsFdr) {
  TempDir dir;
  TimsPlantedRunSpec spec;
  spec.n_cycles = 80;
  const MbrTruth truth = plant_runs(dir.path(), spec);
  write_msms_txt(dir / "msms.txt", truth.peptides, /*with_mobility=*/true);
  const fs::path out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "run_a.d", dir / "run_b.d"}, dir / "msms.txt", out,
                      "  run_mbr: true\n",
                      // A retention-time tolerance with a target (6 s; 3 s in the second
                      // pass) calibrates with the mass tolerances in the loop's first group.
                      "calibration:\n  optimization_lock_target: 80\nsearch:\n  target_rt_tolerance: 6.0\n");

  auto run = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  const std::string log = read_file(out / "logs" / "all.log");
  ASSERT_EQ(run.status, 0) << tail_of(run.err) << tail_of(log);

  // Both passes' reports and the library between them; the second pass's
  // per-run files go with the run folders.
  for (const char* name : {"precursors.csv", "fragments.csv", "precursor.matrix.csv", "pg.matrix.csv", "stats.csv",
                           "spectral_library.mbr.ddb", "precursors.mbr.csv", "fragments.mbr.csv",
                           "precursor.mbr.matrix.csv", "pg.mbr.matrix.csv", "stats.mbr.csv"})
    EXPECT_TRUE(fs::exists(out / name)) << name;
  for (const char* name : {"run_a", "run_b", "converted.vyx", "batches"}) EXPECT_FALSE(fs::exists(out / name)) << name;
  EXPECT_EQ(read_report(out / "stats.mbr.csv").size(), 2u);

  // What the fixture is about: the first pass cannot calibrate run B.
  EXPECT_NE(log.find("[Analysis Worker run-1 / library-0] Calibration (MS2, RT, MS1) found "), std::string::npos)
      << tail_of(log);

  auto first = targets_by_run(out / "precursors.csv", truth);
  auto second = targets_by_run(out / "precursors.mbr.csv", truth);
  auto count = [&](const std::set<std::size_t>& found, Kind kind) {
    std::size_t n = 0;
    for (std::size_t i : found) n += truth.kind[i] == kind ? 1 : 0;
    return n;
  };
  auto in_both = [&](std::size_t i) { return truth.kind[i] == Kind::Both || truth.kind[i] == Kind::WeakInB; };
  // Planted in both runs, missed in run B by the first pass; and of those,
  // the ones the second pass finds there.
  std::size_t missed_b = 0, recovered = 0;
  for (std::size_t i = 0; i < truth.kind.size(); ++i) {
    if (!in_both(i) || first["run_b"].count(i)) continue;
    ++missed_b;
    recovered += second["run_b"].count(i);
  }
  const std::size_t false_b = count(second["run_b"], Kind::OnlyA) + count(second["run_b"], Kind::Absent);
  RecordProperty("first_pass_a", std::to_string(first["run_a"].size()));
  RecordProperty("first_pass_b", std::to_string(first["run_b"].size()));
  RecordProperty("first_pass_b_weak", std::to_string(count(first["run_b"], Kind::WeakInB)));
  RecordProperty("first_pass_b_missed", std::to_string(missed_b));
  RecordProperty("second_pass_b", std::to_string(second["run_b"].size()));
  RecordProperty("second_pass_b_weak", std::to_string(count(second["run_b"], Kind::WeakInB)));
  RecordProperty("recovered", std::to_string(recovered));
  RecordProperty("second_pass_b_false", std::to_string(false_b));

  EXPECT_GE(count(first["run_a"], Kind::Both) + count(first["run_a"], Kind::WeakInB) + count(first["run_a"], Kind::OnlyA),
            115u)
      << "of 130 planted in run A";
  EXPECT_GE(missed_b, 20u) << "of " << kInBoth << " planted in both runs; the first pass found "
                           << first["run_b"].size() << " in run B";
  // About a third of the weak ones are recovered on this fixture.
  EXPECT_GE(recovered, 5u) << "of the " << missed_b << " missed in run B by the first pass";
  EXPECT_GE(second["run_b"].size(), first["run_b"].size());
  // Run A's precursors that run B lacks are in the second pass's library:
  // reported in run B they are false. 30 of them stand beside 100 present
  // ones, so each one that passes stands for about 1 + 100 / 30 false
  // reports in all; one is allowed beyond 3% for the small count.
  EXPECT_LE((static_cast<double>(false_b) - 1.0) * (1.0 + static_cast<double>(kInBoth) / kOnlyA),
            0.03 * static_cast<double>(second["run_b"].size()))
      << false_b << " false of " << second["run_b"].size();
}

}  // namespace
