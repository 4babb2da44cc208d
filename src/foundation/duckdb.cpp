/*
 * Wraps the DuckDB C API in owning C++ types and moves data between DuckDB vectors and the
 * project's column tables. A Database shares one handle among its copies, a Connection keeps such
 * a copy, and queries or prepared statements yield a Result whose chunks are decoded by one
 * ColumnReader per column. In the other direction, an Appender fills data chunks from a Table,
 * batch by batch. Failures of the C API become exceptions, and the error text is copied before the
 * C object that owns it is destroyed. The last functions merge a database's write-ahead log before
 * the file is published.
 */
#include "foundation/duckdb.h"

#include <duckdb.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/table_internal.h"

namespace karvost::foundation {

using table_internal::is_list_data_v;
using table_internal::missing_value;

// Doubles embedded quotes, so a"b becomes "a""b". NUL is refused because the SQL text is later
// passed as a C string, which would end at that character.
std::string quote_identifier(std::string_view name) {
  if (name.find('\0') != std::string_view::npos)
    throw ValueError("An SQL identifier cannot hold a NUL character");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Same scheme with single quotes: it's becomes 'it''s'. A backslash needs no treatment, since a
// plain SQL literal gives it no special meaning.
std::string quote_literal(std::string_view text) {
  if (text.find('\0') != std::string_view::npos)
    throw ValueError("An SQL string literal cannot hold a NUL character");
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---------------------------------------------------------------------------
// Errors

namespace {

// DuckDB appends the stack trace of its own code to the text of a fatal or
// internal error. The trace helps whoever debugs DuckDB, so it goes to the
// log; the error keeps the message a user can act on ("Could not write
// file ...: No space left on device").
[[noreturn]] void throw_duckdb_error(std::string text) {
  // Without the marker the text is thrown unchanged and nothing is logged here. With it, the text
  // is cut at the marker and the white space left at its end is trimmed.
  const auto at = text.find("Stack Trace:");
  if (at != std::string::npos) {
    std::string trace = text.substr(at);
    text.erase(at);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    log::error("DuckDB failed with: {}\n{}", text, trace);
  }
  throw DuckDBError(text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Database

namespace {

// Options set on every database we create: no extension is ever fetched or
// loaded behind our back (a path such as "s3://..." must not pull code).
duckdb_config make_config(const DatabaseOptions& options) {
  // The caller owns the returned configuration and has to destroy it once the database is open.
  duckdb_config config = nullptr;
  if (duckdb_create_config(&config) != DuckDBSuccess) throw_duckdb_error("Cannot create a DuckDB configuration");
  auto set = [&](const char* name, const std::string& value) {
    // The configuration is released before throwing, because no owning object holds it at this
    // point.
    if (duckdb_set_config(config, name, value.c_str()) != DuckDBSuccess) {
      duckdb_destroy_config(&config);
      throw_duckdb_error(fmt::format("DuckDB refused the option {}={}", name, value));
    }
  };
  set("autoinstall_known_extensions", "false");
  set("autoload_known_extensions", "false");
  if (options.read_only) set("access_mode", "READ_ONLY");
  // A thread count of zero or less sets no option, which leaves the choice to DuckDB.
  if (options.threads > 0) set("threads", std::to_string(options.threads));
  return config;
}

// Copies the message and frees the C string, so the caller must not use `err` afterwards. The
// fallback is used when DuckDB gave no message.
std::string take_error(char* err, std::string_view fallback) {
  std::string msg = err ? err : std::string(fallback);
  if (err) duckdb_free(err);
  return msg;
}

// One cache per process; never destroyed, so that databases closed during
// static destruction still find it.
duckdb_instance_cache instance_cache() {
  // A function-local static is created on first use, and the language guarantees that concurrent
  // first calls create it once.
  static duckdb_instance_cache cache = duckdb_create_instance_cache();
  return cache;
}

}  // namespace

// Closes the database when the last shared owner goes away. Copies of a Database and the
// connections made from it count as owners, so the file can stay open longer than the object that
// opened it.
struct Database::Handle {
  duckdb_database db = nullptr;
  ~Handle() {
    if (db) duckdb_close(&db);
  }
};

Database Database::in_memory(const DatabaseOptions& options) {
  auto h = std::make_shared<Handle>();
  duckdb_config config = make_config(options);
  char* err = nullptr;
  // A null path asks DuckDB for a database in memory. It bypasses the instance cache, so every
  // call creates a separate database.
  const auto state = duckdb_open_ext(nullptr, &h->db, config, &err);
  duckdb_destroy_config(&config);
  if (state != DuckDBSuccess) {
    // Cleared so that the destructor of Handle does not close a database that was not opened.
    h->db = nullptr;
    throw_duckdb_error(take_error(err, "Cannot open an in-memory DuckDB database"));
  }
  return Database(std::move(h));
}

Database Database::open(const std::filesystem::path& path, const DatabaseOptions& options) {
  // A relative path is resolved against the current directory before it serves as the cache key.
  const std::string file = std::filesystem::absolute(path).string();
  auto h = std::make_shared<Handle>();
  duckdb_config config = make_config(options);
  char* err = nullptr;
  // Opening a file that this process already has open returns the existing instance through the
  // cache. A second independent instance on the same file would conflict with the first.
  const auto state = duckdb_get_or_create_from_cache(instance_cache(), file.c_str(), &h->db, config, &err);
  duckdb_destroy_config(&config);
  if (state != DuckDBSuccess) {
    h->db = nullptr;
    throw_duckdb_error(take_error(err, fmt::format("Cannot open the database {}", file)));
  }
  return Database(std::move(h));
}

_duckdb_database* Database::handle() const { return h_->db; }

// ---------------------------------------------------------------------------
// Result

struct Result::Impl {
  duckdb_result res{};
  // Rows fetched past the last fetch_table request, served first next time.
  std::optional<Table> leftover;
  bool exhausted = false;
  // Runs for failed queries as well, since their result holds the error text. The callers copy
  // that text into a string before the stack unwinds to this point.
  ~Impl() { duckdb_destroy_result(&res); }
};

Result::Result(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Result::~Result() = default;
Result::Result(Result&&) noexcept = default;
Result& Result::operator=(Result&&) noexcept = default;

std::size_t Result::column_count() const { return duckdb_column_count(&impl_->res); }

std::string Result::column_name(std::size_t index) const {
  const char* n = duckdb_column_name(&impl_->res, index);
  if (!n) throw IndexError(fmt::format("No result column {}", index));
  return n;
}

std::size_t Result::rows_changed() const { return duckdb_rows_changed(&impl_->res); }

namespace {

// Reads one DuckDB vector of a scalar type into our storage.
template <typename T>
void read_scalars(duckdb_type src, const void* data, const std::uint64_t* mask, std::size_t begin,
                  std::size_t count, std::vector<T>& out, std::vector<std::uint8_t>* validity,
                  bool& had_null, const std::string& column) {
  // DuckDB keeps validity as 64-bit words with one bit per row, where 1 means present. Row 70 is
  // bit 6 of word 1. A null mask means that every row is present.
  auto valid = [&](std::size_t i) { return !mask || ((mask[i / 64] >> (i % 64)) & 1); };
  // The storage grows once per vector and is written in place (a push per
  // value is most of the time of reading a large table).
  // `validity` holds a flag per value read, or nothing while every value
  // so far was present.
  auto loop = [&](auto convert) {
    const std::size_t first = out.size();
    out.resize(first + count);
    T* dst = out.data() + first;
    // Once flags exist, each later vector has to extend them, even when it has no missing value.
    // Otherwise the flags would fall out of step with the values.
    if (validity && !validity->empty()) validity->resize(first + count, 1);
    if (!mask) {
      for (std::size_t k = 0; k < count; ++k) dst[k] = convert(begin + k);
      return;
    }
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = begin + k;
      if (valid(i)) {
        dst[k] = convert(i);
      } else {
        had_null = true;
        dst[k] = missing_value<T>();
        if (validity) {
          // The first missing value creates the flags for everything read so far. If 2048 values
          // were read before and the value at k = 3 is missing, the flags grow to 2048 + count
          // ones and position 2051 is set to 0.
          if (validity->empty()) validity->resize(first + count, 1);
          (*validity)[first + k] = 0;
        }
      }
    }
  };
  auto numeric = [&](auto* typed) {
    loop([&](std::size_t i) {
      using S = std::remove_const_t<std::remove_pointer_t<decltype(typed)>>;
      if constexpr (std::is_same_v<T, std::string>) {
        return std::string();  // not reached: the types are checked up front
      } else {
        if constexpr (std::is_same_v<S, std::uint64_t>) {
          // UBIGINT columns are stored as int64, so a larger value is reported here instead of
          // turning negative in the cast.
          if (typed[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw ValueError(fmt::format("Value {} of column '{}' is beyond the int64 range",
                                         typed[i], column));
        }
        return static_cast<T>(typed[i]);
      }
    });
  };
  switch (src) {
    case DUCKDB_TYPE_BOOLEAN: return numeric(static_cast<const bool*>(data));
    case DUCKDB_TYPE_TINYINT: return numeric(static_cast<const std::int8_t*>(data));
    case DUCKDB_TYPE_SMALLINT: return numeric(static_cast<const std::int16_t*>(data));
    case DUCKDB_TYPE_INTEGER: return numeric(static_cast<const std::int32_t*>(data));
    case DUCKDB_TYPE_BIGINT: return numeric(static_cast<const std::int64_t*>(data));
    case DUCKDB_TYPE_UTINYINT: return numeric(static_cast<const std::uint8_t*>(data));
    case DUCKDB_TYPE_USMALLINT: return numeric(static_cast<const std::uint16_t*>(data));
    case DUCKDB_TYPE_UINTEGER: return numeric(static_cast<const std::uint32_t*>(data));
    case DUCKDB_TYPE_UBIGINT: return numeric(static_cast<const std::uint64_t*>(data));
    case DUCKDB_TYPE_FLOAT: return numeric(static_cast<const float*>(data));
    case DUCKDB_TYPE_DOUBLE: return numeric(static_cast<const double*>(data));
    case DUCKDB_TYPE_VARCHAR:
      if constexpr (std::is_same_v<T, std::string>) {
        auto* strings = static_cast<duckdb_string_t*>(const_cast<void*>(data));
        return loop([&](std::size_t i) {
          // The address of the array element is passed because DuckDB stores short strings inside
          // the struct itself; a pointer into a temporary copy would dangle. Using the explicit
          // length keeps embedded NUL characters.
          return std::string(duckdb_string_t_data(&strings[i]), duckdb_string_t_length(strings[i]));
        });
      }
      break;
    default: break;
  }
  // Reached when the source type has no branch for T. make_readers settles the column types
  // beforehand, so this guards against the two falling out of step.
  throw TypeError(fmt::format("Unsupported DuckDB column type in column '{}'", column));
}

// Reads one vector of an ENUM type as its label texts.
void read_enum(duckdb_type internal, const void* data, const std::uint64_t* mask, std::size_t begin,
               std::size_t count, const std::vector<std::string>& labels, std::vector<std::string>& out,
               std::vector<std::uint8_t>* validity, bool& had_null) {
  // `validity` as in read_scalars: a flag per value, or nothing while every
  // value so far was present.
  for (std::size_t i = begin; i < begin + count; ++i) {
    if (mask && !((mask[i / 64] >> (i % 64)) & 1)) {
      had_null = true;
      // Fills in the flags of the earlier values before the missing one is added. With three
      // values read so far, the flags become 1, 1, 1 and then 0.
      if (validity && validity->empty()) validity->resize(out.size(), 1);
      out.emplace_back();
      if (validity) validity->push_back(0);
      continue;
    }
    std::size_t code = 0;
    // DuckDB picks the width of the codes from the number of labels, so the stored integers have
    // to be read with that width.
    switch (internal) {
      case DUCKDB_TYPE_UTINYINT: code = static_cast<const std::uint8_t*>(data)[i]; break;
      case DUCKDB_TYPE_USMALLINT: code = static_cast<const std::uint16_t*>(data)[i]; break;
      default: code = static_cast<const std::uint32_t*>(data)[i]; break;
    }
    // The code is used as an index into the labels, so it is checked before the access.
    if (code >= labels.size()) throw ValueError("An ENUM value lies outside its type's labels");
    out.push_back(labels[code]);
    if (validity && !validity->empty()) validity->push_back(1);
  }
}

// Our column type for a DuckDB type, or nullopt when unsupported.
std::optional<DType> scalar_for(duckdb_type t) {
  switch (t) {
    case DUCKDB_TYPE_ENUM: return DType::Text;
    case DUCKDB_TYPE_BOOLEAN: return DType::Bool;
    case DUCKDB_TYPE_TINYINT:
    case DUCKDB_TYPE_SMALLINT:
    case DUCKDB_TYPE_INTEGER:
    case DUCKDB_TYPE_UTINYINT:
    case DUCKDB_TYPE_USMALLINT: return DType::Int32;
    case DUCKDB_TYPE_BIGINT:
    case DUCKDB_TYPE_UBIGINT: return DType::Int64;
    case DUCKDB_TYPE_UINTEGER: return DType::UInt32;
    case DUCKDB_TYPE_FLOAT: return DType::Float32;
    case DUCKDB_TYPE_DOUBLE: return DType::Float64;
    case DUCKDB_TYPE_VARCHAR: return DType::Text;
    default: return std::nullopt;
  }
}

DType list_of(DType element) {
  switch (element) {
    case DType::Int32: return DType::ListInt32;
    case DType::Int64: return DType::ListInt64;
    case DType::UInt32: return DType::ListUInt32;
    case DType::Float32: return DType::ListFloat32;
    case DType::Float64: return DType::ListFloat64;
    case DType::Text: return DType::ListText;
    default: throw TypeError(fmt::format("No list column of {} values", dtype_name(element)));
  }
}

// Collects one result column across all chunks. `data` holds the alternative that matches `type`,
// and read() picks its decoding from both that alternative and the DuckDB source type. finish()
// moves the data out, so a reader serves for one table.
struct ColumnReader {
  std::string name;
  DType type{};
  duckdb_type src{};
  // Set for LIST columns only, where `src` describes the row and this the elements.
  duckdb_type child_src{};
  // ENUM columns (or ENUM list elements): the internal code type and labels.
  duckdb_type enum_internal{};
  std::vector<std::string> enum_labels;
  ColumnData data;
  // One flag per row once a row was missing (list columns: always); dropped
  // when all are valid.
  std::vector<std::uint8_t> validity;
  bool had_null = false;

  // Room for `rows` rows (list columns: their offsets).
  void reserve(std::size_t rows) {
    std::visit(
        [&](auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>) {
          } else if constexpr (is_list_data_v<D>) {
            // Offsets have one entry more than there are rows: row i covers the values from
            // offsets[i] up to offsets[i + 1].
            d.offsets.reserve(rows + 1);
          } else {
            d.reserve(rows);
          }
        },
        data);
  }

  void read(duckdb_vector vec, std::size_t n) {
    // Both pointers belong to the chunk, so everything is copied out before read_chunk destroys
    // it.
    const void* raw = duckdb_vector_get_data(vec);
    const std::uint64_t* mask = duckdb_vector_get_validity(vec);
    std::visit(
        [&](auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>) {
            // Not reached: results are read into the plain types.
          } else if constexpr (is_list_data_v<D>) {
            using T = typename decltype(d.values)::value_type;
            const auto* entries = static_cast<const duckdb_list_entry*>(raw);
            duckdb_vector child = duckdb_list_vector_get_child(vec);
            const void* child_raw = duckdb_vector_get_data(child);
            const std::uint64_t* child_mask = duckdb_vector_get_validity(child);
            for (std::size_t i = 0; i < n; ++i) {
              const bool ok = !mask || ((mask[i / 64] >> (i % 64)) & 1);
              validity.push_back(ok ? 1 : 0);
              if (!ok) {
                had_null = true;
                // A missing list repeats the current end offset, which makes the row empty and
                // keeps one offset per row.
                d.offsets.push_back(static_cast<std::int64_t>(d.values.size()));
                continue;
              }
              bool element_null = false;
              if constexpr (std::is_same_v<T, std::string>) {
                if (child_src == DUCKDB_TYPE_ENUM) {
                  // Each entry points into the shared child vector, and the elements are appended
                  // one list after the other. Entries (offset 4, length 2) and (offset 0, length
                  // 3) thus give the offsets 0, 2, 5, whatever their order in the child vector.
                  read_enum(enum_internal, child_raw, child_mask, entries[i].offset, entries[i].length,
                            enum_labels, d.values, nullptr, element_null);
                  if (element_null) throw ValueError(fmt::format("List column '{}' holds missing elements", name));
                  d.offsets.push_back(static_cast<std::int64_t>(d.values.size()));
                  continue;
                }
              }
              read_scalars<T>(child_src, child_raw, child_mask, entries[i].offset, entries[i].length,
                              d.values, nullptr, element_null, name);
              // Lists carry no flags for single elements. A floating-point list keeps the filler
              // from missing_value, while other element types have to raise an error because the
              // gap would be lost.
              if (element_null && !std::is_floating_point_v<T>)
                throw ValueError(fmt::format("List column '{}' holds missing elements", name));
              d.offsets.push_back(static_cast<std::int64_t>(d.values.size()));
            }
          } else {
            using T = typename D::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
              if (src == DUCKDB_TYPE_ENUM) {
                read_enum(enum_internal, raw, mask, 0, n, enum_labels, d, &validity, had_null);
                return;
              }
            }
            read_scalars<T>(src, raw, mask, 0, n, d, &validity, had_null, name);
          }
        },
        data);
  }

  Column finish() {
    // List columns push a flag for every row, so a column without missing rows still has flags to
    // drop. An empty vector stands for "all present", which write_column also relies on.
    if (!had_null) validity.clear();
    return Column(std::move(data), std::move(validity));
  }
};

// The ENUM labels of a logical type.
std::vector<std::string> enum_labels(duckdb_logical_type lt) {
  std::vector<std::string> labels(duckdb_enum_dictionary_size(lt));
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // DuckDB allocates each label for the caller, so it is freed after the copy.
    char* v = duckdb_enum_dictionary_value(lt, i);
    labels[i] = v ? v : "";
    if (v) duckdb_free(v);
  }
  return labels;
}

// One reader per result column, with its type checked.
std::vector<ColumnReader> make_readers(duckdb_result& res) {
  const std::size_t ncols = duckdb_column_count(&res);
  std::vector<ColumnReader> readers(ncols);
  for (std::size_t c = 0; c < ncols; ++c) {
    auto& r = readers[c];
    r.name = duckdb_column_name(&res, c);
    duckdb_logical_type lt = duckdb_column_logical_type(&res, c);
    r.src = duckdb_get_type_id(lt);
    std::optional<DType> type;
    if (r.src == DUCKDB_TYPE_LIST) {
      duckdb_logical_type child = duckdb_list_type_child_type(lt);
      r.child_src = duckdb_get_type_id(child);
      if (r.child_src == DUCKDB_TYPE_ENUM) {
        r.enum_internal = duckdb_enum_internal_type(child);
        // The labels are copied because the logical type they come from is destroyed below.
        r.enum_labels = enum_labels(child);
      }
      duckdb_destroy_logical_type(&child);
      const auto element = scalar_for(r.child_src);
      // list_of throws for Bool, which would leave `lt` undestroyed. Leaving `type` unset sends
      // lists of booleans, like nested lists, to the error below instead.
      if (element && *element != DType::Bool) type = list_of(*element);
    } else {
      type = scalar_for(r.src);
      if (r.src == DUCKDB_TYPE_ENUM) {
        r.enum_internal = duckdb_enum_internal_type(lt);
        r.enum_labels = enum_labels(lt);
      }
    }
    duckdb_destroy_logical_type(&lt);
    // Types such as HUGEINT and DECIMAL end here. An integer SUM yields HUGEINT in DuckDB, so such
    // a query needs a cast, for example to BIGINT.
    if (!type)
      throw TypeError(fmt::format("Column '{}' has a DuckDB type that tables do not hold; cast it in the query",
                                  r.name));
    r.type = *type;
    r.data = table_internal::make_empty(r.type);
  }
  return readers;
}

// Reads one data chunk into the readers (and destroys it).
std::size_t read_chunk(std::vector<ColumnReader>& readers, duckdb_data_chunk chunk) {
  const std::size_t n = duckdb_data_chunk_get_size(chunk);
  try {
    for (std::size_t c = 0; c < readers.size(); ++c) readers[c].read(duckdb_data_chunk_get_vector(chunk, c), n);
  } catch (...) {
    // Decoding can throw, for instance on an out-of-range value, and the chunk has no owning
    // object that would free it.
    duckdb_destroy_data_chunk(&chunk);
    throw;
  }
  duckdb_destroy_data_chunk(&chunk);
  return n;
}

Table finish_readers(std::vector<ColumnReader>& readers) {
  Table out;
  for (auto& r : readers) {
    // SQL allows repeated column names, as in a join with SELECT *, but a table finds its columns
    // by name. Such a query needs aliases.
    if (out.has_column(r.name))
      throw ValueError(fmt::format("Query result has the column '{}' twice", r.name));
    out.add_column(r.name, r.finish());
  }
  return out;
}

}  // namespace

Table Result::to_table(std::size_t expected_rows) {
  duckdb_result& res = impl_->res;
  std::vector<ColumnReader> readers = make_readers(res);
  // The expected row count only sizes the storage in advance. A wrong value costs memory or
  // reallocation and does not change the result.
  for (auto& r : readers) r.reserve(expected_rows);
  while (duckdb_data_chunk chunk = duckdb_fetch_chunk(res)) read_chunk(readers, chunk);
  return finish_readers(readers);
}

// Returns at most max_rows rows. With 3000 requested and chunks of 2048 rows, two chunks are read,
// 3000 rows are returned and 1096 are held over. The next call starts with those, reads one more
// chunk and holds over 144. Once the rows run out, the table has its columns but no rows.
Table Result::fetch_table(std::size_t max_rows) {
  if (max_rows == 0) throw ValueError("fetch_table needs a positive row count");
  duckdb_result& res = impl_->res;
  // Rows held over from the last call come first; new chunks are read into
  // one set of column readers (no per-vector tables to concatenate).
  std::optional<Table> carried = std::move(impl_->leftover);
  // Moving from an optional leaves it engaged, so without the reset the emptied table would count
  // as held-over rows in the next call.
  impl_->leftover.reset();
  std::size_t rows = carried ? carried->num_rows() : 0;
  std::vector<ColumnReader> readers = make_readers(res);
  // Held-over rows can already cover a smaller request, in which case nothing is fetched.
  while (rows < max_rows && !impl_->exhausted) {
    duckdb_data_chunk chunk = duckdb_fetch_chunk(res);
    if (!chunk) {
      impl_->exhausted = true;
      break;
    }
    rows += read_chunk(readers, chunk);
  }
  Table fresh = finish_readers(readers);
  // Concatenation copies, so it is done only when both parts have rows.
  Table all = carried ? (fresh.num_rows() ? Table::concat({std::move(*carried), std::move(fresh)}) : std::move(*carried))
                      : std::move(fresh);
  if (all.num_rows() <= max_rows) return all;
  impl_->leftover = all.slice(max_rows, all.num_rows());
  return all.slice(0, max_rows);
}

std::int64_t Result::scalar_int64() {
  const Table t = to_table();
  // The shape is checked first, because column 0 and row 0 are accessed below.
  if (t.num_columns() != 1 || t.num_rows() != 1)
    throw ValueError("Expected a result of one row and one column");
  const Column& c = t.column(0);
  if (!c.is_valid(0)) throw ValueError("Expected a value, got NULL");
  // The cases use the storage types of the columns: booleans are kept as bytes and give 0 or 1.
  // Text and floating-point results are refused, not converted.
  switch (c.dtype()) {
    case DType::Bool: return c.values<std::uint8_t>()[0];
    case DType::Int32: return c.values<std::int32_t>()[0];
    case DType::Int64: return c.values<std::int64_t>()[0];
    case DType::UInt32: return c.values<std::uint32_t>()[0];
    default: throw TypeError("Expected an integer result");
  }
}

// ---------------------------------------------------------------------------
// Connection and statements

Connection::Connection(const Database& database) : db_(database) {
  if (duckdb_connect(db_.handle(), &con_) != DuckDBSuccess) {
    con_ = nullptr;
    throw_duckdb_error("Cannot connect to the DuckDB database");
  }
}

Connection::~Connection() {
  if (con_) duckdb_disconnect(&con_);
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), con_(other.con_) {
  // Clearing the source leaves a single owner of the C connection, so it is disconnected once.
  other.con_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The old connection is closed before `db_` is replaced, since that assignment can release the
    // last handle of the database the connection belongs to.
    if (con_) duckdb_disconnect(&con_);
    db_ = other.db_;
    con_ = other.con_;
    other.con_ = nullptr;
  }
  return *this;
}

Result Connection::query(std::string_view sql) {
  auto impl = std::make_unique<Result::Impl>();
  // A string_view need not end in NUL, which the C API requires, so the text is copied.
  const std::string text(sql);
  if (duckdb_query(con_, text.c_str(), &impl->res) != DuckDBSuccess) {
    const char* e = duckdb_result_error(&impl->res);
    // The error text belongs to the result. It becomes a std::string before unwinding destroys
    // `impl`.
    throw_duckdb_error(e ? std::string(e) : "Query failed");
  }
  return Result(std::move(impl));
}

PreparedStatement Connection::prepare(std::string_view sql) {
  duckdb_prepared_statement stmt = nullptr;
  const std::string text(sql);
  if (duckdb_prepare(con_, text.c_str(), &stmt) != DuckDBSuccess) {
    // The message lives in the statement, and a failed statement still has to be destroyed. Hence
    // the order copy, destroy, throw.
    std::string msg = stmt ? duckdb_prepare_error(stmt) : "Cannot prepare the statement";
    duckdb_destroy_prepare(&stmt);
    throw_duckdb_error(msg);
  }
  return PreparedStatement(stmt);
}

// The result is complete when execute() returns, so the local statement can be destroyed before
// the caller reads the rows.
Result Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) {
  auto stmt = prepare(sql);
  stmt.bind_all(params);
  return stmt.execute();
}

// Runs the statements in order and returns the result of the last one, which is also the only one
// to get the parameters. In "CREATE TEMP TABLE t AS ...; SELECT * FROM t WHERE x = ?" the value
// goes to the SELECT. No transaction is opened here, so a failure leaves the effects of the
// earlier statements to whatever transaction state the connection has.
Result Connection::execute_script(std::string_view sql, const std::vector<SqlValue>& params) {
  duckdb_extracted_statements extracted = nullptr;
  const std::string text(sql);
  const idx_t count = duckdb_extract_statements(con_, text.c_str(), &extracted);
  // Frees the extracted statements on each way out, including the exceptions below.
  struct Guard {
    duckdb_extracted_statements& e;
    ~Guard() { duckdb_destroy_extracted(&e); }
  } guard{extracted};
  // A count of zero stands for both a syntax error and a text without statements. The error text
  // tells the two apart.
  if (count == 0) {
    const char* e = extracted ? duckdb_extract_statements_error(extracted) : nullptr;
    throw_duckdb_error(e && *e ? std::string(e) : "No statement in the SQL text");
  }
  std::optional<Result> last;
  for (idx_t i = 0; i < count; ++i) {
    duckdb_prepared_statement raw = nullptr;
    // Preparation happens inside the loop because a statement can refer to a table that an earlier
    // one creates. Preparing all of them up front would fail on the unknown name.
    if (duckdb_prepare_extracted_statement(con_, extracted, i, &raw) != DuckDBSuccess) {
      std::string msg = raw ? duckdb_prepare_error(raw) : "Cannot prepare the statement";
      duckdb_destroy_prepare(&raw);
      throw_duckdb_error(msg);
    }
    // From here on the wrapper owns the statement and destroys it if binding or execution throws.
    PreparedStatement stmt(raw);
    if (i + 1 == count) stmt.bind_all(params);
    // Replacing the optional destroys the previous result, so at most one finished result is kept.
    last.emplace(stmt.execute());
  }
  return std::move(*last);
}

PreparedStatement::~PreparedStatement() {
  if (stmt_) duckdb_destroy_prepare(&stmt_);
}

PreparedStatement::PreparedStatement(PreparedStatement&& other) noexcept : stmt_(other.stmt_) {
  other.stmt_ = nullptr;
}

PreparedStatement& PreparedStatement::operator=(PreparedStatement&& other) noexcept {
  if (this != &other) {
    // The statement held so far is released first; overwriting the pointer would leak it.
    if (stmt_) duckdb_destroy_prepare(&stmt_);
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

std::size_t PreparedStatement::parameter_count() const { return duckdb_nparams(stmt_); }

// Parameter positions start at 1, as in the C API. The call is picked by the exact alternative
// held in the value, so an int32 is bound as INTEGER and a monostate as NULL. Returning the
// statement allows calls to be chained.
PreparedStatement& PreparedStatement::bind(std::size_t index, const SqlValue& value) {
  const duckdb_state state = std::visit(
      [&](const auto& v) -> duckdb_state {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) return duckdb_bind_null(stmt_, index);
        else if constexpr (std::is_same_v<V, bool>) return duckdb_bind_boolean(stmt_, index, v);
        else if constexpr (std::is_same_v<V, std::int32_t>) return duckdb_bind_int32(stmt_, index, v);
        else if constexpr (std::is_same_v<V, std::int64_t>) return duckdb_bind_int64(stmt_, index, v);
        else if constexpr (std::is_same_v<V, std::uint32_t>) return duckdb_bind_uint32(stmt_, index, v);
        else if constexpr (std::is_same_v<V, float>) return duckdb_bind_float(stmt_, index, v);
        else if constexpr (std::is_same_v<V, double>) return duckdb_bind_double(stmt_, index, v);
        else if constexpr (std::is_same_v<V, std::string>)
          return duckdb_bind_varchar_length(stmt_, index, v.data(), v.size());
        else {
          // One BIGINT[] value built from the elements.
          std::vector<duckdb_value> items;
          items.reserve(v.size());
          for (std::int64_t x : v) items.push_back(duckdb_create_int64(x));
          duckdb_logical_type element = duckdb_create_logical_type(DUCKDB_TYPE_BIGINT);
          // DuckDB refuses a null array even for an empty list.
          duckdb_value placeholder = nullptr;
          duckdb_value list =
              duckdb_create_list_value(element, items.empty() ? &placeholder : items.data(), items.size());
          duckdb_destroy_logical_type(&element);
          // The list value keeps its own copies, so the element values are released on success and
          // failure alike.
          for (auto& item : items) duckdb_destroy_value(&item);
          // The global qualifier selects the status constant of the C API. Without it the name
          // would mean the exception class of this namespace.
          if (!list) return ::DuckDBError;
          const duckdb_state st = duckdb_bind_value(stmt_, index, list);
          duckdb_destroy_value(&list);
          return st;
        }
      },
      value);
  if (state != DuckDBSuccess) {
    const char* e = duckdb_prepare_error(stmt_);
    throw_duckdb_error(e && *e ? std::string(e) : fmt::format("Cannot bind parameter {}", index));
  }
  return *this;
}

PreparedStatement& PreparedStatement::bind_all(const std::vector<SqlValue>& values) {
  // Requiring the exact count catches a forgotten or surplus value before anything is bound.
  if (values.size() != parameter_count())
    throw ValueError(fmt::format("The statement takes {} parameters, {} given", parameter_count(),
                                 values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) bind(i + 1, values[i]);
  return *this;
}

PreparedStatement& PreparedStatement::clear_bindings() {
  duckdb_clear_bindings(stmt_);
  return *this;
}

// Unlike execute(), this lets DuckDB produce rows while chunks are fetched, so a large result need
// not fit in memory at once. It is meant to be read piecewise with fetch_table.
Result PreparedStatement::execute_streaming() {
  duckdb_pending_result pending = nullptr;
  if (duckdb_pending_prepared_streaming(stmt_, &pending) != DuckDBSuccess) {
    std::string msg = pending ? duckdb_pending_error(pending) : "Cannot start the statement";
    duckdb_destroy_pending(&pending);
    throw_duckdb_error(msg);
  }
  auto impl = std::make_unique<Result::Impl>();
  const auto state = duckdb_execute_pending(pending, &impl->res);
  // The pending object is no longer needed once execution has started, whether that succeeded or
  // not, so it is released before the status is examined.
  duckdb_destroy_pending(&pending);
  if (state != DuckDBSuccess) {
    const char* e = duckdb_result_error(&impl->res);
    throw_duckdb_error(e ? std::string(e) : "Statement failed");
  }
  return Result(std::move(impl));
}

Result PreparedStatement::execute() {
  auto impl = std::make_unique<Result::Impl>();
  if (duckdb_execute_prepared(stmt_, &impl->res) != DuckDBSuccess) {
    const char* e = duckdb_result_error(&impl->res);
    throw_duckdb_error(e ? std::string(e) : "Statement failed");
  }
  return Result(std::move(impl));
}

// ---------------------------------------------------------------------------
// Appender

namespace {

// A list type maps to the type of its elements; logical_type and duckdb_type_name add the list
// part themselves. The mapping is narrower than scalar_for: a SMALLINT column read into a table
// and written back becomes INTEGER.
duckdb_type scalar_duckdb_type(DType t) {
  switch (t) {
    case DType::Bool: return DUCKDB_TYPE_BOOLEAN;
    case DType::Int32:
    case DType::ListInt32: return DUCKDB_TYPE_INTEGER;
    case DType::Int64:
    case DType::ListInt64: return DUCKDB_TYPE_BIGINT;
    case DType::UInt32:
    case DType::ListUInt32: return DUCKDB_TYPE_UINTEGER;
    case DType::Float32:
    case DType::ListFloat32: return DUCKDB_TYPE_FLOAT;
    case DType::Float64:
    case DType::ListFloat64: return DUCKDB_TYPE_DOUBLE;
    case DType::Text:
    case DType::ListText: return DUCKDB_TYPE_VARCHAR;
  }
  return DUCKDB_TYPE_INVALID;
}

// The caller has to destroy the returned type. DuckDB copies the element type into the list type,
// so the element is released here.
duckdb_logical_type logical_type(DType t) {
  duckdb_logical_type scalar = duckdb_create_logical_type(scalar_duckdb_type(t));
  if (!is_list(t)) return scalar;
  duckdb_logical_type list = duckdb_create_list_type(scalar);
  duckdb_destroy_logical_type(&scalar);
  return list;
}

template <typename T>
void write_scalars(duckdb_vector vec, const T* src, std::size_t n) {
  // Strings have to go through DuckDB, which decides whether the text is stored inline or in the
  // vector's own memory. Booleans are normalised so that any nonzero byte becomes true. The
  // remaining types share their memory layout with DuckDB and are copied as one block.
  if constexpr (std::is_same_v<T, std::string>) {
    for (std::size_t i = 0; i < n; ++i)
      duckdb_vector_assign_string_element_len(vec, i, src[i].data(), src[i].size());
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    auto* out = static_cast<bool*>(duckdb_vector_get_data(vec));
    for (std::size_t i = 0; i < n; ++i) out[i] = src[i] != 0;
  } else {
    std::memcpy(duckdb_vector_get_data(vec), src, n * sizeof(T));
  }
}

// Copies rows start to start + n - 1 of a column into positions 0 to n - 1 of a vector. The caller
// keeps n within the vector size.
void write_column(duckdb_vector vec, const Column& column, std::size_t start, std::size_t n) {
  std::visit(
      [&](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, DictText>) {
          for (std::size_t i = 0; i < n; ++i) {
            const std::string& text = d[start + i];
            duckdb_vector_assign_string_element_len(vec, i, text.data(), text.size());
          }
        } else if constexpr (is_list_data_v<D>) {
          // Offsets are made relative to the batch. With offsets 0, 2, 5, 9, start = 1 and n = 2,
          // the base is 2 and the total 7, which gives the entries (0, 3) and (3, 4).
          const std::int64_t base = d.offsets[start];
          const auto total = static_cast<std::size_t>(d.offsets[start + n] - base);
          auto* entries = static_cast<duckdb_list_entry*>(duckdb_vector_get_data(vec));
          for (std::size_t i = 0; i < n; ++i) {
            entries[i].offset = static_cast<std::uint64_t>(d.offsets[start + i] - base);
            entries[i].length = static_cast<std::uint64_t>(d.offsets[start + i + 1] - d.offsets[start + i]);
          }
          // The child has to be sized before its data pointer is taken, because growing it can
          // move the storage.
          if (duckdb_list_vector_reserve(vec, total) != DuckDBSuccess ||
              duckdb_list_vector_set_size(vec, total) != DuckDBSuccess)
            throw_duckdb_error("Cannot size a list vector");
          duckdb_vector child = duckdb_list_vector_get_child(vec);
          write_scalars(child, d.values.data() + base, total);
        } else {
          write_scalars(vec, d.data() + start, n);
        }
      },
      column.data());
  if (!column.validity().empty()) {
    // DuckDB allocates the mask on demand, so the pointer may be null until this call has been
    // made.
    duckdb_vector_ensure_validity_writable(vec);
    std::uint64_t* mask = duckdb_vector_get_validity(vec);
    for (std::size_t i = 0; i < n; ++i)
      duckdb_validity_set_row_validity(mask, i, column.validity()[start + i] != 0);
  }
}

}  // namespace

Appender::Appender(Connection& connection, std::string_view table, std::string_view schema) {
  const std::string t(table), s(schema);
  // A null schema leaves the lookup of the table to DuckDB's default. The names are passed as they
  // are, without SQL quoting.
  if (duckdb_appender_create(connection.handle(), s.empty() ? nullptr : s.c_str(), t.c_str(), &app_) !=
      DuckDBSuccess) {
    const char* e = app_ ? duckdb_appender_error(app_) : nullptr;
    // The message is copied before the appender that owns it is destroyed.
    std::string msg = e ? e : "";
    duckdb_appender_destroy(&app_);
    throw_duckdb_error(msg.empty() ? fmt::format("Cannot append to table {}", t) : msg);
  }
}

Appender::~Appender() {
  // Destroying the appender ignores its status, so a caller that must learn about a failed write
  // has to call close() first.
  if (app_) duckdb_appender_destroy(&app_);
}

// Columns are matched by position, not by name, and only their number is checked here. The rows
// may stay buffered in the appender until flush() or close().
void Appender::append(const Table& table) {
  const std::size_t ncols = table.num_columns();
  if (ncols != duckdb_appender_column_count(app_))
    throw ValueError(fmt::format("The table has {} columns, the target {}", ncols,
                                 duckdb_appender_column_count(app_)));
  std::vector<duckdb_logical_type> types(ncols);
  for (std::size_t c = 0; c < ncols; ++c) types[c] = logical_type(table.column(c).dtype());
  duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), ncols);
  // The chunk holds its own copies of the types.
  for (auto& t : types) duckdb_destroy_logical_type(&t);
  const std::size_t step = duckdb_vector_size();
  try {
    // A chunk holds at most one vector of rows. With a vector size of 2048, a table of 5000 rows
    // goes out as 2048, 2048 and 904.
    for (std::size_t start = 0; start < table.num_rows(); start += step) {
      const std::size_t n = std::min(step, table.num_rows() - start);
      // One chunk serves for all batches, so it is cleared before it is refilled.
      duckdb_data_chunk_reset(chunk);
      for (std::size_t c = 0; c < ncols; ++c)
        write_column(duckdb_data_chunk_get_vector(chunk, c), table.column(c), start, n);
      // The size tells DuckDB how many rows to take, which matters for the shorter last batch.
      duckdb_data_chunk_set_size(chunk, n);
      if (duckdb_append_data_chunk(app_, chunk) != DuckDBSuccess) {
        const char* e = duckdb_appender_error(app_);
        throw_duckdb_error(e ? e : "Cannot append the rows");
      }
    }
  } catch (...) {
    duckdb_destroy_data_chunk(&chunk);
    throw;
  }
  duckdb_destroy_data_chunk(&chunk);
}

void Appender::flush() {
  if (duckdb_appender_flush(app_) != DuckDBSuccess) {
    const char* e = duckdb_appender_error(app_);
    throw_duckdb_error(e ? e : "Cannot flush the appender");
  }
}

void Appender::close() {
  // A second call has no effect, since the first one clears the pointer.
  if (!app_) return;
  const auto state = duckdb_appender_close(app_);
  std::string msg;
  if (state != DuckDBSuccess) {
    // The error text is fetched before the appender is destroyed, and the exception waits until
    // the pointer is cleared. A throwing close() therefore leaves nothing for the destructor to
    // release again.
    const char* e = duckdb_appender_error(app_);
    msg = e ? e : "Cannot close the appender";
  }
  duckdb_appender_destroy(&app_);
  app_ = nullptr;
  if (state != DuckDBSuccess) throw_duckdb_error(msg);
}

// ---------------------------------------------------------------------------
// Table helpers

std::string duckdb_type_name(DType type) {
  std::string scalar;
  switch (scalar_duckdb_type(type)) {
    case DUCKDB_TYPE_BOOLEAN: scalar = "BOOLEAN"; break;
    case DUCKDB_TYPE_INTEGER: scalar = "INTEGER"; break;
    case DUCKDB_TYPE_BIGINT: scalar = "BIGINT"; break;
    case DUCKDB_TYPE_UINTEGER: scalar = "UINTEGER"; break;
    case DUCKDB_TYPE_FLOAT: scalar = "FLOAT"; break;
    case DUCKDB_TYPE_DOUBLE: scalar = "DOUBLE"; break;
    default: scalar = "VARCHAR"; break;
  }
  // A list of Float32 gives FLOAT[].
  return is_list(type) ? scalar + "[]" : scalar;
}

// Only the names and types of `schema` are used; its rows are ignored. Columns "id" of Int32 and
// "mz" of ListFloat32 in a table "peaks" give CREATE TABLE "peaks" ("id" INTEGER, "mz" FLOAT[]).
// An existing table of that name makes DuckDB report an error.
void create_table(Connection& connection, std::string_view name, const Table& schema, bool temporary) {
  if (schema.num_columns() == 0) throw ValueError("Cannot create a table without columns");
  std::string sql = fmt::format("CREATE {}TABLE {} (", temporary ? "TEMP " : "", quote_identifier(name));
  for (std::size_t c = 0; c < schema.num_columns(); ++c)
    sql += fmt::format("{}{} {}", c ? ", " : "", quote_identifier(schema.column_names()[c]),
                       duckdb_type_name(schema.column(c).dtype()));
  sql += ")";
  connection.query(sql);
}

void write_table(Connection& connection, std::string_view name, const Table& table, bool create,
                 bool temporary) {
  // With `create` false, the rows are added to a table that has to exist already.
  if (create) create_table(connection, name, table, temporary);
  Appender app(connection, name);
  app.append(table);
  // Closed explicitly so that a failure to write the buffered rows is thrown here; the destructor
  // would drop it.
  app.close();
}

Table read_table(Connection& connection, std::string_view name) {
  return connection.query(fmt::format("SELECT * FROM {}", quote_identifier(name))).to_table();
}

// ---------------------------------------------------------------------------
// Publishing a database file

void checkpoint_database_file(const std::filesystem::path& path) {
  try {
    // The connection holds the only handle made here, and the end of this block closes it before
    // the log is examined. Other open handles to the same path in this process would keep the
    // database open, so callers release theirs first.
    Connection connection(Database::open(path));
    connection.query("CHECKPOINT");
  } catch (const DuckDBError& e) {
    // Callers handle a failed file write as OSError, so the database error is translated and keeps
    // its message.
    throw OSError(fmt::format("Failed to write '{}': {}", path.string(), e.what()));
  }
  // The last handle is gone, so the database is closed: a log that is
  // still there holds changes the file does not.
  std::error_code ec;
  // DuckDB names the write-ahead log after the database file, so "run.db" has "run.db.wal" next to
  // it.
  const std::filesystem::path wal = path.string() + ".wal";
  if (std::filesystem::exists(wal, ec) && std::filesystem::file_size(wal, ec) > 0)
    throw OSError(fmt::format("Failed to write '{}': its write-ahead log {} could not be merged into it", path.string(),
                              wal.string()));
  // Only an empty or absent log gets this far. Removing it keeps a leftover from staying beside
  // the file, and a failure to remove it is ignored.
  std::filesystem::remove(wal, ec);
}

// The callback has to close its connections and databases before it returns, because the
// checkpoint expects to hold the last handle.
void replace_database_file(const std::filesystem::path& path,
                           const std::function<void(const std::filesystem::path&)>& write) {
  replace_file(path, [&](const std::filesystem::path& tmp) {
    write(tmp);
    // The log is named after the temporary file and would not follow it to the final name. Merging
    // it here, inside the callback, puts all changes into the one file that replace_file handles.
    checkpoint_database_file(tmp);
  });
}

}  // namespace karvost::foundation
