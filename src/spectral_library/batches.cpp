#include "spectral_library/batches.h"

#include <chrono>
#include <random>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/task_arena.h>

#include "foundation/duckdb.h"
#include "foundation/random.h"
#include "foundation/torch/threads.h"
#include "spectral_library/candidate_table.h"
#include "spectral_library/decoy_table.h"
#include "spectral_library/partition.h"
#include "spectral_library/precursor_table.h"
#include "spectral_library/predictor_setup.h"

namespace karvost::spectral_library {

namespace fs = std::filesystem;
using foundation::SqlValue;

namespace {

// The partial file and its temporary build database.
void remove_partial(const fs::path& partial) {
  remove_database_files(partial);
  remove_database_files(LibraryStore(partial).temporary_db_path());
}

foundation::Rng make_rng(const std::optional<std::int64_t>& seed) {
  if (seed) return foundation::Rng(static_cast<std::uint64_t>(*seed));
  // No seed: a fresh one from the system, so every run may split anew.
  std::random_device device;
  const std::uint64_t fresh = (static_cast<std::uint64_t>(device()) << 32) ^ device();
  return foundation::Rng(fresh);
}

// protein, peptide (with their base numbering) and the batch's rows of
// modified_peptide, copied from the base library in one transaction; the
// index list travels as one BIGINT[] parameter.
void copy_base_tables(const LibraryStore& batch, const fs::path& base_path, std::span<const std::int64_t> indices) {
  auto con = batch.connection();
  in_transaction_with_attached(con, fs::absolute(base_path), "base_library", [&] {
    con.execute_script(LibraryStore::base_tables_copy_script("base_library"));
    const std::vector<std::int64_t> list(indices.begin(), indices.end());
    con.execute(
        "INSERT INTO modified_peptide SELECT m.modified_peptide_index, m.modified_sequence, m.monoisotopic_mass, "
        "m.n_aas, m.n_mods, m.peptide_indices, m.protein_accessions, m.n_missed_cleavages, m.is_specific "
        "FROM base_library.modified_peptide m SEMI JOIN (SELECT unnest(?::BIGINT[]) AS selected_index) s "
        "ON m.modified_peptide_index = s.selected_index ORDER BY m.modified_peptide_index",
        {SqlValue(list)});
  });
}

}  // namespace

std::string batch_file_name(std::int64_t batch_id) { return fmt::format("library_batch_{:04d}.ddb", batch_id); }

namespace {

fs::path partial_file(const fs::path& folder, std::int64_t batch_id) {
  return folder / fmt::format("library_batch_{:04d}.partial.ddb", batch_id);
}

}  // namespace

std::vector<fs::path> batch_build_files(const fs::path& folder, std::int64_t batch_id) {
  const fs::path partial = partial_file(folder, batch_id);
  return {folder / batch_file_name(batch_id), partial, LibraryStore(partial).temporary_db_path()};
}

BatchLibraryGenerator::BatchLibraryGenerator(const fs::path& base_library_path, foundation::General general,
                                             foundation::Library library)
    : base_(base_library_path, /*read_only=*/true), general_(std::move(general)), library_(std::move(library)) {}

std::vector<std::vector<std::int64_t>> BatchLibraryGenerator::generate_batch_indices(
    std::int64_t n_batches, const std::string& cleavage_mode) const {
  if (n_batches < 1)
    throw ValueError(fmt::format("Cannot split the library into {} batches: at least 1 is needed", n_batches));
  if (!base_.check_table_exists("modified_peptide"))
    throw ValueError(fmt::format("Table 'modified_peptide' does not exist in the base library {}. Please create "
                                 "and populate it first.",
                                 base_.db_path().string()));
  const bool specific_only = cleavage_mode == "specific";
  // The modified forms of one peptide (its oxidation states, its isomers)
  // share most fragments and elute together: they go into one batch, so
  // that one search weighs them against each other for the same signal. A
  // table without sequences (a bare index table) splits index by index.
  const bool with_sequences = base_.fetch_df("SELECT * FROM modified_peptide LIMIT 0").has_column("modified_sequence");
  const std::string peptide_key = with_sequences
                                      ? "regexp_replace(modified_sequence, '\\(UniMod:[0-9]+\\)|\\.', '', 'g')"
                                      : "CAST(modified_peptide_index AS VARCHAR)";
  const Table rows = base_.fetch_df(fmt::format("SELECT modified_peptide_index, {} AS peptide_key{} FROM "
                                                "modified_peptide ORDER BY modified_peptide_index",
                                                peptide_key, specific_only ? "" : ", is_specific"));
  const std::size_t total = rows.num_rows();
  if (total == 0)
    throw ValueError(fmt::format("The base library {} has no modified peptides to split into batches",
                                 base_.db_path().string()));
  const auto index_values = rows.values<std::int64_t>("modified_peptide_index");

  // Peptides in the order of their first modified peptide, each with its
  // modified peptides in index order.
  struct Peptide {
    std::vector<std::int64_t> indices;
    bool is_specific = false;
  };
  std::vector<Peptide> peptides;
  {
    const foundation::Column& keys = rows.column("peptide_key");
    const std::span<const std::uint8_t> specific =
        specific_only ? std::span<const std::uint8_t>() : rows.values<std::uint8_t>("is_specific");
    std::unordered_map<std::string, std::size_t> peptide_of;
    peptide_of.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
      const auto [it, fresh] = peptide_of.try_emplace(keys.text_at(i), peptides.size());
      if (fresh) peptides.emplace_back();
      Peptide& peptide = peptides[it->second];
      peptide.indices.push_back(index_values[i]);
      if (!specific.empty() && specific[i]) peptide.is_specific = true;
    }
  }

