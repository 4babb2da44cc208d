#pragma once
// The base library: "base_spectral_library.ddb" with the tables protein,
// peptide and modified_peptide, built from FASTA files by digestion and
// modification (the build steps are LibraryStore operations, defined in
// base_library.cpp).
//
// Each step reads its source table in chunks and transforms one chunk after
// another; inside a chunk the proteins (or peptides) are spread over the
// threads of the current oneTBB arena, each thread filling its own slice,
// and the slices are joined in input order, so the result does not depend
// on the thread count.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

inline constexpr std::string_view BASE_LIBRARY_FILE_NAME = "base_spectral_library.ddb";

// Builds protein, peptide and modified_peptide into the library file with
// the library settings, on general.n_threads threads (all cores when
// unset), and returns the number of modified peptides. Logs INFO "Created
// base library: {}, with {} modified peptides".
std::int64_t create_base_library(const std::filesystem::path& library_path,
                                 const std::vector<std::filesystem::path>& fasta_paths,
                                 const foundation::DIAWorkflowSettings& settings);

}  // namespace karvost::spectral_library
