// The candidate table: targets and decoys together, numbered by m/z, with
// the elution-group key original_index (a decoy's decoy_index is its own
// target's precursor_index, so a target and its decoy share it).
#include <fmt/format.h>

#include "foundation/duckdb.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

namespace {

std::string candidate_select(std::string_view table, std::string_view index_column, bool decoy, bool with_ccs) {
  return fmt::format(
      "SELECT modified_sequence, precursor_charge, {} AS decoy, irt, n_aas, n_mods, precursor_mz, isotope_mzs, "
      "isotope_ints, fragment_ids, fragment_mzs, fragment_ints, {} AS original_index{} FROM {}",
      decoy ? "true" : "false", index_column, with_ccs ? ", ccs, mobility" : "", table);
}

}  // namespace

void LibraryStore::build_candidate_table(bool overwrite, bool with_ccs) const {
  require_writable("build the candidate table");
  if (!check_table_exists("precursor") || !check_table_exists("decoy"))
    throw ValueError("Table 'precursor' or 'decoy' does not exist. Please create and populate it first.");

  std::string columns;
  for (const auto& c : PRECURSOR_TABLE_COLUMNS) columns += ", " + c;
  if (with_ccs)
    for (const auto& c : CCS_COLUMNS) columns += ", " + c;
  try {
    auto con = connection();
    con.query(fmt::format("SELECT precursor_index{} FROM precursor LIMIT 1", columns));
    con.query(fmt::format("SELECT decoy_index{} FROM decoy LIMIT 1", columns));
  } catch (const std::exception& e) {
    log::error("Precursor or Decoy table missing required columns for candidate generation: {}",
               std::string(e.what()));
    throw ValueError("Precursor or Decoy table missing required columns.");
  }

  // Ties of m/z are broken by the elution group and then targets first, so
  // the numbering is the same on every run.
  const std::string statement = fmt::format(
      "CREATE TABLE candidate AS SELECT ROW_NUMBER() OVER (ORDER BY precursor_mz, original_index, decoy) AS "
      "candidate_index, modified_sequence, precursor_charge, decoy, irt, n_aas, n_mods, precursor_mz, isotope_mzs, "
      "isotope_ints, fragment_ids, fragment_mzs, fragment_ints, original_index{} FROM ({} UNION ALL {}) "
      "ORDER BY candidate_index",
      with_ccs ? ", ccs, mobility" : "", candidate_select("decoy", "decoy_index", true, with_ccs),
      candidate_select("precursor", "precursor_index", false, with_ccs));

  auto con = connection();
  con.query("BEGIN TRANSACTION");
  try {
    if (overwrite) con.query("DROP TABLE IF EXISTS candidate");
    const bool exists = con.query("SELECT COUNT(*) FROM duckdb_tables() WHERE table_name = 'candidate' "
                                  "AND database_name = current_database() AND schema_name = current_schema()")
                            .scalar_int64() > 0;
    if (!exists) con.query(statement);
    con.query("COMMIT");
  } catch (...) {
    try {
      con.query("ROLLBACK");
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace karvost::spectral_library
