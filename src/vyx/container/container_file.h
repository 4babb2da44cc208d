#pragma once
// Access to the container file by one writer and many readers.
//
// The converter appends runs while search processes read the runs appended
// before. HDF5 1.10.8 cannot do this in its single-writer/multiple-reader
// mode once groups and attributes are created: a reader that opens the file
// during an append finds run groups half written or reads metadata blocks
// while they change (and crashes), and the writer's flushes after new links
// fail ("slist not empty") or corrupt large groups built unlinked. So the
// file is kept consistent by a side lock instead, and the HDF5 file is open
// only while it is used:
//
//  - The writer does its HDF5 work in short units. A unit takes an
//    exclusive `flock` on the side file "{file}.lock", opens the file for
//    writing, writes (one map, one chunk of maps, or a run's attributes),
//    closes the file, which writes everything out, and releases the lock.
//    Between units the writer parses the next map with the file closed, so
//    readers get in between units.
//  - A run is built in the group "Pending" and moved into "Runs" by its last
//    unit, after all its maps are on disk: a reader sees a run complete or
//    not at all. A run whose append failed stays in "Pending", where no
//    reader looks.
//  - A reader opens the HDF5 file only for a reading session under a shared
//    lock on the side file, and closes it at the end of the session (so it
//    never keeps metadata cached across a change). Between sessions it holds
//    nothing but its read-only memory map of the file, which the writer never
//    changes where earlier runs lie.
//
// Without a side file (no writer has the file) readers do not lock.
#include <hdf5.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vyx/container/hdf5_handles.h"

namespace karvost::vyx {

// Byte alignment of the objects the writer allocates, so that every array
// of a stored map can be viewed in place through the memory map.
inline constexpr std::size_t CONTAINER_ALIGNMENT = 8;

class ContainerFile {
 public:
  // The side lock file of a container.
  static std::filesystem::path lock_path(const std::filesystem::path& file);

  // Creates the file (replacing an existing one) with the root attributes
  // `version` and `name` and the group "Runs" (tracked creation order).
  static std::shared_ptr<ContainerFile> create(const std::filesystem::path& file,
                                               std::int64_t version, const std::string& name);
  // An existing file, for reading (`swmr`: opened in SWMR read mode) or
  // for appending.
  static std::shared_ptr<ContainerFile> open(const std::filesystem::path& file, bool writable,
                                             bool swmr);
  ~ContainerFile();
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool writable() const noexcept { return writable_; }
  bool is_open() const;

  // A stretch of reading: the file open read-only under the shared side
  // lock. Sessions nest on one thread. RuntimeError
  // "The container file is closed" after `close`.
  class ReadSession {
   public:
    ~ReadSession();
    ReadSession(ReadSession&&) noexcept;
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;
    hid_t file() const noexcept { return file_; }

   private:
    friend class ContainerFile;
    explicit ReadSession(ContainerFile* owner);
    ContainerFile* owner_ = nullptr;
    hid_t file_ = H5I_INVALID_HID;
  };
  ReadSession read();

  // A unit of writing (writer only): the exclusive side lock and the file
  // open for writing. `commit` closes the file (writing everything out) and
  // releases the lock; a unit left without commit (an exception) does the
  // same, reporting nothing. Handles of the unit's objects must be closed
  // before `commit`.
  class WriteUnit {
   public:
    ~WriteUnit();
    WriteUnit(WriteUnit&&) noexcept;
    WriteUnit(const WriteUnit&) = delete;
    WriteUnit& operator=(const WriteUnit&) = delete;
    hid_t file() const noexcept { return file_; }
    void commit();

   private:
    friend class ContainerFile;
    explicit WriteUnit(ContainerFile* owner);
    ContainerFile* owner_ = nullptr;
    h5::Handle file_;
  };
  // RuntimeError "Write mode is not enabled" for a file opened for reading.
  WriteUnit write();

  // No further sessions or units; the writer removes the side file. Views
  // of memory maps stay valid. Idempotent.
  void close();

 private:
  ContainerFile() = default;
  void lock(bool exclusive);
  void unlock() noexcept;

  std::filesystem::path path_;
  bool writable_ = false;
  bool swmr_ = false;
  bool closed_ = false;
  int lock_fd_ = -1;  // side lock file, -1 when there is none
  bool owns_lock_file_ = false;

  std::recursive_mutex mutex_;
  int read_depth_ = 0;      // nesting of read sessions
  h5::Handle read_file_;    // open during the outermost read session
};

}  // namespace karvost::vyx
