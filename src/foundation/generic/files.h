#pragma once
// Files, paths and programs.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/generic/types.h"

namespace karvost::foundation::generic {

// No executable of that name on the search path.
KARVOST_ERROR_KIND(ProgramNotFoundError, FileNotFoundError)

// Reads a JSON file (UTF-8). FileNotFoundError for a missing file,
// ValueError naming the file for malformed JSON.
nlohmann::ordered_json load_json(const PathLike& path);

struct JsonWriteOptions {
  int indent = 2;
  bool ensure_ascii = true;  // non-ASCII characters as \uXXXX escapes
};
// Writes JSON text (UTF-8), replacing the file. OSError on failure.
void save_json(const nlohmann::ordered_json& data, const PathLike& path, const JsonWriteOptions& options = {});

// The whole text of a file; a path ending in ".gz" is read gzip-compressed.
// FileNotFoundError for a missing file, OSError for unreadable content.
std::string text_from(const PathLike& path);

// A temporary path for the life of the object. Without `filename_only` an
// empty file is created (name: prefix, random part, suffix) in `folder`
// (default: the system's temporary folder); with it only a fresh name is
// made. The path is deleted, when it exists, at the end of the scope.
class TempFile {
 public:
  explicit TempFile(const std::string& suffix = "", const std::string& prefix = "tmp",
                    const std::optional<PathLike>& folder = std::nullopt, bool filename_only = false);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};
[[nodiscard]] inline TempFile temp_file(const std::string& suffix = "", const std::string& prefix = "tmp",
                                        const std::optional<PathLike>& folder = std::nullopt,
                                        bool filename_only = false) {
  return TempFile(suffix, prefix, folder, filename_only);
}

// Deletes a file when it exists (OSError when it cannot).
void remove(const PathLike& path);

// Polls every `interval_secs` until the path exists. With `max_secs` it
// gives up once polls x interval reach it: WARNING "file {} is not ready"
// and false.
bool wait_for_file(const PathLike& path, double interval_secs = 1.0,
                   std::optional<double> max_secs = std::nullopt);

// The path with its last suffix replaced, or the suffix added when it has
// none ("." put in front when missing): replace_ext("a/b.txt", "csv") is
// "a/b.csv".
std::string replace_ext(const PathLike& path, const std::string& ext);
// The last suffix in lower case, with its dot (".gz"), or "".
std::string extname(const PathLike& path);
// The file name without its last suffix.
std::string basename(const PathLike& path);
// Absolute path with symbolic links resolved.
std::string abspath(const PathLike& path);
// Creates a folder with its parents; an existing folder is fine.
void make_dir(const PathLike& path);
// The folder of a path, with forward slashes.
std::string parent_dir(const PathLike& path);
// The folder of the calling source file, with forward slashes.
std::string parent_dir(std::source_location where = std::source_location::current());
// The path of `name` in the first folder holding a regular file of that
// name (default: the working directory), or nullopt.
std::optional<std::string> locate_file(const std::string& name, const std::vector<PathLike>& folders = {});
// The first executable of that name on PATH. ProgramNotFoundError
// "program not found : <name>" when there is none.
std::string which(const std::string& program);

// Lower-case hexadecimal SHA-1 of bytes / of a file's content.
std::string sha1_hex(std::string_view bytes);
std::string file_sha1(const PathLike& path);
// True when the file's SHA-1 equals `sha1` (compared in lower case).
bool check_sha1(const PathLike& path, const std::string& sha1);
// SHA-1 of the mapping's JSON text with sorted keys (the text of
// python_json_text with sort_keys).
std::string hash_dict(const nlohmann::ordered_json& mapping);

// JSON text in the widespread default style: ", " and ": " separators,
// ASCII only (\uXXXX escapes), floats in shortest form with ".0" for whole
// numbers, NaN and Infinity spelled out; keys sorted on request.
std::string python_json_text(const nlohmann::ordered_json& value, bool sort_keys = false);

}  // namespace karvost::foundation::generic
