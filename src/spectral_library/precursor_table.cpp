#include "spectral_library/precursor_table.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_queue.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/constants.h"
#include "foundation/duckdb.h"
#include "foundation/torch/threads.h"
#include "spectral_library/isotopes.h"
#include "spectral_library/predictor_setup.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

using foundation::ListData;
using foundation::quote_literal;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> PRECURSOR_COLUMN_TYPES = {{
    {"modified_sequence", "VARCHAR"},
    {"precursor_charge", "INT1"},
    {"irt", "DOUBLE"},
    {"n_aas", "INT"},
    {"n_mods", "INT"},
    {"n_missed_cleavages", "INT1"},
    {"precursor_mz", "DOUBLE"},
    {"isotope_mzs", "DOUBLE[]"},
    {"isotope_ints", "DOUBLE[]"},
    {"fragment_ids", "INT[]"},
    {"fragment_mzs", "DOUBLE[]"},
    {"fragment_ints", "DOUBLE[]"},
    {"protein_accessions", "VARCHAR[]"},
    {"partition_key", "PARTITION_KEY"},
}};

// Consecutive slices [start, start + size) of n items.
template <typename F>
void for_each_batch(std::size_t n, std::size_t batch_size, F&& f) {
  const std::size_t step = std::max<std::size_t>(1, batch_size);
  for (std::size_t start = 0; start < n; start += step) f(start, std::min(n, start + step));
}

// Runs call(predictor, b) for every batch b in [0, n_batches): in order on
// the first predictor when there is one, else on the current arena's
// threads with each predictor serving one call at a time and every call
// single-threaded inside the network, so the arena's threads carry the
// load and the network's own threads never oversubscribe the machine.
template <typename P, typename F>
void run_on_predictors(std::span<const P* const> predictors, std::size_t n_batches, F&& call) {
  if (predictors.size() == 1 || n_batches <= 1) {
    for (std::size_t b = 0; b < n_batches; ++b) call(*predictors[0], b);
    return;
  }
  tbb::concurrent_bounded_queue<const P*> free;
  for (const auto* p : predictors) free.push(p);
  auto threads = foundation::set_torch_n_threads(1);
  tbb::task_arena arena(static_cast<int>(
      std::min<std::size_t>(predictors.size(), static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()))));
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_batches, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t b = r.begin(); b != r.end(); ++b) {
        const P* p = nullptr;
        free.pop(p);
        try {
          call(*p, b);
        } catch (...) {
          free.push(p);
          throw;
        }
        free.push(p);
      }
    });
  });
}

// Distinct accessions of every row in ascending order.
ListData<std::string> sorted_distinct(const ListData<std::string>& lists) {
  ListData<std::string> out;
  out.values.reserve(lists.values.size());
  out.offsets.reserve(lists.size() + 1);
  std::vector<std::string> row;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto items = lists.row(i);
    row.assign(items.begin(), items.end());
    std::sort(row.begin(), row.end());
    row.erase(std::unique(row.begin(), row.end()), row.end());
    out.push_back(std::span<const std::string>(row));
  }
  return out;
}

// The integer values of a column that DuckDB returns as Int32 or Int64.
std::vector<double> integer_values(const Table& t, std::string_view name) {
  const auto& col = t.column(name);
  std::vector<double> out(col.size());
  if (col.dtype() == foundation::DType::Int64) {
    const auto v = col.values<std::int64_t>();
    std::copy(v.begin(), v.end(), out.begin());
  } else {
    const auto v = col.values<std::int32_t>();
    std::copy(v.begin(), v.end(), out.begin());
  }
  return out;
}

// The partition key of every row (n_aas, n_mods, n_missed_cleavages), each
// distinct combination looked up once.
std::vector<std::string> partition_keys(const Table& rows, const Partition& partition) {
  const auto n_aas = integer_values(rows, "n_aas");
  const auto n_mods = integer_values(rows, "n_mods");
  const auto n_missed = integer_values(rows, "n_missed_cleavages");
  std::map<std::array<double, 3>, std::string> cache;
  std::vector<std::string> keys(rows.num_rows());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::array<double, 3> v = {n_aas[i], n_mods[i], n_missed[i]};
    auto it = cache.find(v);
    if (it == cache.end()) it = cache.emplace(v, partition.get_key(std::span<const double>(v))).first;
    keys[i] = it->second;
  }
  return keys;
}

