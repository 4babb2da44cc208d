// Run control against the stand-in analysis process (stub_analysis.h): the
// start through the private channel, the end report for each way an
// analysis ends, the heartbeat watch, cancel and the stop ladder reaching
// every process of the analysis's group.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "gui/run_control.h"
#include "stub_analysis.h"
#include "support/temp_dir.h"

namespace {

using namespace karvost;
using namespace karvost::gui;
using namespace karvost::gui::testing;
using Kind = AnalysisOutcome::Kind;

// Records the outcomes the completion callback receives.
struct Completions {
  std::mutex mutex;
  std::vector<AnalysisOutcome> outcomes;
  WorkflowController::CompletionCallback callback() {
    return [this](const AnalysisOutcome& o) {
      std::lock_guard lock(mutex);
      outcomes.push_back(o);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return outcomes.size();
  }
  AnalysisOutcome last() {
    std::lock_guard lock(mutex);
    return outcomes.back();
  }
};

foundation::DIAWorkflowSettings marked_settings(const std::string& marker) {
  foundation::DIAWorkflowSettings s;
  s.output_directory = "/nonexistent/" + marker;
  return s;
}

std::vector<std::string> messages_at(const log::CaptureScope& capture, log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

std::size_t count_of(const log::CaptureScope& capture, std::string_view text) {
  std::size_t n = 0;
  for (const auto& r : capture.records())
    if (r.message == text) ++n;
  return n;
}

TEST(RunControlOutcome, WaitStatusGivesTheRealEnd) {
  struct Case {
    int status;
    int sent;
    Kind kind;
    std::string text;
  };
  // Wait statuses as the kernel encodes them: exit code << 8, or the signal.
  const std::vector<Case> cases = {
      {0, 0, Kind::Succeeded, TERMINATED_TEXT},
      {0, SIGTERM, Kind::Succeeded, TERMINATED_TEXT},  // ended in order after the terminate signal
      {1 << 8, 0, Kind::Failed, "exit status 1"},
      {ANALYSIS_EXIT_STOPPED << 8, 0, Kind::Cancelled, "cancelled"},
      {SIGSEGV, 0, Kind::Crashed, "crashed (signal 11"},
      {SIGKILL, 0, Kind::Crashed, "crashed (signal 9"},  // killed by someone else
      {SIGTERM, SIGTERM, Kind::Stopped, "terminate signal"},
      {SIGKILL, SIGKILL, Kind::Stopped, "kill signal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AnalysisOutcome o = outcome_from_wait_status(c.status, c.sent);
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_NE(o.text.find(c.text), std::string::npos) << o.text;
  }
}

class RunControl : public ::testing::Test {
 protected:
  void TearDown() override {
    // A process a test left behind (the Windows ladder) goes with its group.
    if (controller && controller->process_id() > 0) ::kill(-static_cast<pid_t>(controller->process_id()), SIGKILL);
    controller.reset();
  }
  void make(RunControlTiming timing = quick_timing(), RunFlags flags = {}) {
    controller = std::make_unique<WorkflowController>([flags] { return flags; }, timing);
  }
  void start(const std::string& mode, const std::string& marker = "out") {
    set_stub_mode(mode);
    controller->start_analysis(marked_settings(marker), completions.callback());
  }
  std::unique_ptr<WorkflowController> controller;
  Completions completions;
};

// Each way an analysis ends is reported as what it was, once.
TEST_F(RunControl, EndIsReportedAsItHappened) {
  struct Case {
    std::string mode;
    Kind kind;
    log::Level level;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"normal", Kind::Succeeded, log::Level::INFO, TERMINATED_TEXT},
      {"fail", Kind::Failed, log::Level::ERROR, "Workflow process ended with exit status 1: the analysis failed"},
      {"crash", Kind::Crashed, log::Level::ERROR, "Workflow process crashed (signal 11, Segmentation fault)"},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    log::CaptureScope capture;
    const std::size_t before = completions.count();
    start(c.mode);
    ASSERT_TRUE(controller->wait_watch(20.0));
    ASSERT_EQ(completions.count(), before + 1);
    EXPECT_EQ(completions.last().kind, c.kind);
    EXPECT_TRUE(capture.contains(c.level, c.text));
    if (c.kind != Kind::Succeeded) {
      EXPECT_EQ(count_of(capture, TERMINATED_TEXT), 0u);
    }
    EXPECT_FALSE(controller->is_running());
    EXPECT_EQ(controller->process_id(), -1);
    drain_log_queue(controller->log_queue(), 0.2);
  }
}

// The settings reach the process through its channel, and its records,
// levels and worker names reach the window's log queue in order.
TEST_F(RunControl, SettingsInAndRecordsOutInOrder) {
  make(quick_timing(), RunFlags{.log_verbose = false, .no_track = true});
  const double before = controller->last_heartbeat();
  start("normal", "marker-7f3a");
  ASSERT_TRUE(controller->wait_watch(20.0));
  EXPECT_GT(controller->last_heartbeat(), before);
  auto rows = drain_log_queue(controller->log_queue());
  ASSERT_EQ(rows.size(), 3u);  // the DEBUG record stays out when not verbose
  EXPECT_EQ(rows[0].message, "stub: started in mode normal");
  EXPECT_EQ(rows[1].message, "stub: output /nonexistent/marker-7f3a");
  EXPECT_EQ(rows[2].level, "WARNING");
  EXPECT_EQ(rows[2].worker, "Analysis Worker run-0 / library-0");
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i].level, "INFO");
    EXPECT_EQ(rows[i].worker, "");
  }

