#pragma once
// The coordinator of one analysis: it starts the queue manager and the
// worker pool, submits the converter and the library worker, drives the
// searches of every run against every library batch through a blocking
// event loop, starts the aggregation (and the optional match-between-runs
// pass), writes the workflow log files, and removes the intermediate files
// at the end.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/usage_tracker.h"
#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "workflow/broker.h"
#include "workflow/messages.h"
#include "workflow/output_folder.h"
#include "workflow/task_runner.h"

namespace karvost::workflow {

// The tasks the coordinator runs: registry names of the pool tasks and the
// two steps that run in its own process. The defaults are the real tasks;
// tests put stubs in their place.
struct CoordinatorTasks {
  std::string convert_to_vyx;
  std::string build_spectral_library;
  std::string search_peptides;
  std::string aggregate_results;
  std::function<std::filesystem::path(const foundation::DIAWorkflowSettings&, const std::filesystem::path&)>
      maxquant_to_ddb;
  std::function<void(const foundation::DIAWorkflowSettings&, const std::filesystem::path&, ProcessPoolTaskRunner&,
                     const LogQueue&, const StopEvent*)>
      search_mbr_peptides;

  static CoordinatorTasks defaults();
};

// Timing of the event loop. The main inbox is read in slices, so a stop
// takes effect within one slice; a crash is looked for only after
// `inbox_timeout` seconds without any message.
struct CoordinatorTiming {
  double inbox_timeout = 5.0;
  double stop_poll = 0.25;
  double collect_timeout = 3.0;
  double cleanup_collect_timeout = 10.0;
};

// The settings an analysis cannot run with, checked before anything starts
// (SettingsError with the first problem): library.ahead_libraries below 1,
// a pool of one process with library.generate on, general.run_mbr without
// general.save_mbr_library, library.generate off without
// library.library_file, two runs with the same file stem, and a run whose
// stem is the name of a folder of the output ("logs", "batches"), a
// charge, length or m/z range that holds no value, and a given library that
// is the match-between-runs library the analysis writes into its output.
void check_workflow_settings(const foundation::DIAWorkflowSettings& settings);

// The input files read before any work starts, so that a damaged one is
// refused at once (SettingsValidationError naming each): every mzML run is
// opened (its index at the end of the file and its header are read; a file
// cut short fails), every FASTA file of a generated library is read through
// (a file without records, a record without sequence fails).
void check_analysis_inputs(const foundation::DIAWorkflowSettings& settings);

// One analysis from validated settings to its result. Logs the banner and
// runs DIAOrchestrator::run_workflow for the output directory. Exceptions
// out of it pass to the caller.
// The usage events of the analysis go to `analytics` (none: not sent).
// `earlier_records` were logged before the analysis had its log files (the
// warnings of loading its settings file, which the console has shown): they
// go into "main.log" and "all.log" when those are opened.
WorkflowResult run_analysis(const foundation::DIAWorkflowSettings& settings, analytics::UsageTracker* analytics,
                            std::optional<HeartbeatQueue> heartbeat = std::nullopt,
                            std::shared_ptr<StopEvent> stop_event = nullptr,
                            std::vector<log::Record> earlier_records = {});

class DIAOrchestrator {
 public:
  // Starts the queue manager and routes SIGINT/SIGTERM to the stop event
  // (a new one when none is given) while the orchestrator lives.
  DIAOrchestrator(foundation::DIAWorkflowSettings settings, analytics::UsageTracker* analytics,
                  std::shared_ptr<StopEvent> stop_event = nullptr, CoordinatorTasks tasks = CoordinatorTasks::defaults(),
                  CoordinatorTiming timing = {});
  ~DIAOrchestrator();
  DIAOrchestrator(const DIAOrchestrator&) = delete;
  DIAOrchestrator& operator=(const DIAOrchestrator&) = delete;

  WorkflowResult run_workflow(const std::filesystem::path& output_directory,
                              std::optional<HeartbeatQueue> heartbeat = std::nullopt);

  // Records logged before run_workflow opens the log files (the console
  // has shown them): they are written into "main.log" and "all.log" first.
  void log_earlier_records(std::vector<log::Record> records) { earlier_records_ = std::move(records); }

  // Removes what this analysis made in its output folder (the per-run
  // folders and their files, the batch folder and batches, the container
  // file, the base library, temporary files), by the list kept as they were
  // made; what is not on it stays. Failures are warnings.
  void unlink_intermediate_files();

  // Removes the log sinks run_workflow added (they otherwise stay, so that
  // the caller's last records reach the log files too).
  void remove_log_sinks();

  const std::shared_ptr<StopEvent>& stop_event() const { return stop_event_; }
  Broker& manager() { return *manager_; }
  const AnalysisTaskGrid& analysis_task_grid() const { return grid_; }
  // The order in which searches were submitted, as (run, batch).
  const std::vector<std::pair<int, int>>& submitted_searches() const { return submitted_; }

 private:
  struct Outcome {
    bool success = false;
    MessageType type = MessageType::UNHANDLED_ERROR;
    std::string text;
  };

