#pragma once
// The precursor table of a generated library: every modified peptide at
// every charge whose m/z lies in the configured window, with its isotope
// envelope, predicted iRT, predicted fragments and, with a CCS model, its
// predicted collision cross section and ion mobility.
//
// The build is a chunked LibraryStore build (chunks of modified_peptide
// rows, one after another; see store.h); the option records below carry
// the arguments of `build_precursor_table` and `ingest_precursors`.
#include <optional>
#include <string>
#include <utility>

#include "spectral_library/partition.h"
#include "spectral_library/precursor_rows.h"
#include "spectral_library/store.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

// The arguments of `build_precursor_table`, which makes its own predictors.
struct PrecursorTableOptions {
  PrecursorIngestOptions ingest;
  std::string instrument = "Lumos";
  std::string ms2_model_type = "generic";
  std::string rt_model_type = "chronologer_mod";
  std::optional<std::string> ccs_model_type;
  // None: the default partition (with a warning).
  std::optional<ConfigBins> config_bins;
  std::string device = "cpu";
  bool overwrite = false;
  // Fragment and iRT predictors, one per thread (make_predictor_pools).
  int n_threads = 1;
};

// Builds `precursor` from `modified_peptide` with predictors made from the
// options' model types.
void build_precursor_table(const LibraryStore& store, const PrecursorTableOptions& options);
// The precursor build with predictors already made (the CCS predictor may be
// null; the other two are required): chunks of modified_peptide rows become
// precursor rows (precursor_rows.h), numbered by m/z in the swap.
void ingest_precursors(const LibraryStore& store, const spectro::iRTPredictor* irt_predictor,
                       const spectro::FragmentPredictor* fragment_predictor, const spectro::CCSPredictor* ccs_predictor,
                       const PrecursorIngestOptions& options, const Partition& partition);

}  // namespace karvost::spectral_library
