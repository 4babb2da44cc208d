#pragma once
// The library database file (".ddb", one DuckDB database) and the classes
// that own it.
//
// `Store` opens a short-lived connection per operation (through the
// process's DuckDB instance cache, so two stores on one file in one process
// share one database instance), reads tables in chunks, and builds a table
// through a temporary database beside the library file:
//
//   1. the source rows are read in chunks (`read_chunks`),
//   2. each chunk is transformed and appended to the table of the same name
//      in "<stem>_tmp<suffix>" (`ingest_to_temporary_table`),
//   3. one transaction on the library file drops the old table, creates the
//      new one and fills it from the temporary database with its index
//      column numbered by DuckDB (`ingest_from_temporary_table`); the
//      temporary file is then deleted.
//
// A generated table is therefore absent or complete in the library file.
// The rows of one chunk are appended on a thread of their own while the
// next chunk is read and transformed, so at most two chunks of source rows
// and their transformed rows are in memory at a time.
//
// `LibraryStore` adds the table schemas and the read operations that the
// search, the match-between-runs writer and the desktop window use. Rows
// cross its interface as foundation Tables; ENUM columns read as text.
// What goes into the tables is computed elsewhere, by functions over tables
// (peptide_rows.h, precursor_rows.h, decoys.h); the builders that stream a
// table through those functions call the store (base_library.h,
// precursor_table.h, decoy_table.h, candidate_table.h).
//
// Safety: values are bound parameters, file paths in SQL are quoted string
// literals and table names quoted identifiers; lists of indices travel as
// one BIGINT[] parameter. A read-only store never writes: reads on it create
// nothing, and the build operations refuse it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/duckdb.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/table.h"

namespace karvost::spectral_library {

using foundation::Table;

class Partition;

// One chunk of rows of a chunked read, numbered from 1.
struct Chunk {
  std::int64_t id = 0;
  Table rows;
};

// Turns one chunk into the rows to store; no value (or an empty table)
// stores nothing for that chunk.
using ChunkTransform = std::function<std::optional<Table>(const Chunk&)>;

// A lazy sequence of chunks read through one connection that stays open
// until the sequence ends or the reader is destroyed.
class ChunkReader {
 public:
  ChunkReader(ChunkReader&&) noexcept;
  ChunkReader& operator=(ChunkReader&&) noexcept;
  ~ChunkReader();

  // The next non-empty chunk, or no value at the end (the connection is
  // then closed).
  std::optional<Chunk> next();

 private:
  friend class Store;
  ChunkReader(foundation::Connection connection, foundation::Result result, std::size_t chunk_rows);

  std::optional<foundation::Connection> connection_;
  std::optional<foundation::Result> result_;
  std::size_t chunk_rows_ = 0;
  std::int64_t next_id_ = 1;
};

// The work on one chunk inside a chunk transform: logs a debug line with the
// chunk id and row count; when the work throws, logs ERROR "Error processing
// chunk {}: {}" and lets the error pass on unchanged.
template <typename Work>
auto handle_errors(const Chunk& chunk, Work&& work) -> decltype(work(chunk)) {
  log::debug("Processing chunk {} ({} rows)", chunk.id, chunk.rows.num_rows());
  try {
    return work(chunk);
  } catch (const std::exception& e) {
    log::error("Error processing chunk {}: {}", chunk.id, std::string(e.what()));
    throw;
  }
}

// One transaction on an open connection: begun by the constructor, rolled
// back by the destructor unless `commit` ran, so that an error anywhere in
// between leaves the file as it was.
class Transaction {
 public:
  explicit Transaction(foundation::Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  foundation::Connection& connection_;
  bool open_ = true;
};

// Runs `work` in one transaction on `connection` with the database file
// `path` attached read-only as `alias`. The file is detached again on every
// way out, and a failure leaves the connection's own database as it was.
void in_transaction_with_attached(foundation::Connection& connection, const std::filesystem::path& path,
                                  std::string_view alias, const std::function<void()>& work);

// Deletes a database file, its write-ahead log and its spill folder
// ("<file>.tmp"); missing files are fine.
void remove_database_files(const std::filesystem::path& path);

// The metadata of a store: key -> value, and key -> timestamp text.
struct DatabaseInfo {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> timestamps;
  bool empty() const noexcept { return values.empty(); }
};

class Store {
 public:
  explicit Store(std::filesystem::path db_path, bool read_only = false);
  virtual ~Store() = default;

