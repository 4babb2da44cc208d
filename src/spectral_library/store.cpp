/*
 * Implements access to one DuckDB library file: simple operations open a connection, do their work
 * and let it close on return, while chunked reads hand their connection to the reader. Large
 * tables are built in two calls that share nothing but the path from `temporary_db_path`: the
 * first fills a temporary database from a `ChunkReader`, the second copies the finished table into
 * the library file in one transaction. The first call must finish before the second starts, since
 * the file has to be closed and complete when it is attached. The `LibraryStore` methods at the
 * end are thin layers of SQL and schemas over these generic operations.
 */
#include "spectral_library/store.h"

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "foundation/atomic_file.h"

namespace karvost::spectral_library {

using foundation::Connection;
using foundation::Database;
using foundation::DatabaseOptions;
using foundation::quote_identifier;
using foundation::quote_literal;
using foundation::SqlValue;

namespace {

// DuckDB's standard vector size: a chunk of factor k holds k x 2048 rows.
constexpr std::size_t VECTOR_SIZE = 2048;

// Helpers on an open connection, so that one operation that checks, drops
// and counts opens the file once.
bool table_exists(Connection& con, std::string_view table_name) {
  // The names come from the first column of the listing and are compared exactly, letter case
  // included.
  const Table tables = con.query("SHOW TABLES").to_table();
  if (tables.num_columns() == 0) return false;
  for (const auto& name : tables.column(0).values<std::string>())
    if (name == table_name) return true;
  return false;
}

std::int64_t row_count(Connection& con, std::string_view table_name) {
  return con.query(fmt::format("SELECT COUNT(*) FROM {}", quote_identifier(table_name))).scalar_int64();
}

void drop_table(Connection& con, std::string_view table_name) {
  con.query(fmt::format("DROP TABLE IF EXISTS {}", quote_identifier(table_name)));
}

}  // namespace

// Works by name alone, so connections to the file should be closed first. The error_code overloads
// keep a missing file from throwing; the code is never read, so any other failure is silent too.
void remove_database_files(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::path wal = path;
  // `+=` appends to the whole name instead of replacing the extension: "lib.ddb" gives
  // "lib.ddb.wal", and below "lib.ddb.tmp".
  wal += ".wal";
  std::filesystem::remove(wal, ec);
  // DuckDB's folder for data spilled from memory, when it made one.
  std::filesystem::path spill = path;
  spill += ".tmp";
  std::filesystem::remove_all(spill, ec);
}

// ---------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Connection& connection) : connection_(connection) {
  // If this throws, the object was never constructed, so the destructor does not run and no
  // ROLLBACK is sent.
  connection_.query("BEGIN TRANSACTION");
}

Transaction::~Transaction() {
  if (!open_) return;
  try {
    connection_.query("ROLLBACK");
  } catch (const std::exception&) {
    // The transaction may already be gone with its failed statement; the
    // error that brought us here is the one that matters.
  }
}

// The flag is cleared after COMMIT has succeeded. If COMMIT throws, `open_` stays true and the
// destructor still tries to roll back.
void Transaction::commit() {
  connection_.query("COMMIT");
  open_ = false;
}

void in_transaction_with_attached(Connection& connection, const std::filesystem::path& path, std::string_view alias,
                                  const std::function<void()>& work) {
  const std::string name = quote_identifier(alias);
  // Attached before the try block: when ATTACH itself fails there is nothing to detach, and the
  // error goes straight to the caller.
  connection.query(fmt::format("ATTACH {} AS {} (READ_ONLY)", quote_literal(path.string()), name));
  try {
    // Scoped to the try block, so its destructor has already rolled back when the handler below
    // runs, and DETACH is issued outside the transaction on both paths.
    Transaction transaction(connection);
    work();
    transaction.commit();
  } catch (...) {
    // A failing DETACH is swallowed here so that it cannot replace the error being handled; the
    // `throw` below then passes on that first error. On the success path a DETACH error does reach
    // the caller.
    try {
      connection.query("DETACH " + name);
    } catch (const std::exception&) {
    }
    throw;
  }
  connection.query("DETACH " + name);
}

