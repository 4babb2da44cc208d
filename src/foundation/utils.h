#pragma once
// Small services shared by the whole system: parquet files of result
// tables, removal of intermediate files that never fails, the memory and
// GPU probes of the progress messages and the banner, and two text helpers.
//
// Related pieces live beside this header: snapshot files in snapshot.h,
// seeding and random draws in random.h, the tensor library's thread-count
// scope in torch/threads.h, YAML files in yaml_json.h, DuckDB in duckdb.h.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/duckdb.h"
#include "foundation/table.h"

namespace karvost::foundation {

// The text with the letters A to Z lower-cased and every other byte as it
// is, whatever the process's locale: file suffixes, option names and codes
// compare the same everywhere, and UTF-8 text passes through unchanged.
std::string to_lower(std::string_view text);

// The integer with a comma between each group of three digits, counted from
// the right, and a leading minus sign when negative: 1234567 gives
// "1,234,567", -1000 gives "-1,000", 999 gives "999".
std::string with_thousands_separators(std::int64_t value);

// A path given as text or as a path value: std::filesystem::path converts
// from both, so every file operation takes one of these.
using PathLike = std::filesystem::path;

// Parquet writer options. "compression" (default "zstd") names the codec:
// one of "zstd", "snappy", "gzip", "lz4", "lz4_raw", "brotli",
// "uncompressed". Further keys become writer options under their upper-case
// name; only these are accepted, each with a checked value:
//   "compression_level"    integer
//   "row_group_size"       positive integer (rows)
//   "row_group_size_bytes" positive integer (bytes)
//   "parquet_version"      "V1" or "V2"
// Anything else is a ValueError, so no option text can change the
// statement that writes the file.
using ParquetOptions = std::map<std::string, std::string>;

// Writes the table as one parquet file, replacing it; creates missing parent
// folders first. DEBUG "Wrote {} rows to {}". A table without columns is a
// ValueError; DuckDB failures are DuckDBError.
void write_parquet(const Table& table, const PathLike& path, const ParquetOptions& options = {});

// One condition of a row filter: column, operator and value. Operators:
// "=", "==", "!=", "<>", "<", "<=", ">", ">="; a NULL value (monostate)
// with "=" or "!=" tests IS NULL / IS NOT NULL. The value is always a bound
// parameter and the column name a quoted identifier.
struct RowFilter {
  std::string column;
  std::string op = "=";
  SqlValue value;
};

// Reads a parquet file into a table in file order: the given columns in the
// given order (all when none), the rows meeting every filter condition.
// DEBUG "Read {} rows from {}". A missing file is FileNotFoundError
// "No such file or directory: '<path>'"; a damaged one DuckDBError.
Table read_parquet(const PathLike& path,
                   const std::optional<std::vector<std::string>>& columns = std::nullopt,
                   const std::vector<RowFilter>& filters = {});

// The column names of a parquet file in file order, read from its schema
// (no rows are read). The errors of read_parquet.
std::vector<std::string> parquet_column_names(const PathLike& path);

// What remove_folder_entries does with a subfolder it selects.
enum class Subfolders { kLeave, kRemove };

struct FolderCleanup {
  std::size_t not_selected = 0;  // entries the selection left alone
  bool folder_removed = false;
};

// Removes the entries of `folder` that `selected` picks (given each entry's
// path), then the folder itself when nothing is left in it (DEBUG "Unlinked
// {}" with the folder). A picked subfolder goes with everything in it under
// Subfolders::kRemove; under kLeave it stays with WARNING "Failed to unlink
// '{}': Is a directory". Never throws: an entry or folder that cannot be
// removed logs WARNING "Failed to unlink '{}': {}" with its path and the
// error, and stays. A folder that does not exist is left alone without a
// message; a link to a folder is not followed (WARNING, "Not a directory").
FolderCleanup remove_folder_entries(const PathLike& folder,
                                    const std::function<bool(const PathLike& entry)>& selected,
                                    Subfolders subfolders) noexcept;

// Deletes every plain file in the folder, then the folder: a subfolder
// stays, and so does the folder (remove_folder_entries with every entry
// selected and Subfolders::kLeave).
void safe_rmdir(const PathLike& folder) noexcept;

// Deletes the file when present. DEBUG "Unlinked {}" with the path, also
// when it was absent. Never throws: a failure logs WARNING "Failed to unlink
// '{}': {}".
void safe_unlink(const PathLike& path) noexcept;

// "RSS: 1523.4MB / USS: 1201.7MB": resident and unique memory of this
// process and all its descendants, in MiB with one decimal. Descendants that
// end or refuse access meanwhile count with what was read of them. "N/A"
// on any other failure.
std::string get_memory_usage() noexcept;

// Number of NVIDIA GPUs through NVML (loaded at run time); 0 when the
// library is missing or any call fails.
int get_nvidia_gpu_count() noexcept;

}  // namespace karvost::foundation
