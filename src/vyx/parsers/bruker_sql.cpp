// The tables of "analysis.tdf": frames, DIA windows, ddaPASEF tables and
// the global metadata.
//
// The database is opened read-only through a "file:" URI with mode=ro, so a
// missing file is an error and never an empty new database. The queries are
// fixed texts; nothing read from a file goes into SQL.
#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "vyx/parsers/bruker_reader.h"

namespace karvost::vyx {

namespace fs = std::filesystem;
using foundation::Column;
using foundation::ColumnData;
using foundation::DType;
using foundation::Table;

namespace {

// "file:" URI of an absolute path: every byte outside the unreserved set
// and "/" is percent-encoded, so "?", "#" and "%" in folder names stay part
// of the path.
std::string file_uri(const fs::path& path) {
  // Bytes are read as unsigned char so that c >> 4 stays within 0 to 15 for non-ASCII names too. A
  // "#", byte 0x23, becomes "%23".
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : fs::absolute(path).lexically_normal().string()) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  // Added after the encoding, so this "?" is the only literal one and SQLite takes it as the start
  // of the parameters.
  return out + "?mode=ro";
}

// Owns one connection. Copying is disabled because two owners would close the same handle twice.
class Database {
 public:
  // The error code overload makes a failed file check return false instead of throwing, so an
  // unreachable path is also reported as a missing file.
  explicit Database(const fs::path& folder) : path_(folder / ANALYSIS_TDF) {
    std::error_code ec;
    if (!fs::is_regular_file(path_, ec))
      throw FileNotFoundError(fmt::format("Cannot open {}: no such file", path_.string()));
    int rc = sqlite3_open_v2(file_uri(path_).c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             nullptr);
    // SQLite usually hands out a connection even when opening fails, and the destructor does not
    // run for a constructor that throws, so it is closed here. The message is copied first because
    // its text belongs to that connection.
    if (rc != SQLITE_OK) {
      std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      sqlite3_close(db_);
      db_ = nullptr;
      throw OSError(fmt::format("Cannot open {}: {}", path_.string(), message));
    }
  }
  // Statements have to be gone by now: sqlite3_close refuses to close a connection that still has
  // unfinalized ones.
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  sqlite3* get() const noexcept { return db_; }
  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
  sqlite3* db_ = nullptr;
};

// Owns one prepared query and finalizes it when it goes out of scope. It keeps only a reference to
// the Database, which must outlive it.
class Statement {
 public:
  Statement(const Database& db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK)
      throw ValueError(fmt::format("{}: {}", db.path().string(), sqlite3_errmsg(db.get())));
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // True while there is a row.
  bool step() {
    // An error in the middle of a table throws instead of looking like the end of the rows, so a
    // caller cannot take a partial read for a whole table.
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw ValueError(fmt::format("{}: {}", db_.path().string(), sqlite3_errmsg(db_.get())));
  }
  sqlite3_stmt* get() const noexcept { return stmt_; }

