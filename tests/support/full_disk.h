#pragma once
// A small file system that fills up: a tmpfs mounted on a fresh folder
// (mounting needs the right to, as root in a container has; without it the
// test that needs one skips with the reason), and a filler that takes its
// last free byte.
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace karvost::testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when mounted, else why not.
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& path() const { return mount_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return mount_.path() / name; }

  // Writes the file "filler" until the disk is full.
  void fill() const;
  // Fills the disk, then gives back `bytes` (rounded to whole pages) of the
  // filler, so that about that much stays free.
  void leave_free(std::size_t bytes) const;

 private:
  TempDir mount_;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace karvost::testing
