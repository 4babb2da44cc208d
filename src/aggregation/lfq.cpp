/*
 * Turns per-run fragment tables into two aligned matrices, intensity and correlation, with one row
 * per precursor and fragment and one column per run, and then into quantities per group. Each run
 * is first reduced to its best row per packed key; the sorted key lists are merged and every run's
 * values are placed on the merged list. Filtering applies one row mask to both matrices. The
 * quantification step regroups rows into contiguous blocks of log2 values, and each block is cut,
 * normalized and collapsed to a profile that is written back in linear scale. Parallel loops write
 * to disjoint slots, so they need no locks.
 */
#include "aggregation/lfq.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::DType;
using foundation::Table;

namespace {

// An integer column as int64 values (missing values as `missing`).
std::vector<std::int64_t> integers_of(const Column& column, std::string_view name, std::int64_t missing = -1) {
  // Only the four integer types tested below are accepted; a column of another type throws, even
  // when it is empty. The default -1 for a missing value fits the membership test, which rejects
  // negative indices.
  std::vector<std::int64_t> out(column.size());
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<D, std::vector<std::int32_t>> || std::is_same_v<D, std::vector<std::int64_t>> ||
                      std::is_same_v<D, std::vector<std::uint32_t>> || std::is_same_v<D, std::vector<std::uint8_t>>) {
          for (std::size_t i = 0; i < data.size(); ++i)
            out[i] = column.is_valid(i) ? static_cast<std::int64_t>(data[i]) : missing;
        } else {
          throw TypeError("Column " + std::string(name) + " must hold integers, not " +
                          std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
  return out;
}

// Selects the vectors of arithmetic elements at compile time, so that the visitors below compile
// for every column type and throw only for the ones that hold no numbers.
template <typename D>
struct is_numeric_vector : std::false_type {};
template <typename T>
struct is_numeric_vector<std::vector<T>> : std::is_arithmetic<T> {};

// A numeric column as doubles; missing values become NaN.
std::vector<double> doubles_of(const Column& column, std::string_view name) {
  std::vector<double> out(column.size());
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (is_numeric_vector<D>::value) {
          for (std::size_t i = 0; i < data.size(); ++i)
            out[i] = column.is_valid(i) ? static_cast<double>(data[i]) : kNaN;
        } else {
          throw TypeError("Column " + std::string(name) + " must be numeric, not " +
                          std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
  return out;
}

// Puts the precursor in the high and the fragment in the low 32 bits, so that sorting keys sorts
// by precursor first. Precursor 3 with fragment 7 gives 3 * 2^32 + 7 = 12884901895. The casts keep
// the low 32 bits of each id; a negative fragment id therefore sorts after the non-negative ones
// of its precursor, and the unpacking code restores its sign.
constexpr std::uint64_t pack_key(std::int64_t precursor, std::int64_t fragment) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(precursor)) << 32) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(fragment));
}

