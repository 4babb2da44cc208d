// The example analysis the README starts with, the whole way: the example
// folder is written by karvost_make_example, `karvost run` analyses it, and
// the reports are measured against the planted truth and the entrapment.
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "planted_run/entrapment.h"
#include "run_program.h"
#include "support/report_rows.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using karvost::testing::check_entrapment;
using karvost::testing::EntrapmentCheck;
using karvost::testing::read_entrapment_truth;
using karvost::testing::read_report;
using karvost::testing::format_entrapment_check;
using karvost::testing::run_karvost;
using karvost::testing::run_program;
using karvost::testing::TempDir;

// The example as mzML (the README's), and the same run as a Thermo raw file
// read through the .NET bridge and the bundled stand-in vendor assemblies in
// the converter's worker process. The run is planted the way a measured run
// looks (fragment intensities scattered around the prediction, missing and
// unpredicted fragments, retention-time scatter, interfering analytes the
// library lacks), and its FASTA holds as many entrapment proteins (made up,
// unrelated to the originals) as original ones: every reported entrapment
// precursor is a false discovery, and as many false original targets are
// expected beside them.
class ExampleAnalysis : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleAnalysis, FindsMostPlantedPrecursorsWithBoundedEntrapment) {
  TempDir dir;
  const fs::path example = dir / "example";
  const fs::path tool = fs::path(KARVOST_BINARY_DIR) / "bin" / "karvost_make_example";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const std::string format = GetParam();
  // Two thirds of the README's example (24 original proteins): a small
  // realistic run that still reports well over a thousand precursors.
  std::vector<std::string> args{"--output", example.string(), "--threads", "2", "--proteins", "24"};
  if (format == "raw") args.push_back("--raw");
  auto made = run_program(tool, args, dir.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;

  auto run = run_karvost({"run", "--no-track", (example / "settings.yaml").string()}, dir.path());
  ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 4000 ? run.err.size() - 4000 : 0);

  // What the analysis leaves: the reports and the logs, nothing between.
  const fs::path out = example / "output";
  for (const char* name : {"precursors.csv", "fragments.csv", "pg.matrix.csv", "precursor.matrix.csv", "stats.csv"})
    EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_TRUE(fs::exists(out / "logs" / "main.log"));
  for (const char* name : {"batches", "converted.vyx", "base_spectral_library.ddb", "example_run"})
    EXPECT_FALSE(fs::exists(out / name)) << name;

  for (const auto& row : read_report(out / "precursors.csv")) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    ASSERT_LE(std::stod(row.at("precursor_qvalue")), 0.01);
  }

  const auto truth = read_entrapment_truth(example / "truth.tsv", example / "truth_proteins.tsv");
  ASSERT_GT(truth.n_planted, 1500u);
  const EntrapmentCheck check = check_entrapment(out / "precursors.csv", truth);
  const std::string figures = format_entrapment_check(check);
  RecordProperty("entrapment", figures);
  EXPECT_EQ(check.n_unknown, 0u) << figures;
  EXPECT_GE(check.n_reported, 1200u) << figures;
  EXPECT_GE(check.recall(), 0.8) << figures;
  // At fdr.fdr 0.01 about 1% of the reported targets are false, and of
  // those a share r / (1 + r) fall on entrapment proteins (r entrapment
  // proteins per original one). The count of entrapment hits may exceed
  // that expectation by three standard deviations of a Poisson count, at
  // the precursor and at the protein-group level (the example reports
  // about 0.2% at both).
  auto allowed = [](const karvost::testing::FdpEstimate& level) {
    const double n = static_cast<double>(level.n_original + level.n_entrapment);
    const double expected = 0.01 * n * level.ratio / (1.0 + level.ratio);
    return expected + 3.0 * std::sqrt(expected);
  };
  EXPECT_LE(static_cast<double>(check.precursors.n_entrapment), allowed(check.precursors)) << figures;
  EXPECT_LE(static_cast<double>(check.protein_groups.n_entrapment), allowed(check.protein_groups)) << figures;
}

INSTANTIATE_TEST_SUITE_P(RunFormats, ExampleAnalysis, ::testing::Values("mzml", "raw"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