// ---------------------------------------------------------------------------
// ChunkReader

ChunkReader::ChunkReader(Connection connection, foundation::Result result, std::size_t chunk_rows)
    : connection_(std::move(connection)), result_(std::move(result)), chunk_rows_(chunk_rows) {}
ChunkReader::ChunkReader(ChunkReader&&) noexcept = default;
ChunkReader& ChunkReader::operator=(ChunkReader&&) noexcept = default;
// Members are destroyed in reverse order of declaration, so the streaming result goes before the
// connection it reads from. `next` keeps the same order when it reaches the end.
ChunkReader::~ChunkReader() = default;

std::optional<Chunk> ChunkReader::next() {
  // An empty `result_` marks a finished sequence, so calling again after the end keeps returning
  // no value.
  if (!result_) return std::nullopt;
  Table rows = result_->fetch_table(chunk_rows_);
  if (rows.num_rows() == 0) {
    log::debug("No more rows after chunk {}", next_id_ - 1);
    result_.reset();
    connection_.reset();
    return std::nullopt;
  }
  // Ids count delivered chunks: the first gets 1 and leaves `next_id_` at 2. That is why the
  // end-of-data message subtracts one, and reports chunk 0 when there were no rows.
  Chunk chunk{next_id_++, std::move(rows)};
  log::debug("Read chunk {} with {} rows", chunk.id, chunk.rows.num_rows());
  return chunk;
}

// ---------------------------------------------------------------------------
// Store

Store::Store(std::filesystem::path db_path, bool read_only)
    : db_path_(std::move(db_path)), read_only_(read_only) {}

// Opening errors are rethrown as the same type with the path added, so callers that catch
// DuckDBError need no second handler.
Connection Store::connection() const {
  DatabaseOptions options;
  options.read_only = read_only_;
  try {
    return Connection(Database::open(db_path_, options));
  } catch (const foundation::DuckDBError& e) {
    // A missing, truncated or foreign file: say which one.
    throw foundation::DuckDBError(
        fmt::format("Cannot open the library file {}: {}", db_path_.string(), std::string(e.what())));
  }
}

void Store::require_writable(std::string_view operation) const {
  if (read_only_)
    throw PermissionError(fmt::format("Cannot {}: the library store {} is open read-only", operation,
                                      db_path_.string()));
}

// Makes no `require_writable` check of its own; on a read-only store it is the read-only
// connection that turns down writing statements.
void Store::execute_sql(std::string_view sql, const std::vector<SqlValue>& params) const {
  auto con = connection();
  con.execute_script(sql, params);
}

Table Store::fetch_df(std::string_view sql, const std::vector<SqlValue>& params) const {
  auto con = connection();
  try {
    // The conversion to a table is inside the try block as well, so an error raised while rows are
    // fetched also names the file.
    return con.execute(sql, params).to_table();
  } catch (const foundation::DuckDBError& e) {
    // A file of another schema (a missing table or column) names the file.
    throw foundation::DuckDBError(fmt::format("{} (library file {})", std::string(e.what()), db_path_.string()));
  }
}

void Store::drop_if_exists(std::string_view table_name) const {
  auto con = connection();
  drop_table(con, table_name);
}

bool Store::check_table_exists(std::string_view table_name) const {
  auto con = connection();
  return table_exists(con, table_name);
}

std::int64_t Store::get_count(std::string_view table_name) const {
  auto con = connection();
  return row_count(con, table_name);
}

// Without overwrite an existing table is kept with its rows and columns as they are, even if they
// differ from `schema`. The existence check comes after the drop, so overwrite leads to a newly
// created table.
void Store::create_table(std::string_view table_name, bool overwrite, std::string_view schema) const {
  auto con = connection();
  if (overwrite) drop_table(con, table_name);
  if (!table_exists(con, table_name)) con.execute_script(schema);
}