  const std::filesystem::path& db_path() const noexcept { return db_path_; }
  bool read_only() const noexcept { return read_only_; }

  // A new connection to db_path, read-only when the store is; the caller
  // drops it when its one operation is done.
  foundation::Connection connection() const;

  // Runs SQL text (several statements allowed, split by DuckDB); the
  // parameters belong to the last statement.
  void execute_sql(std::string_view sql, const std::vector<foundation::SqlValue>& params = {}) const;
  // The result of one query as a table.
  Table fetch_df(std::string_view sql, const std::vector<foundation::SqlValue>& params = {}) const;

  void drop_if_exists(std::string_view table_name) const;
  // True when the name is among the tables that "SHOW TABLES" lists.
  bool check_table_exists(std::string_view table_name) const;
  std::int64_t get_count(std::string_view table_name) const;

  // With overwrite, drops the table first; then runs the schema statement
  // only when the table does not exist.
  void create_table(std::string_view table_name, bool overwrite, std::string_view schema) const;
  // Requires the source table ("Table '{}' does not exist. Please create and
  // populate it first."), drops the target with overwrite, and logs the
  // source row count.
  void prepare_table(std::string_view source_table, std::string_view target_table, bool overwrite) const;
  // Appends the rows to the existing table, columns matched by position, on
  // the given connection or on one of its own.
  void ingest_df(const Table& df, std::string_view table_name,
                 foundation::Connection* connection = nullptr) const;

  // Chunks of chunk_factor x 2048 rows of a table (in stored order) or of a
  // query of our own; "Either table_name or query must be provided." when
  // neither is given.
  ChunkReader read_chunks(int chunk_factor, std::optional<std::string> table_name,
                          std::optional<std::string> query = std::nullopt) const;

  // Fills `table_name` in a fresh temporary database: deletes a stale one
  // (and its ".wal"), runs the schema statement, then appends every chunk
  // that the transform (or, without one, the reader itself) yields, in the
  // order of the chunks. A chunk's append overlaps the reading and the
  // transform of the next one; the transform runs on the calling thread.
  void ingest_to_temporary_table(std::string_view table_name, const ChunkTransform& transform,
                                 ChunkReader& chunks, std::optional<std::string> schema) const;
  // Attaches the temporary database as src, runs `statement` (which drops
  // the target and creates it again from src) in one transaction, detaches
  // and deletes the temporary database, on failure too.
  void ingest_from_temporary_table(std::string_view statement) const;
  // "<folder>/<stem>_tmp<suffix>" of the library file, absolute.
  std::filesystem::path temporary_db_path() const;

  void set_metadata(std::string_view key, std::string_view value) const;
  std::optional<std::string> get_metadata(std::string_view key) const;
  DatabaseInfo get_database_info() const;

  // "Store(db_path=..., tables: protein (3 rows), ...)".
  std::string to_string() const;

  // Refuses write operations on a read-only store ("Cannot {operation}: the
  // library store {} is open read-only").
  void require_writable(std::string_view operation) const;

 protected:
  virtual std::string_view class_name() const noexcept { return "Store"; }

 private:
  // Creates `metadata` when absent (read-write stores only); returns whether
  // it exists afterwards.
  bool ensure_metadata_table(foundation::Connection& connection) const;

  std::filesystem::path db_path_;
  bool read_only_ = false;
};

// Inclusive bounds on precursor_mz for candidate reads (a typed range in
// place of a free-text WHERE phrase).
struct MzRange {
  double lower = 0.0;
  double upper = 0.0;
};

// Which elution groups to read: all, an inclusive (first, last) pair of
// original_index values, or a list of them.
using OriginalIndexSelection =
    std::variant<std::monostate, std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>>;

class LibraryStore : public Store {
 public:
  using Store::Store;

  static constexpr std::string_view PARTITION_ENUM_NAME = "PARTITION_KEY";
  static constexpr std::string_view DIGEST_ENUM_NAME = "DIGEST_TYPE";
  static const std::vector<std::string> PROTEIN_TABLE_COLUMNS;
  static const std::vector<std::string> PEPTIDE_TABLE_COLUMNS;
  static const std::vector<std::string> MODIFIED_PEPTIDE_TABLE_COLUMNS;
  static const std::vector<std::string> PRECURSOR_TABLE_COLUMNS;
  static const std::vector<std::string> CCS_COLUMNS;

