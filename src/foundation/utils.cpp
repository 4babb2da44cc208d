/*
 * Helpers for text, Parquet files, file removal, memory use and GPU count, independent of each
 * other. The Parquet functions share one in-memory DuckDB database, open a connection per call and
 * report trouble by throwing. Removal, the memory probe and the GPU count are noexcept instead:
 * they log a warning or return a fallback, so they can be called from cleanup and logging code.
 */
#include "foundation/utils.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::foundation {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Text

std::string to_lower(std::string_view text) {
  std::string out(text);
  // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
  // through untouched.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string with_thousands_separators(std::int64_t value) {
  // The magnitude as unsigned, so that the most negative value has one too.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out = value < 0 ? "-" : "";
  // A comma goes before a digit when the digits from there on are a multiple of three: 1234567
  // gets one at i = 1 (6 left) and i = 4 (3 left), giving 1,234,567. The test i > 0 keeps 123456
  // from starting with a comma.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parquet files

namespace {

std::string upper(std::string s) {
  // The parameter is unsigned char because toupper is undefined for negative values other than
  // EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// The whole text must be one int64: "12x" stops before the end, " 12" and "+12" do not parse, and
// a number out of range sets an error code. A minus sign is accepted unless `positive` is set.
bool is_integer_text(const std::string& v, bool positive) {
  std::int64_t x = 0;
  const char* begin = v.data();
  const char* end = v.data() + v.size();
  const auto r = std::from_chars(begin, end, x);
  return !v.empty() && r.ec == std::errc() && r.ptr == end && (!positive || x > 0);
}

// The option list of the COPY statement, from checked options only.
std::string parquet_copy_options(const ParquetOptions& options) {
  static const std::set<std::string> codecs = {"zstd", "snappy", "gzip", "lz4",
                                               "lz4_raw", "brotli", "uncompressed"};
  std::string compression = "zstd";
  std::string extra;
  // Option values enter the SQL text unquoted, so each branch admits only a known word or a whole
  // integer. A new option needs a check of the same strictness.
  for (const auto& [key, value] : options) {
    const std::string k = to_lower(key);
    if (k == "compression") {
      compression = to_lower(value);
      if (!codecs.count(compression))
        throw ValueError(fmt::format("Unsupported parquet compression: {}", value));
    } else if (k == "compression_level") {
      if (!is_integer_text(value, false))
        throw ValueError(fmt::format("Parquet option {} must be an integer, not {}", key, value));
      extra += fmt::format(", {} {}", upper(k), value);
    } else if (k == "row_group_size" || k == "row_group_size_bytes") {
      if (!is_integer_text(value, true))
        throw ValueError(fmt::format("Parquet option {} must be a positive integer, not {}", key, value));
      extra += fmt::format(", {} {}", upper(k), value);
    } else if (k == "parquet_version") {
      const std::string v = upper(value);
      if (v != "V1" && v != "V2")
        throw ValueError(fmt::format("Parquet option {} must be V1 or V2, not {}", key, value));
      extra += fmt::format(", {} {}", upper(k), v);
    } else {
      throw ValueError(fmt::format("Unsupported parquet writer option: {}", key));
    }
  }
  return fmt::format("FORMAT parquet, COMPRESSION {}{}", compression, extra);
}

// One in-memory database per process for parquet work; each operation opens
// its own connection and keeps its rows in a temporary table of that
// connection, so concurrent callers never share state. Never closed: it
// lives until the process ends.
Connection parquet_connection() {
  // Initialisation of a local static runs once even when several threads make the first call
  // together.
  static Database* db = new Database(Database::in_memory());
  return Connection(*db);
}

fs::path absolute_path(const PathLike& path) {
  try {
    // Callers see the project's own error type instead of the standard library's. The path need
    // not exist for this step.
    return fs::absolute(path);
  } catch (const fs::filesystem_error& e) {
    throw OSError(e.what());
  }
}

}  // namespace

void write_parquet(const Table& table, const PathLike& path, const ParquetOptions& options) {
  if (table.num_columns() == 0) throw ValueError("Cannot write a table without columns to parquet");
  // The options are checked before anything touches the disk, so a bad one leaves neither a folder
  // nor a file behind.
  const std::string copy_options = parquet_copy_options(options);
  // An absolute path cannot be read as a URL ("s3://...") by DuckDB.
  const fs::path file = absolute_path(path);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec)
    throw OSError(fmt::format("Cannot create the folder '{}': {}", file.parent_path().string(), ec.message()));

  Connection con = parquet_connection();
  write_table(con, "frame", table, /*create=*/true, /*temporary=*/true);
  // COPY takes no bound parameter for its target: the path is a literal.
  con.query(fmt::format("COPY \"frame\" TO {} ({})", quote_literal(file.string()), copy_options));
  log::debug("Wrote {} rows to {}", table.num_rows(), path.string());
}

Table read_parquet(const PathLike& path, const std::optional<std::vector<std::string>>& columns,
                   const std::vector<RowFilter>& filters) {
  const fs::path file = absolute_path(path);
  std::error_code ec;
  // Checked here so that DuckDB never sees a missing path (it would take one
  // holding '*' or '?' as a pattern for other files).
  if (!fs::is_regular_file(file, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));

  std::string select = "*";
  if (columns) {
    // An empty list would produce a SELECT with nothing between it and FROM.
    if (columns->empty()) throw ValueError("read_parquet needs at least one column when a list is given");
    select.clear();
    for (const auto& c : *columns) select += (select.empty() ? "" : ", ") + quote_identifier(c);
  }
  // Parameters bind by position: the file's placeholder stands in FROM, ahead of those in WHERE,
  // so it comes first and the filter values follow in filter order. Filters a == 1 and b = NULL
  // give WHERE "a" = ? AND "b" IS NULL with the parameters file and 1.
  std::vector<SqlValue> params{file.string()};
  std::string where;
  for (const auto& f : filters) {
    static const std::set<std::string> ops = {"=", "==", "!=", "<>", "<", "<=", ">", ">="};
    // The operator is pasted into the SQL text, so it has to be one of this fixed set.
    if (!ops.count(f.op)) throw ValueError(fmt::format("Unsupported row filter operator: {}", f.op));
    std::string cond;
    // In SQL a comparison with NULL is never true, so equality becomes IS NULL and inequality IS
    // NOT NULL. These conditions bind no parameter; the ordering operators have no such form and
    // are refused.
    if (std::holds_alternative<std::monostate>(f.value)) {
      if (f.op == "=" || f.op == "==")
        cond = quote_identifier(f.column) + " IS NULL";
      else if (f.op == "!=" || f.op == "<>")
        cond = quote_identifier(f.column) + " IS NOT NULL";
      else
        throw ValueError(fmt::format("Row filter operator {} cannot compare with NULL", f.op));
    } else {
      cond = fmt::format("{} {} ?", quote_identifier(f.column), f.op == "==" ? "=" : f.op);
      params.push_back(f.value);
    }
    where += (where.empty() ? " WHERE " : " AND ") + cond;
  }
  Connection con = parquet_connection();
  // Folder names of the form key=value must not turn into columns. The
  // result is streamed into the table chunk by chunk, so that DuckDB holds
  // no materialised copy of it beside ours (the read takes about half the
  // time); the rows keep the file's order.
  // Without a filter the file's row count (from its footer) is the table's:
  // the columns are sized once instead of growing as chunks come. Only a
  // hint, capped so that a footer claiming more rows than it holds cannot
  // make the reader take room it never fills.
  constexpr std::int64_t kMaxRowsHint = std::int64_t{1} << 24;
  // With filters the number of matching rows is not known beforehand, so the hint stays 0.
  std::size_t expected_rows = 0;
  if (filters.empty()) {
    const std::int64_t n =
        con.execute("SELECT num_rows FROM parquet_file_metadata(?)", {file.string()}).scalar_int64();
    // A negative count becomes 0, and one above 16,777,216 is cut to that.
    expected_rows = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, kMaxRowsHint));
  }
  auto stmt = con.prepare(fmt::format("SELECT {} FROM read_parquet(?, hive_partitioning = false){}", select, where));
  stmt.bind_all(params);
  Table out = stmt.execute_streaming().to_table(expected_rows);
  log::debug("Read {} rows from {}", out.num_rows(), path.string());
  return out;
}

