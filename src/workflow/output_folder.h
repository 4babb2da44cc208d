#pragma once
// What an analysis owns in its output folder, and how it shares it with no
// one: the exclusive lock on the folder, the list of the files and folders
// it creates there (so that clean-up removes those and nothing else), the
// result files an earlier analysis left, and the status file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "workflow/messages.h"

namespace karvost::workflow {

// Another live analysis holds the output folder.
KARVOST_ERROR_KIND(OutputFolderInUseError, OSError)
// The analysis would write over a file it did not make.
KARVOST_ERROR_KIND(ForeignFileError, OSError)

inline constexpr const char* OUTPUT_LOCK_FILE_NAME = "analysis.lock";
inline constexpr const char* ANALYSIS_STATUS_FILE_NAME = "analysis_status.json";
inline constexpr const char* CREATED_FILES_FOLDER_NAME = ".analysis_files";

// ---- The lock ------------------------------------------------------------------

// The exclusive lock of one analysis on its output folder: the file
// <folder>/analysis.lock holds the host, the process id and the start time,
// and stays locked (flock) while the process lives. Released (the file
// removed) by the destructor.
//
// The file is locked before it can be found under its name (it is made
// without a name, or under a temporary one, written, locked, and only then
// linked into place), so a file under the name that nobody holds is stale:
// its analysis was killed. A stale lock of this machine is taken over, and
// only while the taker holds the stale file's own lock, after checking that
// the file it locked is still the one under the name; no process ever
// removes a lock file that another process may hold. A lock file of another
// machine is never taken over (this machine cannot tell whether that
// analysis still runs): the refusal names the file to remove after that
// machine went down.
//
// Taking the lock logs nothing: it comes before the analysis has its log
// files, and a refused analysis must not write into the logs of the one
// that holds the folder. What it took over is kept for the caller to log.
class OutputFolderLock {
 public:
  // Takes the lock, or throws OutputFolderInUseError "output folder {folder}
  // is in use by the analysis of process {pid} (started {time})" naming the
  // holder (for another machine " on host {host}; if that analysis no
  // longer runs (its machine went down), remove the lock file {path}").
  // OSError when the lock file cannot be made.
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

// True while a live process holds the lock of `folder`.
bool output_folder_locked(const std::filesystem::path& folder);

// ---- What the analysis creates ------------------------------------------------

// The list of the files and folders an analysis creates in its output
// folder, each recorded before it is made, so that clean-up removes exactly
// those. Every process of the analysis (the coordinator, pool workers,
// Slurm jobs on other machines) appends to its own list in
// <output>/.analysis_files/, one JSON line per entry. Only what did not
// exist before is recorded: a file or folder that stood there already (the
// user's) is never listed, and so never removed. Paths outside the output
// folder are not recorded.
class CreatedFiles {
 public:
  explicit CreatedFiles(const std::filesystem::path& output_folder);

  // Records a file about to be made at `path` (nothing when something
  // stands there already).
  void record_file(const std::filesystem::path& path) const;
  // Records a file this analysis makes in place of whatever stands at
  // `path` (the container of converted runs, which the converter replaces).
  void record_overwritten(const std::filesystem::path& path) const;
  // A database file with what DuckDB makes beside it: its log
  // ("<file>.wal") and its spill folder ("<file>.tmp", removed whole).
  void record_database(const std::filesystem::path& path) const;
  // A folder whose whole content is made by one writer (removed whole).
  void record_tree(const std::filesystem::path& folder) const;
  // The same for a folder just made under a fresh name (mkdtemp), whose
  // name could not be known before.
  void record_made_tree(const std::filesystem::path& folder) const;
  // Creates `folder` and its missing parents, recording each one it makes.
  void create_folders(const std::filesystem::path& folder) const;

  // record_file / record_database for a file this analysis is about to
  // write, after checking that what stands at `path` (if anything) was
  // made by this analysis: ForeignFileError "Refusing to write over {path}:
  // this analysis did not make it; move it away or choose another
  // output_directory" otherwise.
  void claim_file(const std::filesystem::path& path) const;
  void claim_database(const std::filesystem::path& path) const;

  // True when `path` is on the list.
  bool listed(const std::filesystem::path& path) const;
  // Every entry of every list, as absolute paths.
  std::vector<std::filesystem::path> paths() const;

  // What remove_listed did.
  struct Removal {
    std::size_t removed = 0;
    // Listed folders that now hold something that is not on the list.
    std::vector<std::filesystem::path> kept;
  };
  // Removes every listed file and tree, then every listed folder that is
  // empty then (deepest first), then the lists themselves. Never throws:
  // a failure is a warning and the rest still goes.
  Removal remove_listed() const;

  const std::filesystem::path& output_folder() const { return output_; }

 private:
  void append(char kind, const std::filesystem::path& path) const;
  std::optional<std::filesystem::path> inside(const std::filesystem::path& path) const;

  std::filesystem::path output_;
  std::filesystem::path list_;
};

// While it lives, every temporary file that this process's result writes
// (foundation::replace_file, StagedFiles) make inside the output folder is
// recorded on its list.
class ScopedCreationRecord {
 public:
  explicit ScopedCreationRecord(const std::filesystem::path& output_folder);

 private:
  CreatedFiles files_;
  foundation::ScopedCreationObserver observer_;
};

// ---- Results and status -------------------------------------------------------

// The result files (reports, matrices, libraries) an analysis leaves in
// its output folder, in the order they are written.
const std::vector<std::string>& result_file_names();

// One result file as it stands (to tell later whether it was replaced).
struct ExistingResult {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified;
};
// The result files present in `folder`.
std::vector<ExistingResult> existing_results(const std::filesystem::path& folder);

// Which analysis a result file now in the folder belongs to.
struct ResultOrigin {
  std::string name;
  bool this_analysis = false;
};
// Every result file present now: this analysis's when it is not the file
// that `earlier` recorded (it was written since), else an earlier one's.
std::vector<ResultOrigin> result_origins(const std::filesystem::path& folder,
                                         const std::vector<ExistingResult>& earlier);

// What the status file says.
struct AnalysisStatus {
  // "running", "success" or "failed".
  std::string outcome = "running";
  std::optional<std::string> error_type;
  // The message alone; stack traces go to the log.
  std::optional<std::string> error_message;
  std::chrono::system_clock::time_point started;
  std::optional<std::chrono::system_clock::time_point> finished;
  // One sentence on the result files: complete, kept from an earlier
  // analysis, or mixed (then `result_files` tells each one).
  std::string results;
  std::vector<ResultOrigin> result_files;
};

// Writes <folder>/analysis_status.json (through a temporary file): the
// outcome, the error type and text, the start (and end) time, the program
// version, the process id and host, and which analysis each result file
// belongs to ("this analysis" / "an earlier analysis").
void write_analysis_status(const std::filesystem::path& folder, const AnalysisStatus& status);

// The status file as a reader should take it: a "running" status whose
// analysis no longer holds the folder's lock reads "ended abnormally" (the
// analysis was killed, or its machine went down), with "ended_abnormally"
// true. Null when there is no readable status file.
Json read_analysis_status(const std::filesystem::path& folder);

}  // namespace karvost::workflow
