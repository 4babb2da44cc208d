/*
 * Runs the peptide search of one DIA run against a spectral library: library rows become a frame,
 * the frame yields scored peak group candidates, the candidates yield features, and a classifier
 * turns those into q-values. The constructor fixes what later steps share: m/z limits, sorted and
 * shuffled elution groups, seed, tolerances and batch plan. A frame is calibrated before it enters
 * the candidate pipeline, because selection reads the columns that calibration replaces. The final
 * search repeats these steps per chunk, then makes one FDR fit over the rows of all chunks.
 * Retention times, protein names, library frames and the spectrum index are built on demand and
 * kept.
 */
#include "peptide_search/searcher.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <set>
#include <unordered_set>

#include <malloc.h>

#include <fmt/format.h>

#include "classifiers/fcn.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "peptide_search/candidates.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/feature_extractor.h"
#include "peptide_search/features.h"
#include "peptide_search/fragment_competition.h"
#include "peptide_search/optimizers.h"
#include "peptide_search/selection.h"
#include "spectral_library/isotopes.h"

namespace karvost::peptide_search {

using foundation::Column;
using foundation::ColumnData;
using foundation::DType;
using foundation::ListData;

namespace {

// Gives the pages of freed heap blocks back to the system. The search frees
// its large temporary tables (library rows, candidates, feature matrices,
// classifier tensors) after every step, and the process keeps freed blocks
// of up to 256 MiB in its heap (see main.cpp): without this the worker would
// hold its largest step's temporaries for the rest of the search. The pages
// come back zeroed on the next use, which costs little next to a step.
void return_freed_memory() { ::malloc_trim(0); }

// 1234567 -> "1,234,567".
std::string thousands(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  const std::size_t len = digits.size();
  for (std::size_t i = 0; i < len; ++i) {
    out += digits[i];
    // Digits still to come after this one; a comma belongs wherever that count is a positive
    // multiple of three. For 1234567 the digit 1 leaves 6 and the digit 4 leaves 3, so both get a
    // comma, while the last digit leaves 0 and gets none.
    const std::size_t left = len - i - 1;
    if (left > 0 && left % 3 == 0) out += ',';
  }
  return n < 0 ? "-" + out : out;
}

std::string thousands(std::size_t n) { return thousands(static_cast<std::int64_t>(n)); }

// A numeric list column as float32 lists (same offsets).
ListData<float> list_as_float32(const Column& column) {
  return std::visit(
      [&](const auto& v) -> ListData<float> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ListData<float>>) {
          return v;
        } else if constexpr (std::is_same_v<V, ListData<double>> || std::is_same_v<V, ListData<std::int32_t>> ||
                             std::is_same_v<V, ListData<std::int64_t>> ||
                             std::is_same_v<V, ListData<std::uint32_t>>) {
          ListData<float> out;
          // The conversion touches only the flat values, so the list boundaries carry over
          // unchanged. Doubles are rounded to float32, and integers beyond 2^24 may lose their
          // last digits.
          out.offsets = v.offsets;
          out.values.assign(v.values.begin(), v.values.end());
          return out;
        } else {
          throw TypeError("Expected a numeric list column, got " + std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

// Integer lists only: a floating-point list is refused rather than truncated. Values are cast
// without a range check. A uint32 value with its top bit set turns negative here, and a later cast
// back to uint32, as build_library_df makes for fragment ids, restores the same bits.
ListData<std::int32_t> list_as_int32(const Column& column) {
  return std::visit(
      [&](const auto& v) -> ListData<std::int32_t> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ListData<std::int32_t>>) {
          return v;
        } else if constexpr (std::is_same_v<V, ListData<std::int64_t>> || std::is_same_v<V, ListData<std::uint32_t>>) {
          ListData<std::int32_t> out;
          out.offsets = v.offsets;
          out.values.reserve(v.values.size());
          for (auto x : v.values) out.values.push_back(static_cast<std::int32_t>(x));
          return out;
        } else {
          throw TypeError("Expected an integer list column, got " +
                          std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

// Reads the column as double and then narrows it, so a double library value keeps about seven
// significant digits.
std::vector<float> as_float32(const Column& column) {
  const auto values = column_as_double(column);
  return std::vector<float>(values.begin(), values.end());
}

// Goes through int64 and narrows without a range check, so the values have to fit into 32 bits.
std::vector<std::int32_t> as_int32(const Column& column) {
  const auto values = column_as_int64(column, 0);
  std::vector<std::int32_t> out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = static_cast<std::int32_t>(values[i]);
  return out;
}

// Rows of `list_source` whose list is non-empty.
std::vector<std::uint8_t> non_empty_lists(const Column& column) {
  const auto ids = list_as_int32(column);
  std::vector<std::uint8_t> keep(ids.size());
  // Row i spans offsets[i] to offsets[i + 1], so two equal neighbours mean an empty list. Offsets
  // 0, 3, 3, 5 give the mask 1, 0, 1.
  for (std::size_t i = 0; i < ids.size(); ++i) keep[i] = ids.offsets[i + 1] > ids.offsets[i] ? 1 : 0;
  return keep;
}

}  // namespace

// ---------------------------------------------------------------------------
// Free helpers
// ---------------------------------------------------------------------------

std::pair<double, double> get_ms_tolerance(double resolution, double initial_coefficient, double target_coefficient) {
  // Written as a negated comparison so that NaN is refused together with zero and negative
  // numbers; infinity needs the separate test.
  if (!(resolution > 0.0) || !std::isfinite(resolution))
    throw ValueError(fmt::format("Instrument resolution must be a positive number, got {}", resolution));
  // The width of one resolution element in ppm, which the two coefficients then scale. A
  // resolution of 50000 gives 20 ppm, so coefficients of 1.5 and 0.5 give an initial tolerance of
  // 30 ppm and a target of 10 ppm.
  const double base = 1.0 / resolution * 1000000.0;
  return {base * initial_coefficient, base * target_coefficient};
}

namespace {
// Reads a run attribute as a usable positive number. A missing key, a value that is not a number,
// zero, a negative value and a non-finite value all come back as nothing, so a caller falls back
// to its configured tolerance and get_ms_tolerance does not throw on such an attribute.
std::optional<double> positive_attribute(const vyx::RunAttrs& attrs, const char* key) {
  if (!attrs.is_object() || !attrs.contains(key)) return std::nullopt;
  const auto& v = attrs.at(key);
  if (!v.is_number()) return std::nullopt;
  const double value = v.get<double>();
  if (!(value > 0.0) || !std::isfinite(value)) return std::nullopt;
  return value;
}
}  // namespace

// Starts from the configured tolerances and replaces them level by level when automatic tolerances
// are on. MS1 and MS2 are decided separately: a run that states only its MS1 resolution gets
// derived MS1 values and keeps the configured MS2 pair, unless the instrument setting fixes that
// pair.
MsTolerances ms_tolerances(const foundation::DIAWorkflowSettings& config, const vyx::RunAttrs& attrs) {
  const auto& s = config.search;
  MsTolerances t{s.initial_ms1_tolerance, s.target_ms1_tolerance, s.initial_ms2_tolerance, s.target_ms2_tolerance};
  if (!s.use_automatic_tolerances) return t;
  const bool thermo_tof = config.library.instrument == "ThermoTOF";
  if (const auto ms1 = positive_attribute(attrs, "ms1_resolution")) {
    // For this instrument the initial MS1 window is exactly one resolution element, whatever the
    // configured initial coefficient says; the target coefficient still comes from the
    // configuration.
    const double initial_coefficient = thermo_tof ? 1.0 : s.initial_ms1_tolerance_coefficient;
    std::tie(t.initial_ms1, t.target_ms1) = get_ms_tolerance(*ms1, initial_coefficient, s.target_ms1_tolerance_coefficient);
    log::debug("Using automatic MS1 tolerances: initial = {:.2f} ppm, target = {:.2f} ppm", t.initial_ms1, t.target_ms1);
  }
  // The instrument setting takes precedence over the run's ms2_resolution: with it the MS2 pair is
  // fixed at 30 and 7 ppm and the attribute is not read.
  if (thermo_tof) {
    t.initial_ms2 = 30.0;
    t.target_ms2 = 7.0;
  } else if (const auto ms2 = positive_attribute(attrs, "ms2_resolution")) {
    std::tie(t.initial_ms2, t.target_ms2) =
        get_ms_tolerance(*ms2, s.initial_ms2_tolerance_coefficient, s.target_ms2_tolerance_coefficient);
    log::debug("Using automatic MS2 tolerances: initial = {:.2f} ppm, target = {:.2f} ppm", t.initial_ms2, t.target_ms2);
  }
  return t;
}

// Splits n elution groups into consecutive half-open ranges whose sizes grow as B, 2B, 4B, 8B and
// so on, the last one cut at n. For n = 10000 and B = 1000 the plan is (0, 1000), (1000, 3000),
// (3000, 7000), (7000, 10000). The ranges join without gaps, and the plan holds at least one
// entry.
BatchPlan get_batch_plan(std::int64_t n, std::int64_t batch_size) {
  if (batch_size < 1) throw ValueError(fmt::format("calibration.batch_size must be at least 1, got {}", batch_size));
  n = std::max<std::int64_t>(n, 0);
  BatchPlan plan;
  // The first batch exists even for n = 0, where it is the empty range (0, 0), so plan.back() in
  // the loop below has something to read.
  plan.emplace_back(0, std::min(batch_size, n));
  if (n <= batch_size) return plan;
  // Enough rounds to reach n for any batch size. After k rounds the plan ends at (2^(k+1) - 1) x
  // B, and with k = floor(log2(n)) that is at least n even when B is 1. For n = 8 and B = 1 the
  // third round closes the plan with (7, 8).
  const auto max_k = static_cast<std::int64_t>(std::floor(std::log2(static_cast<double>(n))));
  for (std::int64_t k = 0; k < max_k; ++k) {
    const std::int64_t start = plan.back().second;
    // factor x B > n - start exactly when factor > floor((n - start) / B),
    // which needs no product that could overflow.
    const std::int64_t factor = std::int64_t{1} << (k + 1);
    // n + 1 is only a marker that the batch would overrun and sends it into the branch below. In
    // the example above, the fourth batch has factor 8 and start 7000: 8 exceeds 3000 / 1000 = 3,
    // so the end becomes 10001 and the batch is cut to (7000, 10000).
    const std::int64_t end = factor > (n - start) / batch_size ? n + 1 : start + factor * batch_size;
    if (end > n) {
      plan.emplace_back(start, n);
      break;
    }
    plan.emplace_back(start, end);
    // A plan that ends exactly at n is complete: no empty batch after it.
    if (end == n) break;
  }
  return plan;
}

// Cuts the values into at most n_chunks consecutive chunks and returns the first and last value of
// each one, both inclusive. The values have to be in ascending order, otherwise such a pair does
// not bound its chunk; the constructor sorts original_indices_ before they come here.
std::vector<std::pair<std::int64_t, std::int64_t>> split_chunks(std::span<const std::int64_t> values,
                                                                std::int64_t n_chunks) {
  if (n_chunks < 1) throw ValueError(fmt::format("search.n_extraction_chunks must be at least 1, got {}", n_chunks));
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  const auto n = static_cast<std::int64_t>(values.size());
  // The remainder is dealt out one by one to the leading chunks, so chunk sizes differ by at most
  // one. Ten values in three chunks give base 3 and extra 1, hence lengths 4, 3 and 3.
  const std::int64_t base = n / n_chunks, extra = n % n_chunks;
  std::int64_t pos = 0;
  for (std::int64_t c = 0; c < n_chunks; ++c) {
    const std::int64_t len = base + (c < extra ? 1 : 0);
    // With more chunks than values the surplus chunks are left out. An empty one has no first or
    // last value, and the index pos + len - 1 would point before its start.
    if (len == 0) continue;
    out.emplace_back(values[static_cast<std::size_t>(pos)], values[static_cast<std::size_t>(pos + len - 1)]);
    pos += len;
  }
  return out;
}


// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------

namespace {

// Why the library gives its precursors no ion mobility, or nothing when it
// does: a mobility column with at least one value above 0 (predicted or
// imported mobility, not the placeholder 0.0).
std::optional<std::string> missing_library_mobility(const spectral_library::LibraryStore& store) {
  // The order of the three checks matters: the column can only be looked up in a table that
  // exists, and the count query names a column that has to exist.
  if (!store.check_table_exists("candidate")) return "it has no candidate table";
  // LIMIT 0 brings back the column names without reading any candidate row.
  if (!store.fetch_df("SELECT * FROM candidate LIMIT 0").has_column("mobility"))
    return "it has no mobility column";
  // A NULL mobility does not satisfy the comparison in SQL, so it counts as missing, just like 0.
  const Table n = store.fetch_df("SELECT count(*) AS n FROM candidate WHERE mobility > 0");
  if (n.empty() || column_as_int64(n.column("n"))[0] == 0) return "its mobility values are all 0 or missing";
  return std::nullopt;
}

}  // namespace

std::uint64_t task_seed(const std::optional<std::int64_t>& random_seed, std::string_view run_name,
                        std::string_view library_name) {
  // Without a configured seed each call draws 64 fresh random bits, so two searches of the same
  // run and library shuffle differently and are not repeatable.
  if (!random_seed) {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }
  // FNV-1a of the task's identity (a hash that is the same everywhere),
  // mixed with the seed.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&](std::string_view text) {
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
    // The separator byte closes each text, so that moving characters from one name to the other
    // changes the hash: "ab" with "c" and "a" with "bc" would otherwise feed in the same bytes.
    h = (h ^ 0xff) * 0x100000001b3ULL;  // separator
  };
  add(run_name);
  add(library_name);
  // The hash is scrambled before the seed is mixed in and the result is scrambled again, so
  // neighbouring seeds such as 1 and 2 lead to unrelated random streams for the same task.
  return foundation::splitmix64(static_cast<std::uint64_t>(*random_seed) ^ foundation::splitmix64(h));
}

// store and config are moved into their members, so the body has to read library_store_ and
// config_; the parameters are in a moved-from state by then.
PeptideCentricSearcher::PeptideCentricSearcher(const readers::DIARun& run, spectral_library::LibraryStore store,
                                               foundation::DIAWorkflowSettings config)
    : cycle_(run.cycle()),
      start_rt_(run.start_rt()),
      end_rt_(run.end_rt()),
      has_ms1_(run.has_ms1()),
      has_mobility_(run.has_mobility()),
      mz_ranges_(run.mz_ranges()),
      window_precursor_indices_(run.window_precursor_indices()),
      window_indices_(run.window_indices()),
      scan_max_index_(run.scan_max_index()),
      scan_indices_(run.scan_indices()),
      rts_(run.rts()),
      mobilities_(run.mobilities()),
      zeroth_frame_(run.zeroth_frame()),
      cycle_length_(run.cycle_length()),
      library_store_(std::move(store)),
      config_(std::move(config)) {
  // The widest m/z range that the isolation windows span, over the bounds above 0; zeros, negative
  // values and NaN fail the comparison and do not count. These limits restrict the library rows
  // that are read, here and again in build_library_df.
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (float v : cycle_.flat().span()) {
    if (v > 0.0f) {
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  }
  // If no bound was found, lo is still +infinity and hi -infinity, and the comparison fails. Going
  // on would select library rows with an inverted range.
  if (!(lo <= hi)) throw ValueError("Run has no precursor m/z window: no isolation bound in its cycle is above 0");
  mz_limits_ = {lo, hi};
  // Only a read-only store is held open: a read-write hold would lock the
  // file against the other processes that read it.
  if (library_store_.read_only())
    library_connection_ = std::make_shared<foundation::Connection>(library_store_.connection());

  original_indices_ = library_store_.get_selected_original_indices(spectral_library::MzRange{lo, hi});
  // Two later steps rest on this order: the seeded permutation gives the same shuffle only for the
  // same input order, and split_chunks turns its chunks into value ranges.
  std::sort(original_indices_.begin(), original_indices_.end());
  // The library enters the seed by its file name without the directory, so moving the library file
  // elsewhere keeps the shuffle of a seeded search.
  task_seed_ = peptide_search::task_seed(config_.general.random_seed, run.name(), library_store_.db_path().filename().string());
  // The shuffled order makes any leading part of elution_group_order_ a random sample of the
  // library rather than a block of neighbouring indices. The batch plan below is laid over the
  // length of this list.
  foundation::Rng order_rng(task_seed_);
  const auto perm = order_rng.permutation(original_indices_.size());
  elution_group_order_.resize(perm.size());
  for (std::size_t i = 0; i < perm.size(); ++i) elution_group_order_[i] = original_indices_[static_cast<std::size_t>(perm[i])];

  // A run without ion mobility skips the library check altogether, and library_has_mobility_ keeps
  // its initial value. The warning also needs a non-empty mobility axis, because it prints the
  // lowest and highest mobility through the iterators found here.
  if (has_mobility_) {
    const auto missing = missing_library_mobility(library_store_);
    library_has_mobility_ = !missing;
    if (missing && !mobilities_.span().empty()) {
      const auto [lo, hi] = std::minmax_element(mobilities_.span().begin(), mobilities_.span().end());
      log::warning("Ion mobility is not searched: the run has ion mobility but the spectral library gives its "
                   "precursors none ({}; a library predicted without a CCS model, or imported without CCS and "
                   "mobility columns, has none). Every precursor is searched over the run's whole mobility range "
                   "({:.3f} to {:.3f} 1/K0), and mobility is not calibrated",
                   *missing, *lo, *hi);
    }
  }
  tolerances_ = ms_tolerances(config_, run.attrs());
  batch_plan_ = peptide_search::get_batch_plan(static_cast<std::int64_t>(elution_group_order_.size()),
                                               config_.calibration.batch_size);
}

int PeptideCentricSearcher::n_threads() const noexcept {
  // An unset thread count means one thread, and zero or a negative setting is raised to one.
  return std::max(1, config_.general.n_threads.value_or(1));
}

// Bundles views of the run's arrays and copies none of them. The spans point into arrays this
// searcher holds, so the result must not be used after the searcher is gone.
RunGeometry PeptideCentricSearcher::geometry() const {
  RunGeometry g;
  g.has_ms1 = has_ms1_;
  g.has_mobility = has_mobility_;
  g.mz_ranges = mz_ranges_.flat().span();
  g.window_precursor_indices = window_precursor_indices_.span();
  g.window_indices = window_indices_.span();
  g.scan_indices = scan_indices_.span();
  g.cycle_length = cycle_length_;
  g.rts = rts_.span();
  g.mobilities = mobilities_.span();
  g.zeroth_frame = zeroth_frame_;
  return g;
}

// ---------------------------------------------------------------------------
// RT scale
// ---------------------------------------------------------------------------

std::vector<double> PeptideCentricSearcher::norm_to_rt(std::span<const double> values,
                                                       std::optional<double> active_gradient_start,
                                                       std::optional<double> active_gradient_stop,
                                                       std::optional<std::string> mode) const {
  const double tolerance = config_.search.initial_rt_tolerance;
  // Half the initial RT tolerance is kept free at both ends, so a search window around the
  // earliest or latest precursor still lies inside the run. A run from 0 to 3600 s with a
  // tolerance of 600 s maps onto 300 to 3300 s. Explicit gradient limits are used as given,
  // without this margin.
  const double lower = active_gradient_start.value_or(static_cast<double>(start_rt_) + tolerance / 2.0);
  const double upper = active_gradient_stop.value_or(static_cast<double>(end_rt_) - tolerance / 2.0);
  // An explicit mode takes precedence over the configured one, and case does not matter. An empty
  // string counts as "tic", which throws, so a caller needs "linear" to get a result. The mode is
  // checked even when there are no values.
  std::string m = mode ? *mode : config_.calibration.norm_rt_mode;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (m.empty()) m = "tic";
  if (m == "tic") throw NotImplementedError("tic mode is not implemented yet");
  if (m != "linear") throw ValueError(fmt::format("Unknown norm_rt_mode {}", m));

  std::vector<double> out(values.size());
  if (values.empty()) return out;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  // NaN is left out of the range because one NaN would otherwise blur the minimum and maximum.
  // When the scale is usable, a NaN input still comes out as NaN at its own position.
  for (double v : values) {
    if (std::isnan(v)) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  const double span = hi - lo;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A library whose values are all equal (or all missing) has no scale:
    // every value goes to the middle of the gradient rather than to NaN.
    const double unit = span > 0.0 && std::isfinite(span) ? (values[i] - lo) / span : 0.5;
    // Linear map of the library scale onto the gradient. With values from -20 to 120 and a
    // gradient of 300 to 3300 s, a value of 50 has unit 0.5 and lands at 1800 s.
    out[i] = lower + unit * (upper - lower);
  }
  return out;
}

// Maps each elution group to its expected retention time in the run. The table is built from the
// whole candidate table on the first call and kept, so every frame uses the same scale, whichever
// rows it holds; a scale per batch would move a precursor's time from batch to batch.
const std::unordered_map<std::int64_t, float>& PeptideCentricSearcher::rt_table() {
  if (rt_table_) return *rt_table_;
  // The decoy flag decides which irt an elution group takes when a target
  // and its decoy differ: the target's, whatever order the rows come in.
  const Table rows = library_store_.fetch_df("SELECT original_index, irt, decoy FROM candidate ORDER BY candidate_index");
  const auto original_index = column_as_int64(rows.column("original_index"));
  std::vector<double> irt = column_as_double(rows.column("irt"));
  const auto decoy = column_as_int64(rows.column("decoy"), 0);
  // The extremes are clipped because norm_to_rt stretches the minimum and maximum over the
  // gradient: a single stray irt would squeeze all the other precursors into a narrow part of it.
  // Clipped values end up at the edge of the gradient.
  const double p_lo = percentile(irt, 0.1), p_hi = percentile(irt, 99.9);
  for (double& v : irt)
    if (!std::isnan(v)) v = std::clamp(v, p_lo, p_hi);
  const std::vector<double> rt = norm_to_rt(irt);

  std::unordered_map<std::int64_t, float> table;
  std::unordered_set<std::int64_t> from_target;
  table.reserve(rows.num_rows());
  for (std::size_t i = 0; i < rows.num_rows(); ++i) {
    const std::int64_t key = original_index[i];
    const bool target = decoy[i] == 0;
    const auto it = table.find(key);
    // The first row of a group sets its time. A target row may replace a time that came from a
    // decoy, after which the group is closed. With decoy 10, target 12, target 15 in this order,
    // the group ends with 12.
    if (it == table.end()) {
      table.emplace(key, static_cast<float>(rt[i]));
      if (target) from_target.insert(key);
    } else if (target && !from_target.count(key)) {
      it->second = static_cast<float>(rt[i]);
      from_target.insert(key);
    }
  }
  rt_table_ = std::move(table);
  return *rt_table_;
}

// Loaded once and kept. A library without the two peptide tables gets an empty map, which leaves
// every row's protein null in the frame but does not stop the search.
const std::unordered_map<std::string, std::string>& PeptideCentricSearcher::protein_accessions() {
  if (!protein_accessions_) {
    const bool has_tables = library_store_.check_table_exists("modified_peptide") &&
                            library_store_.check_table_exists("peptide");
    protein_accessions_ = has_tables ? library_store_.get_protein_accessions_map()
                                     : std::unordered_map<std::string, std::string>{};
  }
  return *protein_accessions_;
}

// ---------------------------------------------------------------------------
// LibraryFrame
// ---------------------------------------------------------------------------

LibraryFrame PeptideCentricSearcher::get_library_df(const spectral_library::OriginalIndexSelection& elution_groups) {
  // The optimisation loop reads the same list of elution groups again and
  // again (the batches from the first, after every calibration); the frame
  // of a list read before is handed out again. Its columns are shared and
  // never changed in place (calibration replaces them), so every caller
  // gets the frame the store would give.
  const auto* list = std::get_if<std::vector<std::int64_t>>(&elution_groups);
  // Only explicit lists are remembered; the index ranges of the final search are built afresh each
  // time. A hit needs the same groups in the same order, compared element by element.
  if (list) {
    for (const auto& [groups, frame] : library_frames_)
      if (groups == *list) {
        log::debug("Library frame of {} precursors: reused", frame.num_rows());
        return frame;
      }
  }
  LibraryFrame frame = build_library_df(elution_groups);
  return_freed_memory();
  if (list) {
    // When the store is full, the frame that was added first makes room. A hit does not move its
    // frame back, so this is order of insertion, not of last use.
    if (library_frames_.size() >= kKeptLibraryFrames) library_frames_.erase(library_frames_.begin());
    library_frames_.emplace_back(*list, frame);
  }
  return frame;
}

// Turns the library's candidate rows into the frame that selection and extraction read: renamed
// and retyped columns, expected RT, protein names and fragment lists. Each quantity that
// calibration can change is stored twice, as a working column and as a theoretical_ column that
// keeps the library's value.
LibraryFrame PeptideCentricSearcher::build_library_df(const spectral_library::OriginalIndexSelection& elution_groups) {
  const auto t0 = std::chrono::steady_clock::now();
  const auto& rts = rt_table();
  const auto& accessions = protein_accessions();
  Table raw = library_store_.get_selected_candidates_df(
      elution_groups, spectral_library::MzRange{mz_limits_.first, mz_limits_.second});
  // The store gives no row order; candidate_index order makes every search
  // of the same rows the same.
  if (raw.has_column("candidate_index")) raw = raw.sort({{"candidate_index"}});

  const std::size_t n = raw.num_rows();
  Table frame;
  // Four columns get new names or fixed types, and the rest is taken over by pointer without a
  // copy. The fixed types matter later, as the fragment and calibration code asks for columns of
  // an exact type.
  for (const auto& name : raw.column_names()) {
    if (name == "isotope_mzs") continue;
    const Column& c = raw.column(name);
    if (name == "precursor_mz") {
      frame.add_column("mz", as_float32(c));
    } else if (name == "precursor_charge") {
      frame.add_column("charge", as_int32(c));
    } else if (name == "candidate_index") {
      frame.add_column("precursor_index", column_as_int64(c));
    } else if (name == "mobility") {
      frame.add_column("mobility", as_float32(c));
    } else if (name == "isotope_ints") {
      frame.add_column("isotope_ints", list_as_float32(c));
    } else {
      frame.add_column(name, raw.column_ptr(name));
    }
  }
  if (!frame.has_column("original_index")) throw KeyError("Column not found: original_index");
  const auto original_index = column_as_int64(frame.column("original_index"));
  std::vector<std::int32_t> egi(n);
  std::vector<float> rt(n);
  for (std::size_t i = 0; i < n; ++i) {
    egi[i] = static_cast<std::int32_t>(original_index[i]);
    const auto it = rts.find(original_index[i]);
    // A group without a time in the table gets NaN rather than a made-up one; the row itself stays
    // in the frame.
    rt[i] = it == rts.end() ? std::numeric_limits<float>::quiet_NaN() : it->second;
  }
  frame.add_column("elution_group_index", std::move(egi));
  // rt starts out equal to theoretical_rt. calibrate_parameters later overwrites rt with
  // predictions made from theoretical_rt, so the library time survives any number of calibrations.
  frame.add_column("rt", std::vector<float>(rt));
  frame.add_column("theoretical_rt", std::move(rt));
  // A library without mobility gets zeros so that the column exists for every reader.
  // select_candidates replaces them by the middle of the run's mobility axis when mobility is
  // present but not searched.
  if (!frame.has_column("mobility")) frame.add_column("mobility", std::vector<float>(n, 0.0f));
  frame.add_column("theoretical_mobility", frame.column_ptr("mobility"));
  frame.add_column("channel", std::vector<std::int32_t>(n, 0));
  frame.add_column("theoretical_mz", frame.column_ptr("mz"));

  const auto sequences = frame.values<std::string>("modified_sequence");
  std::vector<std::string> proteins(n);
  std::vector<std::uint8_t> valid(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = accessions.find(sequences[i]);
    if (it == accessions.end()) {
      // An unknown sequence is marked null instead of getting an empty name, so the protein counts
      // in log_precursor_df can leave it out.
      valid[i] = 0;
    } else {
      proteins[i] = it->second;
    }
  }
  frame.add_column("proteins", Column(ColumnData(std::move(proteins)), std::move(valid)));

  // Rows without fragments are dropped once the per-row columns above are complete, because those
  // were built with n rows. Everything below works on the m rows that remain.
  frame = frame.filter(non_empty_lists(frame.column("fragment_ids")));
  const std::size_t m = frame.num_rows();

  // With more than one isotope per fragment, the fragment lists are rebuilt: intensities are
  // worked out per fragment isotope, and the strongest are kept up to top_k_fragments. All four
  // lists are replaced together, since ids, m/z values and intensities are matched by position.
  if (config_.search.n_fragment_isotopes > 1) {
    const auto ids = list_as_int32(frame.column("fragment_ids"));
    const auto mzs = list_as_float32(frame.column("fragment_mzs"));
    const auto ints = list_as_float32(frame.column("fragment_ints"));
    const auto iso = list_as_float32(frame.column("isotope_ints"));
    const auto seqs = frame.values<std::string>("modified_sequence");
    ListData<std::int32_t> frag_indices, new_ids;
    ListData<float> new_mzs, new_ints;
    for (std::size_t i = 0; i < m; ++i) {
      const auto row_ids = ids.row(i);
      std::vector<std::uint32_t> uids(row_ids.begin(), row_ids.end());
      const auto isotopes = spectral_library::get_fragment_isotopes(
          uids, ints.row(i), seqs[i], std::nullopt, static_cast<int>(iso.row(i).size()),
          config_.search.n_fragment_isotopes);
      const auto top = spectral_library::get_top_k_fragment_isotopes(
          isotopes.fragment_isotope_ints, mzs.row(i), static_cast<std::size_t>(std::max(0, config_.search.top_k_fragments)),
          tolerances_.initial_ms2);
      std::vector<std::int32_t> sel_ids;
      sel_ids.reserve(top.fragment_indices.size());
      // The selection returns positions within the row's fragment list; this turns each one back
      // into the fragment's id. Positions 2, 0 in a row with ids 7, 8, 9 give the ids 9, 7. The
      // positions themselves are kept in frag_indices.
      for (auto f : top.fragment_indices) sel_ids.push_back(row_ids[static_cast<std::size_t>(f)]);
      frag_indices.push_back(std::span<const std::int32_t>(top.fragment_indices));
      new_ids.push_back(std::span<const std::int32_t>(sel_ids));
      std::vector<float> sel_mzs(top.mzs.begin(), top.mzs.end()), sel_ints(top.intensities.begin(), top.intensities.end());
      new_mzs.push_back(std::span<const float>(sel_mzs));
      new_ints.push_back(std::span<const float>(sel_ints));
    }
    frame.add_column("frag_indices", std::move(frag_indices));
    frame.add_column("fragment_ids", std::move(new_ids));
    frame.add_column("fragment_mzs", std::move(new_mzs));
    frame.add_column("fragment_ints", std::move(new_ints));
  } else {
    frame.add_column("fragment_mzs", list_as_float32(frame.column("fragment_mzs")));
    frame.add_column("fragment_ints", list_as_float32(frame.column("fragment_ints")));
  }

  const auto& fragment_mzs = frame.list<float>("fragment_mzs");
  // Every fragment starts with cardinality 1. The offsets are borrowed from the m/z lists, so the
  // two columns have matching rows, which selection_input checks by total length.
  ListData<std::int32_t> cardinality;
  cardinality.offsets = fragment_mzs.offsets;
  cardinality.values.assign(fragment_mzs.values.size(), 1);
  frame.add_column("fragment_cardinality", std::move(cardinality));
  // Taken only after the fragment lists have their final content. Calibration reuses the offsets
  // of this column for fragment_mzs, so both must describe the same selected fragments.
  frame.add_column("theoretical_fragment_mzs", frame.column_ptr("fragment_mzs"));
  log::debug("Library frame of {} precursors: {:.3f} s", frame.num_rows(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return frame;
}

// Replaces the working columns by the optimizers' predictions. The input is the theoretical_
// column each time, not the last result, so repeated calibration does not pile corrections on top
// of each other. Every optimizer in the map is asked, whether fitted or not.
LibraryFrame& PeptideCentricSearcher::calibrate_parameters(LibraryFrame& frame, const OptimizerMap& optimizers) const {
  for (const auto& [type, optimizer] : optimizers) {
    if (optimizer->estimator_group_name() == FRAGMENT_GROUP) {
      // All fragment lists are predicted as one flat array and cut back into rows with the old
      // offsets. This relies on one prediction per input, in input order.
      const auto& theo = frame.list<float>("theoretical_fragment_mzs");
      const std::vector<double> inputs(theo.values.begin(), theo.values.end());
      const std::vector<double> predicted = optimizer->predict(inputs);
      ListData<float> out;
      out.offsets = theo.offsets;
      out.values.assign(predicted.begin(), predicted.end());
      frame.add_column("fragment_mzs", std::move(out));
    } else {
      // The estimator's name selects both columns: for "rt" it reads theoretical_rt and writes rt.
      // A new optimizer therefore needs a theoretical_ column of its name in the frame.
      const std::string name(optimizer->estimator_name());
      const std::vector<double> inputs = column_as_double(frame.column("theoretical_" + name));
      const std::vector<double> predicted = optimizer->predict(inputs);
      frame.add_column(name, std::vector<float>(predicted.begin(), predicted.end()));
    }
  }
  return frame;
}

// ---------------------------------------------------------------------------
// Candidate pipeline and FDR
// ---------------------------------------------------------------------------

namespace {

// The tolerances from the optimizers' current values: MS1 only on a run with
// MS1, mobility only where mobility is searched.
PipelineTolerances pipeline_tolerances(const OptimizerMap& optimizers, bool has_ms1, bool searches_mobility) {
  // Fails with the name of the absent optimizer instead of falling back to a default tolerance
  // that nobody chose.
  auto required = [&](std::string_view type) -> Optimizer& {
    Optimizer* o = optimizers.find(type);
    if (!o)
      throw KeyError(fmt::format("The search needs an '{0}' optimizer, but none is set up (with "
                                 "optimization.order_of_optimization set, list '{0}_error' in it)",
                                 type));
    return *o;
  };
  PipelineTolerances t;
  t.fragment_mz = required("ms2").current_parameter;
  t.rt = required("rt").current_parameter;
  // The optimizer is only demanded where the dimension is used: a run without MS1 needs no "ms1"
  // entry and gets a tolerance of 0, and the same holds for mobility where it is not searched.
  t.precursor_mz = has_ms1 ? required("ms1").current_parameter : 0.0;
  t.mobility = searches_mobility ? required("mobility").current_parameter : 0.0;
  for (const auto& [type, o] : optimizers) {
    if (!o->is_automatic()) continue;
    if (type == "ms1") log::debug("Automatic MS1 tolerance: {:.4f} ppm", o->current_parameter);
    if (type == "ms2") log::debug("Automatic MS2 tolerance: {:.4f} ppm", o->current_parameter);
    if (type == "rt") log::debug("Automatic RT tolerance: {:.2f} seconds", o->current_parameter);
    if (type == "mobility") log::debug("Automatic mobility tolerance: {:.4f}", o->current_parameter);
  }
  log::debug("=== Search parameters used ===");
  log::debug("rt_tolerance: {}", t.rt);
  log::debug("mobility_tolerance: {}", t.mobility);
  log::debug("precursor_mz_tolerance: {}", t.precursor_mz);
  log::debug("fragment_mz_tolerance: {}", t.fragment_mz);
  return t;
}

// The columns of a frame sorted by precursor_index as selection reads them;
// the PrecursorColumns view points into this storage.
struct SelectionInput {
  std::vector<std::int64_t> precursor_index;
  std::vector<std::int32_t> charge;
  std::vector<float> rt, mobility, mz;
  std::vector<float> isotopes;  // rows x n_isotopes, zero-padded
  std::size_t n_isotopes = 0;
  ListData<std::int32_t> fragment_ids;
  ListData<float> fragment_mzs;
  std::vector<std::uint8_t> cardinality;
  // Bounds of each precursor's fragments in the flat fragment arrays, start inclusive and stop
  // exclusive.
  std::vector<std::int64_t> fragment_start, fragment_stop;

  // The views point into this object's vectors, so it has to outlive the result and must not be
  // resized while it is in use. The values are matched to the fields of PrecursorColumns by
  // position, so their order counts.
  PrecursorColumns columns() const {
    return PrecursorColumns{precursor_index, charge,         rt,
                            mobility,        mz,             isotopes,
                            n_isotopes,      fragment_start, fragment_stop,
                            fragment_ids.values, cardinality, fragment_mzs.values};
  }
};

// Without library mobility every precursor sits at the middle of the run's
// mobility axis with a tolerance that reaches both of its ends:
// (middle, tolerance).
std::pair<float, double> whole_mobility_axis(std::span<const float> mobilities) {
  if (mobilities.empty()) return {0.0f, 0.0};
  const auto [lo, hi] = std::minmax_element(mobilities.begin(), mobilities.end());
  // Half the axis plus 1 as the tolerance. For mobilities from 0.6 to 1.4 the middle is 1.0 and
  // the tolerance 1.4, so the window covers -0.4 to 2.4; the extra 1 keeps both ends inside in
  // spite of float rounding, and also when the axis has a single value.
  return {0.5f * (*lo + *hi), 0.5 * static_cast<double>(*hi - *lo) + 1.0};
}

SelectionInput selection_input(const Table& sorted) {
  SelectionInput in;
  const std::size_t n = sorted.num_rows();
  in.precursor_index = column_as_int64(sorted.column("precursor_index"));
  in.charge = as_int32(sorted.column("charge"));
  in.rt = as_float32(sorted.column("rt"));
  in.mobility = as_float32(sorted.column("mobility"));
  in.mz = as_float32(sorted.column("mz"));
  const auto iso = list_as_float32(sorted.column("isotope_ints"));
  // The longest isotope list sets the row width of the dense matrix. With lists of 3 and 5 values
  // the width is 5, the second row starts at index 5, and the last two cells of the first row stay
  // 0.
  for (std::size_t i = 0; i < n; ++i) in.n_isotopes = std::max(in.n_isotopes, iso.row(i).size());
  in.isotopes.assign(n * in.n_isotopes, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = iso.row(i);
    std::copy(row.begin(), row.end(), in.isotopes.begin() + static_cast<std::ptrdiff_t>(i * in.n_isotopes));
  }
  in.fragment_ids = list_as_int32(sorted.column("fragment_ids"));
  in.fragment_mzs = list_as_float32(sorted.column("fragment_mzs"));
  const auto card_list = list_as_int32(sorted.column("fragment_cardinality"));
  // Stored in one byte per fragment, so values are clamped to 0 to 255 first; a plain cast would
  // turn 256 into 0.
  in.cardinality.resize(card_list.values.size());
  for (std::size_t i = 0; i < in.cardinality.size(); ++i)
    in.cardinality[i] = static_cast<std::uint8_t>(std::clamp(card_list.values[i], 0, 255));
  in.fragment_start.resize(n);
  in.fragment_stop.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The bounds come from the m/z lists alone and are then applied to ids and cardinalities too,
    // which is why the lengths of the three flat arrays are compared below.
    in.fragment_start[i] = in.fragment_mzs.offsets[i];
    in.fragment_stop[i] = in.fragment_mzs.offsets[i + 1];
  }
  if (in.fragment_ids.values.size() != in.fragment_mzs.values.size() ||
      in.cardinality.size() != in.fragment_mzs.values.size())
    throw ValueError("Library fragment ids, m/z and cardinalities differ in length");
  return in;
}

SelectionParameters selection_parameters(const foundation::DIAWorkflowSettings& config, const PipelineTolerances& tol,
                                         std::size_t per_precursor) {
  const auto& sel = config.selection;
  SelectionParameters sp;
  sp.optimize_size = 16;
  sp.rt_tolerance = static_cast<float>(tol.rt);
  sp.precursor_mz_tolerance = static_cast<float>(tol.precursor_mz);
  sp.fragment_mz_tolerance = static_cast<float>(tol.fragment_mz);
  sp.mobility_tolerance = static_cast<float>(tol.mobility);
  sp.candidates_per_precursor = per_precursor;
  // A negative setting becomes 0; cast directly to size_t, it would turn into a huge count.
  sp.isotopes_to_use = static_cast<std::size_t>(std::max(0, sel.top_k_precursors));
  sp.exclude_shared_ions = config.search.exclude_shared_ions;
  sp.kernel_size = sel.kernel_size;
  sp.f_mobility = sel.f_mobility;
  sp.f_rt = sel.f_rt;
  sp.center_fraction = sel.center_fraction;
  sp.min_size_mobility = sel.min_size_mobility;
  sp.min_size_rt = sel.min_size_rt;
  sp.max_size_mobility = sel.max_size_mobility;
  sp.max_size_rt = sel.max_size_rt;
  sp.join_close_candidates = sel.join_close_candidates;
  sp.join_close_candidates_scan_threshold = sel.join_close_candidates_scan_threshold;
  sp.join_close_candidates_cycle_threshold = sel.join_close_candidates_cycle_threshold;
  return sp;
}

// The candidates whose score lies strictly above the cut-off.
Table apply_score_cutoff(const Table& candidates, double score_cutoff) {
  log::debug("Applying score cutoff threshold: {:.4f}", score_cutoff);
  const auto score = candidates.values<float>("score");
  std::vector<std::uint8_t> keep(score.size());
  // A score equal to the cut-off is dropped, and so is NaN, which fails any comparison.
  // cutoff_keeping_decoys relies on this strict test when it places its cut-off just below a
  // score.
  for (std::size_t i = 0; i < score.size(); ++i) keep[i] = static_cast<double>(score[i]) > score_cutoff ? 1 : 0;
  Table kept = candidates.filter(keep);
  log::debug("Filtered out {} low-scoring candidates", thousands(candidates.num_rows() - kept.num_rows()));
  return kept;
}

}  // namespace

double cutoff_keeping_decoys(const Table& candidates, double score_cutoff, std::size_t min_decoys) {
  // With no candidates or no decoy flag there is nothing to count, and the requested cut-off
  // stands.
  if (candidates.num_rows() == 0 || !candidates.has_column("decoy")) return score_cutoff;
  const auto score = candidates.values<float>("score");
  const auto decoy = column_as_int64(candidates.column("decoy"));
  const auto precursor = column_as_int64(candidates.column("precursor_index"));
  // Each precursor by its best candidate.
  std::unordered_map<std::int64_t, float> best_decoy, best_target;
  // Counting per precursor rather than per row keeps one precursor with several candidates from
  // passing as several decoys. The best candidate is enough to decide, since a precursor survives
  // as soon as one of its candidates does.
  for (std::size_t i = 0; i < score.size(); ++i) {
    auto& best = decoy[i] != 0 ? best_decoy : best_target;
    auto [it, fresh] = best.try_emplace(precursor[i], score[i]);
    if (!fresh) it->second = std::max(it->second, score[i]);
  }
  const auto above = [&](const std::unordered_map<std::int64_t, float>& best) {
    return static_cast<std::size_t>(std::count_if(best.begin(), best.end(), [&](const auto& entry) {
      return static_cast<double>(entry.second) > score_cutoff;
    }));
  };
  const std::size_t kept = above(best_decoy);
  const std::size_t targets = above(best_target);
  // The cut-off stands when it keeps at least min_decoys decoy precursors and at least half as
  // many decoys as targets. It also stands when there are fewer than min_decoys decoy precursors
  // in total, because no cut-off could reach the minimum then.
  if ((kept >= min_decoys && 2 * kept >= targets) || best_decoy.size() < min_decoys) return score_cutoff;
  // Asks for as many decoys as targets passed the requested cut-off, not just for half. With
  // min_decoys 50, 400 targets and 120 decoys above the cut-off, 2 x 120 is below 400, so 400
  // decoys are wanted and the 400th best decoy score decides.
  const std::size_t wanted = std::max(min_decoys, targets);
  std::vector<float> scores;
  scores.reserve(best_decoy.size());
  for (const auto& [key, value] : best_decoy) scores.push_back(value);
  std::sort(scores.begin(), scores.end(), std::greater<>());
  const std::size_t keep = std::min(wanted, scores.size());
  // The next double below the last wanted score, so that the strict comparison in
  // apply_score_cutoff still keeps that score. Decoys tied with it are kept as well, and so are
  // the other candidates above the new cut-off.
  const double lowered = std::nextafter(static_cast<double>(scores[keep - 1]), -std::numeric_limits<double>::infinity());
  log::debug("The score cut-off {:.4f} keeps {} decoy precursors; lowered to {:.4f}, which keeps {}", score_cutoff, kept,
             lowered, keep);
  return lowered;
}

// Writes its cached index although it is const, so two threads must not call it on the same
// searcher at once. The reference holds until other spectra are indexed.
const SpectrumIndex& PeptideCentricSearcher::spectrum_index(const SpectraMaps& spectra) const {
  // The same spectra maps (same object, same first peak array) keep their
  // index; other spectra get a new one.
  const float* first_mzs = spectra.empty() ? nullptr : spectra.front().mzs.span().data();
  if (!spectrum_index_ || indexed_spectra_ != &spectra || indexed_first_mzs_ != first_mzs) {
    const auto t0 = std::chrono::steady_clock::now();
    spectrum_index_.emplace(spectra, n_threads());
    indexed_spectra_ = &spectra;
    indexed_first_mzs_ = first_mzs;
    log::debug("Spectrum m/z index of {} spectra maps: {:.3f} s", spectra.size(),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return *spectrum_index_;
}

// Finds and scores peak groups for the precursors of a frame, and returns one table row per
// candidate with its elution group and decoy flag attached.
Table PeptideCentricSearcher::select_candidates(const SpectraMaps& spectra, const LibraryFrame& frame,
                                                const SearchParameters& params, const PipelineTolerances& tol) const {
  // Selection expects its precursors in ascending precursor_index order. The caller's frame is
  // left alone, and calibrated columns are read from the sorted copy.
  const Table sorted = frame.sort({{"precursor_index"}});
  SelectionInput input = selection_input(sorted);
  if (has_mobility_ && !searches_mobility())
    std::fill(input.mobility.begin(), input.mobility.end(), whole_mobility_axis(mobilities_.span()).first);
  const auto& sel = config_.selection;
  // The kernel cannot be taller than the number of scans, which is the highest scan index plus
  // one. A run with a single scan gets a height of 1, whatever kernel size is configured.
  const std::int64_t kernel_height = std::min<std::int64_t>(sel.kernel_size, scan_max_index_ + 1);
  const GaussianKernel kernel =
      get_gaussian_kernel(cycle_.dim(1), cycle_.dim(2), rts_.span(), mobilities_.span(), has_mobility_,
                          params.fwhm_rt, sel.sigma_scale_rt, params.fwhm_mobility, sel.sigma_scale_mobility,
                          kernel_height, sel.kernel_size);
  log::debug("Selecting peak group candidates...");
  const auto per_precursor = static_cast<std::size_t>(std::max(1, config_.search.n_target_candidates));
  const auto tuples = create_precursor_tuples(input.columns(), per_precursor);
  // Room for the largest possible yield, per_precursor candidates from every tuple, is set aside
  // before the threads start, so the container does not depend on how many are found.
  CandidateContainer container = create_candidate_container(tuples.size() * per_precursor);
  // The spectrum index is built and passed only for runs without ion mobility; with mobility the
  // conditional yields a null pointer and the index is not built.
  parallel_select(spectra, geometry(), tuples, container, kernel, selection_parameters(config_, tol, per_precursor),
                  n_threads(), has_mobility_ ? nullptr : &spectrum_index(spectra));

  Table candidates = candidates_to_df(container).to_table();
  // The left join keeps every candidate and adds the decoy flag, without which
  // cutoff_keeping_decoys would leave the cut-off as it is.
  candidates = foundation::join(candidates, sorted.select({"precursor_index", "elution_group_index", "decoy"}),
                                {"precursor_index"}, {.how = foundation::JoinKind::Left});
  log::debug("Identified {} peak group candidates", thousands(candidates.num_rows()));
  return candidates;
}

std::pair<Table, Table> PeptideCentricSearcher::extract_features(const SpectraMaps& spectra, const Table& candidates,
                                                                 const LibraryFrame& frame,
                                                                 const PipelineTolerances& tol) const {
  // Four extents are read, so the cycle array has to be four-dimensional here. The extractor looks
  // up the frame as the caller passed it, not in the sorted form that selection used.
  const auto& shape = cycle_.shape();
  FeatureExtractor extractor(config_.search, config_.scoring, geometry(), cycle_.flat().span(),
                             {shape[0], shape[1], shape[2], shape[3]}, static_cast<float>(tol.precursor_mz),
                             static_cast<float>(tol.fragment_mz), std::nullopt, std::nullopt, n_threads());
  auto [features, fragments] = extractor.extract(rts_.span(), spectra, candidates, frame);
  log::debug("Extracted features for {} precursor candidates", thousands(candidates.num_rows()));
  log::debug("Generated {} feature rows and {} fragment rows", thousands(features.num_rows()),
             thousands(fragments.num_rows()));
  return {std::move(features), std::move(fragments)};
}

std::pair<Table, Table> PeptideCentricSearcher::execute_candidate_pipeline(const SpectraMaps& spectra,
                                                                           const OptimizerMap& optimizers,
                                                                           const LibraryFrame& frame,
                                                                           const SearchParameters& params,
                                                                           bool apply_cutoff,
                                                                           std::size_t cutoff_min_decoys,
                                                                           double* applied_cutoff) const {
  log::debug("Processing batch of {} precursors", thousands(frame.num_rows()));
  PipelineTolerances tol = pipeline_tolerances(optimizers, has_ms1_, searches_mobility());
  // The counterpart of the mobility that select_candidates sets to the middle of the axis: middle
  // and tolerance together cover the whole axis. Changing one without the other would cut off part
  // of the mobility range.
  if (has_mobility_ && !searches_mobility()) tol.mobility = whole_mobility_axis(mobilities_.span()).second;
  std::pair<Table, Table> result;
  {
    const auto t0 = std::chrono::steady_clock::now();
    Table candidates = select_candidates(spectra, frame, params, tol);
    if (apply_cutoff) {
      // The cut-off acts between selection and extraction, so no features are computed for
      // candidates it removes. The value in force is reported through applied_cutoff, which stays
      // untouched when no cut-off is applied.
      const double cutoff = cutoff_keeping_decoys(candidates, params.score_cutoff, cutoff_min_decoys);
      if (applied_cutoff) *applied_cutoff = cutoff;
      candidates = apply_score_cutoff(candidates, cutoff);
    }
    const auto t1 = std::chrono::steady_clock::now();
    result = extract_features(spectra, candidates, frame, tol);
    const auto t2 = std::chrono::steady_clock::now();
    log::debug("Candidate pipeline over {} precursors, rt tolerance {:.2f} s: selection {:.3f} s, extraction {:.3f} s",
               frame.num_rows(), tol.rt, std::chrono::duration<double>(t1 - t0).count(),
               std::chrono::duration<double>(t2 - t1).count());
  }
  // Comes after the block on purpose: the candidate table is destroyed at its end, so its memory
  // can be handed back here along with the other temporaries.
  return_freed_memory();
  return result;
}

Table PeptideCentricSearcher::predict_fdr(const Table& features, const Table& fragments,
                                          FDRManager& manager) const {
  const std::string strategy = config_.fdr.channel_wise_fdr ? "precursor_channel_wise" : "precursor";
  // Fragments reach the FDR step only when precursors compete for them; otherwise the manager gets
  // a null pointer.
  const Table* frags = config_.search.compete_for_fragments ? &fragments : nullptr;
  const auto t0 = std::chrono::steady_clock::now();
  // Set before each fit because the manager is handed in from outside and may carry another thread
  // count.
  manager.n_threads = n_threads();
  Table out = manager.fit_predict(features, strategy, config_.fdr.competitive_scoring, frags, &cycle_, -1);
  log::debug("FDR over {} feature rows: {:.3f} s", features.num_rows(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return_freed_memory();
  return out;
}

FDRManager PeptideCentricSearcher::create_fdr_manager() const {
  classifiers::FCNOptions options;
  options.test_size = config_.fdr_classifier.test_size;
  options.batch_size = config_.fdr_classifier.batch_size;
  options.learning_rate = config_.fdr_classifier.learning_rate;
  options.epochs = config_.fdr_classifier.epochs;
  options.n_threads = n_threads();
  options.random_seed = config_.general.random_seed;
  // The classifier's input columns: the full set first, the additional features after it. This
  // order defines the position of each feature in the input, so a fitted classifier depends on it.
  std::vector<std::string> columns(FULL_FEATURE_COLUMNS.begin(), FULL_FEATURE_COLUMNS.end());
  columns.insert(columns.end(), ADDITIONAL_FEATURES.begin(), ADDITIONAL_FEATURES.end());
  // The task seed is scrambled once more so that the manager's random stream differs from the one
  // that shuffled the elution groups, which started from task_seed_ itself.
  return FDRManager(std::move(columns), std::make_unique<classifiers::FCNClassifier>(options),
                    foundation::Rng(foundation::splitmix64(task_seed_)));
}

// ---------------------------------------------------------------------------
// Final search
// ---------------------------------------------------------------------------

std::pair<Table, Table> PeptideCentricSearcher::get_final_prec_frag_dfs(const SpectraMaps& spectra,
                                                                        OptimizationStates& states, Table* scored,
                                                                        std::optional<double> kept_q) {
  // Works through all elution groups in index order, not in the shuffled order of the batches.
  // Chunks limit how many library rows and candidates are in memory at once during selection and
  // extraction.
  const auto chunks = split_chunks(original_indices_, config_.search.n_extraction_chunks);
  if (states.optimizers.empty()) throw ValueError("The optimization states hold no optimizer");
  std::string uncalibrated;
  // Collects the optimizers without a fit for the log line only. The search goes on with them, and
  // their current tolerances are used like the others.
  for (const auto& [type, optimizer] : states.optimizers)
    if (!optimizer->is_fitted) uncalibrated += (uncalibrated.empty() ? "" : ", ") + optimizer->parameter_name();
  if (uncalibrated.empty()) log::info("Starting peptide search with calibrated spectral library.");
  else log::info("Starting peptide search; the spectral library is not calibrated for {} (too few confident "
                 "precursors to fit on)", uncalibrated);

  // Each chunk keeps an equal share of the decoy precursors that the FDR
  // classifier's folds need to train on (the chunks hold equal numbers of
  // elution groups), and at least half as many as the target precursors it
  // keeps.
  const std::size_t min_decoys = kFdrFolds * kMinDecoysPerFold;
  // The minimum divided by the number of chunks, rounded up so that the shares add up to at least
  // the minimum. A minimum of 100 over 3 chunks gives (100 + 2) / 3 = 34 each, 102 in all. The
  // inner maximum avoids a division by zero when there is no chunk.
  const std::size_t share = (min_decoys + chunks.size() - 1) / std::max<std::size_t>(1, chunks.size());
  std::size_t lowered = 0;
  double lowest = states.search_params.score_cutoff;
  std::vector<Table> feature_parts, fragment_parts;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    log::debug("Processing elution group chunk {}/{}", c + 1, chunks.size());
    LibraryFrame frame = get_library_df(chunks[c]);
    calibrate_parameters(frame, states.optimizers);
    // Starts at the requested cut-off and is overwritten by the pipeline with the one it applied,
    // so the comparison below can tell whether this chunk needed a lower one.
    double cutoff = states.search_params.score_cutoff;
    auto [features, fragments] =
        execute_candidate_pipeline(spectra, states.optimizers, frame, states.search_params, true, share, &cutoff);
    if (cutoff < states.search_params.score_cutoff) ++lowered;
    lowest = std::min(lowest, cutoff);
    feature_parts.push_back(std::move(features));
    fragment_parts.push_back(std::move(fragments));
  }
  if (lowered > 0)
    log::info("The score cut-off {:.4f} keeps too few decoy precursors for the FDR classifier to train on; it was "
              "lowered in {} of {} chunks (to {:.4f} at the lowest) to keep as many decoy precursors as target ones, "
              "and at least {} in all",
              states.search_params.score_cutoff, lowered, chunks.size(), lowest, min_decoys);
  // The classifier is fitted once over the rows of all chunks, which puts their q-values on a
  // common scale; a fit per chunk would rank each chunk against its own decoys only.
  const Table features = Table::concat(feature_parts);
  const Table fragments = Table::concat(fragment_parts);
  // The chunks' tables are copied into the two above: they go before the
  // classifier's fit.
  feature_parts = {};
  fragment_parts = {};
  return_freed_memory();
  log::debug("Filtering fragments below FDR threshold");
  if (features.num_rows() == 0)
    throw ValueError(fmt::format("The final search extracted no precursor candidate from {} elution groups; the FDR "
                                 "classifier cannot be fitted",
                                 original_indices_.size()));

  Table precursors = predict_fdr(features, fragments, states.fdr_manager);
  // The isolation window of every row, where the rows competed for their
  // fragments: the rows of the run's other library batches compete with
  // them when the results are aggregated.
  if (config_.search.compete_for_fragments && cycle_.ndim() == 4 && cycle_.dim(2) <= 2)
    precursors = FragmentCompetition().add_window_index(precursors, cycle_);
  // Handed out before the q-value filter, so the caller receives every scored row, including those
  // that are dropped below.
  if (scored) *scored = precursors;
  const double level = kept_q.value_or(config_.fdr.fdr);
  const auto qval = column_as_double(precursors.column("qval"));
  std::vector<std::uint8_t> keep(qval.size());
  // The limit itself passes, while a NaN q-value fails the comparison and drops the row. The
  // q-value alone decides here; the decoy flag is not looked at.
  for (std::size_t i = 0; i < qval.size(); ++i) keep[i] = qval[i] <= level ? 1 : 0;
  precursors = precursors.filter(keep);

  Table kept_fragments = fragments;
  // A fragment table without columns has no precursor_index to filter on and is returned as it is.
  if (fragments.num_columns() > 0) {
    const auto kept = column_as_int64(precursors.column("precursor_index"));
    // The set holds each kept precursor once, however many rows it has, and makes the test per
    // fragment row cheap. A fragment row stays when its precursor still has a row after the
    // filter.
    const std::unordered_set<std::int64_t> wanted(kept.begin(), kept.end());
    const auto frag_prec = column_as_int64(fragments.column("precursor_index"));
    std::vector<std::uint8_t> frag_keep(frag_prec.size());
    for (std::size_t i = 0; i < frag_prec.size(); ++i) frag_keep[i] = wanted.count(frag_prec[i]) ? 1 : 0;
    kept_fragments = fragments.filter(frag_keep);
  }
  log_precursor_df(precursors, "Final search completed");
  return {std::move(precursors), std::move(kept_fragments)};
}

// ---------------------------------------------------------------------------
// Stage log
// ---------------------------------------------------------------------------

void PeptideCentricSearcher::log_precursor_df(const Table& table, std::string_view stage_label) const {
  const std::size_t n = table.num_rows();
  // Keeps the percentages at 0 for an empty table, where dividing by the row count would give NaN.
  const double d = std::max(static_cast<double>(n), 1e-06);
  // A table without a decoy column counts entirely as targets.
  std::vector<double> decoy = table.has_column("decoy") ? column_as_double(table.column("decoy"))
                                                        : std::vector<double>(n, 0.0);
  std::size_t targets = 0, decoys = 0;
  for (double v : decoy) {
    if (v == 0.0) ++targets;
    if (v == 1.0) ++decoys;
  }
  const double tp = static_cast<double>(targets) / d * 100.0, dp = static_cast<double>(decoys) / d * 100.0;
  if (!stage_label.empty()) {
    log::info("{} - Found {} targets ({:.1f}%) and {} decoys ({:.1f}%) from {} total precursors", stage_label,
              thousands(targets), tp, thousands(decoys), dp, thousands(n));
  } else {
    log::info("Identified {} targets ({:.1f}%) and {} decoys ({:.1f}%) from {} total precursors", thousands(targets),
              tp, thousands(decoys), dp, thousands(n));
  }
  // The per-channel counts below need q-values, so a table without them ends with the summary
  // line.
  if (n == 0 || !table.has_column("qval")) return;
  const auto qval = column_as_double(table.column("qval"));
  const auto channel = table.has_column("channel") ? column_as_int64(table.column("channel"), 0)
                                                   : std::vector<std::int64_t>(n, 0);
  // The set holds each channel once and in ascending order, which gives one log line per channel
  // in a stable order.
  const std::set<std::int64_t> channels(channel.begin(), channel.end());
  const double thresholds[3] = {0.05, 0.01, 0.001};
  for (auto ch : channels) {
    // The counts are cumulative and the comparison is strict: a target with q = 0.005 counts at
    // 0.05 and 0.01 but not at 0.001. A row at exactly 0.01 is not counted at 0.01, although the
    // final filter would keep it at that level.
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < n; ++i)
      if (channel[i] == ch && decoy[i] == 0.0)
        for (int k = 0; k < 3; ++k) counts[k] += qval[i] < thresholds[k] ? 1 : 0;
    log::debug("Precursor channel {:>3}:\t 0.05 FDR: {:>5}; 0.01 FDR: {:>5}; 0.001 FDR: {:>5}", ch,
               thousands(counts[0]), thousands(counts[1]), thousands(counts[2]));
  }
  if (!table.has_column("proteins")) return;
  const Column& proteins = table.column("proteins");
  const auto names = proteins.values<std::string>();
  for (auto ch : channels) {
    // Sets count each distinct protein string once per threshold, however many precursors support
    // it. Decoys and rows with a null protein are skipped, so sequences unknown to the accession
    // map do not count as a protein.
    std::set<std::string> sets[3];
    for (std::size_t i = 0; i < n; ++i)
      if (channel[i] == ch && decoy[i] == 0.0 && proteins.is_valid(i))
        for (int k = 0; k < 3; ++k)
          if (qval[i] < thresholds[k]) sets[k].insert(names[i]);
    log::debug("Protein channel {:>3}:\t 0.05 FDR: {:>5}; 0.01 FDR: {:>5}; 0.001 FDR: {:>5}", ch,
               thousands(sets[0].size()), thousands(sets[1].size()), thousands(sets[2].size()));
  }
}

}  // namespace karvost::peptide_search
