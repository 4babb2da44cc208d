#pragma once
// The worker tasks of one analysis: the converter of the runs into the
// container file, the library worker that builds the base library and its
// batches on request, the search of one run against one library batch, the
// aggregation into the report tables, and the searches of the
// match-between-runs pass. Two steps run in the coordinator's own process:
// the conversion of a MaxQuant table into a library file and the
// match-between-runs pass.
//
// Every pool task is registered in the runner's fixed task registry under
// the name of its function ("convert_to_vyx", "build_spectral_library",
// "search_peptides", "aggregate_results", "extract_mbr_peptides"). Its
// arguments travel as a JSON mapping; the *_parameters functions below
// build those mappings, so the coordinator never spells an argument name.
//
// Each pool task first sends its log records to the coordinator
// (setup_worker_logger) under its worker name, reports progress and errors
// on main_inbox, and returns its result through its future.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"
#include "workflow/broker.h"
#include "workflow/messages.h"
#include "workflow/task_runner.h"

namespace karvost::workflow {

// ---- Names ---------------------------------------------------------------

// Registry names of the pool tasks.
inline constexpr std::string_view CONVERT_TO_VYX_TASK = "convert_to_vyx";
inline constexpr std::string_view BUILD_SPECTRAL_LIBRARY_TASK = "build_spectral_library";
inline constexpr std::string_view SEARCH_PEPTIDES_TASK = "search_peptides";
inline constexpr std::string_view AGGREGATE_RESULTS_TASK = "aggregate_results";
inline constexpr std::string_view EXTRACT_MBR_PEPTIDES_TASK = "extract_mbr_peptides";

// Future names of the tasks (the coordinator's task_name argument).
inline constexpr std::string_view VYX_CONVERTER_NAME = "VYX Converter";
inline constexpr std::string_view LIBRARY_GENERATOR_NAME = "Library Generator";
inline constexpr std::string_view AGGREGATION_WORKER_NAME = "Aggregation Worker";
// "Analysis Worker (run-{run_index} / batch-{batch_index})".
std::string search_task_name(std::int64_t run_index, std::int64_t batch_index);

// Worker log names.
inline constexpr std::string_view VYX_CONVERTER_LOG_NAME = "VYX Converter";
inline constexpr std::string_view LIBRARY_WORKER_LOG_NAME = "Spectral Library Generator";
inline constexpr std::string_view AGGREGATION_LOG_NAME = "Aggregation Worker";
// "Analysis Worker run-{run_index} / library-{batch_index}".
std::string search_worker_name(std::int64_t run_index, std::int64_t batch_index);
// "Analysis Worker run-{run_index} / library-MBR".
std::string mbr_search_worker_name(std::int64_t run_index);

// "run_{run_index:04d}", the run name of a conversion message.
std::string converted_run_name(std::int64_t run_index);

// ---- Files -----------------------------------------------------------------

// The name of a run: its file's stem ("sample.raw" -> "sample", "a.d" -> "a").
std::string run_name_of(const std::filesystem::path& ms_file);
// O/<run name>.
std::filesystem::path run_folder(const std::filesystem::path& output_directory, std::string_view run_name);

// The two result files of the search of one run and batch.
struct BatchResultFiles {
  std::filesystem::path precursor_file;  // O/<run>/"precursors_batch{b}.parquet"
  std::filesystem::path fragment_file;   // O/<run>/"fragments_batch{b}.parquet"
};
BatchResultFiles batch_result_files(const std::filesystem::path& output_directory, std::string_view run_name,
                                    std::int64_t batch_index);
// The file beside a search's precursor file that holds every precursor row
// the search scored (passing or not), the evidence of the protein-group
// FDR: "scored_" + the precursor file's name.
std::filesystem::path scored_precursor_file(const std::filesystem::path& precursor_file);

// Extension of the state file (a foundation snapshot file).
inline constexpr std::string_view OPTIMIZATION_STATE_EXTENSION = ".snap";
// O/<run>/"optimization_states_{run_index}_{batch_index}.snap".
std::filesystem::path optimization_state_file(const std::filesystem::path& output_directory,
                                              std::string_view run_name, std::int64_t run_index,
                                              std::int64_t batch_index = 0);

// Fixed files of the output directory.
inline constexpr std::string_view VYX_FILE_NAME = "converted.vyx";
inline constexpr std::string_view CONVERTED_LIBRARY_FILE_NAME = "converted_library.ddb";
inline constexpr std::string_view MBR_LIBRARY_FILE_NAME = "spectral_library.mbr.ddb";

// ---- Shared pieces ---------------------------------------------------------

// Thread count of the numeric kernels (general.n_threads) and, when
// general.random_seed is set, the seed of every generator of this process.
void set_global_state(const foundation::DIAWorkflowSettings& settings);

// The minimum level of a worker's records: DEBUG with general.log_verbose.
log::Level worker_log_level(bool log_verbose);

// The precursor rows whose qval is at or below `fdr` (a missing qval does
// not pass), with the text column `run` holding `run_name`. KeyError
// without a qval column, TypeError when it is not a float column.
foundation::Table keep_passing_precursors(const foundation::Table& precursors, double fdr,
                                          const std::string& run_name);

// Numbers the precursor_index of a search's rows of library batch
// `batch_index` as unique over the run's batches (as 64-bit integers; see
// aggregation::kBatchPrecursorStride); a table without it stays as it is.
void number_precursors_of_batch(foundation::Table& table, std::int64_t batch_index);

// "{done}/{total} | elapsed {t} | about {t} left", the time left estimated
// from the mean time of the steps done ("unknown" before the first).
std::string progress_text(std::int64_t done, std::int64_t total, double elapsed_seconds);

// ---- Converter -------------------------------------------------------------

// Converts the runs one by one into a new container file (replacing one
// that exists, with a WARNING), calling `on_converted(i)` with each run's
// 0-based input index once the run is in the container. Parsers by the
// lower-cased suffix: ".raw" Thermo, ".mzml" mzML, ".d" Bruker timsTOF;
// any other suffix is a ValueError. An mzML run's spectra are decoded on
// `n_threads` threads (the container gets the same maps on any count).
void convert_raw_files_to_vyx(const std::vector<std::filesystem::path>& ms_files,
                              const std::filesystem::path& vyx_path,
                              const std::function<void(std::int64_t)>& on_converted, int n_threads = 1);

// The converter task; `post` receives every main_inbox message in order.
TaskResults convert_to_vyx_with(const std::vector<std::filesystem::path>& ms_files,
                                const std::filesystem::path& vyx_path,
                                const std::function<void(const MainInboxMessage&)>& post, int n_threads = 1);

// The pool task: worker log "VYX Converter", then convert_to_vyx_with
// posting on `main_inbox`.
TaskResults convert_to_vyx(const std::vector<std::filesystem::path>& ms_files, const std::filesystem::path& vyx_path,
                           MainInbox main_inbox, LogQueue log_inbox, bool log_verbose = false, int n_threads = 1);

// ---- MaxQuant library --------------------------------------------------------

// Converts a MaxQuant "msms.txt" table into O/"converted_library.ddb" and
// returns that path. Runs in the coordinator's process.
std::filesystem::path maxquant_to_ddb(const foundation::DIAWorkflowSettings& settings,
                                      const std::filesystem::path& table_path);

// ---- Library worker ------------------------------------------------------

// The library worker's bookkeeping, apart from any file or queue: which
// batch to build next, and which batch every run has searched.
//
// Each request (a look-ahead request or a forwarded search completion)
// naming batch b lets the worker build batch k (the next one) when
// k <= b + ahead and k < N, at most one per request. A completion of batch b
// also counts one search of b; when the count reaches the number of runs,
// b's file is reported as used in all runs. The worker stops reading
// requests once batch N - 1 is built.
class LibraryBatchSchedule {
 public:
  LibraryBatchSchedule(std::int64_t n_batches, std::int64_t ahead_batches, std::int64_t n_runs);

