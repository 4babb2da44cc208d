// The coordinator's event loop, scheduling grid, outcomes and clean-up,
// driven by stub tasks that this binary registers in place of the real
// converter, library worker, search and aggregation. The stubs speak the
// same messages and receive the same arguments as the real tasks; their
// behaviour is chosen through environment variables, which the pool's
// worker processes inherit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/settings/fields.h"
#include "run_writers/mzml_writer.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "workflow/coordinator.h"
#include "workflow/output_folder.h"
#include "workflow/tasks.h"
#include "workflow/worker_log.h"

namespace kw = karvost::workflow;
namespace fs = std::filesystem;
using kw::Json;
using kw::MainInboxData;
using kw::MessageType;
using Clock = std::chrono::steady_clock;

namespace {

std::string knob(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

fs::path output_of(const Json& settings) { return settings.at("output_directory").get<std::string>(); }

// True once the coordinator of the analysis running in `out` has logged a
// line holding `text` (main.log may hold earlier analyses too).
bool coordinator_said(const fs::path& out, const std::string& text) {
  std::ifstream in(out / "logs" / "main.log");
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto start = log.rfind("Starting workflow with");
  return start != std::string::npos && log.find(text, start) != std::string::npos;
}

// Waits until the coordinator running in `out` has logged `text`; a stub
// that waits in vain fails its task, and with it the test.
void wait_until_said(const fs::path& out, const std::string& text) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!coordinator_said(out, text)) {
    if (Clock::now() > limit) throw karvost::RuntimeError(fmt::format("The coordinator never logged \"{}\"", text));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Json stub_convert(const Json& a) {
  kw::MainInbox inbox = kw::MainInbox::from_json(a.at("main_inbox"));
  inbox.put(kw::make_message(MessageType::VYX_WORKER_STARTED));
  if (knob("STUB_CONVERT") == "unreachable") {
    // What the real converter does when its queue connection fails: it
    // cannot report on the inbox and ends with the error.
    throw kw::QueueClosedError("The queue manager at 127.0.0.1:9 did not answer");
  }
  if (knob("STUB_CONVERT") == "error") {
    auto record = kw::make_task_error_record(karvost::ValueError("unreadable run"), "vyx_conversion",
                                             "Converting ms files to VYX");
    inbox.put(kw::make_error_message(MessageType::VYX_ERROR, record));
    return kw::TaskResults{false, "VYX conversion failed: ValueError: unreadable run"}.to_json();
  }
  // Like the real converter: the container is on the analysis's list.
  const fs::path vyx = a.at("vyx_path").get<std::string>();
  kw::CreatedFiles(vyx.parent_path()).record_overwritten(vyx);
  touch(vyx);
  Json names = Json::array();
  for (std::size_t i = 0; i < a.at("ms_files").size(); ++i) {
    inbox.put(kw::make_message(MessageType::VYX_FILE_CONVERTED,
                               {{MainInboxData::RUN_INDEX, static_cast<int>(i)},
                                {MainInboxData::RUN_NAME, kw::converted_run_name(static_cast<int>(i))}}));
    names.push_back(kw::converted_run_name(static_cast<int>(i)));
  }
  inbox.put(kw::make_message(MessageType::VYX_ALL_COMPLETED,
                             {{MainInboxData::VYX_PATH, a.at("vyx_path")}, {MainInboxData::RUN_NAMES, names}}));
  // Every message of the converter is on the inbox now (a put returns once
  // the queue holds it).
  if (!knob("STUB_CONVERTED_MARKER").empty()) touch(knob("STUB_CONVERTED_MARKER"));
  return kw::TaskResults{true, "VYX conversion completed successfully."}.to_json();
}

// The library worker's protocol with STUB_BATCHES batches (default 3).
Json stub_library(const Json& a) {
  kw::MainInbox inbox = kw::MainInbox::from_json(a.at("main_inbox"));
  kw::LibraryInbox requests = kw::LibraryInbox::from_json(a.at("library_generation_inbox"));
  const fs::path folder = a.at("batch_folder").get<std::string>();
  const int n_runs = static_cast<int>(a.at("settings").at("ms_files").size());
  const int ahead = a.at("ahead_batches").get<int>();
  const int n = knob("STUB_BATCHES").empty() ? 3 : std::stoi(knob("STUB_BATCHES"));
  if (!knob("STUB_CONVERTED_MARKER").empty()) {
    // Speaks only after the converter has said all it has to say, so the
    // batch that completes the first search's inputs is the last message.
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (!fs::exists(knob("STUB_CONVERTED_MARKER")) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  inbox.put(kw::make_message(MessageType::LIBRARY_WORKER_STARTED));
  const kw::CreatedFiles own(output_of(a.at("settings")));
  own.claim_database(a.at("base_library_path").get<std::string>());
  touch(a.at("base_library_path").get<std::string>());
  inbox.put(kw::make_message(MessageType::BASE_LIBRARY_CREATED,
                             {{MainInboxData::LIBRARY_PATH, a.at("base_library_path")},
                              {MainInboxData::N_LIBRARY_BATCHES, n}}));
  std::vector<int> searched(n, 0);
  std::vector<fs::path> paths;
  int k = 0;
  while (k < n) {
    auto request = requests.get();
    if (!request || request->type == MessageType::SHUTDOWN_WORKER) break;
    const int b = static_cast<int>(*request->batch_index);
    if (k <= b + ahead) {
      paths.push_back(folder / fmt::format("library_batch_{:04d}.ddb", k));
      own.create_folders(folder);
      own.claim_database(paths.back());
      touch(paths.back());
      inbox.put(kw::make_message(MessageType::LIBRARY_BATCH_COMPLETED,
                                 {{MainInboxData::BATCH_INDEX, k}, {MainInboxData::LIBRARY_BATCH_PATH, paths.back().string()}}));
      if (k == 0 && !knob("STUB_FOREIGN").empty()) {
        // Deletion requests for a file that is no batch, then for batch 0
        // (the stub searches never open it).
        inbox.put(kw::make_message(MessageType::LIBRARY_USED_IN_ALL_RUNS,
                                   {{MainInboxData::LIBRARY_BATCH_PATH, knob("STUB_FOREIGN")}}));
        inbox.put(kw::make_message(MessageType::LIBRARY_USED_IN_ALL_RUNS,
                                   {{MainInboxData::LIBRARY_BATCH_PATH, paths.back().string()}}));
      }
      ++k;
    }
    if (request->type == MessageType::ANALYSIS_COMPLETED && ++searched[b] == n_runs)
      inbox.put(kw::make_message(MessageType::LIBRARY_USED_IN_ALL_RUNS,
                                 {{MainInboxData::LIBRARY_BATCH_PATH, paths[b].string()}}));
  }
  return Json::array({true, Json::array({"library_completed", "Spectral library generation completed successfully."})});
}

Json stub_search(const Json& a) {
  const int r = a.at("run_index").get<int>();
  const int b = a.at("batch_index").get<int>();
  const fs::path out = output_of(a.at("settings"));
  const auto run = kw::run_name_of(a.at("settings").at("ms_files").at(r).get<std::string>());
  kw::setup_worker_logger(kw::LogQueue::from_json(a.at("log_inbox")), kw::search_worker_name(r, b));
  karvost::log::info("searching {} against {}", run, a.at("library_path").get<std::string>());
  kw::MainInbox inbox = kw::MainInbox::from_json(a.at("main_inbox"));
  const std::string mode = knob("STUB_SEARCH");
  const fs::path folder = kw::run_folder(out, run);
  // Like the real search, it lists what it makes before making it.
  const kw::CreatedFiles own(out);
  own.create_folders(folder);
  if (!knob("STUB_STATUS_COPY").empty())
    fs::copy_file(out / kw::ANALYSIS_STATUS_FILE_NAME, knob("STUB_STATUS_COPY"), fs::copy_options::overwrite_existing);
  if (mode == "crash") ::raise(SIGKILL);
  if (mode == "hang") {
    // Busy until the analysis ends, and says so.
    if (!knob("STUB_SEARCH_MARKER").empty()) touch(knob("STUB_SEARCH_MARKER"));
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (mode == "hang_write") {
    // Keeps writing into its run folder until it is stopped; its process id
    // goes into STUB_SEARCH_MARKER first.
    ::signal(SIGTERM, SIG_IGN);
    if (!knob("STUB_SEARCH_MARKER").empty()) touch(knob("STUB_SEARCH_MARKER"), std::to_string(::getpid()));
    for (int i = 0;; ++i) {
      const auto file = kw::batch_result_files(out, run, i % 4).precursor_file;
      own.claim_file(file);
      touch(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (mode == "error") {
    auto record = kw::make_task_error_record(karvost::RuntimeError("no spectra in window"), "peptide_search",
                                             "Processing run " + std::to_string(r) + ", batch " + std::to_string(b));
    record["run_index"] = r;
    record["batch_index"] = b;
    inbox.put(kw::make_error_message(MessageType::ANALYSIS_ERROR, record));
    return kw::TaskResults{false, "Analysis failed"}.to_json();
  }
  // STUB_TRACE names a folder where each search leaves what it saw: that it
  // started, a later batch that found no state file, a first batch whose
  // later batch started while it still ran.
  const fs::path trace = knob("STUB_TRACE");
  auto mark = [&](const std::string& name) {
    if (!trace.empty()) touch(trace / name);
  };
  mark(fmt::format("start_{}_{}", r, b));
  if (b > 0 && (a.at("optimization_file").is_null() || !fs::exists(a.at("optimization_file").get<std::string>())))
    mark(fmt::format("no_state_{}_{}", r, b));
  const bool first_mode = b == 0 && (mode == "hold_first" || mode == "error_after_state");
  if (b == 0) {
    // A run's first batch saves its states only once the coordinator has
    // heard of every converted run: the first batches of all runs are
    // submitted by then, before any later batch could be.
    const int n_runs = static_cast<int>(a.at("settings").at("ms_files").size());
    wait_until_said(out, fmt::format("MS file conversion complete for run {0}/{0}", n_runs));
  }
  if (first_mode) {
    // ... and once it has heard of every library batch. A coordinator that
    // starts later batches without their state has done so by then, since
    // the states reach it later on the same inbox.
    const int n = knob("STUB_BATCHES").empty() ? 3 : std::stoi(knob("STUB_BATCHES"));
    wait_until_said(out, fmt::format("Library batch {0}/{0} ready for searching", n));
  }
  std::optional<fs::path> state;
  if (a.at("optimization_file").is_null()) {
    if (b != 0) throw karvost::ValueError("a later batch started without the run's state file");
    state = kw::optimization_state_file(out, run, r, 0);
    own.claim_file(*state);
    touch(*state);
    // Like the real search: the states are announced before the final search.
    inbox.put(kw::make_message(MessageType::OPTIMIZATION_STATE_SAVED, {{MainInboxData::RUN_INDEX, r},
                                                                      {MainInboxData::BATCH_INDEX, b},
                                                                      {MainInboxData::OPTIMIZATION_FILE,
                                                                       state->string()}}));
  } else {
    state = a.at("optimization_file").get<std::string>();
    if (!fs::exists(*state)) throw karvost::ValueError("state file missing");
  }
  if (first_mode) {
    // The final search of the first batch lasts until the run's next batch
    // has started beside it (or long enough to tell that it did not).
    const auto limit = Clock::now() + std::chrono::seconds(10);
    while (!fs::exists(trace / fmt::format("start_{}_1", r)) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (fs::exists(trace / fmt::format("start_{}_1", r))) mark(fmt::format("overlap_{}", r));
  }
  if (b == 0 && mode == "error_after_state") {
    auto record = kw::make_task_error_record(karvost::RuntimeError("final search ran out of candidates"),
                                             "peptide_search", "Processing run " + std::to_string(r) + ", batch 0");
    record["run_index"] = r;
    record["batch_index"] = b;
    inbox.put(kw::make_error_message(MessageType::ANALYSIS_ERROR, record));
    return kw::TaskResults{false, "Analysis failed"}.to_json();
  }
  auto files = kw::batch_result_files(out, run, b);
  own.claim_file(files.precursor_file);
  own.claim_file(files.fragment_file);
  touch(files.precursor_file);
  touch(files.fragment_file);
  inbox.put(kw::make_message(MessageType::ANALYSIS_COMPLETED,
                             {{MainInboxData::RUN_INDEX, r},
                              {MainInboxData::BATCH_INDEX, b},
                              {MainInboxData::PRECURSOR_FILE, files.precursor_file.string()},
                              {MainInboxData::FRAGMENT_FILE, files.fragment_file.string()},
                              {MainInboxData::OPTIMIZATION_FILE, state->string()}}));
  return kw::TaskResults{true, "Analysis completed successfully."}.to_json();
}

// Takes the last free byte of the file system that holds `folder` (a file
// "filler" beside it).
void fill_disk_of(const fs::path& folder) {
  const int fd = ::open((folder.parent_path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'f');
  for (std::size_t size : {block.size(), std::size_t{1}})
    while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

Json stub_aggregate(const Json& a) {
  kw::MainInbox inbox = kw::MainInbox::from_json(a.at("main_inbox"));
  if (knob("STUB_AGGREGATE") == "stop_before_writing") {
    // The user stops the analysis while the reports are being made.
    ::kill(::getppid(), SIGINT);
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (knob("STUB_AGGREGATE") == "stop_after_writing") {
    // The reports are in place; the stop arrives before the coordinator has
    // read that the aggregation is done.
    ::signal(SIGTERM, SIG_IGN);
    karvost::foundation::replace_file_with_text(output_of(a.at("settings")) / "precursors.csv", "complete\n");
    ::kill(::getppid(), SIGINT);
    // Its completion comes once the stop has ended the coordinator's loop.
    wait_until_said(output_of(a.at("settings")), "Workflow shutdown requested.");
    inbox.put(kw::make_message(MessageType::AGGREGATION_COMPLETED, {{MainInboxData::AGGREGATION_SUCCESS, true}}));
    return kw::TaskResults{true, "Successfully aggregated"}.to_json();
  }
  if (knob("STUB_AGGREGATE") == "fill_disk") {
    // The reports are complete; then the output's disk fills up, and the
    // analysis hears that the aggregation is done only once the test holds
    // the folder's files open, so that removing them frees no space.
    const fs::path out = output_of(a.at("settings"));
    karvost::foundation::replace_file_with_text(out / "precursors.csv", "complete\n");
    fill_disk_of(out);
    touch(knob("STUB_FULL_MARKER"));
    const auto limit = Clock::now() + std::chrono::seconds(60);
    while (!fs::exists(knob("STUB_HELD_MARKER")) && Clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inbox.put(kw::make_message(MessageType::AGGREGATION_COMPLETED, {{MainInboxData::AGGREGATION_SUCCESS, true}}));
    return kw::TaskResults{true, "Successfully aggregated"}.to_json();
  }
  if (knob("STUB_AGGREGATE") == "fail_without_text") {
    inbox.put(kw::make_message(MessageType::AGGREGATION_COMPLETED, {{MainInboxData::AGGREGATION_SUCCESS, false}}));
    return kw::TaskResults{false, "Aggregation failed"}.to_json();
  }
  auto grid = kw::grid_from_json(a.at("analysis_task_grid"));
  std::ostringstream cells;
  for (const auto& row : grid)
    for (const auto& cell : row) {
      if (cell.status != kw::TaskStatus::COMPLETED || !cell.result_files || !fs::exists(cell.result_files->first))
        throw karvost::ValueError("aggregation saw an unfinished cell");
      cells << cell.run_index << ":" << cell.batch_index << "\n";
    }
  touch(output_of(a.at("settings")) / "precursors.csv", cells.str());
  inbox.put(kw::make_message(MessageType::AGGREGATION_COMPLETED, {{MainInboxData::AGGREGATION_SUCCESS, true}}));
  return kw::TaskResults{true, "Successfully aggregated"}.to_json();
}

const kw::TaskRegistration reg_convert{"stub_convert", &stub_convert};
const kw::TaskRegistration reg_library{"stub_library", &stub_library};
const kw::TaskRegistration reg_search{"stub_search", &stub_search};
const kw::TaskRegistration reg_aggregate{"stub_aggregate", &stub_aggregate};

class RecordingTracker : public karvost::analytics::UsageTracker {
 public:
  void track_event(std::string_view event, const Json&) override {
    std::lock_guard lock(m_);
    events_.emplace_back(event);
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  int count(std::string_view e) const {
    auto ev = events();
    return static_cast<int>(std::count(ev.begin(), ev.end(), std::string(e)));
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> events_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether the process `pid` still runs: it is neither gone nor a zombie.
bool process_running(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

class Coordinator : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"STUB_CONVERT", "STUB_BATCHES", "STUB_SEARCH", "STUB_AGGREGATE", "STUB_FOREIGN",
                          "STUB_CONVERTED_MARKER", "STUB_STATUS_COPY", "STUB_SEARCH_MARKER", "STUB_TRACE",
                          "STUB_FULL_MARKER", "STUB_HELD_MARKER"})
      ::unsetenv(k);
    out_ = tmp_.path() / "out";
    settings_.ms_files = {tmp_.path() / "alpha.mzML", tmp_.path() / "beta.mzML"};
    settings_.output_directory = out_;
    settings_.general.n_workers = 4;
    settings_.library.generate = true;
    settings_.library.ahead_libraries = 10;
  }

  static kw::CoordinatorTasks stubs() {
    kw::CoordinatorTasks t = kw::CoordinatorTasks::defaults();
    t.convert_to_vyx = "stub_convert";
    t.build_spectral_library = "stub_library";
    t.search_peptides = "stub_search";
    t.aggregate_results = "stub_aggregate";
    return t;
  }

  static kw::CoordinatorTiming fast() {
    kw::CoordinatorTiming t;
    t.inbox_timeout = 1.0;
    t.collect_timeout = 0.1;
    t.cleanup_collect_timeout = 1.0;
    return t;
  }

  kw::WorkflowResult run(std::shared_ptr<kw::StopEvent> stop = nullptr, kw::CoordinatorTiming timing = fast(),
                         std::optional<kw::HeartbeatQueue> heartbeat = std::nullopt) {
    kw::DIAOrchestrator orchestrator(settings_, &tracker_, std::move(stop), stubs(), timing);
    auto result = orchestrator.run_workflow(out_, std::move(heartbeat));
    orchestrator.remove_log_sinks();
    submitted_ = orchestrator.submitted_searches();
    grid_ = orchestrator.analysis_task_grid();
    return result;
  }

  karvost::testing::TempDir tmp_;
  fs::path out_;
  karvost::foundation::DIAWorkflowSettings settings_;
  RecordingTracker tracker_;
  std::vector<std::pair<int, int>> submitted_;
  kw::AnalysisTaskGrid grid_;
};

}  // namespace

TEST_F(Coordinator, TwoRunsThreeBatchesRunInOrderAndCleanUpLeavesReportsAndLogs) {
  const fs::path foreign = tmp_.path() / "keep_me.ddb";
  touch(foreign);
  ::setenv("STUB_FOREIGN", foreign.c_str(), 1);
  // A look-ahead of one: batches are built as searches complete.
  settings_.library.ahead_libraries = 1;
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);

  auto result = run();
  ASSERT_TRUE(result.success) << result.error_type.value_or("") << ": " << result.error_message.value_or("");

  // Every cell searched once; both first batches before any later batch.
  ASSERT_EQ(submitted_.size(), 6u);
  std::set<std::pair<int, int>> first_two{submitted_[0], submitted_[1]};
  EXPECT_EQ(first_two, (std::set<std::pair<int, int>>{{0, 0}, {1, 0}}));
  const std::set<std::pair<int, int>> distinct(submitted_.begin(), submitted_.end());
  EXPECT_EQ(distinct.size(), 6u);
  for (const auto& row : grid_)
    for (const auto& cell : row) EXPECT_EQ(cell.status, kw::TaskStatus::COMPLETED);
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "0:0\n0:1\n0:2\n1:0\n1:1\n1:2\n");

  // Only the reports and the logs remain; the foreign file named in a
  // deletion request survives.
  EXPECT_EQ(entries(out_), (std::set<std::string>{"logs", "precursors.csv", "analysis_status.json"}));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "not a library batch of this analysis"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::DEBUG, "Cleaning up completed library batch"));
  EXPECT_FALSE(capture.contains(karvost::log::Level::INFO, "All library batches completed"));

  // The coordinator's own lines go to main.log, the workers' only to all.log.
  const auto main_log = read_file(out_ / "logs" / "main.log");
  const auto all_log = read_file(out_ / "logs" / "all.log");
  EXPECT_NE(main_log.find(" | INFO     | Starting workflow with 2 MS files and library batch size of 200,000 peptides"),
            std::string::npos);
  EXPECT_EQ(main_log.find("[Analysis Worker"), std::string::npos);
  EXPECT_NE(all_log.find("| INFO     | [Analysis Worker run-1 / library-2] searching beta against"), std::string::npos);

  EXPECT_EQ(tracker_.count("analysis_started"), 6);
  EXPECT_EQ(tracker_.count("vyx_worker_started"), 1);
  EXPECT_EQ(tracker_.count("library_worker_started"), 1);
  EXPECT_EQ(tracker_.count("result_aggregation_completed"), 1);
}

// Collecting the future of a task that has said it is done does not wait
// for the tasks still running (the library worker, the other searches):
// with a long collection time-out the analysis still ends well within one.
TEST_F(Coordinator, CollectingAFinishedTaskDoesNotWaitForTheOthers) {
  settings_.library.ahead_libraries = 1;
  auto timing = fast();
  // Collecting a task that waited for the others would take the whole
  // collect timeout; the analysis itself takes seconds, even on a busy
  // machine.
  timing.collect_timeout = 120.0;
  const auto t0 = Clock::now();
  auto result = run(nullptr, timing);
  ASSERT_TRUE(result.success) << result.error_type.value_or("") << ": " << result.error_message.value_or("");
  EXPECT_EQ(submitted_.size(), 6u);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), timing.collect_timeout);
}

// A run's later batch needs only the states its first batch saves before
// its final search: it starts then, beside that final search, and never
// before the state file is there.
TEST_F(Coordinator, ALaterBatchStartsBesideTheFirstOnceTheStatesAreSaved) {
  const fs::path trace = tmp_.path() / "trace";
  fs::create_directories(trace);
  ::setenv("STUB_TRACE", trace.c_str(), 1);
  ::setenv("STUB_SEARCH", "hold_first", 1);
  ::setenv("STUB_BATCHES", "2", 1);
  settings_.ms_files = {tmp_.path() / "alpha.mzML"};
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);

  auto result = run();
  ASSERT_TRUE(result.success) << result.error_type.value_or("") << ": " << result.error_message.value_or("");
  EXPECT_EQ(submitted_, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
  EXPECT_TRUE(fs::exists(trace / "overlap_0")) << "batch 1 waited for batch 0's whole task";
  EXPECT_FALSE(fs::exists(trace / "no_state_0_1")) << "batch 1 started before the state file existed";
  EXPECT_TRUE(capture.contains(karvost::log::Level::INFO, "Optimisation states of run 0 saved"));
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "0:0\n0:1\n");
  EXPECT_EQ(tracker_.count("analysis_completed"), 2);
}

// A first batch that fails ends the analysis with its error, before its
// states are saved (its later batches never start) and after (they ran
// beside it, and their results count for nothing).
TEST_F(Coordinator, AFailedFirstBatchEndsTheAnalysisBeforeOrAfterItsStatesAreSaved) {
  struct Case {
    const char* mode;
    const char* message;
    bool later_batch_started;
  };
  const Case cases[] = {
      {"error", "no spectra in window", false},
      {"error_after_state", "final search ran out of candidates", true},
  };
  for (const auto& c : cases) {
    SetUp();
    const fs::path trace = tmp_.path() / fmt::format("trace_{}", c.mode);
    fs::create_directories(trace);
    ::setenv("STUB_TRACE", trace.c_str(), 1);
    ::setenv("STUB_SEARCH", c.mode, 1);
    ::setenv("STUB_BATCHES", "2", 1);
    settings_.ms_files = {tmp_.path() / "alpha.mzML"};
    auto result = run();
    EXPECT_FALSE(result.success) << c.mode;
    EXPECT_EQ(result.error_type, "AnalysisError") << c.mode;
    EXPECT_EQ(result.error_message, c.message) << c.mode;
    const bool later = std::find(submitted_.begin(), submitted_.end(), std::pair{0, 1}) != submitted_.end();
    EXPECT_EQ(later, c.later_batch_started) << c.mode;
    EXPECT_EQ(fs::exists(trace / "start_0_1"), c.later_batch_started) << c.mode;
    EXPECT_FALSE(fs::exists(trace / "no_state_0_1")) << c.mode;
    // No aggregation ran, and the intermediate files are gone.
    EXPECT_FALSE(fs::exists(out_ / "precursors.csv")) << c.mode;
    EXPECT_EQ(tracker_.count("result_aggregation_started"), 0) << c.mode;
    EXPECT_FALSE(fs::exists(out_ / "alpha")) << c.mode;
    EXPECT_FALSE(fs::exists(out_ / "batches")) << c.mode;
    ::unsetenv("STUB_SEARCH");
  }
}

TEST_F(Coordinator, AGivenLibraryIsOneBatchAndStays) {
  settings_.library.generate = false;
  const fs::path library = tmp_.path() / "given.ddb";
  touch(library);
  settings_.library.library_file = library;
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  // The desktop window's heartbeat queue lives in a manager of its own.
  auto window_queues = kw::Broker::start();
  auto heartbeat = window_queues->heartbeat_queue();

  auto result = run(nullptr, fast(), heartbeat);
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  ASSERT_GE(heartbeat.handle().size(), 1u);
  EXPECT_EQ(heartbeat.get(1.0), "alive");
  ASSERT_EQ(grid_.size(), 2u);
  EXPECT_EQ(grid_[0].size(), 1u);
  EXPECT_TRUE(capture.contains(karvost::log::Level::INFO, "All library batches completed"));
  EXPECT_EQ(tracker_.count("library_completed"), 1);
  EXPECT_TRUE(fs::exists(library));

  settings_.library.library_file.reset();
  EXPECT_THROW(run(), karvost::SettingsError);
}

// A MaxQuant table that cannot be converted fails the analysis as a library
// error that names the whole path of the table and the kind of problem;
// what the conversion made in the output folder goes with the failure, its
// list of created files included.
TEST_F(Coordinator, AMaxQuantTableThatCannotBeConvertedIsALibraryErrorAndLeavesNothing) {
  settings_.library.generate = false;
  const fs::path table = tmp_.path() / "tables" / "msms.txt";
  touch(table, "Sequence\tLength\tModified sequence\nPEPTIDEK\t8\t_PEPTIDEK_\n");
  settings_.library.library_file = table;
  auto result = run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "LibraryError");
  const std::string message = result.error_message.value_or("");
  EXPECT_TRUE(message.starts_with("Cannot convert the MaxQuant table " + table.string() + " into a library: KeyError: "))
      << message;
  EXPECT_NE(message.find("lacks the required column(s) \"Proteins\""), std::string::npos) << message;
  const auto status = Json::parse(read_file(out_ / "analysis_status.json"));
  EXPECT_EQ(status["outcome"], "failed");
  EXPECT_EQ(status["error_type"], "LibraryError");
  EXPECT_EQ(entries(out_), (std::set<std::string>{"logs", "analysis_status.json"}));
  EXPECT_TRUE(fs::exists(table));
}

// The disk fills after the reports are complete, so that the status of the
// finished analysis cannot be written: that is no silent success. The
// analysis fails with an error that says the results are complete, and no
// status file is left saying that it still runs.
TEST_F(Coordinator, AStatusThatCannotBeWrittenAtTheEndIsNoSilentSuccess) {
  karvost::testing::SmallDisk disk(16 * 1024 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  out_ = disk / "out";
  settings_.output_directory = out_;
  settings_.ms_files = {tmp_.path() / "alpha.mzML"};
  ::setenv("STUB_BATCHES", "1", 1);
  ::setenv("STUB_AGGREGATE", "fill_disk", 1);
  const fs::path full = tmp_.path() / "disk_full", held = tmp_.path() / "files_held";
  ::setenv("STUB_FULL_MARKER", full.c_str(), 1);
  ::setenv("STUB_HELD_MARKER", held.c_str(), 1);
  // Holds every file in the output folder open once the disk is full.
  std::vector<int> open_files;
  std::thread holder([&] {
    const auto limit = Clock::now() + std::chrono::seconds(120);
    while (!fs::exists(full) && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& e : fs::recursive_directory_iterator(out_))
      if (e.is_regular_file()) open_files.push_back(::open(e.path().c_str(), O_RDONLY | O_CLOEXEC));
    touch(held);
  });
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto result = run();
  holder.join();
  for (int fd : open_files) ::close(fd);
  for (const char* k : {"STUB_AGGREGATE", "STUB_FULL_MARKER", "STUB_HELD_MARKER"}) ::unsetenv(k);

  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "StatusNotRecorded");
  const std::string message = result.error_message.value_or("");
  EXPECT_TRUE(message.starts_with("The analysis succeeded and its result files are complete, but its outcome could "
                                  "not be recorded in " +
                                  (out_ / "analysis_status.json").string()))
      << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("All result files are from this analysis: precursors.csv.")) << message;
  EXPECT_TRUE(capture.contains(karvost::log::Level::ERROR, message));
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "complete\n");
  EXPECT_FALSE(fs::exists(out_ / "analysis_status.json"));
}

TEST_F(Coordinator, OutcomesOfFailures) {
  struct Case {
    const char* knob;
    const char* value;
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"STUB_CONVERT", "error", "VYXError", "unreadable run"},
      {"STUB_SEARCH", "error", "AnalysisError", "no spectra in window"},
      {"STUB_AGGREGATE", "fail_without_text", "UnhandledError", "Aggregation failed: Unknown error"},
  };
  for (const auto& c : cases) {
    SetUp();
    ::setenv(c.knob, c.value, 1);
    auto result = run();
    EXPECT_FALSE(result.success) << c.knob;
    EXPECT_EQ(result.error_type, c.type) << c.knob;
    EXPECT_EQ(result.error_message, c.message) << c.knob;
    // Failed or not, the intermediate files go.
    EXPECT_FALSE(fs::exists(out_ / "converted.vyx")) << c.knob;
    EXPECT_FALSE(fs::exists(out_ / "batches")) << c.knob;
    EXPECT_TRUE(fs::exists(out_ / "logs" / "all.log")) << c.knob;
    ::unsetenv(c.knob);
  }
}

TEST_F(Coordinator, AStopEndsTheAnalysisInOrderAndThePoolStopsBeforeFilesGo) {
  ::setenv("STUB_SEARCH", "hang_write", 1);
  const fs::path search_pid = tmp_.path() / "search_pid";
  ::setenv("STUB_SEARCH_MARKER", search_pid.c_str(), 1);
  settings_.ms_files = {tmp_.path() / "alpha.mzML"};
  auto stop = std::make_shared<kw::StopEvent>();
  std::thread stopper([&] {
    // Stop once the search is busy writing into its run folder.
    auto t0 = Clock::now();
    while (!fs::exists(out_ / "alpha" / "precursors_batch1.parquet") && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop->set();
  });
  kw::CoordinatorTiming timing = fast();
  timing.inbox_timeout = 5.0;
  auto result = run(stop, timing);
  stopper.join();

  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "ShutdownRequested");
  EXPECT_EQ(result.error_message, "Workflow shutdown requested.");
  EXPECT_EQ(tracker_.count("workflow_shutdown_requested"), 1);
  // The search was gone before its folder was removed, so nothing came back:
  // once its process has ended (the pool ends it before the clean-up), its
  // folder is still absent. A search still writing after the removal would
  // have put the folder back by then.
  long search = -1;
  std::ifstream(search_pid) >> search;
  ASSERT_GT(search, 0) << "the search did not say its process id";
  const auto t1 = Clock::now();
  while (process_running(search) && Clock::now() - t1 < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(process_running(search)) << "the search " << search << " still runs after the analysis ended";
  if (process_running(search)) ::kill(static_cast<pid_t>(search), SIGKILL);
  EXPECT_FALSE(fs::exists(out_ / "alpha"));
}

TEST_F(Coordinator, ACrashedWorkerIsFoundAtTheTimeOut) {
  // One run and one batch, and the library worker speaks only after the
  // converter is done: the batch that starts the search is the last
  // message, so nothing collects the crashed search's future before the
  // time-out finds it, however soon it dies.
  ::setenv("STUB_SEARCH", "crash", 1);
  ::setenv("STUB_BATCHES", "1", 1);
  ::setenv("STUB_CONVERTED_MARKER", (tmp_.path() / "converter_done").c_str(), 1);
  settings_.ms_files = {tmp_.path() / "alpha.mzML"};
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto result = run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "UnhandledError");
  // The outcome names the task and what ended it.
  EXPECT_TRUE(result.error_message.value_or("").starts_with("A worker process has crashed. Task '"))
      << result.error_message.value_or("");
  EXPECT_EQ(tracker_.count("workflow_crashed"), 1);
  EXPECT_TRUE(capture.contains(karvost::log::Level::ERROR, "A worker process has crashed."));
  EXPECT_FALSE(fs::exists(out_ / "alpha"));
  ::unsetenv("STUB_CONVERTED_MARKER");
}

TEST(CoordinatorFormats, LogLinesAndThousands) {
  karvost::log::Record r;
  r.level = karvost::log::Level::WARNING;
  r.message = "text {with} braces";
  r.time = std::chrono::system_clock::now();
  const auto main_line = kw::format_main_log_line(r);
  EXPECT_EQ(main_line.substr(19), " | WARNING  | text {with} braces");
  r.extra["worker"] = "VYX Converter";
  const auto all_line = kw::format_all_log_line(r);
  // "YYYY-MM-DDTHH:MM:SS.ffffff+hhmm" is 31 characters.
  EXPECT_EQ(all_line[10], 'T');
  EXPECT_EQ(all_line[19], '.');
  EXPECT_EQ(all_line.substr(31), " | WARNING  | [VYX Converter] text {with} braces");
  EXPECT_EQ(kw::with_thousands_separators(200000), "200,000");
  EXPECT_EQ(kw::with_thousands_separators(999), "999");
  EXPECT_EQ(kw::with_thousands_separators(1234567), "1,234,567");
}

TEST_F(Coordinator, ALibraryWithoutPeptidesEndsTheAnalysisInsteadOfWaiting) {
  ::setenv("STUB_BATCHES", "0", 1);
  auto result = run();
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "LibraryError");
  EXPECT_NE(result.error_message.value_or("").find("holds no peptides"), std::string::npos);
  EXPECT_FALSE(fs::exists(out_ / "base_spectral_library.ddb"));
}