 private:
  const Database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite value, kept until the column's type is known.
struct Cell {
  // Says which of the three fields below is meaningful; readers must check it first.
  enum Kind : std::uint8_t { Null, Int, Float, Text } kind = Null;
  std::int64_t i = 0;
  double d = 0.0;
  std::string s;
};

// Stored by column: columns[c] belongs to names[c], and all columns have the same length. Code
// that adds or removes a column must change both vectors.
struct RawTable {
  std::vector<std::string> names;
  std::vector<std::vector<Cell>> columns;
  std::size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
  std::ptrdiff_t find(std::string_view name) const {
    // The match is exact, including case, and the first of several equal names wins. Callers must
    // test for -1 before casting the result to an index.
    for (std::size_t c = 0; c < names.size(); ++c)
      if (names[c] == name) return static_cast<std::ptrdiff_t>(c);
    return -1;
  }
};

// The whole table, all columns, in the order SQLite returns them. The table
// names are constants of this file.
RawTable read_raw(const Database& db, const char* table) {
  Statement stmt(db, fmt::format("SELECT * FROM \"{}\"", table));
  RawTable raw;
  int n = sqlite3_column_count(stmt.get());
  for (int c = 0; c < n; ++c) raw.names.emplace_back(sqlite3_column_name(stmt.get(), c));
  raw.columns.resize(static_cast<std::size_t>(n));
  while (stmt.step()) {
    for (int c = 0; c < n; ++c) {
      Cell cell;
      // SQLite types each value, not each column, so one column can mix kinds. to_column settles
      // on a common type later.
      switch (sqlite3_column_type(stmt.get(), c)) {
        case SQLITE_INTEGER:
          cell.kind = Cell::Int;
          cell.i = sqlite3_column_int64(stmt.get(), c);
          break;
        case SQLITE_FLOAT:
          cell.kind = Cell::Float;
          cell.d = sqlite3_column_double(stmt.get(), c);
          break;
        // The cell is Null by default and is still pushed, which keeps the columns equally long.
        case SQLITE_NULL:
          break;
        default: {  // text, and blobs read as text
          cell.kind = Cell::Text;
          const auto* text = sqlite3_column_text(stmt.get(), c);
          // Assigned as a C string, so a blob containing a zero byte is cut there.
          cell.s = text ? reinterpret_cast<const char*>(text) : "";
        }
      }
      raw.columns[static_cast<std::size_t>(c)].push_back(std::move(cell));
    }
  }
  return raw;
}

// Text that is a number becomes that number.
Cell numeric(const Cell& cell) {
  // Both parses must use up the whole trimmed text: "12" becomes Int, "12.5" stops the integer
  // parse at the dot and becomes Float, and "12ab" stays text. A lone "+" stays text too, since
  // from_chars takes no plus sign.
  if (cell.kind != Cell::Text) return cell;
  std::string_view v = cell.s;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  // Blank text remains text and so makes its whole column a text column.
  if (v.empty()) return cell;
  Cell out;
  auto [pi, ei] = std::from_chars(v.data(), v.data() + v.size(), out.i);
  if (ei == std::errc() && pi == v.data() + v.size()) {
    out.kind = Cell::Int;
    return out;
  }
  // Also catches integers too large for 64 bits, which become approximate floats. The failed
  // integer parse may have left a value in out.i, but kind Float directs readers to d.
  auto [pd, ed] = std::from_chars(v.data(), v.data() + v.size(), out.d);
  if (ed == std::errc() && pd == v.data() + v.size()) {
    out.kind = Cell::Float;
    return out;
  }
  return cell;
}

// NULL becomes an empty string, so a text column no longer tells it from empty text.
std::string cell_text(const Cell& c) {
  switch (c.kind) {
    case Cell::Int: return std::to_string(c.i);
    case Cell::Float: return fmt::format("{}", c.d);
    case Cell::Text: return c.s;
    default: return "";
  }
}

// Integers -> Int64; numbers with NULLs or fractions -> Float64 (NULL as
// NaN); anything with non-numeric text -> Text.
Column to_column(const std::vector<Cell>& cells) {
  // The flags are gathered over all rows before a type is chosen. The cells 1, NULL, 3 give
  // Float64 with a NaN in the middle, the texts "1", "2" give Int64, and a column without rows
  // sets no flag and becomes Int64.
  bool any_text = false, any_float = false;
  std::vector<Cell> values;
  values.reserve(cells.size());
  for (const auto& c : cells) {
    values.push_back(numeric(c));
    any_text |= values.back().kind == Cell::Text;
    any_float |= values.back().kind == Cell::Float || values.back().kind == Cell::Null;
  }
  // Tested first because a single non-numeric text decides the type of the column.
  if (any_text) {
    std::vector<std::string> out;
    out.reserve(cells.size());
    // Uses the original cells, not the parsed ones, so a text such as "007" keeps its zeros beside
    // real text.
    for (const auto& c : cells) out.push_back(cell_text(c));
    return Column(ColumnData(std::move(out)));
  }
  if (any_float) {
    std::vector<double> out;
    out.reserve(values.size());
    for (const auto& c : values)
      out.push_back(c.kind == Cell::Int     ? static_cast<double>(c.i)
                    : c.kind == Cell::Float ? c.d
                                            : std::numeric_limits<double>::quiet_NaN());
    return Column(ColumnData(std::move(out)));
  }
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  // With both flags clear, each value is an Int, so i can be read without checking the kind.
  for (const auto& c : values) out.push_back(c.i);
  return Column(ColumnData(std::move(out)));
}

// Each column gets its type on its own, from its own cells.
Table to_table(const RawTable& raw) {
  Table t;
  for (std::size_t c = 0; c < raw.names.size(); ++c) t.add_column(raw.names[c], to_column(raw.columns[c]));
  return t;
}

// An integer key cell (WindowGroup); ValueError otherwise.
std::int64_t key_of(const Cell& raw_cell, const char* table, std::size_t row) {
  // Brings 2, 2.0 and "2" to the same key, so the two DIA tables match even if they store the
  // group differently. NULL is refused.
  Cell c = numeric(raw_cell);
  if (c.kind == Cell::Int) return c.i;
  if (c.kind == Cell::Float && std::isfinite(c.d) && c.d == std::floor(c.d)) return static_cast<std::int64_t>(c.d);
  throw ValueError(fmt::format("{} row {}: WindowGroup '{}' is not an integer", table, row, cell_text(raw_cell)));
}

// Reads the raw cells, so it must run before the Frames table is converted. A type stored as text
// or as a float still matches.
bool any_msms_type(const RawTable& frames, std::int64_t type) {
  auto c = frames.find("MsMsType");
  if (c < 0) throw ValueError("Frames has no column MsMsType");
  for (const auto& cell : frames.columns[static_cast<std::size_t>(c)]) {
    Cell v = numeric(cell);
    if ((v.kind == Cell::Int && v.i == type) || (v.kind == Cell::Float && v.d == static_cast<double>(type)))
      return true;
  }
  return false;
}

// DiaFrameMsMsInfo left-joined with DiaFrameMsMsWindows on WindowGroup.
Table dia_fragment_table(const Database& db) {
  RawTable info = read_raw(db, "DiaFrameMsMsInfo");
  RawTable windows = read_raw(db, "DiaFrameMsMsWindows");
  auto info_key = info.find("WindowGroup");
  auto window_key = windows.find("WindowGroup");
  if (info_key < 0) throw ValueError("DiaFrameMsMsInfo has no column WindowGroup");
  if (window_key < 0) throw ValueError("DiaFrameMsMsWindows has no column WindowGroup");

  // The row lists are filled in table order, so a group's windows keep that order although the map
  // itself has none.
  std::unordered_map<std::int64_t, std::vector<std::size_t>> rows_of_group;
  const auto& wkeys = windows.columns[static_cast<std::size_t>(window_key)];
  for (std::size_t r = 0; r < wkeys.size(); ++r)
    rows_of_group[key_of(wkeys[r], "DiaFrameMsMsWindows", r)].push_back(r);

  RawTable joined;
  // The group number doubles as the precursor index that the quadrupole layout later reads under
  // this name.
  for (std::size_t c = 0; c < info.names.size(); ++c)
    joined.names.push_back(static_cast<std::ptrdiff_t>(c) == info_key ? "Precursor" : info.names[c]);
  std::vector<std::size_t> window_columns;
  for (std::size_t c = 0; c < windows.names.size(); ++c)
    if (static_cast<std::ptrdiff_t>(c) != window_key) {
      // Remembers where each copied window column came from, since leaving out the key shifts the
      // positions after it.
      window_columns.push_back(c);
      joined.names.push_back(windows.names[c]);
    }
  joined.columns.resize(joined.names.size());

  // Needed only for the error message, so a missing Frame column is not an error here.
  auto frame_col = info.find("Frame");
  const auto& ikeys = info.columns[static_cast<std::size_t>(info_key)];
  for (std::size_t r = 0; r < ikeys.size(); ++r) {
    std::int64_t group = key_of(ikeys[r], "DiaFrameMsMsInfo", r);
    auto it = rows_of_group.find(group);
    if (it == rows_of_group.end())
      throw ValueError(fmt::format(
          "Window group {} of frame {} has no windows in DiaFrameMsMsWindows", group,
          frame_col >= 0 ? cell_text(info.columns[static_cast<std::size_t>(frame_col)][r]) : "?"));
    for (std::size_t w : it->second) {
      // Info cells fill the first columns and window cells follow from info.names.size() on, the
      // same order in which the names were joined.
      for (std::size_t c = 0; c < info.names.size(); ++c) joined.columns[c].push_back(info.columns[c][r]);
      for (std::size_t k = 0; k < window_columns.size(); ++k)
        joined.columns[info.names.size() + k].push_back(windows.columns[window_columns[k]][w]);
    }
  }
  return to_table(joined);
}

// The row describes an empty window, scans 0 to 0 of frame 0. parse_quad_indptr accepts it and
// puts all pushes of the run into one unisolated segment after it.
Table no_pasef_fragment_table() {
  Table t;
  for (const char* name : {"Frame", "ScanNumBegin", "ScanNumEnd", "IsolationWidth", "IsolationMz", "Precursor"})
    t.add_column(name, std::vector<std::int64_t>{0});
  return t;
}

}  // namespace

// Numbers are stored as text and NULL as an empty string. If a key occurs twice, the later row
// wins.
BrukerMetaData read_bruker_meta_data(const fs::path& folder) {
  log::debug("Reading meta data for {}", folder.string());
  Database db(folder);
  RawTable raw = read_raw(db, "GlobalMetaData");
  auto key = raw.find("Key");
  auto value = raw.find("Value");
  if (key < 0 || value < 0) throw ValueError("GlobalMetaData needs the columns Key and Value");
  BrukerMetaData meta;
  for (std::size_t r = 0; r < raw.rows(); ++r)
    meta[cell_text(raw.columns[static_cast<std::size_t>(key)][r])] =
        cell_text(raw.columns[static_cast<std::size_t>(value)][r]);
  return meta;
}

// The order of steps matters. The mode is taken from the raw frames, the zeroth frame is added
// while Polarity is still among the columns so that both grow alike, and only then is Polarity
// split off and the rest converted.
BrukerSql read_bruker_sql(const fs::path& folder, bool add_zeroth_frame, bool drop_polarity,
                          bool convert_polarity_to_int) {
  log::debug("Reading frame data for {}", folder.string());
  Database db(folder);
  RawTable frames = read_raw(db, "Frames");
  // Also guards the zeroth frame below, which copies the first cell of each column.
  if (frames.rows() == 0) throw ValueError(fmt::format("{} holds no frames", db.path().string()));

  BrukerSql out;
  // Type 9 is tested before type 8, so a run that has both counts as diaPASEF.
  if (any_msms_type(frames, 9)) {
    out.acquisition_mode = "diaPASEF";
    out.fragment_frames = dia_fragment_table(db);
  } else if (any_msms_type(frames, 8)) {
    out.acquisition_mode = "ddaPASEF";
    out.fragment_frames = to_table(read_raw(db, "PasefFrameMsMsInfo"));
    out.precursors = to_table(read_raw(db, "Precursors"));
  } else {
    out.acquisition_mode = "noPASEF";
    out.fragment_frames = no_pasef_fragment_table();
  }

  if (add_zeroth_frame) {
    for (std::size_t c = 0; c < frames.names.size(); ++c) {
      auto& column = frames.columns[c];
      // A copy, because the insertion below moves the column's cells. Fields not reset, such as
      // NumScans, keep the first real frame's value, so the placeholder has the same scan count as
      // that frame.
      Cell first = column.front();
      const std::string& name = frames.names[c];
      // Zero for NumPeaks makes the frame empty, and zero for MsMsType makes it look like MS1,
      // which is why ms1_frames skips row 0.
      if (name == "Id" || name == "Time" || name == "MaxIntensity" || name == "SummedIntensities" ||
          name == "NumPeaks" || name == "MsMsType")
        first = Cell{Cell::Int, 0, 0.0, {}};
      column.insert(column.begin(), std::move(first));
    }
  }

  std::optional<std::vector<Cell>> polarity;
  if (auto p = frames.find("Polarity"); p >= 0) {
    // Moved out before the conversion, then erased from both columns and names so that later
    // columns stay under their own names.
    polarity = std::move(frames.columns[static_cast<std::size_t>(p)]);
    frames.columns.erase(frames.columns.begin() + p);
    frames.names.erase(frames.names.begin() + p);
  }
  out.frames = to_table(frames);
  if (!drop_polarity && polarity) {
    if (convert_polarity_to_int) {
      std::vector<std::int32_t> sign;
      // Only the exact text "+" counts as positive; NULL and any other value become -1.
      for (const auto& c : *polarity) sign.push_back(c.kind == Cell::Text && c.s == "+" ? 1 : -1);
      out.frames.add_column("Polarity", std::move(sign));
    } else {
      std::vector<std::string> text;
      for (const auto& c : *polarity) text.push_back(cell_text(c));
      out.frames.add_column("Polarity", std::move(text));
    }
  }
  return out;
}

// Widens or checks by stored type. Float64 has to be accepted because to_column picks it for an
// integer column with a single NULL; the NULL row itself is then refused as NaN.
std::vector<std::int64_t> bruker_int_column(const Table& table, std::string_view name,
                                            std::string_view table_name) {
  if (!table.has_column(name)) throw ValueError(fmt::format("{} has no column {}", table_name, name));
  const Column& column = table.column(name);
  std::vector<std::int64_t> out;
  switch (column.dtype()) {
    case DType::Int64: {
      auto v = column.values<std::int64_t>();
      out.assign(v.begin(), v.end());
      break;
    }
    case DType::Int32: {
      auto v = column.values<std::int32_t>();
      out.assign(v.begin(), v.end());
      break;
    }
    case DType::Float64: {
      auto v = column.values<double>();
      out.reserve(v.size());
      for (std::size_t r = 0; r < v.size(); ++r) {
        // The bound lies just below 2^53, about 9.007e15, up to which a double holds each integer
        // exactly. It also keeps the cast to 64 bits in range.
        if (!std::isfinite(v[r]) || v[r] != std::floor(v[r]) || std::fabs(v[r]) > 9.0e15)
          throw ValueError(fmt::format("{} row {}: {} is {}, not an integer", table_name, r, name, v[r]));
        out.push_back(static_cast<std::int64_t>(v[r]));
      }
      break;
    }
    default:
      throw ValueError(fmt::format("{}: column {} is not numeric", table_name, name));
  }
  return out;
}

// Unlike the integer version it makes no check per value, so a NULL passes through as NaN and
// reaches whatever the caller computes. Integers beyond 2^53 may be rounded.
std::vector<double> bruker_float_column(const Table& table, std::string_view name,
                                        std::string_view table_name) {
  if (!table.has_column(name)) throw ValueError(fmt::format("{} has no column {}", table_name, name));
  const Column& column = table.column(name);
  std::vector<double> out;
  switch (column.dtype()) {
    case DType::Int64:
      for (auto x : column.values<std::int64_t>()) out.push_back(static_cast<double>(x));
      break;
    case DType::Int32:
      for (auto x : column.values<std::int32_t>()) out.push_back(static_cast<double>(x));
      break;
    case DType::Float64: {
      auto v = column.values<double>();
      out.assign(v.begin(), v.end());
      break;
    }
    default:
      throw ValueError(fmt::format("{}: column {} is not numeric", table_name, name));
  }
  return out;
}

}  // namespace karvost::vyx
