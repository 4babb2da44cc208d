#pragma once
// The process environment read at start: the ".env" file of the working
// directory (or the nearest parent folder holding one) and the switch that
// hands flows and tasks to an outside workflow engine.
//
// The values are fixed once per process, on first use (the entry point
// calls load_environment() before any other work). A variable that the
// environment already holds keeps its value over the file's.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::foundation {

// The nearest regular file named ".env" in `start` or one of its parents up
// to the file system root; empty when there is none.
std::filesystem::path find_env_file(const std::filesystem::path& start);

struct EnvEntry {
  std::string name;
  std::string value;
  bool operator==(const EnvEntry&) const = default;
};

// Parses ".env" text: lines "NAME=value" (an "export " prefix allowed),
// blank lines and "#" comments skipped; values unquoted (up to a " #"
// comment, trimmed), in single quotes (literal) or in double quotes
// (escapes \n \t \r \" \\ decoded); quoted values may span lines. "${NAME}"
// and "${NAME:-default}" in unquoted and double-quoted values are replaced
// through `lookup` and then by the entries already parsed. Lines that
// cannot be parsed are skipped and their numbers added to `bad_lines`.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
std::vector<EnvEntry> parse_env_text(std::string_view text, const EnvLookup& lookup = {},
                                     std::vector<int>* bad_lines = nullptr);

// Why a ".env" file is not trusted (owned by another user, or writable by
// group or others); nullopt when it may be loaded. Such a file could set
// variables for every process this program starts.
std::optional<std::string> env_file_distrust_reason(const std::filesystem::path& path);

// Loads a ".env" file into the process environment; variables already set
// keep their values, and names of the dynamic loader (LD_*) are refused.
// Returns the names it set. Unparseable lines log a WARNING.
std::vector<std::string> load_env_file(const std::filesystem::path& path);

// What start-up reads of the environment.
struct EnvironmentValues {
  std::filesystem::path env_file;  // empty when none was found
  bool workflow_engine = false;
};

// Finds the ".env" file from `start` upward, loads it into the process
// environment when trusted (an untrusted file logs a WARNING and is
// skipped), then reads ENABLE_WORKFLOW_ENGINE.
EnvironmentValues read_environment(const std::filesystem::path& start);

// read_environment() from the working directory, loads it when trusted
// and fixes the values below. Runs once per process; later calls do
// nothing.
void load_environment();

// Path of the ".env" file found at start; empty when there was none.
const std::filesystem::path& env_file_path();

// True when ENABLE_WORKFLOW_ENGINE, read after the ".env" file, is "true" in
// any letter case.
bool enable_workflow_engine();

// "true" in any letter case.
bool is_true_text(std::string_view text);

}  // namespace karvost::foundation