TEST(CoordinatorSettings, SettingsThatWouldHangOrOverwriteAreRefused) {
  using Settings = karvost::foundation::DIAWorkflowSettings;
  auto base = [] {
    Settings s;
    s.ms_files = {"/data/a.raw", "/data/b.mzML"};
    s.library.generate = true;
    s.library.fasta_files = std::vector<fs::path>{"/data/h.fasta"};
    return s;
  };
  EXPECT_NO_THROW(kw::check_workflow_settings(base()));
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"no look-ahead", [](Settings& s) { s.library.ahead_libraries = 0; }, "library.ahead_libraries"},
      {"one process", [](Settings& s) { s.general.n_workers = 1; }, "general.n_workers"},
      {"mbr without library", [](Settings& s) { s.general.run_mbr = true; s.general.save_mbr_library = false; },
       "general.save_mbr_library"},
      {"no library", [](Settings& s) { s.library.generate = false; }, "library.library_file"},
      {"same stem", [](Settings& s) { s.ms_files.push_back("/other/a.mzML"); }, "same name 'a'"},
      {"run named logs", [](Settings& s) { s.ms_files.push_back("/data/logs.raw"); }, "'logs'"},
      {"run named batches", [](Settings& s) { s.ms_files.push_back("/data/Batches.d"); }, "'Batches'"},
      {"charges upside down", [](Settings& s) { s.library.precursor_charge_range = {4, 2}; },
       "library.precursor_charge_range [4, 2] holds no charge"},
      {"charge zero", [](Settings& s) { s.library.precursor_charge_range = {0, 0}; },
       "library.precursor_charge_range [0, 0]"},
      {"no peptide length", [](Settings& s) { s.library.precursor_length_range = {20, 7}; },
       "library.precursor_length_range [20, 7]"},
      {"no precursor m/z", [](Settings& s) { s.library.precursor_mz_range = {1200.0, 400.0}; },
       "library.precursor_mz_range [1200, 400]"},
      {"no fragment m/z", [](Settings& s) { s.library.fragment_mz_range = {200.0, 200.0}; },
       "library.fragment_mz_range [200, 200]"},
      {"the library it writes",
       [](Settings& s) {
         s.output_directory = "/data/out";
         s.library.generate = false;
         s.library.library_file = "/data/out/./spectral_library.mbr.ddb";
       },
       "cannot be written over its own input library"},
  };
  for (const auto& c : cases) {
    auto s = base();
    c.change(s);
    try {
      kw::check_workflow_settings(s);
      ADD_FAILURE() << c.what << " accepted";
    } catch (const karvost::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.what << ": " << e.what();
    }
  }
  // One process is fine with a given library (the converter ends).
  auto given = base();
  given.library.generate = false;
  given.library.library_file = "/data/lib.ddb";
  given.general.n_workers = 1;
  EXPECT_NO_THROW(kw::check_workflow_settings(given));
}

