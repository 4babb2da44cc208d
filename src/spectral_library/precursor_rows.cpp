/*
 * Turns a chunk of modified peptide rows into precursor rows, doing the work per peptide before
 * the work per charge. Accession lists and iRT are settled first, then
 * get_precursor_df_with_isotopes repeats each peptide for every charge that fits the m/z window
 * and carries those columns along. CCS, mobility, fragments and partition keys are computed on the
 * expanded rows. A chunk left without precursors returns no value before the CCS and fragment
 * models are called.
 */
#include "spectral_library/precursor_rows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/logging.h"
#include "spectral_library/isotopes.h"
#include "spectral_library/library_prediction.h"
#include "spectral_library/store.h"

namespace karvost::spectral_library {

using foundation::ListData;

namespace {

// Consecutive slices [start, start + size) of n items.
template <typename F>
void for_each_batch(std::size_t n, std::size_t batch_size, F&& f) {
  // A batch size of 0 would never advance the loop, so the step is at least 1. For 10 items in
  // batches of 4, f gets (0, 4), (4, 8) and (8, 10); for no items it is not called.
  const std::size_t step = std::max<std::size_t>(1, batch_size);
  for (std::size_t start = 0; start < n; start += step) f(start, std::min(n, start + step));
}

// Distinct accessions of every row in ascending order.
ListData<std::string> sorted_distinct(const ListData<std::string>& lists) {
  ListData<std::string> out;
  out.values.reserve(lists.values.size());
  out.offsets.reserve(lists.size() + 1);
  // One buffer serves all rows, so its capacity is reused from row to row.
  std::vector<std::string> row;
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const auto items = lists.row(i);
    row.assign(items.begin(), items.end());
    std::sort(row.begin(), row.end());
    // std::unique drops only adjacent duplicates, so the sort has to come first. A row P2, P1, P2
    // becomes P1, P2.
    row.erase(std::unique(row.begin(), row.end()), row.end());
    out.push_back(std::span<const std::string>(row));
  }
  return out;
}

// The integer values of a column that DuckDB returns as Int32 or Int64.
std::vector<double> integer_values(const Table& t, std::string_view name) {
  const auto& col = t.column(name);
  // The values become doubles because Partition::get_key is called with a span of doubles. Whole
  // numbers up to 2^53 convert exactly, so equal counts still compare equal as cache keys.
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
  // An ordered map fits here because std::array has a built-in ordering but no standard hash.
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

}  // namespace

// The argument checks run before any column is read, so a call with an empty table still rejects a
// bad charge range or isotope count; ingest_precursors uses this to test its options.
Table get_precursor_df_with_isotopes(const Table& modified_peptides, std::pair<int, int> charge_range,
                                     std::pair<double, double> precursor_mz_range, int n_isotopes) {
  if (charge_range.first < 1 || charge_range.second < charge_range.first)
    throw ValueError(fmt::format("Invalid precursor charge range ({}, {}): charges start at 1", charge_range.first,
                                 charge_range.second));
  if (n_isotopes < 1) throw ValueError(fmt::format("n_isotopes must be at least 1, got {}", n_isotopes));
  const auto sequences = modified_peptides.values<std::string>("modified_sequence");
  const auto masses = modified_peptides.values<double>("monoisotopic_mass");
  // One envelope per modified peptide, rescaled per charge.
  const auto env = precursor_isotope_envelopes(sequences, n_isotopes);
  // The stride comes from the result itself: the envelope of peptide i occupies the k entries from
  // i * k on, in masses and intensities alike.
  const std::size_t k = env.n_isotopes;

  std::vector<std::int64_t> take;
  std::vector<std::int32_t> charge;
  std::vector<double> mz;
  ListData<double> iso_mzs, iso_ints;
  // Charge is the outer loop, so the rows come out grouped by charge and in peptide order within
  // each group. A peptide that fits at charges 2 and 3 has its index in `take` twice.
  for (int z = charge_range.first; z <= charge_range.second; ++z) {
    for (std::size_t i = 0; i < sequences.size(); ++i) {
      // A neutral mass of 1000 gives about 1001.007 at charge 1, 501.007 at charge 2, 334.341 at
      // charge 3 and 251.007 at charge 4, so the default window starting at 300 keeps the first
      // three.
      const double precursor_mz = (masses[i] + z * foundation::MASS_PROTON) / z;
      // Written as a negated test so that a NaN m/z, for which both comparisons are false, is
      // dropped too.
      if (!(precursor_mz >= precursor_mz_range.first && precursor_mz <= precursor_mz_range.second)) continue;
      take.push_back(static_cast<std::int64_t>(i));
      charge.push_back(z);
      mz.push_back(precursor_mz);
      // The envelope masses carry no charge: mass / z + proton equals (mass + z * proton) / z. The
      // values are appended directly, so the offset that closes the row must be pushed once after
      // them, or the lists would slip against the other columns.
      for (std::size_t j = 0; j < k; ++j) iso_mzs.values.push_back(env.masses[i * k + j] / z + foundation::MASS_PROTON);
      iso_mzs.offsets.push_back(static_cast<std::int64_t>(iso_mzs.values.size()));
      // The relative intensities do not change with the charge, so they are copied as they are.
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

std::optional<Table> precursor_rows(const Chunk& chunk, const spectro::iRTPredictor& irt_predictor,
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
    // Offsets need one entry more than there are rows. For 2 rows, 0, 0, 0 describes two empty
    // lists.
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
  // Predicting before the charges are expanded saves repeated model calls; the irt column then
  // reaches each precursor through the take.
  rows.add_column("irt", predict_irt(irt_predictor, sequences, options.rt_batch_size));
  const double irt_seconds = since(t0);
  t0 = Clock::now();

  // 3. Charges and isotope envelopes.
  Table precursors = get_precursor_df_with_isotopes(rows, options.charge_range,
                                                                  options.precursor_mz_range, options.n_isotopes);
  const std::size_t m = precursors.num_rows();
  if (m == 0) {
    log::debug("No precursor of chunk {} lies within the m/z range", chunk.id);
    return std::nullopt;
  }
  const auto prec_seqs = precursors.values<std::string>("modified_sequence");
  const auto charges32 = precursors.values<std::int32_t>("precursor_charge");
  // The predictors are given 64-bit charges, while the mobility conversion below uses the 32-bit
  // column.
  const std::vector<std::int64_t> charges(charges32.begin(), charges32.end());
  const double isotope_seconds = since(t0);
  t0 = Clock::now();

  // 4. CCS and mobility.
  if (ccs_predictor) {
    std::vector<double> ccs(m);
    for_each_batch(m, static_cast<std::size_t>(options.rt_batch_size), [&](std::size_t lo, std::size_t hi) {
      const auto values = ccs_predictor->predict(prec_seqs.subspan(lo, hi - lo),
                                                 std::span<const std::int64_t>(charges).subspan(lo, hi - lo));
      // Checked before the copy: a longer result would run past this batch's range, and a shorter
      // one would leave zeros that look like predictions.
      if (values.size() != hi - lo)
        throw RuntimeError(fmt::format("The CCS predictor returned {} values for {} precursors", values.size(),
                                       hi - lo));
      std::copy(values.begin(), values.end(), ccs.begin() + static_cast<std::ptrdiff_t>(lo));
    });
    // Has to come before `ccs` is moved into the table, since it reads the values through a span.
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

  // 6. Partition keys.
  precursors.add_column("partition_key", partition_keys(precursors, partition));
  // Uses the same null test as the CCS step, so the ccs and mobility columns are asked for only
  // when they were added.
  return precursors.select(LibraryStore::precursor_output_columns(ccs_predictor != nullptr));
}

}  // namespace karvost::spectral_library