// Calls fn with the typed values of a numeric column (TypeError otherwise).
template <typename Fn>
void visit_numeric(const Column& column, std::string_view name, Fn&& fn) {
  // The function gets the raw values without the validity mask, so a caller has to ask the
  // column's is_valid before it uses an element. It is compiled once per element type, which keeps
  // the type dispatch out of the row loops.
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (is_numeric_vector<D>::value) {
          fn(std::span<const typename D::value_type>(data.data(), data.size()));
        } else {
          throw TypeError("Column " + std::string(name) + " must be numeric, not " +
                          std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

// The precursors of the precursor rows, for membership tests.
struct PrecursorSet {
  // Must be ascending: the constructor reads the smallest and largest index from its ends, and
  // contains searches it by bisection.
  std::vector<std::int64_t> sorted;
  std::vector<std::uint8_t> flags;  // by index, when the indices are small enough

  explicit PrecursorSet(std::vector<std::int64_t> ids) : sorted(std::move(ids)) {
    // The table costs one byte per index up to the largest, so it is built only below 2^28, which
    // bounds it at 256 MiB. A negative index, such as the -1 of a missing value, also rules it
    // out, since it could not be used as a position.
    if (!sorted.empty() && sorted.front() >= 0 && sorted.back() < (std::int64_t{1} << 28)) {
      flags.assign(static_cast<std::size_t>(sorted.back()) + 1, 0);
      for (std::int64_t p : sorted) flags[static_cast<std::size_t>(p)] = 1;
    }
  }
  bool contains(std::int64_t p) const {
    // Negative indices are refused even when the sorted list holds -1 from a missing precursor
    // index, so such a row never matches fragments.
    if (p < 0) return false;
    if (!flags.empty()) return static_cast<std::size_t>(p) < flags.size() && flags[static_cast<std::size_t>(p)];
    return std::binary_search(sorted.begin(), sorted.end(), p);
  }
};

// One run's fragments reduced to the best row per key: the keys in
// ascending order and the table row that holds each one's values.
struct RunFragments {
  // Parallel to `rows`: rows[k] is the table row chosen for keys[k]. Keys are unique within a run.
  // FragmentAccumulator::finish fills only this list when it needs nothing but the union.
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> rows;
};

struct FragmentEntry {
  std::uint64_t key;
  double correlation;
  std::uint32_t row;
};

// Reusable per-thread scratch of the reduction.
using EntryScratch = tbb::enumerable_thread_specific<std::vector<FragmentEntry>>;

// Collects the rows of wanted precursors, sorts them so that the best row of each key comes first,
// and keeps the first of each key. Rows with a missing precursor or fragment id are left out; a
// missing correlation only ranks a row last, so a key whose correlations are all missing still
// survives.
RunFragments reduce_run(const Table& fragments, const PrecursorSet& wanted, std::vector<FragmentEntry>& entries) {
  const Column& pcol = fragments.column("precursor_index");
  const Column& fcol = fragments.column("fragment_id");
  const Column& ccol = fragments.column("correlation");
  // visit_numeric below would also accept floating point ids and the cast would truncate them, so
  // the integer check has to come first.
  if (!foundation::is_integer(pcol.dtype()))
    throw TypeError("Column precursor_index must hold integers, not " + std::string(foundation::dtype_name(pcol.dtype())));
  if (!foundation::is_integer(fcol.dtype()))
    throw TypeError("Column fragment_id must hold integers, not " + std::string(foundation::dtype_name(fcol.dtype())));
  // Row numbers are stored as 32-bit values in the entries to keep them small; this limit makes
  // sure that each row number fits.
  if (fragments.num_rows() > std::numeric_limits<std::uint32_t>::max())
    throw ValueError("A fragment table of more than 2^32 rows cannot be quantified");
  // The scratch keeps its capacity from one run to the next on the same thread, so only its
  // contents are dropped.
  entries.clear();
  visit_numeric(pcol, "precursor_index", [&](auto precursor) {
    visit_numeric(fcol, "fragment_id", [&](auto fragment) {
      visit_numeric(ccol, "correlation", [&](auto correlation) {
        for (std::size_t i = 0; i < precursor.size(); ++i) {
          if (!pcol.is_valid(i) || !fcol.is_valid(i)) continue;
          const auto p = static_cast<std::int64_t>(precursor[i]);
          if (!wanted.contains(p)) continue;
          const double c = ccol.is_valid(i) ? static_cast<double>(correlation[i]) : kNaN;
          entries.push_back({pack_key(p, static_cast<std::int64_t>(fragment[i])), c, static_cast<std::uint32_t>(i)});
        }
      });
    });
  });
  // By key, then the highest correlation first (missing last), then row
  // order, so the first entry of a key is the one kept.
  std::sort(entries.begin(), entries.end(), [](const FragmentEntry& a, const FragmentEntry& b) {
    if (a.key != b.key) return a.key < b.key;
    // NaN needs its own branch: it compares false with everything, which would break the strict
    // weak ordering that std::sort requires. For one key with 0.9 in row 5, 0.9 in row 2 and NaN
    // in row 1 the order is 2, 5, 1, and row 2 is kept. The row tie-break makes the result
    // independent of the unstable sort.
    const bool na = std::isnan(a.correlation), nb = std::isnan(b.correlation);
    if (na != nb) return nb;
    if (!na && a.correlation != b.correlation) return a.correlation > b.correlation;
    return a.row < b.row;
  });
  RunFragments out;
  out.keys.reserve(entries.size());
  out.rows.reserve(entries.size());
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k > 0 && entries[k - 1].key == entries[k].key) continue;
    out.keys.push_back(entries[k].key);
    out.rows.push_back(entries[k].row);
  }
  return out;
}

// Both columns must be Float32 for the narrow path; one Float64 column makes the whole run use
// doubles, because the two values share one width.
bool float32_values(const Table& fragments) {
  return fragments.dtype("intensity") == DType::Float32 && fragments.dtype("correlation") == DType::Float32;
}

// Writes the values of `column` at the run's kept rows into `out`: at the
// position of each run key in `all_keys` (sorted, holding every run key), or
// at position k for the run's k-th key when `all_keys` is empty. Missing
// values become NaN.
template <typename T>
void place_values(const Column& column, std::string_view name, const RunFragments& run,
                  std::span<const std::uint64_t> all_keys, std::vector<T>& out) {
  // The output must already have its final size, as cells are assigned and not appended. Positions
  // that no run key maps to keep what the caller put there.
  visit_numeric(column, name, [&](auto values) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < run.rows.size(); ++k) {
      if (all_keys.empty()) {
        pos = k;
      } else {
        // Both key lists are sorted: one merge walk finds the slots.
        while (all_keys[pos] != run.keys[k]) ++pos;
      }
      const std::uint32_t i = run.rows[k];
      out[pos] = column.is_valid(i) ? static_cast<T>(values[i]) : std::numeric_limits<T>::quiet_NaN();
    }
  });
}