// The user's own files in the folders the analysis uses stay; a second
// analysis into a folder in use is refused before it touches anything; the
// status file tells the outcome, and the log which results are earlier ones.
TEST_F(Coordinator, TheOutputFolderIsTheAnalysisAloneAndKeepsWhatIsNotItsOwn) {
  touch(out_ / "alpha" / "my_notes.txt", "mine");
  touch(out_ / "batches" / "readme.txt", "mine too");
  touch(out_ / "pg.matrix.csv", "an earlier analysis");
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto result = run();
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  EXPECT_EQ(read_file(out_ / "alpha" / "my_notes.txt"), "mine");
  EXPECT_EQ(entries(out_ / "alpha"), (std::set<std::string>{"my_notes.txt"}));
  EXPECT_EQ(entries(out_ / "batches"), (std::set<std::string>{"readme.txt"}));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "my_notes.txt"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING,
                               "Result files of an earlier analysis in " + out_.string() + " are replaced"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "are from an earlier analysis, not from this one: pg.matrix.csv"));
  EXPECT_EQ(Json::parse(read_file(out_ / "analysis_status.json"))["outcome"], "success");
  EXPECT_FALSE(fs::exists(out_ / "analysis.lock"));

  // While another analysis holds the folder, nothing of it is touched.
  auto held = kw::OutputFolderLock::acquire(out_);
  const auto before = entries(out_);
  const auto log_before = read_file(out_ / "logs" / "main.log");
  try {
    run();
    ADD_FAILURE() << "a second analysis ran in a folder in use";
  } catch (const kw::OutputFolderInUseError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("output folder " + out_.string() +
                                                  " is in use by the analysis of process " +
                                                  std::to_string(::getpid()) + " (started "))
        << e.what();
  }
  EXPECT_EQ(entries(out_), before);
  EXPECT_EQ(read_file(out_ / "logs" / "main.log"), log_before);
}

