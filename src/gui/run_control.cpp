/*
 * Runs an analysis in a process of its own and follows it to its end. start_analysis() spawns this
 * executable again with one end of a socket pair, sends settings and queue handles as one frame
 * and starts a monitor thread. The child reads that frame in run_analysis_process() and logs
 * through the queue. watch() reads heartbeats until the process ends or a stop is set, then waits
 * in steps and reports one outcome. The mutex guards the queue manager and the channel descriptor.
 * shutdown() joins the monitor before it ends the manager, whose queues the monitor reads.
 */
#include "gui/run_control.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "foundation/errors.h"
#include "gui/log_pipeline.h"
#include "gui/settings_model.h"
#include "workflow/coordinator.h"
#include "workflow/process.h"

extern char** environ;

namespace karvost::gui {

namespace fs = std::filesystem;
using workflow::Json;

namespace {

// The start frame holds the whole settings tree; anything larger is not ours.
constexpr std::size_t MAX_START_FRAME = 64u << 20;
// cancel() writes this text and run_analysis_process() compares the whole frame with it; other
// frames are ignored there.
constexpr std::string_view STOP_FRAME = "stop";

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string signal_text(int sig) {
  const char* name = ::strsignal(sig);
  return name ? name : "unknown signal";
}

// "10" for whole seconds, "0.5" otherwise.
std::string seconds_text(double s) { return fmt::format("{:g}", s); }

// Some process of the group `pgid` still runs. Zombies do not count: an
// orphan's zombie waits for whoever adopts it, which may never reap it.
bool group_alive(std::int64_t pgid) {
  // Signal 0 only tests whether the target exists, and a negative id addresses a group. An id of 0
  // has to be refused, since it would mean the caller's own group.
  if (pgid <= 0 || ::kill(-static_cast<pid_t>(pgid), 0) != 0) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read, so an entry that cannot be read is
    // skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": the name may hold spaces and ')'.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    // Parsing starts behind the last ')': "12 (a) b) S 1 40" leaves " S 1 40", which gives state
    // S, parent 1 and group 40.
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

void signal_group(std::int64_t pgid, int sig) {
  // Zero would signal the window's own group, and -1 is the controller's mark for no process.
  if (pgid <= 0) return;
  // The analysis process leads its own group: its pool workers and queue
  // manager are in it too, and the signal reaches all of them.
  if (::kill(-static_cast<pid_t>(pgid), sig) != 0 && errno == ESRCH) {
    ::kill(static_cast<pid_t>(pgid), sig);
  }
}

// Starts this executable as the analysis process, in a new process group,
// with `child_fd` on workflow::ROLE_CHANNEL_FD and nothing else of ours open.
std::int64_t spawn_analysis_process(int child_fd) {
  workflow::ChannelSpawn spawn;
  std::string exe = "karvost";
  {
    // The link leads to the binary now running, so the child has the same code as the window. If
    // it cannot be read, the plain name is kept.
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = p.string();
  }
  spawn.args = {exe, ANALYSIS_PROCESS_ARGUMENT};
  spawn.default_signals = {SIGTERM, SIGINT, SIGPIPE, SIGCHLD};
  // signal_group() and group_alive() use the child's process id as a group id, which holds only if
  // the child leads a group of its own.
  spawn.own_group = true;
  spawn.what = "the analysis process";
  return workflow::spawn_with_channel(child_fd, spawn);
}

}  // namespace

// ---- Timing and outcome ----------------------------------------------------------

RunControlTiming RunControlTiming::defaults() {
  RunControlTiming t;
#ifdef _WIN32
  // This flag makes watch() wait at each step of its ladder where it would otherwise send a
  // signal.
  t.windows = true;
  t.initial_timeout = 30.0;
#endif
  return t;
}

// sent_signal is the last signal that watch() sent, or 0 for none. Exit status 0 counts as success
// even after a cancel, because the analysis had finished.
AnalysisOutcome outcome_from_wait_status(int status, int sent_signal) {
  AnalysisOutcome o;
  if (WIFEXITED(status)) {
    o.exit_status = WEXITSTATUS(status);
    if (o.exit_status == 0) {
      o.kind = AnalysisOutcome::Kind::Succeeded;
      o.text = TERMINATED_TEXT;
    } else if (o.exit_status == ANALYSIS_EXIT_STOPPED) {
      o.kind = AnalysisOutcome::Kind::Cancelled;
      o.text = "Analysis cancelled: the workflow process ended in order";
    } else {
      o.kind = AnalysisOutcome::Kind::Failed;
      o.text = fmt::format("Workflow process ended with exit status {}: the analysis failed", o.exit_status);
    }
  } else if (WIFSIGNALED(status)) {
    o.signal = WTERMSIG(status);
    // A death by SIGTERM or SIGKILL is a stop only if the window had sent a signal; with none sent
    // it is a crash. The two need not match: SIGKILL sent but SIGTERM reported is still a stop.
    // SIGSEGV is a crash in either case.
    if (sent_signal != 0 && (o.signal == SIGTERM || o.signal == SIGKILL)) {
      o.kind = AnalysisOutcome::Kind::Stopped;
      o.text = fmt::format("Workflow process was stopped by the {} signal",
                           o.signal == SIGKILL ? "kill" : "terminate");
    } else {
      o.kind = AnalysisOutcome::Kind::Crashed;
      o.text = fmt::format("Workflow process crashed (signal {}, {})", o.signal, signal_text(o.signal));
    }
  } else {
    o.kind = AnalysisOutcome::Kind::Crashed;
    o.text = fmt::format("Workflow process ended with wait status {}", status);
  }
  return o;
}

// ---- Start frame ------------------------------------------------------------------

Json AnalysisStart::to_json() const {
  Json j;
  j["settings"] = settings.to_json();
  j["log_verbose"] = flags.log_verbose;
  j["no_track"] = flags.no_track;
  j["heartbeat_queue"] = heartbeat_queue.to_json();
  j["log_queue"] = log_queue.to_json();
  return j;
}

// The keys must match those of to_json(). at() throws when one is missing, so an incomplete start
// is refused as a whole.
AnalysisStart AnalysisStart::from_json(const Json& j) {
  AnalysisStart s;
  s.settings = foundation::DIAWorkflowSettings::from_json(j.at("settings"));
  s.flags.log_verbose = j.at("log_verbose").get<bool>();
  s.flags.no_track = j.at("no_track").get<bool>();
  s.heartbeat_queue = workflow::HeartbeatQueue::from_json(j.at("heartbeat_queue"));
  s.log_queue = workflow::QueueHandle::from_json(j.at("log_queue"));
  return s;
}

// ---- The analysis process ------------------------------------------------------------

void SerializedQueueSink::write(const log::Record& record) {
  // The text has to stay in the form that parse_serialized_log_record() reads, since the window
  // drops what it cannot parse.
  std::string text = serialize_log_record(record);
  try {
    queue_.put(workflow::Bytes(text.begin(), text.end()));
  } catch (const std::exception&) {
    // The window is gone; nobody is left to show the record.
  }
}

bool GuiDIAWorkflow::run_for_gui(const foundation::DIAWorkflowSettings& settings,
                                 workflow::HeartbeatQueue heartbeat_queue, workflow::QueueHandle log_queue,
                                 std::shared_ptr<workflow::StopEvent> stop_event) const {
  // Sinks set up earlier in this process are removed, so that from here on records go to the
  // window's queue alone.
  log::remove_all_sinks();
  log::add_sink(std::make_shared<SerializedQueueSink>(std::move(log_queue)),
                verbose_ ? log::Level::DEBUG : log::Level::INFO);
  bool success = false;
  try {
    analytics::AnalyticsManager analytics(no_track_);
    analytics.track_workflow_started("gui");
    workflow::WorkflowResult result =
        workflow::run_analysis(settings, &analytics, std::move(heartbeat_queue), std::move(stop_event));
    analytics.track_workflow_completed("gui", result.success);
    success = result.success;
  } catch (const std::exception& e) {
    // The error is logged while the queue sink is in place, so the window shows it; the caller
    // learns only that the run failed.
    log::error("Workflow failed: {}", e.what());
    success = false;
  }
  log::flush();
  return success;
}

bool run_gui_analysis(const AnalysisStart& start, std::shared_ptr<workflow::StopEvent> stop_event) {
  GuiDIAWorkflow wf(start.flags.log_verbose, start.flags.no_track);
  return wf.run_for_gui(start.settings, start.heartbeat_queue, start.log_queue, std::move(stop_event));
}

// Returns 0 for success, 2 when no start could be read, ANALYSIS_EXIT_STOPPED when the run did not
// succeed and a stop was set, and 1 for other failures. outcome_from_wait_status() turns these
// numbers into the outcome the window shows.
int run_analysis_process(int channel_fd, const AnalysisBody& body) {
  std::optional<AnalysisStart> start;
  try {
    auto frame = workflow::read_frame(channel_fd, MAX_START_FRAME);
    if (!frame) {
      // Errors go to stderr at this stage because the handle of the log queue arrives only with
      // the start.
      std::fprintf(stderr, "karvost: the analysis process received no start\n");
      return 2;
    }
    start = AnalysisStart::from_json(Json::parse(frame->begin(), frame->end()));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost: the analysis process cannot read its start: %s\n", e.what());
    return 2;
  }

  // The window asks for the stop on the channel; when the channel ends the
  // window is gone, and the analysis ends in order as after a cancel.
  auto stop_event = std::make_shared<workflow::StopEvent>();
  std::atomic<bool> done{false};
  std::thread stop_watch([&] {
    // The timed read returns regularly even when nothing arrives, so that the flag is seen and the
    // thread can be joined.
    while (!done.load()) {
      bool timed_out = false;
      try {
        auto frame = workflow::read_frame_timed(channel_fd, 1024, 200, timed_out);
        if (timed_out) continue;
        // A missing frame means the channel has ended, so the stop is set and the thread returns.
        // After a stop text it keeps reading until the analysis is done.
        if (!frame || std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size()) == STOP_FRAME) {
          stop_event->set();
          if (!frame) return;
        }
      } catch (const std::exception&) {
        stop_event->set();
        return;
      }
    }
  });
  bool success = false;
  try {
    success = body(*start, stop_event);
  } catch (const std::exception& e) {
    log::error("Workflow failed: {}", e.what());
  }
  // The flag must be set before the join, or the thread would go on reading until the window
  // closed the channel. It also captures local variables by reference, so it has to end before
  // this function does.
  done.store(true);
  stop_watch.join();
  log::flush();
  ::close(channel_fd);
  if (success) return 0;
  return stop_event->is_set() ? ANALYSIS_EXIT_STOPPED : 1;
}

bool run_analysis_process_if_requested(int argc, char** argv, int& exit_code) {
  // On false the exit code is left untouched and the caller goes on as the window. With SIGPIPE
  // ignored below, a write to a window that has gone returns an error and does not end the
  // process.
  if (argc < 2 || !argv[1] || std::string_view(argv[1]) != ANALYSIS_PROCESS_ARGUMENT) return false;
  // An interrupt typed in the window's terminal is the window's; the
  // analysis ends through its stop event.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  exit_code = run_analysis_process(workflow::ROLE_CHANNEL_FD);
  return true;
}

// ---- The controller ---------------------------------------------------------------------

WorkflowController::WorkflowController(const SettingsModel& model, RunControlTiming timing)
    : WorkflowController(
          [&model] {
            // The flags are read from the model anew at each start. The model is held by reference
            // and must outlive the controller.
            const auto& g = model.settings().general;
            return RunFlags{g.log_verbose, g.no_track};
          },
          timing) {}

WorkflowController::WorkflowController(std::function<RunFlags()> read_flags, RunControlTiming timing)
    : read_flags_(std::move(read_flags)), timing_(timing) {
  // The queues are made once and serve every analysis of the window.
  try {
    // A failure is only logged here, because start_analysis() tries again and reports it to its
    // caller.
    ensure_manager();
  } catch (const std::exception& e) {
    log::error("Cannot start the queue manager of the window: {}", e.what());
  }
}

WorkflowController::~WorkflowController() { shutdown(); }

void WorkflowController::ensure_manager() {
  std::lock_guard lock(mutex_);
  // After shutdown() no new manager is made, so a late start cannot bring the queues back.
  if (manager_ || shut_down_) return;
  manager_ = workflow::Broker::start();
  changed_.notify_all();
}

// Without a manager the handle is empty; watch() tests it with valid() before reading.
workflow::HeartbeatQueue WorkflowController::heartbeat_queue() const {
  std::lock_guard lock(mutex_);
  return manager_ ? manager_->heartbeat_queue() : workflow::HeartbeatQueue();
}

workflow::QueueHandle WorkflowController::log_queue() const {
  std::lock_guard lock(mutex_);
  return manager_ ? manager_->queue(workflow::LOG_INBOX) : workflow::QueueHandle();
}

std::optional<workflow::QueueHandle> WorkflowController::wait_log_queue(double timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return manager_ || shut_down_; });
  // A timeout and a shutdown both give no queue, and the caller cannot tell them apart.
  if (!manager_ || shut_down_) return std::nullopt;
  return manager_->queue(workflow::LOG_INBOX);
}

