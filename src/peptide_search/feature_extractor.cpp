/*
 * Turns candidate peak groups into two tables, one with a row of features per valid candidate and
 * one with a row per fragment of those candidates. FeatureExtractor::extract sorts the library,
 * and create_candidates joins it to the candidates, numbers the score groups and lays the rows out
 * as records. parallel_extract then fills a FeatureSlots, in which a record's slot is its row
 * number in the grouped table. The collecting functions read the slots marked valid and join
 * candidate and library columns back by key. The records point into storage owned by
 * CandidateRecords, which must therefore live until scoring is done.
 */
#include "peptide_search/feature_extractor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::peptide_search {

using foundation::Column;
using foundation::ColumnData;
using foundation::DType;
using foundation::ListData;

// The columns that hold a list per precursor. collect_candidates excludes them from its joins, so
// the feature table does not carry these lists along.
const std::array<std::string, 6> LIBRARY_LIST_COLUMNS = {"fragment_ids",          "fragment_mzs",
                                                         "isotope_ints",          "fragment_ints",
                                                         "fragment_cardinality",  "theoretical_fragment_mzs"};

namespace {

// Formats names for error texts: the names a and b give ['a', 'b'], and no names give [].
std::string list_text(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", '" : "'") + names[i] + "'";
  return out + "]";
}