// Removing duplicates matters only for size, but the ascending order is what PrecursorSet depends
// on.
std::vector<std::int64_t> sorted_precursors(const Table& precursors) {
  auto v = integers_of(precursors.column("precursor_index"), "precursor_index");
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Gives the ids back in the type of the input column where that is Int64 or UInt32; the other
// integer types become Int32. Ids above 2^31 - 1 from a UInt32 column arrive here as negative
// numbers and the unsigned conversion turns them back into the same value.
Column key_column_fragment(const std::vector<std::int64_t>& ids, DType type) {
  if (type == DType::Int64) return Column(ColumnData(std::vector<std::int64_t>(ids.begin(), ids.end())));
  if (type == DType::UInt32) return Column(ColumnData(std::vector<std::uint32_t>(ids.begin(), ids.end())));
  return Column(ColumnData(std::vector<std::int32_t>(ids.begin(), ids.end())));
}

// Per precursor, the row of the first present value of `column` in
// `precursors`, as positions aligned with `precursor_of_row` (-1 when none).
std::vector<std::int64_t> first_present_rows(const Table& precursors, const std::string& column,
                                             std::span<const std::int64_t> precursor_of_row) {
  const auto pidx = integers_of(precursors.column("precursor_index"), "precursor_index");
  const Column& values = precursors.column(column);
  std::unordered_map<std::int64_t, std::int64_t> first;
  first.reserve(pidx.size());
  for (std::size_t i = 0; i < pidx.size(); ++i) {
    if (!values.is_valid(i)) continue;
    // emplace does nothing when the precursor is already there, so the earliest row with a value
    // wins. With rows (7, missing), (7, "A"), (7, "B") precursor 7 maps to row 1.
    first.emplace(pidx[i], static_cast<std::int64_t>(i));
  }
  std::vector<std::int64_t> out(precursor_of_row.size(), -1);
  for (std::size_t r = 0; r < out.size(); ++r)
    if (const auto it = first.find(precursor_of_row[r]); it != first.end()) out[r] = it->second;
  return out;
}

// The sorted union of the runs' sorted key lists.
std::vector<std::uint64_t> union_of_sorted(const std::vector<RunFragments>& runs) {
  using Keys = std::vector<std::uint64_t>;
  // Works only on ascending lists without duplicates, which reduce_run delivers; a key in both
  // inputs then appears once in the result.
  auto merge = [](const Keys& a, const Keys& b) {
    Keys out;
    out.reserve(std::max(a.size(), b.size()));
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  };
  if (runs.empty()) return {};
  // The first level pairs neighbouring runs and an odd last run is copied through, since the
  // inputs are const. Five runs give 3 lists, then 2, then 1.
  std::vector<Keys> level((runs.size() + 1) / 2);
  tbb::parallel_for(std::size_t{0}, level.size(), [&](std::size_t k) {
    level[k] = 2 * k + 1 < runs.size() ? merge(runs[2 * k].keys, runs[2 * k + 1].keys) : runs[2 * k].keys;
  });
  while (level.size() > 1) {
    std::vector<Keys> next((level.size() + 1) / 2);
    tbb::parallel_for(std::size_t{0}, next.size(), [&](std::size_t k) {
      // An unpaired list can be moved, because each list of the previous level is read by exactly
      // one task and the level is discarded afterwards.
      next[k] = 2 * k + 1 < level.size() ? merge(level[2 * k], level[2 * k + 1]) : std::move(level[2 * k]);
    });
    level = std::move(next);
  }
  return std::move(level.front());
}

// Read access to numeric run columns: typed pointers when every column is
// float32 (or every one float64) and none has a missing value, converted
// copies otherwise.
class RunValues {
 public:
  // Stores pointers into the columns' own buffers in the first two cases, so the columns must
  // outlive this object. The choice is made for all columns together: a single column of another
  // type or with a missing value sends every column through doubles_of.
  RunValues(const std::vector<const Column*>& columns, const std::vector<std::string>& names) {
    auto all = [&](DType t) {
      return std::all_of(columns.begin(), columns.end(),
                         [&](const Column* c) { return c->dtype() == t && !c->has_nulls(); });
    };
    if (all(DType::Float32)) {
      for (const Column* c : columns) f32_.push_back(c->values<float>().data());
    } else if (all(DType::Float64)) {
      for (const Column* c : columns) f64_.push_back(c->values<double>().data());
    } else {
      // The outer vector gets its full size before the parallel fill, and the pointers are taken
      // only after it, so no later growth can invalidate them.
      copies_.resize(columns.size());
      tbb::parallel_for(std::size_t{0}, columns.size(),
                        [&](std::size_t r) { copies_[r] = doubles_of(*columns[r], names[r]); });
      for (const auto& v : copies_) f64_.push_back(v.data());
    }
  }
  double operator()(std::size_t run, std::size_t row) const noexcept {
    // Exactly one of the pointer lists is filled when there is at least one column, so an empty
    // f32_ means the double pointers are in use. Neither index is checked.
    return f32_.empty() ? f64_[run][row] : static_cast<double>(f32_[run][row]);
  }

 private:
  std::vector<const float*> f32_;
  std::vector<const double*> f64_;
  std::vector<std::vector<double>> copies_;
};

// Names that are not treated as runs when run columns are found by exclusion. A run with one of
// these names would be skipped by filter_frag_df and make_lfq_table.
bool is_key_column(const std::string& name) {
  return name == "precursor_index" || name == "fragment_id" || name == "pg" || name == "modified_sequence";
}

}  // namespace

// ---------------------------------------------------------------------------
// Fragment matrices

