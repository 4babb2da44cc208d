/*
 * Takes and releases the lock file of an output folder, tells by name which entries in a folder
 * belong to an analysis, lists the result files present and writes the status file. Acquiring the
 * lock creates the file, stores host, process id and start time in it as JSON, and returns an
 * object whose open descriptor carries the flock until destruction. The two name tests fit the
 * predicate that the listing and removal functions take. Lock and status file share the helpers
 * for host name and time.
 */
#include "workflow/output_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <regex>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "foundation/version.h"

namespace karvost::workflow {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last zero stays and a cut-off name is still
  // terminated.
  if (::gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  return name;
}

// Gives local time without a zone, such as "2024-03-05 14:07:09".
std::string iso_time(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

// Rewinds first, so the result does not depend on the descriptor's position. The cap is tested
// before each read, which bounds the memory an oversized file can take; a read error ends the text
// at what came so far.
std::string read_fd_text(int fd) {
  std::string out;
  char buf[1024];
  ::lseek(fd, 0, SEEK_SET);
  while (out.size() < 64 * 1024) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Device and inode together identify a file whatever its name. A path that no longer exists gives
// false.
bool same_file(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

// ---- The lock ---------------------------------------------------------------

OutputFolderLock OutputFolderLock::acquire(const fs::path& folder) {
  const fs::path path = folder / OUTPUT_LOCK_FILE_NAME;
  const std::string host = host_name();
  std::vector<std::string> taken_over;
  for (int attempt = 0; attempt < 5; ++attempt) {
    // O_EXCL lets just one process create the name; the others get EEXIST and go on to examine the
    // holder below.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      // Another process may open and lock the new file before this call does; this attempt is then
      // given up and the next starts over.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      Json holder = {{"host", host},
                     {"pid", static_cast<long long>(::getpid())},
                     {"started", iso_time(std::chrono::system_clock::now())}};
      const std::string text = holder.dump() + "\n";
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
        // Saved first, because unlink and close may overwrite errno.
        const int err = errno;
        ::unlink(path.c_str());
        ::close(fd);
        throw OSError(fmt::format("Cannot write the lock file {}: {}", path.string(), std::strerror(err)));
      }
      // The descriptor stays open inside the object, since closing it would drop the flock.
      return OutputFolderLock(path, fd, std::move(taken_over));
    }
    if (errno != EEXIST)
      throw OSError(fmt::format("Cannot create the lock file {}: {}", path.string(), std::strerror(errno)));

    int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (other < 0) continue;  // released meanwhile: try again
    Json holder;
    try {
      holder = Json::parse(read_fd_text(other));
    } catch (const std::exception&) {
      // Empty or half-written text does not parse; the null value then fails the is_object test
      // and counts as unreadable.
      holder = Json();
    }
    const bool readable = holder.is_object() && holder.contains("pid") && holder["pid"].is_number_integer();
    const long long pid = readable ? holder["pid"].get<long long>() : -1;
    // Without a usable host entry the lock counts as this machine's, so the flock test can still
    // decide about it.
    const std::string their_host =
        readable && holder.contains("host") && holder["host"].is_string() ? holder["host"].get<std::string>() : host;
    const std::string started =
        readable && holder.contains("started") && holder["started"].is_string() ? holder["started"].get<std::string>()
                                                                                : std::string("at an unknown time");
    // On this machine a holder keeps the file locked for as long as it
    // lives, so a lock nobody holds is stale (its process was killed),
    // whatever its process id has become since. A file still empty may be
    // being written by a newcomer right now: it is judged a moment later.
    const bool unheld = ::flock(other, LOCK_EX | LOCK_NB) == 0;
    // An empty, unheld file is left alone at attempt 0, removed at attempt 1 after the 100 ms
    // pause, and replaced by ours at attempt 2.
    if (their_host == host && unheld && (readable || attempt > 0)) {
      // The name may have passed to a newer file since the open, and unlinking by path would then
      // remove that one.
      if (same_file(other, path)) {
        taken_over.push_back(
            fmt::format("Taking over the stale lock of process {} (started {}) on {}", pid, started, folder.string()));
        ::unlink(path.c_str());
      }
      ::close(other);
      continue;
    }
    ::close(other);
    // Unreadable text gets time to be completed. A readable lock that reaches this point, held
    // here or naming another host, is refused at once.
    if (!readable) {
      ::usleep(100000);
      continue;
    }
    std::string text = fmt::format("output folder {} is in use by the analysis of process {} (started {})",
                                   folder.string(), pid, started);
    if (their_host != host) text += fmt::format(" on host {}", their_host);
    throw OutputFolderInUseError(text);
  }
  // Reached when all five attempts ended in a retry, for instance after about half a second of a
  // held file that stays unreadable.
  throw OutputFolderInUseError(
      fmt::format("output folder {} is in use by another analysis: its lock file {} cannot be taken", folder.string(),
                  path.string()));
}

OutputFolderLock::OutputFolderLock(OutputFolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), taken_over_(std::move(other.taken_over_)) {
  // Without this the source's destructor would remove the file and close the descriptor that now
  // belong to this object.
  other.fd_ = -1;
}

// The name goes while the flock is still held; closing first would let another process find the
// file unheld and judge it stale. A moved-from object does nothing.
OutputFolderLock::~OutputFolderLock() {
  if (fd_ < 0) return;
  // Only our own file goes, never one a later analysis made after ours
  // was taken over.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

// ---- Our files ------------------------------------------------------------------

bool is_run_folder_file(const std::string& name) {
  // Compiled once, at the first call. "fragments_batch12.parquet" and
  // "optimization_states_3_mbr.snap.tmp-77-0af" match, while "fragments_batch.parquet" lacks its
  // digits and does not.
  static const std::regex pattern(
      R"(^((scored_precursors|precursors|fragments)_batch[0-9]+\.parquet|optimization_states_[0-9]+_([0-9]+|mbr)\.snap(\.tmp-[0-9]+-[0-9a-f]+)?|(precursors|fragments)\.csv|(scored_precursors|precursors|fragments)\.mbr\.parquet)$)");
  return std::regex_match(name, pattern) || foundation::is_temporary_sibling_name(name);
}

bool is_batch_folder_file(const std::string& name) {
  // "library_batch_4.partial.ddb.wal" matches; "library_batch_4.ddb.partial" does not, because
  // ".partial" must come before ".ddb".
  static const std::regex pattern(R"(^library_batch_[0-9]+(\.partial)?\.ddb(\.wal|\.tmp)?$)");
  return std::regex_match(name, pattern) || foundation::is_temporary_sibling_name(name);
}

// Looks at direct entries, subfolders included, without descending. A missing folder gives an
// empty list, and an iteration error ends the listing instead of throwing.
std::vector<std::string> foreign_entries(const fs::path& folder, const std::function<bool(const std::string&)>& ours) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name)) out.push_back(name);
  }
  // Directory order is unspecified; sorting makes the result repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// The predicate gets the bare name, not the path, so the same name tests work here and in
