#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::foundation {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> next_temporary{0};

// Flushes a file (or folder) that may have been written by anyone, so that
// the rename that follows never publishes data still only in memory.
void sync_path(const fs::path& path, bool folder) {
  int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) {
    if (folder) return;  // some file systems do not open folders; the data is flushed anyway
    throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(errno)));
  }
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0 && !folder) throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(err)));
}

fs::path wal_of(const fs::path& path) { return fs::path(path.string() + ".wal"); }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

void cleanup_temporary(const fs::path& tmp) {
  remove_quietly(tmp);
  remove_quietly(wal_of(tmp));
  std::error_code ec;
  fs::remove_all(fs::path(tmp.string() + ".tmp"), ec);
}

// ---- Announcing temporary files ---------------------------------------------

std::mutex observer_mutex;
std::function<void(const fs::path&)> creation_observer;

void announce(const fs::path& tmp) {
  std::function<void(const fs::path&)> observer;
  {
    std::lock_guard lock(observer_mutex);
    observer = creation_observer;
  }
  if (observer) observer(tmp);
}

// ---- Renames that a terminate signal does not cut ---------------------------

std::mutex publish_mutex;
volatile std::sig_atomic_t deferred_signal = 0;

extern "C" void defer_signal(int signo) { deferred_signal = signo; }

// While it lives, SIGTERM and SIGINT with their default action (ending the
// process) are held back and delivered when it goes; a handler or an
// ignored signal is left alone.
class DeferredTermination {
 public:
  DeferredTermination() : lock_(publish_mutex) {
    deferred_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = defer_signal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < 2; ++i) {
      struct sigaction old {};
      if (::sigaction(kSignals[i], nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      if (::sigaction(kSignals[i], &sa, &saved_[i]) == 0) replaced_[i] = true;
    }
  }
  ~DeferredTermination() {
    for (std::size_t i = 0; i < 2; ++i)
      if (replaced_[i]) ::sigaction(kSignals[i], &saved_[i], nullptr);
    if (const int signo = deferred_signal) {
      deferred_signal = 0;
      ::raise(signo);
    }
  }
  DeferredTermination(const DeferredTermination&) = delete;
  DeferredTermination& operator=(const DeferredTermination&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGTERM, SIGINT};
  std::lock_guard<std::mutex> lock_;
  struct sigaction saved_[2] {};
  bool replaced_[2] = {false, false};
};

// The file a path names: a link is followed (the file it names is replaced,
// the link stays).
fs::path resolved(const fs::path& given) {
  std::error_code ec;
  return fs::is_symlink(given, ec) ? fs::weakly_canonical(given, ec) : given;
}

// True when the path names something that is never renamed over (a
// device, a pipe, a folder): the writer then writes into it directly.
bool written_in_place(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return fs::exists(status) && !fs::is_regular_file(status);
}

// The OSError of a temporary file, told by the final name the user knows.
OSError with_final_name(const OSError& e, const fs::path& tmp, const fs::path& path) {
  std::string text = e.what();
  const std::string tmp_text = tmp.string();
  for (auto at = text.find(tmp_text); at != std::string::npos; at = text.find(tmp_text, at + path.string().size()))
    text.replace(at, tmp_text.size(), path.string());
  return OSError(text);
}

// Writes `tmp` through the writer and checks it is complete and on disk.
// On failure the temporary files are gone and the error names `path`.
void write_temporary(const fs::path& path, const fs::path& tmp, const std::function<void(const fs::path&)>& write) {
  try {
    announce(tmp);
    write(tmp);
    std::error_code ec;
    if (!fs::is_regular_file(tmp, ec))
      throw OSError(fmt::format("Failed to write '{}': the writer left no file", path.string()));
    if (fs::exists(wal_of(tmp), ec))
      throw OSError(fmt::format("Failed to write '{}': the database log beside it was not merged into it",
                                path.string()));
    sync_path(tmp, false);
  } catch (const OSError& e) {
    cleanup_temporary(tmp);
    throw with_final_name(e, tmp, path);
  } catch (...) {
    cleanup_temporary(tmp);
    throw;
  }
}

// Renames one complete temporary file over its final name. A log of
// changes beside the old file belongs to the old file: it must never be
// replayed onto the new one.
void rename_into_place(const fs::path& tmp, const fs::path& path) {
  std::error_code ec;
  if (fs::exists(wal_of(path), ec)) fs::remove(wal_of(path), ec);
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(errno)));
}

}  // namespace

