#pragma once
// The base library: "base_spectral_library.ddb" with the tables protein,
// peptide and modified_peptide, built from FASTA files by digestion and
// modification.
//
// Each build step reads its source table from the store in chunks, turns
// one chunk after another into rows (peptide_rows.h) and hands them to the
// store, which swaps the finished table in.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

inline constexpr std::string_view BASE_LIBRARY_FILE_NAME = "base_spectral_library.ddb";

// The protein table from FASTA files: every file is read before anything is
// written; the rows replace (overwrite) or extend the table in one
// transaction.
void build_protein_table(const LibraryStore& store, const std::vector<std::filesystem::path>& fasta_paths,
                         bool overwrite = false);
// The peptide table from the protein table (chunks of chunk_factor x 2048
// proteins).
void build_peptide_table(const LibraryStore& store, const std::string& enzyme, int missed_cleavages,
                         std::pair<int, int> peptide_length_range, const std::string& cleavage_mode = "specific",
                         bool include_met_loss = true, int chunk_factor = 4, bool overwrite = false);
// The modified_peptide table from the peptide table.
void build_modified_peptide_table(const LibraryStore& store, const std::vector<std::string>& fixed_modifications,
                                  const std::vector<std::string>& variable_modifications,
                                  int max_variable_modifications = 0, int chunk_factor = 16,
                                  bool overwrite = false);

// Builds protein, peptide and modified_peptide into the library file with
// the library settings, on general.n_threads threads (all cores when
// unset), and returns the number of modified peptides. Logs INFO "Created
// base library: {}, with {} modified peptides".
std::int64_t create_base_library(const std::filesystem::path& library_path,
                                 const std::vector<std::filesystem::path>& fasta_paths,
                                 const foundation::DIAWorkflowSettings& settings);

}  // namespace karvost::spectral_library