bool WorkflowController::is_running() const { return workflow::process_alive(pid_.load()); }

std::int64_t WorkflowController::process_id() const { return pid_.load(); }

bool WorkflowController::watch_finished() const { return watch_done_.load(); }

bool WorkflowController::wait_watch(double timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(timeout), [&] { return watch_done_.load(); });
}

// The callback runs on the calling thread when the start is refused or fails, and on the monitor
// thread when a started analysis ends. It is moved into that thread only after the last use of
// report().
void WorkflowController::start_analysis(foundation::DIAWorkflowSettings settings, CompletionCallback on_complete) {
  auto report = [&](AnalysisOutcome::Kind kind, std::string text) {
    AnalysisOutcome o;
    o.kind = kind;
    o.text = std::move(text);
    if (on_complete) on_complete(o);
  };
  if (is_running()) {
    log::warning("{}", ALREADY_RUNNING_TEXT);
    report(AnalysisOutcome::Kind::StillRunning, ALREADY_RUNNING_TEXT);
    return;
  }
  // The watch of the previous analysis is over or about to be.
  if (monitor_.joinable()) {
    // A start made from the completion callback runs on the monitor thread itself, which cannot
    // join itself. It has to be joined or detached in any case, since assigning to a joinable
    // std::thread ends the program.
    if (monitor_.get_id() == std::this_thread::get_id()) {
      monitor_.detach();
    } else {
      monitor_.join();
    }
  }
  // A process that outlived an earlier ladder and has ended since.
  if (pid_.load() > 0) {
    workflow::wait_for_exit(pid_.load(), 0.5);
    pid_.store(-1);
  }

  // The event is shared with the watch of the previous run, so it is cleared only once that thread
  // has been dealt with; earlier, that watch could miss its cancel.
  stop_event_->clear();
  AnalysisStart start;
  start.flags = read_flags_ ? read_flags_() : RunFlags{};
  start.settings = std::move(settings);

  int fds[2] = {-1, -1};
  std::int64_t pid = -1;
  try {
    ensure_manager();
    {
      std::lock_guard lock(mutex_);
      if (!manager_) throw OSError("the window's queue manager is not running");
      start.heartbeat_queue = manager_->heartbeat_queue();
      start.log_queue = manager_->queue(workflow::LOG_INBOX);
    }
    // The close-on-exec flag keeps both ends out of other children. A stray copy of the window's
    // end would hold the channel open, and the analysis would not notice that the window had gone.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw OSError(fmt::format("Cannot open the analysis channel: {}", std::strerror(errno)));
    }
    pid = spawn_analysis_process(fds[1]);
    ::close(fds[1]);
    // The descriptor is marked as closed, so that the handler below does not close the same number
    // again after a later exception.
    fds[1] = -1;
    std::string frame = start.to_json().dump();
    if (!workflow::write_frame(fds[0], frame.data(), frame.size())) {
      // The process will find no start and end at once; the watch reports it.
      log::error("Cannot hand the settings to the analysis process: {}", std::strerror(errno));
    }
  } catch (const std::exception& e) {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
    log::error("Cannot start the analysis: {}", e.what());
    report(AnalysisOutcome::Kind::NotStarted, fmt::format("Cannot start the analysis: {}", e.what()));
    return;
  }

  {
    std::lock_guard lock(mutex_);
    channel_fd_ = fds[0];
    pid_.store(pid);
    // Cleared before the monitor starts; otherwise wait_watch() could return at once on the result
    // of the previous run.
    watch_done_.store(false);
  }
  // Silence is counted from the start of this run, not from the last heartbeat of an earlier one.
  last_heartbeat_.store(wall_seconds());
  monitor_ = std::thread([this, pid, fd = fds[0], cb = std::move(on_complete)]() mutable {
    watch(pid, fd, std::move(cb));
  });
}

