/*
 * Creates a uniquely named folder for each TempDir and removes it with its contents, and finds the
 * source root.
 */
#include "temp_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

namespace karvost::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "karvost-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Read after mkdtemp, which replaces the X's in place.
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code, a failed removal does not throw.
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_dir() {
#ifdef KARVOST_SOURCE_DIR
  return KARVOST_SOURCE_DIR;
#else
  if (const char* s = std::getenv("KARVOST_SOURCE_DIR")) return s;
  return std::filesystem::current_path();
#endif
}

}  // namespace karvost::testing