// The lock a killed analysis left is taken over, and the log files of the
// analysis that takes it over say so.
TEST_F(Coordinator, AStaleLockTakenOverIsSaidInMainLog) {
  fs::create_directories(out_);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      auto lock = kw::OutputFolderLock::acquire(out_);
      ::_exit(0);  // no destructor: as if killed
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(out_ / kw::OUTPUT_LOCK_FILE_NAME));

  auto result = run();
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  const std::string said = fmt::format("| WARNING  | Taking over the stale lock of process {} (started ", child);
  EXPECT_NE(read_file(out_ / "logs" / "main.log").find(said), std::string::npos) << read_file(out_ / "logs" / "main.log");
  EXPECT_NE(read_file(out_ / "logs" / "all.log").find(said), std::string::npos);
  EXPECT_FALSE(fs::exists(out_ / kw::OUTPUT_LOCK_FILE_NAME));
}

TEST_F(Coordinator, AFailedAnalysisWritesItsOutcomeAndNamesTheEarlierReports) {
  touch(out_ / "precursors.csv", "an earlier analysis");
  ::setenv("STUB_SEARCH", "error", 1);
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto result = run();
  ::unsetenv("STUB_SEARCH");
  EXPECT_FALSE(result.success);
  const auto status = Json::parse(read_file(out_ / "analysis_status.json"));
  EXPECT_EQ(status["outcome"], "failed");
  EXPECT_EQ(status["error_type"], "AnalysisError");
  EXPECT_EQ(status["error_message"], "no spectra in window");
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "an earlier analysis");
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING,
                               "are from an earlier analysis, not from this one: precursors.csv"));
}

