#include "spectral_library/base_library.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <tbb/task_arena.h>

#include "foundation/duckdb.h"
#include "spectral_library/digest.h"
#include "spectral_library/fasta.h"
#include "spectral_library/modifications.h"
#include "spectral_library/peptide_rows.h"

namespace karvost::spectral_library {

namespace {

// How many of the proteins with left-out peptides the warning names.
constexpr std::size_t SHOWN_PROTEINS = 5;

// One warning for every peptide the modified_peptide table left out, with
// the FASTA files and the first proteins they come from, so that a file
// whose residues the library cannot read is found at once.
void warn_left_out_peptides(const LibraryStore& store, const LeftOutPeptides& left_out) {
  const Table proteins = store.fetch_df("SELECT protein_accession, fasta_name FROM protein");
  const auto accessions = proteins.values<std::string>("protein_accession");
  const auto fasta_names = proteins.values<std::string>("fasta_name");
  std::unordered_map<std::string_view, std::vector<std::string_view>> files_of;
  for (std::size_t i = 0; i < proteins.num_rows(); ++i) files_of[accessions[i]].push_back(fasta_names[i]);
  // Files and proteins in name order, as the protein table holds them.
  std::vector<std::string> accessions_left(left_out.proteins);
  std::sort(accessions_left.begin(), accessions_left.end());
  std::vector<std::string_view> files;
  for (const auto& accession : accessions_left) {
    const auto it = files_of.find(accession);
    if (it == files_of.end()) continue;
    for (const auto name : it->second)
      if (std::find(files.begin(), files.end(), name) == files.end()) files.push_back(name);
  }
  std::sort(files.begin(), files.end());
  const std::size_t shown = std::min(SHOWN_PROTEINS, accessions_left.size());
  std::string named = fmt::format("{}", fmt::join(accessions_left.begin(), accessions_left.begin() + shown, ", "));
  if (accessions_left.size() > shown) named += fmt::format(" and {} more", accessions_left.size() - shown);
  log::warning("Left out {} peptide(s) holding characters other than the 20 residues (such as B, J, O, U, X, Z or "
               "*) from {} protein(s) of {}: {}",
               left_out.peptides, left_out.proteins.size(), fmt::join(files, ", "), named);
}

}  // namespace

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
  LeftOutPeptides left_out;
  const ChunkTransform transform = [&](const Chunk& chunk) -> std::optional<Table> {
    return handle_errors(chunk, [&](const Chunk& c) {
      return std::optional<Table>(modify_peptide_rows(modifier, c.rows, left_out));
    });
  };
  store.ingest_to_temporary_table("modified_peptide", transform, chunks, LibraryStore::modified_peptide_temp_schema());
  store.ingest_from_temporary_table(LibraryStore::modified_peptide_swap_statement());
  if (left_out.peptides > 0) warn_left_out_peptides(store, left_out);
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
