// The SQL text of the library file's tables: schemas of the generated and
// imported forms, and the statements that swap a table built in the
// temporary database into the library file with its index column.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "foundation/duckdb.h"
#include "spectral_library/partition.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

using foundation::quote_identifier;
using foundation::quote_literal;

namespace {

std::string digest_type_declaration(bool with_unknown) {
  return fmt::format("DROP TYPE IF EXISTS DIGEST_TYPE; CREATE TYPE DIGEST_TYPE AS ENUM "
                     "('Specific', 'Specific-N', 'Specific-C', 'Unspecific'{});",
                     with_unknown ? ", 'Unknown'" : "");
}

constexpr std::string_view PEPTIDE_COLUMNS_SQL =
    "sequence VARCHAR, digest_type DIGEST_TYPE, protein_accession VARCHAR, position INT, "
    "protein_n_term BOOLEAN, protein_c_term BOOLEAN, monoisotopic_mass DOUBLE, n_missed_cleavages INT1";

constexpr std::string_view PROTEIN_COLUMNS_SQL =
    "protein_accession VARCHAR, protein_name VARCHAR, sequence VARCHAR, gene_org VARCHAR, annotation VARCHAR, "
    "fasta_name VARCHAR";

constexpr std::string_view MODIFIED_PEPTIDE_COLUMNS_SQL =
    "modified_peptide_index BIGINT, modified_sequence VARCHAR, monoisotopic_mass DOUBLE, n_aas INT, n_mods INT, "
    "peptide_indices BIGINT[], protein_accessions VARCHAR[], n_missed_cleavages INT1, is_specific BOOLEAN";

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> PRECURSOR_COLUMN_TYPES = {{
    {"modified_sequence", "VARCHAR"},
    {"precursor_charge", "INT1"},
    {"irt", "DOUBLE"},
    {"n_aas", "INT"},
    {"n_mods", "INT"},
    {"n_missed_cleavages", "INT1"},
    {"precursor_mz", "DOUBLE"},
    {"isotope_mzs", "DOUBLE[]"},
    {"isotope_ints", "DOUBLE[]"},
    {"fragment_ids", "INT[]"},
    {"fragment_mzs", "DOUBLE[]"},
    {"fragment_ints", "DOUBLE[]"},
    {"protein_accessions", "VARCHAR[]"},
    {"partition_key", "PARTITION_KEY"},
}};

// Re-creates `peptide` (and its DIGEST_TYPE) and fills it from the table of
// that name in the attached database `source`, with `index_expression` as
// its peptide_index.
std::string peptide_table_statement(std::string_view index_expression, std::string_view source) {
  return "DROP TABLE IF EXISTS peptide; " + digest_type_declaration(false) +
         fmt::format(" CREATE TABLE peptide (peptide_index BIGINT, {}); "
                     "INSERT INTO peptide SELECT {} AS peptide_index, sequence, "
                     "CAST(CAST(digest_type AS VARCHAR) AS DIGEST_TYPE), protein_accession, position, "
                     "protein_n_term, protein_c_term, monoisotopic_mass, n_missed_cleavages FROM {}.peptide "
                     "ORDER BY peptide_index;",
                     PEPTIDE_COLUMNS_SQL, index_expression, source);
}

// The precursor columns as a selection from the temporary table, the
// partition key cast to the library file's own enumeration type.
std::string precursor_select_list(bool with_ccs) {
  std::string select;
  for (const auto& name : LibraryStore::precursor_output_columns(with_ccs)) {
    if (!select.empty()) select += ", ";
    select += name == "partition_key" ? "CAST(CAST(partition_key AS VARCHAR) AS PARTITION_KEY)" : name;
  }
  return select;
}

std::string candidate_select(std::string_view table, std::string_view index_column, bool decoy, bool with_ccs) {
  return fmt::format(
      "SELECT modified_sequence, precursor_charge, {} AS decoy, irt, n_aas, n_mods, precursor_mz, isotope_mzs, "
      "isotope_ints, fragment_ids, fragment_mzs, fragment_ints, {} AS original_index{} FROM {}",
      decoy ? "true" : "false", index_column, with_ccs ? ", ccs, mobility" : "", table);
}

}  // namespace

const std::vector<std::string> LibraryStore::PROTEIN_TABLE_COLUMNS = {
    "protein_accession", "protein_name", "sequence", "gene_org", "annotation", "fasta_name"};
const std::vector<std::string> LibraryStore::PEPTIDE_TABLE_COLUMNS = {
    "sequence",       "digest_type",       "protein_accession", "position",
    "protein_n_term", "protein_c_term",    "monoisotopic_mass", "n_missed_cleavages"};
