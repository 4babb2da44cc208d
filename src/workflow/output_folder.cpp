#include "workflow/output_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/version.h"

namespace karvost::workflow {

namespace fs = std::filesystem;

namespace {

std::string host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "unknown";
  return name;
}

std::string iso_time(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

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

bool same_file(int fd, const fs::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Any process of this machine, ours or not.
bool pid_exists(long long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

// What a lock file says about its holder.
struct Holder {
  bool readable = false;
  long long pid = -1;
  std::string host;
  std::string started = "at an unknown time";
};

Holder read_holder(int fd, const std::string& this_host) {
  Holder h;
  h.host = this_host;
  Json j;
  try {
    j = Json::parse(read_fd_text(fd));
  } catch (const std::exception&) {
    return h;
  }
  if (!j.is_object() || !j.contains("pid") || !j["pid"].is_number_integer()) return h;
  h.readable = true;
  h.pid = j["pid"].get<long long>();
  if (j.contains("host") && j["host"].is_string()) h.host = j["host"].get<std::string>();
  if (j.contains("started") && j["started"].is_string()) h.started = j["started"].get<std::string>();
  return h;
}

[[noreturn]] void refuse(const fs::path& folder, const fs::path& path, const Holder& h, const std::string& this_host) {
  std::string text = fmt::format("output folder {} is in use by the analysis of process {} (started {})",
                                 folder.string(), h.pid, h.started);
  if (h.host != this_host)
    text += fmt::format(" on host {}; if that analysis no longer runs (its machine went down), remove the lock file {}",
                        h.host, path.string());
  throw OutputFolderInUseError(text);
}

std::atomic<unsigned> next_lock_name{0};

// A new lock file with the holder's text, locked before it has a name:
// made unnamed in the folder (O_TMPFILE), or, where the file system cannot
// do that, under a temporary name that only this process knows. Returns
// the descriptor; `named` is the temporary name, empty when unnamed.
int make_locked_file(const fs::path& folder, const std::string& text, fs::path& named) {
  named.clear();
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
  if (fd < 0) {
    named = folder / fmt::format(".{}.{}-{}", OUTPUT_LOCK_FILE_NAME, static_cast<long long>(::getpid()),
                                 next_lock_name.fetch_add(1));
    fd = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      const int err = errno;
      named.clear();
      throw OSError(fmt::format("Cannot create the lock file {}: {}", (folder / OUTPUT_LOCK_FILE_NAME).string(),
                                std::strerror(err)));
    }
  }
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                  ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  if (!ok) {
    const int err = errno;
    if (!named.empty()) ::unlink(named.c_str());
    ::close(fd);
    throw OSError(fmt::format("Cannot write the lock file {}: {}", (folder / OUTPUT_LOCK_FILE_NAME).string(),
                              std::strerror(err)));
  }
  return fd;
}

// Gives the locked file the lock file's name; false when a file stands
// under that name already. The temporary name (if any) goes either way.
bool link_into_place(int fd, const fs::path& named, const fs::path& path) {
  int rc;
  if (named.empty()) {
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    rc = ::link(named.c_str(), path.c_str());
  }
  const int err = errno;
  if (!named.empty()) ::unlink(named.c_str());
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  throw OSError(fmt::format("Cannot create the lock file {}: {}", path.string(), std::strerror(err)));
}

}  // namespace

// ---- The lock ---------------------------------------------------------------

OutputFolderLock OutputFolderLock::acquire(const fs::path& folder) {
  const fs::path path = folder / OUTPUT_LOCK_FILE_NAME;
  const std::string host = host_name();
  const Json holder = {{"host", host},
                       {"pid", static_cast<long long>(::getpid())},
                       {"started", iso_time(std::chrono::system_clock::now())}};
  const std::string text = holder.dump() + "\n";
  std::vector<std::string> taken_over;
  for (int attempt = 0; attempt < 200; ++attempt) {
    fs::path named;
    const int mine = make_locked_file(folder, text, named);
    if (link_into_place(mine, named, path)) {
      if (same_file(mine, path)) return OutputFolderLock(path, mine, std::move(taken_over));
      ::close(mine);
      continue;
    }
    ::close(mine);

    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (other < 0) {
      if (errno == ENOENT) continue;  // released meanwhile: try again
      throw OSError(fmt::format("Cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
    }
    const Holder h = read_holder(other, host);
    if (::flock(other, LOCK_EX | LOCK_NB) != 0) {
      ::close(other);
      // Held although its own process is gone: another analysis is taking
      // the stale lock over at this moment; look again for the new holder.
      if (h.host == host && !pid_exists(h.pid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      refuse(folder, path, h, host);
    }
    // We hold the lock of the file we opened; unless it is still the one
    // under the name (its holder released it, or it was taken over
    // meanwhile), it tells nothing.
    if (!same_file(other, path)) {
      ::close(other);
      continue;
    }
    // Nobody holds the file under the name. On this machine that means its
    // analysis ended without releasing it; another machine's lock cannot be
    // judged from here.
    if (h.host != host) {
      ::close(other);
      refuse(folder, path, h, host);
    }
    taken_over.push_back(
        fmt::format("Taking over the stale lock of process {} (started {}) on {}", h.pid, h.started, folder.string()));
    // While we hold its lock no other process can: the name goes, and the
    // next attempt links ours in its place (or finds whoever was quicker).
    ::unlink(path.c_str());
    ::close(other);
  }
  throw OutputFolderInUseError(
      fmt::format("output folder {} is in use by another analysis: its lock file {} cannot be taken", folder.string(),
                  path.string()));
}

OutputFolderLock::OutputFolderLock(OutputFolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), taken_over_(std::move(other.taken_over_)) {
  other.fd_ = -1;
}

OutputFolderLock::~OutputFolderLock() {
  if (fd_ < 0) return;
  // Only our own file goes, and while we still hold its lock.
  if (same_file(fd_, path_)) ::unlink(path_.c_str());
  ::close(fd_);
}

bool output_folder_locked(const fs::path& folder) {
  const int fd = ::open((folder / OUTPUT_LOCK_FILE_NAME).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// ---- What the analysis creates ----------------------------------------------------

namespace {

std::string list_name() {
  std::string host = host_name();
  for (char& c : host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
  return fmt::format("{}-{}.list", host, static_cast<long long>(::getpid()));
}

// The folder as an absolute path without "." or ".." and without a
// trailing separator, so that paths inside it compare by their text.
fs::path normal_folder(const fs::path& folder) {
  fs::path p = fs::absolute(folder).lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

bool nothing_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

struct Entry {
  char kind = 'f';  // 'f' file, 'd' folder (removed when empty), 't' tree (removed whole)
  fs::path path;    // absolute
};

std::vector<Entry> read_lists(const fs::path& output, const fs::path& lists) {
  std::vector<Entry> out;
  std::error_code ec;
  if (!fs::is_directory(lists, ec)) return out;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(lists, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) files.push_back(it->path());
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // A line cut short by a killed process is skipped.
      try {
        const Json j = Json::parse(line);
        const std::string kind = j.at("kind").get<std::string>();
        const fs::path rel = j.at("path").get<std::string>();
        if (kind.size() != 1 || std::string("fdt").find(kind[0]) == std::string::npos) continue;
        if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") continue;
        out.push_back({kind[0], output / rel});
      } catch (const std::exception&) {
      }
    }
  }
  return out;
}

}  // namespace

CreatedFiles::CreatedFiles(const fs::path& output_folder)
    : output_(normal_folder(output_folder)), list_(output_ / CREATED_FILES_FOLDER_NAME / list_name()) {}

std::optional<fs::path> CreatedFiles::inside(const fs::path& path) const {
  const fs::path rel = normal_folder(path).lexically_relative(output_);
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

void CreatedFiles::append(char kind, const fs::path& path) const {
  const auto rel = inside(path);
  if (!rel) return;
  const std::string line = Json{{"kind", std::string(1, kind)}, {"path", rel->string()}}.dump() + "\n";
  std::error_code ec;
  fs::create_directories(list_.parent_path(), ec);
  // One write per line onto a list of this process alone.
  const int fd = ::open(list_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    throw OSError(fmt::format("Cannot record the files of this analysis in {}: {}", list_.string(), std::strerror(errno)));
  const bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int err = errno;
  ::close(fd);
  if (!ok)
    throw OSError(fmt::format("Cannot record the files of this analysis in {}: {}", list_.string(), std::strerror(err)));
}

void CreatedFiles::record_file(const fs::path& path) const {
  if (nothing_at(path)) append('f', path);
}

void CreatedFiles::record_overwritten(const fs::path& path) const {
  if (!listed(path)) append('f', path);
}

void CreatedFiles::record_database(const fs::path& path) const {
  // What DuckDB makes beside a database of someone else's is theirs too.
  if (!nothing_at(path) && !listed(path)) return;
  record_file(path);
  record_file(path.string() + ".wal");
  record_tree(path.string() + ".tmp");
}

void CreatedFiles::record_tree(const fs::path& folder) const {
  if (nothing_at(folder)) append('t', folder);
}

void CreatedFiles::record_made_tree(const fs::path& folder) const { append('t', folder); }

void CreatedFiles::create_folders(const fs::path& folder) const {
  std::vector<fs::path> missing;
  for (fs::path p = normal_folder(folder); !p.empty() && nothing_at(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    append('d', *it);
    std::error_code ec;
    fs::create_directory(*it, ec);
    if (ec && !fs::is_directory(*it))
      throw OSError(fmt::format("Cannot create the folder {}: {}", it->string(), ec.message()));
  }
}

void CreatedFiles::claim_file(const fs::path& path) const {
  if (!nothing_at(path) && !listed(path))
    throw ForeignFileError(fmt::format(
        "Refusing to write over {}: this analysis did not make it; move it away or choose another output_directory",
        path.string()));
  record_file(path);
}

void CreatedFiles::claim_database(const fs::path& path) const {
  claim_file(path);
  record_database(path);
}

bool CreatedFiles::listed(const fs::path& path) const {
  const fs::path wanted = normal_folder(path);
  for (const auto& e : read_lists(output_, output_ / CREATED_FILES_FOLDER_NAME))
    if (e.path == wanted) return true;
  return false;
}

std::vector<fs::path> CreatedFiles::paths() const {
  std::vector<fs::path> out;
  for (const auto& e : read_lists(output_, output_ / CREATED_FILES_FOLDER_NAME)) out.push_back(e.path);
  return out;
}

CreatedFiles::Removal CreatedFiles::remove_listed() const {
  Removal removal;
  const fs::path lists = output_ / CREATED_FILES_FOLDER_NAME;
  const auto entries = read_lists(output_, lists);
  std::vector<fs::path> folders;
  std::set<fs::path> done;
  for (const auto& e : entries) {
    if (!done.insert(e.path).second) continue;
    std::error_code ec;
    const auto type = fs::symlink_status(e.path, ec).type();
    if (type == fs::file_type::not_found) continue;
    if (e.kind == 'd') {
      folders.push_back(e.path);
    } else if (e.kind == 't') {
      fs::remove_all(e.path, ec);
      if (ec) log::warning("Cannot remove {}: {}", e.path.string(), ec.message());
      else ++removal.removed;
    } else if (type == fs::file_type::directory) {
      // A folder stands where this analysis made a file: not ours.
      removal.kept.push_back(e.path);
    } else {
      fs::remove(e.path, ec);
      if (ec) log::warning("Cannot remove {}: {}", e.path.string(), ec.message());
      else ++removal.removed;
    }
  }
  // Deepest first, so that a folder's own subfolders go before it.
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& folder : folders) {
    std::error_code ec;
    if (fs::is_empty(folder, ec) && !ec) {
      fs::remove(folder, ec);
      if (ec) log::warning("Cannot remove {}: {}", folder.string(), ec.message());
      else ++removal.removed;
    } else {
      removal.kept.push_back(folder);
    }
  }
  std::error_code ec;
  fs::remove_all(lists, ec);
  if (ec) log::warning("Cannot remove {}: {}", lists.string(), ec.message());
  return removal;
}

ScopedCreationRecord::ScopedCreationRecord(const fs::path& output_folder)
    : files_(output_folder), observer_([this](const fs::path& tmp) { files_.record_database(tmp); }) {}

// ---- Results and status -------------------------------------------------------------

const std::vector<std::string>& result_file_names() {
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
    const fs::path p = folder / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    if (ec) continue;
    out.push_back({p, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), t});
  }
  return out;
}

std::vector<ResultOrigin> result_origins(const fs::path& folder, const std::vector<ExistingResult>& earlier) {
  std::vector<ResultOrigin> out;
  for (const auto& now : existing_results(folder)) {
    bool same = false;
    for (const auto& e : earlier)
      if (e.path.filename() == now.path.filename())
        same = e.device == now.device && e.inode == now.inode && e.size == now.size && e.modified == now.modified;
    out.push_back({now.path.filename().string(), !same});
  }
  return out;
}

void write_analysis_status(const fs::path& folder, const AnalysisStatus& status) {
  Json j = Json::object();
  j["outcome"] = status.outcome;
  j["error_type"] = status.error_type ? Json(*status.error_type) : Json(nullptr);
  j["error_message"] = status.error_message ? Json(*status.error_message) : Json(nullptr);
  j["started"] = iso_time(status.started);
  j["finished"] = status.finished ? Json(iso_time(*status.finished)) : Json(nullptr);
  j["version"] = std::string(foundation::APP_VERSION);
  j["pid"] = static_cast<long long>(::getpid());
  j["host"] = host_name();
  j["results"] = status.results;
  Json files = Json::object();
  for (const auto& r : status.result_files) files[r.name] = r.this_analysis ? "this analysis" : "an earlier analysis";
  j["result_files"] = std::move(files);
  foundation::replace_file_with_text(folder / ANALYSIS_STATUS_FILE_NAME, j.dump(2) + "\n");
}

Json read_analysis_status(const fs::path& folder) {
  std::ifstream in(folder / ANALYSIS_STATUS_FILE_NAME);
  if (!in) return Json(nullptr);
  Json j;
  try {
    j = Json::parse(in);
  } catch (const std::exception&) {
    return Json(nullptr);
  }
  if (!j.is_object()) return Json(nullptr);
  j["ended_abnormally"] = false;
  if (j.value("outcome", std::string()) != "running") return j;
  // A running analysis holds the folder's lock; an analysis of another
  // machine cannot be judged from here unless its lock file is gone.
  const bool other_host = j.value("host", host_name()) != host_name();
  const bool lock_file = !nothing_at(folder / OUTPUT_LOCK_FILE_NAME);
  const bool gone = !lock_file || (!other_host && !output_folder_locked(folder));
  if (gone) {
    j["outcome"] = "ended abnormally";
    j["ended_abnormally"] = true;
  }
  return j;
}

}  // namespace karvost::workflow