FragmentMatrices build_fragment_matrices(const Table& fragments, const Table& precursors, const std::string& run_name) {
  // A single run needs no key union, so its values go out in the order of its own keys. A missing
  // intensity or correlation stays NaN here, and there are no zero-filled cells.
  std::vector<FragmentEntry> entries;
  const RunFragments run = reduce_run(fragments, PrecursorSet(sorted_precursors(precursors)), entries);
  std::vector<std::uint32_t> pidx(run.keys.size());
  std::vector<std::int64_t> fid(run.keys.size());
  for (std::size_t k = 0; k < run.keys.size(); ++k) {
    // Reverses pack_key: the high half is the precursor, and the low half goes through a signed
    // 32-bit cast so that negative fragment ids come back negative.
    pidx[k] = static_cast<std::uint32_t>(run.keys[k] >> 32);
    fid[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(run.keys[k]));
  }
  FragmentMatrices out;
  const Column pcol(ColumnData(std::move(pidx)));
  const Column fcol = key_column_fragment(fid, fragments.dtype("fragment_id"));
  for (Table* t : {&out.intensity, &out.correlation}) {
    t->add_column("precursor_index", pcol);
    t->add_column("fragment_id", fcol);
  }
  // The argument only carries the element type: float{} builds both columns as floats, double{} as
  // doubles. The empty key span makes place_values write the k-th kept row to position k.
  auto add = [&](auto tag) {
    using T = decltype(tag);
    std::vector<T> inten(run.keys.size()), corr(run.keys.size());
    place_values(fragments.column("intensity"), "intensity", run, {}, inten);
    place_values(fragments.column("correlation"), "correlation", run, {}, corr);
    out.intensity.add_column(run_name, std::move(inten));
    out.correlation.add_column(run_name, std::move(corr));
  };
  if (float32_values(fragments))
    add(float{});
  else
    add(double{});
  return out;
}

namespace {

// One run's best row per key with the two values it contributes, so that
// the run's table can go once it is reduced. Values keep the run's float
// width (every conversion below is the one the table's values would get).
struct ReducedRun {
  // Entry k belongs to position k of whichever pair of value vectors `float32` selects; the other
  // pair stays empty.
  std::vector<std::uint64_t> keys;
  // The defaults describe a run without rows. A run that was never added therefore does not force
  // the wide format on the others and ends as a column of zeros.
  bool float32 = true;
  std::vector<float> intensity32, correlation32;
  std::vector<double> intensity64, correlation64;
  DType fragment_id_type = DType::Int32;
};

ReducedRun reduce_with_values(const Table& fragments, const PrecursorSet& wanted, std::vector<FragmentEntry>& scratch) {
  // The values are copied out through run.rows before the keys are moved, and the row numbers are
  // then dropped because they mean nothing without the run's table.
  RunFragments run = reduce_run(fragments, wanted, scratch);
  ReducedRun out;
  out.float32 = float32_values(fragments);
  out.fragment_id_type = fragments.dtype("fragment_id");
  if (out.float32) {
    out.intensity32.resize(run.rows.size());
    out.correlation32.resize(run.rows.size());
    place_values(fragments.column("intensity"), "intensity", run, {}, out.intensity32);
    place_values(fragments.column("correlation"), "correlation", run, {}, out.correlation32);
  } else {
    out.intensity64.resize(run.rows.size());
    out.correlation64.resize(run.rows.size());
    place_values(fragments.column("intensity"), "intensity", run, {}, out.intensity64);
    place_values(fragments.column("correlation"), "correlation", run, {}, out.correlation64);
  }
  out.keys = std::move(run.keys);
  return out;
}

// The run's values at the positions of its keys in `all_keys` (sorted,
// holding every run key); other cells stay 0.
template <typename T>
void place_reduced(const ReducedRun& run, std::span<const std::uint64_t> all_keys, bool intensity, std::vector<T>& out) {
  const auto& v32 = intensity ? run.intensity32 : run.correlation32;
  const auto& v64 = intensity ? run.intensity64 : run.correlation64;
  // The position only moves forward, which works because both lists ascend, and costs one pass
  // over `all_keys` at most. With all_keys {10, 20, 30} and run keys {10, 30} the values land in
  // cells 0 and 2 and cell 1 stays 0. The walk has no end check, so a run key absent from
  // `all_keys` would run past the end.
  std::size_t pos = 0;
  for (std::size_t k = 0; k < run.keys.size(); ++k) {
    while (all_keys[pos] != run.keys[k]) ++pos;
    out[pos] = run.float32 ? static_cast<T>(v32[k]) : static_cast<T>(v64[k]);
  }
}

}  // namespace

FragmentMatrices accumulate_frag_df(const Table& precursors, const std::vector<std::string>& run_names,
                                    const std::vector<Table>& fragment_tables) {
  return accumulate_frag_df(precursors, run_names, tables_source(fragment_tables));
}

FragmentMatrices accumulate_frag_df(const Table& precursors, const std::vector<std::string>& run_names,
                                    const RunTableSource& fragment_tables) {
  // Checked before any table is loaded; finish makes the same check for callers that drive the
  // accumulator themselves.
  if (run_names.size() != fragment_tables.count)
    throw ValueError("Length of raw_names and frag_dfs must be the same. Got " + std::to_string(run_names.size()) +
                     " and " + std::to_string(fragment_tables.count));
  FragmentAccumulator accumulator(precursors, fragment_tables.count);
  // Each run is read, reduced to its best row per key and dropped.
  tbb::parallel_for(std::size_t{0}, fragment_tables.count,
                    [&](std::size_t r) { accumulator.add(r, fragment_tables.load(r)); });
  return accumulator.finish(precursors, run_names);
}

