// A whole analysis whose output folder fills up: the first analysis into a
// small file system succeeds; a second one into the same folder finds the
// disk full when its searches are done and its aggregation is about to
// write the results. It must fail with a clear error and leave the first
// analysis's set of result files whole, with no partial or temporary file
// and none of the second's among them.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "planted_tims_analysis.h"
#include "run_program.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::testing;

// Starts `karvost run settings` with its output in files of `cwd` and
// calls `watch` every 10 ms while it runs; its exit status, or -1 when it
// did not exit normally within `limit` (it is then killed).
int run_watched(const fs::path& settings, const fs::path& cwd, const std::function<void()>& watch,
                std::chrono::seconds limit) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (cwd / "stdout.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (cwd / "stderr.txt").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<std::string> storage{karvost_program().string(), "run", "--no-track", settings.string()};
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, storage[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    watch();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

TEST(FullDiskAnalysis, AFullDiskDuringAggregationLeavesTheEarlierResultsWhole) {
  SmallDisk disk(48 * 1024 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  TempDir dir;
  TimsPlantedRunSpec spec;
  spec.n_cycles = 60;
  auto peptides = make_tims_peptides(spec, 100, /*seed=*/5);
  karvost::foundation::Rng rng(6);
  std::vector<TimsPlant> plants;
  for (std::size_t i = 0; i < 80; ++i) plants.push_back(plant_of(peptides[i], draw_height(rng, 300.0, 3000.0)));
  write_planted_tims_d(dir / "run.d", spec, plants);
  write_msms_txt(dir / "msms.txt", peptides, /*with_mobility=*/true);
  const fs::path out = disk / "output";
  const std::string calibration = "calibration:\n  optimization_lock_target: 40\n";
  write_tims_settings(dir / "first.yaml", {dir / "run.d"}, dir / "msms.txt", out, "", calibration);
  // The second analysis keeps more precursors, so its reports would differ.
  write_tims_settings(dir / "second.yaml", {dir / "run.d"}, dir / "msms.txt", out, "",
                      calibration + "fdr:\n  fdr: 0.05\n");

  auto first = run_karvost({"run", "--no-track", (dir / "first.yaml").string()}, dir.path());
  ASSERT_EQ(first.status, 0) << tail_of(first.out);
  const std::vector<std::string> results = {"precursors.csv", "fragments.csv",  "stats.csv",
                                            "pg.matrix.csv",  "precursor.matrix.csv", "spectral_library.mbr.ddb"};
  std::map<std::string, std::string> before;
  for (const auto& name : results) {
    before[name] = read_file(out / name);
    ASSERT_FALSE(before[name].empty()) << name;
  }
  const auto first_entries = names_in(out);

  // The disk fills the moment the coordinator hears that the last search
  // is done, before the aggregation has written anything. main.log is
  // appended to, so the second analysis's line is the second one.
  const std::string searched = "Progress: 1/1 searches completed";
  bool filled = false;
  const int status = run_watched(
      dir / "second.yaml", dir.path(),
      [&] {
        if (filled) return;
        const std::string log = read_file(out / "logs" / "main.log");
        const auto at = log.find(searched);
        if (at == std::string::npos || log.find(searched, at + 1) == std::string::npos) return;
        disk.fill();
        filled = true;
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(filled) << "the second analysis never reached its aggregation: " << tail_of(read_file(dir / "stdout.txt"));
  const std::string said = read_file(dir / "stdout.txt");
  EXPECT_EQ(status, 1) << tail_of(said);
  EXPECT_NE(said.find("Result aggregation failed: "), std::string::npos) << tail_of(said);
  EXPECT_NE(said.find("No space left on device"), std::string::npos) << tail_of(said);

  // The reports and the library are one set, put in place only when all of
  // it is complete: every result file is still the first analysis's, and
  // the status file says so.
  for (const auto& name : results) EXPECT_EQ(read_file(out / name), before[name]) << name << " is not the earlier one";
  const std::string status_file = read_file(out / "analysis_status.json");
  EXPECT_NE(status_file.find("\"outcome\": \"failed\""), std::string::npos) << status_file;
  for (const auto& name : results)
    EXPECT_NE(status_file.find("\"" + name + "\": \"an earlier analysis\""), std::string::npos) << status_file;
  // Nothing partial or temporary stays beside them.
  std::set<std::string> after = names_in(out);
  EXPECT_EQ(after, first_entries);

  // Once more, with the disk filling the moment the aggregation has
  // written its first report: the set is either still wholly the first
  // analysis's (and the analysis failed) or wholly the new one's (it was
  // complete before the disk filled), never a mix.
  std::filesystem::remove(disk / "filler");
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // A file put in place is a new file (the same text may come again).
  auto inode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_ino) : -1LL;
  };
  std::map<std::string, long long> inodes;
  for (const auto& name : results) inodes[name] = inode_of(out / name);
  const std::string saved = "Saved precursor.matrix to ";
  const std::size_t saved_before = count(read_file(out / "logs" / "all.log"), saved);
  filled = false;
  const int third = run_watched(
      dir / "second.yaml", dir.path(),
      [&] {
        if (!filled && count(read_file(out / "logs" / "all.log"), saved) > saved_before) {
          disk.fill();
          filled = true;
        }
      },
      std::chrono::seconds(300));
  ASSERT_TRUE(filled) << tail_of(read_file(dir / "stdout.txt"));
  std::size_t new_files = 0;
  for (const auto& name : results) new_files += inode_of(out / name) != inodes[name];
  if (third == 0)
    EXPECT_EQ(new_files, results.size()) << "a successful analysis left earlier result files: "
                                         << tail_of(read_file(dir / "stdout.txt"));
  else
    EXPECT_EQ(new_files, 0u) << "a failed analysis replaced some result files: " << tail_of(read_file(dir / "stdout.txt"));
  RecordProperty("third_analysis_status", std::to_string(third));
  EXPECT_EQ(names_in(out), first_entries);
}

// The last report of an analysis cannot be written (a folder of the user's
// stands under its name): none of the analysis's reports are put in place,
// so the folder never holds a mix of two analyses' reports.
TEST(FullDiskAnalysis, AReportThatCannotBeWrittenLeavesNoMixOfTwoAnalyses) {
  TempDir dir;
  TimsPlantedRunSpec spec;
  spec.n_cycles = 60;
  auto peptides = make_tims_peptides(spec, 100, /*seed=*/5);
  karvost::foundation::Rng rng(6);
  std::vector<TimsPlant> plants;
  for (std::size_t i = 0; i < 80; ++i) plants.push_back(plant_of(peptides[i], draw_height(rng, 300.0, 3000.0)));
  write_planted_tims_d(dir / "run.d", spec, plants);
  write_msms_txt(dir / "msms.txt", peptides, /*with_mobility=*/true);
  const fs::path out = dir / "output";
  write_tims_settings(dir / "settings.yaml", {dir / "run.d"}, dir / "msms.txt", out, "",
                      "calibration:\n  optimization_lock_target: 40\n");
  auto first = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  ASSERT_EQ(first.status, 0) << tail_of(first.out);
  const std::vector<std::string> kept = {"precursors.csv", "fragments.csv", "pg.matrix.csv", "precursor.matrix.csv",
                                         "spectral_library.mbr.ddb"};
  std::map<std::string, long long> inodes;
  for (const auto& name : kept) {
    struct stat st {};
    ASSERT_EQ(::stat((out / name).c_str(), &st), 0) << name;
    inodes[name] = static_cast<long long>(st.st_ino);
  }
  fs::remove(out / "stats.csv");
  fs::create_directories(out / "stats.csv");

  auto second = run_karvost({"run", "--no-track", (dir / "settings.yaml").string()}, dir.path());
  EXPECT_EQ(second.status, 1) << tail_of(second.out);
  EXPECT_NE(second.out.find("Result aggregation failed: "), std::string::npos) << tail_of(second.out);
  for (const auto& name : kept) {
    struct stat st {};
    ASSERT_EQ(::stat((out / name).c_str(), &st), 0) << name;
    EXPECT_EQ(static_cast<long long>(st.st_ino), inodes[name]) << name << " was replaced by the failed analysis";
  }
  EXPECT_TRUE(fs::is_directory(out / "stats.csv"));
  EXPECT_TRUE(fs::is_empty(out / "stats.csv"));
}

}  // namespace
