#include "workflow/coordinator.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "foundation/env.h"
#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/system_info.h"
#include "foundation/utils.h"
#include "spectral_library/batches.h"
#include "spectral_library/fasta.h"
#include "vyx/parsers/mzml_reader.h"
#include "workflow/output_folder.h"
#include "workflow/process.h"
#include "workflow/slurm_runner.h"
#include "workflow/tasks.h"
#include "workflow/worker_log.h"

namespace karvost::workflow {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;

// ---- Log line formats ----------------------------------------------------------

namespace {

std::tm local_time(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

std::string strftime_text(const std::tm& tm, const char* format) {
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), format, &tm);
  return std::string(buf, n);
}

std::string worker_of(const log::Record& r) {
  if (r.extra.is_object() && r.extra.contains("worker") && r.extra["worker"].is_string())
    return r.extra["worker"].get<std::string>();
  return {};
}

const char* level_colour(log::Level level) {
  switch (level) {
    case log::Level::DEBUG: return "\033[34m";
    case log::Level::INFO: return "\033[1m";
    case log::Level::SUCCESS: return "\033[32m";
    case log::Level::WARNING: return "\033[33m";
    case log::Level::ERROR: return "\033[31m";
    case log::Level::CRITICAL: return "\033[41m";
  }
  return "";
}

}  // namespace

std::string format_main_log_line(const log::Record& r) {
  return fmt::format("{} | {:<8} | {}", strftime_text(local_time(r.time), "%Y-%m-%d %H:%M:%S"),
                     log::level_name(r.level), r.message);
}

std::string format_all_log_line(const log::Record& r) {
  const auto tm = local_time(r.time);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(r.time.time_since_epoch()).count() % 1000000;
  std::string worker = worker_of(r);
  return fmt::format("{}.{:06d}{} | {:<8} | {}{}", strftime_text(tm, "%Y-%m-%dT%H:%M:%S"), (micros + 1000000) % 1000000,
                     strftime_text(tm, "%z"), log::level_name(r.level),
                     worker.empty() ? std::string() : fmt::format("[{}] ", worker), r.message);
}

std::string format_console_line(const log::Record& r) {
  std::string worker = worker_of(r);
  return fmt::format("\033[32m{}\033[0m | {}{}\033[0m | {}{}{}\033[0m",
                     strftime_text(local_time(r.time), "%Y-%m-%d %H:%M:%S"), level_colour(r.level),
                     log::level_name(r.level),
                     worker.empty() ? std::string() : fmt::format("\033[36m[{}]\033[0m ", worker),
                     level_colour(r.level), r.message);
}

std::string with_thousands_separators(long long value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// ---- Settings an analysis cannot run with ---------------------------------------

namespace {

bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::exists(a, ec) && fs::exists(b, ec)) return fs::equivalent(a, b, ec);
  return fs::weakly_canonical(fs::absolute(a), ec) == fs::weakly_canonical(fs::absolute(b), ec);
}

template <typename T>
std::string range_text(const std::pair<T, T>& range) {
  return fmt::format("[{}, {}]", range.first, range.second);
}

}  // namespace

void check_workflow_settings(const DIAWorkflowSettings& settings) {
  if (settings.library.ahead_libraries < 1)
    throw SettingsError(fmt::format(
        "library.ahead_libraries must be at least 1 (got {}): no library batch would ever be built",
        settings.library.ahead_libraries));
  if (settings.library.batch_size < 1)
    throw SettingsError(fmt::format("library.batch_size must be at least 1 (got {})", settings.library.batch_size));
  if (!settings.library.generate && !settings.library.library_file)
    throw SettingsError(
        "No spectral library: set library.library_file or turn library.generate on to build one from "
        "library.fasta_files");
  const auto& lib = settings.library;
  if (lib.precursor_charge_range.first < 1 || lib.precursor_charge_range.first > lib.precursor_charge_range.second)
    throw SettingsError(fmt::format(
        "library.precursor_charge_range {} holds no charge: it needs a lowest charge of at least 1 that is not above "
        "the highest",
        range_text(lib.precursor_charge_range)));
  if (lib.precursor_length_range.first < 1 || lib.precursor_length_range.first > lib.precursor_length_range.second)
    throw SettingsError(fmt::format(
        "library.precursor_length_range {} holds no peptide length: it needs a shortest length of at least 1 that is "
        "not above the longest",
        range_text(lib.precursor_length_range)));
  for (const auto& [key, range] : {std::pair{"library.precursor_mz_range", lib.precursor_mz_range},
                                   std::pair{"library.fragment_mz_range", lib.fragment_mz_range}}) {
    if (!(range.first >= 0.0 && range.first < range.second))
      throw SettingsError(fmt::format("{} {} holds no m/z value: it needs a lower bound of at least 0 below the upper "
                                      "bound",
                                      key, range_text(range)));
  }
  // The first pass writes the match-between-runs library into the output
  // folder: a given library of that name would be its own input.
  if (!lib.generate && lib.library_file && settings.general.save_mbr_library) {
    const fs::path mbr = settings.output_directory / MBR_LIBRARY_FILE_NAME;
    if (same_path(*lib.library_file, mbr))
      throw SettingsError(fmt::format(
          "library.library_file {} is the match-between-runs library that this analysis writes into its output "
          "folder: it cannot be written over its own input library. Copy it elsewhere, or choose another "
          "output_directory",
          lib.library_file->string()));
  }
  // The combinations refused when settings load, again for settings built
  // in code.
  foundation::check_analysis_settings(settings);
}

void check_analysis_inputs(const DIAWorkflowSettings& settings) {
  std::vector<foundation::SettingsIssue> issues;
  for (const auto& run : settings.ms_files) {
    std::string suffix = run.extension().string();
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), [](unsigned char c) { return std::tolower(c); });
    if (suffix != ".mzml") continue;
    // Opening reads the index at the end of the file and the header: a
    // file cut short or with a damaged index fails here, not after the
    // library is built.
    try {
      vyx::mzml::IndexedMzMLReader reader(run);
    } catch (const std::exception& e) {
      issues.push_back({"ms_files", e.what()});
    }
  }
  if (settings.library.generate && settings.library.fasta_files) {
    for (const auto& fasta : *settings.library.fasta_files) {
      try {
        spectral_library::FastaReader reader(fasta);
        spectral_library::FastaRecord record;
        while (reader.next(record)) {
        }
      } catch (const std::exception& e) {
        issues.push_back({"library.fasta_files", e.what()});
      }
    }
  }
  if (!issues.empty()) throw foundation::SettingsValidationError(std::move(issues));
}

