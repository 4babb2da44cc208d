// A diaPASEF run with dense noise, analysed by `karvost run` as a process:
// with few library precursors and a dozen noise peaks on every scan, only
// some dozens of decoys get a candidate row, and the FDR must hold on the
// planted truth all the same.
#include <map>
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

TEST(NoisyTimsTofAnalysis, FewDecoysWithACandidateStillHoldTheFdr) {
  TempDir dir;
  TimsPlantedRunSpec spec;
  spec.n_cycles = 80;
  spec.noise_peaks = 12;
  // 200 library targets: 70 planted at 300 to 3000 counts, 30 at a 700th of
  // that (mostly below the noise), 100 absent.
  constexpr std::size_t kStrong = 70, kWeak = 30, kLibrary = 200;
  const auto peptides = make_tims_peptides(spec, kLibrary, /*seed=*/21);
  karvost::foundation::Rng rng(22);
  std::vector<TimsPlant> plants;
  std::map<std::pair<std::string, int>, std::size_t> by_key;
  for (std::size_t i = 0; i < peptides.size(); ++i) {
    by_key[{peptides[i].sequence, peptides[i].charge}] = i;
    const double height = draw_height(rng, 300.0, 3000.0);
    if (i < kStrong + kWeak) plants.push_back(plant_of(peptides[i], i < kStrong ? height : height / 700.0));
  }
  write_planted_tims_d(dir / "noisy.d", spec, plants);
  write_msms_txt(dir / "msms.txt", peptides, /*with_mobility=*/true);
  const fs::path out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "noisy.d"}, dir / "msms.txt", out,
                      "  save_mbr_library: false\n", "calibration:\n  optimization_lock_target: 80\n  max_steps: 10\n");

  auto run = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  const std::string log = read_file(out / "logs" / "all.log");
  ASSERT_EQ(run.status, 0) << tail_of(run.err) << tail_of(log);

  std::size_t reported = 0, strong = 0, absent = 0;
  for (const auto& row : read_report(out / "precursors.csv")) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    ASSERT_LE(std::stod(row.at("precursor_qvalue")), 0.01);
    const auto it = by_key.find({row.at("modified_sequence"), std::stoi(row.at("precursor_charge"))});
    ASSERT_NE(it, by_key.end()) << row.at("modified_sequence");
    ++reported;
    strong += it->second < kStrong ? 1 : 0;
    absent += it->second >= kStrong + kWeak ? 1 : 0;
  }
  RecordProperty("reported", static_cast<int>(reported));
  RecordProperty("strong_found", static_cast<int>(strong));
  RecordProperty("absent_reported", static_cast<int>(absent));
  EXPECT_GE(strong, 60u) << "of " << kStrong;
  // Scores fitted on the very rows they rank once passed 18 absent targets
  // of 115 reported here. One false report is allowed beyond 2% for the
  // small count.
  EXPECT_LE(static_cast<double>(absent), 1.0 + 0.02 * static_cast<double>(reported))
      << absent << " absent of " << reported << " reported";
}

}  // namespace
