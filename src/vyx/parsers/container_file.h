#pragma once
// Access to the container file by one writer and many readers.
//
// The converter appends runs while search processes read the runs appended
// before. HDF5 1.10 does not make the creation of groups and attributes in
// single-writer/multiple-reader mode safe for readers that open the file at
// the same moment: a reader that opens during an append can find a run
// group half written, or read metadata blocks while they change and crash.
// So the file is kept stable by three rules on top of that mode:
//
//  - The writer does its HDF5 work in short units, each ending with a flush,
//    while it holds an exclusive `flock` on the side file "{file}.lock". It
//    parses (fetches the next map) outside any unit, so readers get in
//    between units.
//  - A run is built as an anonymous group and linked into "Runs" under its
//    name only in its last unit, after all its maps are on disk: a reader
//    sees a run complete or not at all.
//  - A reader opens the HDF5 file only for a reading session under a shared
//    lock on the side file, and closes it at the end of the session (so it
//    never keeps metadata cached across a change). Between sessions it holds
//    nothing but its read-only memory map of the file, which the writer never
//    changes where earlier runs lie.
//
// Without a side file (no writer has it open) readers do not lock.
#include <hdf5.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "vyx/parsers/hdf5_handles.h"

namespace karvost::vyx {

// Byte alignment of the objects the writer allocates, so that every array
// of a stored map can be viewed in place through the memory map.
inline constexpr std::size_t CONTAINER_ALIGNMENT = 8;

class ContainerFile {
 public:
  // The side lock file of a container.
  static std::filesystem::path lock_path(const std::filesystem::path& file);

  // Creates the file (replacing an existing one), writes the root
  // attributes `version` and `name`, switches to SWMR write mode when asked
  // and creates "Runs" with tracked creation order.
  static std::shared_ptr<ContainerFile> create(const std::filesystem::path& file,
                                               std::int64_t version, const std::string& name,
                                               bool swmr);
  // Opens an existing file for reading (in SWMR read mode when asked) or
  // for appending.
  static std::shared_ptr<ContainerFile> open(const std::filesystem::path& file, bool writable,
                                             bool swmr);
  ~ContainerFile();
  ContainerFile(const ContainerFile&) = delete;
  ContainerFile& operator=(const ContainerFile&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  bool writable() const noexcept { return writable_; }
  bool swmr() const noexcept { return swmr_; }
  bool is_open() const;

  // A stretch of reading: the HDF5 file open and stable. Readers take the
  // shared side lock and open the file; the writer reads through its own
  // open file. Sessions nest on one thread. RuntimeError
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

  // A unit of writing (writer only): holds the exclusive side lock; `commit`
  // flushes the file and releases the lock. A unit left without commit (an
  // exception) still flushes what it can and releases the lock.
  class WriteUnit {
   public:
    ~WriteUnit();
    WriteUnit(WriteUnit&&) noexcept;
    WriteUnit(const WriteUnit&) = delete;
    WriteUnit& operator=(const WriteUnit&) = delete;
    hid_t file() const noexcept;
    void commit();

   private:
    friend class ContainerFile;
    explicit WriteUnit(ContainerFile* owner);
    ContainerFile* owner_ = nullptr;
  };
  WriteUnit write();

  // Closes the HDF5 file (the writer under its exclusive lock, then removes
  // the side file). Views of memory maps stay valid. Idempotent.
  void close();

 private:
  ContainerFile() = default;
  void lock(bool exclusive);
  void unlock() noexcept;

  std::filesystem::path path_;
  bool writable_ = false;
  bool swmr_ = false;
  bool closed_ = false;
  h5::Handle writer_file_;   // the writer keeps its file open
  int lock_fd_ = -1;         // side lock file, -1 when there is none
  bool owns_lock_file_ = false;

  std::recursive_mutex mutex_;
  int read_depth_ = 0;       // nesting of read sessions
  h5::Handle reader_file_;   // open during a reader's outermost session
};

}  // namespace karvost::vyx