ScopedCreationObserver::ScopedCreationObserver(std::function<void(const fs::path&)> observer) {
  std::lock_guard lock(observer_mutex);
  previous_ = std::move(creation_observer);
  creation_observer = std::move(observer);
}

ScopedCreationObserver::~ScopedCreationObserver() {
  std::lock_guard lock(observer_mutex);
  creation_observer = std::move(previous_);
}

void announce_temporary_file(const fs::path& path) { announce(path); }

fs::path temporary_sibling(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.parent_path() /
         fmt::format(".{}.part-{}-{}", name, static_cast<long long>(::getpid()), next_temporary.fetch_add(1));
}

// Writes `path` through `write`: in place where it cannot be replaced
// (a device, a pipe), else into a temporary sibling that is returned for
// the caller to put in place.
static std::optional<fs::path> write_beside(const fs::path& path, const std::function<void(const fs::path&)>& write) {
  if (written_in_place(path)) {
    write(path);
    return std::nullopt;
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path tmp = temporary_sibling(path);
  write_temporary(path, tmp, write);
  return tmp;
}

void replace_file(const fs::path& given, const std::function<void(const fs::path&)>& write) {
  const fs::path path = resolved(given);
  const auto written = write_beside(path, write);
  if (!written) return;
  const fs::path& tmp = *written;
  try {
    rename_into_place(tmp, path);
    sync_path(path.has_parent_path() ? path.parent_path() : fs::path("."), true);
  } catch (...) {
    cleanup_temporary(tmp);
    throw;
  }
}

void replace_file_with_text(const fs::path& path, const std::string& text) {
  replace_file_with_bytes(path, text.data(), text.size());
}

void replace_file_with_bytes(const fs::path& path, const void* data, std::size_t size, unsigned mode) {
  const char* bytes = static_cast<const char*>(data);
  replace_file(path, [&](const fs::path& tmp) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(errno)));
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int err = n < 0 ? errno : EIO;
        ::close(fd);
        throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(err)));
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(errno)));
  });
}

// ---- A set of files ----------------------------------------------------------

StagedFiles::~StagedFiles() {
  for (const auto& s : staged_) cleanup_temporary(s.tmp);
}

void StagedFiles::write(const fs::path& given, const std::function<void(const fs::path&)>& write) {
  const fs::path path = resolved(given);
  const auto written = write_beside(path, write);
  if (!written) return;
  const fs::path& tmp = *written;
  for (auto it = staged_.begin(); it != staged_.end(); ++it) {
    if (it->path != path) continue;
    cleanup_temporary(it->tmp);
    staged_.erase(it);
    break;
  }
  staged_.push_back({path, tmp});
}

void StagedFiles::publish() {
  std::vector<fs::path> folders;
  {
    DeferredTermination hold;
    while (!staged_.empty()) {
      const Staged s = staged_.front();
      rename_into_place(s.tmp, s.path);  // on failure the rest stay staged and go with the destructor
      staged_.erase(staged_.begin());
      const fs::path folder = s.path.has_parent_path() ? s.path.parent_path() : fs::path(".");
      if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
  }
  for (const auto& folder : folders) sync_path(folder, true);
}

std::vector<fs::path> StagedFiles::paths() const {
  std::vector<fs::path> out;
  for (const auto& s : staged_) out.push_back(s.path);
  return out;
}

}  // namespace karvost::foundation
