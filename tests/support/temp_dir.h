#pragma once
// A fresh folder per test, removed at the end. Tests run as parallel
// processes, so every test that writes files uses one of these.
#include <filesystem>
#include <string>

namespace karvost::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The source tree's root.
std::filesystem::path source_dir();

}  // namespace karvost::testing
