// The example analysis the README starts with, the whole way: the example
// folder is written by karvost_make_example, `karvost run` analyses it, and
// the precursor report is checked against the planted truth.
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using karvost::testing::run_karvost;
using karvost::testing::run_program;
using karvost::testing::TempDir;

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// Rows of a delimited text file as maps from column name to text.
std::vector<std::map<std::string, std::string>> read_rows(const fs::path& path, char sep) {
  std::ifstream in(path);
  std::string line;
  std::vector<std::map<std::string, std::string>> rows;
  if (!std::getline(in, line)) return rows;
  const auto header = split(line, sep);
  while (std::getline(in, line)) {
    const auto fields = split(line, sep);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

// The example as mzML (the README's), and the same run as a Thermo raw file
// read through the .NET bridge and the bundled stand-in vendor assemblies in
// the converter's worker process.
class ExampleAnalysis : public ::testing::TestWithParam<const char*> {};

TEST_P(ExampleAnalysis, ReportsMostPlantedPeptidesAtOnePercentFdr) {
  TempDir dir;
  const fs::path example = dir / "example";
  const fs::path tool = fs::path(KARVOST_BINARY_DIR) / "bin" / "karvost_make_example";
  ASSERT_TRUE(fs::exists(tool)) << tool;
  const std::string format = GetParam();
  std::vector<std::string> args{"--output", example.string(), "--threads", "2"};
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

  std::set<std::pair<std::string, std::string>> planted, unplanted;
  for (const auto& row : read_rows(example / "truth.tsv", '\t')) {
    if (row.at("in_windows") != "true") continue;
    auto key = std::pair{row.at("modified_sequence"), row.at("precursor_charge")};
    (row.at("planted") == "true" ? planted : unplanted).insert(key);
  }
  ASSERT_GT(planted.size(), 500u);

  std::size_t found = 0, false_targets = 0, targets = 0;
  for (const auto& row : read_rows(out / "precursors.csv", ',')) {
    if (std::stod(row.at("is_decoy")) != 0.0) continue;
    ASSERT_LE(std::stod(row.at("precursor_qvalue")), 0.01);
    ++targets;
    auto key = std::pair{row.at("modified_sequence"), row.at("precursor_charge")};
    if (planted.count(key)) {
      ++found;
    } else if (unplanted.count(key)) {
      ++false_targets;
    }
  }
  const double recovered = static_cast<double>(found) / static_cast<double>(planted.size());
  const double empirical_fdr = static_cast<double>(false_targets) / static_cast<double>(std::max<std::size_t>(targets, 1));
  RecordProperty("recovered", std::to_string(recovered));
  RecordProperty("empirical_fdr", std::to_string(empirical_fdr));
  EXPECT_GE(recovered, 0.85) << found << " of " << planted.size() << " planted precursors";
  // Unplanted targets that share fragments and elution with a planted one
  // (oxidation-site isomers, the other charge) pass as well; they keep the
  // empirical rate a little above the nominal 1%.
  EXPECT_LE(empirical_fdr, 0.05) << false_targets << " unplanted of " << targets << " targets";
}

INSTANTIATE_TEST_SUITE_P(RunFormats, ExampleAnalysis, ::testing::Values("mzml", "raw"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

