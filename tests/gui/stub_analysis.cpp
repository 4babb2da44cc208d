/*
 * Lets the GUI test binary double as the analysis process that the run control starts. An
 * environment inspects the command line before any test; if the second argument marks an analysis
 * process, stub_body runs inside run_analysis_process and the process exits with the resulting
 * code. The mode arrives through an environment variable, so set_stub_mode has to be called before
 * the start. The other functions work on the parent's side, reading the log queue, finding the
 * announced grandchild and waiting for a process to end.
 */
#include "stub_analysis.h"

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "workflow/process.h"

extern char** environ;

namespace karvost::gui::testing {

namespace {

using namespace std::chrono_literals;

// Returns the child's pid, or -1 if it could not be started. The sleep ends by itself after 30
// seconds, so a failed test does not leave it running for long.
std::int64_t spawn_sleeper() {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "30";
  char* argv[] = {sleep_path, seconds, nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// A failed put is swallowed so that a heartbeat problem does not end the stub's behaviour early.
void beat(workflow::HeartbeatQueue& q) {
  try {
    q.put("alive");
  } catch (const std::exception&) {
  }
}

bool stub_body(const AnalysisStart& start, std::shared_ptr<workflow::StopEvent> stop) {
  const char* mode_text = std::getenv(STUB_MODE_VARIABLE);
  const std::string mode = mode_text ? mode_text : "normal";
  if (mode == "real") return run_gui_analysis(start, stop);

  // The sinks already present are dropped first, so that the stub's records go to the queue alone.
  log::remove_all_sinks();
  log::add_sink(std::make_shared<SerializedQueueSink>(start.log_queue),
                start.flags.log_verbose ? log::Level::DEBUG : log::Level::INFO);
  workflow::HeartbeatQueue heartbeat = start.heartbeat_queue;
  log::info("stub: started in mode {}", mode);
  log::info("stub: output {}", start.settings.output_directory.string());

  if (mode == "normal" || mode == "fail") {
    log::log_message(log::Level::WARNING, "stub: a worker's warning", {{"worker", "Analysis Worker run-0 / library-0"}});
    log::debug("stub: a debug record");
    for (int i = 0; i < 5; ++i) {
      beat(heartbeat);
      std::this_thread::sleep_for(20ms);
    }
    return mode == "normal";
  }
  if (mode == "crash") {
    // A core limit of zero keeps the deliberate crash from leaving a core file, and the default
    // action is restored so that the signal really ends the process.
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    log::error("stub: about to crash");
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    return true;
  }
  if (mode == "obey_stop") {
    while (!stop->wait(0.05)) beat(heartbeat);
    log::info("stub: stopping");
    return false;  // as the coordinator: a stopped analysis has no result
  }
  if (mode == "terminable" || mode == "stubborn") {
    // This has to come before the spawn, because a child takes over the ignored signals in force
    // when it is started.
    if (mode == "stubborn") ::signal(SIGTERM, SIG_IGN);  // inherited by the grandchild
    log::info("stub: grandchild {}", spawn_sleeper());
    for (;;) {
      beat(heartbeat);
      std::this_thread::sleep_for(50ms);
    }
  }
  if (mode == "silent") {
    const char* resume = std::getenv(STUB_RESUME_VARIABLE);
    const auto limit = std::chrono::steady_clock::now() + 120s;
    // With no resume variable set, the loop is skipped and the stub succeeds at once.
    while (resume && !std::filesystem::exists(resume) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
    return true;
  }
  log::error("stub: unknown mode {}", mode);
  return false;
}

// Runs the stub when this process is a re-executed analysis process, before
// any test; the process then ends with the stub's status.
class StubAnalysisEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::stringstream ss(all);
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    // An ordinary test run leaves here and goes on to the tests.
    if (args.size() < 2 || args[1] != ANALYSIS_PROCESS_ARGUMENT) return;
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    int code = run_analysis_process(workflow::ROLE_CHANNEL_FD, stub_body);
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

[[maybe_unused]] ::testing::Environment* const stub_environment =
    ::testing::AddGlobalTestEnvironment(new StubAnalysisEnvironment);

}  // namespace

void set_stub_mode(const std::string& mode) { ::setenv(STUB_MODE_VARIABLE, mode.c_str(), 1); }

std::vector<LogRow> drain_log_queue(workflow::QueueHandle queue, double first_wait) {
  std::vector<LogRow> rows;
  double wait = first_wait;
  while (auto item = queue.get(wait)) {
    rows.push_back(parse_serialized_log_record(std::string(item->begin(), item->end())));
    // The first wait allows for a slow start; after that, 0.2 without a new item ends the drain.
    wait = 0.2;
  }
  return rows;
}

std::optional<std::int64_t> announced_grandchild(const std::vector<LogRow>& rows) {
  for (const auto& r : rows) {
    // The prefix is 17 characters long, so "stub: grandchild 123" gives 123. A failed spawn was
    // logged as -1 and comes back as that value.
    if (r.message.starts_with("stub: grandchild ")) return std::stoll(r.message.substr(17));
  }
  return std::nullopt;
}

bool process_gone(std::int64_t pid, double timeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The line looks like "123 (sleep) Z ...". The name may itself contain a bracket, so the last
    // one is sought, and the state letter stands two characters after it. A zombie keeps its /proc
    // entry until it is reaped, hence the test for Z.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

RunControlTiming quick_timing() {
  RunControlTiming t;
  t.heartbeat_wait = 0.1;
  t.heartbeat_threshold = 60.0;
  t.initial_timeout = 0.4;
  t.second_wait = 0.4;
  t.third_wait = 0.4;
  t.windows = false;
  return t;
}

}  // namespace karvost::gui::testing