// The precursor rows of one chunk of modified peptides, or no value when no
// precursor is left.
std::optional<Table> precursor_chunk(const Chunk& chunk, const spectro::iRTPredictor& irt_predictor,
                                     const spectro::FragmentPredictor& fragment_predictor,
                                     const spectro::CCSPredictor* ccs_predictor,
                                     const PrecursorIngestOptions& options, const Partition& partition) {
  Table rows = chunk.rows;
  const std::size_t n = rows.num_rows();

  // 1. Distinct accessions, sorted (an imported modified_peptide table has
  // none: empty lists).
  if (rows.has_column("protein_accessions")) {
    rows.add_column("protein_accessions", sorted_distinct(rows.list<std::string>("protein_accessions")));
  } else {
    ListData<std::string> empty;
    empty.offsets.assign(n + 1, 0);
    rows.add_column("protein_accessions", std::move(empty));
  }

  // Seconds of each step, logged per chunk so that a slow build shows
  // where its time goes.
  using Clock = std::chrono::steady_clock;
  auto since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  auto t0 = Clock::now();

  // 2. iRT, once per modified peptide.
  const auto sequences = rows.values<std::string>("modified_sequence");
  rows.add_column("irt", predict_irt(irt_predictor, sequences, options.rt_batch_size));
  const double irt_seconds = since(t0);
  t0 = Clock::now();

  // 3. Charges and isotope envelopes.
  Table precursors = LibraryStore::get_precursor_df_with_isotopes(rows, options.charge_range,
                                                                  options.precursor_mz_range, options.n_isotopes);
  const std::size_t m = precursors.num_rows();
  if (m == 0) {
    log::debug("No precursor of chunk {} lies within the m/z range", chunk.id);
    return std::nullopt;
  }
  const auto prec_seqs = precursors.values<std::string>("modified_sequence");
  const auto charges32 = precursors.values<std::int32_t>("precursor_charge");
  const std::vector<std::int64_t> charges(charges32.begin(), charges32.end());
  const double isotope_seconds = since(t0);
  t0 = Clock::now();

  // 4. CCS and mobility.
  if (ccs_predictor) {
    std::vector<double> ccs(m);
    for_each_batch(m, static_cast<std::size_t>(options.rt_batch_size), [&](std::size_t lo, std::size_t hi) {
      const auto values = ccs_predictor->predict(prec_seqs.subspan(lo, hi - lo),
                                                 std::span<const std::int64_t>(charges).subspan(lo, hi - lo));
      if (values.size() != hi - lo)
        throw RuntimeError(fmt::format("The CCS predictor returned {} values for {} precursors", values.size(),
                                       hi - lo));
      std::copy(values.begin(), values.end(), ccs.begin() + static_cast<std::ptrdiff_t>(lo));
    });
    auto mobility = ccs_to_mobility_bruker(std::span<const double>(ccs), charges32, precursors.values<double>("precursor_mz"));
    precursors.add_column("ccs", std::move(ccs));
    precursors.add_column("mobility", std::move(mobility));
  }

  const double ccs_seconds = since(t0);
  t0 = Clock::now();

  // 5. Fragments.
  auto fragments = predict_fragment_lists(fragment_predictor, prec_seqs, charges, precursors.values<std::int32_t>("n_aas"),
                                          options.ms2_batch_size, options.nce, options.fragment_mz_range);
  precursors.add_column("fragment_ids", std::move(fragments.ids));
  precursors.add_column("fragment_mzs", std::move(fragments.mzs));
  precursors.add_column("fragment_ints", std::move(fragments.ints));
  log::debug("Chunk {}: {} modified peptides, {} precursors; iRT {:.3f} s, isotopes {:.3f} s, CCS {:.3f} s, "
             "fragments {:.3f} s",
             chunk.id, n, m, irt_seconds, isotope_seconds, ccs_seconds, since(t0));

  // 7. Partition keys.
  precursors.add_column("partition_key", partition_keys(precursors, partition));
  return precursors.select(precursor_output_columns(ccs_predictor != nullptr));
}

// The statement that swaps the built precursor table in, numbered by m/z
// with total tie-breaks (sequence, charge), so the numbering is the same on
// every run.
std::string precursor_swap_statement(const std::string& type_declaration, bool with_ccs) {
  std::string select;
  for (const auto& name : precursor_output_columns(with_ccs)) {
    if (!select.empty()) select += ", ";
    select += name == "partition_key" ? "CAST(CAST(partition_key AS VARCHAR) AS PARTITION_KEY)" : name;
  }
  return fmt::format(
      "DROP TABLE IF EXISTS precursor; {} CREATE TABLE precursor (precursor_index BIGINT, {}); "
      "INSERT INTO precursor SELECT ROW_NUMBER() OVER (ORDER BY precursor_mz, modified_sequence, precursor_charge) "
      "AS precursor_index, {} FROM src.precursor ORDER BY precursor_index;",
      type_declaration, precursor_columns_sql(with_ccs), select);
}