// `wanted` is only read once built and each run has its own slot, while `scratch` gives each
// thread its own buffer. That is what lets add run for different runs at the same time.
struct FragmentAccumulator::State {
  explicit State(const Table& precursors, std::size_t n_runs)
      : wanted(sorted_precursors(precursors)), runs(n_runs) {}
  PrecursorSet wanted;
  std::vector<ReducedRun> runs;
  EntryScratch scratch;
};

FragmentAccumulator::FragmentAccumulator(const Table& precursors, std::size_t runs)
    : state_(std::make_unique<State>(precursors, runs)) {}
FragmentAccumulator::~FragmentAccumulator() = default;

// Runs may come in any order, as the index decides the slot. Adding the same index again replaces
// the earlier result, and an index beyond the count given to the constructor throws from at().
void FragmentAccumulator::add(std::size_t run, const Table& fragments) {
  state_->runs.at(run) = reduce_with_values(fragments, state_->wanted, state_->scratch.local());
}

// Consumes the stored runs, so it can deliver the matrices once and must not overlap with calls of
// add. The precursor table is needed again here to attach the "pg" and "modified_sequence"
// columns.
FragmentMatrices FragmentAccumulator::finish(const Table& precursors, const std::vector<std::string>& run_names) {
  auto& runs = state_->runs;
  if (run_names.size() != runs.size())
    throw ValueError("Length of raw_names and frag_dfs must be the same. Got " + std::to_string(run_names.size()) +
                     " and " + std::to_string(runs.size()));
  log::debug("Accumulating {} fragment data in a single dataframe", runs.size());
  // The sort buffers are no longer needed and are released before the large matrices are
  // allocated.
  state_->scratch.clear();
  const std::size_t n_runs = runs.size();

  // Every key any run has, ascending: the runs' sorted key lists are merged
  // pairwise, level by level, each level in parallel.
  std::vector<std::uint64_t> keys;
  {
    std::vector<RunFragments> key_lists(n_runs);
    // union_of_sorted takes RunFragments, so the key lists are swapped in and afterwards swapped
    // back, which avoids copying them. They must return before the fill, because place_reduced
    // looks up each run's keys.
    for (std::size_t r = 0; r < n_runs; ++r) key_lists[r].keys.swap(runs[r].keys);
    keys = union_of_sorted(key_lists);
    for (std::size_t r = 0; r < n_runs; ++r) runs[r].keys.swap(key_lists[r].keys);
  }
  const std::size_t n = keys.size();

  // One Float64 run makes all columns double, so the run columns share a single type; this is also
  // the condition under which RunValues can read them in place.
  const bool float32 = std::all_of(runs.begin(), runs.end(), [](const ReducedRun& r) { return r.float32; });
  std::vector<Column> inten_cols(n_runs), corr_cols(n_runs);
  tbb::parallel_for(std::size_t{0}, n_runs, [&](std::size_t r) {
    auto fill = [&](auto tag) {
      using T = decltype(tag);
      // A fragment that the run does not have stays 0, whereas one that it has with a missing
      // value gets NaN. filter_frag_df relies on the difference: zeros count in the mean, NaN does
      // not.
      std::vector<T> inten(n, T{0}), corr(n, T{0});
      place_reduced(runs[r], keys, true, inten);
      place_reduced(runs[r], keys, false, corr);
      inten_cols[r] = Column(ColumnData(std::move(inten)));
      corr_cols[r] = Column(ColumnData(std::move(corr)));
    };
    if (float32)
      fill(float{});
    else
      fill(double{});
    // Frees this run's values as soon as its columns exist, so reduced values and finished columns
    // are not all held together. The fragment id type is carried over because it is read after the
    // loop.
    runs[r] = ReducedRun{.fragment_id_type = runs[r].fragment_id_type};
  });

  std::vector<std::uint32_t> pidx(n);
  std::vector<std::int64_t> fid(n), pidx64(n);
  for (std::size_t k = 0; k < n; ++k) {
    pidx[k] = static_cast<std::uint32_t>(keys[k] >> 32);
    pidx64[k] = pidx[k];
    fid[k] = static_cast<std::int32_t>(static_cast<std::uint32_t>(keys[k]));
  }
  keys = {};
  // The first run decides the type of the fragment id column for all runs; without runs it is
  // Int32. It has to be read before runs.clear().
  const DType fid_type = runs.empty() ? DType::Int32 : runs.front().fragment_id_type;
  runs.clear();
  const Column pcol(ColumnData(std::move(pidx)));
  const Column fcol = key_column_fragment(fid, fid_type);

  FragmentMatrices out;
  for (Table* t : {&out.intensity, &out.correlation}) {
    t->add_column("precursor_index", pcol);
    t->add_column("fragment_id", fcol);
  }
  for (std::size_t r = 0; r < n_runs; ++r) {
    out.intensity.add_column(run_names[r], std::move(inten_cols[r]));
    out.correlation.add_column(run_names[r], std::move(corr_cols[r]));
  }
  for (const std::string name : {"pg", "modified_sequence"}) {
    if (!precursors.has_column(name)) continue;
    // The rows are looked up separately for each column, so the two values of a precursor may come
    // from different rows when one of them is missing in the first.
    const auto rows = first_present_rows(precursors, name, pidx64);
    const Column col = precursors.column(name).take(rows);
    out.intensity.add_column(name, col);
    out.correlation.add_column(name, col);
  }
  return out;
}

