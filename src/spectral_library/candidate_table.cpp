/*
 * Checks that both source tables can supply the needed columns before it touches the candidate
 * table, so a missing column leaves an existing one as it was even with overwrite.
 */
#include "spectral_library/candidate_table.h"

#include <fmt/format.h>

#include "foundation/duckdb.h"
#include "foundation/logging.h"

namespace karvost::spectral_library {

void build_candidate_table(const LibraryStore& store, bool overwrite, bool with_ccs) {
  store.require_writable("build the candidate table");
  if (!store.check_table_exists("precursor") || !store.check_table_exists("decoy"))
    throw ValueError("Table 'precursor' or 'decoy' does not exist. Please create and populate it first.");

  std::string columns;
  for (const auto& c : LibraryStore::precursor_output_columns(with_ccs)) columns += ", " + c;
  try {
    // Naming each column makes a missing one fail even on an empty table, and LIMIT 1 keeps the
    // probe small.
    auto con = store.connection();
    con.query(fmt::format("SELECT precursor_index{} FROM precursor LIMIT 1", columns));
    con.query(fmt::format("SELECT decoy_index{} FROM decoy LIMIT 1", columns));
  } catch (const std::exception& e) {
    log::error("Precursor or Decoy table missing required columns for candidate generation: {}",
               std::string(e.what()));
    throw ValueError("Precursor or Decoy table missing required columns.");
  }

  auto con = store.connection();
  Transaction transaction(con);
  if (overwrite) con.query("DROP TABLE IF EXISTS candidate");
  // duckdb_tables() also lists attached databases, so the filter keeps a candidate table elsewhere
  // from counting; after the drop above this finds none.
  const bool exists = con.query("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = 'candidate' "
                                "AND database_name = current_database() AND schema_name = current_schema()")
                          .scalar_int64() > 0;
  if (!exists) con.query(LibraryStore::candidate_table_statement(with_ccs));
  transaction.commit();
}

}  // namespace karvost::spectral_library
