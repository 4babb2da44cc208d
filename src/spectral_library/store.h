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
// A generated table is therefore absent or complete in the library file;
// only one chunk of source rows and its transformed rows are in memory at
// a time.
//
// `LibraryStore` adds the table schemas and the read operations that the
// search, the match-between-runs writer and the desktop window use. Rows
// cross its interface as foundation Tables; ENUM columns read as text.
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

namespace karvost::spectro {
class iRTPredictor;
class FragmentPredictor;
class CCSPredictor;
}  // namespace karvost::spectro

namespace karvost::spectral_library {

using foundation::Table;

class Partition;
struct PrecursorIngestOptions;
struct PrecursorTableOptions;
struct ReverseDecoyOptions;
struct DecoyTableOptions;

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
  // that the transform (or, without one, the reader itself) yields.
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

 protected:
  virtual std::string_view class_name() const noexcept { return "Store"; }
  // Refuses write operations on a read-only store.
  void require_writable(std::string_view operation) const;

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

  // Build steps of the base library (base_library.cpp).
  void build_protein_table(const std::vector<std::filesystem::path>& fasta_paths, bool overwrite = false) const;
  void build_peptide_table(const std::string& enzyme, int missed_cleavages,
                           std::pair<int, int> peptide_length_range,
                           const std::string& cleavage_mode = "specific", bool include_met_loss = true,
                           int chunk_factor = 4, bool overwrite = false) const;
  void build_modified_peptide_table(const std::vector<std::string>& fixed_modifications,
                                    const std::vector<std::string>& variable_modifications,
                                    int max_variable_modifications = 0, int chunk_factor = 16,
                                    bool overwrite = false) const;

  // ---- Precursors, decoys and candidates of a batch library ----
  // (precursor_table.cpp, decoys.cpp, candidates.cpp; the option records
  // are in precursor_table.h and decoys.h.)

  // Precursor rows of modified peptides (columns modified_sequence and
  // monoisotopic_mass, others carried along): for each charge of the range,
  // lowest first, the rows whose m/z (mass + z proton) / z lies within the
  // range (bounds included), with isotope_mzs and isotope_ints from each
  // peptide's charge-0 envelope, computed once and rescaled per charge.
  static Table get_precursor_df_with_isotopes(const Table& modified_peptides, std::pair<int, int> charge_range,
                                              std::pair<double, double> precursor_mz_range, int n_isotopes);
  // Builds `precursor` from `modified_peptide` with predictors made from the
  // options' model types.
  void build_precursor_table(const PrecursorTableOptions& options) const;
  // The precursor build with predictors already made (the CCS predictor may
  // be null; the other two are required). Rows are numbered by m/z.
  void ingest_precursors(const spectro::iRTPredictor* irt_predictor,
                         const spectro::FragmentPredictor* fragment_predictor,
                         const spectro::CCSPredictor* ccs_predictor, const PrecursorIngestOptions& options,
                         const Partition& partition) const;

  // Decoy rows of precursor rows: every column but precursor_index, which
  // becomes the target-index column of decoys.h when present. Mutation
  // decoys drop the rows without mutated fragments; reverse decoys those
  // without a distinct reversal (counted into `skipped` when given).
  static Table get_mutation_decoy_df(const Table& precursors);
  static Table get_reversed_decoy_df(const Table& precursors, const spectro::FragmentPredictor& predictor,
                                     const ReverseDecoyOptions& options, std::size_t* skipped = nullptr);
  // Builds `decoy` from `precursor` ("Unsupported decoy type: {}" for a type
  // other than "mutation" and "reverse", before anything is read). The
  // reverse decoys use `reverse_predictor` when given, else one fragment
  // predictor made once for the whole build.
  void ingest_decoys(const std::string& decoy_type, int chunk_factor, const Partition& partition, bool with_ccs,
                     const ReverseDecoyOptions& reverse,
                     const spectro::FragmentPredictor* reverse_predictor = nullptr) const;
  void build_decoy_table(const DecoyTableOptions& options) const;
  // Builds `candidate` from `precursor` and `decoy` (targets and decoys
  // numbered together by m/z; original_index the precursor_index or
  // decoy_index). Without overwrite an existing candidate table stays.
  void build_candidate_table(bool overwrite = false, bool with_ccs = false) const;

 protected:
  std::string_view class_name() const noexcept override { return "LibraryStore"; }

};

}  // namespace karvost::spectral_library