TEST_F(Coordinator, ATaskThatLosesItsQueueFailsTheAnalysisWithItsError) {
  ::setenv("STUB_CONVERT", "unreachable", 1);
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto result = run();
  ::unsetenv("STUB_CONVERT");
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "UnhandledError");
  EXPECT_EQ(result.error_message,
            "A worker process has crashed. Task 'VYX Converter' ended with: The queue manager at 127.0.0.1:9 did not "
            "answer");
  EXPECT_TRUE(capture.contains(karvost::log::Level::ERROR, "did not answer"));
}

// The user's own files under names like the program's, in the run folder
// and the batch folder, stay byte for byte; only what the analysis made
// goes, and the folders holding the user's files stay with them.
TEST_F(Coordinator, TheUsersFilesUnderNamesLikeTheProgramsStay) {
  settings_.ms_files = {tmp_.path() / "example_run.mzML"};
  const std::vector<std::pair<fs::path, std::string>> users = {
      {out_ / "example_run" / "precursors.csv", "my precursors"},
      {out_ / "example_run" / "fragments.csv", "my fragments"},
      {out_ / "example_run" / "fragments_batch7.parquet" / "part-0.parquet", "my parquet folder"},
      {out_ / "batches" / "library_batch_0003.ddb", "my library"},
      {out_ / "batches" / "library_batch_0009.ddb.tmp", "my scratch"},
  };
  for (const auto& [p, text] : users) touch(p, text);
  auto result = run();
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  for (const auto& [p, text] : users) EXPECT_EQ(read_file(p), text) << p;
  EXPECT_EQ(entries(out_ / "example_run"),
            (std::set<std::string>{"precursors.csv", "fragments.csv", "fragments_batch7.parquet"}));
  EXPECT_EQ(entries(out_ / "batches"), (std::set<std::string>{"library_batch_0003.ddb", "library_batch_0009.ddb.tmp"}));
  EXPECT_EQ(entries(out_), (std::set<std::string>{"logs", "precursors.csv", "analysis_status.json", "example_run",
                                                  "batches"}));
}

