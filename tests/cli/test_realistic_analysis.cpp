// A realistic run the whole way: measured HCD spectra of identified
// peptides and library precursors planted into a DIA run whose library,
// predicted from a FASTA, holds them as 2% of its targets (the situation of
// a library-free search), written by karvost_make_measured_run and analysed
// by `karvost run`. Every reported target that was not planted is false, so
// the reports are measured exactly against the truth beside the run.
#include <cmath>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "planted_tims_analysis.h"
#include "run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::testing;

// The library as one batch, and split into two: a run's batches are
// searched apart, and which of its precursors pass is decided over all of
// them together.
class RealisticAnalysis : public ::testing::TestWithParam<int> {};

TEST_P(RealisticAnalysis, MeasuredSpectraAmongFewPresentAreFoundWithinTheFdr) {
  const int batches = GetParam();
  TempDir dir;
  const fs::path run_dir = dir / "run";
  const fs::path tool = fs::path(KARVOST_BINARY_DIR) / "bin" / "karvost_make_measured_run";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  auto made = run_program(tool,
                          {"--output", run_dir.string(), "--spectra",
                           (fs::path(KARVOST_SOURCE_DIR) / "tools" / "planted_run" / "measured_spectra").string(),
                           "--max-spectra", "80", "--present-share", "0.02", "--background", "150", "--cycles", "600",
                           "--windows", "16", "--seed", "3", "--threads", "2", "--batches", std::to_string(batches)},
                          dir.path());
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // Two threads, as the other whole analyses of this suite.
  std::string settings = read_file(run_dir / "settings.yaml");
  const auto general = settings.find("general:\n");
  ASSERT_NE(general, std::string::npos) << settings;
  settings.insert(general + 9, "  n_threads: 2\n");
  std::ofstream(run_dir / "settings.yaml") << settings;

  auto run = run_karvost({"run", "--no-track", (run_dir / "settings.yaml").string()}, dir.path());
  const fs::path out = run_dir / "output";
  const std::string log = read_file(out / "logs" / "all.log");
  ASSERT_EQ(run.status, 0) << tail_of(run.err) << tail_of(log);

  // What each library target is: measured, background or not planted.
  std::map<std::pair<std::string, std::string>, std::string> planted;
  std::map<std::string, std::size_t> n_planted;
  for (const auto& row : read_report(run_dir / "truth.tsv", '\t')) {
    planted[{row.at("modified_sequence"), row.at("precursor_charge")}] = row.at("planted");
    ++n_planted[row.at("planted")];
  }
  ASSERT_GE(n_planted["measured"], 40u);
  ASSERT_GE(n_planted["background"], 100u);

  for (int b = 0; b < batches; ++b)
    EXPECT_NE(log.find("Search of run 0 batch " + std::to_string(b) + " done"), std::string::npos) << b;

  std::map<std::string, std::size_t> found;
  std::size_t n_reported = 0;
  // Every reported precursor has an index of its own, whichever batch it
  // came from.
  std::map<std::string, std::pair<std::string, std::string>> by_index;
  for (const auto& row : read_report(out / "precursors.csv")) {
    const auto [same, fresh] =
        by_index.try_emplace(row.at("precursor_index"), row.at("modified_sequence"), row.at("precursor_charge"));
    EXPECT_TRUE(fresh) << row.at("precursor_index") << " names " << same->second.first << " and "
                       << row.at("modified_sequence");
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    ASSERT_LE(std::stod(row.at("precursor_qvalue")), 0.01);
    auto it = planted.find({row.at("modified_sequence"), row.at("precursor_charge")});
    ASSERT_NE(it, planted.end()) << row.at("modified_sequence") << " is not a library target";
    ++found[it->second];
    ++n_reported;
  }
  const std::size_t n_false = found["no"];
  const std::string figures = std::to_string(found["measured"]) + " of " + std::to_string(n_planted["measured"]) +
                              " measured, " + std::to_string(found["background"]) + " of " +
                              std::to_string(n_planted["background"]) + " background, " + std::to_string(n_false) +
                              " false of " + std::to_string(n_reported);
  RecordProperty("figures", figures);
  // Recall as the search finds it on these runs (about 95% of both sets).
  EXPECT_GE(found["measured"], 0.85 * static_cast<double>(n_planted["measured"])) << figures;
  EXPECT_GE(found["background"], 0.85 * static_cast<double>(n_planted["background"])) << figures;
  // At fdr.fdr 0.01 about 2 false of 200 are expected; three standard
  // deviations of that count are allowed beside it.
  const double expected_false = 0.01 * static_cast<double>(n_reported);
  EXPECT_LE(static_cast<double>(n_false), expected_false + 3.0 * std::sqrt(expected_false * 0.99)) << figures;

  // The protein-group filter keeps what the precursor filter passed: with
  // one or two planted peptides per protein, the groups' own target-decoy
  // competition removes only a few precursors, not every one ranked below
  // the first decoy group.
  // Every reported precursor has its fragments in the fragment report (which
  // holds those of the passing decoys, and of precursors the protein-group
  // filter removed, beside them).
  std::set<std::string> fragment_precursors;
  for (const auto& row : read_report(out / "fragments.csv")) fragment_precursors.insert(row.at("precursor_index"));
  for (const auto& [index, precursor] : by_index) EXPECT_TRUE(fragment_precursors.count(index)) << precursor.first;

  const std::regex removed(R"(The protein-group filter at [0-9.]+% removed (\d+) of (\d+) target precursors)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, removed)) << tail_of(log);
  EXPECT_LE(std::stod(m[1]), 0.05 * std::stod(m[2])) << m[0];
}

INSTANTIATE_TEST_SUITE_P(Batches, RealisticAnalysis, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + (info.param == 1 ? "Batch" : "Batches");
                         });

}  // namespace
