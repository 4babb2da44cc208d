#pragma once
// The rows of a precursor table, computed from modified peptide rows: every
// charge whose m/z lies in the window, with its isotope envelope, predicted
// iRT and fragments, the CCS and mobility with a CCS model, and the
// partition key.
#include <optional>
#include <string>
#include <utility>

#include "foundation/table.h"
#include "spectral_library/partition.h"
#include "spectral_library/store.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

using foundation::Table;

// The arguments of a precursor build with predictors already made: how the
// rows are computed, and the chunks and batches they are computed in.
struct PrecursorIngestOptions {
  std::pair<int, int> charge_range{1, 5};
  int n_isotopes = 4;
  std::pair<double, double> precursor_mz_range{300.0, 1800.0};
  // Fragments outside this window (bounds included) are dropped; none keeps
  // every fragment.
  std::optional<std::pair<double, double>> fragment_mz_range = std::pair{200.0, 2000.0};
  int chunk_factor = 32;
  int ms2_batch_size = 64;
  int rt_batch_size = 256;
  double nce = 27.0;
};

// Precursor rows of modified peptides (columns modified_sequence and
// monoisotopic_mass, others carried along): for each charge of the range,
// lowest first, the rows whose m/z (mass + z proton) / z lies within the
// range (bounds included), with isotope_mzs and isotope_ints from each
// peptide's charge-0 envelope, computed once and rescaled per charge.
Table get_precursor_df_with_isotopes(const Table& modified_peptides, std::pair<int, int> charge_range,
                                     std::pair<double, double> precursor_mz_range, int n_isotopes);

// The precursor rows (LibraryStore::precursor_output_columns) of one chunk
// of modified peptide rows, or no value when no precursor is left. The CCS
// predictor may be null.
std::optional<Table> precursor_rows(const Chunk& chunk, const spectro::iRTPredictor& irt_predictor,
                                    const spectro::FragmentPredictor& fragment_predictor,
                                    const spectro::CCSPredictor* ccs_predictor,
                                    const PrecursorIngestOptions& options, const Partition& partition);

}  // namespace karvost::spectral_library
