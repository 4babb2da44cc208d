#include "foundation/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>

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

}  // namespace

fs::path temporary_sibling(const fs::path& path) {
  const std::string name = path.filename().string();
  return path.parent_path() /
         fmt::format(".{}.part-{}-{}", name, static_cast<long long>(::getpid()), next_temporary.fetch_add(1));
}

bool is_temporary_sibling_name(const std::string& file_name) {
  static const std::regex pattern(R"(^\..+\.part-[0-9]+-[0-9]+(\.wal|\.tmp)?$)");
  return std::regex_match(file_name, pattern);
}

void replace_file(const fs::path& given, const std::function<void(const fs::path&)>& write) {
  std::error_code ec;
  // A link is followed: the file it names is replaced, the link stays.
  const fs::path path = fs::is_symlink(given, ec) ? fs::weakly_canonical(given, ec) : given;
  const auto status = fs::status(path, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    // A device, a pipe or a folder is never renamed over: the writer writes
    // into it (a folder makes the writer fail with its own error).
    write(path);
    return;
  }
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  const fs::path tmp = temporary_sibling(path);
  try {
    write(tmp);
    if (!fs::is_regular_file(tmp, ec))
      throw OSError(fmt::format("Failed to write '{}': the writer left no file", path.string()));
    sync_path(tmp, false);
    const bool has_wal = fs::exists(wal_of(tmp), ec);
    if (has_wal) sync_path(wal_of(tmp), false);
    // A log of changes beside the old file belongs to the old file: it must
    // never be replayed onto the new one.
    if (fs::exists(wal_of(path), ec) && !has_wal) fs::remove(wal_of(path), ec);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      throw OSError(fmt::format("Failed to write '{}': {}", path.string(), std::strerror(errno)));
    if (has_wal && ::rename(wal_of(tmp).c_str(), wal_of(path).c_str()) != 0)
      throw OSError(fmt::format("Failed to write '{}': {}", wal_of(path).string(), std::strerror(errno)));
    sync_path(path.has_parent_path() ? path.parent_path() : fs::path("."), true);
  } catch (const OSError& e) {
    cleanup_temporary(tmp);
    // The user knows the file by its final name.
    std::string text = e.what();
    const std::string tmp_text = tmp.string();
    for (auto at = text.find(tmp_text); at != std::string::npos; at = text.find(tmp_text, at + path.string().size()))
      text.replace(at, tmp_text.size(), path.string());
    throw OSError(text);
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

}  // namespace karvost::foundation