// Keeps a row when it is among the best `top_n` of its group or its mean correlation exceeds
// `min_correlation`. Both tables must have the same row order, because the mask computed from the
// correlations is applied to the intensities too. The returned correlation table also carries the
// "total" and "rank" columns.
FragmentMatrices filter_frag_df(const Table& intensity, const Table& correlation, double min_correlation,
                                std::size_t top_n, const std::string& group_column) {
  log::debug("Filtering fragments by quality");
  std::vector<std::string> run_columns;
  // Run names are read from the intensity table, and the correlation table must have a column for
  // each of them.
  for (const auto& name : intensity.column_names())
    if (!is_key_column(name)) run_columns.push_back(name);

  const std::size_t n = correlation.num_rows();
  // Mean correlation over the runs (a run without the fragment holds 0).
  std::vector<double> total(n, 0.0);
  // Counts the values that are not NaN, zeros included: correlations 0.8, 0 and NaN give 0.8 / 2 =
  // 0.4. A count of 0 yields NaN, not a division by zero.
  std::vector<std::size_t> present(n, 0);
  for (const auto& name : run_columns) {
    const Column& column = correlation.column(name);
    visit_numeric(column, name, [&](auto v) {
      for (std::size_t i = 0; i < n; ++i) {
        const double x = column.is_valid(i) ? static_cast<double>(v[i]) : kNaN;
        if (!std::isnan(x)) {
          total[i] += x;
          ++present[i];
        }
      }
    });
  }
  for (std::size_t i = 0; i < n; ++i) total[i] = present[i] ? total[i] / static_cast<double>(present[i]) : kNaN;

  // Rank within the group, best first, ties in row order; rows without a
  // group key or without a mean get no rank.
  std::vector<std::int64_t> rank(n, 0);
  std::vector<std::uint8_t> rank_valid(n, 0);
  const auto grouping = foundation::group_rows(correlation, {group_column}, false);
  std::vector<std::int64_t> members;
  for (std::size_t g = 0; g < grouping.group_count(); ++g) {
    members.assign(grouping.rows.begin() + grouping.offsets[g], grouping.rows.begin() + grouping.offsets[g + 1]);
    // NaN means have to go before sorting, since they would make the comparison inconsistent. The
    // members left over get ranks from 1 without gaps.
    members.erase(std::remove_if(members.begin(), members.end(), [&](std::int64_t r) { return std::isnan(total[r]); }),
                  members.end());
    std::stable_sort(members.begin(), members.end(), [&](std::int64_t a, std::int64_t b) { return total[a] > total[b]; });
    for (std::size_t k = 0; k < members.size(); ++k) {
      rank[members[k]] = static_cast<std::int64_t>(k + 1);
      rank_valid[members[k]] = 1;
    }
  }

  // With top_n 3 and min_correlation 0.5, a mean of 0.2 at rank 2 stays and so does 0.6 at rank 5,
  // while 0.4 at rank 5 goes. A NaN mean fails both tests. A row without a group key can still
  // pass by its mean. The mask must be finished before `total` and `rank` are moved into the
  // table.
  std::vector<std::uint8_t> keep(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    keep[i] = (rank_valid[i] && rank[i] <= static_cast<std::int64_t>(top_n)) || total[i] > min_correlation;

  Table corr = correlation;
  corr.add_column("total", Column(ColumnData(std::move(total))));
  corr.add_column("rank", Column(ColumnData(std::move(rank)), std::move(rank_valid)));
  return {intensity.filter(keep), corr.filter(keep)};
}

// ---------------------------------------------------------------------------
// The LFQ table and the group quantities

LfqTable make_lfq_table(const Table& table, const std::string& group_column, const std::string& aggregation_column) {
  // Builds the table in three passes: mark rows with a measurement, assign output rows serially,
  // then fill the log2 values in parallel. The serial middle pass fixes the order and the block
  // bounds, so the result does not depend on thread scheduling.
  LfqTable out;
  std::vector<const Column*> run_cols;
  for (const auto& name : table.column_names()) {
    if (name == group_column || name == aggregation_column || is_key_column(name)) continue;
    out.runs.push_back(name);
    run_cols.push_back(&table.column(name));
  }
  // The run columns are read in place when they are all float32 or all
  // float64 without missing values (the fragment matrices), else as copies.
  const RunValues runs(run_cols, out.runs);
  const Column& ions = table.column(aggregation_column);

  const auto grouping = foundation::group_rows(table, {group_column}, true);
  const std::size_t n_runs = run_cols.size();
  const std::size_t total = grouping.rows.size();
  // A zero (or any non-positive value) is no measurement; rows without any
  // measurement are dropped.
  std::vector<std::uint8_t> any(total, 0);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, total, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      const auto i = static_cast<std::size_t>(grouping.rows[p]);
      for (std::size_t k = 0; k < n_runs && !any[p]; ++k) any[p] = runs(k, i) > 0;
    }
  });
  std::vector<std::int64_t> kept;
  // Maps a position in the grouping to its row in the output; entries of dropped positions are not
  // used.
  std::vector<std::size_t> out_row(total, 0);
  kept.reserve(total);
  // Block b covers the rows from block_offsets[b] up to but not including block_offsets[b + 1], so
  // there is one more offset than blocks. Groups with 2, 0 and 3 kept rows give {0, 2, 5}: the
  // empty group gets no block, and each block has at least one row.
  out.block_offsets.push_back(0);
  for (std::size_t g = 0; g < grouping.group_count(); ++g) {
    const std::size_t before = kept.size();
    for (std::int64_t p = grouping.offsets[g]; p < grouping.offsets[g + 1]; ++p) {
      if (!any[p]) continue;
      out_row[p] = kept.size();
      kept.push_back(grouping.rows[p]);
    }
    if (kept.size() > before) out.block_offsets.push_back(kept.size());
  }
  // The memory may start uninitialized because each kept row is written in full below, with NaN
  // where there is no measurement.
  out.values = RowMatrix::uninitialized(kept.size(), n_runs);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, total, 4096), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t p = r.begin(); p < r.end(); ++p) {
      if (!any[p]) continue;
      const auto i = static_cast<std::size_t>(grouping.rows[p]);
      double* row = out.values.values.data() + out_row[p] * n_runs;
      for (std::size_t k = 0; k < n_runs; ++k) {
        const double v = runs(k, i);
        // An intensity of 8 becomes 3 and an intensity of 1 becomes 0, so 0 is a real value in log
        // space and only NaN means absent. The comparison also sends a NaN input to NaN.
        row[k] = v > 0 ? std::log2(v) : kNaN;
      }
    }
  });
  out.groups = table.column(group_column).take(kept);
  out.ions = ions.take(kept);
  return out;
}