// foreign_entries.
void remove_own_files(const fs::path& folder, const std::function<bool(const std::string&)>& ours) {
  const auto cleanup = foundation::remove_folder_entries(
      folder, [&](const fs::path& entry) { return ours(entry.filename().string()); },
      foundation::Subfolders::kRemove);
  if (cleanup.not_selected > 0) log::info("Kept {}: it holds files this analysis did not write", folder.string());
}

// ---- Results and status -------------------------------------------------------------

const std::vector<std::string>& result_file_names() {
  // Built once and kept, so the returned reference stays valid; existing_results reports files in
  // this order.
  static const std::vector<std::string> names = {
      "peptide.matrix.csv",     "precursor.matrix.csv",     "pg.matrix.csv",     "precursors.csv",
      "fragments.csv",          "stats.csv",                "spectral_library.mbr.ddb",
      "peptide.mbr.matrix.csv", "precursor.mbr.matrix.csv", "pg.mbr.matrix.csv", "precursors.mbr.csv",
      "fragments.mbr.csv",      "stats.mbr.csv",            "converted_library.ddb"};
  return names;
}

std::vector<ExistingResult> existing_results(const fs::path& folder) {
  std::vector<ExistingResult> out;
  for (const auto& name : result_file_names()) {
    std::error_code ec;
    const fs::path p = folder / name;
    if (!fs::is_regular_file(p, ec)) continue;
    auto t = fs::last_write_time(p, ec);
    // The file may vanish between the two checks; it is then left out like one that was never
    // there.
    if (ec) continue;
    out.push_back({p, t});
  }
  return out;
}

void write_analysis_status(const fs::path& folder, const WorkflowResult& result,
                           std::chrono::system_clock::time_point started,
                           std::chrono::system_clock::time_point finished) {
  Json status = Json::object();
  status["outcome"] = result.success ? "success" : "failed";
  // An absent error is written as null, so both error keys are present after a success too.
  status["error_type"] = result.error_type ? Json(*result.error_type) : Json(nullptr);
  status["error_message"] = result.error_message ? Json(*result.error_message) : Json(nullptr);
  status["started"] = iso_time(started);
  status["finished"] = iso_time(finished);
  status["version"] = std::string(foundation::APP_VERSION);
  status["pid"] = static_cast<long long>(::getpid());
  status["host"] = host_name();
  foundation::replace_file_with_text(folder / ANALYSIS_STATUS_FILE_NAME, status.dump(2) + "\n");
}

}  // namespace karvost::workflow