std::vector<std::string> parquet_column_names(const PathLike& path) {
  const fs::path file = absolute_path(path);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  Connection con = parquet_connection();
  // LIMIT 0 yields the columns without rows. The options match those of read_parquet, so the names
  // are the ones it would return.
  return con.execute("SELECT * FROM read_parquet(?, hive_partitioning = false) LIMIT 0", {file.string()})
      .to_table()
      .column_names();
}

// ---------------------------------------------------------------------------
// Removal that never fails

FolderCleanup remove_folder_entries(const PathLike& folder, const std::function<bool(const PathLike&)>& selected,
                                    Subfolders subfolders) noexcept {
  FolderCleanup out;
  auto warn = [](const PathLike& path, const std::string& why) {
    log::warning("Failed to unlink '{}': {}", path.string(), why);
  };
  try {
    std::error_code ec;
    // The link itself is examined, not its target: a symbolic link to a folder counts as no
    // directory here, and the target's contents stay untouched.
    const auto st = fs::symlink_status(folder, ec);
    // A folder that does not exist needs no removal, so this returns without a warning.
    if (!fs::exists(st)) return out;
    if (!fs::is_directory(st)) {
      warn(folder, "Not a directory");
      return out;
    }
    // Set as soon as one entry stays for whatever reason; the folder itself is then kept.
    bool left = false;
    // A failed increment sets `ec` and ends the loop; the check after it tells that apart from a
    // normal end.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path entry = it->path();
      if (!selected(entry)) {
        ++out.not_selected;
        left = true;
        continue;
      }
      // Each entry has its own error code, so one that cannot be removed does not stop the loop
      // over the others.
      std::error_code e2;
      // A link to a directory is not a directory here either: the link is removed, never what it
      // points to.
      const bool is_directory = fs::is_directory(fs::symlink_status(entry, e2));
      if (is_directory && subfolders == Subfolders::kLeave) {
        left = true;
        warn(entry, "Is a directory");
        continue;
      }
      bool removed = false;
      if (is_directory) {
        fs::remove_all(entry, e2);
        removed = !e2;
      } else {
        // remove() returns false without an error when the entry is already gone. That counts as
        // not removed, which is why the warning has a fallback text.
        removed = fs::remove(entry, e2) && !e2;
      }
      if (!removed) {
        left = true;
        warn(entry, e2 ? e2.message() : std::string("not removed"));
      }
    }
    if (ec) {
      warn(folder, ec.message());
      return out;
    }
    if (left) return out;
    // remove() takes only an empty directory, so an entry created since the loop makes this fail
    // instead of being deleted along.
    if (!fs::remove(folder, ec) || ec) {
      warn(folder, ec ? ec.message() : std::string("not removed"));
      return out;
    }
    out.folder_removed = true;
    log::debug("Unlinked {}", folder.string());
  } catch (const std::exception& e) {
    // Building or logging the warning can itself throw, and an exception leaving a noexcept
    // function would end the process.
    try {
      warn(folder, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  return out;
}

void safe_rmdir(const PathLike& folder) noexcept {
  // Every file and link is selected, but a subfolder stays with a warning, and then so does the
  // folder.
  remove_folder_entries(folder, [](const PathLike&) { return true; }, Subfolders::kLeave);
}

void safe_unlink(const PathLike& path) noexcept {
  try {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (fs::exists(st)) {
      // As the status does not follow links, a link to a directory passes this test and is removed
      // as a link.
      if (fs::is_directory(st)) {
        log::warning("Failed to unlink '{}': {}", path.string(), "Is a directory");
        return;
      }
      if (!fs::remove(path, ec) || ec) {
        log::warning("Failed to unlink '{}': {}", path.string(),
                     ec ? ec.message() : std::string("not removed"));
        return;
      }
    }
    log::debug("Unlinked {}", path.string());
  } catch (const std::exception& e) {
    try {
      log::warning("Failed to unlink '{}': {}", path.string(), e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Memory probe

namespace {

// Sums in bytes. The flags keep a figure that could not be read apart from a true zero.
struct MemoryRead {
  std::uint64_t rss = 0;
  std::uint64_t uss = 0;
  bool got_rss = false;
  bool got_uss = false;
};

MemoryRead read_memory(long pid) {
  MemoryRead m;
  {
    std::ifstream statm(fmt::format("/proc/{}/statm", pid));
    std::uint64_t size = 0, resident = 0;
    // statm counts in pages, total size first and resident second; the first is read only to reach
    // the second. With 4096-byte pages, 2560 resident pages make 10,485,760 bytes.
    if (statm >> size >> resident) {
      m.rss = resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
      m.got_rss = true;
    }
  }
  // smaps_rollup holds totals for the process and smaps one block per mapping; adding up all
  // matching lines suits both. The second file is tried only when the first gives no figure, so
  // nothing is counted twice.
  for (const char* name : {"smaps_rollup", "smaps"}) {
    std::ifstream smaps(fmt::format("/proc/{}/{}", pid, name));
    if (!smaps) continue;
    std::string line;
    std::uint64_t total = 0;
    bool any = false;
    while (std::getline(smaps, line)) {
      if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0 ||
          line.rfind("Private_Hugetlb:", 0) == 0) {
        std::istringstream s(line.substr(line.find(':') + 1));
        std::uint64_t kb = 0;
        if (s >> kb) {
          // The kernel gives these values in kB of 1024 bytes: a line with 12 kB adds 12288.
          total += kb * 1024;
          any = true;
        }
      }
    }
    if (any) {
      m.uss = total;
      m.got_uss = true;
      break;
    }
  }
  return m;
}

// Parent of every process, from /proc/<pid>/stat.
std::unordered_map<long, std::vector<long>> children_by_parent() {
  std::unordered_map<long, std::vector<long>> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    long pid = 0;
    const auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    // Only names that are entirely a number are processes; entries such as "self" or "meminfo" are
    // skipped.
    if (r.ec != std::errc() || r.ptr != name.data() + name.size()) continue;
    std::ifstream stat(it->path() / "stat");
    std::string text;
    // The process may have ended since the folder was listed.
    if (!std::getline(stat, text)) continue;
    // "pid (command) state ppid ...": the command may hold spaces and ')'.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // Reading resumes after the last ')': "42 (a) b) S 7" leaves " S 7", so the state is S and the
    // parent 7.
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid) out[ppid].push_back(pid);
  }
  return out;
}

}  // namespace

std::string get_memory_usage() noexcept {
  try {
    const long self = static_cast<long>(getpid());
    const MemoryRead own = read_memory(self);
    // Without both figures for this process there is no useful total, while an unreadable
    // descendant further down merely adds nothing.
    if (!own.got_rss || !own.got_uss) return "N/A";
    std::uint64_t rss = own.rss, uss = own.uss;
    const auto children = children_by_parent();
    // Walks all descendants breadth first, starting from this process, whose own figures are
    // already in the sums.
    std::deque<long> todo{self};
    std::set<long> seen{self};
    while (!todo.empty()) {
      const long p = todo.front();
      todo.pop_front();
      const auto it = children.find(p);
      if (it == children.end()) continue;
      for (long c : it->second) {
        // /proc is not read at one instant and process ids are reused, so the parent links could
        // repeat or form a loop; each id is counted once and the walk ends.
        if (!seen.insert(c).second) continue;
        todo.push_back(c);
        const MemoryRead m = read_memory(c);  // a vanished child reads as nothing
        rss += m.got_rss ? m.rss : 0;
        uss += m.got_uss ? m.uss : 0;
      }
    }
    // The printed MB are units of 1,048,576 bytes. RSS counts a shared page in every process that
    // maps it, so its sum can exceed the real memory in use; USS holds private pages only.
    const double mib = 1024.0 * 1024.0;
    return fmt::format("RSS: {:.1f}MB / USS: {:.1f}MB", static_cast<double>(rss) / mib,
                       static_cast<double>(uss) / mib);
  } catch (...) {
    return "N/A";
  }
}

// ---------------------------------------------------------------------------
// GPU count

int get_nvidia_gpu_count() noexcept {
  // The library is loaded at run time, so the program also starts on machines without the NVIDIA
  // driver, where the count is 0.
  void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return 0;
  using InitFn = int (*)();
  using CountFn = int (*)(unsigned int*);
  // dlsym returns untyped pointers, so these signatures must match NVML's C functions. A return
  // value of 0 means success.
  auto init = reinterpret_cast<InitFn>(dlsym(lib, "nvmlInit_v2"));
  auto count = reinterpret_cast<CountFn>(dlsym(lib, "nvmlDeviceGetCount_v2"));
  auto shutdown = reinterpret_cast<InitFn>(dlsym(lib, "nvmlShutdown"));
  int result = 0;
  // All three symbols must be present before init() runs, so that a successful init can be matched
  // by a shutdown.
  if (init && count && shutdown && init() == 0) {
    unsigned int n = 0;
    if (count(&n) == 0) result = static_cast<int>(n);
    // A failed shutdown discards the count as well.
    if (shutdown() != 0) result = 0;
  }
  // The function pointers are invalid from here on, so this follows the last call through them.
  dlclose(lib);
  return result;
}

}  // namespace karvost::foundation