// Any integer or boolean column as int64 (missing values as 0).
std::vector<std::int64_t> as_int64(const Column& column) {
  return std::visit(
      [&](const auto& v) -> std::vector<std::int64_t> {
        using V = std::decay_t<decltype(v)>;
        // The branch is chosen at compile time for the column's value type. Float, text and list
        // columns end in the TypeError below.
        if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::vector<std::int32_t>> ||
                      std::is_same_v<V, std::vector<std::int64_t>> ||
                      std::is_same_v<V, std::vector<std::uint32_t>>) {
          // Copies all values first and then overwrites the missing ones, so whatever is stored
          // under a missing entry does not leak out. Each accepted type fits into int64 without
          // loss.
          std::vector<std::int64_t> out(v.begin(), v.end());
          for (std::size_t i = 0; i < out.size(); ++i)
            if (!column.is_valid(i)) out[i] = 0;
          return out;
        } else {
          throw TypeError("Expected an integer column, got " + std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

// Accepts float and double columns, narrowing the latter. A missing value becomes NaN, not 0 as in
// as_int64, so it stays recognisable in later arithmetic.
std::vector<float> as_float32(const Column& column) {
  return std::visit(
      [&](const auto& v) -> std::vector<float> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::vector<float>> || std::is_same_v<V, std::vector<double>>) {
          std::vector<float> out(v.size());
          for (std::size_t i = 0; i < v.size(); ++i)
            out[i] = column.is_valid(i) ? static_cast<float>(v[i]) : std::numeric_limits<float>::quiet_NaN();
          return out;
        } else {
          throw TypeError("Expected a float column, got " + std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

// A list column as flat values of T and row offsets.
template <typename T>
struct FlatList {
  // Holds one entry more than there are rows; the leading 0 makes an empty list consistent too.
  // With offsets {0, 3, 3, 5}, row 1 is empty and row 2 covers values 3 and 4.
  std::vector<std::int64_t> offsets{0};
  std::vector<T> values;
  std::span<const T> row(std::size_t i) const {
    // The span points into `values`, so it is good only while that vector is neither changed nor
    // destroyed.
    return {values.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};

// Copies the list column and converts its elements to T. Whether a row is missing is not carried
// over, so a caller that cares must ask the column itself, as create_candidates does.
template <typename T>
FlatList<T> as_flat_list(const Column& column) {
  return std::visit(
      [&](const auto& v) -> FlatList<T> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, ListData<std::int32_t>> || std::is_same_v<V, ListData<std::int64_t>> ||
                      std::is_same_v<V, ListData<std::uint32_t>> || std::is_same_v<V, ListData<float>> ||
                      std::is_same_v<V, ListData<double>>) {
          FlatList<T> out;
          out.offsets = v.offsets;
          out.values.assign(v.values.begin(), v.values.end());
          return out;
        } else {
          throw TypeError("Expected a numeric list column, got " +
                          std::string(foundation::dtype_name(column.dtype())));
        }
      },
      column.data());
}

template <typename T>
std::uint8_t to_u8(T v) {
  // Limits the value instead of letting it wrap: 300 becomes 255 and -4 becomes 0.
  return static_cast<std::uint8_t>(std::clamp<std::int64_t>(static_cast<std::int64_t>(v), 0, 255));
}

std::vector<std::string> names_of(const auto& array) { return {array.begin(), array.end()}; }

}  // namespace

// ---------------------------------------------------------------------------
// Table helpers
// ---------------------------------------------------------------------------

Table merge_missing_columns(const Table& left, const Table& right, const std::vector<std::string>& wanted,
                            const std::vector<std::string>& on, const std::string& how) {
  // Adds to `left` those wanted columns it lacks, taken from `right` by the key columns. The
  // checks cover the whole request before any work, so a wanted column absent from `right` is an
  // error even if `left` already has it.
  std::vector<std::string> absent_right;
  for (const auto& c : wanted)
    if (!right.has_column(c)) absent_right.push_back(c);
  if (!absent_right.empty()) throw ValueError("Columns " + list_text(absent_right) + " must be present in right_df");
  if (on.empty()) throw ValueError("Parameter on must be specified");
  for (const auto& c : on)
    if (!left.has_column(c)) throw ValueError("Columns " + list_text(on) + " must be present in left_df");
  for (const auto& c : on)
    if (!right.has_column(c)) throw ValueError("Columns " + list_text(on) + " must be present in right_df");
  if (how != "left" && how != "right" && how != "inner" && how != "outer")
    throw ValueError("Parameter how must be one of left, right, inner, outer");

  // A name wanted twice is taken once, so the join result is not asked for the same column again.
  // The keys cannot end up here, as they were just found in `left`.
  std::vector<std::string> missing;
  for (const auto& c : wanted)
    if (!left.has_column(c) && std::find(missing.begin(), missing.end(), c) == missing.end()) missing.push_back(c);
  // With nothing to add there is no join, so `left` keeps all its rows even for "inner". This
  // return also comes before the refusal of "right" and "outer".
  if (missing.empty()) return left;
  if (how == "right" || how == "outer") throw NotImplementedError("Parameter how=" + how + " is not supported");

  // Restricting `right` to the keys and the missing columns means that the keys are the only names
  // the two sides share.
  std::vector<std::string> right_columns = on;
  right_columns.insert(right_columns.end(), missing.begin(), missing.end());
  foundation::JoinOptions options;
  options.how = how == "left" ? foundation::JoinKind::Left : foundation::JoinKind::Inner;
  const Table joined = foundation::join(left, right.select(right_columns), on, options);
  // The join puts the keys first: restore the left table's order.
  std::vector<std::string> order = left.column_names();
  order.insert(order.end(), missing.begin(), missing.end());
  return joined.select(order);
}

Table supplement_missing_columns(const Table& table, const Table& second, const std::vector<std::string>& on,
                                 const std::vector<std::string>& exclude) {
  // Wanted is whatever `second` has beyond `table`, less the exclusions. A column present in both
  // therefore keeps the values of `table`.
  std::vector<std::string> wanted;
  for (const auto& c : second.column_names())
    if (!table.has_column(c) && std::find(exclude.begin(), exclude.end(), c) == exclude.end()) wanted.push_back(c);
  return merge_missing_columns(table, second, wanted, on, "left");
}

// Numbers runs of equal (elution group, decoy, rank) by comparing a row with the one before it, so
// the rows must already be sorted by these three and the spans must be equally long. Groups {7, 7,
// 7, 9} with decoy {0, 0, 1, 0} and equal ranks give {0, 0, 1, 2}.
std::vector<std::uint32_t> channel_score_groups(std::span<const std::int64_t> elution_group_index,
                                                std::span<const std::int64_t> decoy,
                                                std::span<const std::int64_t> rank) {
  std::vector<std::uint32_t> out(elution_group_index.size(), 0);
  for (std::size_t i = 1; i < out.size(); ++i) {
    const bool same = elution_group_index[i] == elution_group_index[i - 1] && decoy[i] == decoy[i - 1] &&
                      rank[i] == rank[i - 1];
    out[i] = out[i - 1] + (same ? 0 : 1);
  }
  return out;
}

// Sorts the candidates and adds "score_group_index". With group_channels, rows that differ in
// channel but agree in elution group, decoy and rank share a number; without it each row is its
// own group.
Table calculate_score_groups(const Table& table, bool group_channels) {
  const bool has_rank = table.has_column("rank");
  // The sort keys are the same columns that channel_score_groups compares, which is what makes
  // equal rows neighbours.
  std::vector<foundation::SortKey> keys = {{"elution_group_index"}, {"decoy"}};
  if (has_rank) keys.push_back({"rank"});
  Table sorted = table.sort(keys);
  const std::size_t n = sorted.num_rows();
  std::vector<std::uint32_t> groups(n);
  if (group_channels) {
    const auto eg = as_int64(sorted.column("elution_group_index"));
    const auto decoy = as_int64(sorted.column("decoy"));
    // Without a rank column a constant stands in, so rank does not split a group.
    const auto rank = has_rank ? as_int64(sorted.column("rank")) : std::vector<std::int64_t>(n, 0);
    groups = channel_score_groups(eg, decoy, rank);
  } else {
    for (std::size_t i = 0; i < n; ++i) groups[i] = static_cast<std::uint32_t>(i);
  }
  sorted.add_column("score_group_index", std::move(groups));
  // Already in group order; the stable sort keeps rows of one group as they are.
  return sorted.sort({{"score_group_index"}});
}

// ---------------------------------------------------------------------------
// Candidate records
// ---------------------------------------------------------------------------

struct CandidateRecords::Storage {
  // Flat copies of the list columns in the row order of the grouped table. The spans in the
  // candidate records point into these vectors, so they must not be modified once the records
  // exist.
  FlatList<float> isotope_ints, fragment_mzs, theoretical_fragment_mzs, fragment_ints;
  FlatList<std::int32_t> fragment_ids;
  // Kept apart from FlatList because the cardinalities are clamped to 8 bits one by one on the way
  // in, while as_flat_list converts without clamping.
  std::vector<std::uint8_t> cardinality_values;
  std::vector<std::int64_t> cardinality_offsets;
};

// Joins the library values to the candidates, sorts and numbers the rows, copies the list columns
// into storage and then writes one record per row. The left join keeps candidates whose precursor
// the library lacks.
CandidateRecords create_candidates(const Table& candidates, const Table& library, bool score_grouped) {
  std::vector<std::string> wanted = {"charge",      "decoy",           "mz",
                                     "n_aas",       "fragment_mzs",    "theoretical_fragment_mzs",
                                     "fragment_ints", "fragment_ids",  "fragment_cardinality",
                                     "isotope_ints"};
  // The channel is optional: it is asked for only when the library has it, since
  // merge_missing_columns throws for a wanted column the right table lacks. If the candidates have
  // none either, 0 is filled in below.
  if (library.has_column("channel")) wanted.insert(wanted.begin(), "channel");
  Table merged = merge_missing_columns(candidates, library, wanted, {"precursor_index"}, "left");
  if (!merged.has_column("channel")) merged.add_column("channel", std::vector<std::int32_t>(merged.num_rows(), 0));

  CandidateRecords out;
  // Grouping reorders the rows, so it has to come before any column is read: from here on the row
  // number ties together columns, lists and records.
  out.table = calculate_score_groups(merged, score_grouped);
  const Table& t = out.table;
  const std::size_t n = t.num_rows();

  // Held through a shared pointer so that the vectors stay at one address when CandidateRecords is
  // moved or returned.
  auto storage = std::make_shared<CandidateRecords::Storage>();
  storage->isotope_ints = as_flat_list<float>(t.column("isotope_ints"));
  storage->fragment_mzs = as_flat_list<float>(t.column("fragment_mzs"));
  storage->theoretical_fragment_mzs = as_flat_list<float>(t.column("theoretical_fragment_mzs"));
  storage->fragment_ints = as_flat_list<float>(t.column("fragment_ints"));
  storage->fragment_ids = as_flat_list<std::int32_t>(t.column("fragment_ids"));
  {
    const auto card = as_flat_list<std::int64_t>(t.column("fragment_cardinality"));
    storage->cardinality_offsets = card.offsets;
    storage->cardinality_values.reserve(card.values.size());
    // Goes through to_u8, so a cardinality above 255 is stored as 255 and does not wrap to a small
    // number.
    for (std::int64_t v : card.values) storage->cardinality_values.push_back(to_u8(v));
  }

  const auto precursor_index = as_int64(t.column("precursor_index"));
  const auto rank = t.has_column("rank") ? as_int64(t.column("rank")) : std::vector<std::int64_t>(n, 0);
  const auto channel = as_int64(t.column("channel"));
  const auto n_aas = as_int64(t.column("n_aas"));
  const auto charge = as_int64(t.column("charge"));
  // For a candidate without a library row the missing m/z reads as NaN here, while missing
  // integers such as the charge read as 0.
  const auto mz = as_float32(t.column("mz"));
  const auto scan_start = as_int64(t.column("scan_start"));
  const auto scan_stop = as_int64(t.column("scan_stop"));
  const auto scan_center = as_int64(t.column("scan_center"));
  const auto frame_start = as_int64(t.column("frame_start"));
  const auto frame_stop = as_int64(t.column("frame_stop"));
  const auto frame_center = as_int64(t.column("frame_center"));

  // A candidate whose precursor is not in the library rows has no
  // fragments; it gets an empty record and stays invalid.
  const auto& lists = t.column("fragment_ids");
  out.tuples.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    CandidateTuple& c = out.tuples[i];
    // The slot is the row number, so parallel workers write to separate places, and results can be
    // matched to candidates whatever the order of processing.
    c.output_slot = static_cast<std::uint32_t>(i);
    c.precursor_index = static_cast<std::uint32_t>(precursor_index[i]);
    c.channel = channel[i];
    c.rank = to_u8(rank[i]);
    c.n_aas = to_u8(n_aas[i]);
    c.scan_start = static_cast<std::uint32_t>(scan_start[i]);
    c.scan_stop = static_cast<std::uint32_t>(scan_stop[i]);
    c.scan_center = static_cast<std::uint32_t>(scan_center[i]);
    c.frame_start = static_cast<std::uint32_t>(frame_start[i]);
    c.frame_stop = static_cast<std::uint32_t>(frame_stop[i]);
    c.frame_center = static_cast<std::uint32_t>(frame_center[i]);
    c.charge = static_cast<std::int8_t>(charge[i]);
    c.mz = mz[i];
    // Leaves all spans empty for a candidate without library lists; its scalar fields are already
    // set.
    if (!lists.is_valid(i)) continue;
    c.isotope_intensities = storage->isotope_ints.row(i);
    c.fragment_ids = storage->fragment_ids.row(i);
    // The cardinalities have their own offsets, so the span that FlatList::row would give is built
    // by hand: from offset i up to offset i + 1.
    c.fragment_cardinalities = {storage->cardinality_values.data() + storage->cardinality_offsets[i],
                                static_cast<std::size_t>(storage->cardinality_offsets[i + 1] -
                                                         storage->cardinality_offsets[i])};
    c.fragment_mzs = storage->fragment_mzs.row(i);
    c.theoretical_fragment_mzs = storage->theoretical_fragment_mzs.row(i);
    c.fragment_intensities = storage->fragment_ints.row(i);
    // One index addresses the same fragment in all these lists, so a shorter one would be read
    // past its end. Isotope intensities are left out of the check because their length does not
    // depend on the number of fragments.
    const std::size_t nf = c.fragment_ids.size();
    if (c.fragment_mzs.size() != nf || c.theoretical_fragment_mzs.size() != nf ||
        c.fragment_intensities.size() != nf || c.fragment_cardinalities.size() != nf)
      throw ValueError("Fragment columns of precursor " + std::to_string(precursor_index[i]) +
                       " differ in length");
  }
  // Moves just the pointer: the vectors stay where they are, and the spans in the records remain
  // good.
  out.storage = std::move(storage);
  return out;
}

// ---------------------------------------------------------------------------
// Result tables
// ---------------------------------------------------------------------------

Table collect_candidates(const Table& candidates, const Table& library, const FeatureSlots& slots) {
  // Slots that were not marked valid drop out here, so row r of the result comes from slot
  // valid[r], not from slot r.
  std::vector<std::size_t> valid;
  for (std::size_t i = 0; i < slots.n; ++i)
    if (slots.valid[i]) valid.push_back(i);

  Table table;
  for (std::size_t col = 0; col < N_FEATURE_ROW; ++col) {
    std::vector<float> values(valid.size());
    // Features are stored slot after slot, N_FEATURE_ROW values each. If that were 50, column 3 of
    // slot 2 would be at 2 * 50 + 3 = 103.
    for (std::size_t r = 0; r < valid.size(); ++r) values[r] = slots.features[valid[r] * N_FEATURE_ROW + col];
    // The first N_FEATURES columns take their names from FEATURE_COLUMNS and the rest from
    // ADDITIONAL_FEATURES, so both lists must keep the order in which the values are written.
    const std::string& name = col < N_FEATURES ? FEATURE_COLUMNS[col] : ADDITIONAL_FEATURES[col - N_FEATURES];
    table.add_column(name, std::move(values));
  }
  // These two columns are the keys of the joins below and must be in the table before them.
  std::vector<std::uint32_t> precursor_index(valid.size());
  std::vector<std::int32_t> rank(valid.size());
  for (std::size_t r = 0; r < valid.size(); ++r) {
    precursor_index[r] = slots.precursor_index[valid[r]];
    rank[r] = slots.rank[valid[r]];
  }
  table.add_column("precursor_index", std::move(precursor_index));
  // The table has no 8-bit integer type: rank is int32, as in the peak-group table.
  table.add_column("rank", std::move(rank));

  const std::vector<std::string> exclude = names_of(LIBRARY_LIST_COLUMNS);
  // The candidates join by precursor and rank, because one precursor can have several peak groups;
  // they must therefore have a rank column here, although create_candidates can do without. The
  // library follows with the precursor alone. The order settles conflicts: computed features win
  // over candidate columns, and those over library columns.
  table = supplement_missing_columns(table, candidates, {"precursor_index", "rank"}, exclude);
  table = supplement_missing_columns(table, library, {"precursor_index"}, exclude);

  const auto rt_observed = table.values<float>("rt_observed");
  const auto rt = as_float32(table.column("rt"));
  std::vector<float> delta_rt(table.num_rows());
  // Positive when the peak was observed later than the table's "rt": 610.5 against 600.0 gives
  // 10.5. A missing "rt" is NaN and makes the difference NaN.
  for (std::size_t r = 0; r < delta_rt.size(); ++r) delta_rt[r] = rt_observed[r] - rt[r];
  table.add_column("delta_rt", std::move(delta_rt));

  // Falls back to the modified sequence when there is no plain one. One of the two must have come
  // in with the joins.
  const std::string sequence_column = table.has_column("sequence") ? "sequence" : "modified_sequence";
  const auto& sequences = table.values<std::string>(sequence_column);
  std::vector<std::int64_t> n_k(table.num_rows()), n_r(table.num_rows()), n_p(table.num_rows());
  for (std::size_t r = 0; r < sequences.size(); ++r) {
    // Counts the capital letters in the text: PEPTIDEK gives n_K 1, n_R 0 and n_P 2. The vectors
    // are sized from the joined table, so they match its rows.
    n_k[r] = std::count(sequences[r].begin(), sequences[r].end(), 'K');
    n_r[r] = std::count(sequences[r].begin(), sequences[r].end(), 'R');
    n_p[r] = std::count(sequences[r].begin(), sequences[r].end(), 'P');
  }
  table.add_column("n_K", std::move(n_k));
  table.add_column("n_R", std::move(n_r));
  table.add_column("n_P", std::move(n_p));
  return table;
}

Table collect_fragments(const Table& library, const FeatureSlots& slots) {
  // Flat positions of the fragments to report. Each candidate owns slots.k places, so with k = 12,
  // fragment 2 of candidate 3 is at 3 * 12 + 2 = 38. Places whose theoretical m/z is not above 0
  // hold no fragment and are skipped.
  std::vector<std::size_t> rows;
  for (std::size_t i = 0; i < slots.n; ++i) {
    if (!slots.valid[i]) continue;
    for (std::size_t j = 0; j < slots.k; ++j)
      if (slots.fragment_theoretical_mz[i * slots.k + j] > 0) rows.push_back(i * slots.k + j);
  }
  // Gathers the chosen positions from one per-fragment array, keeping its element type. Using the
  // same `rows` for all arrays is what keeps the columns aligned.
  auto pick = [&](const auto& source) {
    std::vector<typename std::decay_t<decltype(source)>::value_type> out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) out[r] = source[rows[r]];
    return out;
  };
  Table table;
  // Names are taken by position, so FRAGMENT_COLUMNS and this sequence of calls have to change
  // together.
  table.add_column(FRAGMENT_COLUMNS[0], pick(slots.fragment_precursor_index));
  table.add_column(FRAGMENT_COLUMNS[1], pick(slots.fragment_theoretical_mz));
  table.add_column(FRAGMENT_COLUMNS[2], pick(slots.fragment_mz));
  table.add_column(FRAGMENT_COLUMNS[3], pick(slots.fragment_mz_observed));
  table.add_column(FRAGMENT_COLUMNS[4], pick(slots.fragment_height));
  table.add_column(FRAGMENT_COLUMNS[5], pick(slots.fragment_intensity));
  {
    // A fragment without an observed m/z has no mass error: NaN, and marked
    // missing, so that calibration and the result files never take it for
    // a measured value.
    std::vector<float> mass_error = pick(slots.fragment_mass_error);
    // Stays empty when all errors are numbers. Otherwise it gets one flag per row: the errors
    // {1.5, NaN, -0.3} give {1, 0, 1}.
    std::vector<std::uint8_t> validity;
    if (std::any_of(mass_error.begin(), mass_error.end(), [](float e) { return std::isnan(e); })) {
      validity.resize(mass_error.size());
      for (std::size_t r = 0; r < mass_error.size(); ++r) validity[r] = std::isnan(mass_error[r]) ? 0 : 1;
    }
    table.add_column(FRAGMENT_COLUMNS[6], Column(ColumnData(std::move(mass_error)), std::move(validity)));
  }
  table.add_column(FRAGMENT_COLUMNS[7], pick(slots.fragment_correlation));
  table.add_column(FRAGMENT_COLUMNS[8], pick(slots.fragment_id));
  // Elution group and decoy label are not in the slots, so they come from the library by
  // precursor. It must have both columns, or the merge throws ValueError.
  return merge_missing_columns(table, library, {"elution_group_index", "decoy"}, {"precursor_index"}, "left");
}

// ---------------------------------------------------------------------------
// FeatureExtractor
// ---------------------------------------------------------------------------

FeatureExtractor::FeatureExtractor(const foundation::Search& search, const foundation::Scoring& scoring,
                                   RunGeometry geometry, std::span<const float> cycle,
                                   std::array<std::int64_t, 4> cycle_shape, float precursor_mz_tolerance,
                                   float fragment_mz_tolerance, std::optional<int> top_k_fragments,
                                   std::optional<bool> exclude_shared_ions, int n_threads)
    : score_grouped_(scoring.score_grouped), n_threads_(std::max(1, n_threads)) {
  // Checks that the flat array holds as many values as the shape promises and that the last axis
  // is a pair, before the shape is stored for use in indexing.
  if (static_cast<std::int64_t>(cycle.size()) != cycle_shape[0] * cycle_shape[1] * cycle_shape[2] * cycle_shape[3] ||
      cycle_shape[3] != 2)
    throw ValueError("The cycle array must have the shape (1, positions, scans, 2)");
  params_.geometry = geometry;
  // Overrides the cycle length that came with the geometry by the positions axis of the array, so
  // the two cannot disagree.
  params_.geometry.cycle_length = cycle_shape[1];
  params_.cycle = cycle;
  params_.cycle_shape = cycle_shape;
  // Negative settings become 0 before the cast; as an unsigned size, -1 would turn into a huge
  // count.
  params_.top_k_isotopes = static_cast<std::size_t>(std::max(0, scoring.top_k_isotopes));
  // An explicit argument takes precedence over the search setting; the same holds for
  // exclude_shared_ions below.
  params_.top_k_fragments = static_cast<std::size_t>(std::max(0, top_k_fragments.value_or(search.top_k_fragments)));
  params_.fragment_mz_tolerance = fragment_mz_tolerance;
  params_.precursor_mz_tolerance = precursor_mz_tolerance;
  params_.quant_window = search.quant_window;
  params_.quant_all = search.quant_all;
  params_.exclude_shared_ions = exclude_shared_ions.value_or(search.exclude_shared_ions);
  params_.delta_mz = 0.5f;
}

// Runs the steps in a fixed order: records, scoring into slots, then the two tables. The slots are
// complete when parallel_extract returns, and the collecting functions rely on that.
std::pair<Table, Table> FeatureExtractor::extract(std::span<const float> rts, const SpectraMaps& spectra,
                                                  const Table& candidates, const Table& library) const {
  // Sorted once and passed to all three steps, so they work on the same library rows.
  const Table sorted_library = library.sort({{"precursor_index"}});
  const CandidateRecords records = create_candidates(candidates, sorted_library, score_grouped_);

  // The retention times go into a local copy of the parameters, so the extractor is unchanged by a
  // call and can be given other times on the next one.
  ExtractorParams params = params_;
  params.geometry.rts = rts;
  // One slot per record, valid or not, each with room for top_k_fragments fragments. This number
  // is the slots.k by which collect_fragments computes its positions.
  FeatureSlots slots(records.tuples.size(), params.top_k_fragments);
  parallel_extract(spectra, records.tuples, params, slots, n_threads_);
  log::debug("Finished candidate processing. Starting collection of features.");

  // Takes the candidates as they were passed in, not the grouped table: the rows are matched by
  // precursor and rank, so their order does not matter.
  Table features = collect_candidates(candidates, sorted_library, slots);
  log::debug("Collecting fragment features, {} candidates found.", features.num_rows());
  Table fragments = collect_fragments(sorted_library, slots);
  return {std::move(features), std::move(fragments)};
}

}  // namespace karvost::peptide_search
