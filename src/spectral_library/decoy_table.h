#pragma once
// The decoy table of a generated library, built from its precursor table in
// chunks: each chunk of precursor rows becomes decoy rows (decoys.h), which
// the store swaps in numbered by their targets' precursor_index.
#include <optional>
#include <string>

#include "spectral_library/decoys.h"
#include "spectral_library/partition.h"
#include "spectral_library/store.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

struct DecoyTableOptions {
  std::string decoy_type = "mutation";
  std::optional<ConfigBins> config_bins;
  int chunk_factor = 16;
  bool overwrite = false;
  bool with_ccs = false;
  ReverseDecoyOptions reverse;
  // Reverse decoys: fragment predictors, one per thread (make_predictor_pools).
  int n_threads = 1;
};

// Builds `decoy` from `precursor` ("Unsupported decoy type: {}" for a type
// other than "mutation" and "reverse", before anything is read). The
// reverse decoys use `reverse_predictor` when given, else one fragment
// predictor made once for the whole build.
void ingest_decoys(const LibraryStore& store, const std::string& decoy_type, int chunk_factor,
                   const Partition& partition, bool with_ccs, const ReverseDecoyOptions& reverse,
                   const spectro::FragmentPredictor* reverse_predictor = nullptr);
void build_decoy_table(const LibraryStore& store, const DecoyTableOptions& options);

}  // namespace karvost::spectral_library