  // Verbose: the DEBUG record too.
  make(quick_timing(), RunFlags{.log_verbose = true, .no_track = true});
  start("normal");
  ASSERT_TRUE(controller->wait_watch(20.0));
  rows = drain_log_queue(controller->log_queue());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].level, "DEBUG");
}

// Cancel: one warning, a second cancel adds nothing, the process ends in
// order after its stop event and is reported as cancelled; it runs in a group of its own and its command
// line carries nothing but the role.
TEST_F(RunControl, CancelEndsTheAnalysisInOrder) {
  // The window's own waits: the stop comes right after the start, while
  // the process is still loading.
  RunControlTiming t = RunControlTiming::defaults();
  t.heartbeat_wait = 0.1;
  make(t);
  log::CaptureScope capture;
  start("obey_stop");
  const auto pid = controller->process_id();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(controller->is_running());
  EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), pid);
  {
    // Right after the start the new program may still be replacing the old.
    std::string all;
    for (int i = 0; i < 100 && all.empty(); ++i) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
      all.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (all.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::size_t args = std::count(all.begin(), all.end(), '\0');
    EXPECT_EQ(args, 2u) << all;
    EXPECT_NE(all.find(ANALYSIS_PROCESS_ARGUMENT), std::string::npos);
  }
  controller->cancel();
  controller->cancel();
  ASSERT_TRUE(controller->wait_watch(20.0));
  EXPECT_EQ(count_of(capture, CANCELLED_TEXT), 1u);
  EXPECT_EQ(count_of(capture, TERMINATED_TEXT), 1u);
  EXPECT_EQ(completions.count(), 1u);
  EXPECT_EQ(completions.last().kind, Kind::Cancelled);
  auto rows = drain_log_queue(controller->log_queue());
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().message, "stub: stopping");
}

// A process that ignores its stop event: the terminate signal, then the
// kill signal, reach every process of its group. The waits that the process
// must sit out are short; the wait for the signal that ends it is long, as
// it ends as soon as the process does.
TEST_F(RunControl, StopLadderReachesTheWholeGroup) {
  struct Case {
    std::string mode;
    int signal;
    double second_wait;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"terminable", SIGTERM, 60.0, {"Process did not terminate after 0.4 seconds. Sending terminate signal..."}},
      {"stubborn",
       SIGKILL,
       0.4,
       {"Process did not terminate after 0.4 seconds. Sending terminate signal...",
        "Process still alive after 0.8 seconds. Sending kill signal..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    RunControlTiming timing = quick_timing();
    timing.second_wait = c.second_wait;
    timing.third_wait = 60.0;
    make(timing);
    log::CaptureScope capture;
    start(c.mode);
    // The grandchild is announced before the stop is asked for; the
    // analysis process may take long to start on a busy machine.
    std::optional<std::int64_t> grandchild;
    std::vector<LogRow> rows;
    const auto announce_limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!grandchild && std::chrono::steady_clock::now() < announce_limit) {
      auto more = drain_log_queue(controller->log_queue(), 0.1);
      rows.insert(rows.end(), more.begin(), more.end());
      grandchild = announced_grandchild(rows);
    }
    ASSERT_TRUE(grandchild);
    controller->cancel();
    // A ladder that never signals would not end at all.
    ASSERT_TRUE(controller->wait_watch(120.0));
    EXPECT_EQ(completions.last().kind, Kind::Stopped);
    EXPECT_EQ(completions.last().signal, c.signal);
    EXPECT_EQ(messages_at(capture, log::Level::WARNING),
              [&] {
                std::vector<std::string> w{CANCELLED_TEXT};
                w.insert(w.end(), c.warnings.begin(), c.warnings.end());
                w.push_back(completions.last().text);
                return w;
              }());
    EXPECT_TRUE(capture.contains(log::Level::INFO, "Waiting up to 0.4 seconds for workflow process to complete..."));
    EXPECT_TRUE(process_gone(*grandchild, 30.0)) << "grandchild " << *grandchild << " outlived the ladder";
  }
}