// ---- Tasks ---------------------------------------------------------------------

CoordinatorTasks CoordinatorTasks::defaults() {
  CoordinatorTasks t;
  t.convert_to_vyx = std::string(CONVERT_TO_VYX_TASK);
  t.build_spectral_library = std::string(BUILD_SPECTRAL_LIBRARY_TASK);
  t.search_peptides = std::string(SEARCH_PEPTIDES_TASK);
  t.aggregate_results = std::string(AGGREGATE_RESULTS_TASK);
  t.maxquant_to_ddb = [](const DIAWorkflowSettings& s, const fs::path& p) { return karvost::workflow::maxquant_to_ddb(s, p); };
  t.search_mbr_peptides = [](const DIAWorkflowSettings& s, const fs::path& vyx, ProcessPoolTaskRunner& runner,
                             const LogQueue& log_inbox, const StopEvent* stop) {
    karvost::workflow::search_mbr_peptides(s, vyx, runner, log_inbox, stop);
  };
  return t;
}

// ---- Construction ------------------------------------------------------------------

DIAOrchestrator::DIAOrchestrator(DIAWorkflowSettings settings, analytics::UsageTracker* analytics,
                                 std::shared_ptr<StopEvent> stop_event, CoordinatorTasks tasks,
                                 CoordinatorTiming timing)
    : settings_(std::move(settings)),
      analytics_(analytics),
      stop_event_(stop_event ? std::move(stop_event) : std::make_shared<StopEvent>()),
      tasks_(std::move(tasks)),
      timing_(timing),
      batch_size_(settings_.library.batch_size),
      ahead_libraries_(settings_.library.ahead_libraries) {
  // Jobs of the outside engine may run on other machines: they reach the
  // queues over TCP. Otherwise the converter's pool worker (and the library
  // worker's, when a library is predicted) start now, while the queue
  // manager starts: each process takes about a second to load.
  const bool engine = workflow_engine_available();
  if (!engine) {
    const int first_tasks = settings_.library.generate ? 2 : 1;
    prestart_pool_workers(std::min(first_tasks, std::max(1, settings_.general.n_workers.value_or(1))));
  }
  manager_ = engine ? Broker::start({}, broker_listen_address()) : Broker::start();
  main_inbox_ = manager_->main_inbox();
  library_inbox_ = manager_->library_generation_inbox();
  log_inbox_ = manager_->log_inbox();
  signals_ = std::make_unique<SignalRoute>(stop_event_);
}

DIAOrchestrator::~DIAOrchestrator() {
  // An analysis that ended before its pool took them leaves none behind.
  discard_prestarted_pool_workers();
  signals_.reset();
  if (manager_) manager_->shutdown();
}

void DIAOrchestrator::track(std::string_view event, const Json& properties) {
  if (!analytics_) return;
  try {
    analytics_->track_event(event, properties);
  } catch (...) {
    // Usage events never change how an analysis goes.
  }
}

void DIAOrchestrator::setup_main_logging() {
  const fs::path logs = output_directory_ / "logs";
  fs::create_directories(logs);
  const log::Level level = settings_.general.log_verbose ? log::Level::DEBUG : log::Level::INFO;
  auto main_log = std::make_shared<log::FileSink>(logs / "main.log", format_main_log_line);
  auto all_log = std::make_shared<log::FileSink>(logs / "all.log", format_all_log_line);
  // What was logged before the files were open (a typo in the settings
  // file that leaves a key at its default) is on record in them too.
  for (const auto& record : earlier_records_) {
    if (record.level < level) continue;
    main_log->write(record);
    all_log->write(record);
  }
  log_sink_ids_.push_back(log::add_sink(std::make_shared<log::ConsoleSink>(format_console_line, true), level));
  log_sink_ids_.push_back(log::add_sink(std::move(main_log), level,
                                        [](const log::Record& r) { return worker_of(r).empty(); }));
  log_sink_ids_.push_back(log::add_sink(std::move(all_log), level));
}

void DIAOrchestrator::remove_log_sinks() {
  for (int id : log_sink_ids_) log::remove_sink(id);
  log_sink_ids_.clear();
}

// ---- The workflow ---------------------------------------------------------------------

