// The worker tasks: the library worker's look-ahead and batch clean-up, the
// converter's messages, the library worker's failure records, the files a
// search leaves, and the task registry.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "spectral_library/store.h"

#include "aggregation/run_q_values.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "readers/vyx_dia_run.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"
#include "workflow/broker.h"
#include "workflow/messages.h"
#include "workflow/task_runner.h"
#include "workflow/tasks.h"

namespace {

namespace fs = std::filesystem;
namespace wf = karvost::workflow;
using karvost::testing::TempDir;
using wf::LibraryBatchSchedule;
using wf::LibraryInboxMessage;
using wf::MainInboxData;
using wf::MainInboxMessage;
using wf::MessageType;

// Both request kinds can trigger the next build, and the look-ahead is measured from the batch
// they name. They differ in the bookkeeping: a completed search counts towards its batch being
// used in all runs, a plain request does not.
LibraryInboxMessage ask(std::int64_t b) { return {MessageType::BASE_LIBRARY_CREATED, b}; }
LibraryInboxMessage searched(std::int64_t b) { return {MessageType::ANALYSIS_COMPLETED, b}; }

// Feeds requests and records what the schedule builds and reports.
struct ScheduleRun {
  LibraryBatchSchedule schedule;
  std::vector<std::int64_t> built;
  // Batches in the order the schedule declared them used by all runs, which is when the worker may
  // report their files as no longer needed.
  std::vector<std::int64_t> used_in_all;
  ScheduleRun(std::int64_t n, std::int64_t ahead, std::int64_t runs) : schedule(n, ahead, runs) {}
  // Plays one turn of the worker's loop. The schedule proposes a build, the build is recorded, and
  // built() confirms it before the next request is read, so that the next proposal starts from the
  // following batch.
  void feed(const LibraryInboxMessage& m) {
    if (schedule.done()) return;  // the worker stops reading once the last batch is built
    auto step = schedule.on_request(m);
    if (step.build) {
      built.push_back(*step.build);
      schedule.built(*step.build);
    }
    // Checked apart from the build, because one request can carry both results. With ten batches
    // and look-ahead 3, the completed search of batch 6 builds batch 9 and still reports batch 6,
    // although the schedule is done by then.
    if (step.used_in_all) used_in_all.push_back(*step.used_in_all);
  }
};

// Walks the window through a whole library: three opening requests build 0, 1 and 2, then each
// completed search frees one more batch until the last is built.
TEST(LibraryBatchSchedule, TenBatchesLookAheadThreeOneRun) {
  ScheduleRun run(10, 3, 1);
  // The coordinator asks for batches 0 .. min(look-ahead, N) - 1 at the start.
  for (int i = 0; i < 3; ++i) run.feed(ask(i));
  EXPECT_EQ(run.built, (std::vector<std::int64_t>{0, 1, 2}));
  // Each completed search of batch b builds batch k when k <= b + 3.
  run.feed(searched(0));
  EXPECT_EQ(run.built.back(), 3);
  run.feed(searched(1));
  EXPECT_EQ(run.built.back(), 4);
  // Searches 2 to 6 build batches 5 to 9, since 2 + 3 = 5 and 6 + 3 = 9. The searches of batches 7
  // to 9 are not needed to finish the library.
  for (int b = 2; b < 7; ++b) run.feed(searched(b));
  EXPECT_EQ(run.built, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_TRUE(run.schedule.done());
  // One run: every completion before the last build reports its batch.
  EXPECT_EQ(run.used_in_all, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(LibraryBatchSchedule, NothingBuiltBeyondTheLookAhead) {
  ScheduleRun run(10, 3, 1);
  for (int i = 0; i < 3; ++i) run.feed(ask(i));
  // Requests that keep naming batch 0: batch 3 is within the look-ahead
  // (3 <= 0 + 3), batch 4 is not.
  run.feed(ask(0));
  // The next batch is now 4, and 4 > 0 + 3, so this request passes without a build. Without that
  // limit, repeated requests would run ahead of the searches.
  run.feed(ask(0));
  EXPECT_EQ(run.built, (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// With look-ahead 1 and two runs, building and reporting come apart: the first completion of a
// batch moves the window, the second one completes the count for that batch.
TEST(LibraryBatchSchedule, TwoRunsReportAfterTheSecondSearch) {
  ScheduleRun run(3, 1, 2);
  run.feed(ask(0));
  EXPECT_EQ(run.built, (std::vector<std::int64_t>{0}));
  run.feed(searched(0));  // run 0 of batch 0: builds batch 1, no report yet
  EXPECT_EQ(run.built, (std::vector<std::int64_t>{0, 1}));
  EXPECT_TRUE(run.used_in_all.empty());
  // No build comes from this request, because batch 2 > 0 + 1. The count for batch 0 reaches the
  // two runs, so the report stands alone.
  run.feed(searched(0));  // run 1 of batch 0: batch 0 used in all runs
  EXPECT_EQ(run.used_in_all, (std::vector<std::int64_t>{0}));
  run.feed(searched(1));  // builds batch 2, the last one
  EXPECT_TRUE(run.schedule.done());
  // feed() returns before the schedule sees this message, so the second completion of batch 1 is
  // not counted and batch 1 stays out of the list.
  run.feed(searched(1));  // no longer read: no further deletions reported
  EXPECT_EQ(run.used_in_all, (std::vector<std::int64_t>{0}));
}

TEST(LibraryBatchSchedule, OtherRequestKindsDoNothing) {
  // A look-ahead of 5 over two batches puts batch 0 within reach of any index, so the missing
  // build below can come from the message kind alone.
  LibraryBatchSchedule s(2, 5, 1);
  auto step = s.on_request({MessageType::VYX_FILE_CONVERTED, 0});
  EXPECT_FALSE(step.build);
  EXPECT_FALSE(step.used_in_all);
  // The right kind of message but without a batch index: there is nothing to measure the
  // look-ahead from, so no build is proposed.
  step = s.on_request({MessageType::ANALYSIS_COMPLETED, std::nullopt});
  EXPECT_FALSE(step.build);
}

// The library worker over in-process hooks.
struct FakeLibrary {
  std::vector<MainInboxMessage> posted;
  std::vector<LibraryInboxMessage> requests;
  // Position in the scripted requests. It doubles as the number of messages the worker has read,
  // which the tests use to see where it stopped.
  std::size_t next = 0;
  // With the batch size of 10 used below, 25 peptides round up to three batches, the last one
  // holding 5.
  std::int64_t modified_peptides = 25;
  std::optional<std::int64_t> fail_at_batch;
  std::vector<std::int64_t> built;

  // The hooks capture this object by pointer, so it must outlive the worker call and must not be
  // moved while the hooks are in use.
  wf::LibraryWorkerHooks hooks() {
    wf::LibraryWorkerHooks h;
    h.post = [this](const MainInboxMessage& m) { posted.push_back(m); };
    h.next_request = [this]() -> std::optional<LibraryInboxMessage> {
      // An exhausted script gives an empty result instead of reading past the end of the vector.
      if (next >= requests.size()) return std::nullopt;
      return requests[next++];
    };
    h.create_base_library = [this] { return modified_peptides; };
    h.build_batch = [this](std::int64_t k, std::int64_t n) {
      // Thrown before the batch is recorded, so a failed batch does not appear in built. The class
      // of this exception is what the error record later names as its type.
      if (fail_at_batch && k == *fail_at_batch) throw karvost::RuntimeError("predictor failed");
      EXPECT_EQ(n, 3);
      built.push_back(k);
      // The fixed zeros give a four-digit number for single-digit batches, which is all these
      // tests build.
      return fs::path("batches") / ("library_batch_000" + std::to_string(k) + ".ddb");
    };
    return h;
  }
  std::vector<MessageType> types() const {
    std::vector<MessageType> t;
    for (const auto& m : posted) t.push_back(m.type);
    return t;
  }
};

TEST(LibraryWorker, BuildsBatchesOnRequestAndReportsThem) {
  FakeLibrary lib;  // 25 modified peptides, batch size 10: 3 batches
  lib.requests = {ask(0), searched(0), searched(1), searched(2)};
  // With look-ahead and run count both 1, the request for batch 0 builds it, the search of 0
  // builds 1 and releases 0, and the search of 1 builds 2 and releases 1. In the posted order a
  // completed batch therefore comes before the release that the same request caused.
  auto result = wf::run_library_worker(10, "base.ddb", 1, 1, lib.hooks());
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.type, MessageType::LIBRARY_COMPLETED);
  EXPECT_EQ(result.message, "Spectral library generation completed successfully.");
  EXPECT_EQ(lib.built, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(lib.types(), (std::vector<MessageType>{
                             MessageType::LIBRARY_WORKER_STARTED, MessageType::BASE_LIBRARY_CREATED,
                             MessageType::LIBRARY_BATCH_COMPLETED, MessageType::LIBRARY_BATCH_COMPLETED,
                             MessageType::LIBRARY_USED_IN_ALL_RUNS, MessageType::LIBRARY_BATCH_COMPLETED,
                             MessageType::LIBRARY_USED_IN_ALL_RUNS}));
  EXPECT_EQ(lib.posted[1].get_int(MainInboxData::N_LIBRARY_BATCHES), 3);
  EXPECT_EQ(lib.posted[1].get_text(MainInboxData::LIBRARY_PATH), "base.ddb");
  EXPECT_EQ(lib.posted[3].get_int(MainInboxData::BATCH_INDEX), 1);
  // The release carries the path that the build hook returned for batch 0, so the worker has to
  // remember each path until its batch is used up.
  EXPECT_EQ(lib.posted[4].get_text(MainInboxData::LIBRARY_BATCH_PATH), "batches/library_batch_0000.ddb");
  // The last batch is built, so the worker stopped reading.
  EXPECT_EQ(lib.next, 3u);
  // The future's form: [success, ["library_completed", text]].
  auto back = wf::library_task_result_from_json(result.to_json());
  EXPECT_EQ(back.message, result.message);
  EXPECT_EQ(result.to_json()[1][0], "library_completed");
}

TEST(LibraryWorker, ShutdownLeavesTheLoop) {
  FakeLibrary lib;
  // The request behind the shutdown must stay unread: two messages consumed and one batch built
  // show that the loop ended at the shutdown and not at the end of the script.
  lib.requests = {ask(0), {MessageType::SHUTDOWN_WORKER, std::nullopt}, ask(1)};
  auto result = wf::run_library_worker(10, "base.ddb", 2, 1, lib.hooks());
  // A shutdown counts as a success even though two of the three batches were not built.
  EXPECT_TRUE(result.success);
  EXPECT_EQ(lib.built, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(lib.next, 2u);
}

// Both cases end the same way: an unsuccessful result, and an error record as the last message
// posted. They differ in how far the worker got, which decides what the record can say about the
// current batch.
TEST(LibraryWorker, FailuresGiveAnErrorRecord) {
  struct Case {
    const char* name;
    std::int64_t modified_peptides;
    std::optional<std::int64_t> fail_at;
    std::string exception_type;
    // Held as JSON because the record gives a number once a batch is under way and the text
    // "unknown" before that.
    karvost::workflow::Json current_batch;
    karvost::workflow::Json n_batches;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      // A base library without modified peptides would leave the analysis
      // waiting for batches that never come.
      {"no peptides", 0, std::nullopt, "ValueError", "unknown", 0,
       "Spectral library generation failed: ValueError: The base library base.ddb has no modified peptides"},
      {"batch 1 fails", 25, 1, "RuntimeError", 1, 3,
       "Spectral library generation failed: RuntimeError: predictor failed (batch 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLibrary lib;
    lib.modified_peptides = c.modified_peptides;
    lib.fail_at_batch = c.fail_at;
    lib.requests = {ask(0), ask(1), ask(2)};
    auto result = wf::run_library_worker(10, "base.ddb", 3, 1, lib.hooks());
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.type, MessageType::LIBRARY_COMPLETED);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message stays free to change.
    EXPECT_EQ(result.message.rfind(c.message_start, 0), 0u) << result.message;
    // Must be fatal: back() on an empty vector is undefined.
    ASSERT_FALSE(lib.posted.empty());
    const auto& last = lib.posted.back();
    ASSERT_EQ(last.type, MessageType::LIBRARY_ERROR);
    const auto& record = last.error_record();
    EXPECT_EQ(record["exception_type"], c.exception_type);
    EXPECT_EQ(record["current_operation"], "library_generation");
    EXPECT_EQ(record["current_batch_index"], c.current_batch);
    EXPECT_EQ(record["n_library_batches"], c.n_batches);
    // The expected text follows the kind of value in the case, giving "Processing batch unknown"
    // or "Processing batch 1".
    EXPECT_EQ(record["context"], "Processing batch " + (c.current_batch.is_string()
                                                           ? c.current_batch.get<std::string>()
                                                           : std::to_string(c.current_batch.get<int>())));
    EXPECT_TRUE(record.contains("traceback"));
  }
}

// ---- Converter ----------------------------------------------------------------

TEST(Converter, ConvertsRunsAndReportsEach) {
  TempDir dir;
  // The two spellings of the extension check that its case does not matter.
  const fs::path a = dir / "alpha.mzML", b = dir / "beta.mzml";
  karvost::testing::write_mzml(a, karvost::testing::make_dia_spectra({.n_cycles = 2}));
  karvost::testing::write_mzml(b, karvost::testing::make_dia_spectra({.n_cycles = 3}));
  const fs::path vyx = dir / "converted.vyx";
  // Plain text at the output path makes the overwrite warning due. Opening the container at the
  // end then shows that the text was replaced and not appended to.
  std::ofstream(vyx) << "an old container";
  std::vector<MainInboxMessage> posted;
  // Must be in place before the conversion starts, since the warning and the run count are looked
  // up in what it captured.
  karvost::log::CaptureScope capture;
  auto result = wf::convert_to_vyx_with({a, b}, vyx, [&](const MainInboxMessage& m) { posted.push_back(m); });
  ASSERT_TRUE(result.success) << result.message.value_or("");
  EXPECT_EQ(result.message, "VYX conversion completed successfully.");
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "already exists and will be overwritten"));
  EXPECT_TRUE(capture.contains(karvost::log::Level::INFO, "Runs converted: 2/2"));

  // One start message, one message for each of the two runs and one closing message.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(posted[0].type, MessageType::VYX_WORKER_STARTED);
  EXPECT_EQ(posted[1].type, MessageType::VYX_FILE_CONVERTED);
  EXPECT_EQ(posted[1].get_int(MainInboxData::RUN_INDEX), 0);
  // The message carries the numbered name derived from the run's position, while the container's
  // run object gives the source file's stem, as checked at the end.
  EXPECT_EQ(posted[1].get_text(MainInboxData::RUN_NAME), "run_0000");
  EXPECT_EQ(posted[2].get_int(MainInboxData::RUN_INDEX), 1);
  EXPECT_EQ(posted[3].type, MessageType::VYX_ALL_COMPLETED);
  EXPECT_EQ(posted[3].get_text(MainInboxData::VYX_PATH), vyx.string());
  EXPECT_EQ(posted[3].at(MainInboxData::RUN_NAMES), (wf::Json{"run_0000", "run_0001"}));

  karvost::readers::VYXDIAExperiment container(vyx, "r", std::nullopt, true);
  EXPECT_EQ(container[0]->name(), "alpha");
  EXPECT_EQ(container[1]->name(), "beta");
}

// The decoding threads change only how fast a run is read: the container
// holds the same spectra, retention times and windows on any count.
TEST(Converter, ThreadsStoreTheSameRun) {
  TempDir dir;
  const fs::path run = dir / "alpha.mzML";
  karvost::testing::write_mzml(run, karvost::testing::make_dia_spectra({.n_cycles = 6}));
  std::vector<karvost::readers::VYXDIARunPtr> stored;
  // Keeps both containers open while their runs are compared side by side.
  std::vector<std::unique_ptr<karvost::readers::VYXDIAExperiment>> containers;
  for (int threads : {1, 4}) {
    // A file for each thread count, so that the second conversion does not overwrite the data the
    // first run is read from.
    const fs::path vyx = dir / ("converted_" + std::to_string(threads) + ".vyx");
    ASSERT_TRUE(wf::convert_to_vyx_with({run}, vyx, [](const MainInboxMessage&) {}, threads).success);
    containers.push_back(std::make_unique<karvost::readers::VYXDIAExperiment>(vyx, "r", std::nullopt, true));
    stored.push_back((*containers.back())[0]);
  }
  // Copies an array view into a vector so that the comparison is by element. The parentheses
  // matter: with braces the result would be a vector holding the two iterators.
  auto vec = [](const auto& a) { return std::vector(a.begin(), a.end()); };
  EXPECT_EQ(vec(stored[0]->rts()), vec(stored[1]->rts()));
  EXPECT_EQ(vec(stored[0]->window_indices()), vec(stored[1]->window_indices()));
  auto one = stored[0]->get_kernel_arrays(), four = stored[1]->get_kernel_arrays();
  ASSERT_EQ(one.size(), four.size());
  // Without this, two empty results would compare equal and the loop would check nothing.
  ASSERT_GT(one.size(), 1u);
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(vec(one[i].mzs), vec(four[i].mzs)) << i;
    EXPECT_EQ(vec(one[i].ints), vec(four[i].ints)) << i;
    EXPECT_EQ(vec(one[i].last_indices), vec(four[i].last_indices)) << i;
  }
}

// A failing run ends the conversion with an error record, but the runs converted before it have
// already been reported.
TEST(Converter, UnsupportedOrMissingRunIsAnError) {
  TempDir dir;
  const fs::path good = dir / "good.mzML";
  karvost::testing::write_mzml(good, karvost::testing::make_dia_spectra({.n_cycles = 1}));
  std::ofstream(dir / "notes.txt") << "not a run";
  struct Case {
    const char* name;
    std::vector<fs::path> runs;
    // Runs finished before the failure. In the first case the good run comes first, so the
    // messages are start, one converted run and the error: 2 + 1 = 3.
    std::size_t converted;
    // Left empty where the test does not pin the exception type, which skips that check.
    std::string type;
  };
  const std::vector<Case> cases = {
      {"text file", {good, dir / "notes.txt"}, 1, "ValueError"},
      {"missing run", {dir / "absent.mzML"}, 0, ""},
      {"wiff", {dir / "x.wiff"}, 0, "ValueError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MainInboxMessage> posted;
    auto result = wf::convert_to_vyx_with(c.runs, dir / (std::string(c.name) + ".vyx"),
                                          [&](const MainInboxMessage& m) { posted.push_back(m); });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.message->rfind("VYX conversion failed: ", 0), 0u) << *result.message;
    ASSERT_EQ(posted.size(), 2 + c.converted);
    EXPECT_EQ(posted.front().type, MessageType::VYX_WORKER_STARTED);
    ASSERT_EQ(posted.back().type, MessageType::VYX_ERROR);
    const auto& record = posted.back().error_record();
    EXPECT_EQ(record["current_operation"], "vyx_conversion");
    EXPECT_EQ(record["context"], "Converting ms files to VYX");
    if (!c.type.empty()) {
      EXPECT_EQ(record["exception_type"], c.type);
    }
  }
}

// A task that cannot reach the coordinator's queue at all cannot report its
// failure there: it ends with the error, so that its future (and its job)
// carries it instead of the coordinator waiting for a message.
TEST(Converter, ALostQueueEndsTheTaskWithTheError) {
  TempDir dir;
  try {
    // The sender fails on whatever is posted first. The input run does not exist either, so
    // finding QueueClosedError in the text shows that the queue failure is the one reported.
    wf::convert_to_vyx_with({dir / "a.mzML"}, dir / "x.vyx", [](const MainInboxMessage&) {
      throw wf::QueueClosedError("The queue manager at 127.0.0.1:9 did not answer");
    });
    // Reached only when the conversion returns normally, that is, when the error was turned into
    // an ordinary result.
    FAIL() << "the failure was swallowed";
  } catch (const wf::QueueClosedError& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("VYX conversion failed: QueueClosedError: The queue manager at 127.0.0.1:9 did not "
                                 "answer; the failure could not be reported to the coordinator"))
        << text;
  }
  FakeLibrary lib;
  lib.modified_peptides = 10;
  auto hooks = lib.hooks();
  // Replaces the posting hook alone; the others still refer to the fake library. The worker must
  // let the queue error out instead of returning an unsuccessful result.
  hooks.post = [](const MainInboxMessage&) { throw wf::QueueClosedError("queue manager is gone"); };
  EXPECT_THROW(wf::run_library_worker(10, "base.ddb", 3, 1, hooks), wf::QueueClosedError);
}

// ---- Files and helpers ----------------------------------------------------------

TEST(TaskFiles, NamesAndPaths) {
  EXPECT_EQ(wf::run_name_of("/data/sample.raw"), "sample");
  // A vendor run can be a folder, so the trailing slash must not produce an empty name.
  EXPECT_EQ(wf::run_name_of("/data/tims.d/"), "tims");
  // Only the last extension is dropped; earlier dots belong to the name.
  EXPECT_EQ(wf::run_name_of("/data/a.b.mzML"), "a.b");
  const fs::path o = "/out";
  EXPECT_EQ(wf::run_folder(o, wf::run_name_of("/data/sample.raw")), fs::path("/out/sample"));
  auto files = wf::batch_result_files(o, "sample", 3);
  EXPECT_EQ(files.precursor_file, fs::path("/out/sample/precursors_batch3.parquet"));
  EXPECT_EQ(files.fragment_file, fs::path("/out/sample/fragments_batch3.parquet"));
  EXPECT_EQ(wf::optimization_state_file(o, "sample", 2), fs::path("/out/sample/optimization_states_2_0.snap"));
  EXPECT_EQ(wf::search_task_name(1, 2), "Analysis Worker (run-1 / batch-2)");
  EXPECT_EQ(wf::search_worker_name(1, 2), "Analysis Worker run-1 / library-2");
  EXPECT_EQ(wf::mbr_search_worker_name(4), "Analysis Worker run-4 / library-MBR");
  EXPECT_EQ(wf::converted_run_name(7), "run_0007");
}

TEST(TaskFiles, PassingPrecursorsKeepTheFdrBoundary) {
  karvost::foundation::Table t;
  t.add_column("precursor_index", std::vector<std::int64_t>{1, 2, 3, 4});
  // The values surround the threshold: 0.01 equals it and is kept, the next lies just above and is
  // dropped. NaN fails any comparison, so a precursor without a usable q-value is dropped as well.
  t.add_column("qval", std::vector<float>{0.0f, 0.01f, 0.0100001f, std::nanf("")});
  auto kept = wf::keep_passing_precursors(t, 0.01f, "sample");
  EXPECT_EQ(std::vector<std::int64_t>(kept.values<std::int64_t>("precursor_index").begin(),
                                      kept.values<std::int64_t>("precursor_index").end()),
            (std::vector<std::int64_t>{1, 2}));
  ASSERT_TRUE(kept.has_column("run"));
  EXPECT_EQ(kept.values<std::string>("run")[1], "sample");

  // A table without q-values is refused, since passing it on unfiltered would let every precursor
  // through.
  karvost::foundation::Table no_q;
  no_q.add_column("precursor_index", std::vector<std::int64_t>{1});
  EXPECT_THROW(wf::keep_passing_precursors(no_q, 0.01, "s"), karvost::KeyError);
}

// Two batches number their candidates alike; a search's rows of batch b
// carry b * kBatchPrecursorStride on top, as 64-bit integers whatever
// integer type the search gave them.
TEST(TaskFiles, BatchRowsGetPrecursorIndicesOfTheirOwn) {
  karvost::foundation::Table fragments, features;
  // 4000000000 fits an unsigned 32-bit integer but not a signed one, so a detour through a signed
  // 32-bit type would turn it negative. The repeated 1 stands for two fragments of one precursor,
  // which must keep a common key.
  fragments.add_column("precursor_index", std::vector<std::uint32_t>{1, 1, 4000000000u});
  features.add_column("score", std::vector<float>{1.0f});
  // Batch 0 adds nothing to the values but must still change the column to 64 bits, or the tables
  // of different batches would differ in type.
  for (std::int64_t batch : {0, 3}) {
    // Numbering works in place, so each round needs a fresh copy; otherwise the offsets would add
    // up.
    karvost::foundation::Table t = fragments;
    wf::number_precursors_of_batch(t, batch);
    ASSERT_EQ(t.column("precursor_index").dtype(), karvost::foundation::DType::Int64);
    const auto keys = t.values<std::int64_t>("precursor_index");
    const std::int64_t offset = batch * karvost::aggregation::kBatchPrecursorStride;
    EXPECT_EQ(std::vector<std::int64_t>(keys.begin(), keys.end()),
              (std::vector<std::int64_t>{offset + 1, offset + 1, offset + 4000000000}));
  }
  karvost::foundation::Table untouched = features;
  // A table without the index column passes through: no error, and no column is invented.
  wf::number_precursors_of_batch(untouched, 2);
  EXPECT_FALSE(untouched.has_column("precursor_index"));
}

TEST(TaskFiles, Progress) {
  EXPECT_EQ(wf::progress_text(0, 4, 0.0), "0/4 | elapsed 0s | about unknown left");
  // One of four took 30 s, so the three left are put at 3 * 30 = 90 s. With none done there is no
  // rate to go by, hence "unknown" above.
  EXPECT_EQ(wf::progress_text(1, 4, 30.0), "1/4 | elapsed 30s | about 1m 30s left");
  // 3725 s splits into 3600 + 120 + 5.
  EXPECT_EQ(wf::progress_text(4, 4, 3725.0), "4/4 | elapsed 1h 2m 5s | about 0s left");
}

TEST(TaskRegistry, EveryPoolTaskIsRegistered) {
  for (auto name : {wf::CONVERT_TO_VYX_TASK, wf::BUILD_SPECTRAL_LIBRARY_TASK, wf::SEARCH_PEPTIDES_TASK,
                    wf::AGGREGATE_RESULTS_TASK, wf::EXTRACT_MBR_PEPTIDES_TASK}) {
    EXPECT_NE(wf::find_task(name), nullptr) << name;
  }
}

TEST(TaskRegistry, ArgumentsAreCheckedBeforeAnyWork) {
  auto task = wf::find_task(wf::SEARCH_PEPTIDES_TASK);
  // Fatal, because the next lines call the task.
  ASSERT_NE(task, nullptr);
  EXPECT_THROW(task(wf::Json::object()), karvost::KeyError);
  wf::Json args = wf::Json::object();
  // The key is present but holds text where a number is needed, so this reaches the type check
  // that the empty object above does not.
  args["run_index"] = "zero";
  args["batch_index"] = 0;
  EXPECT_THROW(task(args), karvost::Error);
}

}  // namespace

// ---- Tasks that report on the queues -----------------------------------------------

namespace {

// Gives each test a running broker with its own queues and an output folder of its own, so
// messages from one test cannot turn up in another.
class QueueTask : public ::testing::Test {
 protected:
  void SetUp() override {
    broker = wf::Broker::start();
    main_inbox = broker->main_inbox();
    log_inbox = broker->log_inbox();
    settings.output_directory = dir.path();
  }
  // The tasks hand this process's log records to the log queue; the test
  // process gets its console back afterwards.
  void TearDown() override { karvost::log::reset_default_console(); }

  // Takes messages until a read comes back empty, which costs one full wait at the end. It empties
  // the inbox, so a test calls it after the task has returned and keeps the result.
  std::vector<MainInboxMessage> drain() {
    std::vector<MainInboxMessage> out;
    while (auto m = main_inbox.get(0.2)) out.push_back(*m);
    return out;
  }

  // Declared first and so destroyed last: the queue handles go before the broker, and the folder
  // is removed after both.
  TempDir dir;
  std::unique_ptr<wf::Broker> broker;
  wf::MainInbox main_inbox;
  wf::LogQueue log_inbox;
  karvost::foundation::DIAWorkflowSettings settings;
};

// Builds one entry of the task grid. The file pair is left out for a search that has not finished.
wf::AnalysisTask cell(int r, int b, wf::TaskStatus status,
                      std::optional<std::pair<fs::path, fs::path>> files = std::nullopt) {
  wf::AnalysisTask t;
  t.run_index = r;
  t.batch_index = b;
  t.status = status;
  t.result_files = std::move(files);
  return t;
}

TEST_F(QueueTask, AggregationWithoutCompletedSearches) {
  settings.ms_files = {dir / "a.mzML"};
  wf::AnalysisTaskGrid grid = {{cell(0, 0, wf::TaskStatus::SUBMITTED)}};
  auto result = wf::aggregate_results(grid, {}, settings, main_inbox, log_inbox);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "No completed tasks found for aggregation");
  auto posted = drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, MessageType::AGGREGATION_COMPLETED);
  EXPECT_FALSE(posted[0].get_bool(MainInboxData::AGGREGATION_SUCCESS));
  // Tells "nothing to aggregate" from a failure: both are unsuccessful, but only a failure carries
  // an error text.
  EXPECT_FALSE(posted[0].has(MainInboxData::AGGREGATION_ERROR));
  // The worker's records went to the coordinator's log queue.
  auto first = log_inbox.get(1.0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->worker, "Aggregation Worker");
  EXPECT_EQ(first->msg, "Starting result aggregation");
}

TEST_F(QueueTask, AggregationFailureCarriesTheError) {
  settings.ms_files = {dir / "a.mzML"};
  // These are names only. The files are never written, so the cell claims a completed search whose
  // results cannot be read.
  auto files = wf::batch_result_files(dir.path(), "a", 0);
  wf::AnalysisTaskGrid grid = {
      {cell(0, 0, wf::TaskStatus::COMPLETED, std::make_pair(files.precursor_file, files.fragment_file))}};
  auto result = wf::aggregate_results(grid, {{0, dir / "a" / "missing.snap"}}, settings, main_inbox, log_inbox);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message->rfind("Aggregation failed: ", 0), 0u) << *result.message;
  auto posted = drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].type, MessageType::AGGREGATION_COMPLETED);
  EXPECT_FALSE(posted[0].get_bool(MainInboxData::AGGREGATION_SUCCESS));
  EXPECT_NE(posted[0].get_text(MainInboxData::AGGREGATION_ERROR).find("precursors_batch0.parquet"),
            std::string::npos);
  // A failed aggregation must not leave a report that could be taken for a finished one.
  EXPECT_FALSE(fs::exists(dir / "precursors.csv"));
}