// The source is checked before the target is dropped, so a missing source leaves the old target in
// place.
void Store::prepare_table(std::string_view source_table, std::string_view target_table, bool overwrite) const {
  auto con = connection();
  if (!table_exists(con, source_table))
    throw ValueError(fmt::format("Table '{}' does not exist. Please create and populate it first.", source_table));
  if (overwrite) drop_table(con, target_table);
  // The message forms plurals by adding "s" to the table names: 3 rows in "protein" with target
  // "peptide" log "Processing 3 proteins to generate peptides".
  log::info("Processing {} {}s to generate {}s", row_count(con, source_table), source_table, target_table);
}

void Store::ingest_df(const Table& df, std::string_view table_name, Connection* connection) const {
  // Declared before the appender and therefore destroyed after it, so a connection opened here
  // outlives the append that uses it. A connection passed in stays with the caller and may belong
  // to another database, as in `ingest_to_temporary_table`.
  std::optional<Connection> own;
  if (!connection) {
    own.emplace(this->connection());
    connection = &*own;
  }
  foundation::Appender appender(*connection, table_name);
  appender.append(df);
  appender.close();
}

ChunkReader Store::read_chunks(int chunk_factor, std::optional<std::string> table_name,
                               std::optional<std::string> query) const {
  if (!table_name && !query) throw ValueError("Either table_name or query must be provided.");
  if (chunk_factor < 1) throw ValueError(fmt::format("chunk_factor must be at least 1, got {}", chunk_factor));
  auto con = connection();
  // When both are given, the query wins and the table name is ignored.
  const std::string sql = query ? *query : fmt::format("SELECT * FROM {}", quote_identifier(*table_name));
  auto stmt = con.prepare(sql);
  auto result = stmt.execute_streaming();
  // The connection moves into the reader because the result is streamed: rows are still being
  // pulled from it after this function returns. A chunk_factor of 3 asks for 3 x 2048 = 6144 rows
  // per chunk.
  return ChunkReader(std::move(con), std::move(result), static_cast<std::size_t>(chunk_factor) * VECTOR_SIZE);
}

// "/data/lib.ddb" becomes "/data/lib_tmp.ddb". Both halves of a build compute this path
// separately, so it must depend on nothing but `db_path_`.
std::filesystem::path Store::temporary_db_path() const {
  const std::filesystem::path abs = std::filesystem::absolute(db_path_);
  return abs.parent_path() / (abs.stem().string() + "_tmp" + abs.extension().string());
}

