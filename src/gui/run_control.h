#pragma once
// Run control of the desktop window: one analysis at a time, in a process of
// its own (this executable started again with ANALYSIS_PROCESS_ARGUMENT, in a
// process group of its own), its heartbeat watch, the stop ladder and the end
// report.
//
// Across the two processes there are the window's two queues (served by a
// queue manager the controller starts once and keeps for every analysis) and
// one private channel per analysis (a socket pair on the child's
// workflow::ROLE_CHANNEL_FD): the window writes the start frame (settings and
// queue handles, never on the command line) and later, on cancel, a stop
// frame; the end of the channel (the window is gone) stops the analysis too.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "workflow/broker.h"
#include "workflow/messages.h"
#include "workflow/task_runner.h"

namespace karvost::gui {

class SettingsModel;

// The hidden first argument of the analysis process.
inline constexpr const char* ANALYSIS_PROCESS_ARGUMENT = "--karvost-analysis-process";

// Log texts of the run control (the window shows them in its log table).
inline constexpr const char* ALREADY_RUNNING_TEXT =
    "Analysis is already running. Please wait for the current job to finish before starting a new one.";
inline constexpr const char* CANCELLED_TEXT =
    "Analysis cancelled by user. Waiting for all processes to terminate gracefully...";
inline constexpr const char* UNRESPONSIVE_TEXT = "Workflow process has become unresponsive. Initiating forced shutdown...";
inline constexpr const char* TERMINATED_TEXT = "Workflow process has been terminated successfully";
inline constexpr const char* STILL_RUNNING_TEXT =
    "WARNING: Workflow process is still running. Please manually terminate the process using Task Manager if it "
    "does not close automatically. This may be caused by orphaned child processes.";

// The two flags the window hands to the analysis beside its settings.
struct RunFlags {
  bool log_verbose = false;
  bool no_track = false;
};

// Waits of the watch and the stop ladder, in seconds. The defaults are the
// window's; tests shorten them.
struct RunControlTiming {
  double heartbeat_wait = 3.0;        // one wait for a heartbeat item
  double heartbeat_threshold = 60.0;  // silence before the unresponsiveness warning
  double initial_timeout = 10.0;      // ladder step a (30 on Windows)
  double second_wait = 10.0;          // ladder step c
  double third_wait = 10.0;           // ladder step e
  // Windows: the ladder only waits (30 + 10 + 10 s) and never signals.
  bool windows = false;

  static RunControlTiming defaults();  // windows from the operating system
};

// The exit status of an analysis process that ended in order after its
// stop event, without a result.
inline constexpr int ANALYSIS_EXIT_STOPPED = 3;

// How an analysis process ended, as the watch saw it.
struct AnalysisOutcome {
  enum class Kind {
    Succeeded,     // exit status 0
    Failed,        // another exit status (the analysis reported a failure)
    Crashed,       // ended by a signal the window did not send
    Stopped,       // ended by the terminate or kill signal of the ladder
    StillRunning,  // outlived the ladder; the handle is kept
    NotStarted,    // the process could not be started
    Cancelled,     // ended in order after a cancel (ANALYSIS_EXIT_STOPPED)
  };
  Kind kind = Kind::NotStarted;
  int exit_status = 0;  // Failed
  int signal = 0;       // Crashed, Stopped
  // One line for people, e.g. "Workflow process crashed (signal 11, Segmentation fault)".
  std::string text;

  bool succeeded() const { return kind == Kind::Succeeded; }
};
// The outcome of a reaped wait status (`sent_signal`: what the ladder sent, 0 for none).
AnalysisOutcome outcome_from_wait_status(int status, int sent_signal);

// What the analysis process receives in its start frame.
struct AnalysisStart {
  foundation::DIAWorkflowSettings settings;
  RunFlags flags;
  workflow::HeartbeatQueue heartbeat_queue;
  workflow::QueueHandle log_queue;  // items: SerializedLogRecord texts

  workflow::Json to_json() const;
  static AnalysisStart from_json(const workflow::Json& j);
};

// The analysis process's entry object: the flags of the window at the start.
class GuiDIAWorkflow {
 public:
  GuiDIAWorkflow(bool verbose, bool no_track) : verbose_(verbose), no_track_(no_track) {}
  bool verbose() const { return verbose_; }
  bool no_track() const { return no_track_; }

  // Runs in the analysis process: every log sink replaced by one that puts
  // each record, serialised, on `log_queue` (DEBUG when verbose, else
  // INFO); the workflow started and completed events with the source "gui";
  // the analysis itself. An exception is logged as ERROR "Workflow failed:
  // {}". Returns true when the analysis succeeded.
  bool run_for_gui(const foundation::DIAWorkflowSettings& settings, workflow::HeartbeatQueue heartbeat_queue,
                   workflow::QueueHandle log_queue, std::shared_ptr<workflow::StopEvent> stop_event) const;