const std::vector<std::string> LibraryStore::MODIFIED_PEPTIDE_TABLE_COLUMNS = {
    "modified_sequence", "monoisotopic_mass", "n_aas",             "n_mods",
    "peptide_index",     "digest_type",       "protein_accession", "n_missed_cleavages"};
const std::vector<std::string> LibraryStore::PRECURSOR_TABLE_COLUMNS = {
    "modified_sequence", "precursor_charge", "irt",          "n_aas",        "n_mods",
    "n_missed_cleavages", "precursor_mz",    "isotope_mzs",  "isotope_ints", "fragment_ids",
    "fragment_mzs",      "fragment_ints",    "protein_accessions", "partition_key"};
const std::vector<std::string> LibraryStore::CCS_COLUMNS = {"ccs", "mobility"};

std::string LibraryStore::protein_schema() {
  return fmt::format("CREATE TABLE IF NOT EXISTS protein ({})", PROTEIN_COLUMNS_SQL);
}

std::string LibraryStore::peptide_temp_schema() {
  return digest_type_declaration(false) + fmt::format(" CREATE TABLE peptide ({})", PEPTIDE_COLUMNS_SQL);
}

std::string LibraryStore::modified_peptide_temp_schema() {
  return digest_type_declaration(false) +
         " CREATE TABLE modified_peptide (modified_sequence VARCHAR, monoisotopic_mass DOUBLE, n_aas INT, "
         "n_mods INT, peptide_index BIGINT, digest_type DIGEST_TYPE, protein_accession VARCHAR, "
         "n_missed_cleavages INT1)";
}

// The index columns are numbered inside the window with a total order (the
// sort key, then every other column), so that the numbering, and the stored
// order, are the same on every run: DuckDB does not keep the order of an
// ordered subquery through ROW_NUMBER() OVER ().
std::string LibraryStore::peptide_swap_statement() {
  return peptide_table_statement(
      "ROW_NUMBER() OVER (ORDER BY sequence, protein_accession, position, digest_type, n_missed_cleavages)", "src");
}

std::string LibraryStore::modified_peptide_swap_statement() {
  // Mass, residue and tag counts follow from the modified sequence, so the
  // minimum is its one value. The two lists of a group are aggregated side
  // by side (so their elements stay paired) and then both put in
  // peptide_index order through the grade of the index list: cheaper than
  // ordered aggregates, and the same on every run.
  return fmt::format("DROP TABLE IF EXISTS modified_peptide; CREATE TABLE modified_peptide ({}); ",
                     MODIFIED_PEPTIDE_COLUMNS_SQL) +
         "INSERT INTO modified_peptide SELECT ROW_NUMBER() OVER (ORDER BY monoisotopic_mass, modified_sequence) "
         "AS modified_peptide_index, modified_sequence, monoisotopic_mass, n_aas, n_mods, "
         "list_select(indices, grade) AS peptide_indices, list_select(accessions, grade) AS protein_accessions, "
         "n_missed_cleavages, is_specific FROM (SELECT *, list_grade_up(indices) AS grade FROM ("
         "SELECT modified_sequence, min(monoisotopic_mass) AS monoisotopic_mass, min(n_aas) AS n_aas, "
         "min(n_mods) AS n_mods, list(peptide_index) AS indices, list(protein_accession) AS accessions, "
         "min(n_missed_cleavages) AS n_missed_cleavages, "
         "bool_or(CAST(digest_type AS VARCHAR) = 'Specific') AS is_specific "
         "FROM src.modified_peptide GROUP BY modified_sequence)) ORDER BY modified_peptide_index;";
}

std::string LibraryStore::precursor_columns_sql(bool with_ccs) {
  std::string out;
  for (const auto& [name, type] : PRECURSOR_COLUMN_TYPES)
    out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, type);
  if (with_ccs) out += ", ccs DOUBLE, mobility DOUBLE";
  return out;
}

std::vector<std::string> LibraryStore::precursor_output_columns(bool with_ccs) {
  std::vector<std::string> cols = PRECURSOR_TABLE_COLUMNS;
  if (with_ccs) cols.insert(cols.end(), CCS_COLUMNS.begin(), CCS_COLUMNS.end());
  return cols;
}

std::string LibraryStore::partition_type_declaration(const Partition& partition) {
  std::string labels;
  for (const auto& key : partition.get_all_keys()) labels += (labels.empty() ? "" : ", ") + quote_literal(key);
  return fmt::format("DROP TYPE IF EXISTS {0}; CREATE TYPE {0} AS ENUM ({1});", PARTITION_ENUM_NAME, labels);
}

std::string LibraryStore::partition_type_for_swap(std::string_view sibling_table, const Partition& partition) const {
  // DuckDB refuses to drop a type that another table's column uses: when the
  // sibling table (decoy for precursor, precursor for decoy) holds the type,
  // it stays as it is.
  if (check_table_exists(sibling_table)) return "";
  return partition_type_declaration(partition);
}