void Store::ingest_to_temporary_table(std::string_view table_name, const ChunkTransform& transform,
                                      ChunkReader& chunks, std::optional<std::string> schema) const {
  require_writable("build a table");
  const auto tmp = temporary_db_path();
  // A leftover from an earlier run would otherwise be opened as it is, and its tables would clash
  // with the schema statement or mix with the new rows.
  remove_database_files(tmp);
  // Whoever owns the folder lists the temporary database before it exists,
  // so that a process killed while building leaves nothing unlisted.
  foundation::announce_temporary_file(tmp);
  // A build that fails (a full disk, a transform's error) leaves no
  // temporary database behind: its connection is closed first, then the
  // file and its log go.
  struct RemoveOnFailure {
    const std::filesystem::path& tmp;
    // Remembers how many exceptions were in flight at the start. A higher count in the destructor
    // means this scope is being left by a new exception, which stays correct even when the
    // function is called during another unwinding.
    int uncaught = std::uncaught_exceptions();
    ~RemoveOnFailure() {
      if (std::uncaught_exceptions() > uncaught) remove_database_files(tmp);
    }
  } remove_on_failure{tmp};
  {
    // The inner block closes this connection before `remove_on_failure` is destroyed, and on
    // success before the caller attaches the file.
    Connection con(Database::open(tmp));
    log::debug("Building table {} in the temporary database {}", table_name, tmp.string());
    if (schema) con.execute_script(*schema);
    // The append of the previous chunk, on its own thread; at most one runs
    // at a time, so the connection has one user. It is waited for before
    // the connection closes, also when a transform throws.
    struct PendingAppend {
      std::future<void> done;
      void wait() {
        // `get` rethrows an error from the append thread on the calling thread and leaves the
        // future invalid, so a second wait does nothing.
        if (done.valid()) done.get();
      }
      ~PendingAppend() {
        // Uses `wait` rather than `get`: this runs during unwinding, where a second exception
        // leaving a destructor would end the process. Being declared after `con`, it also finishes
        // before the connection is closed.
        if (done.valid()) done.wait();
      }
    } pending;
    while (auto chunk = chunks.next()) {
      std::optional<Table> rows;
      if (transform)
        rows = transform(*chunk);
      else
        rows = std::move(chunk->rows);
      // A chunk without rows is skipped with a warning, and an append already running is left to
      // continue. Its id stays used, so the ids in the log can have gaps.
      if (!rows || rows->num_rows() == 0) {
        log::warning("No {} generated for chunk {}", table_name, chunk->id);
        continue;
      }
      // Joining the previous append keeps the chunks in order and stops the build at the next
      // chunk with rows if that append failed.
      pending.wait();
      // The task owns its rows by move, because `rows` and `chunk` end with this loop pass while
      // the append may still be running. `con` is captured by reference, which the waits above
      // make valid.
      pending.done = std::async(std::launch::async,
                                [this, &con, table_name, id = chunk->id, stored = std::move(*rows)] {
                                  ingest_df(stored, table_name, &con);
                                  log::debug("Stored {} rows of chunk {} in {}", stored.num_rows(), id, table_name);
                                });
    }
    // Collects the last append. Without it an error there would be dropped by the destructor, and
    // an incomplete table would pass as a finished one.
    pending.wait();
  }
}

// `statement` must refer to the built table through the alias `src`. The temporary database is
// gone afterwards either way, so trying again means building it again.
void Store::ingest_from_temporary_table(std::string_view statement) const {
  require_writable("swap in a table");
  const auto tmp = temporary_db_path();
  DatabaseOptions options;  // read-write, whatever the reads used
  Connection con(Database::open(db_path_, options));
  log::debug("Swapping the table built in {} into {}", tmp.string(), db_path_.string());
  try {
    in_transaction_with_attached(con, tmp, "src", [&] { con.execute_script(statement); });
  } catch (const std::exception& e) {
    log::error("Error ingesting from temporary table: {}", std::string(e.what()));
    remove_database_files(tmp);
    throw;
  }
  remove_database_files(tmp);
}

// Because of this, a metadata read on a read-write store can create the table, while on a
// read-only store the callers get false and return an empty answer.
bool Store::ensure_metadata_table(Connection& con) const {
  if (table_exists(con, "metadata")) return true;
  if (read_only_) return false;
  con.query(
      "CREATE TABLE IF NOT EXISTS metadata (key VARCHAR PRIMARY KEY, value VARCHAR, "
      "timestamp TIMESTAMP DEFAULT current_timestamp)");
  return true;
}

void Store::set_metadata(std::string_view key, std::string_view value) const {
  require_writable("write metadata");
  auto con = connection();
  // The result can be ignored: read-only stores were refused above, so the table exists after this
  // call.
  ensure_metadata_table(con);
  // Replacement works through the primary key on `key`: writing a key again overwrites its value
  // and renews its timestamp instead of adding a row.
  con.execute("INSERT OR REPLACE INTO metadata (key, value, timestamp) VALUES (?, ?, current_timestamp)",
              {std::string(key), std::string(value)});
}

std::optional<std::string> Store::get_metadata(std::string_view key) const {
  auto con = connection();
  if (!ensure_metadata_table(con)) return std::nullopt;
  const Table t = con.execute("SELECT value FROM metadata WHERE key = ?", {std::string(key)}).to_table();
  // A stored NULL is reported like a missing key.
  if (t.num_rows() == 0 || !t.column(0).is_valid(0)) return std::nullopt;
  return t.values<std::string>("value")[0];
}