  auto rng = make_rng(general_.random_seed);
  rng.shuffle(peptides);
  std::vector<const Peptide*> ordered;
  ordered.reserve(peptides.size());
  if (specific_only) {
    for (const auto& peptide : peptides) ordered.push_back(&peptide);
  } else {
    // The first batch fixes each run's calibration: it takes the fully
    // specific peptides first, as far as there are enough of them.
    const std::size_t quota = total / static_cast<std::size_t>(n_batches);
    std::vector<const Peptide*> back;
    std::size_t taken = 0;
    for (const auto& peptide : peptides) {
      if (peptide.is_specific && taken < quota) {
        ordered.push_back(&peptide);
        taken += peptide.indices.size();
      } else {
        back.push_back(&peptide);
      }
    }
    ordered.insert(ordered.end(), back.begin(), back.end());
  }

  // Consecutive parts of whole peptides, each ending at the first peptide
  // that reaches the end of its share of an even split (sizes that differ
  // by at most one, the longer first), and leaving a peptide for every
  // later part; the last part takes the rest.
  const std::size_t parts = static_cast<std::size_t>(n_batches);
  const std::size_t base_size = total / parts, longer = total % parts;
  std::vector<std::vector<std::int64_t>> out(parts);
  std::size_t next = 0, filled = 0, share_end = 0;
  for (std::size_t b = 0; b < parts; ++b) {
    share_end += base_size + (b < longer ? 1 : 0);
    const bool last = b + 1 == parts;
    const std::size_t later_parts = parts - 1 - b;
    while (next < ordered.size()) {
      const auto& indices = ordered[next]->indices;
      out[b].insert(out[b].end(), indices.begin(), indices.end());
      filled += indices.size();
      ++next;
      if (!last && (filled >= share_end || ordered.size() - next <= later_parts)) break;
    }
  }
  return out;
}