  struct Step {
    std::optional<std::int64_t> build;         // batch to build now
    std::optional<std::int64_t> used_in_all;   // batch searched by every run
  };
  // What one request asks for. Requests of other kinds do nothing.
  Step on_request(const LibraryInboxMessage& request);
  // Records that batch `build` of the last step was built.
  void built(std::int64_t batch_index);

  bool done() const noexcept { return next_batch_ >= n_batches_; }
  std::int64_t next_batch() const noexcept { return next_batch_; }
  std::int64_t n_batches() const noexcept { return n_batches_; }

 private:
  std::int64_t n_batches_;
  std::int64_t ahead_;
  std::int64_t n_runs_;
  std::int64_t next_batch_ = 0;
  std::vector<std::int64_t> search_counts_;
};

// The result of the library worker: (success, (LIBRARY_COMPLETED, text)).
struct LibraryTaskResult {
  bool success = false;
  MessageType type = MessageType::LIBRARY_COMPLETED;
  std::string message;
  Json to_json() const;  // [success, ["library_completed", message]]
};

// The library worker's steps, for the task and for tests.
struct LibraryWorkerHooks {
  // Builds the base library, returns the number of modified peptides.
  std::function<std::int64_t()> create_base_library;
  // Builds batch k of n and returns its path.
  std::function<std::filesystem::path(std::int64_t k, std::int64_t n)> build_batch;
  // Next library_generation_inbox item, waiting without limit; nullopt
  // when the queue is gone.
  std::function<std::optional<LibraryInboxMessage>()> next_request;
  std::function<void(const MainInboxMessage&)> post;
};
LibraryTaskResult run_library_worker(std::int64_t batch_size, const std::filesystem::path& base_library_path,
                                     std::int64_t ahead_batches, std::int64_t n_runs,
                                     const LibraryWorkerHooks& hooks);

// The pool task: worker log "Spectral Library Generator"; base library
// from library.fasta_files, batches into `batch_folder` as asked for.
LibraryTaskResult build_spectral_library(std::int64_t batch_size, const std::filesystem::path& batch_folder,
                                         const std::filesystem::path& base_library_path,
                                         const foundation::DIAWorkflowSettings& settings, MainInbox main_inbox,
                                         std::int64_t ahead_batches, LibraryInbox library_generation_inbox,
                                         LogQueue log_inbox);

// ---- Search of one run and batch ---------------------------------------

TaskResults search_peptides(std::int64_t run_index, std::int64_t batch_index,
                            const foundation::DIAWorkflowSettings& settings, const std::filesystem::path& vyx_path,
                            const std::filesystem::path& library_path, MainInbox main_inbox, LogQueue log_inbox,
                            const std::optional<std::filesystem::path>& optimization_file = std::nullopt);

// ---- Aggregation -------------------------------------------------------------

// Run index -> state file path, in the coordinator's order.
using OptimizationStateFiles = std::vector<std::pair<std::int64_t, std::filesystem::path>>;

TaskResults aggregate_results(const AnalysisTaskGrid& analysis_task_grid,
                              const OptimizationStateFiles& optimization_state_filenames,
                              const foundation::DIAWorkflowSettings& settings, MainInbox main_inbox,
                              LogQueue log_inbox);

// ---- Match-between-runs pass ---------------------------------------------

// What one second-pass search leaves: its precursor and fragment tables and
// its state file, in the run's folder, for the coordinator to read back.
struct MbrSearchFiles {
  std::filesystem::path precursor_file;     // O/<run>/"precursors.mbr.parquet"
  std::filesystem::path fragment_file;      // O/<run>/"fragments.mbr.parquet"
  std::filesystem::path optimization_file;  // O/<run>/"optimization_states_{r}_mbr.snap"
  Json to_json() const;
  static MbrSearchFiles from_json(const Json& j);
};

// The second-pass search of one run: optimised afresh against
// library.library_file of `settings` (the match-between-runs settings);
// writes O/<run>/"precursors.csv" and "fragments.csv" and the files above.
MbrSearchFiles extract_mbr_peptides(const std::filesystem::path& vyx_path, std::int64_t run_index,
                                    const foundation::DIAWorkflowSettings& settings, LogQueue log_inbox);

// The match-between-runs pass was stopped (the stop event was set).
KARVOST_ERROR_KIND(PassStoppedError, Error)

// The match-between-runs pass, in the coordinator: one extract_mbr_peptides
// per run on `runner`, results in run order (a task's exception passes
// on), then the report tables written with ".mbr" in their names, put in
// place together once all are complete. A `stop` set while the searches
// run ends the pass with PassStoppedError and writes nothing.
void search_mbr_peptides(const foundation::DIAWorkflowSettings& settings, const std::filesystem::path& vyx_path,
                         ProcessPoolTaskRunner& runner, const LogQueue& log_inbox, const StopEvent* stop = nullptr);

// ---- Task arguments ----------------------------------------------------------

Json convert_to_vyx_parameters(const std::vector<std::filesystem::path>& ms_files,
                               const std::filesystem::path& vyx_path, const MainInbox& main_inbox,
                               const LogQueue& log_inbox, bool log_verbose, int n_threads = 1);
Json build_spectral_library_parameters(std::int64_t batch_size, const std::filesystem::path& batch_folder,
                                       const std::filesystem::path& base_library_path,
                                       const foundation::DIAWorkflowSettings& settings,
                                       const MainInbox& main_inbox, std::int64_t ahead_batches,
                                       const LibraryInbox& library_generation_inbox, const LogQueue& log_inbox);
Json search_peptides_parameters(std::int64_t run_index, std::int64_t batch_index,
                                const foundation::DIAWorkflowSettings& settings,
                                const std::filesystem::path& vyx_path, const std::filesystem::path& library_path,
                                const MainInbox& main_inbox, const LogQueue& log_inbox,
                                const std::optional<std::filesystem::path>& optimization_file);
Json aggregate_results_parameters(const AnalysisTaskGrid& analysis_task_grid,
                                  const OptimizationStateFiles& optimization_state_filenames,
                                  const foundation::DIAWorkflowSettings& settings, const MainInbox& main_inbox,
                                  const LogQueue& log_inbox);
Json extract_mbr_peptides_parameters(const std::filesystem::path& vyx_path, std::int64_t run_index,
                                     const foundation::DIAWorkflowSettings& settings, const LogQueue& log_inbox);

// The library worker's result as its future returns it.
LibraryTaskResult library_task_result_from_json(const Json& j);

}  // namespace karvost::workflow
