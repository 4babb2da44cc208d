// What an analysis owns in its output folder: the lock that keeps a second
// analysis out, the files clean-up may remove, the status file, and result
// files that survive a full disk at every write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "aggregation/write_results.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/snapshot.h"
#include "foundation/table.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "workflow/output_folder.h"

namespace {

namespace fs = std::filesystem;
namespace kw = karvost::workflow;
using karvost::foundation::Table;
using karvost::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace

TEST(OutputFolderLock, ASecondAnalysisIsRefusedAndAStaleLockIsTakenOver) {
  TempDir dir;
  {
    auto first = kw::OutputFolderLock::acquire(dir.path());
    const std::string refused = error_of([&] { kw::OutputFolderLock::acquire(dir.path()); });
    EXPECT_TRUE(refused.starts_with(fmt::format("output folder {} is in use by the analysis of process {} (started ",
                                                dir.path().string(), ::getpid())))
        << refused;
    EXPECT_TRUE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));
  }
  // Released on the way out.
  EXPECT_FALSE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));

  // A process killed while it held the lock leaves the file behind; the
  // next analysis takes it over.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      auto lock = kw::OutputFolderLock::acquire(dir.path());
      ::_exit(0);  // no destructor: as if killed
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));
  EXPECT_NE(read(dir / kw::OUTPUT_LOCK_FILE_NAME).find(std::to_string(child)), std::string::npos);
  {
    auto again = kw::OutputFolderLock::acquire(dir.path());
    ASSERT_EQ(again.taken_over().size(), 1u);
    EXPECT_TRUE(again.taken_over()[0].starts_with(
        fmt::format("Taking over the stale lock of process {} (started ", child)))
        << again.taken_over()[0];
    EXPECT_TRUE(again.taken_over()[0].ends_with(") on " + dir.path().string())) << again.taken_over()[0];
  }

  // A lock of another machine cannot be judged from here: refused, naming it.
  std::ofstream(dir / kw::OUTPUT_LOCK_FILE_NAME)
      << R"({"host": "node-17", "pid": 4242, "started": "2026-01-02 03:04:05"})";
  EXPECT_EQ(error_of([&] { kw::OutputFolderLock::acquire(dir.path()); }),
            fmt::format("output folder {} is in use by the analysis of process 4242 (started 2026-01-02 03:04:05) "
                        "on host node-17",
                        dir.path().string()));
}

TEST(OutputFolder, CleanUpRemovesOnlyTheFilesOfTheAnalysis) {
  TempDir dir;
  const fs::path run = dir / "example_run";
  fs::create_directories(run);
  const std::set<std::string> ours = {"precursors_batch0.parquet", "fragments_batch12.parquet",
                                      "optimization_states_0_0.snap", "optimization_states_3_mbr.snap",
                                      "precursors.csv", "fragments.mbr.parquet",
                                      ".precursors_batch1.parquet.part-77-3"};
  const std::set<std::string> users = {"my_notes.txt", "precursors_batch0.parquet.bak", "optimization_states.snap"};
  for (const auto& n : ours) std::ofstream(run / n) << "x";
  for (const auto& n : users) std::ofstream(run / n) << "x";
  EXPECT_EQ(kw::foreign_entries(run, kw::is_run_folder_file),
            std::vector<std::string>(users.begin(), users.end()));
  {
    karvost::log::CaptureScope capture;
    kw::remove_own_files(run, kw::is_run_folder_file);
    EXPECT_TRUE(capture.contains(karvost::log::Level::INFO, "Kept " + run.string()));
  }
  EXPECT_EQ(names(run), users);

  // A folder holding only files of ours goes with them; batch libraries
  // and their side files are recognised.
  const fs::path batches = dir / "batches";
  fs::create_directories(batches / "library_batch_0001.ddb.tmp");
  for (const char* n : {"library_batch_0000.ddb", "library_batch_0001.partial.ddb", "library_batch_0001.ddb.wal"})
    std::ofstream(batches / n) << "x";
  EXPECT_TRUE(kw::foreign_entries(batches, kw::is_batch_folder_file).empty());
  kw::remove_own_files(batches, kw::is_batch_folder_file);
  EXPECT_FALSE(fs::exists(batches));
}

TEST(OutputFolder, TheStatusFileHoldsTheOutcome) {
  TempDir dir;
  const auto t0 = std::chrono::system_clock::now();
  kw::write_analysis_status(dir.path(), kw::WorkflowResult{false, "AnalysisError", "no spectra"}, t0, t0);
  auto status = kw::Json::parse(read(dir / kw::ANALYSIS_STATUS_FILE_NAME));
  EXPECT_EQ(status["outcome"], "failed");
  EXPECT_EQ(status["error_type"], "AnalysisError");
  EXPECT_EQ(status["error_message"], "no spectra");
  EXPECT_TRUE(status["version"].is_string());
  kw::write_analysis_status(dir.path(), kw::WorkflowResult{true, std::nullopt, std::nullopt}, t0, t0);
  status = kw::Json::parse(read(dir / kw::ANALYSIS_STATUS_FILE_NAME));
  EXPECT_EQ(status["outcome"], "success");
  EXPECT_TRUE(status["error_message"].is_null());
}

// Every kind of result file, written again onto a disk that is full: the
// write fails with an error, the earlier file is whole, and no partial or
// temporary file is left.
TEST(OutputFolder, AFullDiskAtEachResultWriteLeavesTheEarlierResults) {
  Table small;
  small.add_column("value", std::vector<double>{1.5, 2.0});
  Table large;
  large.add_column("value", std::vector<double>(200000, 0.123456));
  struct Case {
    const char* file;
    std::function<void(const fs::path& folder, const Table&)> write;
  };
  const Case cases[] = {
      {"precursors.csv",
       [](const fs::path& o, const Table& t) { karvost::aggregation::write_results(o, {{"precursors", t}}); }},
      {"pg.mbr.matrix.csv",
       [](const fs::path& o, const Table& t) { karvost::aggregation::write_mbr_results(o, {{"pg.mbr.matrix", t}}, "tsv"); }},
      {"precursors_batch0.parquet",
       [](const fs::path& o, const Table& t) {
         karvost::aggregation::write_table(t, o / "precursors_batch0.parquet",
                                           {.format = karvost::aggregation::TableFormat::Parquet});
       }},
      {"optimization_states_0_0.snap",
       [](const fs::path& o, const Table& t) {
         karvost::foundation::Snapshot tree = karvost::foundation::Snapshot::object();
         tree["values"] = std::vector<double>(t.values<double>("value").begin(), t.values<double>("value").end());
         karvost::foundation::save_pickle(tree, o / "optimization_states_0_0.snap");
       }},
      {kw::ANALYSIS_STATUS_FILE_NAME,
       [](const fs::path& o, const Table& t) {
         kw::write_analysis_status(o, kw::WorkflowResult{false, "AnalysisError", std::string(t.num_rows() * 8, 'e')},
                                   std::chrono::system_clock::now(), std::chrono::system_clock::now());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    karvost::testing::SmallDisk disk(256 * 1024);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    c.write(disk.path(), small);
    const std::string before = read(disk / c.file);
    ASSERT_FALSE(before.empty());
    disk.fill();
    EXPECT_THROW(c.write(disk.path(), large), std::exception);
    EXPECT_EQ(read(disk / c.file), before);
    EXPECT_EQ(names(disk.path()), (std::set<std::string>{"filler", c.file}));
  }
}