  void setup_main_logging();
  // ForeignFileError when a file stands under a name this analysis will
  // write and it did not make it (known before anything runs).
  void refuse_files_under_own_names() const;
  // The result of the passes, and whether the first one put its results
  // in place.
  struct PassOutcome {
    WorkflowResult result;
    bool first_pass_done = false;
  };
  // The analysis once the folder is its own: the log thread, the pool and
  // its tasks, and the clean-up of what the analysis made, on every way out.
  WorkflowResult run_locked(const std::optional<HeartbeatQueue>& heartbeat);
  // The tasks in the pool, from the converter to the last pass; the pool
  // is stopped when it returns.
  PassOutcome run_tasks(ProcessPoolTaskRunner& runner, const std::optional<HeartbeatQueue>& heartbeat);
  // The converter, and with library.generate the library worker.
  void submit_first_tasks(ProcessPoolTaskRunner& runner);
  // A given library as the analysis's one batch: a MaxQuant table (".txt")
  // is converted first and becomes library.library_file of the settings
  // the later tasks receive. The failure (LibraryError, naming the table
  // and the kind of problem) when it cannot be converted.
  std::optional<WorkflowResult> use_given_library();
  // The event loop and the match-between-runs pass; an exception out of
  // either is the result's error.
  PassOutcome run_passes(ProcessPoolTaskRunner& runner, const std::optional<HeartbeatQueue>& heartbeat);
  // Collects what finished and says what still runs, before the pool stops.
  void stop_tasks(const WorkflowResult& result);
  // A stop that ended the loop while the aggregation's completion stood
  // unread in the inbox: its results are complete, and so is the analysis
  // unless a second pass was to come.
  void recover_stopped_aggregation(PassOutcome& passes);
  // Writes the status file with the outcome and logs a failure. A status
  // that cannot be written is never a silent success: the result is then a
  // failure (StatusNotRecorded) that says the result files are complete.
  WorkflowResult finish_analysis(WorkflowResult result, std::chrono::system_clock::time_point started,
                                 const std::vector<ExistingResult>& earlier);
  // The result when the final status cannot be written: the stale status
  // goes, an ERROR says why, and a success becomes the failure
  // StatusNotRecorded, whose text says that the result files are complete.
  WorkflowResult status_not_recorded(const WorkflowResult& result, const AnalysisStatus& status,
                                     const std::string& why);
  Outcome run_blocking_event_loop(const std::optional<HeartbeatQueue>& heartbeat);
  // The steps of the event loop. A step that ends the analysis returns the
  // outcome it ends with; the loop then sets the stop event.
  // The next main inbox message: read in slices of timing_.stop_poll for at
  // most timing_.inbox_timeout; none when that passes or a stop comes.
  std::optional<MainInboxMessage> next_main_inbox_message();
  // After a time-out without messages: the outcome of a crashed task, if
  // any task has crashed.
  std::optional<Outcome> crashed_task_outcome();
  std::optional<Outcome> handle_main_inbox_message(const MainInboxMessage& message);
  // A worker started, or all conversions or all library batches are done.
  void handle_worker_notice(MessageType type);
  void handle_run_converted(const MainInboxMessage& message);
  // Fails the analysis when the library holds no batch.
  std::optional<Outcome> handle_base_library_created(const MainInboxMessage& message);
  void handle_library_batch_completed(const MainInboxMessage& message);
  // Submits the aggregation once, when no search remains.
  void submit_aggregation_when_searches_done();
  Outcome handle_aggregation_completed(const MainInboxMessage& message);
  // A task's error message: the analysis fails with it.
  Outcome task_error_outcome(const MainInboxMessage& message);
  // The loop ended by a stop from outside.
  Outcome shutdown_outcome();
  void remove_completed_futures(double timeout, bool ignore_errors, bool wait_for_all = false);
  void handle_analysis_completion(const MainInboxMessage& message);
  bool has_remaining_analyses() const;
  int get_n_completed() const;
  void schedule_analysis_tasks();
  void handle_library_used_in_all_runs(const MainInboxMessage& message);
  // A run's saved optimisation states: recorded as its state file, and its
  // later batches scheduled.
  void handle_optimization_state_saved(const MainInboxMessage& message);
  void record_optimization_state(int run_index, const std::filesystem::path& state_file);
  std::optional<std::filesystem::path> optimization_state_of(int run_index) const;
  void track(std::string_view event, const Json& properties = Json::object());
  static WorkflowResult to_result(const std::optional<Outcome>& outcome);

  foundation::DIAWorkflowSettings settings_;
  analytics::UsageTracker* analytics_;
  std::shared_ptr<StopEvent> stop_event_;
  CoordinatorTasks tasks_;
  CoordinatorTiming timing_;
  int batch_size_;
  int ahead_libraries_;
  std::unique_ptr<Broker> manager_;
  std::unique_ptr<SignalRoute> signals_;
  MainInbox main_inbox_;
  LibraryInbox library_inbox_;
  LogQueue log_inbox_;

  std::filesystem::path output_directory_;
  std::vector<std::filesystem::path> run_folders_;
  ProcessPoolTaskRunner* runner_ = nullptr;
  std::vector<int> converted_run_indices_;
  std::vector<std::filesystem::path> generated_libraries_;
  std::vector<std::pair<std::int64_t, std::filesystem::path>> optimization_state_filenames_;
  std::vector<TaskFuture> futures_;
  // Collections asked for by tasks' "done" messages, and futures collected
  // by them: a collection takes every future finished by then, so a task
  // whose message comes later may already have been collected.
  std::size_t collections_asked_ = 0, futures_collected_ = 0;
  std::vector<int> log_sink_ids_;
  std::vector<log::Record> earlier_records_;

  int n_library_batches_ = 0;
  int n_analyses_ = 0;
  bool aggregation_submitted_ = false;
  AnalysisTaskGrid grid_;
  std::vector<std::pair<int, int>> submitted_;
};

// Line formats of the workflow logs (exposed for tests).
// "2025-03-01 14:02:07 | INFO     | message"
std::string format_main_log_line(const log::Record& record);
// "2025-03-01T14:02:07.123456+0100 | INFO     | [worker] message"
std::string format_all_log_line(const log::Record& record);
// Coloured console line: green time, level, cyan "[worker] ", message in
// the level's colour.
std::string format_console_line(const log::Record& record);
// "200,000".
std::string with_thousands_separators(long long value);

}  // namespace karvost::workflow