void WorkflowController::cancel() {
  // A repeated cancel does nothing, so one run gets at most one stop frame from here.
  if (stop_event_->is_set()) return;
  stop_event_->set();
  if (is_running()) log::warning("{}", CANCELLED_TEXT);
  // The lock is held during the write because watch() closes the descriptor under the same lock;
  // its number could otherwise be closed or reused in between.
  std::lock_guard lock(mutex_);
  if (channel_fd_ >= 0) workflow::write_frame(channel_fd_, STOP_FRAME.data(), STOP_FRAME.size());
}

void WorkflowController::watch(std::int64_t pid, int channel_fd, CompletionCallback on_complete) {
  workflow::HeartbeatQueue heartbeat = heartbeat_queue();
  auto wait_slice = [&](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  while (!stop_event_->is_set() && workflow::process_alive(pid)) {
    std::optional<std::string> item;
    bool queue_ok = heartbeat.handle().valid();
    if (queue_ok) {
      try {
        item = heartbeat.get(timing_.heartbeat_wait);
      } catch (const std::exception&) {
        queue_ok = false;
      }
    }
    // Without a working queue, this sleep takes the place of the blocking read and keeps the loop
    // from spinning.
    if (!queue_ok) wait_slice(timing_.heartbeat_wait);
    if (item) {
      if (*item == "alive") last_heartbeat_.store(wall_seconds());
      // The check for silence below is reached only when a wait brought nothing. last_heartbeat_
      // is not renewed by the warning, so it repeats after each empty wait until "alive" arrives.
      continue;
    }
    if (!stop_event_->is_set() && wall_seconds() - last_heartbeat_.load() > timing_.heartbeat_threshold) {
      // Only a warning: long phases without heartbeats are normal.
      log::warning("{}", UNRESPONSIVE_TEXT);
    }
  }

  int status = 0;
  int sent = 0;
  // The loop ends for two reasons, a finished process or a stop. Only the second needs the ladder:
  // wait, terminate and wait, kill and wait.
  bool ended = !workflow::process_alive(pid);
  if (!ended) {
    const std::string initial = seconds_text(timing_.initial_timeout);
    log::info("Waiting up to {} seconds for workflow process to complete...", initial);
    ended = workflow::wait_for_exit(pid, timing_.initial_timeout, &status);
    if (!ended) {
      if (timing_.windows) {
        log::warning("Process did not terminate after {} seconds. Waiting another {} seconds...", initial,
                     seconds_text(timing_.second_wait));
      } else {
        log::warning("Process did not terminate after {} seconds. Sending terminate signal...", initial);
        signal_group(pid, SIGTERM);
        sent = SIGTERM;
      }
      ended = workflow::wait_for_exit(pid, timing_.second_wait, &status);
    }
    if (!ended) {
      // The message gives the time waited so far: 30 seconds and then 10 are shown as 40.
      const std::string total = seconds_text(timing_.initial_timeout + timing_.second_wait);
      if (timing_.windows) {
        log::warning("Process still alive after {} seconds. Waiting another {} seconds...", total,
                     seconds_text(timing_.third_wait));
      } else {
        log::warning("Process still alive after {} seconds. Sending kill signal...", total);
        signal_group(pid, SIGKILL);
        sent = SIGKILL;
      }
      ended = workflow::wait_for_exit(pid, timing_.third_wait, &status);
    }
  } else {
    // The process has already ended; this call fetches the wait status from which the outcome is
    // read.
    workflow::wait_for_exit(pid, 5.0, &status);
  }

  AnalysisOutcome outcome;
  if (!ended) {
    log::error("{}", STILL_RUNNING_TEXT);
    outcome.kind = AnalysisOutcome::Kind::StillRunning;
    outcome.text = STILL_RUNNING_TEXT;
  } else {
    // The analysis process is gone; processes of its group that outlived
    // it (workers of a crashed analysis) would run on unowned.
    if (!timing_.windows && group_alive(pid)) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (group_alive(pid) && std::chrono::steady_clock::now() < deadline) wait_slice(0.05);
      // Left-over processes get two seconds to end by themselves, tested every 50 milliseconds,
      // before the group is killed.
      if (group_alive(pid)) {
        signal_group(pid, SIGKILL);
        log::warning("Stopped the processes the workflow process left behind");
      }
    }
    outcome = outcome_from_wait_status(status, sent);
    if (outcome.kind == AnalysisOutcome::Kind::Succeeded || outcome.kind == AnalysisOutcome::Kind::Cancelled) {
      log::info("{}", TERMINATED_TEXT);
    } else if (outcome.kind == AnalysisOutcome::Kind::Stopped) {
      log::warning("{}", outcome.text);
    } else {
      log::error("{}", outcome.text);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The comparison leaves a descriptor that belongs to another run in place.
    if (channel_fd_ == channel_fd) channel_fd_ = -1;
    ::close(channel_fd);
    // A process that outlived the ladder keeps its id here, so is_running() still finds it and a
    // new start is refused. Otherwise the id is cleared before the callback runs.
    if (ended) pid_.store(-1);
  }
  if (on_complete) {
    // An exception that left the thread's function would end the whole program.
    try {
      on_complete(outcome);
    } catch (const std::exception& e) {
      log::error("The end of the analysis could not be shown: {}", e.what());
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Set after the callback, so wait_watch() returns only when the outcome has been delivered.
    // The lock keeps a waiter from missing the notification between its test and its sleep.
    watch_done_.store(true);
  }
  changed_.notify_all();
}

void WorkflowController::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (shut_down_ && !monitor_.joinable()) return;
  }
  // The cancel sends watch() into its ladder, so the join below can last as long as all of its
  // waits together.
  if (is_running()) cancel();
  if (monitor_.joinable()) {
    if (monitor_.get_id() == std::this_thread::get_id()) {
      monitor_.detach();
    } else {
      monitor_.join();
    }
  }
  std::unique_ptr<workflow::Broker> manager;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // The manager is taken out under the lock but shut down outside it, so that threads asking for
    // a queue meanwhile are not held up and find none.
    manager = std::move(manager_);
  }
  changed_.notify_all();
  if (manager) manager->shutdown();
}

}  // namespace karvost::gui