DatabaseInfo Store::get_database_info() const {
  DatabaseInfo info;
  auto con = connection();
  if (!ensure_metadata_table(con)) return info;
  // The timestamp is cast in SQL so that all three columns can be read as strings. The new column
  // keeps the old name, which is how it is looked up below.
  const Table t =
      con.query("SELECT key, value, CAST(timestamp AS VARCHAR) AS timestamp FROM metadata ORDER BY key").to_table();
  const auto keys = t.values<std::string>("key");
  const auto values = t.values<std::string>("value");
  const auto times = t.values<std::string>("timestamp");
  for (std::size_t i = 0; i < t.num_rows(); ++i) {
    info.values[keys[i]] = values[i];
    info.timestamps[keys[i]] = times[i];
  }
  return info;
}

// Runs one COUNT per listed table over a single connection, so the cost grows with the number of
// tables.
std::string Store::to_string() const {
  std::string tables;
  auto con = connection();
  const Table names = con.query("SHOW TABLES").to_table();
  if (names.num_columns() > 0) {
    for (const auto& name : names.column(0).values<std::string>())
      tables += fmt::format("{}{} ({} rows)", tables.empty() ? "" : ", ", name, row_count(con, name));
  }
  if (tables.empty()) tables = "no tables";
  return fmt::format("{}(db_path={}, tables: {})", class_name(), db_path_.string(), tables);
}

// ---------------------------------------------------------------------------
// LibraryStore: create and ingest

void LibraryStore::create_protein_table(bool overwrite) const { create_table("protein", overwrite, protein_schema()); }

void LibraryStore::create_peptide_table(bool overwrite) const {
  create_table("peptide", overwrite, imported_peptide_schema());
}

void LibraryStore::create_modified_peptide_table(bool overwrite) const {
  create_table("modified_peptide", overwrite, imported_modified_peptide_schema());
}

void LibraryStore::create_candidate_table(bool overwrite, bool with_ccs) const {
  create_table("candidate", overwrite, imported_candidate_schema(with_ccs));
}

// With overwrite false the rows are added to those already there. The columns of `df` must be in
// the table's order, since the append matches them by position.
void LibraryStore::ingest_peptide_df(const Table& df, bool overwrite) const {
  create_peptide_table(overwrite);
  ingest_df(df, "peptide");
}

void LibraryStore::ingest_modified_peptide_df(const Table& df, bool overwrite) const {
  create_modified_peptide_table(overwrite);
  ingest_df(df, "modified_peptide");
}

void LibraryStore::ingest_candidate_df(const Table& df, bool overwrite) const {
  // The layout is chosen from the frame, but it takes effect only when the table is created here;
  // an existing table kept without overwrite must already fit the frame.
  create_candidate_table(overwrite, df.has_column("ccs") && df.has_column("mobility"));
  ingest_df(df, "candidate");
}

// ---------------------------------------------------------------------------
// LibraryStore: reads

Table LibraryStore::get_peptide_df() const { return fetch_df("SELECT * FROM peptide"); }

Table LibraryStore::get_modified_peptide_df() const { return fetch_df("SELECT * FROM modified_peptide"); }