std::string LibraryStore::precursor_schema(std::string_view table_name, const Partition& partition, bool with_ccs) {
  return fmt::format("{} CREATE TABLE {} ({})", partition_type_declaration(partition), quote_identifier(table_name),
                     precursor_columns_sql(with_ccs));
}

std::string LibraryStore::precursor_swap_statement(std::string_view type_declaration, bool with_ccs) {
  return fmt::format(
      "DROP TABLE IF EXISTS precursor; {} CREATE TABLE precursor (precursor_index BIGINT, {}); "
      "INSERT INTO precursor SELECT ROW_NUMBER() OVER (ORDER BY precursor_mz, modified_sequence, precursor_charge) "
      "AS precursor_index, {} FROM src.precursor ORDER BY precursor_index;",
      type_declaration, precursor_columns_sql(with_ccs), precursor_select_list(with_ccs));
}

std::string LibraryStore::decoy_temp_schema(const Partition& partition, bool with_ccs,
                                            std::string_view target_index_column) {
  return precursor_schema("decoy", partition, with_ccs) +
         fmt::format("; ALTER TABLE decoy ADD COLUMN {} BIGINT", target_index_column);
}

std::string LibraryStore::decoy_swap_statement(std::string_view type_declaration, bool with_ccs,
                                               std::string_view target_index_column) {
  return fmt::format(
      "DROP TABLE IF EXISTS decoy; {0} CREATE TABLE decoy (decoy_index BIGINT, {1}); "
      "INSERT INTO decoy SELECT {2} AS decoy_index, {3} FROM src.decoy ORDER BY precursor_mz, {2};",
      type_declaration, precursor_columns_sql(with_ccs), target_index_column, precursor_select_list(with_ccs));
}

std::string LibraryStore::candidate_table_statement(bool with_ccs) {
  // Ties of m/z are broken by the elution group and then targets first, so
  // the numbering is the same on every run.
  return fmt::format(
      "CREATE TABLE candidate AS SELECT ROW_NUMBER() OVER (ORDER BY precursor_mz, original_index, decoy) AS "
      "candidate_index, modified_sequence, precursor_charge, decoy, irt, n_aas, n_mods, precursor_mz, isotope_mzs, "
      "isotope_ints, fragment_ids, fragment_mzs, fragment_ints, original_index{} FROM ({} UNION ALL {}) "
      "ORDER BY candidate_index",
      with_ccs ? ", ccs, mobility" : "", candidate_select("decoy", "decoy_index", true, with_ccs),
      candidate_select("precursor", "precursor_index", false, with_ccs));
}

std::string LibraryStore::base_tables_copy_script(std::string_view source) {
  const std::string src = quote_identifier(source);
  return fmt::format("DROP TABLE IF EXISTS protein; CREATE TABLE protein AS SELECT protein_accession, protein_name, "
                     "sequence, gene_org, annotation, fasta_name FROM {}.protein ORDER BY protein_accession; ",
                     src) +
         peptide_table_statement("peptide_index", src) +
         fmt::format(" DROP TABLE IF EXISTS modified_peptide; CREATE TABLE modified_peptide ({});",
                     MODIFIED_PEPTIDE_COLUMNS_SQL);
}

std::string LibraryStore::imported_peptide_schema() {
  return digest_type_declaration(true) +
         " CREATE TABLE peptide (sequence VARCHAR, peptide_index BIGINT, digest_type DIGEST_TYPE, "
         "protein_accession VARCHAR, position INT, protein_n_term BOOLEAN, protein_c_term BOOLEAN, "
         "monoisotopic_mass DOUBLE, n_missed_cleavages INT1)";
}

std::string LibraryStore::imported_modified_peptide_schema() {
  return digest_type_declaration(true) +
         " CREATE TABLE modified_peptide (modified_sequence VARCHAR, monoisotopic_mass DOUBLE, n_aas INT, "
         "n_mods INT, peptide_indices BIGINT[], n_missed_cleavages INT1)";
}

std::string LibraryStore::imported_candidate_schema(bool with_ccs) {
  return fmt::format(
      "CREATE TABLE candidate (candidate_index BIGINT, modified_sequence VARCHAR, precursor_charge INT1, "
      "decoy BOOLEAN, irt DOUBLE, n_aas INT, n_mods INT, precursor_mz DOUBLE, isotope_ints DOUBLE[], "
      "fragment_ids INT[], fragment_mzs DOUBLE[], fragment_ints DOUBLE[], original_index BIGINT{})",
      with_ccs ? ", ccs DOUBLE, mobility DOUBLE" : "");
}

}  // namespace karvost::spectral_library
