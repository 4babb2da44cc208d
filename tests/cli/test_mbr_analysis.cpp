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

// 400 library targets: 140 planted in both runs; 60 planted in both, but in
// run B at a sixtieth of their height in run A, a few counts at the apex;
// 60 planted in run A only; 140 in neither.
MbrTruth plant_runs(const fs::path& dir, const TimsPlantedRunSpec& spec) {
  MbrTruth t;
  t.peptides = make_tims_peptides(spec, 400, /*seed=*/21);
  karvost::foundation::Rng rng(22);
  std::vector<TimsPlant> a, b;
  for (std::size_t i = 0; i < t.peptides.size(); ++i) {
    const Kind kind = i < 140 ? Kind::Both : i < 200 ? Kind::WeakInB : i < 260 ? Kind::OnlyA : Kind::Absent;
    t.kind.push_back(kind);
    t.by_key[{t.peptides[i].sequence, t.peptides[i].charge}] = i;
    const double height = draw_height(rng, 300.0, 3000.0);
    if (kind == Kind::Absent) continue;
    a.push_back(plant_of(t.peptides[i], height));
    if (kind == Kind::Both || kind == Kind::WeakInB) {
      // Run B elutes 2.5 s later, each precursor with a jitter of its own.
      TimsPlant in_b = plant_of(t.peptides[i], kind == Kind::Both ? height : height / 60.0);
      in_b.rt += 2.5 + 1.0 * rng.normal();
      b.push_back(std::move(in_b));
    }
  }
  TimsPlantedRunSpec spec_a = spec, spec_b = spec;
  spec_a.seed = 31;
  spec_b.seed = 32;
  write_planted_tims_d(dir / "run_a.d", spec_a, a);
  write_planted_tims_d(dir / "run_b.d", spec_b, b);
  return t;
}

// The target rows of a precursor report per run (its "filename"), as
// peptide positions; ASSERTs that every row passes 1% FDR.
std::map<std::string, std::set<std::size_t>> targets_by_run(const fs::path& report, const MbrTruth& truth) {
  std::map<std::string, std::set<std::size_t>> out;
  for (const auto& row : read_report(report)) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    EXPECT_LE(std::stod(row.at("precursor_qvalue")), 0.01) << report;
    const auto it = truth.by_key.find({row.at("modified_sequence"), std::stoi(row.at("precursor_charge"))});
    EXPECT_NE(it, truth.by_key.end()) << row.at("modified_sequence");
    if (it != truth.by_key.end()) out[row.at("filename")].insert(it->second);
  }
  return out;
}

TEST(MbrAnalysis, SecondPassRecoversWeakPrecursorsWithinItsFdr) {
  TempDir dir;
  TimsPlantedRunSpec spec;
  spec.n_cycles = 120;
  const MbrTruth truth = plant_runs(dir.path(), spec);
  write_msms_txt(dir / "msms.txt", truth.peptides, /*with_mobility=*/true);
  const fs::path out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "run_a.d", dir / "run_b.d"}, dir / "msms.txt", out,
                      "  run_mbr: true\n", "calibration:\n  optimization_lock_target: 60\n");

  auto run = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  ASSERT_EQ(run.status, 0) << tail_of(run.err) << tail_of(read_file(out / "logs" / "all.log"));

  // Both passes' reports and the library between them; the second pass's
  // per-run files go with the run folders.
  for (const char* name : {"precursors.csv", "fragments.csv", "precursor.matrix.csv", "pg.matrix.csv", "stats.csv",
                           "spectral_library.mbr.ddb", "precursors.mbr.csv", "fragments.mbr.csv",
                           "precursor.mbr.matrix.csv", "pg.mbr.matrix.csv", "stats.mbr.csv"})
    EXPECT_TRUE(fs::exists(out / name)) << name;
  for (const char* name : {"run_a", "run_b", "converted.vyx", "batches"}) EXPECT_FALSE(fs::exists(out / name)) << name;
  EXPECT_EQ(read_report(out / "stats.mbr.csv").size(), 2u);

  auto first = targets_by_run(out / "precursors.csv", truth);
  auto second = targets_by_run(out / "precursors.mbr.csv", truth);
  auto count = [&](const std::set<std::size_t>& found, Kind kind) {
    std::size_t n = 0;
    for (std::size_t i : found) n += truth.kind[i] == kind ? 1 : 0;
    return n;
  };
  // Planted in both runs but missed in run B by the first pass (most of
  // them the weak ones), found there by the second.
  std::size_t recovered = 0;
  for (std::size_t i : second["run_b"]) {
    const bool in_both = truth.kind[i] == Kind::Both || truth.kind[i] == Kind::WeakInB;
    if (in_both && !first["run_b"].count(i)) ++recovered;
  }
  const std::size_t false_b = count(second["run_b"], Kind::OnlyA) + count(second["run_b"], Kind::Absent);
  RecordProperty("first_pass_a", std::to_string(first["run_a"].size()));
  RecordProperty("first_pass_b", std::to_string(first["run_b"].size()));
  RecordProperty("first_pass_b_weak", std::to_string(count(first["run_b"], Kind::WeakInB)));
  RecordProperty("second_pass_b", std::to_string(second["run_b"].size()));
  RecordProperty("second_pass_b_weak", std::to_string(count(second["run_b"], Kind::WeakInB)));
  RecordProperty("recovered", std::to_string(recovered));
  RecordProperty("second_pass_b_false", std::to_string(false_b));

  EXPECT_GE(count(first["run_a"], Kind::Both) + count(first["run_a"], Kind::WeakInB) + count(first["run_a"], Kind::OnlyA),
            230u)
      << "of 260 planted in run A";
  EXPECT_GE(count(second["run_b"], Kind::Both), 100u) << "of 140";
  // The second pass finds what the first found in run B, and recovers some
  // of what it missed there, when it missed any.
  std::size_t missed_b = 0;
  for (std::size_t i = 0; i < truth.kind.size(); ++i) {
    const bool in_both = truth.kind[i] == Kind::Both || truth.kind[i] == Kind::WeakInB;
    if (in_both && !first["run_b"].count(i)) ++missed_b;
  }
  RecordProperty("first_pass_b_missed", std::to_string(missed_b));
  EXPECT_GE(static_cast<double>(second["run_b"].size()), 0.9 * static_cast<double>(first["run_b"].size()));
  if (missed_b >= 10)
    EXPECT_GE(recovered, 1u) << "first pass in run B: " << first["run_b"].size() << " (missed " << missed_b
                             << "), second: " << second["run_b"].size();
  // Run A's precursors that run B lacks are in the second pass's library:
  // reported in run B they are false. 60 of them stand beside 200 present
  // ones, so each one that passes stands for about 1 + 200 / 60 false
  // reports in all.
  EXPECT_LE(static_cast<double>(false_b) * (1.0 + 200.0 / 60.0),
            0.03 * static_cast<double>(second["run_b"].size()))
      << false_b << " false of " << second["run_b"].size();
}

}  // namespace
