/*
 * Turns precursor rows into decoy rows chunk by chunk: build_decoy_table prepares the store and
 * makes the predictors, then ingest_decoys picks one transform for the decoy type and hands it to
 * the store. The transformed chunks gather in a temporary table, and the swap statement then makes
 * the decoy table from it. The transforms hold references to locals of ingest_decoys, so they must
 * not outlive that call.
 */
#include "spectral_library/decoy_table.h"

#include <fmt/format.h>

#include "foundation/logging.h"
#include "spectral_library/predictor_setup.h"

namespace karvost::spectral_library {

namespace {

// Both transforms select this list, so each chunk has the same columns in the same order, with the
// target index last.
std::vector<std::string> decoy_chunk_columns(bool with_ccs) {
  auto cols = LibraryStore::precursor_output_columns(with_ccs);
  cols.emplace_back(TARGET_INDEX_COLUMN);
  return cols;
}

// The fragment predictors of reverse decoys (`threads` of them pooled when
// above 1): the model, instrument and device of the options.
spectro::Predictors reverse_decoy_predictors(const ReverseDecoyOptions& reverse, int threads) {
  ModelChoice choice;
  choice.device = reverse.device;
  choice.ms2_model_type = reverse.ms2_model_type;
  choice.instrument = reverse.instrument;
  auto predictors = make_predictor_pools(choice, threads);
  // ingest_decoys dereferences this predictor in its reverse transform, so a null one has to stop
  // here.
  if (!predictors.fragment) throw ValueError("Reverse decoys need a fragment model and an instrument");
  return predictors;
}

}  // namespace

void ingest_decoys(const LibraryStore& store, const std::string& decoy_type, int chunk_factor,
                   const Partition& partition, bool with_ccs, const ReverseDecoyOptions& reverse,
                   const spectro::FragmentPredictor* reverse_predictor) {
  store.require_writable("build the decoy table");
  if (decoy_type != "mutation" && decoy_type != "reverse")
    throw ValueError(fmt::format("Unsupported decoy type: {}", decoy_type));
  const auto columns = decoy_chunk_columns(with_ccs);

  // The reverse decoys predict with one fragment predictor for the whole
  // build (not one per chunk): the checkpoint is read once.
  spectro::Predictors own;
  // `own` is declared outside this block because the raw pointer taken from it is used until the
  // last chunk is done.
  if (decoy_type == "reverse" && !reverse_predictor) {
    own = reverse_decoy_predictors(reverse, 1);
    reverse_predictor = own.fragment.get();
  }

  std::size_t skipped = 0;
  ChunkTransform transform;
  if (decoy_type == "mutation") {
    transform = [&](const Chunk& chunk) -> std::optional<Table> {
      return handle_errors(chunk, [&](const Chunk& c) {
        return std::optional<Table>(get_mutation_decoy_df(c.rows).select(columns));
      });
    };
  } else {
    transform = [&](const Chunk& chunk) -> std::optional<Table> {
      return handle_errors(chunk, [&](const Chunk& c) {
        std::size_t chunk_skipped = 0;
        Table rows = get_reversed_decoy_df(c.rows, *reverse_predictor, reverse, &chunk_skipped);
        if (chunk_skipped)
          log::debug("{} precursors of chunk {} have no distinct reversed sequence", chunk_skipped, c.id);
        // Added only once the reversal and prediction have returned, so a chunk that throws there
        // adds nothing.
        skipped += chunk_skipped;
        return std::optional<Table>(rows.select(columns));
      });
    };
  }
  // ingest_decoys can be called without build_decoy_table and its prepare_table, so it tests for
  // the source table itself.
  if (!store.check_table_exists("precursor"))
    throw ValueError("Table 'precursor' does not exist. Please create and populate it first.");
  auto chunks =
      store.read_chunks(chunk_factor, std::nullopt, std::string("SELECT * FROM precursor ORDER BY precursor_index"));
  store.ingest_to_temporary_table("decoy", transform, chunks,
                                  LibraryStore::decoy_temp_schema(partition, with_ccs, TARGET_INDEX_COLUMN));
  store.ingest_from_temporary_table(LibraryStore::decoy_swap_statement(
      store.partition_type_for_swap("precursor", partition), with_ccs, TARGET_INDEX_COLUMN));
  if (skipped)
    log::info("Skipped {} precursors whose sequence has no distinct reversal: they have no reverse decoy", skipped);
}

void build_decoy_table(const LibraryStore& store, const DecoyTableOptions& options) {
  store.require_writable("build the decoy table");
  // Tested before prepare_table gets the overwrite flag, so an unknown type stops before that
  // step.
  if (options.decoy_type != "mutation" && options.decoy_type != "reverse")
    throw ValueError(fmt::format("Unsupported decoy type: {}", options.decoy_type));
  store.prepare_table("precursor", "decoy", options.overwrite);
  const Partition partition = options.config_bins ? Partition(*options.config_bins) : Partition();
  spectro::Predictors pools;
  // For mutation decoys the pools stay empty and a null pointer is passed on, which that branch
  // does not read; for reverse decoys the pointer is set, so ingest_decoys makes no second
  // predictor.
  if (options.decoy_type == "reverse") pools = reverse_decoy_predictors(options.reverse, options.n_threads);
  ingest_decoys(store, options.decoy_type, options.chunk_factor, partition, options.with_ccs, options.reverse,
                pools.fragment.get());
}

}  // namespace karvost::spectral_library
