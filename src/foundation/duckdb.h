#pragma once
// Small RAII wrappers over DuckDB's C API and the conversion between our
// columnar Table and DuckDB tables and results.
//
// Rules every caller follows:
// - Values never go into SQL text: they are bound parameters of a prepared
//   statement (`Connection::execute(sql, {values...})`).
// - Identifiers and file paths that must appear in SQL text go through
//   `quote_identifier` / `quote_literal`.
// - Bulk data goes in through the appender (`append_table`) and comes out as
//   data chunks (`Result::to_table`).
// - A database file is opened once per process: `Database::open` shares the
//   instance through DuckDB's instance cache, so two opens of one file give
//   the same database.
//
// Every database is created with extension auto-install and auto-load
// switched off, so that no statement can make the process fetch code.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/errors.h"
#include "foundation/table.h"

// Opaque DuckDB handles (the C API's typedefs), so that users of this header
// need not include duckdb.h.
struct _duckdb_database;
struct _duckdb_connection;
struct _duckdb_prepared_statement;
struct _duckdb_appender;

namespace karvost::foundation {

// A statement, connection or file that DuckDB refused; the message is
// DuckDB's own text.
KARVOST_ERROR_KIND(DuckDBError, RuntimeError)

// "name" with every double quote doubled: safe as an SQL identifier.
std::string quote_identifier(std::string_view name);
// 'text' with every single quote doubled: safe as an SQL string literal.
// Throws ValueError for text holding a NUL character.
std::string quote_literal(std::string_view text);

// A bound parameter value; std::monostate is SQL NULL. A vector of int64
// binds as one BIGINT[] value (lists of indices travel as one parameter,
// never spliced into the SQL text).
using SqlValue = std::variant<std::monostate, bool, std::int32_t, std::int64_t, std::uint32_t,
                              float, double, std::string, std::vector<std::int64_t>>;

struct DatabaseOptions {
  bool read_only = false;
  // Worker threads of DuckDB; 0 keeps DuckDB's default (all cores).
  int threads = 0;
};

class Database {
 public:
  // A private in-memory database (not shared with anyone).
  static Database in_memory(const DatabaseOptions& options = {});
  // The database file at `path`, created when missing (unless read-only),
  // shared through the process's instance cache. Throws DuckDBError.
  static Database open(const std::filesystem::path& path, const DatabaseOptions& options = {});

  _duckdb_database* handle() const;

 private:
  struct Handle;
  explicit Database(std::shared_ptr<Handle> h) : h_(std::move(h)) {}
  std::shared_ptr<Handle> h_;
};

class Result;
class PreparedStatement;

class Connection {
 public:
  explicit Connection(const Database& database);
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs SQL text without parameters (fixed statements of our own only).
  Result query(std::string_view sql);
  // Prepares a statement with ? or $n placeholders.
  PreparedStatement prepare(std::string_view sql);
  // Prepares, binds the values in order and runs.
  Result execute(std::string_view sql, const std::vector<SqlValue>& params);
  // Runs SQL text that may hold several statements, split by DuckDB's own
  // statement extraction (never by searching for ";", which may sit inside
  // literals). The parameters, when given, belong to the last statement.
  // Returns the last statement's result.
  Result execute_script(std::string_view sql, const std::vector<SqlValue>& params = {});

  _duckdb_connection* handle() const { return con_; }

 private:
  Database db_;  // keeps the database alive while connected
  _duckdb_connection* con_ = nullptr;
};

class PreparedStatement {
 public:
  ~PreparedStatement();
  PreparedStatement(PreparedStatement&& other) noexcept;
  PreparedStatement& operator=(PreparedStatement&& other) noexcept;
  PreparedStatement(const PreparedStatement&) = delete;
  PreparedStatement& operator=(const PreparedStatement&) = delete;

  std::size_t parameter_count() const;
  // Binds parameter `index` (1-based, as in DuckDB). Throws DuckDBError.
  PreparedStatement& bind(std::size_t index, const SqlValue& value);
  PreparedStatement& bind_all(const std::vector<SqlValue>& values);
  PreparedStatement& clear_bindings();
  Result execute();
  // Runs the statement with a streaming result: chunks are produced as they
  // are fetched (Result::fetch_table), so a large table is never held whole.
  // The connection must stay open while the result is read.
  Result execute_streaming();