// On Windows the ladder only waits: a process that ignores its stop event
// outlives it, keeps its handle, and every later start is refused.
TEST_F(RunControl, WindowsLadderNeverSignalsAndKeepsTheHandle) {
  RunControlTiming t = quick_timing();
  t.windows = true;
  t.initial_timeout = 0.3;
  t.second_wait = 0.2;
  t.third_wait = 0.2;
  make(t);
  log::CaptureScope capture;
  start("terminable");
  const auto pid = controller->process_id();
  controller->cancel();
  ASSERT_TRUE(controller->wait_watch(10.0));
  EXPECT_EQ(completions.last().kind, Kind::StillRunning);
  EXPECT_TRUE(capture.contains(log::Level::ERROR, STILL_RUNNING_TEXT));
  EXPECT_TRUE(capture.contains(log::Level::WARNING,
                               "Process did not terminate after 0.3 seconds. Waiting another 0.2 seconds..."));
  EXPECT_TRUE(capture.contains(log::Level::WARNING, "Process still alive after 0.5 seconds. Waiting another 0.2 seconds..."));
  EXPECT_TRUE(controller->is_running());
  EXPECT_EQ(controller->process_id(), pid);

  start("normal");
  EXPECT_EQ(count_of(capture, ALREADY_RUNNING_TEXT), 1u);
  EXPECT_EQ(completions.count(), 2u);
  EXPECT_EQ(completions.last().kind, Kind::StillRunning);
  EXPECT_EQ(controller->process_id(), pid);
}

// Silence of the heartbeat only warns, at every empty wait; the analysis goes on.
TEST_F(RunControl, HeartbeatSilenceWarnsWithoutStopping) {
  RunControlTiming t = quick_timing();
  t.heartbeat_threshold = 0.3;
  make(t);
  log::CaptureScope capture;
  karvost::testing::TempDir tmp;
  const auto resume = tmp.path() / "resume";
  ::setenv(STUB_RESUME_VARIABLE, resume.c_str(), 1);
  start("silent");
  // The process stays silent until two warnings have come, however long
  // that takes on a busy machine; then it ends.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (count_of(capture, UNRESPONSIVE_TEXT) < 2 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ofstream(resume) << "go";
  ::unsetenv(STUB_RESUME_VARIABLE);
  ASSERT_TRUE(controller->wait_watch(60.0));
  EXPECT_GE(count_of(capture, UNRESPONSIVE_TEXT), 2u);
  EXPECT_EQ(completions.last().kind, Kind::Succeeded);
  EXPECT_FALSE(controller->stop_requested());
}

// The real analysis body: an error out of the analysis is shown as
// "Workflow failed: ..." and the end is reported as a failure.
TEST_F(RunControl, RealAnalysisErrorIsShownAndReported) {
  make();
  start("real");
  ASSERT_TRUE(controller->wait_watch(60.0));
  EXPECT_EQ(completions.last().kind, Kind::Failed);
  auto rows = drain_log_queue(controller->log_queue());
  bool failed = false;
  for (const auto& r : rows) failed = failed || (r.level == "ERROR" && r.message.starts_with("Workflow failed: "));
  EXPECT_TRUE(failed);
}

}  // namespace