// The members of a pool, or the predictor itself.
template <typename Pool, typename P>
std::vector<const P*> members_of(const P& predictor) {
  if (const auto* pool = dynamic_cast<const Pool*>(&predictor)) return pool->members();
  return {&predictor};
}

}  // namespace

FragmentLists predict_fragment_lists(const spectro::FragmentPredictor& predictor,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range) {
  const auto members = members_of<FragmentPredictorPool>(predictor);
  return predict_fragment_lists(std::span<const spectro::FragmentPredictor* const>(members), sequences, charges,
                                n_aas, batch_size, nce, mz_range);
}

std::vector<double> predict_irt(const spectro::iRTPredictor& predictor, std::span<const std::string> sequences,
                                int batch_size) {
  const auto members = members_of<IrtPredictorPool>(predictor);
  const std::size_t n = sequences.size();
  const std::size_t step = static_cast<std::size_t>(std::max(1, batch_size));
  std::vector<double> irt(n);
  run_on_predictors(std::span<const spectro::iRTPredictor* const>(members), (n + step - 1) / step,
                    [&](const spectro::iRTPredictor& p, std::size_t b) {
                      const std::size_t lo = b * step, hi = std::min(n, lo + step);
                      const auto values = p.predict(sequences.subspan(lo, hi - lo));
                      if (values.size() != hi - lo)
                        throw RuntimeError(fmt::format("The iRT predictor returned {} values for {} sequences",
                                                       values.size(), hi - lo));
                      std::copy(values.begin(), values.end(), irt.begin() + static_cast<std::ptrdiff_t>(lo));
                    });
  return irt;
}

FragmentLists predict_fragment_lists(std::span<const spectro::FragmentPredictor* const> predictors,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range) {
  if (predictors.empty()) throw ValueError("Fragment prediction needs at least one predictor");
  const std::size_t n = sequences.size();
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return n_aas[static_cast<std::size_t>(a)] < n_aas[static_cast<std::size_t>(b)]; });
  std::vector<spectro::SparseFragments> predicted(n);
  const std::size_t step = static_cast<std::size_t>(std::max(1, batch_size));
  const std::size_t n_batches = (n + step - 1) / step;

  auto predict_batch = [&](const spectro::FragmentPredictor& p, std::size_t b) {
    const std::size_t lo = b * step, hi = std::min(n, lo + step);
    std::vector<std::string> batch_seqs;
    std::vector<std::int64_t> batch_charges;
    batch_seqs.reserve(hi - lo);
    batch_charges.reserve(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      const auto row = static_cast<std::size_t>(order[k]);
      batch_seqs.push_back(sequences[row]);
      batch_charges.push_back(charges[row]);
    }
    auto out = p.predict(batch_seqs, batch_charges, spectro::CollisionEnergies(nce));
    if (out.size() != hi - lo)
      throw RuntimeError(fmt::format("The fragment predictor returned {} results for {} precursors", out.size(),
                                     hi - lo));
    for (std::size_t k = lo; k < hi; ++k) predicted[static_cast<std::size_t>(order[k])] = std::move(out[k - lo]);
  };

  run_on_predictors(predictors, n_batches, predict_batch);

  FragmentLists lists;
  for (const auto& f : predicted) {
    for (std::size_t j = 0; j < f.size(); ++j) {
      if (mz_range && !(f.mzs[j] >= mz_range->first && f.mzs[j] <= mz_range->second)) continue;
      lists.ids.values.push_back(static_cast<std::int32_t>(f.fragment_ids[j]));
      lists.mzs.values.push_back(f.mzs[j]);
      lists.ints.values.push_back(static_cast<double>(f.intensities[j]));
    }
    const auto end = static_cast<std::int64_t>(lists.ids.values.size());
    lists.ids.offsets.push_back(end);
    lists.mzs.offsets.push_back(end);
    lists.ints.offsets.push_back(end);
  }
  return lists;
}

std::string precursor_columns_sql(bool with_ccs) {
  std::string out;
  for (const auto& [name, type] : PRECURSOR_COLUMN_TYPES) out += fmt::format("{}{} {}", out.empty() ? "" : ", ", name, type);
  if (with_ccs) out += ", ccs DOUBLE, mobility DOUBLE";
  return out;
}

std::string partition_type_declaration(const Partition& partition) {
  std::string labels;
  for (const auto& key : partition.get_all_keys()) labels += (labels.empty() ? "" : ", ") + quote_literal(key);
  return fmt::format("DROP TYPE IF EXISTS {0}; CREATE TYPE {0} AS ENUM ({1});", LibraryStore::PARTITION_ENUM_NAME,
                     labels);
}

