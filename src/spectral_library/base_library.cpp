#include "spectral_library/base_library.h"

#include <algorithm>

#include <tbb/task_arena.h>

#include "foundation/duckdb.h"
#include "spectral_library/digest.h"
#include "spectral_library/fasta.h"
#include "spectral_library/modifications.h"
#include "spectral_library/peptide_rows.h"

namespace karvost::spectral_library {

void build_protein_table(const LibraryStore& store, const std::vector<std::filesystem::path>& fasta_paths,
                         bool overwrite) {
  store.require_writable("build the protein table");
  // Every record is read (and every file checked) before anything is
  // written, so bad input leaves the library as it was.
  const Table proteins = protein_rows(read_fasta(fasta_paths));
  // Replace (or extend) the table in one transaction.
  auto con = store.connection();
  Transaction transaction(con);
  if (overwrite) con.query("DROP TABLE IF EXISTS protein");
  con.query(LibraryStore::protein_schema());
  store.ingest_df(proteins, "protein", &con);
  transaction.commit();
  log::info("Stored {} proteins from {} FASTA file(s)", proteins.num_rows(), fasta_paths.size());
}

void build_peptide_table(const LibraryStore& store, const std::string& enzyme, int missed_cleavages,
                         std::pair<int, int> peptide_length_range, const std::string& cleavage_mode,
                         bool include_met_loss, int chunk_factor, bool overwrite) {
  store.require_writable("build the peptide table");
  // The digester is made before anything is touched: an unknown enzyme or
  // mode stops the build with the library as it was.
  const Digester digester(enzyme, missed_cleavages, peptide_length_range.second, peptide_length_range.first,
                          cleavage_mode, include_met_loss);
  store.prepare_table("protein", "peptide", overwrite);
  auto chunks = store.read_chunks(chunk_factor, std::nullopt,
                                  std::string("SELECT protein_accession, sequence FROM protein"));
  const ChunkTransform transform = [&](const Chunk& chunk) -> std::optional<Table> {
    return handle_errors(chunk,
                         [&](const Chunk& c) { return std::optional<Table>(digest_protein_rows(digester, c.rows)); });
  };
  store.ingest_to_temporary_table("peptide", transform, chunks, LibraryStore::peptide_temp_schema());
  store.ingest_from_temporary_table(LibraryStore::peptide_swap_statement());
}

void build_modified_peptide_table(const LibraryStore& store, const std::vector<std::string>& fixed_modifications,
                                  const std::vector<std::string>& variable_modifications,
                                  int max_variable_modifications, int chunk_factor, bool overwrite) {
  store.require_writable("build the modified_peptide table");
  // One modifier for the whole build, made before anything is touched.
  const Modifier modifier(fixed_modifications, variable_modifications, max_variable_modifications);
  store.prepare_table("peptide", "modified_peptide", overwrite);
  auto chunks =
      store.read_chunks(chunk_factor, std::nullopt,
                        std::string("SELECT peptide_index, sequence, CAST(digest_type AS VARCHAR) AS digest_type, "
                                    "protein_accession, position, protein_n_term, protein_c_term, "
                                    "n_missed_cleavages FROM peptide"));
  const ChunkTransform transform = [&](const Chunk& chunk) -> std::optional<Table> {
    return handle_errors(
        chunk, [&](const Chunk& c) { return std::optional<Table>(modify_peptide_rows(modifier, c.rows, c.id)); });
  };
  store.ingest_to_temporary_table("modified_peptide", transform, chunks, LibraryStore::modified_peptide_temp_schema());
  store.ingest_from_temporary_table(LibraryStore::modified_peptide_swap_statement());
}

std::int64_t create_base_library(const std::filesystem::path& library_path,
                                 const std::vector<std::filesystem::path>& fasta_paths,
                                 const foundation::DIAWorkflowSettings& settings) {
  const auto& lib = settings.library;
  const int threads = settings.general.n_threads.value_or(tbb::this_task_arena::max_concurrency());
  tbb::task_arena arena(std::max(1, threads));
  std::int64_t count = 0;
  const auto fixed = split_modification_names(lib.fixed_modifications);
  const auto variable = split_modification_names(lib.variable_modifications);
  // Settings errors (enzyme, mode, modification names) surface before the
  // first table is replaced.
  Digester(lib.enzyme, lib.missed_cleavages, lib.precursor_length_range.second, lib.precursor_length_range.first,
           lib.cleavage_mode, lib.include_met_loss);
  Modifier(fixed, variable, lib.max_var_mod_num);
  arena.execute([&] {
    const LibraryStore store(library_path);
    build_protein_table(store, fasta_paths, true);
    build_peptide_table(store, lib.enzyme, lib.missed_cleavages, lib.precursor_length_range, lib.cleavage_mode,
                        lib.include_met_loss, 4, true);
    build_modified_peptide_table(store, fixed, variable, lib.max_var_mod_num, 16, true);
    count = store.get_count("modified_peptide");
  });
  log::info("Created base library: {}, with {} modified peptides", library_path.string(), count);
  return count;
}

}  // namespace karvost::spectral_library