// A file of the user's under a name the analysis is about to write is
// refused before anything runs, and stays as it was.
TEST_F(Coordinator, AFileUnderANameTheAnalysisWritesIsRefusedBeforeTheStart) {
  const fs::path mine = out_ / "alpha" / "precursors_batch0.parquet";
  touch(mine, "mine");
  try {
    run();
    ADD_FAILURE() << "the analysis ran over the user's file";
  } catch (const kw::ForeignFileError& e) {
    EXPECT_NE(std::string(e.what()).find(mine.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(mine), "mine");
  EXPECT_EQ(entries(out_), (std::set<std::string>{"alpha", "logs", "analysis_status.json"}));
  EXPECT_EQ(Json::parse(read_file(out_ / "analysis_status.json"))["outcome"], "failed");
}

// While the analysis runs its status file says so, with its process; an
// earlier analysis's outcome is not shown as if it were this one's.
TEST_F(Coordinator, TheStatusFileSaysRunningWhileTheAnalysisRuns) {
  touch(out_ / "analysis_status.json", R"({"outcome": "success"})");
  touch(out_ / "stats.csv", "an earlier analysis");
  const fs::path seen = tmp_.path() / "status_seen.json";
  ::setenv("STUB_STATUS_COPY", seen.c_str(), 1);
  auto result = run();
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  const auto during = Json::parse(read_file(seen));
  EXPECT_EQ(during["outcome"], "running");
  EXPECT_EQ(during["pid"], ::getpid());
  EXPECT_TRUE(during["finished"].is_null());
  EXPECT_EQ(during["result_files"], (Json{{"stats.csv", "an earlier analysis"}}));
  const auto after = Json::parse(read_file(out_ / "analysis_status.json"));
  EXPECT_EQ(after["outcome"], "success");
  EXPECT_EQ(after["result_files"], (Json{{"precursors.csv", "this analysis"}, {"stats.csv", "an earlier analysis"}}));
}

// A coordinator killed while a search runs: its queue folder goes with its
// queue manager, its status file reads as ended abnormally, and the next
// analysis in the folder takes over the lock, removes what the killed one
// made, says both in its log, and leaves only its results.
TEST_F(Coordinator, AKilledAnalysisIsToldAndItsLeftoversGoWithTheNextOne) {
  const fs::path queues_parent = tmp_.path() / "tmp";
  fs::create_directories(queues_parent);
  const fs::path marker = tmp_.path() / "search_started";
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("TMPDIR", queues_parent.c_str(), 1);
    ::setenv("STUB_SEARCH", "hang", 1);
    ::setenv("STUB_SEARCH_MARKER", marker.c_str(), 1);
    try {
      run();
    } catch (...) {
    }
    ::_exit(0);
  }
  const auto t0 = Clock::now();
  while (!fs::exists(marker) && Clock::now() - t0 < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(marker)) << "the search never started";
  ASSERT_FALSE(entries(queues_parent).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);

  EXPECT_EQ(kw::read_analysis_status(out_)["outcome"], "ended abnormally");
  EXPECT_TRUE(fs::exists(out_ / "converted.vyx"));
  EXPECT_TRUE(fs::exists(out_ / kw::CREATED_FILES_FOLDER_NAME));
  // The queue manager and the workers end when their coordinator is gone.
  const auto t1 = Clock::now();
  while (!entries(queues_parent).empty() && Clock::now() - t1 < std::chrono::seconds(30))
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(entries(queues_parent).empty()) << *entries(queues_parent).begin();

  auto result = run();
  ASSERT_TRUE(result.success) << result.error_message.value_or("");
  const std::string main_log = read_file(out_ / "logs" / "main.log");
  EXPECT_NE(main_log.find(fmt::format("Taking over the stale lock of process {}", child)), std::string::npos);
  EXPECT_NE(main_log.find(fmt::format("The previous analysis in {} (process {}, started ", out_.string(), child)),
            std::string::npos);
  EXPECT_NE(main_log.find("intermediate files and folders that an earlier analysis left behind"), std::string::npos);
  EXPECT_EQ(entries(out_), (std::set<std::string>{"logs", "precursors.csv", "analysis_status.json"}));
}

// A stop while the aggregation writes its reports: stopped before they are
// in place, the earlier reports stay and the status file says so; stopped
// after they are in place, the analysis is done and says that.
TEST_F(Coordinator, AStopAtTheEndSaysWhichResultsThereAre) {
  settings_.ms_files = {tmp_.path() / "alpha.mzML"};
  ::setenv("STUB_BATCHES", "1", 1);
  touch(out_ / "precursors.csv", "earlier");
  ::setenv("STUB_AGGREGATE", "stop_before_writing", 1);
  auto stopped = run();
  EXPECT_FALSE(stopped.success);
  EXPECT_EQ(stopped.error_type, "ShutdownRequested");
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "earlier");
  auto status = Json::parse(read_file(out_ / "analysis_status.json"));
  EXPECT_EQ(status["outcome"], "failed");
  EXPECT_EQ(status["result_files"], (Json{{"precursors.csv", "an earlier analysis"}}));
  EXPECT_EQ(status["results"], "All result files are from an earlier analysis, kept as they were: precursors.csv.");

  ::setenv("STUB_AGGREGATE", "stop_after_writing", 1);
  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  auto finished = run();
  EXPECT_TRUE(finished.success) << finished.error_type.value_or("") << ": " << finished.error_message.value_or("");
  // Found in the inbox after the loop had ended.
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "The stop came after the results were complete"));
  EXPECT_EQ(read_file(out_ / "precursors.csv"), "complete\n");
  status = Json::parse(read_file(out_ / "analysis_status.json"));
  EXPECT_EQ(status["outcome"], "success");
  EXPECT_EQ(status["result_files"], (Json{{"precursors.csv", "this analysis"}}));
  EXPECT_EQ(entries(out_), (std::set<std::string>{"logs", "precursors.csv", "analysis_status.json"}));
}