// Each modified sequence is expanded to its peptide indices and joined to their accessions.
// DISTINCT removes repeats from several candidates or peptides, so accessions P2, P1, P1 give
// "P1;P2". The joins are inner: a candidate sequence without a matching peptide has no entry in
// the map.
std::unordered_map<std::string, std::string> LibraryStore::get_protein_accessions_map() const {
  const Table t = fetch_df(
      "SELECT modified_sequence, string_agg(protein_accession, ';' ORDER BY protein_accession) AS accessions "
      "FROM (SELECT DISTINCT c.modified_sequence, p.protein_accession FROM candidate c "
      "JOIN (SELECT modified_sequence, unnest(peptide_indices) AS peptide_index FROM modified_peptide) m "
      "ON c.modified_sequence = m.modified_sequence "
      "JOIN peptide p ON p.peptide_index = m.peptide_index) GROUP BY modified_sequence");
  std::unordered_map<std::string, std::string> out;
  const auto seqs = t.values<std::string>("modified_sequence");
  const auto accs = t.values<std::string>("accessions");
  out.reserve(t.num_rows());
  // Grouping gives one row per sequence, so `emplace` never meets a key that is already present.
  for (std::size_t i = 0; i < t.num_rows(); ++i) out.emplace(seqs[i], accs[i]);
  return out;
}

// Builds the SQL text and its parameters side by side; values must be added in the order in which
// their placeholders appear in the final text.
Table LibraryStore::get_selected_candidates_df(const OriginalIndexSelection& original_indices,
                                               std::optional<MzRange> precursor_mz) const {
  std::string sql;
  std::vector<SqlValue> params;
  std::vector<std::string> conditions;
  if (const auto* pair = std::get_if<std::pair<std::int64_t, std::int64_t>>(&original_indices)) {
    sql = "SELECT * FROM candidate";
    conditions.push_back("original_index BETWEEN ? AND ?");
    params.emplace_back(pair->first);
    params.emplace_back(pair->second);
  } else if (const auto* list = std::get_if<std::vector<std::int64_t>>(&original_indices)) {
    // The indices travel as one BIGINT[] parameter, joined as a table.
    sql = "SELECT c.* FROM candidate c JOIN (SELECT DISTINCT unnest(?::BIGINT[]) AS selected_index) s "
          "ON c.original_index = s.selected_index";
    // DISTINCT in the join keeps an index listed twice from returning its candidates twice. An
    // empty list matches no rows, unlike the unset variant below, which selects all of them.
    params.emplace_back(*list);
  } else {
    sql = "SELECT * FROM candidate";
  }
  // Added last because this condition comes last in the text, after the join's placeholder or the
  // index range.
  if (precursor_mz) {
    conditions.push_back("precursor_mz BETWEEN ? AND ?");
    params.emplace_back(precursor_mz->lower);
    params.emplace_back(precursor_mz->upper);
  }
  // The first condition gets WHERE and later ones AND. The pair (10, 20) with m/z 400 to 500 gives
  // two conditions and the parameters 10, 20, 400, 500; a list with the same range gives the join
  // and a single WHERE.
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i ? " AND " : " WHERE ") + conditions[i];
  return fetch_df(sql, params);
}

std::vector<std::int64_t> LibraryStore::get_selected_original_indices(std::optional<MzRange> precursor_mz) const {
  std::string sql = "SELECT original_index FROM candidate";
  std::vector<SqlValue> params;
  if (precursor_mz) {
    sql += " WHERE precursor_mz BETWEEN ? AND ?";
    params = {precursor_mz->lower, precursor_mz->upper};
  }
  const Table t = fetch_df(sql, params);
  std::vector<std::int64_t> out;
  std::unordered_set<std::int64_t> seen;
  const auto& col = t.column("original_index");
  auto push = [&](std::int64_t v) {
    // `insert` reports whether the value was new, so rows with 7, 3, 7 yield 7, 3.
    if (seen.insert(v).second) out.push_back(v);
  };
  // The integer width follows the column's stored type, so both are handled; the narrower values
  // are widened when passed to `push`.
  if (col.dtype() == foundation::DType::Int64) {
    for (auto v : col.values<std::int64_t>()) push(v);
  } else {
    for (auto v : col.values<std::int32_t>()) push(v);
  }
  return out;
}

// One row per candidate with no deduplication, so an original_index shared by several candidates
// appears several times.
Table LibraryStore::get_original_index_and_irt() const {
  return fetch_df("SELECT original_index, irt FROM candidate");
}

}  // namespace karvost::spectral_library
