#pragma once
// What an analysis owns in its output folder, and how it shares it with no
// one: the exclusive lock on the folder, the names of the files it writes
// there (so that clean-up removes those and nothing else), the result files
// an earlier analysis left, and the status file of the last outcome.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/errors.h"
#include "workflow/messages.h"

namespace karvost::workflow {

// Another live analysis holds the output folder.
KARVOST_ERROR_KIND(OutputFolderInUseError, OSError)

inline constexpr const char* OUTPUT_LOCK_FILE_NAME = "analysis.lock";
inline constexpr const char* ANALYSIS_STATUS_FILE_NAME = "analysis_status.json";

// The exclusive lock of one analysis on its output folder: the file
// <folder>/analysis.lock holds the host, the process id and the start time,
// and stays locked (flock) while the process lives. A lock file whose
// process is gone (same host, lock no longer held) is stale and taken
// over. Released (the file removed) by the destructor; a killed process
// leaves a stale file that the next analysis takes over.
//
// Taking the lock logs nothing: it comes before the analysis has its log
// files, and a refused analysis must not write into the logs of the one
// that holds the folder. What it took over is kept for the caller to log.
class OutputFolderLock {
 public:
  // Takes the lock, or throws OutputFolderInUseError "output folder {folder}
  // is in use by the analysis of process {pid} (started {time})" naming the
  // holder (" on host {host}" added when it is another machine). OSError
  // when the lock file cannot be made.
  static OutputFolderLock acquire(const std::filesystem::path& folder);
  OutputFolderLock(OutputFolderLock&& other) noexcept;
  OutputFolderLock& operator=(OutputFolderLock&&) = delete;
  OutputFolderLock(const OutputFolderLock&) = delete;
  ~OutputFolderLock();

  const std::filesystem::path& path() const { return path_; }
  // "Taking over the stale lock of process {pid} (started {time}) on
  // {folder}", one line per stale lock replaced; empty when none was.
  const std::vector<std::string>& taken_over() const { return taken_over_; }

 private:
  OutputFolderLock(std::filesystem::path path, int fd, std::vector<std::string> taken_over)
      : path_(std::move(path)), fd_(fd), taken_over_(std::move(taken_over)) {}
  std::filesystem::path path_;
  int fd_ = -1;
  std::vector<std::string> taken_over_;
};

// Names of the files the analysis writes into a run's folder (batch
// results, optimisation states, second-pass files) and into the batch
// folder (library batches with their side files), temporary names of
// interrupted writes included.
bool is_run_folder_file(const std::string& file_name);
bool is_batch_folder_file(const std::string& file_name);

// The entries of `folder` that `ours` does not claim (sorted names); empty
// when the folder does not exist.
std::vector<std::string> foreign_entries(const std::filesystem::path& folder,
                                         const std::function<bool(const std::string&)>& ours);

// Removes the entries of `folder` that `ours` claims, then the folder when
// it is empty. Never throws: failures are warnings. Entries it does not
// claim stay, and so does the folder holding them.
void remove_own_files(const std::filesystem::path& folder, const std::function<bool(const std::string&)>& ours);

// The result files (reports, matrices, libraries) an analysis leaves in
// its output folder, in the order they are written.
const std::vector<std::string>& result_file_names();

// The result files present in `folder` (and their modification times).
struct ExistingResult {
  std::filesystem::path path;
  std::filesystem::file_time_type modified;
};
std::vector<ExistingResult> existing_results(const std::filesystem::path& folder);

// Writes <folder>/analysis_status.json (through a temporary file): the
// outcome ("success" or "failed"), the error type and text, the start and
// end times, the program version and the process id.
void write_analysis_status(const std::filesystem::path& folder, const WorkflowResult& result,
                           std::chrono::system_clock::time_point started,
                           std::chrono::system_clock::time_point finished);

}  // namespace karvost::workflow
