// One writer and readers in other processes: a reader started between
// appends sees every run appended so far, and readers that open the file
// while runs are being appended see only complete runs.
//
// The reader runs in a second process: this test binary started again
// (posix_spawn of /proc/self/exe) with KARVOST_SWMR_READER naming the
// reader's task and the container path in the environment. In such a
// process a global test environment runs that task before any test and
// exits with its outcome, so the reader is no test of its own.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "readers/vyx_dia_run.h"
#include "support/temp_dir.h"
#include "vyx/test_container_fixtures.h"

extern char** environ;

namespace karvost::readers {
namespace {

using karvost::testing::MapSpec;
using karvost::testing::RawTestRun;
using karvost::testing::TempDir;
using karvost::testing::TimsTestRun;
namespace fs = std::filesystem;

constexpr const char* READER_ENV = "KARVOST_SWMR_READER";  // "count" or "poll"
constexpr const char* FILE_ENV = "KARVOST_SWMR_FILE";
constexpr const char* COUNT_ENV = "KARVOST_SWMR_RUNS";   // exact number of runs to find
constexpr const char* DONE_ENV = "KARVOST_SWMR_DONE";    // poll until this file exists

// Run k of the tests: even runs ".raw", odd runs ".d"; contents derive from
// k so that the reader can rebuild what it should find. `scale` makes runs
// larger, so that appends take a while.
std::vector<vyx::SpectraMapPtr> run_maps(std::size_t k, std::size_t scale) {
  return karvost::testing::dia_maps(3 + k % 3, 5 * scale + k, 4 * scale, 1000 + k);
}

NDArray<double> run_cycle(std::size_t n_windows) {
  // One subcycle of an MS1 frame and `n_windows` frames, one scan each.
  std::vector<double> c;
  c.insert(c.end(), {-1.0, -1.0});
  for (std::size_t w = 0; w < n_windows; ++w) c.insert(c.end(), {400.0 + 25.0 * w, 425.0 + 25.0 * w});
  return NDArray<double>(std::move(c), {1, static_cast<std::int64_t>(n_windows + 1), 1, 2});
}

// The ".d" form of run k: every map a scan line of scan 0 with its window
// group as precursor index.
std::vector<vyx::SpectraMapPtr> tims_maps(std::size_t k, std::size_t scale) {
  std::vector<vyx::SpectraMapPtr> out;
  auto raw = run_maps(k, scale);
  for (std::size_t w = 0; w < raw.size(); ++w) {
    const auto& m = static_cast<const vyx::CanonicalSpectraMap&>(*raw[w]);
    auto meta = m.map_meta();
    meta.precursor_index = static_cast<std::int64_t>(w);
    meta.scan_index = 0;
    if (meta.precursor) meta.precursor->mobility = 1.0;
    out.push_back(std::make_shared<vyx::CanonicalSpectraMap>(m.mzs(), m.ints(), m.last_indices(), m.rts(),
                                                            m.arrays(), meta));
  }
  return out;
}

void append_run(vyx::VYXExperiment& out, std::size_t k, std::size_t scale) {
  std::string name = "run" + std::to_string(k);
  auto replicate = static_cast<std::int64_t>(k);
  if (k % 2 == 0) {
    out.append(RawTestRun(name, run_maps(k, scale), "A", replicate));
  } else {
    auto maps = tims_maps(k, scale);
    std::vector<float> frames = {0.0f};
    for (float t : maps[0]->rts()) frames.push_back(t);
    out.append(TimsTestRun(name, maps, run_cycle(maps.size() - 1), SharedArray<float>(frames),
                           SharedArray<float>({1.0f}), replicate));
  }
}

std::size_t scale_from_env() {
  const char* s = std::getenv("KARVOST_SWMR_SCALE");
  return s ? static_cast<std::size_t>(std::atoi(s)) : 1;
}

// Checks every run the reader finds against what the writer stored.
void verify_all(const VYXDIAExperiment& experiment, std::size_t scale) {
  for (std::size_t k = 0; k < experiment.length(); ++k) {
    ASSERT_EQ(experiment.run_names()[k], "run" + std::to_string(k));
    auto run = experiment[static_cast<std::int64_t>(k)];
    auto expected = run_maps(k, scale);
    auto spectra = run->get_kernel_arrays();
    ASSERT_EQ(spectra.size(), expected.size()) << "run " << k;
    EXPECT_EQ(run->is_tims(), k % 2 == 1);
    for (std::size_t w = 0; w < spectra.size(); ++w) {
      const auto& e = static_cast<const vyx::CanonicalSpectraMap&>(*expected[w]);
      ASSERT_EQ(spectra[w].mzs.to_vector(), e.mzs().to_vector()) << "run " << k << " map " << w;
      ASSERT_EQ(spectra[w].ints.to_vector(), e.ints().to_vector()) << "run " << k << " map " << w;
      ASSERT_EQ(spectra[w].last_indices.to_vector(), e.last_indices().to_vector());
      ASSERT_EQ(spectra[w].rts.to_vector(), e.rts().to_vector());
    }
  }
}

// Starts this test binary as a reader process with extra environment.
pid_t spawn_reader(const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The filter keeps the test list small; the reader task runs and exits
  // before any test starts.
  std::string filter_arg = "--gtest_filter=SwmrContainer.*";
  std::vector<char*> argv = {exe.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "posix_spawn failed";
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// How many marker files "<done>.<tag><pid>" the readers have left whose
// names start with `prefix`.
std::size_t markers(const fs::path& dir, const std::string& prefix) {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind(prefix, 0) == 0;
  return n;
}

// ---------------------------------------------------------------------------
// Reader processes

// Opens the file once and finds exactly the given number of runs.
void read_counted_runs(const char* file) {
  const char* count = std::getenv(COUNT_ENV);
  ASSERT_NE(count, nullptr) << COUNT_ENV << " is not set";
  VYXDIAExperiment experiment(file, "r", std::nullopt, true);
  ASSERT_EQ(experiment.length(), static_cast<std::size_t>(std::atoi(count)));
  verify_all(experiment, scale_from_env());
}

// Opens the file again and again until the writer is done. Leaves
// "<done>.ready<pid>" when polling starts and "<done>.overlap<pid>" after
// its first open while runs were still being appended.
void poll_while_the_writer_appends(const char* file) {
  const char* done = std::getenv(DONE_ENV);
  ASSERT_NE(done, nullptr) << DONE_ENV << " is not set";
  const std::string pid = std::to_string(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::ofstream(std::string(done) + ".ready" + pid) << "ready";
  while (!fs::exists(file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never created " << file;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::size_t opens = 0, partial = 0;
  std::set<std::size_t> lengths_while_appending;
  for (;;) {
    const bool finished = fs::exists(done);
    VYXDIAExperiment experiment(file, "r", std::nullopt, true);
    verify_all(experiment, scale_from_env());
    if (::testing::Test::HasFailure()) return;
    ++opens;
    if (!finished) {
      if (partial++ == 0) std::ofstream(std::string(done) + ".overlap" + pid) << "overlap";
      lengths_while_appending.insert(experiment.length());
    }
    if (finished) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never finished";
  }
  std::printf("reader %s opened the file %zu times, %zu of them while runs were appended (%zu run counts)\n",
              pid.c_str(), opens, partial, lengths_while_appending.size());
  EXPECT_GT(partial, 0u) << "no open happened while the writer appended";
}

// In a reader process (KARVOST_SWMR_READER set) runs the reader's task
// before any test and exits: 0 when every check held, 1 otherwise.
class ReaderProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* task = std::getenv(READER_ENV);
    if (!task) return;
    const char* file = std::getenv(FILE_ENV);
    if (!file) {
      ADD_FAILURE() << FILE_ENV << " is not set";
    } else if (std::string_view(task) == "count") {
      read_counted_runs(file);
    } else if (std::string_view(task) == "poll") {
      poll_while_the_writer_appends(file);
    } else {
      ADD_FAILURE() << "unknown reader task " << task;
    }
    std::fflush(stdout);
    std::exit(::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0);
  }
};
[[maybe_unused]] ::testing::Environment* const reader_process =
    ::testing::AddGlobalTestEnvironment(new ReaderProcess);

// ---------------------------------------------------------------------------
// The writer

TEST(SwmrContainer, ReaderBetweenAppendsSeesEveryAppendedRun) {
  TempDir dir;
  auto file = dir / "converted.vyx";
  vyx::VYXExperiment out(file, "w", std::nullopt, true);
  for (std::size_t k = 0; k < 6; ++k) {
    append_run(out, k, 1);
    auto pid = spawn_reader({std::string(READER_ENV) + "=count", std::string(FILE_ENV) + "=" + file.string(),
                             std::string(COUNT_ENV) + "=" + std::to_string(k + 1)});
    ASSERT_EQ(wait_for(pid), 0) << "the reader after append " << k << " failed";
  }
}

TEST(SwmrContainer, ReadersOpeningDuringAppendsSeeOnlyCompleteRuns) {
  constexpr std::size_t scale = 10;
  constexpr std::size_t min_runs = 4, max_runs = 300;
  TempDir dir;
  auto file = dir / "converted.vyx";
  auto done = dir / "done";
  std::vector<std::string> env = {std::string(READER_ENV) + "=poll", std::string(FILE_ENV) + "=" + file.string(),
                                  std::string(DONE_ENV) + "=" + done.string(),
                                  "KARVOST_SWMR_SCALE=" + std::to_string(scale)};
  std::vector<pid_t> readers;
  for (int r = 0; r < 3; ++r) readers.push_back(spawn_reader(env));
  // Start writing once every reader polls.
  auto wait_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (markers(dir.path(), "done.ready") < readers.size() && std::chrono::steady_clock::now() < wait_until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(markers(dir.path(), "done.ready"), readers.size()) << "the readers did not start";
  // Keep appending until every reader has opened the file at least once
  // while runs were still to come, so that the overlap happens on every
  // machine however fast or loaded, and stop as soon as it has. Past the
  // first runs the writer pauses between appends to give slow readers time.
  std::size_t appended = 0;
  {
    vyx::VYXExperiment out(file, "w", std::nullopt, true);
    while (appended < max_runs && (appended < min_runs || markers(dir.path(), "done.overlap") < readers.size())) {
      append_run(out, appended++, scale);
      if (appended >= min_runs) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ofstream(done.string()) << "done";
  }
  EXPECT_EQ(markers(dir.path(), "done.overlap"), readers.size())
      << "not every reader opened the file while " << appended << " runs were appended";
  for (auto pid : readers) EXPECT_EQ(wait_for(pid), 0) << "a reader failed";
  vyx::VYXExperiment in(file);
  EXPECT_EQ(in.length(), appended);
}

}  // namespace
}  // namespace karvost::readers