fs::path BatchLibraryGenerator::create_batch_library(std::span<const std::int64_t> indices, std::int64_t batch_id,
                                                     const fs::path& output_folder) const {
  if (batch_id < 0) throw ValueError(fmt::format("Batch ids start at 0, got {}", batch_id));
  const bool with_ccs = library_.ccs_model_type && !library_.ccs_model_type->empty();
  const std::string device = general_.use_hardware_acceleration ? "auto" : "cpu";

  const fs::path final_path = output_folder / batch_file_name(batch_id);
  const fs::path partial = partial_file(output_folder, batch_id);
  // A file of an earlier analysis under the final name would pass for this
  // batch if the build failed: it goes first, with any stale partial file.
  remove_database_files(final_path);
  remove_partial(partial);

  // Then the models: one that cannot be loaded stops the batch before any
  // file is written. Made anew for every batch and released with it.
  ModelChoice choice;
  choice.device = device;
  choice.rt_model_type = library_.rt_model_type;
  choice.ms2_model_type = library_.ms2_model_type;
  choice.instrument = library_.instrument;
  choice.ccs_model_type = library_.ccs_model_type;
  choice.rt_setting = "library.rt_model_type";
  choice.ms2_setting = "library.ms2_model_type";
  choice.instrument_setting = "library.instrument";
  choice.ccs_setting = "library.ccs_model_type";
  const int threads = general_.n_threads.value_or(tbb::this_task_arena::max_concurrency());
  auto predictors = make_predictor_pools(choice, threads);

  fs::create_directories(output_folder);

  tbb::task_arena arena(std::max(1, threads));
  // The networks run with the batch's own thread count, not the tensor
  // library's default of every core: other workers share the machine, and
  // an oversubscribed network slows down a hundredfold.
  auto torch_threads = foundation::set_torch_n_threads(std::max(1, threads));
  try {
    arena.execute([&] {
      using Clock = std::chrono::steady_clock;
      auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
      auto t0 = Clock::now();
      const LibraryStore store(partial);
      copy_base_tables(store, base_.db_path(), indices);

      PrecursorIngestOptions ingest;
      ingest.charge_range = library_.precursor_charge_range;
      ingest.n_isotopes = library_.n_isotopes;
      ingest.precursor_mz_range = library_.precursor_mz_range;
      ingest.fragment_mz_range = library_.fragment_mz_range;
      ingest.chunk_factor = 4;
      ingest.ms2_batch_size = library_.predict_batch_size.ms2;
      ingest.rt_batch_size = library_.predict_batch_size.rt_ccs;
      ingest.nce = library_.nce;
      const Partition partition;
      ingest_precursors(store, predictors.irt.get(), predictors.fragment.get(), predictors.ccs.get(), ingest,
                        partition);
      const double precursor_seconds = since(t0);
      t0 = Clock::now();

      ReverseDecoyOptions reverse;
      reverse.ms2_model_type = library_.ms2_model_type;
      reverse.batch_size = library_.predict_batch_size.ms2;
      reverse.nce = library_.nce;
      reverse.instrument = library_.instrument;
      reverse.fix_c_term = true;
      reverse.device = device;
      // The reverse decoys are predicted with the batch's own fragment
      // predictor (the same model, instrument and device): no second load.
      ingest_decoys(store, library_.decoy_type, 4, partition, with_ccs, reverse, predictors.fragment.get());
      const double decoy_seconds = since(t0);
      t0 = Clock::now();
      build_candidate_table(store, true, with_ccs);
      const double candidate_seconds = since(t0);
      t0 = Clock::now();
      store.execute_sql("CHECKPOINT");
      log::debug("Batch {}: precursors {:.3f} s, decoys {:.3f} s, candidate table {:.3f} s, file write {:.3f} s",
                 batch_id, precursor_seconds, decoy_seconds, candidate_seconds, since(t0));
    });
    fs::rename(partial, final_path);
  } catch (...) {
    remove_partial(partial);
    throw;
  }
  {
    std::error_code ec;
    fs::path wal = partial;
    wal += ".wal";
    fs::remove(wal, ec);
  }
  log::info("Created batch library {} with {} modified peptides", final_path.string(), indices.size());
  return final_path;
}

LibraryBatches::LibraryBatches(const fs::path& base_library_path, std::int64_t n_batches, fs::path output_folder,
                               const foundation::DIAWorkflowSettings& settings)
    : generator_(base_library_path, settings.general, settings.library),
      n_batches_(n_batches),
      output_folder_(std::move(output_folder)),
      cleavage_mode_(settings.library.cleavage_mode) {}

std::optional<fs::path> LibraryBatches::next() {
  if (next_id_ >= n_batches_ && n_batches_ >= 1) return std::nullopt;
  auto path = build(next_id_);
  ++next_id_;
  return path;
}

fs::path LibraryBatches::build(std::int64_t batch_id) {
  if (n_batches_ >= 1 && (batch_id < 0 || batch_id >= n_batches_))
    throw IndexError(fmt::format("Batch id {} is outside the {} batches of the library (ids 0 to {})", batch_id,
                                 n_batches_, n_batches_ - 1));
  if (!indices_) indices_ = generator_.generate_batch_indices(n_batches_, cleavage_mode_);
  return generator_.create_batch_library((*indices_)[static_cast<std::size_t>(batch_id)], batch_id, output_folder_);
}

LibraryBatches generate_library_batches(const fs::path& base_library_path, std::int64_t n_batches,
                                        const fs::path& output_folder,
                                        const foundation::DIAWorkflowSettings& settings) {
  return LibraryBatches(base_library_path, n_batches, output_folder, settings);
}

}  // namespace karvost::spectral_library
