// A whole analysis whose output folder fills up: the first analysis into a
// small file system succeeds; a second one into the same folder finds the
// disk full when its searches are done and its aggregation is about to
// write the results. It must fail with a clear error and leave every result
// file of the first analysis whole, with no partial or temporary file.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

  // Each result file is the first analysis's, or one the second finished
  // writing before the disk filled (the aggregation may win the race to its
  // first write): never a partial one. The file being written when the disk
  // filled is the earlier one.
  std::size_t kept = 0;
  for (const auto& name : results) {
    const std::string now = read_file(out / name);
    if (now == before[name]) {
      ++kept;
      continue;
    }
    if (name.ends_with(".ddb")) {
      EXPECT_EQ(now.substr(8, 4), "DUCK") << name << " is not a whole library";
      continue;
    }
    const auto header = before[name].substr(0, before[name].find('\n') + 1);
    EXPECT_TRUE(now.starts_with(header) && now.ends_with("\n")) << name << " is not a whole report";
    const auto fields = std::count(header.begin(), header.end(), ',');
    std::istringstream lines(now);
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(std::count(line.begin(), line.end(), ','), fields) << name << ": " << line;
  }
  EXPECT_GE(kept, 1u);
  RecordProperty("results_kept", std::to_string(kept));
  // Nothing partial or temporary stays beside them.
  std::set<std::string> after = names_in(out);
  EXPECT_EQ(after, first_entries);
}

}  // namespace