std::vector<std::string> precursor_output_columns(bool with_ccs) {
  std::vector<std::string> cols = LibraryStore::PRECURSOR_TABLE_COLUMNS;
  if (with_ccs) cols.insert(cols.end(), LibraryStore::CCS_COLUMNS.begin(), LibraryStore::CCS_COLUMNS.end());
  return cols;
}

std::string partition_type_for_swap(const LibraryStore& store, std::string_view sibling_table,
                                    const Partition& partition) {
  // DuckDB refuses to drop a type that another table's column uses: when the
  // sibling table (decoy for precursor, precursor for decoy) holds the type,
  // it stays as it is.
  if (store.check_table_exists(sibling_table)) return "";
  return partition_type_declaration(partition);
}

Table LibraryStore::get_precursor_df_with_isotopes(const Table& modified_peptides, std::pair<int, int> charge_range,
                                                   std::pair<double, double> precursor_mz_range, int n_isotopes) {
  if (charge_range.first < 1 || charge_range.second < charge_range.first)
    throw ValueError(fmt::format("Invalid precursor charge range ({}, {}): charges start at 1", charge_range.first,
                                 charge_range.second));
  if (n_isotopes < 1) throw ValueError(fmt::format("n_isotopes must be at least 1, got {}", n_isotopes));
  const auto sequences = modified_peptides.values<std::string>("modified_sequence");
  const auto masses = modified_peptides.values<double>("monoisotopic_mass");
  // One envelope per modified peptide, rescaled per charge.
  const auto env = precursor_isotope_envelopes(sequences, n_isotopes);
  const std::size_t k = env.n_isotopes;

  std::vector<std::int64_t> take;
  std::vector<std::int32_t> charge;
  std::vector<double> mz;
  ListData<double> iso_mzs, iso_ints;
  for (int z = charge_range.first; z <= charge_range.second; ++z) {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      const double precursor_mz = (masses[i] + z * foundation::MASS_PROTON) / z;
      if (!(precursor_mz >= precursor_mz_range.first && precursor_mz <= precursor_mz_range.second)) continue;
      take.push_back(static_cast<std::int64_t>(i));
      charge.push_back(z);
      mz.push_back(precursor_mz);
      for (std::size_t j = 0; j < k; ++j) iso_mzs.values.push_back(env.masses[i * k + j] / z + foundation::MASS_PROTON);
      iso_mzs.offsets.push_back(static_cast<std::int64_t>(iso_mzs.values.size()));
      iso_ints.push_back(std::span<const double>(env.intensities).subspan(i * k, k));
    }
  }
  Table out = modified_peptides.take(take);
  out.add_column("precursor_charge", std::move(charge));
  out.add_column("precursor_mz", std::move(mz));
  out.add_column("isotope_mzs", std::move(iso_mzs));
  out.add_column("isotope_ints", std::move(iso_ints));
  return out;
}

void LibraryStore::ingest_precursors(const spectro::iRTPredictor* irt_predictor,
                                     const spectro::FragmentPredictor* fragment_predictor,
                                     const spectro::CCSPredictor* ccs_predictor, const PrecursorIngestOptions& options,
                                     const Partition& partition) const {
  require_writable("build the precursor table");
  if (!irt_predictor || !fragment_predictor)
    throw ValueError("The precursor table needs an iRT predictor and a fragment predictor");
  // Checked before anything is read, so bad options stop the build early.
  get_precursor_df_with_isotopes(Table{}.add_column("modified_sequence", std::vector<std::string>{})
                                     .add_column("monoisotopic_mass", std::vector<double>{}),
                                 options.charge_range, options.precursor_mz_range, options.n_isotopes);
  const bool with_ccs = ccs_predictor != nullptr;
  auto chunks = read_chunks(options.chunk_factor, std::string("modified_peptide"));
  const ChunkTransform transform = [&](const Chunk& chunk) -> std::optional<Table> {
    return handle_errors(chunk, [&](const Chunk& c) {
      return precursor_chunk(c, *irt_predictor, *fragment_predictor, ccs_predictor, options, partition);
    });
  };
  ingest_to_temporary_table("precursor", transform, chunks, precursor_schema("precursor", partition, with_ccs));
  ingest_from_temporary_table(precursor_swap_statement(partition_type_for_swap(*this, "decoy", partition), with_ccs));
}

void LibraryStore::build_precursor_table(const PrecursorTableOptions& options) const {
  require_writable("build the precursor table");
  prepare_table("modified_peptide", "precursor", options.overwrite);
  std::optional<Partition> partition;
  if (!options.config_bins) {
    log::warning("No config_bins provided to build_precursor_table. Using default bins.");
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
  const auto predictors = make_predictors(choice);
  ingest_precursors(predictors.irt.get(), predictors.fragment.get(), predictors.ccs.get(), options.ingest, *partition);
}

}  // namespace karvost::spectral_library