 private:
  bool verbose_;
  bool no_track_;
};

// The body of an analysis process: takes the start and the stop event, returns success.
using AnalysisBody = std::function<bool(const AnalysisStart& start, std::shared_ptr<workflow::StopEvent> stop_event)>;
// The default body: GuiDIAWorkflow(flags).run_for_gui(...).
bool run_gui_analysis(const AnalysisStart& start, std::shared_ptr<workflow::StopEvent> stop_event);

// The analysis process: reads the start frame on `channel_fd`, watches the
// channel for the stop frame or its end (both set the stop event), runs
// `body`. Returns the exit status: 0 on success, ANALYSIS_EXIT_STOPPED when
// it ended without success after a stop, 1 when the analysis failed, 2 when
// no start frame came.
int run_analysis_process(int channel_fd, const AnalysisBody& body = run_gui_analysis);
// For main(): when argv[1] is ANALYSIS_PROCESS_ARGUMENT, runs the analysis
// process, sets `exit_code` and returns true; otherwise returns false.
bool run_analysis_process_if_requested(int argc, char** argv, int& exit_code);

// A log sink that serialises every record and puts it on a queue (the
// analysis process's sink towards the window). Undeliverable records are dropped.
class SerializedQueueSink : public log::Sink {
 public:
  explicit SerializedQueueSink(workflow::QueueHandle queue) : queue_(std::move(queue)) {}
  void write(const log::Record& record) override;

 private:
  workflow::QueueHandle queue_;
};

// The window's controller of analyses, one per window.
class WorkflowController {
 public:
  // Runs on the monitor thread when the watch is over, whatever the outcome.
  using CompletionCallback = std::function<void(const AnalysisOutcome&)>;

  // On the window's settings model (its general.log_verbose and
  // general.no_track are read at each start).
  explicit WorkflowController(const SettingsModel& model, RunControlTiming timing = RunControlTiming::defaults());
  // With any reader of the two flags (tests).
  explicit WorkflowController(std::function<RunFlags()> read_flags,
                              RunControlTiming timing = RunControlTiming::defaults());
  // Cancels a running analysis and waits for its watch to end.
  ~WorkflowController();
  WorkflowController(const WorkflowController&) = delete;
  WorkflowController& operator=(const WorkflowController&) = delete;

  // Starts the analysis and returns at once. Refused with WARNING
  // ALREADY_RUNNING_TEXT while the previous process lives (the callback
  // then runs at once with an outcome of StillRunning, so the window goes
  // back to its idle state). A process that cannot be started is logged at
  // ERROR and reported as NotStarted through the callback.
  void start_analysis(foundation::DIAWorkflowSettings settings, CompletionCallback on_complete = {});
  // Asks the analysis to end in order; a second call does nothing.
  void cancel();

  // The analysis process exists and is alive.
  bool is_running() const;
  // Process id (also its process group) of the current analysis, or -1.
  std::int64_t process_id() const;
  // The watch of the last analysis is over (or there was none).
  bool watch_finished() const;
  // Waits up to `timeout` seconds for the watch to end; true when it has.
  bool wait_watch(double timeout) const;

  bool stop_requested() const { return stop_event_->is_set(); }
  const RunControlTiming& timing() const { return timing_; }
  // Wall-clock seconds of the last heartbeat (0 until the first start).
  double last_heartbeat() const { return last_heartbeat_.load(); }

  // The window's queues (valid once the queue manager runs; it is started
  // with the controller, and again at a start when that failed).
  workflow::HeartbeatQueue heartbeat_queue() const;
  workflow::QueueHandle log_queue() const;
  // Waits until the log queue exists or the controller shuts down; nullopt then.
  std::optional<workflow::QueueHandle> wait_log_queue(double timeout) const;

  // Stops the queue manager after the watch; used at window destruction.
  void shutdown();

 private:
  void ensure_manager();
  void watch(std::int64_t pid, int channel_fd, CompletionCallback on_complete);

  std::function<RunFlags()> read_flags_;
  RunControlTiming timing_;
  std::shared_ptr<workflow::StopEvent> stop_event_ = std::make_shared<workflow::StopEvent>();

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::unique_ptr<workflow::Broker> manager_;
  bool shut_down_ = false;
  std::atomic<std::int64_t> pid_{-1};
  int channel_fd_ = -1;  // the window's end of the current analysis's channel
  std::atomic<double> last_heartbeat_{0.0};
  std::thread monitor_;
  std::atomic<bool> watch_done_{true};
};

}  // namespace karvost::gui
