#pragma once
// The match-between-runs library: what the first pass identified, with
// retention times taken from the observations.
//
// From a given library store, the candidate rows of every identified
// elution group are copied (targets and their decoys) with irt set to the
// median observed retention time of the group. From the base library,
// precursors, decoys and candidates are built again for the identified
// modified sequences only; irt becomes the observed median of
// (modified_sequence, charge) and the prediction moves to irt_original.
// Decoys take their target's observed value through their shared elution
// group, so reverse decoys (whose sequence differs from their target's)
// stay in the library and the second pass keeps its decoys.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/atomic_file.h"
#include "foundation/settings/settings.h"
#include "foundation/table.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

// One row per distinct combination of the identifier columns, with irt =
// the median of rt_observed over its rows.
foundation::Table get_rt_map(const foundation::Table& psms, const std::vector<std::string>& identifier_columns);

// Writes the library at `output_path` from the PSM rows (qval, decoy,
// modified_sequence, charge, rt_observed, elution_group_index). Exactly one
// of `store` and `base_library_path` ("Exactly one of 'store' or
// 'base_library_path' must be provided"). Refuses to write over its own
// input. The library is built under a temporary name, its database log
// merged into it (a checkpoint that fails, on a full disk, is an OSError),
// and renamed over an earlier one only when complete; with `staged` it is
// put in place with the other files of that set instead (StagedFiles).
void write_mbr_library(const foundation::Table& psms, const std::filesystem::path& output_path,
                       const foundation::DIAWorkflowSettings& settings, const LibraryStore* store,
                       const std::optional<std::filesystem::path>& base_library_path,
                       foundation::StagedFiles* staged = nullptr);

}  // namespace karvost::spectral_library
