/*
 * Guards one HDF5 file with two locks: a recursive mutex between threads sharing an object, and an
 * flock on a side file between separate openers. Sessions and units take the mutex first and then,
 * where needed, the flock, and give them back when they end. The writer keeps one handle open
 * until close, while a reader opens its handle for the outermost session only. Once closed, new
 * sessions and units throw.
 */
#include "vyx/parsers/container_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::vyx {

namespace {

int open_lock_file(const std::filesystem::path& path, bool create) {
  int fd = create ? ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                  : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A reader that finds no side file gets -1 instead of an error, which lock and unlock treat as
  // nothing to do.
  if (fd < 0 && (create || errno != ENOENT))
    throw OSError(fmt::format("Cannot open the lock file {}: {}", path.string(), std::strerror(errno)));
  return fd;
}

}  // namespace

std::filesystem::path ContainerFile::lock_path(const std::filesystem::path& file) {
  // The suffix goes after the whole name, so run.h5 gets run.h5.lock.
  return std::filesystem::path(file.string() + ".lock");
}

void ContainerFile::lock(bool exclusive) {
  if (lock_fd_ < 0) return;
  while (::flock(lock_fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    throw OSError(fmt::format("Cannot lock {}: {}", lock_path(path_).string(), std::strerror(errno)));
  }
}

void ContainerFile::unlock() noexcept {
  if (lock_fd_ >= 0) ::flock(lock_fd_, LOCK_UN);
}

std::shared_ptr<ContainerFile> ContainerFile::create(const std::filesystem::path& file,
                                                     std::int64_t version, const std::string& name,
                                                     bool swmr) {
  std::shared_ptr<ContainerFile> cf(new ContainerFile());
  cf->path_ = file;
  cf->writable_ = true;
  cf->swmr_ = swmr;
  cf->lock_fd_ = open_lock_file(lock_path(file), true);
  cf->owns_lock_file_ = true;
  // Blocks until every other holder of the side lock has let go, so no locked session sees the
  // file being replaced.
  cf->lock(true);
  try {
    cf->writer_file_ = h5::create_file(file.string(), CONTAINER_ALIGNMENT);
    h5::write_attribute(cf->writer_file_, "version", version);
    h5::write_attribute(cf->writer_file_, "name", name);
    if (swmr) h5::start_swmr_write(cf->writer_file_);
    h5::create_group(cf->writer_file_, "Runs", true);
    h5::flush(cf->writer_file_);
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
  cf->swmr_ = swmr;
  if (writable) {
    cf->lock_fd_ = open_lock_file(lock_path(file), true);
    cf->owns_lock_file_ = true;
    cf->lock(true);
    try {
      cf->writer_file_ = h5::open_file(file.string(), true, swmr, CONTAINER_ALIGNMENT);
    } catch (...) {
      cf->unlock();
      throw;
    }
    cf->unlock();
  } else {
    // The HDF5 file itself is not opened here, so a missing or damaged container shows up only at
    // the first read().
    cf->lock_fd_ = open_lock_file(lock_path(file), false);
  }
  return cf;
}

ContainerFile::~ContainerFile() {
  try {
    close();
  } catch (...) {
    // A failure to close cannot be reported from a destructor; the data of
    // every completed append were flushed when it returned.
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool ContainerFile::is_open() const { return !closed_; }

void ContainerFile::close() {
  std::lock_guard guard(mutex_);
  if (closed_) return;
  // Set before the work, so after a failed close the destructor's call returns at once instead of
  // trying again.
  closed_ = true;
  if (writer_file_) {
    lock(true);
    try {
      writer_file_.close();
    } catch (...) {
      unlock();
      throw;
    }
    unlock();
    if (owns_lock_file_) ::unlink(lock_path(path_).c_str());
  }
}

// ---------------------------------------------------------------------------
// Sessions

ContainerFile::ReadSession::ReadSession(ContainerFile* owner) : owner_(owner) {
  // The mutex stays locked until the session is destroyed, which must happen on the same thread,
  // as a recursive mutex requires.
  owner_->mutex_.lock();
  try {
    if (owner_->closed_) throw RuntimeError("The container file is closed");
    if (owner_->writer_file_) {
      file_ = owner_->writer_file_;
    } else {
      // Nested sessions share one handle: going from depth 0 to 1 locks and opens, from 1 to 2
      // only counts. The count rises after a successful open, so a failed one leaves it at 0.
      if (owner_->read_depth_ == 0) {
        owner_->lock(false);
        try {
          owner_->reader_file_ = h5::open_file(owner_->path_.string(), false, owner_->swmr_);
        } catch (...) {
          owner_->unlock();
          throw;
        }
      }
      ++owner_->read_depth_;
      file_ = owner_->reader_file_;
    }
  } catch (...) {
    owner_->mutex_.unlock();
    throw;
  }
}

ContainerFile::ReadSession::ReadSession(ReadSession&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), file_(other.file_) {}

ContainerFile::ReadSession::~ReadSession() {
  if (!owner_) return;
  if (!owner_->writer_file_) {
    if (--owner_->read_depth_ == 0) {
      // The handle goes before the lock, so this reader has nothing open when a writer gets in.
      owner_->reader_file_.reset();
      owner_->unlock();
    }
  }
  owner_->mutex_.unlock();
}

ContainerFile::ReadSession ContainerFile::read() { return ReadSession(this); }

ContainerFile::WriteUnit::WriteUnit(ContainerFile* owner) : owner_(owner) {
  owner_->mutex_.lock();
  // A constructor that throws gets no destructor call, so the mutex has to be released by hand on
  // each failure.
  if (owner_->closed_ || !owner_->writer_file_) {
    owner_->mutex_.unlock();
    throw RuntimeError("Write mode is not enabled");
  }
  try {
    owner_->lock(true);
  } catch (...) {
    owner_->mutex_.unlock();
    throw;
  }
}

ContainerFile::WriteUnit::WriteUnit(WriteUnit&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)) {}

// Needs a unit that still has its owner; commit and a move both clear it.
hid_t ContainerFile::WriteUnit::file() const noexcept { return owner_->writer_file_; }

void ContainerFile::WriteUnit::commit() {
  if (!owner_) return;
  // Cleared first, so the destructor and a second commit do nothing, even when the flush throws.
  ContainerFile* owner = std::exchange(owner_, nullptr);
  try {
    h5::flush(owner->writer_file_);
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
  try {
    h5::flush(owner_->writer_file_);
  } catch (...) {
    // Leaving a failed unit: readers still only see linked, complete runs.
  }
  owner_->unlock();
  owner_->mutex_.unlock();
}

ContainerFile::WriteUnit ContainerFile::write() { return WriteUnit(this); }

}  // namespace karvost::vyx
