/*
 * Builds the precursor table chunk by chunk: rows of modified_peptide are transformed, gathered in
 * a temporary table and then swapped into the final one. build_precursor_table prepares the
 * target, picks the partition and makes the predictors, then hands over to ingest_precursors,
 * which can also be called directly with predictors made elsewhere. Both require a writable store
 * before doing anything else.
 */
#include "spectral_library/precursor_table.h"

#include "foundation/logging.h"
#include "spectral_library/precursor_rows.h"
#include "spectral_library/predictor_setup.h"

namespace karvost::spectral_library {

void ingest_precursors(const LibraryStore& store, const spectro::iRTPredictor* irt_predictor,
                       const spectro::FragmentPredictor* fragment_predictor, const spectro::CCSPredictor* ccs_predictor,
                       const PrecursorIngestOptions& options, const Partition& partition) {
  store.require_writable("build the precursor table");
  if (!irt_predictor || !fragment_predictor)
    throw ValueError("The precursor table needs an iRT predictor and a fragment predictor");
  // Checked before anything is read, so bad options stop the build early.
  get_precursor_df_with_isotopes(Table{}.add_column("modified_sequence", std::vector<std::string>{})
                                     .add_column("monoisotopic_mass", std::vector<double>{}),
                                 options.charge_range, options.precursor_mz_range, options.n_isotopes);
  // The temporary schema and the swap statement both take this flag, and precursor_rows tests the
  // same pointer, so the three agree on whether CCS columns exist.
  const bool with_ccs = ccs_predictor != nullptr;
  auto chunks = store.read_chunks(options.chunk_factor, std::string("modified_peptide"));
  // Captures by reference, so it must not outlive this call. The predictors can be dereferenced
  // because null ones were rejected above.
  const ChunkTransform transform = [&](const Chunk& chunk) -> std::optional<Table> {
    return handle_errors(chunk, [&](const Chunk& c) {
      return precursor_rows(c, *irt_predictor, *fragment_predictor, ccs_predictor, options, partition);
    });
  };
  store.ingest_to_temporary_table("precursor", transform, chunks,
                                  LibraryStore::precursor_schema("precursor", partition, with_ccs));
  // Reads what the ingest has gathered, so it must run after the last chunk is written.
  store.ingest_from_temporary_table(
      LibraryStore::precursor_swap_statement(store.partition_type_for_swap("decoy", partition), with_ccs));
}

void build_precursor_table(const LibraryStore& store, const PrecursorTableOptions& options) {
  store.require_writable("build the precursor table");
  // Comes before the models are loaded, so an error here costs no loading time.
  store.prepare_table("modified_peptide", "precursor", options.overwrite);
  std::optional<Partition> partition;
  if (!options.config_bins) {
    // Every caller of the analysis leaves the bins at their default.
    log::debug("No config_bins provided to build_precursor_table. Using default bins.");
    partition.emplace();
  } else {
    partition.emplace(*options.config_bins);
  }
  ModelChoice choice;
  choice.device = options.device;
  choice.rt_model_type = options.rt_model_type;
  choice.ms2_model_type = options.ms2_model_type;
  choice.instrument = options.instrument;
  choice.ccs_model_type = options.ccs_model_type;
  const auto predictors = make_predictor_pools(choice, options.n_threads);
  // `predictors` owns the models and outlives the call, which borrows plain pointers. An empty iRT
  // or fragment model type, or an empty instrument, leaves a null pointer that ingest_precursors
  // rejects; a null CCS pointer just means no CCS columns.
  ingest_precursors(store, predictors.irt.get(), predictors.fragment.get(), predictors.ccs.get(), options.ingest, *partition);
}

}  // namespace karvost::spectral_library