// Limits a block to the `max_rows` rows with the fewest missing values. rows_[k] names the row of
// the input that became row k of the cut; a block within the limit keeps its order, and rows_ is
// then the identity.
ProtvalCutter::ProtvalCutter(const RowMatrix& ions, std::size_t max_rows)
    : max_rows_(max_rows), longer_(ions.rows > max_rows) {
  rows_.resize(ions.rows);
  std::iota(rows_.begin(), rows_.end(), std::size_t{0});
  if (!longer_) {
    cut_ = ions;
    return;
  }
  std::vector<std::size_t> missing(ions.rows);
  for (std::size_t i = 0; i < ions.rows; ++i) missing[i] = ions.cols - ions.present_in_row(i);
  // The stable sort keeps rows with equally many missing values in input order, so the cut is
  // reproducible when ties straddle the limit.
  std::stable_sort(rows_.begin(), rows_.end(), [&](std::size_t a, std::size_t b) { return missing[a] < missing[b]; });
  rows_.resize(max_rows_);
  cut_ = ions.take_rows(rows_);
}

// The median of each column's present values, NaN where fewer than `min_nonan` are present. For an
// even count the middle two are averaged: {1, 2, 4, 9} gives 3.
std::vector<double> get_protein_values_per_sample(const RowMatrix& normed, std::size_t min_nonan) {
  std::vector<double> out(normed.cols, kNaN);
  std::vector<double> column;
  column.reserve(normed.rows);
  for (std::size_t c = 0; c < normed.cols; ++c) {
    column.clear();
    for (std::size_t i = 0; i < normed.rows; ++i)
      if (!std::isnan(normed(i, c))) column.push_back(normed(i, c));
    // The empty test is not covered by the other one: with min_nonan 0 an empty column would pass
    // and the median would read outside it.
    if (column.empty() || column.size() < min_nonan) continue;
    std::sort(column.begin(), column.end());
    const std::size_t m = column.size();
    out[c] = m % 2 ? column[m / 2] : (column[m / 2 - 1] + column[m / 2]) / 2.0;
  }
  return out;
}

// Shifts the medians by one constant so that their linear sum equals `summed`, which leaves the
// ratios between samples unchanged. Medians 1 and 2 sum to 2 + 4 = 6; with summed 24 the shift is
// log2(24 / 6) = 2, and 3 and 4 sum to 8 + 16 = 24.
std::optional<std::vector<double>> get_protein_profile_from_shifted_peptides(const RowMatrix& normed, double summed,
                                                                             std::size_t min_nonan) {
  std::vector<double> values = get_protein_values_per_sample(normed, min_nonan);
  double total = 0.0;
  for (double v : values)
    if (!std::isnan(v)) total += std::exp2(v);
  // The sum stays zero when no sample reached `min_nonan`; returning here also avoids dividing by
  // it.
  if (total == 0.0) return std::nullopt;
  const double scale = std::log2(summed / total);
  for (double& v : values) v += scale;
  return values;
}