 private:
  friend class Connection;
  explicit PreparedStatement(_duckdb_prepared_statement* p) : stmt_(p) {}
  _duckdb_prepared_statement* stmt_ = nullptr;
};

// A materialised query result; reads out as a Table.
class Result {
 public:
  ~Result();
  Result(Result&& other) noexcept;
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  std::size_t column_count() const;
  std::string column_name(std::size_t index) const;
  // Rows changed by an INSERT/UPDATE/DELETE.
  std::size_t rows_changed() const;
  // Consumes the result's chunks: call once. Column types map as
  // BOOLEAN -> Bool, TINYINT/SMALLINT/INTEGER/UTINYINT/USMALLINT -> Int32,
  // BIGINT -> Int64, UINTEGER -> UInt32, UBIGINT -> Int64 (ValueError past
  // the int64 range), FLOAT -> Float32, DOUBLE -> Float64, VARCHAR -> Text,
  // ENUM -> Text, and LIST of those -> the list types. Other types are a
  // TypeError; cast them in the query. `expected_rows` makes room for that
  // many rows up front (a hint: a result of more or fewer rows reads whole).
  Table to_table(std::size_t expected_rows = 0);
  // The next `max_rows` rows (fewer at the end) as a table with every
  // column; a table of 0 rows once the result is exhausted. Works on
  // streaming and materialised results; do not mix with to_table.
  Table fetch_table(std::size_t max_rows);
  // The integer of a one-row, one-column result (counts and probes);
  // ValueError for another shape or NULL, TypeError for a non-integer.
  std::int64_t scalar_int64();

 private:
  friend class Connection;
  friend class PreparedStatement;
  struct Impl;
  explicit Result(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Appends rows to an existing table through DuckDB's appender (data chunks).
class Appender {
 public:
  Appender(Connection& connection, std::string_view table, std::string_view schema = {});
  ~Appender();
  Appender(const Appender&) = delete;
  Appender& operator=(const Appender&) = delete;

  // Appends every row; the table's columns must match the target's in
  // order, their types castable. Throws DuckDBError.
  void append(const Table& table);
  void flush();
  // Flushes and closes; the destructor closes too but cannot report errors.
  void close();

 private:
  _duckdb_appender* app_ = nullptr;
};

// The DuckDB type text of a column type ("BIGINT", "DOUBLE[]", ...).
std::string duckdb_type_name(DType type);
// CREATE [TEMP] TABLE name (columns of the table's names and types).
void create_table(Connection& connection, std::string_view name, const Table& schema,
                  bool temporary = false);
// Creates the table (when `create`) and appends every row of `table`.
void write_table(Connection& connection, std::string_view name, const Table& table,
                 bool create = true, bool temporary = false);
// SELECT * FROM name, as a Table.
Table read_table(Connection& connection, std::string_view name);

// ---- Publishing a database file ------------------------------------------
//
// DuckDB keeps recent changes in a write-ahead log beside the file
// ("<file>.wal") and merges them into the file at a checkpoint, at the
// latest when the database closes. A checkpoint that fails (a full disk)
// leaves the changes in the log only, and DuckDB does not say so on close:
// the file alone, once copied or moved, is then another database. A file
// is therefore handed on only after its log is merged into it.

// Opens the database file, merges its log into it and closes it again;
// afterwards no log stands beside it. OSError "Failed to write '{path}':
// ..." when the checkpoint fails or a log is left. No other connection of
// this process may hold the file open.
void checkpoint_database_file(const std::filesystem::path& path);

// foundation::replace_file for a database: `write(tmp)` builds the
// database at the temporary path (and closes every connection to it); it
// is checkpointed there and only then renamed over `path`. A failure leaves
// the earlier file at `path` as it was and removes the temporary files.
void replace_database_file(const std::filesystem::path& path,
                           const std::function<void(const std::filesystem::path&)>& write);

}  // namespace karvost::foundation
