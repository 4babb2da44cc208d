/*
 * Guards one HDF5 container with two locks: a recursive mutex between threads of this process and
 * an `flock` on the side file between processes. `create` and `open` set up the path, the flags
 * and the side-lock descriptor, and each session or unit then opens the HDF5 file for itself. Both
 * take the mutex first and the side lock second, hold them for their whole life, and release them
 * in reverse after closing the HDF5 handle. A session or unit must therefore end on the thread
 * that started it.
 */
#include "vyx/container/container_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::vyx {

namespace {

// Returns -1 only when `create` is false and the file does not exist; `lock` and `unlock` then do
// nothing. Other failures throw.
int open_lock_file(const std::filesystem::path& path, bool create) {
  // An `flock` belongs to the open file description, so a descriptor inherited across exec could
  // keep the lock held; O_CLOEXEC prevents that.
  int fd = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (create || errno != ENOENT))
    throw OSError(fmt::format("Cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

}  // namespace

std::filesystem::path ContainerFile::lock_path(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".lock");
}

void ContainerFile::lock(bool exclusive) {
  if (lock_fd_ < 0) return;
  while (::flock(lock_fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    // A signal can interrupt the blocking wait, which is no failure, so the wait starts again.
    if (errno == EINTR) continue;
    throw OSError(fmt::format("Cannot lock {}: {}", lock_path(path_).string(), std::strerror(errno)));
  }
}

void ContainerFile::unlock() noexcept {
  if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

std::shared_ptr<ContainerFile> ContainerFile::create(const std::filesystem::path& file,
                                                     std::int64_t version, const std::string& name) {
  std::shared_ptr<ContainerFile> cf(new ContainerFile());
  cf->path_ = file;
  cf->writable_ = true;
  cf->lock_fd_ = open_lock_file(lock_path(file), true);
  // Set only after the open succeeded: from here on, destroying the object, also after a failure
  // below, removes the side file.
  cf->owns_lock_file_ = true;
  cf->lock(true);
  try {
    auto f = h5::create_file(file.string(), CONTAINER_ALIGNMENT);
    h5::write_attribute(f, "version", version);
    h5::write_attribute(f, "name", name);
    h5::create_group(f, "Runs", true);
    // Closed explicitly while the exclusive lock is held, so a close error reaches the caller and
    // no reader sees an unfinished file.
    f.close();
  } catch (...) {
    cf->unlock();
    throw;
  }
  cf->unlock();
  return cf;
}

std::shared_ptr<ContainerFile> ContainerFile::open(const std::filesystem::path& file, bool writable,
                                                   bool swmr) {
  std::shared_ptr<ContainerFile> cf(new ContainerFile());
  cf->path_ = file;
  cf->writable_ = writable;
  cf->swmr_ = swmr && !writable;
  cf->lock_fd_ = open_lock_file(lock_path(file), writable);
  cf->owns_lock_file_ = writable;
  return cf;
}

ContainerFile::~ContainerFile() {
  try {
    close();
  } catch (...) {
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool ContainerFile::is_open() const { return !closed_; }

// Waits for sessions and units of other threads, since they hold the mutex. The lock descriptor
// stays open until destruction, so a session still running on this thread can release its lock.
void ContainerFile::close() {
  std::lock_guard guard(mutex_);
  if (closed_) return;
  closed_ = true;
  if (owns_lock_file_) ::unlink(lock_path(path_).c_str());
}

// ---------------------------------------------------------------------------
// Sessions

ContainerFile::ReadSession::ReadSession(ContainerFile* owner) : owner_(owner) {
  owner_->mutex_.lock();
  try {
    if (owner_->closed_) throw RuntimeError("The container file is closed");
    // Only the outermost session locks and opens. With two nested sessions the depth goes 0, 1, 2,
    // 1, 0, and the file is closed at the last step.
    if (owner_->read_depth_ == 0) {
      owner_->lock(false);
      try {
        owner_->read_file_ = h5::open_file(owner_->path_.string(), false, owner_->swmr_);
      } catch (...) {
        owner_->unlock();
        throw;
      }
    }
    ++owner_->read_depth_;
    file_ = owner_->read_file_;
  } catch (...) {
    owner_->mutex_.unlock();
    throw;
  }
}

// The source loses its owner, so its destructor does nothing and the depth and the mutex are
// released once.
ContainerFile::ReadSession::ReadSession(ReadSession&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), file_(other.file_) {}

ContainerFile::ReadSession::~ReadSession() {
  if (!owner_) return;
  if (--owner_->read_depth_ == 0) {
    owner_->read_file_.reset();
    owner_->unlock();
  }
  owner_->mutex_.unlock();
}

ContainerFile::ReadSession ContainerFile::read() { return ReadSession(this); }

ContainerFile::WriteUnit::WriteUnit(ContainerFile* owner) : owner_(owner) {
  owner_->mutex_.lock();
  if (owner_->closed_ || !owner_->writable_) {
    owner_->mutex_.unlock();
    throw RuntimeError("Write mode is not enabled");
  }
  // The mutex is already held, so an open session can only be this thread's own. Going on would
  // turn its shared side lock into an exclusive one while its read handle is open.
  if (owner_->read_depth_ > 0) {
    owner_->mutex_.unlock();
    throw RuntimeError("A container write cannot start inside a reading session");
  }
  try {
    owner_->lock(true);
    try {
      file_ = h5::open_file(owner_->path_.string(), true, false, CONTAINER_ALIGNMENT);
    } catch (...) {
      owner_->unlock();
      throw;
    }
  } catch (...) {
    owner_->mutex_.unlock();
    throw;
  }
}

ContainerFile::WriteUnit::WriteUnit(WriteUnit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), file_(std::move(other.file_)) {}

void ContainerFile::WriteUnit::commit() {
  if (!owner_) return;
  // Ownership is given up before closing, so if `close` throws, the destructor does not release
  // the locks a second time. A repeated `commit` returns at once.
  ContainerFile* owner = std::exchange(owner_, nullptr);
  try {
    file_.close();
  } catch (...) {
    owner->unlock();
    owner->mutex_.unlock();
    throw;
  }
  owner->unlock();
  owner->mutex_.unlock();
}

ContainerFile::WriteUnit::~WriteUnit() {
  if (!owner_) return;
  // Leaving a failed unit: closing still writes out what was done, and
  // readers only ever look at complete runs in "Runs".
  file_.reset();
  owner_->unlock();
  owner_->mutex_.unlock();
}

ContainerFile::WriteUnit ContainerFile::write() { return WriteUnit(this); }

}  // namespace karvost::vyx
