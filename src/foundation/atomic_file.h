#pragma once
// Replacing result files so that they are never seen half written, one at
// a time or as a set.
//
// The new content is written under a temporary name in the same folder
// (".<name>.part-<pid>-<n>") and renamed over the final name only once it
// is complete and flushed to disk. A failure at any point (a full disk, a
// crash, an exception of the writer) leaves the previous file whole and no
// partial file under the final name; the temporary file and its side files
// (DuckDB's ".wal" and ".tmp") are removed.
//
//   foundation::replace_file(path, [&](const fs::path& tmp) { write_my_table(tmp); });
//
// A set of files that belong together (the reports of one analysis) is
// written the same way, each under its temporary name, and renamed into
// place only once every one of them is complete:
//
//   foundation::StagedFiles set;
//   set.write(folder / "precursors.csv", write_precursors);
//   set.write(folder / "stats.csv", write_stats);
//   set.publish();  // both in place, or (on any failure before) neither
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace karvost::foundation {

// The temporary name next to `path` that replace_file writes first.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// While an observer lives, every temporary file that replace_file or
// StagedFiles is about to create in this process is first announced to it
// (so that whoever owns the folder can list the file, and remove it when a
// killed process leaves it behind). One observer at a time; a second one
// replaces the first until it goes.
class ScopedCreationObserver {
 public:
  explicit ScopedCreationObserver(std::function<void(const std::filesystem::path&)> observer);
  ~ScopedCreationObserver();
  ScopedCreationObserver(const ScopedCreationObserver&) = delete;
  ScopedCreationObserver& operator=(const ScopedCreationObserver&) = delete;

 private:
  std::function<void(const std::filesystem::path&)> previous_;
};

// Announces to the observer, if one lives, a temporary file that another
// writer is about to create (the build database beside a library file), so
// that it is listed like the temporary files of replace_file.
void announce_temporary_file(const std::filesystem::path& path);

// Calls `write(tmp)`, which must create the complete file at `tmp`, then
// flushes it and renames it over `path` (parent folders are created). The
// writer's exception passes on after the temporary file is removed; a
// failure of the flush or rename throws OSError naming `path`. A writer
// that leaves a database log beside its file ("<tmp>.wal") has not
// finished the file: OSError, the earlier file stays (database writers
// merge their log first, see foundation/duckdb.h). A log beside the earlier
// file belongs to it and goes when the file is replaced.
void replace_file(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);

// replace_file with a text written as it is.
void replace_file_with_text(const std::filesystem::path& path, const std::string& text);
// replace_file with bytes written as they are; `mode` is the new file's
// permission bits (before the umask).
void replace_file_with_bytes(const std::filesystem::path& path, const void* data, std::size_t size,
                             unsigned mode = 0644);

// Files written under temporary names and put in place together.
//
// write() writes and flushes one file under its temporary name, checked as
// replace_file checks it; a failure throws (OSError naming the final path)
// and leaves the other staged files staged. publish() renames every staged
// file over its final name, in the order written, and flushes the folders;
// a terminate signal that arrives meanwhile takes effect only after the
// last rename, so a stopped process leaves the whole set or none of it.
// Files never published (an error, an exception passing, no publish call)
// are removed by the destructor; the earlier files stay as they were.
class StagedFiles {
 public:
  StagedFiles() = default;
  ~StagedFiles();
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;

  // `write(tmp)` must create the complete file at `tmp`. A path written a
  // second time replaces its earlier staged content.
  void write(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);
  // Puts every staged file in place. OSError when a rename fails: the files
  // renamed before it are in place, the rest are removed.
  void publish();

  // The final paths of the staged (not yet published) files, in order.
  std::vector<std::filesystem::path> paths() const;
  bool empty() const { return staged_.empty(); }

 private:
  struct Staged {
    std::filesystem::path path;
    std::filesystem::path tmp;
  };
  std::vector<Staged> staged_;
};

}  // namespace karvost::foundation
