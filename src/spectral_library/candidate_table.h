#pragma once
// The candidate table: targets and decoys together, numbered by m/z, with
// the elution-group key original_index (a decoy's decoy_index is its own
// target's precursor_index, so a target and its decoy share it).
#include "spectral_library/store.h"

namespace karvost::spectral_library {

// Builds `candidate` from `precursor` and `decoy` in one transaction.
// Without overwrite an existing candidate table stays.
void build_candidate_table(const LibraryStore& store, bool overwrite = false, bool with_ccs = false);

}  // namespace karvost::spectral_library