// A failed analysis ends at once: it does not give its remaining workers
// (the library worker waiting for requests) the clean-up time-out.
TEST_F(Coordinator, AFailedAnalysisDoesNotWaitForItsWorkers) {
  ::setenv("STUB_CONVERT", "error", 1);
  ::setenv("STUB_BATCHES", "50", 1);
  auto timing = fast();
  timing.cleanup_collect_timeout = 60.0;
  const auto t0 = Clock::now();
  auto result = run(nullptr, timing);
  EXPECT_EQ(result.error_type, "VYXError");
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 30.0);
}

// What of the inputs can be read before any work is refused at once, each
// damaged file named: an mzML file cut short, a FASTA file without records
// or with a record without sequence. An mzML file whose index offset is
// broken is whole: its spectra are found by reading it, and it passes.
TEST(CoordinatorSettings, DamagedInputsAreRefusedBeforeTheWorkStarts) {
  karvost::testing::TempDir dir;
  karvost::foundation::DIAWorkflowSettings s;
  const fs::path good = dir / "good.mzML";
  karvost::testing::write_mzml(good, karvost::testing::make_dia_spectra({.n_cycles = 2}));
  touch(dir / "good.fasta", ">sp|P1|A_HUMAN\nPEPTIDEKAAAK\n");
  s.ms_files = {good};
  s.library.generate = true;
  s.library.fasta_files = std::vector<fs::path>{dir / "good.fasta"};
  EXPECT_NO_THROW(kw::check_analysis_inputs(s));

  const std::string text = read_file(good);
  touch(dir / "cut.mzML", text.substr(0, text.size() / 2));
  std::string flipped = text;
  const auto at = flipped.rfind("<indexListOffset>") + std::string("<indexListOffset>").size();
  flipped[at] = flipped[at] == '9' ? '1' : '9';
  touch(dir / "flipped.mzML", flipped);
  touch(dir / "empty.fasta", "");
  touch(dir / "header_only.fasta", ">sp|P2|B_HUMAN\n");
  s.ms_files = {good, dir / "cut.mzML", dir / "flipped.mzML"};
  s.library.fasta_files = std::vector<fs::path>{dir / "good.fasta", dir / "empty.fasta", dir / "header_only.fasta"};
  try {
    kw::check_analysis_inputs(s);
    ADD_FAILURE() << "damaged inputs were accepted";
  } catch (const karvost::foundation::SettingsValidationError& e) {
    std::vector<std::string> keys;
    std::string reasons;
    for (const auto& issue : e.issues()) {
      keys.push_back(issue.key);
      reasons += issue.reason + "\n";
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"ms_files", "library.fasta_files", "library.fasta_files"})) << reasons;
    for (const char* name : {"cut.mzML", "empty.fasta", "header_only.fasta"})
      EXPECT_NE(reasons.find(name), std::string::npos) << name << " is not named in:\n" << reasons;
    EXPECT_EQ(reasons.find("good."), std::string::npos) << reasons;
    EXPECT_EQ(reasons.find("flipped."), std::string::npos) << reasons;
  }
}