  // Schema statements. The generated forms are the temporary (un-numbered)
  // tables of a chunked build; the swap statements number them in.
  static std::string protein_schema();
  static std::string peptide_temp_schema();
  static std::string modified_peptide_temp_schema();
  static std::string peptide_swap_statement();
  static std::string modified_peptide_swap_statement();
  // Re-declares PARTITION_KEY from the partition's keys and creates the
  // named table with the precursor columns (and ccs, mobility).
  static std::string precursor_schema(std::string_view table_name, const Partition& partition,
                                      bool with_ccs = false);
  // Column definitions of a precursor or decoy table after its index column:
  // PRECURSOR_TABLE_COLUMNS with their DuckDB types, then ccs and mobility.
  static std::string precursor_columns_sql(bool with_ccs);
  // The columns that a precursor or decoy chunk hands to its table, in order.
  static std::vector<std::string> precursor_output_columns(bool with_ccs);
  // "DROP TYPE IF EXISTS PARTITION_KEY; CREATE TYPE PARTITION_KEY AS ENUM
  // (...);" with the partition's keys in ascending text order.
  static std::string partition_type_declaration(const Partition& partition);
  // The PARTITION_KEY declaration for the swap of a precursor or decoy
  // table, or nothing when the sibling table (decoy, or precursor) already
  // uses the type: DuckDB cannot drop a type that a column uses.
  std::string partition_type_for_swap(std::string_view sibling_table, const Partition& partition) const;
  // The swap of a built precursor table: numbered by m/z with total
  // tie-breaks (sequence, charge), so the numbering is the same on every run.
  static std::string precursor_swap_statement(std::string_view type_declaration, bool with_ccs);
  // The temporary decoy table: the precursor columns and the column that
  // holds each decoy's target precursor_index (`target_index_column`).
  static std::string decoy_temp_schema(const Partition& partition, bool with_ccs,
                                       std::string_view target_index_column);
  // The swap of a built decoy table: each decoy takes its target's
  // precursor_index as decoy_index, so the k-th target and its own decoy
  // share original_index k in the candidate table.
  static std::string decoy_swap_statement(std::string_view type_declaration, bool with_ccs,
                                          std::string_view target_index_column);
  // Creates `candidate` from `precursor` and `decoy`: targets and decoys
  // numbered together by m/z (ties by elution group, then targets first).
  static std::string candidate_table_statement(bool with_ccs);
  // Replaces protein, peptide and modified_peptide with those of the
  // attached database `source` (modified_peptide empty: the caller fills it).
  static std::string base_tables_copy_script(std::string_view source);
  // Imported forms.
  static std::string imported_peptide_schema();
  static std::string imported_modified_peptide_schema();
  static std::string imported_candidate_schema(bool with_ccs);

  void create_protein_table(bool overwrite = true) const;
  void create_peptide_table(bool overwrite = true) const;
  void create_modified_peptide_table(bool overwrite = true) const;
  void create_candidate_table(bool overwrite = true, bool with_ccs = false) const;
  void ingest_peptide_df(const Table& df, bool overwrite = false) const;
  void ingest_modified_peptide_df(const Table& df, bool overwrite = false) const;
  // With ccs and mobility columns exactly when the frame has both.
  void ingest_candidate_df(const Table& df, bool overwrite = false) const;

  Table get_peptide_df() const;
  Table get_modified_peptide_df() const;
  // modified_sequence of every candidate -> the distinct accessions of its
  // peptides joined by ";" (sorted, so the text is the same on every run).
  std::unordered_map<std::string, std::string> get_protein_accessions_map() const;
  // The matching candidate rows, every column, in no guaranteed order.
  Table get_selected_candidates_df(const OriginalIndexSelection& original_indices = {},
                                   std::optional<MzRange> precursor_mz = std::nullopt) const;
  // Distinct original_index values of the matching candidates, in order of
  // first appearance.
  std::vector<std::int64_t> get_selected_original_indices(std::optional<MzRange> precursor_mz = std::nullopt) const;
  // (original_index, irt) of every candidate row, targets and decoys.
  Table get_original_index_and_irt() const;

 protected:
  std::string_view class_name() const noexcept override { return "LibraryStore"; }

};

}  // namespace karvost::spectral_library
