/*
 * Locates the package data from an environment override or, failing that, from folders around the
 * executable; nothing is cached, so each call checks the file system again.
 */
#include "foundation/paths.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::foundation {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

std::filesystem::path data_dir() {
  namespace fs = std::filesystem;
  // An empty value counts as unset, while a non-empty one that is no folder throws instead of
  // falling back to the search.
  if (const char* env = std::getenv("KARVOST_DATA_DIR"); env && *env) {
    if (fs::is_directory(env)) return fs::path(env);
    throw FileNotFoundError(fmt::format("KARVOST_DATA_DIR {} is not a folder", env));
  }
  const fs::path exe = executable_dir();
  for (const fs::path& candidate :
       {exe / "data", exe.parent_path() / "data", exe.parent_path() / "share" / "karvost" / "data"}) {
    if (fs::is_directory(candidate / "consts")) return candidate;
  }
  throw FileNotFoundError(fmt::format("No package data folder found beside {}", exe.string()));
}

}  // namespace karvost::foundation