namespace {

std::string names_of(const std::vector<ResultOrigin>& files, bool this_analysis) {
  std::vector<std::string> names;
  for (const auto& f : files)
    if (f.this_analysis == this_analysis) names.push_back(f.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// One sentence on which analysis the result files in the folder are from.
std::string results_sentence(const std::vector<ResultOrigin>& files) {
  const auto ours = std::count_if(files.begin(), files.end(), [](const auto& f) { return f.this_analysis; });
  const auto theirs = static_cast<std::ptrdiff_t>(files.size()) - ours;
  if (files.empty()) return "There are no result files.";
  if (theirs == 0) return fmt::format("All result files are from this analysis: {}.", names_of(files, true));
  if (ours == 0)
    return fmt::format("All result files are from an earlier analysis, kept as they were: {}.", names_of(files, false));
  return fmt::format("Result files from this analysis: {}; from an earlier analysis, kept as they were: {}.",
                     names_of(files, true), names_of(files, false));
}

// Writes `status` with which analysis each result file in O is from. The
// error text when it cannot be written, which the caller reports.
std::optional<std::string> write_status_with_results(const fs::path& O, AnalysisStatus& status,
                                                     const std::vector<ExistingResult>& earlier) {
  status.result_files = result_origins(O, earlier);
  status.results = results_sentence(status.result_files);
  try {
    write_analysis_status(O, status);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// Entries of a folder that exist now (sorted names); empty when it does not.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

WorkflowResult DIAOrchestrator::run_workflow(const fs::path& output_directory, std::optional<HeartbeatQueue> heartbeat) {
  check_workflow_settings(settings_);
  output_directory_ = output_directory;
  const fs::path O = output_directory_;
  if (fs::exists(O / "precursors.csv"))
    log::warning("Output file already exists and will be overwritten: {}", (O / "precursors.csv").string());
  run_folders_.clear();
  for (const auto& run : settings_.ms_files) run_folders_.push_back(run_folder(O, run_name_of(run)));
  fs::create_directories(O);
  // One analysis per output folder at a time: a second one is refused here,
  // before it touches anything of the first.
  OutputFolderLock lock = OutputFolderLock::acquire(O);
  const auto started = std::chrono::system_clock::now();
  const Json previous = read_analysis_status(O);
  setup_main_logging();
  log::info("Starting workflow with {} MS files and library batch size of {} peptides", settings_.ms_files.size(),
            with_thousands_separators(batch_size_));
  for (const auto& line : lock.taken_over()) log::warning("{}", line);
  // This analysis holds the lock now, so an earlier one that still says it
  // runs was killed (or its machine went down).
  if (previous.is_object() && previous.value("outcome", std::string()) == "running")
    log::warning("The previous analysis in {} (process {}, started {}) ended abnormally: it was killed or its machine "
                 "went down",
                 O.string(), previous.value("pid", Json(nullptr)).dump(), previous.value("started", std::string("?")));
  // What a killed analysis left (its list of what it made) goes first; the
  // user's own files were never on that list.
  const auto leftovers = CreatedFiles(O).remove_listed();
  if (leftovers.removed > 0)
    log::warning("Removed {} intermediate files and folders that an earlier analysis left behind", leftovers.removed);

  const auto earlier = existing_results(O);
  AnalysisStatus status;
  status.started = started;
  if (const auto failed = write_status_with_results(O, status, earlier))
    log::warning("Cannot write the status file of this analysis: {}", *failed);
  if (!earlier.empty()) {
    std::vector<std::string> names;
    for (const auto& e : earlier) names.push_back(e.path.filename().string());
    log::warning("Result files of an earlier analysis in {} are replaced as this analysis writes its own: {}",
                 O.string(), fmt::join(names, ", "));
  }
  std::vector<fs::path> own_folders = run_folders_;
  own_folders.push_back(O / "batches");
  for (const auto& folder : own_folders) {
    if (folder == O || folder == O / "logs") continue;
    auto foreign = entries_of(folder);
    if (!foreign.empty())
      log::warning("The folder {} holds files this analysis did not make; they are left in place: {}",
                   folder.string(), fmt::join(foreign, ", "));
  }
  WorkflowResult result;
  try {
    refuse_files_under_own_names();
    result = run_locked(heartbeat);
  } catch (const std::exception& e) {
    finish_analysis(WorkflowResult{false, "UnhandledException", e.what()}, started, earlier);
    throw;
  }
  return finish_analysis(result, started, earlier);
}

void DIAOrchestrator::refuse_files_under_own_names() const {
  // The files whose names are known before anything runs. Later ones
  // (further batches) are checked by the task that is about to make them.
  const fs::path O = output_directory_;
  std::vector<fs::path> names;
  if (settings_.library.generate) {
    names.push_back(O / "base_spectral_library.ddb");
    names.push_back(O / "base_spectral_library_tmp.ddb");
    for (const auto& file : spectral_library::batch_build_files(O / "batches", 0)) names.push_back(file);
  }
  for (std::size_t r = 0; r < settings_.ms_files.size(); ++r) {
    const std::string run = run_name_of(settings_.ms_files[r]);
    const auto files = batch_result_files(O, run, 0);
    names.push_back(files.precursor_file);
    names.push_back(files.fragment_file);
    names.push_back(optimization_state_file(O, run, static_cast<std::int64_t>(r), 0));
    if (settings_.general.run_mbr) {
      const fs::path folder = run_folder(O, run);
      for (const char* name : {"precursors.csv", "fragments.csv", "precursors.mbr.parquet", "fragments.mbr.parquet"})
        names.push_back(folder / name);
      names.push_back(folder / fmt::format("optimization_states_{}_mbr{}", r, OPTIMIZATION_STATE_EXTENSION));
    }
  }
  std::vector<std::string> present;
  for (const auto& p : names) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) present.push_back(p.string());
  }
  if (!present.empty())
    throw ForeignFileError(fmt::format(
        "The output folder holds files under names this analysis writes, and it did not make them: {}. Move them "
        "away or choose another output_directory; nothing was changed",
        fmt::join(present, ", ")));
}

WorkflowResult DIAOrchestrator::finish_analysis(WorkflowResult result, std::chrono::system_clock::time_point started,
                                               const std::vector<ExistingResult>& earlier) {
  const fs::path O = output_directory_;
  AnalysisStatus status;
  status.outcome = result.success ? "success" : "failed";
  status.error_type = result.error_type;
  status.error_message = result.error_message;
  status.started = started;
  status.finished = std::chrono::system_clock::now();
  const auto not_recorded = write_status_with_results(O, status, earlier);
  std::vector<std::string> stale;
  for (const auto& f : status.result_files)
    if (!f.this_analysis) stale.push_back(f.name);
  if (!stale.empty())
    log::warning("These result files in {} are from an earlier analysis, not from this one: {}", O.string(),
                 fmt::join(stale, ", "));
  if (!result.success) {
    log::error("The analysis failed ({}): {}", result.error_type.value_or("UnknownError"),
               result.error_message.value_or(""));
    log::info("{}", status.results);
  }
  return not_recorded ? status_not_recorded(result, status, *not_recorded) : result;
}

WorkflowResult DIAOrchestrator::status_not_recorded(const WorkflowResult& result, const AnalysisStatus& status,
                                                    const std::string& why) {
  const fs::path file = output_directory_ / ANALYSIS_STATUS_FILE_NAME;
  // The status written at the start says "running": left in place it would
  // tell a reader that the analysis still runs, or was killed. Removing it
  // needs no space.
  std::error_code ec;
  if (fs::is_regular_file(fs::symlink_status(file, ec))) fs::remove(file, ec);
  if (!result.success) {
    log::error("Cannot record the outcome of this analysis in {}: {}", file.string(), why);
    return result;
  }
  // The analysis itself succeeded: its result files are complete and stay.
  const std::string text =
      fmt::format("The analysis succeeded and its result files are complete, but its outcome could not be recorded "
                  "in {}: {}. {}",
                  file.string(), why, status.results);
  log::error("{}", text);
  return WorkflowResult{false, "StatusNotRecorded", text};
}

namespace {

// The coordinator's log thread, which logs the workers' records again in
// this process, and the queue manager it reads from. On every way out the
// records sent so far are logged before the manager goes: a none item put
// after them ends the thread once it has logged them all.
class WorkerLogRelay {
 public:
  WorkerLogRelay(const LogQueue& log_inbox, Broker& manager)
      : log_inbox_(log_inbox), manager_(manager), thread_(log_consumer, log_inbox) {}
  WorkerLogRelay(const WorkerLogRelay&) = delete;
  WorkerLogRelay& operator=(const WorkerLogRelay&) = delete;
  ~WorkerLogRelay() {
    try {
      log_inbox_.put_none();
    } catch (const std::exception&) {
      // The manager cannot take it: once it is gone the thread ends on the
      // end of its connection.
      manager_.shutdown();
    }
    if (thread_.joinable()) thread_.join();
    manager_.shutdown();
  }

 private:
  LogQueue log_inbox_;
  Broker& manager_;
  std::thread thread_;
};

}  // namespace

WorkflowResult DIAOrchestrator::run_locked(const std::optional<HeartbeatQueue>& heartbeat) {
  const fs::path O = output_directory_;
  // The engine was chosen with the manager: a manager on TCP serves jobs
  // of the outside engine, whose runner takes the built-in pool's place.
  const bool engine = !manager_->address().tcp.empty();
  std::optional<EngineScope> flow_marker;
  if (engine) flow_marker.emplace("Flow", "run_workflow");
  // Temporary files this process makes in the output folder (a converted
  // library, the second pass's reports) are listed as the workers' are;
  // the list is gone with the clean-up below.
  std::optional<ScopedCreationRecord> temporaries(std::in_place, O);
  auto runner = make_task_runner(settings_.general.n_workers, O, engine);
  const WorkerLogRelay log_relay(log_inbox_, *manager_);
  log::debug("Main process PID: {}", static_cast<long long>(::getpid()));
  if (engine)
    log::info("ENABLE_WORKFLOW_ENGINE is on: tasks run as Slurm jobs against {}, queues at {}", O.string(),
              manager_->address().tcp);
  else if (workflow_engine_switch_on())
    log::info("ENABLE_WORKFLOW_ENGINE is on, but Slurm (sbatch, squeue, scancel) is not on PATH; the built-in "
              "process pool runs the tasks");

  PassOutcome passes;
  try {
    passes = run_tasks(*runner, heartbeat);
  } catch (...) {
    // What the analysis made goes on every way out, its list included.
    runner_ = nullptr;
    futures_.clear();
    temporaries.reset();
    unlink_intermediate_files();
    throw;
  }
  recover_stopped_aggregation(passes);
  temporaries.reset();
  unlink_intermediate_files();
  return passes.result;
}

DIAOrchestrator::PassOutcome DIAOrchestrator::run_tasks(ProcessPoolTaskRunner& runner,
                                                       const std::optional<HeartbeatQueue>& heartbeat) {
  ScopedRunner scope(runner);
  runner_ = &runner;
  submit_first_tasks(runner);
  std::optional<WorkflowResult> library_failed;
  if (!settings_.library.generate) library_failed = use_given_library();
  PassOutcome passes;
  if (library_failed)
    passes.result = *library_failed;
  else
    passes = run_passes(runner, heartbeat);
  stop_tasks(passes.result);
  runner.exit();
  runner_ = nullptr;
  futures_.clear();
  return passes;
}

void DIAOrchestrator::submit_first_tasks(ProcessPoolTaskRunner& runner) {
  const fs::path O = output_directory_;
  futures_.push_back(runner.submit(
      tasks_.convert_to_vyx,
      convert_to_vyx_parameters(settings_.ms_files, O / VYX_FILE_NAME, main_inbox_, log_inbox_,
                                settings_.general.log_verbose, settings_.general.n_threads.value_or(1)),
      std::string(VYX_CONVERTER_NAME)));
  if (settings_.library.generate) {
    futures_.push_back(runner.submit(
        tasks_.build_spectral_library,
        build_spectral_library_parameters(batch_size_, O / "batches", O / "base_spectral_library.ddb", settings_,
                                          main_inbox_, ahead_libraries_, library_inbox_, log_inbox_),
        std::string(LIBRARY_GENERATOR_NAME)));
  }
  auto pids = runner.worker_pids();
  if (!pids.empty()) {
    std::vector<std::string> items;
    for (auto pid : pids) items.push_back(fmt::format("('pool-worker', {}, True)", pid));
    log::debug("Active worker processes: [{}]", fmt::join(items, ", "));
  }
}

std::optional<WorkflowResult> DIAOrchestrator::use_given_library() {
  fs::path library = *settings_.library.library_file;
  if (library.extension() == ".txt") {
    // The table is converted here, beside the converter's work and before
    // the loop: every task submitted from now on (the searches, the
    // aggregation) has the converted file as its library.
    try {
      library = tasks_.maxquant_to_ddb(settings_, library);
    } catch (const std::exception& e) {
      return WorkflowResult{false, "LibraryError",
                            fmt::format("Cannot convert the MaxQuant table {} into a library: {}: {}",
                                        fs::absolute(library).string(), exception_type_name(e), e.what())};
    }
    settings_.library.library_file = library;
  }
  main_inbox_.put(make_message(MessageType::BASE_LIBRARY_CREATED, {{MainInboxData::LIBRARY_PATH, library.string()},
                                                                   {MainInboxData::N_LIBRARY_BATCHES, 1}}));
  main_inbox_.put(make_message(MessageType::LIBRARY_BATCH_COMPLETED,
                               {{MainInboxData::BATCH_INDEX, 0}, {MainInboxData::LIBRARY_BATCH_PATH, library.string()}}));
  main_inbox_.put(make_message(MessageType::LIBRARY_COMPLETED));
  return std::nullopt;
}

DIAOrchestrator::PassOutcome DIAOrchestrator::run_passes(ProcessPoolTaskRunner& runner,
                                                        const std::optional<HeartbeatQueue>& heartbeat) {
  PassOutcome passes;
  try {
    auto outcome = run_blocking_event_loop(heartbeat);
    passes.first_pass_done = outcome.success;
    if (outcome.success && settings_.general.run_mbr) {
      // The loop ended itself by setting the stop event; from here on a
      // set event is a stop from outside, which ends the second pass.
      stop_event_->clear();
      tasks_.search_mbr_peptides(settings_, output_directory_ / VYX_FILE_NAME, runner, log_inbox_, stop_event_.get());
    }
    passes.result = to_result(outcome);
  } catch (const PassStoppedError& e) {
    log::warning("Workflow shutdown requested.");
    track("workflow_shutdown_requested");
    passes.result = WorkflowResult{false, "ShutdownRequested", e.what()};
  } catch (const std::exception& e) {
    log::error("Unhandled exception in workflow: {}", e.what());
    passes.result = WorkflowResult{false, "UnhandledException", e.what()};
  }
  return passes;
}

void DIAOrchestrator::stop_tasks(const WorkflowResult& result) {
  // The pool stops before any file goes: a search still running would
  // otherwise write its files again into a folder just removed. A failed
  // analysis does not wait for tasks that can no longer matter (the library
  // worker waiting for requests, searches still running).
  if (futures_.empty()) return;
  const bool failed = !result.success;
  if (failed) {
    try {
      library_inbox_.put(LibraryInboxMessage{MessageType::SHUTDOWN_WORKER, std::nullopt});
    } catch (const std::exception&) {
    }
  }
  try {
    remove_completed_futures(failed ? 0.0 : timing_.cleanup_collect_timeout, true, /*wait_for_all=*/true);
  } catch (...) {
  }
  std::vector<std::string> running;
  for (const auto& f : futures_)
    if (!f.state().is_final()) running.push_back(f.task_name());
  const std::string names = running.empty() ? std::string("none") : fmt::format("{}", fmt::join(running, ", "));
  if (running.empty() || !failed)
    log::warning(
        "Cleaning up workflow: {} total processes, {} still running ({}). Terminating all worker processes in 10 "
        "seconds...",
        futures_.size(), running.size(), names);
  else
    log::warning("Cleaning up workflow: {} total processes, {} still running ({}). Terminating them now",
                 futures_.size(), running.size(), names);
}

void DIAOrchestrator::recover_stopped_aggregation(PassOutcome& passes) {
  // A stop that came while the aggregation was finishing: its completion
  // may stand in the inbox, unread. The results it put in place are then
  // complete, and the analysis did all it was to do unless a second pass
  // was still to come.
  WorkflowResult& result = passes.result;
  if (result.success || result.error_type != "ShutdownRequested" || !aggregation_submitted_ || passes.first_pass_done)
    return;
  while (auto message = main_inbox_.get(0.05)) {
    if (message->type != MessageType::AGGREGATION_COMPLETED) continue;
    if (!message->get_bool(MainInboxData::AGGREGATION_SUCCESS)) return;
    passes.first_pass_done = true;
    if (settings_.general.run_mbr) {
      log::warning("The stop came after the results of the first pass were complete; they are in place, the "
                   "match-between-runs pass did not run");
      result.error_message = "Workflow shutdown requested. The results of the first pass are complete; the "
                             "match-between-runs pass did not run.";
    } else {
      log::warning("The stop came after the results were complete: they are in place and the analysis is done");
      result = WorkflowResult{true, std::nullopt, std::nullopt};
    }
    return;
  }
}


void DIAOrchestrator::unlink_intermediate_files() {
  // Exactly what this analysis made goes (its list); anything else in these
  // folders (the user's own files) stays, and so does the folder holding it.
  const auto removal = CreatedFiles(output_directory_).remove_listed();
  for (const auto& kept : removal.kept)
    log::info("Kept {}: it holds files this analysis did not make", kept.string());
}

WorkflowResult DIAOrchestrator::to_result(const std::optional<Outcome>& outcome) {
  if (!outcome) return WorkflowResult{false, "UnhandledError", "None"};
  if (outcome->success) return WorkflowResult{true, std::nullopt, std::nullopt};
  const char* type = "UnknownError";
  switch (outcome->type) {
    case MessageType::VYX_ERROR: type = "VYXError"; break;
    case MessageType::LIBRARY_ERROR: type = "LibraryError"; break;
    case MessageType::ANALYSIS_ERROR: type = "AnalysisError"; break;
    case MessageType::UNHANDLED_ERROR: type = "UnhandledError"; break;
    case MessageType::SHUTDOWN_WORKER: type = "ShutdownRequested"; break;
    default: break;
  }
  return WorkflowResult{false, type, outcome->text};
}

// ---- The event loop ----------------------------------------------------------------

namespace {

// A heartbeat that cannot be sent is no reason to stop.
void send_heartbeat(HeartbeatQueue& heartbeat) {
  try {
    heartbeat.put("alive");
  } catch (const std::exception&) {
  }
}

// A task whose future has crashed, and what ended it.
struct CrashedTask {
  const TaskFuture* future = nullptr;
  std::string why;
  bool not_submitted = false;  // its job submission was refused
};

// What ended a task (a refused job submission, a lost queue connection, a
// killed process) is what the user must see; a task with an error of its
// own is named before the ones that only went down with a broken pool.
std::optional<CrashedTask> find_crashed_task(const std::vector<TaskFuture>& futures) {
  std::optional<CrashedTask> crashed;
  for (const auto& f : futures) {
    if (!f.state().is_crashed()) continue;
    std::string text;
    bool broken_pool = false;
    bool submission = false;
    try {
      (void)f.result(0);
    } catch (const BrokenProcessPoolError& e) {
      text = e.what();
      broken_pool = true;
    } catch (const TaskFailedError& e) {
      text = e.what();
      submission = std::string_view(e.kind()) == "JobSubmissionError";
    } catch (const std::exception& e) {
      text = e.what();
    }
    if (!crashed || !broken_pool) crashed = CrashedTask{&f, text, submission};
    if (!broken_pool) break;
  }
  return crashed;
}

}  // namespace

DIAOrchestrator::Outcome DIAOrchestrator::run_blocking_event_loop(const std::optional<HeartbeatQueue>& heartbeat_in) {
  std::optional<HeartbeatQueue> heartbeat = heartbeat_in;
  std::optional<Outcome> outcome;
  n_library_batches_ = 0;
  n_analyses_ = 0;
  aggregation_submitted_ = false;
  grid_.clear();
  try {
    while (!stop_event_->is_set()) {
      if (heartbeat) send_heartbeat(*heartbeat);
      const std::optional<MainInboxMessage> message = next_main_inbox_message();
      if (!message && stop_event_->is_set()) break;
      // A message is handled; the full time-out without one is when a crash
      // is looked for. Either may end the analysis with its outcome.
      std::optional<Outcome> ended = message ? handle_main_inbox_message(*message) : crashed_task_outcome();
      if (ended) {
        outcome = std::move(ended);
        stop_event_->set();
      }
    }
    if (!outcome) outcome = shutdown_outcome();
  } catch (const std::exception& e) {
    log::error("Exception in event loop: {}", e.what());
    outcome = Outcome{false, MessageType::UNHANDLED_ERROR, e.what()};
  }
  return *outcome;
}

std::optional<MainInboxMessage> DIAOrchestrator::next_main_inbox_message() {
  // Read in short slices so that a stop is seen at once; a crash is looked
  // for only after the full time-out without messages.
  std::optional<MainInboxMessage> message;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timing_.inbox_timeout);
  while (!message && !stop_event_->is_set()) {
    double left = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    message = main_inbox_.get(std::min(left, timing_.stop_poll));
  }
  return message;
}

std::optional<DIAOrchestrator::Outcome> DIAOrchestrator::crashed_task_outcome() {
  const auto crashed = find_crashed_task(futures_);
  if (!crashed) return std::nullopt;
  track("workflow_crashed");
  if (crashed->not_submitted) {
    // The task never ran: its job was not accepted.
    log::error("The task '{}' could not be submitted as a Slurm job: {}", crashed->future->task_name(), crashed->why);
    return Outcome{false, MessageType::UNHANDLED_ERROR,
                   fmt::format("The task '{}' could not be submitted as a Slurm job: {}", crashed->future->task_name(),
                               crashed->why)};
  }
  log::error("A worker process has crashed.");
  std::string text = "A worker process has crashed.";
  if (!crashed->why.empty()) {
    log::error("Task '{}' ended with: {}", crashed->future->task_name(), crashed->why);
    text = fmt::format("A worker process has crashed. Task '{}' ended with: {}", crashed->future->task_name(),
                       crashed->why);
  }
  return Outcome{false, MessageType::UNHANDLED_ERROR, text};
}

std::optional<DIAOrchestrator::Outcome> DIAOrchestrator::handle_main_inbox_message(const MainInboxMessage& message) {
  switch (message.type) {
    case MessageType::VYX_WORKER_STARTED:
    case MessageType::LIBRARY_WORKER_STARTED:
    case MessageType::VYX_ALL_COMPLETED:
    case MessageType::LIBRARY_COMPLETED:
      handle_worker_notice(message.type);
      return std::nullopt;
    case MessageType::VYX_FILE_CONVERTED:
      handle_run_converted(message);
      return std::nullopt;
    case MessageType::BASE_LIBRARY_CREATED:
      return handle_base_library_created(message);
    case MessageType::LIBRARY_BATCH_COMPLETED:
      handle_library_batch_completed(message);
      return std::nullopt;
    case MessageType::ANALYSIS_COMPLETED:
      handle_analysis_completion(message);
      remove_completed_futures(timing_.collect_timeout, false);
      track("all_analysis_completed");
      submit_aggregation_when_searches_done();
      return std::nullopt;
    case MessageType::OPTIMIZATION_STATE_SAVED:
      handle_optimization_state_saved(message);
      return std::nullopt;
    case MessageType::LIBRARY_USED_IN_ALL_RUNS:
      handle_library_used_in_all_runs(message);
      return std::nullopt;
    case MessageType::AGGREGATION_COMPLETED:
      return handle_aggregation_completed(message);
    case MessageType::VYX_ERROR:
    case MessageType::LIBRARY_ERROR:
    case MessageType::ANALYSIS_ERROR:
      return task_error_outcome(message);
    default:
      return std::nullopt;
  }
}

void DIAOrchestrator::handle_worker_notice(MessageType type) {
  switch (type) {
    case MessageType::VYX_WORKER_STARTED: log::info("VYX conversion worker started"); break;
    case MessageType::LIBRARY_WORKER_STARTED: log::info("Library generation worker started"); break;
    case MessageType::VYX_ALL_COMPLETED: log::info("All VYX conversions completed"); break;
    case MessageType::LIBRARY_COMPLETED: log::info("All library batches completed"); break;
    default: return;
  }
  track(message_type_value(type));
  // The converter or the library worker is done: its future is collected
  // (a given library has no worker, and the loop itself says it is done).
  if (type == MessageType::VYX_ALL_COMPLETED || (type == MessageType::LIBRARY_COMPLETED && settings_.library.generate))
    remove_completed_futures(timing_.collect_timeout, false);
}

void DIAOrchestrator::handle_run_converted(const MainInboxMessage& message) {
  const int n_runs = static_cast<int>(settings_.ms_files.size());
  const int r = static_cast<int>(message.get_int(MainInboxData::RUN_INDEX));
  if (r < 0 || r >= n_runs) throw IndexError(fmt::format("Converted run index {} out of range", r));
  converted_run_indices_.push_back(r);
  track("vyx_conversion_completed",
        Json{{"run_index", r + 1}, {"total_files", n_runs}, {"files_converted", converted_run_indices_.size()}});
  log::info("MS file conversion complete for run {}/{} | Memory: {}", r + 1, n_runs, foundation::get_memory_usage());
  schedule_analysis_tasks();
}

std::optional<DIAOrchestrator::Outcome> DIAOrchestrator::handle_base_library_created(const MainInboxMessage& message) {
  if (settings_.library.generate)
    log::info("Spectral library created successfully: {}", message.get_text(MainInboxData::LIBRARY_PATH));
  else
    log::info("Using the given spectral library: {}", message.get_text(MainInboxData::LIBRARY_PATH));
  const auto n = message.get_int(MainInboxData::N_LIBRARY_BATCHES);
  if (n < 1) {
    // Nothing could ever be searched and aggregation would never start:
    // end now instead of waiting for a stop.
    const std::string text =
        "The spectral library holds no peptides, so there is nothing to search (check library.fasta_files, "
        "the enzyme and the peptide length, charge and m/z ranges)";
    log::error("{}", text);
    return Outcome{false, MessageType::LIBRARY_ERROR, text};
  }
  const int n_runs = static_cast<int>(settings_.ms_files.size());
  n_library_batches_ = static_cast<int>(n);
  for (int i = 0; i < std::min(ahead_libraries_, n_library_batches_); ++i)
    library_inbox_.put(LibraryInboxMessage{MessageType::BASE_LIBRARY_CREATED, i});
  n_analyses_ = n_runs * n_library_batches_;
  grid_.assign(n_runs, {});
  for (int r = 0; r < n_runs; ++r)
    for (int b = 0; b < n_library_batches_; ++b) grid_[r].push_back(AnalysisTask{r, b, TaskStatus::EMPTY, {}});
  return std::nullopt;
}

void DIAOrchestrator::handle_library_batch_completed(const MainInboxMessage& message) {
  fs::path path = message.get_text(MainInboxData::LIBRARY_BATCH_PATH);
  generated_libraries_.push_back(path);
  log::info("Library batch {}/{} ready for searching | Memory: {}", message.get_int(MainInboxData::BATCH_INDEX) + 1,
            n_library_batches_, foundation::get_memory_usage());
  schedule_analysis_tasks();
}

void DIAOrchestrator::submit_aggregation_when_searches_done() {
  if (has_remaining_analyses() || aggregation_submitted_) return;
  aggregation_submitted_ = true;
  log::info("All peptide searches complete, aggregating results...");
  track("result_aggregation_started");
  futures_.push_back(runner_->submit(
      tasks_.aggregate_results,
      aggregate_results_parameters(grid_, optimization_state_filenames_, settings_, main_inbox_, log_inbox_),
      std::string(AGGREGATION_WORKER_NAME)));
}

DIAOrchestrator::Outcome DIAOrchestrator::handle_aggregation_completed(const MainInboxMessage& message) {
  Outcome outcome;
  if (message.get_bool(MainInboxData::AGGREGATION_SUCCESS)) {
    track("result_aggregation_completed");
    log::info("Result aggregation completed successfully");
    outcome = Outcome{true, MessageType::AGGREGATION_COMPLETED, ""};
  } else {
    std::string error = message.has(MainInboxData::AGGREGATION_ERROR) ? message.get_text(MainInboxData::AGGREGATION_ERROR)
                                                                      : std::string("Unknown error");
    track("result_aggregation_failed", Json{{"error_message", error}});
    log::error("Result aggregation failed: {}", error);
    outcome = Outcome{false, MessageType::UNHANDLED_ERROR, fmt::format("Aggregation failed: {}", error)};
  }
  remove_completed_futures(timing_.collect_timeout, false);
  return outcome;
}

DIAOrchestrator::Outcome DIAOrchestrator::task_error_outcome(const MainInboxMessage& message) {
  Json record = std::holds_alternative<TaskErrorRecord>(message.payload) ? message.error_record() : Json(nullptr);
  auto text = [&](const char* key, const char* fallback) {
    if (record.is_object() && record.contains(key)) {
      const auto& v = record[key];
      return v.is_string() ? v.get<std::string>() : v.dump();
    }
    return std::string(fallback);
  };
  if (record.is_object() && record.contains("traceback"))
    log::error("Error received:{}: {} ({})", text("exception_type", "Unknown"), text("exception_message", "No message"),
               text("context", "No context"));
  else
    log::error("Error received: {}", main_inbox_message_to_json(message).dump());
  return Outcome{false, message.type, text("exception_message", "No message")};
}

DIAOrchestrator::Outcome DIAOrchestrator::shutdown_outcome() {
  log::warning("Workflow shutdown requested.");
  track("workflow_shutdown_requested");
  return Outcome{false, MessageType::SHUTDOWN_WORKER, "Workflow shutdown requested."};
}

void DIAOrchestrator::handle_library_used_in_all_runs(const MainInboxMessage& message) {
  const fs::path path = message.get_text(MainInboxData::LIBRARY_BATCH_PATH);
  // Only a batch file this analysis built and announced may go: a message
  // naming any other path (the given library, a report) deletes nothing.
  const fs::path batch_folder = (output_directory_ / "batches").lexically_normal();
  const bool known = std::find(generated_libraries_.begin(), generated_libraries_.end(), path) != generated_libraries_.end();
  if (!known || path.lexically_normal().parent_path() != batch_folder) {
    log::warning("Ignoring a request to delete a file that is not a library batch of this analysis: {}", path.string());
    return;
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    fs::remove(path, ec);
    log::debug("Cleaning up completed library batch: {}", path.string());
  }
}

void DIAOrchestrator::remove_completed_futures(double timeout, bool ignore_errors, bool wait_for_all) {
  // The loop collects when a task has said it is done, so that task's
  // future finishes within moments: waiting for the first finished future
  // collects it without holding the loop for as long as the library worker
  // or other searches still run. Every finished future is collected, so
  // where two tasks ended before the loop read the first one's message, the
  // second's future is gone by the time its message is read: that
  // collection does not wait (nothing it waited for could end but the
  // library worker, which needs the loop to go on). Clean-up gives every
  // task the time-out.
  if (!wait_for_all) {
    ++collections_asked_;
    if (futures_collected_ >= collections_asked_) timeout = 0.0;
  }
  auto [done, not_done] = wait_for_all ? wait(futures_, timeout) : wait_any(futures_, timeout);
  (void)not_done;
  futures_collected_ += done.size();
  for (const auto& f : done) {
    try {
      Json value = f.result(0);
      log::debug("Removing completed future: {}", value.dump());
    } catch (const std::exception& e) {
      if (!ignore_errors) {
        futures_.erase(std::find(futures_.begin(), futures_.end(), f));
        throw;
      }
    }
    futures_.erase(std::find(futures_.begin(), futures_.end(), f));
  }
}

void DIAOrchestrator::handle_analysis_completion(const MainInboxMessage& message) {
  const int r = static_cast<int>(message.get_int(MainInboxData::RUN_INDEX));
  const int b = static_cast<int>(message.get_int(MainInboxData::BATCH_INDEX));
  if (r < 0 || r >= static_cast<int>(grid_.size()) || b < 0 || b >= static_cast<int>(grid_[r].size()))
    throw IndexError(fmt::format("Search completion for an unknown cell (run {}, batch {})", r, b));
  log::info("Peptide search complete for run {} batch {} | Memory: {}", r, b, foundation::get_memory_usage());
  const Json& state = message.at(MainInboxData::OPTIMIZATION_FILE);
  if (state.is_string()) record_optimization_state(r, state.get<std::string>());
  library_inbox_.put(LibraryInboxMessage{MessageType::ANALYSIS_COMPLETED, b});
  grid_[r][b].status = TaskStatus::COMPLETED;
  grid_[r][b].result_files = std::make_pair(fs::path(message.get_text(MainInboxData::PRECURSOR_FILE)),
                                            fs::path(message.get_text(MainInboxData::FRAGMENT_FILE)));
  schedule_analysis_tasks();
  const int completed = get_n_completed();
  track("analysis_completed", Json{{"completed", completed}, {"total_analysis", n_analyses_}});
  log::info("Progress: {}/{} searches completed | Memory: {}", completed, n_analyses_, foundation::get_memory_usage());
}

void DIAOrchestrator::record_optimization_state(int run_index, const fs::path& state_file) {
  auto it = std::find_if(optimization_state_filenames_.begin(), optimization_state_filenames_.end(),
                         [&](const auto& e) { return e.first == run_index; });
  if (it == optimization_state_filenames_.end())
    optimization_state_filenames_.emplace_back(run_index, state_file);
  else
    it->second = state_file;
}

std::optional<fs::path> DIAOrchestrator::optimization_state_of(int run_index) const {
  for (const auto& [run, path] : optimization_state_filenames_)
    if (run == run_index) return path;
  return std::nullopt;
}

void DIAOrchestrator::handle_optimization_state_saved(const MainInboxMessage& message) {
  const int r = static_cast<int>(message.get_int(MainInboxData::RUN_INDEX));
  const int b = static_cast<int>(message.get_int(MainInboxData::BATCH_INDEX));
  if (r < 0 || r >= static_cast<int>(grid_.size()) || b < 0 || b >= static_cast<int>(grid_[r].size()))
    throw IndexError(fmt::format("Saved optimisation states for an unknown cell (run {}, batch {})", r, b));
  record_optimization_state(r, message.get_text(MainInboxData::OPTIMIZATION_FILE));
  log::info("Optimisation states of run {} saved by its batch {} search; its later batches can start | Memory: {}", r,
            b, foundation::get_memory_usage());
  schedule_analysis_tasks();
}

bool DIAOrchestrator::has_remaining_analyses() const {
  if (grid_.empty()) return true;
  for (const auto& row : grid_)
    for (const auto& cell : row)
      if (cell.status != TaskStatus::COMPLETED) return true;
  // A grid without any cell (no batches) never counts as done.
  return n_analyses_ == 0;
}

int DIAOrchestrator::get_n_completed() const {
  int n = 0;
  for (const auto& row : grid_)
    for (const auto& cell : row) n += cell.status == TaskStatus::COMPLETED;
  return n;
}

void DIAOrchestrator::schedule_analysis_tasks() {
  if (grid_.empty()) return;
  const fs::path vyx_path = output_directory_ / VYX_FILE_NAME;
  for (std::size_t b = 0; b < generated_libraries_.size(); ++b) {
    for (int r : converted_run_indices_) {
      if (r >= static_cast<int>(grid_.size()) || b >= grid_[r].size()) continue;
      auto& cell = grid_[r][b];
      if (cell.status != TaskStatus::EMPTY) continue;
      // A run's first batch fixes its calibration, tolerances and
      // classifier; its later batches reuse them. They need only the saved
      // states, which the first batch's search writes before its own final
      // search: from then on they run beside it, as far as the pool has
      // processes.
      const std::optional<fs::path> state = optimization_state_of(r);
      if (b > 0 && !state) continue;
      futures_.push_back(runner_->submit(
          tasks_.search_peptides,
          search_peptides_parameters(r, static_cast<std::int64_t>(b), settings_, vyx_path, generated_libraries_[b],
                                     main_inbox_, log_inbox_, state),
          search_task_name(r, static_cast<std::int64_t>(b))));
      cell.status = TaskStatus::SUBMITTED;
      submitted_.emplace_back(r, static_cast<int>(b));
      log::info("Starting peptide search for run {} batch {}", r, b);
      track("analysis_started", Json{{"run_index", r}, {"batch_index", b}});
    }
  }
}

// ---- Entry -----------------------------------------------------------------------

WorkflowResult run_analysis(const DIAWorkflowSettings& settings, analytics::UsageTracker* analytics,
                            std::optional<HeartbeatQueue> heartbeat, std::shared_ptr<StopEvent> stop_event,
                            std::vector<log::Record> earlier_records) {
  foundation::display_system_info(&settings);
  DIAOrchestrator orchestrator(settings, analytics, std::move(stop_event));
  orchestrator.log_earlier_records(std::move(earlier_records));
  return orchestrator.run_workflow(settings.output_directory, std::move(heartbeat));
}

}  // namespace karvost::workflow