// A missing container ends the search with an exception that only the
// task's future carries: nothing is put on the main inbox.
TEST_F(QueueTask, SearchWithoutContainer) {
  const fs::path vyx = dir / "converted.vyx";
  try {
    wf::search_peptides(0, 0, settings, vyx, dir / "lib.ddb", main_inbox, log_inbox, std::nullopt);
    FAIL() << "expected FileNotFoundError";
  } catch (const karvost::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "VYX file not found: " + vyx.string());
  }
  EXPECT_TRUE(drain().empty());
}

// A search whose run is not in the container reports an analysis error with
// its record and returns an unsuccessful result.
TEST_F(QueueTask, SearchFailureIsReported) {
  const fs::path run = dir / "alpha.mzML";
  karvost::testing::write_mzml(run, karvost::testing::make_dia_spectra({.n_cycles = 1}));
  const fs::path vyx = dir / "converted.vyx";
  // The container exists and holds a single run, so the search gets past the missing-file check,
  // and index 3 is out of range.
  ASSERT_TRUE(wf::convert_to_vyx_with({run}, vyx, [](const MainInboxMessage&) {}).success);
  auto result = wf::search_peptides(3, 1, settings, vyx, dir / "lib.ddb", main_inbox, log_inbox, std::nullopt);
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.message->find("(run 3, batch 1)"), std::string::npos) << *result.message;
  EXPECT_EQ(result.message->rfind("Analysis failed: ", 0), 0u);
  auto posted = drain();
  // One message and no completion beside it, so the coordinator does not count the failed search
  // twice.
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].type, MessageType::ANALYSIS_ERROR);
  const auto& record = posted[0].error_record();
  EXPECT_EQ(record["current_operation"], "peptide_search");
  EXPECT_EQ(record["context"], "Processing run 3, batch 1");
  EXPECT_EQ(record["run_index"], 3);
  EXPECT_EQ(record["batch_index"], 1);
}

