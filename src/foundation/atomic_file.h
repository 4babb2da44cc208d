#pragma once
// Replacing a result file so that it is never seen half written.
//
// The new content is written under a temporary name in the same folder
// (".<name>.part-<pid>-<n>") and renamed over the final name only once it
// is complete and flushed to disk. A failure at any point (a full disk, a
// crash, an exception of the writer) leaves the previous file whole and no
// partial file under the final name; the temporary file and its side files
// (DuckDB's ".wal") are removed.
//
//   foundation::replace_file(path, [&](const fs::path& tmp) { write_my_table(tmp); });
#include <filesystem>
#include <cstddef>
#include <functional>
#include <string>

namespace karvost::foundation {

// The temporary name next to `path` that replace_file writes first.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// True for a name that replace_file's temporary files carry (".x.part-1-2"),
// so that clean-up can remove the left-overs of an interrupted write.
bool is_temporary_sibling_name(const std::string& file_name);

// Calls `write(tmp)`, which must create the complete file at `tmp`, then
// flushes it and renames it over `path` (parent folders are created). The
// writer's exception passes on after the temporary file is removed; a
// failure of the flush or rename throws OSError naming `path`.
void replace_file(const std::filesystem::path& path, const std::function<void(const std::filesystem::path&)>& write);

// replace_file with a text or bytes written as they are; `mode` is the new
// file's permission bits (before the umask).
void replace_file_with_text(const std::filesystem::path& path, const std::string& text);
void replace_file_with_bytes(const std::filesystem::path& path, const void* data, std::size_t size,
                             unsigned mode = 0644);

}  // namespace karvost::foundation
