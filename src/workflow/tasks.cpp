/*
 * Carries the steps of a DIA analysis as pool tasks: converting the runs into one VYX container,
 * building library batches on request, searching one run against one batch, aggregating the
 * results, and the match-between-runs pass. Each task body has an entry that unpacks its JSON
 * arguments and a function that packs them. Steps hand data on through files in the output
 * directory, and a file is finished before the message or result naming it goes out. Conversion,
 * library building, search and aggregation turn a failure of their main work into an inbox message
 * and an unsuccessful result, while a second-pass search throws straight into its future.
 */
#include "workflow/tasks.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "aggregation/report.h"
#include "aggregation/run_q_values.h"
#include "aggregation/write_results.h"
#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/utils.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/searcher.h"
#include "readers/vyx_dia_run.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"
#include "spectral_library/maxquant.h"
#include "spectral_library/mbr_library.h"
#include "spectral_library/store.h"
#include "vyx/container/container_file.h"
#include "vyx/container/vyx_file.h"
#include "vyx/parsers/bruker_parser.h"
#include "vyx/parsers/mzml_parser.h"
#include "vyx/parsers/thermo_parser.h"
#include "workflow/output_folder.h"
#include "workflow/worker_log.h"

namespace karvost::workflow {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;
using foundation::Table;

// ---- Names and files --------------------------------------------------------

std::string search_task_name(std::int64_t run_index, std::int64_t batch_index) {
  return fmt::format("Analysis Worker (run-{} / batch-{})", run_index, batch_index);
}

// The name under which a search writes its log, set by search_peptides. It says "library" where
// the task name says "batch", but the number is the same batch index.
std::string search_worker_name(std::int64_t run_index, std::int64_t batch_index) {
  return fmt::format("Analysis Worker run-{} / library-{}", run_index, batch_index);
}

std::string mbr_search_worker_name(std::int64_t run_index) {
  return fmt::format("Analysis Worker run-{} / library-MBR", run_index);
}

// The padding is a minimum width, not a limit: index 7 gives run_0007 and index 12345 gives
// run_12345. The converter reports these names by position in the list of files, independent of
// the files' own names.
std::string converted_run_name(std::int64_t run_index) { return fmt::format("run_{:04d}", run_index); }

std::string run_name_of(const fs::path& ms_file) {
  // "a.d/" names the folder "a.d": drop a trailing separator first.
  fs::path p = ms_file;
  // For "x/a.d/" the file name is empty, so the parent path "x/a.d" is used and the stem becomes
  // "a". A plain "x/a.raw" goes straight to its stem. Just the last extension is removed, so
  // "a.b.raw" becomes "a.b".
  if (!p.has_filename()) p = p.parent_path();
  return p.stem().string();
}

fs::path run_folder(const fs::path& output_directory, std::string_view run_name) {
  return output_directory / fs::path(std::string(run_name));
}

// One pair of files for each run and batch, in the run's own folder: run "a" and batch 3 give
// a/precursors_batch3.parquet and a/fragments_batch3.parquet. The batch number in the name keeps
// searches of the same run from writing over each other.
BatchResultFiles batch_result_files(const fs::path& output_directory, std::string_view run_name,
                                    std::int64_t batch_index) {
  fs::path folder = run_folder(output_directory, run_name);
  return {folder / fmt::format("precursors_batch{}.parquet", batch_index),
          folder / fmt::format("fragments_batch{}.parquet", batch_index)};
}

// The searches write this file and the aggregation finds it again by this same rule, since its
// path is not part of any message or result. A change of the prefix therefore has to stay in this
// one place.
fs::path scored_precursor_file(const fs::path& precursor_file) {
  return precursor_file.parent_path() / ("scored_" + precursor_file.filename().string());
}

// The batch index is part of the name because a batch that cannot load the run's saved states
// optimises again and saves its own file, leaving the one the other batches use untouched.
fs::path optimization_state_file(const fs::path& output_directory, std::string_view run_name,
                                 std::int64_t run_index, std::int64_t batch_index) {
  return run_folder(output_directory, run_name) /
         fmt::format("optimization_states_{}_{}{}", run_index, batch_index, OPTIMIZATION_STATE_EXTENSION);
}

// ---- Shared pieces ------------------------------------------------------------

namespace {

// A TBB global_control is in force just as long as the object lives, so it is kept in a static
// that lasts for the process. The pointer is returned by reference so that set_global_state can
// replace the limit.
std::unique_ptr<tbb::global_control>& kernel_thread_limit() {
  static std::unique_ptr<tbb::global_control> limit;
  return limit;
}

// Zero parts below the largest one are still printed: 3725.4 s gives "1h 2m 5s" and 3600 s gives
// "1h 0m 0s". A negative duration counts as 0.
std::string format_seconds(double seconds) {
  // Rounding comes before the split into units, so 59.6 s becomes 60 and prints as "1m 0s", never
  // as "60s".
  auto s = static_cast<std::int64_t>(std::llround(std::max(0.0, seconds)));
  std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return fmt::format("{}h {}m {}s", h, m, sec);
  if (m > 0) return fmt::format("{}m {}s", m, sec);
  return fmt::format("{}s", sec);
}

// Progress of a sequence of like steps: done/total, time since the start,
// and the time left if the remaining steps take as long as the done ones.
class Progress {
 public:
  // The clock starts at construction, so the object belongs directly before the first step. The
  // steady clock keeps the elapsed time right when the system time is changed.
  explicit Progress(std::int64_t total) : total_(total), start_(std::chrono::steady_clock::now()) {}
  std::string text(std::int64_t done) const {
    return progress_text(done, total_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }

 private:
  std::int64_t total_;
  std::chrono::steady_clock::time_point start_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string lower(std::string s) {
  // The character goes through unsigned char because std::tolower is undefined for negative
  // values, which a signed char gives for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "VYX conversion failed: ValueError: ...".
std::string failure_text(std::string_view prefix, const std::exception& e) {
  return fmt::format("{}{}: {}", prefix, exception_type_name(e), e.what());
}

// A task whose failure cannot even be reported on the main inbox (its queue
// connection is what failed) ends with an exception, so that its job and
// its future carry the error and the coordinator ends the analysis with it
// instead of waiting for a message that never comes.
[[noreturn]] void throw_unreported(const std::string& failure, const std::exception& post_error) {
  throw QueueClosedError(
      fmt::format("{}; the failure could not be reported to the coordinator: {}", failure, post_error.what()));
}

std::int64_t pid() { return static_cast<std::int64_t>(::getpid()); }

// A run whose isolation windows hold no precursor of the library cannot be
// searched; say so with both ranges rather than fail later in the search.
void check_windows_meet_library(const readers::DIARun& run, const spectral_library::LibraryStore& store) {
  const auto& ranges = run.mz_ranges();
  // Without a two-column table of window bounds there is nothing to compare, and the run passes
  // unchecked.
  if (ranges.ndim() != 2 || ranges.shape()[1] != 2) return;
  // The range starts inverted, from plus to minus infinity, so the first usable window sets both
  // ends. If no window is usable it stays inverted, which the test after the loop recognises.
  double low = std::numeric_limits<double>::infinity(), high = -low;
  for (std::int64_t i = 0; i < ranges.shape()[0]; ++i) {
    const double a = ranges(i, 0), b = ranges(i, 1);
    // A window with a negative or NaN bound adds nothing to the range. Taken along, a lower bound
    // of -1 would pull the low end down to -1.
    if (std::isnan(a) || std::isnan(b) || a < 0 || b < 0) continue;
    low = std::min(low, a);
    high = std::max(high, b);
  }
  if (!(low <= high)) return;  // no isolation window to compare with
  // One query returns both the total and the count inside the range, with both ends included. The
  // comparison is with the outer range alone: windows 400 to 500 and 600 to 700 give 400 to 700,
  // so a precursor at 550 counts as inside.
  const Table inside = store.fetch_df(
      "SELECT CAST(count(*) AS BIGINT) AS n, CAST(min(precursor_mz) AS DOUBLE) AS lo, "
      "CAST(max(precursor_mz) AS DOUBLE) AS hi, "
      "CAST(count(*) FILTER (WHERE precursor_mz BETWEEN ? AND ?) AS BIGINT) AS inside FROM candidate",
      {low, high});
  if (inside.num_rows() != 1) return;
  const auto n = inside.values<std::int64_t>("n")[0];
  const auto in = inside.values<std::int64_t>("inside")[0];
  // An empty candidate table passes here, and has to be sorted out before the message is built,
  // because SQL min and max over no rows are null. The error is thrown just for a library that has
  // precursors, none of them in range.
  if (n == 0 || in > 0) return;
  throw ValueError(fmt::format(
      "No precursor of the spectral library falls inside the isolation windows of run {}: the windows cover m/z "
      "{:.2f} to {:.2f}, the library's precursors m/z {:.2f} to {:.2f}",
      run.name(), low, high, inside.values<double>("lo")[0], inside.values<double>("hi")[0]));
}

}  // namespace

// Applies the process-wide settings, the thread limit and the random seed, before any computing
// starts. A setting that is absent leaves the current state as it is, so a worker process that
// runs several tasks keeps the value of an earlier one.
void set_global_state(const DIAWorkflowSettings& settings) {
  if (settings.general.n_threads) {
    auto& limit = kernel_thread_limit();
    // The old limit goes before the new one is made, since TBB applies the smallest of the limits
    // alive at the same time.
    limit.reset();
    // TBB needs a limit of at least one thread, so a setting of 0 or below becomes 1, which means
    // the calling thread works alone.
    limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                  static_cast<std::size_t>(std::max(1, *settings.general.n_threads)));
  }
  if (settings.general.random_seed) foundation::set_random_seed(*settings.general.random_seed);
}

log::Level worker_log_level(bool log_verbose) { return log_verbose ? log::Level::DEBUG : log::Level::INFO; }

// Cuts a precursor table down to the rows with a q-value at or under fdr and stamps them with the
// run name. A missing qval column or one that is not a float column throws, so an unfiltered table
// cannot be passed on by mistake. Decoy rows are treated like target rows here.
Table keep_passing_precursors(const Table& precursors, double fdr, const std::string& run_name) {
  Table out = precursors;
  if (out.has_column("qval")) {
    const auto& q = out.column("qval");
    // The mask starts at 0, so a row is dropped unless its q-value is proven to pass. A null entry
    // fails is_valid, and a NaN fails the comparison.
    std::vector<std::uint8_t> mask(out.num_rows(), 0);
    if (q.dtype() == foundation::DType::Float32) {
      auto v = q.values<float>();
      // The float value is widened to double for the comparison, so fdr itself is not rounded.
      for (std::size_t i = 0; i < v.size(); ++i) mask[i] = q.is_valid(i) && v[i] <= fdr;
    } else if (q.dtype() == foundation::DType::Float64) {
      auto v = q.values<double>();
      for (std::size_t i = 0; i < v.size(); ++i) mask[i] = q.is_valid(i) && v[i] <= fdr;
    } else {
      throw TypeError(fmt::format("qval column has type {}, expected a float column",
                                  foundation::dtype_name(q.dtype())));
    }
    out = out.filter(std::span<const std::uint8_t>(mask));
  } else {
    throw KeyError("The precursor table has no qval column");
  }
  // A run column already there is replaced, so that each remaining row carries the name the caller
  // gave, whatever the search wrote.
  if (out.has_column("run")) out.drop_column("run");
  out.add_column("run", std::vector<std::string>(out.num_rows(), run_name));
  return out;
}

// The columns of the scored precursor rows that the protein-group FDR
// reads, written beside the search's precursor file.
void write_scored_precursors(const fs::path& path, const Table& scored) {
  const Table evidence = aggregation::protein_evidence_columns(scored);
  // The writer gets a temporary path from replace_file and must write there, not to path itself.
  foundation::replace_file(path, [&](const fs::path& tmp) { foundation::write_parquet(evidence, tmp); });
}

// The target rows of a precursor table (the passing decoys are kept
// beside them), those at or under `fdr` when given.
std::size_t count_targets(const Table& precursors, std::optional<double> fdr = {}) {
  // Without a decoy column each row counts as a target, and fdr is then not applied either.
  if (!precursors.has_column("decoy")) return precursors.num_rows();
  const auto decoy = peptide_search::column_as_double(precursors.column("decoy"));
  // An empty q means that no limit applies, which happens when no fdr is given or the table has no
  // qval column. The loop below relies on that meaning.
  std::vector<double> q;
  if (fdr && precursors.has_column("qval")) q = peptide_search::column_as_double(precursors.column("qval"));
  std::size_t n = 0;
  // The conditional takes the whole && expression as its test. With decoy {0, 1, 0}, q {0.005,
  // 0.001, 0.03} and fdr 0.01 the result is 1: the second row is a decoy and the third is over the
  // limit.
  for (std::size_t i = 0; i < decoy.size(); ++i) n += decoy[i] == 0.0 && (q.empty() || q[i] <= *fdr) ? 1 : 0;
  return n;
}

// Shifts the precursor keys of one batch into a range of its own, because each batch's search
// numbers its precursors independently. The tables of one search need the same shift, or their
// rows no longer refer to each other. A table without the key column is left alone.
void number_precursors_of_batch(Table& table, std::int64_t batch_index) {
  if (!table.has_column("precursor_index")) return;
  std::vector<std::int64_t> keys = peptide_search::column_as_int64(table.column("precursor_index"));
  // Key 5 of batch 2 becomes twice the stride plus 5, and batch 0 keeps its keys. Keys of
  // different batches stay apart as long as those within a batch are below the stride.
  const std::int64_t offset = batch_index * aggregation::kBatchPrecursorStride;
  for (auto& key : keys) key += offset;
  table.add_column("precursor_index", std::move(keys));
}

// With 3 of 12 steps done in 90 s, a step took 30 s and 9 remain, so the text is "3/12 | elapsed
// 1m 30s | about 4m 30s left".
std::string progress_text(std::int64_t done, std::int64_t total, double elapsed_seconds) {
  std::string left = "unknown";
  // With nothing done there is no average step to extend (and the division would be by zero), and
  // with more done than the total the remainder would be negative. Both leave the time as
  // "unknown".
  if (done > 0 && done <= total) {
    left = format_seconds(elapsed_seconds / static_cast<double>(done) * static_cast<double>(total - done));
  }
  return fmt::format("{}/{} | elapsed {} | about {} left", done, total, format_seconds(elapsed_seconds), left);
}


// ---- Converter ----------------------------------------------------------------

void convert_raw_files_to_vyx(const std::vector<fs::path>& ms_files, const fs::path& vyx_path,
                              const std::function<void(std::int64_t)>& on_converted, int n_threads) {
  // The error_code overloads keep the file system calls from throwing, so a failed removal can be
  // reported as an OSError that names the container.
  std::error_code ec;
  if (fs::exists(vyx_path, ec)) {
    log::warning("VYX file {} already exists and will be overwritten.", vyx_path.string());
    fs::remove(vyx_path, ec);
    if (ec) throw OSError(fmt::format("Cannot remove {}: {}", vyx_path.string(), ec.message()));
  }
  // on_converted is called while this container is still open for writing, so a reader that acts
  // on the call meets an unfinished file. Both the writer here and the searches open it with swmr
  // on.
  vyx::VYXExperiment container(vyx_path, "w", std::nullopt, /*swmr=*/true);
  Progress progress(static_cast<std::int64_t>(ms_files.size()));
  for (std::size_t i = 0; i < ms_files.size(); ++i) {
    const fs::path& path = ms_files[i];
    // A Bruker run is a folder and may be given as "a.d/", whose own extension is empty. Its
    // parent path "a.d" yields the ".d" needed for choosing the reader.
    fs::path named = path.has_filename() ? path : path.parent_path();
    // Lower-casing lets ".RAW" and ".mzML" match the names compared below.
    std::string suffix = lower(named.extension().string());
    // The position in ms_files is the replicate number and also what on_converted reports as the
    // run index. The order of the list therefore fixes the numbering.
    auto replicate = static_cast<std::int64_t>(i);
    std::unique_ptr<vyx::Run> run;
    if (suffix == ".raw") {
      run = std::make_unique<vyx::ThermoRun>(path, std::nullopt, "A", replicate, true, "canonical");
    } else if (suffix == ".mzml") {
      // This reader is the one that takes a thread count, raised to at least 1.
      run = std::make_unique<vyx::MzMLRun>(path, std::nullopt, "A", replicate, true, "canonical", false,
                                           std::max(1, n_threads));
    } else if (suffix == ".d") {
      run = std::make_unique<vyx::TimsRun>(path, std::nullopt, "A", replicate, true, "canonical");
    } else {
      // The type is checked when the file's turn comes, not up front. Runs before it have by then
      // been converted and reported, and the exception ends the conversion.
      throw ValueError(fmt::format("Unsupported run file {}: the converter reads .raw, .mzML and .d runs",
                                   path.string()));
    }
    container.append(*run);
    log::info("Ingest a run from {} to VYX", path.string());
    log::info("Runs converted: {}", progress.text(static_cast<std::int64_t>(i) + 1));
    // Called after the append, so a run is announced once it is in the container. An exception
    // from the callback ends the conversion as well.
    on_converted(replicate);
  }
  // Closing comes before the return, so the caller announces the conversion as complete for a
  // container that is no longer being written.
  container.close();
}

TaskResults convert_to_vyx_with(const std::vector<fs::path>& ms_files, const fs::path& vyx_path,
                                const std::function<void(const MainInboxMessage&)>& post, int n_threads) {
  // Messages go out in a fixed order: started, one for each converted run, then all completed with
  // the names in run order. A failure at any point, also of a post, goes to the handler below, so
  // the completion message cannot follow an error.
  try {
    post(make_message(MessageType::VYX_WORKER_STARTED, true));
    Json names = Json::array();
    convert_raw_files_to_vyx(ms_files, vyx_path, [&](std::int64_t i) {
      std::string name = converted_run_name(i);
      names.push_back(name);
      post(make_message(MessageType::VYX_FILE_CONVERTED,
                        MainInboxPayload{{MainInboxData::RUN_INDEX, i}, {MainInboxData::RUN_NAME, name}}));
    }, n_threads);
    post(make_message(MessageType::VYX_ALL_COMPLETED,
                      MainInboxPayload{{MainInboxData::VYX_PATH, vyx_path.string()},
                                       {MainInboxData::RUN_NAMES, names}}));
    return {true, "VYX conversion completed successfully."};
  } catch (const std::exception& e) {
    log::error("VYX conversion failed: {}", e.what());
    // Reporting has its own try because the queue may be the very thing that failed. If this post
    // fails too, an unsuccessful result would leave the coordinator without its message, so the
    // task throws instead.
    try {
      post(make_error_message(MessageType::VYX_ERROR,
                              make_task_error_record(e, "vyx_conversion", "Converting ms files to VYX")));
    } catch (const std::exception& post_error) {
      log::error("Could not report the conversion failure: {}", post_error.what());
      throw_unreported(failure_text("VYX conversion failed: ", e), post_error);
    }
    return {false, failure_text("VYX conversion failed: ", e)};
  }
}

TaskResults convert_to_vyx(const std::vector<fs::path>& ms_files, const fs::path& vyx_path, MainInbox main_inbox,
                           LogQueue log_inbox, bool log_verbose, int n_threads) {
  // The logger is set up first, so that everything logged by the conversion reaches the
  // coordinator's log queue.
  setup_worker_logger(log_inbox, std::string(VYX_CONVERTER_LOG_NAME), worker_log_level(log_verbose));
  log::debug("process PID: {}", pid());
  // The container lives in the output folder; it and its lock file are
  // this analysis's, whatever stood there before (it is replaced).
  const CreatedFiles own(vyx_path.parent_path());
  // Recorded before the conversion starts, so that the files are on record even if it fails
  // halfway.
  own.record_overwritten(vyx_path);
  own.record_file(vyx::ContainerFile::lock_path(vyx_path));
  return convert_to_vyx_with(ms_files, vyx_path, [&](const MainInboxMessage& m) { main_inbox.put(m); }, n_threads);
}

// ---- MaxQuant library ---------------------------------------------------------

fs::path maxquant_to_ddb(const DIAWorkflowSettings& settings, const fs::path& table_path) {
  const fs::path out = settings.output_directory / "converted_library.ddb";
  // The library is built at the temporary path, and the store object exists just inside the
  // lambda. It is destroyed before replace_database_file continues with the finished database.
  foundation::replace_database_file(out, [&](const fs::path& tmp) {
    const spectral_library::LibraryStore store(tmp);
    spectral_library::ingest_library_store(table_path, settings.library.n_isotopes, settings.library.decoy_type, store,
                                           /*overwrite=*/true);
  });
  return out;
}

// ---- Library worker -----------------------------------------------------------

LibraryBatchSchedule::LibraryBatchSchedule(std::int64_t n_batches, std::int64_t ahead_batches, std::int64_t n_runs)
    : n_batches_(std::max<std::int64_t>(0, n_batches)),
      ahead_(ahead_batches),
      n_runs_(n_runs),
      search_counts_(static_cast<std::size_t>(n_batches_), 0) {}

// Answers one request with up to two steps: a batch to build, and a batch that all runs have now
// searched. Requests of other types or without a batch index give an empty step. The build is a
// proposal; the schedule moves on when the caller confirms it through built().
LibraryBatchSchedule::Step LibraryBatchSchedule::on_request(const LibraryInboxMessage& request) {
  Step step;
  if (done()) return step;
  if (request.type != MessageType::ANALYSIS_COMPLETED && request.type != MessageType::BASE_LIBRARY_CREATED) {
    return step;
  }
  if (!request.batch_index) return step;
  const std::int64_t b = *request.batch_index;
  // A request that names batch b can lead to batch b + ahead_ at most, one build at a time. With
  // ahead_ 1 and next_batch_ 2, a request for batch 1 builds batch 2 (2 <= 2), while one for batch
  // 0 builds nothing (2 > 1). This keeps the builder from running far ahead of the searches.
  if (next_batch_ <= b + ahead_ && next_batch_ < n_batches_) step.build = next_batch_;
  // Completed searches alone count as use, and the index is checked before it addresses the
  // counters, as it comes from a message.
  if (request.type == MessageType::ANALYSIS_COMPLETED && b >= 0 && b < n_batches_) {
    auto& count = search_counts_[static_cast<std::size_t>(b)];
    ++count;
    // The test is for equality, so a batch is reported once: with 3 runs, at its third completion
    // and not at a fourth.
    if (count == n_runs_) step.used_in_all = b;
  }
  return step;
}

// Advances just for the batch that was due. It has to be called after the build and before the
// next on_request, which would otherwise propose the same batch again.
void LibraryBatchSchedule::built(std::int64_t batch_index) {
  if (batch_index == next_batch_) ++next_batch_;
}

// Gives the nested form [success, [type, message]], with the type as its text value.
// library_task_result_from_json accepts exactly this shape.
Json LibraryTaskResult::to_json() const {
  return Json::array({success, Json::array({std::string(message_type_value(type)), message})});
}

LibraryTaskResult library_task_result_from_json(const Json& j) {
  // The order of the tests matters: each size or type is confirmed before the next test indexes
  // into it.
  if (!j.is_array() || j.size() != 2 || !j[0].is_boolean() || !j[1].is_array() || j[1].size() != 2 ||
      !j[1][0].is_string() || !j[1][1].is_string()) {
    throw TypeError("A library task result is [success, [type, message]]");
  }
  return {j[0].get<bool>(), message_type_from_value(j[1][0].get<std::string>()), j[1][1].get<std::string>()};
}

// Creates the base library, announces it, and then builds one batch after another as requests come
// in, until the schedule is done or a shutdown arrives. All contact with queues and databases goes
// through the hooks, so this function holds just the order of steps and the error reporting.
LibraryTaskResult run_library_worker(std::int64_t batch_size, const fs::path& base_library_path,
                                     std::int64_t ahead_batches, std::int64_t n_runs,
                                     const LibraryWorkerHooks& hooks) {
  // Both values are declared outside the try so that the handler can say how far the work had
  // come. While unset they are reported as "unknown", which means the failure came before the
  // batches were counted or the loop began.
  std::optional<std::int64_t> n_batches;
  std::optional<std::int64_t> next_batch;
  try {
    hooks.post(make_message(MessageType::LIBRARY_WORKER_STARTED, true));
    // Checked before the division below, where 0 would be undefined, and after the started
    // message, so that a bad setting is reported like any other library failure.
    if (batch_size < 1) throw ValueError(fmt::format("library.batch_size must be at least 1, not {}", batch_size));
    const std::int64_t n_modified = hooks.create_base_library();
    // Division rounded up: 1001 peptides in batches of 500 give (1001 + 499) / 500 = 3 batches,
    // the last one holding a single peptide. No peptides give 0, which is refused below.
    const std::int64_t n = (n_modified + batch_size - 1) / batch_size;
    n_batches = n;
    if (n < 1) {
      // Nothing to search: the coordinator would wait for batches that never
      // come.
      throw ValueError(fmt::format("The base library {} has no modified peptides: check library.fasta_files "
                                   "and the digestion settings",
                                   base_library_path.string()));
    }
    // Sent before any batch exists. The receiver learns how many batches to expect, and the loop
    // below builds the first one only when a request for it arrives.
    hooks.post(make_message(MessageType::BASE_LIBRARY_CREATED,
                            MainInboxPayload{{MainInboxData::LIBRARY_PATH, base_library_path.string()},
                                             {MainInboxData::N_LIBRARY_BATCHES, n}}));
    LibraryBatchSchedule schedule(n, ahead_batches, n_runs);
    std::vector<fs::path> built_paths;
    Progress progress(n);
    next_batch = 0;
    while (!schedule.done()) {
      auto request = hooks.next_request();
      // An empty answer means that no request can come any more. Ending with an error keeps a
      // partly built library from looking complete.
      if (!request) throw RuntimeError("The library request queue closed before every batch was built");
      // A shutdown ends the loop in the normal way, so the result is a success even if batches
      // remain unbuilt.
      if (request->type == MessageType::SHUTDOWN_WORKER) break;
      auto step = schedule.on_request(*request);
      if (step.build) {
        fs::path path = hooks.build_batch(*step.build, n);
        // Batches are built strictly in order from 0, so the position in built_paths equals the
        // batch index. The look-up for used batches below depends on this.
        built_paths.push_back(path);
        // The confirmation comes after the build has returned. If the build throws, next_batch
        // still names the batch being worked on, and the error record shows it.
        schedule.built(*step.build);
        next_batch = schedule.next_batch();
        log::info("Library batches built: {}", progress.text(schedule.next_batch()));
        hooks.post(make_message(MessageType::LIBRARY_BATCH_COMPLETED,
                                MainInboxPayload{{MainInboxData::BATCH_INDEX, *step.build},
                                                 {MainInboxData::LIBRARY_BATCH_PATH, path.string()}}));
      }
      // The bound check ignores a batch that was never built here and so has no path. A request
      // can trigger both messages, and the new batch is then announced first.
      if (step.used_in_all && static_cast<std::size_t>(*step.used_in_all) < built_paths.size()) {
        hooks.post(make_message(
            MessageType::LIBRARY_USED_IN_ALL_RUNS,
            MainInboxPayload{{MainInboxData::LIBRARY_BATCH_PATH,
                              built_paths[static_cast<std::size_t>(*step.used_in_all)].string()}}));
      }
    }
    return {true, MessageType::LIBRARY_COMPLETED, "Spectral library generation completed successfully."};
  } catch (const std::exception& e) {
    std::string batch = next_batch ? std::to_string(*next_batch) : std::string("unknown");
    // Within this handler the failure is logged, posted with the batch position, and returned. The
    // batch text is prepared once because both the record and the returned message use it.
    log::error("Spectral library generation failed: {}", e.what());
    TaskErrorRecord record = make_task_error_record(e, "library_generation", "Processing batch " + batch);
    record["current_batch_index"] = next_batch ? Json(*next_batch) : Json("unknown");
    record["n_library_batches"] = n_batches ? Json(*n_batches) : Json("unknown");
    try {
      hooks.post(make_error_message(MessageType::LIBRARY_ERROR, record));
    } catch (const std::exception& post_error) {
      log::error("Could not report the library failure: {}", post_error.what());
      throw_unreported(failure_text("Spectral library generation failed: ", e), post_error);
    }
    // The type is LIBRARY_COMPLETED here as well, so a caller has to look at the success flag and
    // not at the type to tell the two outcomes apart.
    return {false, MessageType::LIBRARY_COMPLETED,
            fmt::format("Spectral library generation failed: {}: {} (batch {})", exception_type_name(e), e.what(),
                        batch)};
  }
}

// Supplies the real queues, databases and file records to run_library_worker. The hooks capture
// this function's locals by reference, which works because the worker loop runs and returns inside
// this call.
LibraryTaskResult build_spectral_library(std::int64_t batch_size, const fs::path& batch_folder,
                                         const fs::path& base_library_path, const DIAWorkflowSettings& settings,
                                         MainInbox main_inbox, std::int64_t ahead_batches,
                                         LibraryInbox library_generation_inbox, LogQueue log_inbox) {
  setup_worker_logger(log_inbox, std::string(LIBRARY_WORKER_LOG_NAME),
                      worker_log_level(settings.general.log_verbose));
  log::debug("Spectral Library Generator worker process PID: {}", pid());
  // Kept outside the hooks because it has to last from one build to the next. It stays empty at
  // first, since it needs the finished base library and the number of batches.
  std::optional<spectral_library::LibraryBatches> batches;
  LibraryWorkerHooks hooks;
  hooks.post = [&](const MainInboxMessage& m) { main_inbox.put(m); };
  hooks.next_request = [&]() { return library_generation_inbox.get(); };
  const CreatedFiles own(settings.output_directory);
  hooks.create_base_library = [&]() -> std::int64_t {
    // Thrown inside the hook, not before the loop starts, so that run_library_worker catches it
    // and posts it to the coordinator as a library error.
    if (!settings.library.fasta_files || settings.library.fasta_files->empty()) {
      throw ValueError("library.generate is on but library.fasta_files lists no FASTA file");
    }
    own.claim_database(base_library_path);
    // The store is opened here just to learn the path of its temporary database. That file is
    // claimed along with the base library before create_base_library starts.
    own.claim_database(spectral_library::LibraryStore(base_library_path).temporary_db_path());
    return spectral_library::create_base_library(base_library_path, *settings.library.fasta_files, settings);
  };
  hooks.build_batch = [&](std::int64_t k, std::int64_t n) -> fs::path {
    own.create_folders(batch_folder);
    for (const auto& file : spectral_library::batch_build_files(batch_folder, k)) own.claim_database(file);
    // Made at the first build and reused afterwards, so the set-up for all n batches happens once.
    if (!batches) batches.emplace(spectral_library::generate_library_batches(base_library_path, n, batch_folder,
                                                                              settings));
    return batches->build(k);
  };
  // The number of runs is the number of input files. A batch counts as used up after that many
  // completed searches.
  return run_library_worker(batch_size, base_library_path, ahead_batches,
                            static_cast<std::int64_t>(settings.ms_files.size()), hooks);
}

// ---- Search of one run and batch ----------------------------------------------

TaskResults search_peptides(std::int64_t run_index, std::int64_t batch_index, const DIAWorkflowSettings& settings,
                            const fs::path& vyx_path, const fs::path& library_path, MainInbox main_inbox,
                            LogQueue log_inbox, const std::optional<fs::path>& optimization_file) {
  set_global_state(settings);
  setup_worker_logger(log_inbox, search_worker_name(run_index, batch_index),
                      worker_log_level(settings.general.log_verbose));
  log::debug("process PID: {}", pid());
  std::error_code ec;
  // This check and the opening below stand before the try. A container that is missing or cannot
  // be opened therefore ends the task with an exception in its future and not with an
  // ANALYSIS_ERROR message.
  if (!fs::exists(vyx_path, ec)) throw FileNotFoundError("VYX file not found: " + vyx_path.string());
  readers::VYXDIAExperiment container(vyx_path, "r", std::nullopt, /*swmr=*/true);
  // Closes the container on every way out, also when an exception passes. It is declared after the
  // container and so runs before the container's own destructor.
  struct CloseContainer {
    readers::VYXDIAExperiment& c;
    ~CloseContainer() {
      try {
        // An exception that leaves a destructor ends the program, so a failed close is dropped
        // here and the task's own outcome stands.
        c.close();
      } catch (...) {
      }
    }
  } close_container{container};
  try {
    const auto t0 = std::chrono::steady_clock::now();
    auto run = container[run_index];
    const std::string run_name = run->name();
    const fs::path output = settings.output_directory;
    const CreatedFiles own(output);
    const ScopedCreationRecord temporaries(output);
    own.create_folders(run_folder(output, run_name));
    auto files = batch_result_files(output, run_name, batch_index);
    // The output files are claimed before the search starts, ahead of any write to them.
    own.claim_file(files.precursor_file);
    own.claim_file(files.fragment_file);
    own.claim_file(scored_precursor_file(files.precursor_file));
    spectral_library::LibraryStore store(library_path, true);
    check_windows_meet_library(*run, store);
    peptide_search::PeptideCentricSearcher searcher(*run, store, settings);
    const auto spectra = run->get_kernel_arrays();
    fs::path state_file;
    std::optional<peptide_search::OptimizationStates> states;
    if (optimization_file) {
      try {
        states = peptide_search::load_optimization_states(*optimization_file, settings);
        // Set after the load has succeeded. If the load throws, states stays empty and the block
        // below chooses this batch's own file for both the save and the completion message.
        state_file = *optimization_file;
      } catch (const std::exception& e) {
        // A state file that cannot be read back: this batch optimises afresh
        // and keeps its own state file, the run's other batches are untouched.
        log::warning("Cannot use the saved optimisation of run {}: {}; optimising again", run_index, e.what());
      }
    }
    // Reached when no saved file was given or it could not be used. In both cases this batch
    // optimises, and it then announces its state file to the coordinator.
    if (!states) {
      state_file = optimization_state_file(output, run_name, run_index, batch_index);
      own.claim_file(state_file);
      log::info("Optimising calibration and tolerances of run {} ({})", run_index, run_name);
      states = searcher.optimize(spectra);
      // The states are saved before the message that names the file, because another search may
      // load it as soon as the message arrives.
      peptide_search::save_optimization_states(*states, state_file);
      log::info("Optimisation of run {} done | elapsed {}", run_index, format_seconds(seconds_since(t0)));
      // The saved states are all that the run's later batches need: they
      // may start now, beside this batch's final search.
      main_inbox.put(make_message(MessageType::OPTIMIZATION_STATE_SAVED,
                                  MainInboxPayload{{MainInboxData::RUN_INDEX, run_index},
                                                   {MainInboxData::BATCH_INDEX, batch_index},
                                                   {MainInboxData::OPTIMIZATION_FILE, state_file.string()}}));
    }
    // The rows are kept beyond fdr.fdr: which of them pass is decided over
    // all of the run's batches when the results are aggregated.
    const double kept_q = std::max(settings.fdr.fdr, aggregation::kBatchRowsQ);
    Table scored;
    // Besides the two returned tables the search fills scored through the pointer. That table is
    // not cut by keep_passing_precursors and serves as evidence for the protein-group FDR.
    auto [precursors, fragments] = searcher.get_final_prec_frag_dfs(spectra, *states, &scored, kept_q);
    // All three tables are renumbered before any of them is filtered or written, so the keys agree
    // between the files of this batch.
    for (Table* table : {&precursors, &fragments, &scored}) number_precursors_of_batch(*table, batch_index);
    Table kept = keep_passing_precursors(precursors, kept_q, run_name);
    // The three files are written before the completion message, because the aggregation expects
    // to find them once this batch counts as completed. The scored file has to be there too, as a
    // single missing one turns the evidence off for all runs.
    write_scored_precursors(scored_precursor_file(files.precursor_file), scored);
    foundation::replace_file(files.precursor_file, [&](const fs::path& tmp) { foundation::write_parquet(kept, tmp); });
    foundation::replace_file(files.fragment_file, [&](const fs::path& tmp) { foundation::write_parquet(fragments, tmp); });
    // The file may hold rows up to kept_q, so the count applies fdr.fdr again. The logged number
    // is that of the targets under the configured limit within this batch alone.
    log::info("Search of run {} batch {} done: {} precursors at {} FDR | elapsed {}", run_index, batch_index,
              count_targets(kept, settings.fdr.fdr), settings.fdr.fdr, format_seconds(seconds_since(t0)));
    main_inbox.put(make_message(MessageType::ANALYSIS_COMPLETED,
                                MainInboxPayload{{MainInboxData::RUN_INDEX, run_index},
                                                 {MainInboxData::BATCH_INDEX, batch_index},
                                                 {MainInboxData::PRECURSOR_FILE, files.precursor_file.string()},
                                                 {MainInboxData::FRAGMENT_FILE, files.fragment_file.string()},
                                                 {MainInboxData::OPTIMIZATION_FILE, state_file.string()}}));
    return {true, "Analysis completed successfully."};
  } catch (const std::exception& e) {
    log::error("Peptide search of run {} batch {} failed: {}", run_index, batch_index, e.what());
    TaskErrorRecord record = make_task_error_record(
        e, "peptide_search", fmt::format("Processing run {}, batch {}", run_index, batch_index));
    // The record carries both indices as separate fields beside the text, so the receiver can
    // assign the failure to a run and batch without parsing a sentence.
    record["run_index"] = run_index;
    record["batch_index"] = batch_index;
    try {
      main_inbox.put(make_error_message(MessageType::ANALYSIS_ERROR, record));
    } catch (const std::exception& post_error) {
      log::error("Could not report the search failure: {}", post_error.what());
      // Throws with the search error and the posting error together, so neither is lost when the
      // future is the one channel left.
      throw_unreported(fmt::format("Analysis failed: {}: {} (run {}, batch {})", exception_type_name(e), e.what(),
                                   run_index, batch_index),
                       post_error);
    }
    return {false, fmt::format("Analysis failed: {}: {} (run {}, batch {})", exception_type_name(e), e.what(),
                               run_index, batch_index)};
  }
}

// ---- Report tables --------------------------------------------------------------

namespace {

std::vector<std::string> run_stems(const DIAWorkflowSettings& settings) {
  std::vector<std::string> names;
  for (const auto& f : settings.ms_files) names.push_back(run_name_of(f));
  return names;
}

// Each run's scored precursor files beside its precursor files, when every
// one of them is there (the protein-group FDR then counts over them).
std::vector<std::vector<fs::path>> scored_precursor_files(const std::vector<std::vector<fs::path>>& precursor_files) {
  std::vector<std::vector<fs::path>> out;
  for (const auto& run : precursor_files) {
    // The reference stays valid while this run's files are added, since out does not grow again
    // until the next turn of the loop.
    auto& files = out.emplace_back();
    for (const auto& file : run) {
      std::error_code ec;
      const fs::path scored = scored_precursor_file(file);
      // One missing file empties the whole answer. Evidence from just some of the batches would
      // make the protein-group counts depend on which files happen to exist.
      if (!fs::is_regular_file(scored, ec)) return {};
      files.push_back(scored);
    }
  }
  return out;
}

// The report tables of one pass from each run's result files, read as the
// steps need them; the precursor report under its standard column names,
// the fragment report part by part.
// The match-between-runs library (first pass) goes into `staged`, to be put
// in place with the reports.
aggregation::ReportTables build_report_tables(const DIAWorkflowSettings& settings,
                                              const std::vector<std::vector<fs::path>>& precursor_files,
                                              const std::vector<std::vector<fs::path>>& fragment_files,
                                              const std::vector<aggregation::OptimizerParameters>& optimizers,
                                              foundation::StagedFiles& staged) {
  aggregation::BuildOptions options;
  // The writer puts the library into the same staged set as the reports, so it appears or stays
  // away together with them. It holds staged by reference, and the options that own it do not
  // outlive this call.
  options.mbr_library_writer = [&staged](const aggregation::MbrLibraryRequest& r) {
    spectral_library::write_mbr_library(r.precursors, r.output_path, r.settings, r.store, r.base_library, &staged);
  };
  // A run's table: its batches' files one after another.
  if (auto scored = scored_precursor_files(precursor_files); !scored.empty())
    options.protein_evidence = aggregation::parquet_source(std::move(scored));
  // A run's precursors pass by a decision over all of its batches, and
  // keep their fragments.
  const aggregation::RunTableSource fragments = aggregation::parquet_source(fragment_files);
  // The passing rows are decided in this one source. The fragment source below is built on it, so
  // a fragment is judged by the same decision as its precursor.
  const aggregation::RunTableSource passing = aggregation::passing_precursor_source(
      aggregation::parquet_source(precursor_files), fragments,
      {settings.fdr.fdr, settings.fdr.channel_wise_fdr, settings.search.compete_for_fragments});
  aggregation::ReportTables tables = aggregation::build_from_sources(
      settings, settings.output_directory, passing, aggregation::passing_fragment_source(fragments, passing),
      run_stems(settings), optimizers, "precursor", options);
  // Renamed last, after the build has finished with the tables' internal column names.
  tables.precursors = aggregation::rename_to_standard_columns(tables.precursors);
  return tables;
}

aggregation::TableParts fragment_parts(const aggregation::ReportTables& report) {
  // The returned function refers to report and does not own it, so it must be used while report
  // lives. Both callers pass it straight into a write call, which fetches the fragments part by
  // part instead of as one large table.
  return [&report](const std::function<void(const Table&)>& emit) { report.fragment_stream->parts(emit); };
}

// Puts a complete set of result files in place, all of them together.
void publish_results(foundation::StagedFiles& staged, const fs::path& output) {
  // The names are collected before publish(), so the log line does not depend on what the set
  // still holds afterwards.
  std::vector<std::string> names;
  for (const auto& p : staged.paths()) names.push_back(p.filename().string());
  staged.publish();
  log::info("Result files in place in {}: {}", output.string(), fmt::join(names, ", "));
}

// A matrix that was not built is handed on as none, so the writers can tell it from a matrix
// without rows.
std::optional<Table> matrix_or_none(const aggregation::ReportTables& t, const std::string& name) {
  auto it = t.matrices.find(name);
  if (it == t.matrices.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// ---- Aggregation -----------------------------------------------------------------

TaskResults aggregate_results(const AnalysisTaskGrid& analysis_task_grid,
                              const OptimizationStateFiles& optimization_state_filenames,
                              const DIAWorkflowSettings& settings, MainInbox main_inbox, LogQueue log_inbox) {
  setup_worker_logger(log_inbox, std::string(AGGREGATION_LOG_NAME), worker_log_level(settings.general.log_verbose));
  log::info("Starting result aggregation");
  try {
    const auto t0 = std::chrono::steady_clock::now();
    // The map sorts by run index, so the list made from it below is in run order however the state
    // files were listed. If a run is listed twice, its later entry wins.
    std::map<std::int64_t, aggregation::OptimizerParameters> optimizers;
    for (const auto& [run_index, path] : optimization_state_filenames) {
      std::error_code ec;
      // A run without a usable path is skipped and does not end the aggregation. It then has no
      // entry among the optimizer parameters.
      if (path.empty() || !fs::exists(path, ec)) continue;
      auto states = peptide_search::load_optimization_states(path, settings);
      optimizers[run_index] = aggregation::optimizer_parameters(states.optimizers);
    }
    // Each run's result files; the tables are read when the report steps
    // need them, one run at a time.
    std::map<std::int64_t, std::pair<std::vector<fs::path>, std::vector<fs::path>>> results;
    // The row number in the grid is the run index, and the cells of a row are the batches of that
    // run.
    for (std::size_t r = 0; r < analysis_task_grid.size(); ++r) {
      std::vector<fs::path> precursors, fragments;
      for (const auto& cell : analysis_task_grid[r]) {
        // Cells that did not complete are left out, so a run is aggregated from the batches that
        // did. For a run with batches 0 to 2 of which batch 1 failed, the lists hold the files of
        // 0 and 2.
        if (cell.status != TaskStatus::COMPLETED || !cell.result_files) continue;
        for (const auto& file : {cell.result_files->first, cell.result_files->second}) {
          std::error_code ec;
          // A completed cell promises its files. One that is gone ends the aggregation with an
          // error instead of quietly shrinking the result.
          if (!fs::is_regular_file(file, ec))
            throw FileNotFoundError(fmt::format("No such file or directory: '{}'", file.string()));
        }
        precursors.push_back(cell.result_files->first);
        fragments.push_back(cell.result_files->second);
      }
      // A run without a completed batch gets no entry, so the lists made below hold no empty runs.
      if (!precursors.empty() && !fragments.empty()) {
        results[static_cast<std::int64_t>(r)] = {std::move(precursors), std::move(fragments)};
      }
    }
    // Nothing to aggregate is reported as an unsuccessful completion without an error text, which
    // sets it apart from the failure case at the end. Existing result files are not touched.
    if (results.empty()) {
      log::warning("No completed tasks found for aggregation");
      main_inbox.put(make_message(MessageType::AGGREGATION_COMPLETED,
                                  MainInboxPayload{{MainInboxData::AGGREGATION_SUCCESS, false}}));
      return {false, "No completed tasks found for aggregation"};
    }
    std::vector<std::vector<fs::path>> precursor_files, fragment_files;
    std::vector<aggregation::OptimizerParameters> optimizer_list;
    for (auto& [run_index, files] : results) {
      precursor_files.push_back(std::move(files.first));
      fragment_files.push_back(std::move(files.second));
    }
    for (auto& [run_index, params] : optimizers) optimizer_list.push_back(params);
    const fs::path output = settings.output_directory;
    // Every result file is written under a temporary name first and the
    // set is put in place only when all of it is complete: a failure (a
    // full disk) or a stop leaves the earlier results whole.
    const ScopedCreationRecord temporaries(output);
    // Declared before the report is built, as the match-between-runs library is already staged
    // during that step.
    foundation::StagedFiles staged;
    auto report = build_report_tables(settings, precursor_files, fragment_files, optimizer_list, staged);
    aggregation::write_results(output,
                               {{"peptide.matrix", matrix_or_none(report, "peptide.matrix")},
                                {"precursor.matrix", matrix_or_none(report, "precursor.matrix")},
                                {"pg.matrix", matrix_or_none(report, "pg.matrix")},
                                {"precursors", report.precursors}},
                               &staged);
    // Fragments go out in parts through the stream that belongs to report, so report has to stay
    // alive up to this point.
    aggregation::write_result_parts(output, "fragments", fragment_parts(report), true, &staged);
    aggregation::write_results(output, {{"stats", report.stats}}, &staged);
    // Nothing is visible under its final name until this call. A result file added to the set
    // later must be staged before this line.
    publish_results(staged, output);
    const fs::path absolute = fs::absolute(output);
    log::info("Message queue workflow completed - {} analyses", results.size());
    log::info("Final results written to `{}` directory", absolute.string());
    log::info("Aggregation took {}", format_seconds(seconds_since(t0)));
    // Sent after the files are in place, so whoever reacts to it finds the complete set.
    main_inbox.put(make_message(MessageType::AGGREGATION_COMPLETED,
                                MainInboxPayload{{MainInboxData::AGGREGATION_SUCCESS, true}}));
    return {true, fmt::format("Successfully aggregated {} runs to {}", results.size(), absolute.string())};
  } catch (const std::exception& e) {
    log::error("Error during result aggregation: {}", e.what());
    try {
      // A failure uses the same message type as a success, with the flag false and the error text
      // added. The coordinator therefore waits for one type, whatever the outcome.
      main_inbox.put(make_message(MessageType::AGGREGATION_COMPLETED,
                                  MainInboxPayload{{MainInboxData::AGGREGATION_SUCCESS, false},
                                                   {MainInboxData::AGGREGATION_ERROR, std::string(e.what())}}));
    } catch (const std::exception& post_error) {
      log::error("Could not report the aggregation failure: {}", post_error.what());
      throw_unreported(std::string("Aggregation failed: ") + e.what(), post_error);
    }
    return {false, std::string("Aggregation failed: ") + e.what()};
  }
}

// ---- Match-between-runs pass -----------------------------------------------------

Json MbrSearchFiles::to_json() const {
  return Json{{"precursor_file", precursor_file.string()},
              {"fragment_file", fragment_file.string()},
              {"optimization_file", optimization_file.string()}};
}

// Rebuilds the paths that a worker returned through its future. The reply is checked field by
// field, so a malformed one fails with the missing key's name and not later at a file access.
MbrSearchFiles MbrSearchFiles::from_json(const Json& j) {
  if (!j.is_object()) throw TypeError("A second-pass search result is a mapping of file paths");
  auto text = [&](const char* key) {
    if (!j.contains(key) || !j.at(key).is_string()) {
      throw TypeError(fmt::format("A second-pass search result lacks the text '{}'", key));
    }
    return fs::path(j.at(key).get<std::string>());
  };
  return {text("precursor_file"), text("fragment_file"), text("optimization_file")};
}

// Searches one run against the match-between-runs library in its own worker. There is no inbox
// here: the file paths travel back as the return value, and an exception ends the future, where
// search_mbr_peptides meets it.
MbrSearchFiles extract_mbr_peptides(const fs::path& vyx_path, std::int64_t run_index,
                                    const DIAWorkflowSettings& settings, LogQueue log_inbox) {
  setup_worker_logger(log_inbox, mbr_search_worker_name(run_index), worker_log_level(settings.general.log_verbose));
  const auto t0 = std::chrono::steady_clock::now();
  readers::VYXDIAExperiment container(vyx_path, "r", std::nullopt, /*swmr=*/true);
  auto run = container[run_index];
  set_global_state(settings);
  const std::string run_name = run->name();
  const fs::path output = settings.output_directory;
  const fs::path folder = run_folder(output, run_name);
  const CreatedFiles own(output);
  const ScopedCreationRecord temporaries(output);
  own.create_folders(folder);
  MbrSearchFiles files{folder / "precursors.mbr.parquet", folder / "fragments.mbr.parquet",
                       folder / fmt::format("optimization_states_{}_mbr{}", run_index, OPTIMIZATION_STATE_EXTENSION)};
  // All six outputs are claimed before the search begins, including the two text files that are
  // not part of the returned paths.
  for (const auto& file : {folder / "precursors.csv", folder / "fragments.csv", files.precursor_file,
                           scored_precursor_file(files.precursor_file), files.fragment_file, files.optimization_file})
    own.claim_file(file);
  // The path is optional in the settings and is dereferenced just below, so its absence has to be
  // caught here.
  if (!settings.library.library_file) throw ValueError("The second pass has no library file");
  peptide_search::PeptideCentricSearcher searcher(
      *run, spectral_library::LibraryStore(*settings.library.library_file, true), settings);
  const auto spectra = run->get_kernel_arrays();
  log::debug("{} is loaded.", run_name);
  auto states = searcher.optimize(spectra);
  Table scored;
  auto [precursors, fragments] = searcher.get_final_prec_frag_dfs(spectra, states, &scored);
  // The run is searched once against the whole library and not batch by batch, so no wider margin
  // is kept: the rows are cut at fdr.fdr directly and their keys need no shift.
  Table kept = keep_passing_precursors(precursors, settings.fdr.fdr, run_name);

  // The run's passing rows also as text, readable while the analysis runs
  // (nothing reads them back; they go with the run folder at clean-up).
  aggregation::write_table(kept, folder / "precursors.csv");
  // The decoded text ids go into a separate table, because the fragments table is written to
  // Parquet further down with its integer ids.
  Table fragments_text = fragments;
  if (fragments_text.has_column("fragment_id")) {
    const auto& ids_column = fragments_text.column("fragment_id");
    std::vector<std::string> ids(fragments_text.num_rows());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      std::int64_t id = 0;
      // The id column is read by its stored integer type, and another type ends the task. All
      // three cases end in a 64-bit value first, which holds any of them without loss.
      switch (ids_column.dtype()) {
        case foundation::DType::UInt32: id = ids_column.values<std::uint32_t>()[i]; break;
        case foundation::DType::Int64: id = ids_column.values<std::int64_t>()[i]; break;
        case foundation::DType::Int32: id = ids_column.values<std::int32_t>()[i]; break;
        default: throw TypeError("fragment_id must be an integer column");
      }
      // The decoder takes 32 unsigned bits. A signed id keeps its bit pattern on the way, so a
      // stored -1 is decoded as 4294967295.
      ids[i] = foundation::decode_fragment_id(static_cast<std::uint32_t>(id));
    }
    fragments_text.drop_column("fragment_id");
    fragments_text.add_column("fragment_id", std::move(ids));
  }
  aggregation::write_table(fragments_text, folder / "fragments.csv");

  write_scored_precursors(scored_precursor_file(files.precursor_file), scored);
  // The Parquet and state files are complete before the function returns their paths, as the
  // collecting side loads them at once.
  foundation::replace_file(files.precursor_file, [&](const fs::path& tmp) { foundation::write_parquet(kept, tmp); });
  foundation::replace_file(files.fragment_file, [&](const fs::path& tmp) { foundation::write_parquet(fragments, tmp); });
  peptide_search::save_optimization_states(states, files.optimization_file);
  container.close();
  // No limit is passed to the count, since kept has already been cut at fdr.fdr. Just the decoys
  // are left out.
  log::info("Second-pass search of run {} done: {} precursors | elapsed {}", run_index, count_targets(kept),
            format_seconds(seconds_since(t0)));
  return files;
}

// Runs the second pass from the caller's side: submits one search for each run, collects the
// results in run order, then builds and publishes the reports itself. It blocks until done, and
// the runner has to be in scope, as submit needs a pool.
void search_mbr_peptides(const DIAWorkflowSettings& settings, const fs::path& vyx_path,
                         ProcessPoolTaskRunner& runner, const LogQueue& log_inbox, const StopEvent* stop) {
  const DIAWorkflowSettings mbr = settings.to_mbr_config();
  std::error_code ec;
  // Checked before anything is submitted, so a missing library gives one clear error and not one
  // failure for each run.
  if (!mbr.library.library_file || !fs::exists(*mbr.library.library_file, ec)) {
    throw FileNotFoundError(fmt::format("The match-between-runs library {} was not written by the first pass",
                                        mbr.library.library_file ? mbr.library.library_file->string() : "(none)"));
  }
  std::vector<TaskFuture> futures;
  // The loop index is passed on as the run index, so futures[r] belongs to ms_files[r]. The
  // collecting loop relies on this order.
  for (std::size_t r = 0; r < mbr.ms_files.size(); ++r) {
    futures.push_back(runner.submit(EXTRACT_MBR_PEPTIDES_TASK,
                                    extract_mbr_peptides_parameters(vyx_path, static_cast<std::int64_t>(r), mbr,
                                                                    log_inbox),
                                    std::string(EXTRACT_MBR_PEPTIDES_TASK)));
  }
  std::vector<std::vector<fs::path>> precursor_files, fragment_files;
  std::vector<aggregation::OptimizerParameters> optimizers;
  Progress progress(static_cast<std::int64_t>(futures.size()));
  for (std::size_t r = 0; r < futures.size(); ++r) {
    // Futures are awaited in run order, even if later ones finish sooner. That keeps files and
    // optimizer parameters aligned by run.
    while (!futures[r].state().is_final()) {
      // A stop leaves by exception before any report is staged. Searches already submitted are not
      // cancelled here; they end with the pool when the runner's owner exits it.
      if (stop && stop->is_set())
        throw PassStoppedError("The match-between-runs pass was stopped before its searches were done");
      // The short time-out makes the loop look at the stop flag about four times a second, instead
      // of blocking for the length of a search.
      wait({futures[r]}, 0.25);
    }
    // The future is final here, so result() does not wait. If the search failed, its error is
    // thrown from this line and the pass ends without publishing reports.
    MbrSearchFiles files = MbrSearchFiles::from_json(futures[r].result());
    // The report step expects a list of files for each run. This pass has a single file for each,
    // hence a list of one.
    precursor_files.push_back({files.precursor_file});
    fragment_files.push_back({files.fragment_file});
    optimizers.push_back(
        aggregation::optimizer_parameters(peptide_search::load_optimization_states(files.optimization_file, mbr)
                                              .optimizers));
    log::info("Second-pass searches collected: {}", progress.text(static_cast<std::int64_t>(r) + 1));
  }
  // The second pass's reports are one set, put in place together.
  foundation::StagedFiles staged;
  auto report = build_report_tables(mbr, precursor_files, fragment_files, optimizers, staged);
  // The tables keep the same internal names as in the first pass, and just the file names get
  // "mbr". Both passes can therefore leave their reports in the same output directory.
  aggregation::write_mbr_results(mbr.output_directory,
                                 {{"peptide.mbr.matrix", matrix_or_none(report, "peptide.matrix")},
                                  {"precursor.mbr.matrix", matrix_or_none(report, "precursor.matrix")},
                                  {"pg.mbr.matrix", matrix_or_none(report, "pg.matrix")},
                                  {"precursors.mbr", report.precursors}},
                                 mbr.output.file_format, &staged);
  aggregation::write_result_parts(mbr.output_directory, "fragments.mbr", fragment_parts(report),
                                  /*widen_float32=*/false, &staged);
  aggregation::write_mbr_results(mbr.output_directory, {{"stats.mbr", report.stats}}, mbr.output.file_format,
                                 &staged);
  publish_results(staged, mbr.output_directory);
}

// ---- Task arguments -------------------------------------------------------------

namespace {

Json paths_to_json(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

// The reference points into args and is valid no longer than args itself. Naming the key in the
// error shows which argument the packing side left out.
const Json& arg(const TaskArgs& args, std::string_view key) {
  if (!args.is_object() || !args.contains(key)) {
    throw KeyError(fmt::format("Task argument '{}' is missing", key));
  }
  return args.at(std::string(key));
}

std::string text_arg(const TaskArgs& args, std::string_view key) {
  const Json& v = arg(args, key);
  if (!v.is_string()) throw TypeError(fmt::format("Task argument '{}' must be a text", key));
  return v.get<std::string>();
}

// A number with a fraction part is refused even when it is whole, so 3.0 is an error where 3 is
// accepted. This keeps a run or batch index from being rounded unnoticed.
std::int64_t int_arg(const TaskArgs& args, std::string_view key) {
  const Json& v = arg(args, key);
  if (!v.is_number_integer()) throw TypeError(fmt::format("Task argument '{}' must be an integer", key));
  return v.get<std::int64_t>();
}

bool bool_arg(const TaskArgs& args, std::string_view key) {
  const Json& v = arg(args, key);
  if (!v.is_boolean()) throw TypeError(fmt::format("Task argument '{}' must be true or false", key));
  return v.get<bool>();
}

std::vector<fs::path> paths_arg(const TaskArgs& args, std::string_view key) {
  const Json& v = arg(args, key);
  if (!v.is_array()) throw TypeError(fmt::format("Task argument '{}' must be a list of paths", key));
  std::vector<fs::path> out;
  for (const auto& p : v) {
    // The elements are checked too, so a list such as ["a.raw", 5] fails with the argument's name.
    if (!p.is_string()) throw TypeError(fmt::format("Task argument '{}' must be a list of paths", key));
    out.emplace_back(p.get<std::string>());
  }
  return out;
}

DIAWorkflowSettings settings_arg(const TaskArgs& args) { return DIAWorkflowSettings::from_json(arg(args, "settings")); }

// Written as a list of [run, path] pairs, as in [[0, "a"], [2, "b"]]. JSON object keys are text,
// so pairs keep the run index a number, and the list keeps its order.
Json state_files_to_json(const OptimizationStateFiles& files) {
  Json out = Json::array();
  for (const auto& [r, p] : files) out.push_back(Json::array({r, p.string()}));
  return out;
}

OptimizationStateFiles state_files_arg(const TaskArgs& args, std::string_view key) {
  const Json& v = arg(args, key);
  if (!v.is_array()) throw TypeError(fmt::format("Task argument '{}' must be a list of [run, path]", key));
  OptimizationStateFiles out;
  for (const auto& e : v) {
    // The size is tested before the elements are read, so a short entry gives the named error.
    if (!e.is_array() || e.size() != 2 || !e[0].is_number_integer() || !e[1].is_string()) {
      throw TypeError(fmt::format("Task argument '{}' must be a list of [run, path]", key));
    }
    out.emplace_back(e[0].get<std::int64_t>(), fs::path(e[1].get<std::string>()));
  }
  return out;
}

// The registered task bodies: arguments from the JSON mapping, the result
// back as JSON.
Json convert_to_vyx_entry(const TaskArgs& a) {
  // The thread count is the one argument here that may be absent, and it then counts as 1. The
  // others throw a KeyError when missing.
  return convert_to_vyx(paths_arg(a, "ms_files"), text_arg(a, "vyx_path"), MainInbox::from_json(arg(a, "main_inbox")),
                        LogQueue::from_json(arg(a, "log_inbox")), bool_arg(a, "log_verbose"),
                        a.contains("n_threads") ? static_cast<int>(int_arg(a, "n_threads")) : 1)
      .to_json();
}

Json build_spectral_library_entry(const TaskArgs& a) {
  return build_spectral_library(int_arg(a, "batch_size"), text_arg(a, "batch_folder"),
                                text_arg(a, "base_library_path"), settings_arg(a),
                                MainInbox::from_json(arg(a, "main_inbox")), int_arg(a, "ahead_batches"),
                                LibraryInbox::from_json(arg(a, "library_generation_inbox")),
                                LogQueue::from_json(arg(a, "log_inbox")))
      .to_json();
}

Json search_peptides_entry(const TaskArgs& a) {
  std::optional<fs::path> state;
  // The key has to be present even when there is no state file. Null says that this batch must
  // optimise, while a missing key is an error of the sender.
  const Json& s = arg(a, "optimization_file");
  if (!s.is_null()) state = text_arg(a, "optimization_file");
  return search_peptides(int_arg(a, "run_index"), int_arg(a, "batch_index"), settings_arg(a), text_arg(a, "vyx_path"),
                         text_arg(a, "library_path"), MainInbox::from_json(arg(a, "main_inbox")),
                         LogQueue::from_json(arg(a, "log_inbox")), state)
      .to_json();
}

Json aggregate_results_entry(const TaskArgs& a) {
  return aggregate_results(grid_from_json(arg(a, "analysis_task_grid")),
                           state_files_arg(a, "optimization_state_filenames"), settings_arg(a),
                           MainInbox::from_json(arg(a, "main_inbox")), LogQueue::from_json(arg(a, "log_inbox")))
      .to_json();
}

Json extract_mbr_peptides_entry(const TaskArgs& a) {
  return extract_mbr_peptides(text_arg(a, "vyx_path"), int_arg(a, "run_index"), settings_arg(a),
                              LogQueue::from_json(arg(a, "log_inbox")))
      .to_json();
}

// These constants register the tasks while the program loads, before main(). A worker process runs
// the same executable and so fills the same registry, which lets a task name in a request find its
// function there.
const TaskRegistration register_convert{CONVERT_TO_VYX_TASK, &convert_to_vyx_entry};
const TaskRegistration register_library{BUILD_SPECTRAL_LIBRARY_TASK, &build_spectral_library_entry};
const TaskRegistration register_search{SEARCH_PEPTIDES_TASK, &search_peptides_entry};
const TaskRegistration register_aggregate{AGGREGATE_RESULTS_TASK, &aggregate_results_entry};
const TaskRegistration register_mbr_search{EXTRACT_MBR_PEPTIDES_TASK, &extract_mbr_peptides_entry};

}  // namespace

// The keys must match those that convert_to_vyx_entry reads, since a mismatch shows up just when
// the task runs. The same holds for each of the pairs below. Paths travel as text, and the queues
// as their JSON handles.
Json convert_to_vyx_parameters(const std::vector<fs::path>& ms_files, const fs::path& vyx_path,
                               const MainInbox& main_inbox, const LogQueue& log_inbox, bool log_verbose,
                               int n_threads) {
  return Json{{"ms_files", paths_to_json(ms_files)},
              {"vyx_path", vyx_path.string()},
              {"main_inbox", main_inbox.to_json()},
              {"log_inbox", log_inbox.to_json()},
              {"log_verbose", log_verbose},
              {"n_threads", n_threads}};
}

Json build_spectral_library_parameters(std::int64_t batch_size, const fs::path& batch_folder,
                                       const fs::path& base_library_path, const DIAWorkflowSettings& settings,
                                       const MainInbox& main_inbox, std::int64_t ahead_batches,
                                       const LibraryInbox& library_generation_inbox, const LogQueue& log_inbox) {
  return Json{{"batch_size", batch_size},
              {"batch_folder", batch_folder.string()},
              {"base_library_path", base_library_path.string()},
              {"settings", settings.to_json()},
              {"main_inbox", main_inbox.to_json()},
              {"ahead_batches", ahead_batches},
              {"library_generation_inbox", library_generation_inbox.to_json()},
              {"log_inbox", log_inbox.to_json()}};
}

// A missing state file is sent as an explicit null, which the entry needs in order to tell
// "optimise here" from a forgotten argument.
Json search_peptides_parameters(std::int64_t run_index, std::int64_t batch_index,
                                const DIAWorkflowSettings& settings, const fs::path& vyx_path,
                                const fs::path& library_path, const MainInbox& main_inbox, const LogQueue& log_inbox,
                                const std::optional<fs::path>& optimization_file) {
  return Json{{"run_index", run_index},
              {"batch_index", batch_index},
              {"settings", settings.to_json()},
              {"vyx_path", vyx_path.string()},
              {"library_path", library_path.string()},
              {"main_inbox", main_inbox.to_json()},
              {"log_inbox", log_inbox.to_json()},
              {"optimization_file", optimization_file ? Json(optimization_file->string()) : Json(nullptr)}};
}

Json aggregate_results_parameters(const AnalysisTaskGrid& analysis_task_grid,
                                  const OptimizationStateFiles& optimization_state_filenames,
                                  const DIAWorkflowSettings& settings, const MainInbox& main_inbox,
                                  const LogQueue& log_inbox) {
  return Json{{"analysis_task_grid", grid_to_json(analysis_task_grid)},
              {"optimization_state_filenames", state_files_to_json(optimization_state_filenames)},
              {"settings", settings.to_json()},
              {"main_inbox", main_inbox.to_json()},
              {"log_inbox", log_inbox.to_json()}};
}

// No main inbox is among the arguments, because this task answers through its future.
Json extract_mbr_peptides_parameters(const fs::path& vyx_path, std::int64_t run_index,
                                     const DIAWorkflowSettings& settings, const LogQueue& log_inbox) {
  return Json{{"vyx_path", vyx_path.string()},
              {"run_index", run_index},
              {"settings", settings.to_json()},
              {"log_inbox", log_inbox.to_json()}};
}

}  // namespace karvost::workflow