GroupIntensities calculate_peptide_and_protein_intensities(const RowMatrix& block, std::size_t n_quadratic_samples,
                                                           std::size_t min_nonan) {
  GroupIntensities out;
  RowMatrix cut;
  if (block.rows > 1) {
    ProtvalCutter cutter(block, 100);
    cut = cutter.get_dataframe();
    // Records which block row each row of `normed` came from, because the cut may reorder and drop
    // rows.
    out.ion_rows = cutter.rows();
  } else {
    cut = block;
    out.ion_rows.assign(block.rows, 0);
  }
  // Taken after the cut and before the normalization: the shifts change the linear values, and
  // this sum is what restores the measured scale. Rows removed by the cut do not contribute.
  double summed = 0.0;
  for (double v : cut.values)
    if (!std::isnan(v)) summed += std::exp2(v);
  // With one column there is nothing to align between samples, so the values pass through
  // unshifted.
  if (cut.cols >= 2) cut = PeptideProfileNormalizer(std::move(cut), n_quadratic_samples).take_df();
  out.profile = get_protein_profile_from_shifted_peptides(cut, summed, min_nonan);
  out.normed = std::move(cut);
  return out;
}

ProteinIntensities estimate_protein_intensities(const LfqTable& table, std::size_t min_nonan,
                                                std::size_t n_quadratic_samples, bool ion_table) {
  const std::size_t n_blocks = table.block_count();
  const std::size_t n_runs = table.runs.size();
  log::debug("{} lfq-groups total", n_blocks);
  log::debug("Processing {} lfq-groups", n_blocks);

  // One slot per block, so tasks write without locks and the output follows block order.
  std::vector<GroupIntensities> results(n_blocks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks), [&](const tbb::blocked_range<std::size_t>& r) {
    std::vector<std::size_t> rows;
    for (std::size_t b = r.begin(); b < r.end(); ++b) {
      const std::size_t lo = table.block_offsets[b], hi = table.block_offsets[b + 1];
      rows.resize(hi - lo);
      std::iota(rows.begin(), rows.end(), lo);
      GroupIntensities g = calculate_peptide_and_protein_intensities(table.values.take_rows(rows),
                                                                     n_quadratic_samples, min_nonan);
      // The normalized ions are needed only for the ion table; dropping them here keeps them from
      // piling up over all blocks.
      if (!ion_table) g.normed = RowMatrix{};
      results[b] = std::move(g);
    }
  });

  ProteinIntensities out;
  std::vector<std::int64_t> group_rows;
  // Rows of a block share their group, so its first row is enough to look up the name. Blocks
  // without a profile are skipped here and again in the column loop; both must use the same test
  // or names and values would shift against each other.
  for (std::size_t b = 0; b < n_blocks; ++b)
    if (results[b].profile) group_rows.push_back(static_cast<std::int64_t>(table.block_offsets[b]));
  out.groups.add_column("pg", table.groups.take(group_rows));
  for (std::size_t r = 0; r < n_runs; ++r) {
    std::vector<double> col;
    col.reserve(group_rows.size());
    for (std::size_t b = 0; b < n_blocks; ++b) {
      if (!results[b].profile) continue;
      const double v = (*results[b].profile)[r];
      // Back to linear scale, where absence is written as 0, the same convention that
      // make_lfq_table reads as no measurement.
      col.push_back(std::isnan(v) ? 0.0 : std::exp2(v));
    }
    out.groups.add_column(table.runs[r], std::move(col));
  }

  // Unlike the group table, this one also includes the rows of blocks that got no profile.
  if (ion_table) {
    std::vector<std::int64_t> rows;
    std::vector<std::vector<double>> cols(n_runs);
    for (std::size_t b = 0; b < n_blocks; ++b) {
      const auto& g = results[b];
      for (std::size_t k = 0; k < g.normed.rows; ++k) {
        // ion_rows counts within the block, so the block's offset is added to get the row of the
        // LFQ table. In a block starting at row 40, cut row 0 taken from block row 3 refers to row
        // 43.
        rows.push_back(static_cast<std::int64_t>(table.block_offsets[b] + g.ion_rows[k]));
        for (std::size_t r = 0; r < n_runs; ++r) {
          const double v = g.normed(k, r);
          cols[r].push_back(std::isnan(v) ? 0.0 : std::exp2(v));
        }
      }
    }
    Table ions;
    ions.add_column("protein", table.groups.take(rows));
    ions.add_column("ion", table.ions.take(rows));
    for (std::size_t r = 0; r < n_runs; ++r) ions.add_column(table.runs[r], std::move(cols[r]));
    out.ions = std::move(ions);
  }
  return out;
}

Table lfq(const Table& table, std::size_t n_quadratic_samples, std::size_t min_nonan, bool normalize,
          const std::string& group_column, const std::string& aggregation_column) {
  log::debug("Performing label-free quantification");
  LfqTable lfq_table = make_lfq_table(table, group_column, aggregation_column);
  // Only the values are replaced, while groups, ions and block offsets stay, so the normalizer has
  // to return the rows in the order it got them. An empty matrix skips the step.
  if (normalize && lfq_table.values.rows > 0)
    lfq_table.values = SelectiveProteinNormalizer(std::move(lfq_table.values), n_quadratic_samples).take_df();
  return estimate_protein_intensities(lfq_table, min_nonan, n_quadratic_samples, false).groups;
}

}  // namespace karvost::aggregation