// The second pass needs the library the first pass saves; without it the
// pass fails before any search is submitted.
TEST_F(QueueTask, MatchBetweenRunsWithoutItsLibrary) {
  settings.ms_files = {dir / "a.mzML"};
  // The runner is real but has nothing to do: the library check comes before any task is handed to
  // it.
  wf::ProcessPoolTaskRunner runner(1);
  try {
    wf::search_mbr_peptides(settings, dir / "converted.vyx", runner, log_inbox);
    FAIL() << "expected FileNotFoundError";
  } catch (const karvost::FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("spectral_library.mbr.ddb"), std::string::npos) << e.what();
  }
}

}  // namespace

namespace {

// A ".txt" library is converted into O/"converted_library.ddb".
TEST(MaxQuantLibrary, ConvertsIntoTheOutputFolder) {
  TempDir dir;
  karvost::foundation::DIAWorkflowSettings settings;
  settings.output_directory = dir.path();
  // Binary mode keeps the line ends as written on every platform.
  std::ofstream(dir / "msms.txt", std::ios::binary)
      << "Sequence\tLength\tModifications\tModified sequence\tMissed cleavages\tProteins\tCharge\tm/z\tMass\t"
         "Retention time\tReverse\tMatches\tIntensities\tMasses\n"
         "PEPTIDEK\t8\tUnmodified\t_PEPTIDEK_\t0\tP1\t2\t400\t798.4\t10\t\ty1;y2\t1;2\t147.1;276.1\n";
  const auto out = wf::maxquant_to_ddb(settings, dir / "msms.txt");
  EXPECT_EQ(out, dir / "converted_library.ddb");
  // The single peptide row of the table becomes two candidates in the store.
  EXPECT_EQ(karvost::spectral_library::LibraryStore(out, true).get_count("candidate"), 2);
}

}  // namespace
