/*
 * Turns precursor rows into protein-group feature tables and protein-group q-values. For the
 * q-values, the evidence rows are indexed by protein id and side (target or decoy), and each id
 * gets one score per side: its best row score, or a cross-fitted classifier probability when a
 * classifier is given and there are enough decoys. The better side of each id then enters a
 * target-decoy competition, whose q-values become a step function of the score. Each (pg, decoy)
 * group of the input looks up its best member's score in that function, and its rows carry the
 * result as "pg_qval". Lower scores are better throughout, and the index holds views into the
 * evidence table, which must therefore outlive it.
 */
#include "aggregation/protein_fdr.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/q_values.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;

namespace {

// Collects every absent name before throwing, so one error lists them all, such as "Missing
// required columns: {'pg', 'run'}". Either "sequence" or "modified_sequence" is enough; "sequence"
// is reported only when both are absent.
void require_columns(const Table& rows) {
  std::vector<std::string> missing;
  for (const char* name : {"pg", "decoy", "precursor_index", "proba", "run", "proteins"}) {
    if (!rows.has_column(name)) missing.emplace_back(name);
  }
  if (!rows.has_column("sequence") && !rows.has_column("modified_sequence")) missing.emplace_back("sequence");
  if (missing.empty()) return;
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "'" : ", '") + name + "'";
  throw KeyError(fmt::format("Missing required columns: {{{}}}", names));
}

// Groups of rows by (pg, decoy), in ascending order of pg then decoy. Only
// decoy 0 and 1 form groups; a row with another decoy value or a missing
// pg belongs to none (-1).
foundation::Grouping group_by_pg_decoy(const Table& rows) {
  const auto decoy = peptide_search::column_as_double(rows.column("decoy"));
  const Column& pg = rows.column("pg");
  const std::size_t n = rows.num_rows();
  // Rows left at -1 here stay outside every group through all the passes below.
  std::vector<std::int64_t> key(n, -1);  // pg rank x 2 + decoy
  if (pg.dtype() == foundation::DType::Text) {
    // Hash the names once, then rank the few distinct ones.
    std::unordered_map<std::string_view, std::int64_t> code;
    std::vector<std::string_view> distinct;
    std::vector<std::int64_t> code_of(n, -1);
    for (std::size_t i = 0; i < n; ++i) {
      if (!pg.is_valid(i) || !(decoy[i] == 0.0 || decoy[i] == 1.0)) continue;
      auto [it, inserted] = code.try_emplace(pg.text_at(i), static_cast<std::int64_t>(distinct.size()));
      if (inserted) distinct.push_back(pg.text_at(i));
      code_of[i] = it->second;
    }
    std::vector<std::int64_t> order(distinct.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return distinct[a] < distinct[b]; });
    std::vector<std::int64_t> rank(distinct.size());
    // Inverts the sort: order[r] is the code of the r-th smallest name, rank[code] its place. With
    // names first seen as B, A the codes are B=0 and A=1, order is {1, 0} and B gets rank 1, so a
    // decoy row of B has key 2 x 1 + 1 = 3.
    for (std::size_t r = 0; r < order.size(); ++r) rank[static_cast<std::size_t>(order[r])] = static_cast<std::int64_t>(r);
    for (std::size_t i = 0; i < n; ++i) {
      if (code_of[i] >= 0) key[i] = 2 * rank[static_cast<std::size_t>(code_of[i])] + static_cast<std::int64_t>(decoy[i]);
    }
  } else {
    // Any other pg type: the table's own grouping on (pg, decoy).
    std::vector<std::int64_t> d(n, 0);
    // A decoy value other than 0 or 1 is passed on as a missing key, not as the placeholder 0 in
    // d, which would read as a target.
    std::vector<std::uint8_t> valid(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      if (decoy[i] == 0.0 || decoy[i] == 1.0) {
        d[i] = static_cast<std::int64_t>(decoy[i]);
        valid[i] = 1;
      }
    }
    Table keys;
    keys.add_column("pg", rows.column_ptr("pg"));
    keys.add_column("decoy", Column(ColumnData(std::move(d)), std::move(valid)));
    return foundation::group_rows(keys, {"pg", "decoy"}, /*sort_keys=*/true);
  }

  // Number the keys that occur, in ascending order, and list each group's
  // rows in row order (a counting sort).
  const std::int64_t max_key = key.empty() ? -1 : *std::max_element(key.begin(), key.end());
  // Used first as a flag per key and then overwritten with the group number. With keys 0 and 3
  // present it goes from {1, 0, 0, 1} to {0, -1, -1, 1}. If no row has a key, max_key is -1, the
  // vector is empty and the result has zero groups.
  std::vector<std::int64_t> group_of_key(static_cast<std::size_t>(max_key + 1), 0);
  for (auto k : key) {
    if (k >= 0) group_of_key[static_cast<std::size_t>(k)] = 1;
  }
  std::int64_t groups = 0;
  for (auto& g : group_of_key) g = g ? groups++ : -1;
  foundation::Grouping out;
  out.group_of_row.resize(n);
  out.offsets.assign(static_cast<std::size_t>(groups) + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = key[i] < 0 ? -1 : group_of_key[static_cast<std::size_t>(key[i])];
    out.group_of_row[i] = g;
    // Counts are stored one slot to the right so that the running sum below turns them into start
    // positions: group sizes 2 and 1 give {0, 2, 1} and then {0, 2, 3}. Group g's rows are then
    // rows[offsets[g]] up to, not including, rows[offsets[g + 1]].
    if (g >= 0) ++out.offsets[static_cast<std::size_t>(g) + 1];
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(groups); ++g) out.offsets[g + 1] += out.offsets[g];
  out.rows.resize(static_cast<std::size_t>(out.offsets.back()));
  // A moving copy of the start positions; offsets itself must stay intact for the callers. Walking
  // the rows in ascending order keeps each group's list in row order, so its front is the group's
  // first row in the table.
  std::vector<std::int64_t> fill(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t g = out.group_of_row[i];
    if (g >= 0) out.rows[static_cast<std::size_t>(fill[static_cast<std::size_t>(g)]++)] = static_cast<std::int64_t>(i);
  }
  return out;
}

// Distinct present values of a column among the given rows. Numeric
// columns are read once as doubles (NaN = missing) by the caller.
class DistinctCounter {
 public:
  // Keeps a reference to the column, which must outlive the counter. Invalid cells are overwritten
  // with NaN so that the count needs just one test for missing values.
  explicit DistinctCounter(const Column& column) : column_(column) {
    if (column.dtype() != foundation::DType::Text) {
      numbers_ = peptide_search::column_as_double(column);
      for (std::size_t i = 0; i < numbers_.size(); ++i) {
        if (!column.is_valid(i)) numbers_[i] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  // Text goes through a hash set, numbers through sort and unique, so rows holding 7, 7, 3 and NaN
  // give 2. The member buffers are cleared and reused between calls to save allocations, so one
  // counter cannot serve two threads at once.
  std::size_t operator()(std::span<const std::int64_t> rows) {
    if (column_.dtype() == foundation::DType::Text) {
      seen_.clear();
      for (auto r : rows) {
        if (column_.is_valid(static_cast<std::size_t>(r))) seen_.insert(column_.text_at(static_cast<std::size_t>(r)));
      }
      return seen_.size();
    }
    present_.clear();
    for (auto r : rows) {
      const double v = numbers_[static_cast<std::size_t>(r)];
      if (!std::isnan(v)) present_.push_back(v);
    }
    std::sort(present_.begin(), present_.end());
    return static_cast<std::size_t>(std::unique(present_.begin(), present_.end()) - present_.begin());
  }

 private:
  const Column& column_;
  std::vector<double> numbers_, present_;
  std::unordered_set<std::string_view> seen_;
};

// Builds one output row per group, in group order. The pg, genes and proteins cells are copied
// from the group's first row, so differing genes or proteins further down the group do not show.
Table features_of(const Table& rows, const foundation::Grouping& grouping) {
  const std::size_t g_count = grouping.group_count();
  const auto proba = peptide_search::column_as_double(rows.column("proba"));
  const auto decoy = peptide_search::column_as_double(rows.column("decoy"));
  DistinctCounter precursors(rows.column("precursor_index"));
  DistinctCounter peptides(rows.column(rows.has_column("sequence") ? "sequence" : "modified_sequence"));
  DistinctCounter runs(rows.column("run"));

  std::vector<double> count(g_count), mean(g_count), n_peptides(g_count), n_precursor(g_count),
      n_runs(g_count), best(g_count), worst(g_count);
  std::vector<std::int64_t> decoy_of(g_count), first_row(g_count);
  for (std::size_t g = 0; g < g_count; ++g) {
    const std::span<const std::int64_t> members(grouping.rows.data() + grouping.offsets[g],
                                                static_cast<std::size_t>(grouping.offsets[g + 1] - grouping.offsets[g]));
    first_row[g] = members.front();
    decoy_of[g] = static_cast<std::int64_t>(decoy[static_cast<std::size_t>(members.front())]);
    // hi takes its start from lo, so the order of these declarations matters: lo is +inf and hi
    // becomes -inf, and the first present value replaces both.
    double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::size_t present = 0;
    for (auto r : members) {
      const double p = proba[static_cast<std::size_t>(r)];
      // Missing scores drop out of the mean, best and worst but still count as rows: 0.1, NaN and
      // 0.3 give count 3, mean 0.2, best 0.1 and worst 0.3.
      if (std::isnan(p)) continue;
      sum += p;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
      ++present;
    }
    if (present == 0) {
      throw ValueError(fmt::format("Protein group '{}' has no 'proba' value; its rows cannot be scored",
                                   rows.column("pg").cell_text(static_cast<std::size_t>(members.front()))));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    count[g] = static_cast<double>(members.size());
    mean[g] = present ? sum / static_cast<double>(present) : nan;
    best[g] = present ? lo : nan;
    worst[g] = present ? hi : nan;
    n_peptides[g] = static_cast<double>(peptides(members));
    n_precursor[g] = static_cast<double>(precursors(members));
    n_runs[g] = static_cast<double>(runs(members));
  }

  Table out;
  out.add_column("pg", rows.column("pg").take(first_row));
  out.add_column("decoy", std::move(decoy_of));
  out.add_column("count", std::move(count));
  out.add_column("mean_score", std::move(mean));
  out.add_column("n_peptides", std::move(n_peptides));
  out.add_column("n_precursor", std::move(n_precursor));
  out.add_column("n_runs", std::move(n_runs));
  out.add_column("best_score", std::move(best));
  out.add_column("worst_score", std::move(worst));
  if (rows.has_column("genes")) out.add_column("genes", rows.column("genes").take(first_row));
  else out.add_column("genes", std::vector<std::string>(g_count));
  out.add_column("proteins", rows.column("proteins").take(first_row));
  return out;
}

}  // namespace

// The column check has to come first, since the grouping and the feature pass read the columns
// without testing for them.
Table protein_group_features(const Table& rows) {
  require_columns(rows);
  return features_of(rows, group_by_pg_decoy(rows));
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Stands in for a missing id both in the evidence and in pg, so the two still find each other on
// lookup. It has to be a lasting object, because views of it are stored in the index.
const std::string kMissingId = "nan";

// FNV-1a of a name: the same on every platform, unlike std::hash.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return foundation::splitmix64(h);
}

// Calls f with every id of an id text (ids joined by ";").
template <typename F>
void for_each_id(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view id = text.substr(0, end);
    if (!id.empty()) f(id);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// For a column that is not text the result points into scratch, so it is valid until the next call
// with the same scratch string. Callers must finish with one view before asking for the next.
std::string_view cell_view(const Column& column, std::size_t row, std::string& scratch) {
  if (!column.is_valid(row)) return kMissingId;
  if (column.dtype() == foundation::DType::Text) return column.text_at(row);
  scratch = column.cell_text(row);
  return scratch;
}

// The column that scores a precursor row for the protein-group FDR (lower
// is better): its q-value, which every search computes on one scale, so
// that rows of other runs and batches, each with a classifier of its own,
// compare; the decoy probability where a table has no q-value.
std::string score_column(const Table& table) { return table.has_column("qval") ? "qval" : "proba"; }

// Every id of the evidence with, per side (0 target, 1 decoy), its rows.
// The names are views into the evidence table's texts.
struct ProteinEvidence {
  std::vector<std::string_view> names;
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::array<std::vector<std::int64_t>, 2>> rows;
  std::vector<std::array<double, 2>> best;  // lowest score, +inf without rows
  std::vector<std::string> owned;           // ids of non-text id columns
};

ProteinEvidence index_evidence(const Table& evidence, const std::string& id_column) {
  std::vector<std::string> missing;
  for (const std::string& name : {std::string("decoy"), std::string("proba"), id_column})
    if (!evidence.has_column(name)) missing.push_back(name);
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "'" : ", '") + name + "'";
    throw KeyError(fmt::format("The protein-group FDR evidence lacks the columns {{{}}}", names));
  }
  const auto decoy = peptide_search::column_as_double(evidence.column("decoy"));
  const auto score = peptide_search::column_as_double(evidence.column(score_column(evidence)));
  const Column& ids = evidence.column(id_column);
  ProteinEvidence out;
  if (ids.dtype() != foundation::DType::Text) {
    // All strings are made before the first view is taken, and the reserve matches the row count.
    // Growing the vector later would move the strings and leave views of short ones dangling.
    out.owned.reserve(evidence.num_rows());
    for (std::size_t i = 0; i < evidence.num_rows(); ++i) out.owned.push_back(ids.is_valid(i) ? ids.cell_text(i) : kMissingId);
  }
  for (std::size_t i = 0; i < evidence.num_rows(); ++i) {
    // Rows without a usable side or score never enter the index, so later passes can average and
    // compare the listed rows without testing for NaN again.
    if (!(decoy[i] == 0.0 || decoy[i] == 1.0) || std::isnan(score[i])) continue;
    const auto side = static_cast<std::size_t>(decoy[i]);
    const std::string_view text = !out.owned.empty() ? std::string_view(out.owned[i])
                                  : ids.is_valid(i)  ? std::string_view(ids.text_at(i))
                                                     : std::string_view(kMissingId);
    // A row naming several ids counts as evidence for each: a target row "P1;P2" with score 0.01
    // is listed under both and can lower the best target score of both.
    for_each_id(text, [&](std::string_view id) {
      auto [it, inserted] = out.index.try_emplace(id, out.names.size());
      if (inserted) {
        out.names.push_back(id);
        out.rows.emplace_back();
        // +inf marks a side without rows, so such a side loses to any finite score on the other
        // one.
        out.best.push_back({kInf, kInf});
      }
      out.rows[it->second][side].push_back(static_cast<std::int64_t>(i));
      out.best[it->second][side] = std::min(out.best[it->second][side], score[i]);
    });
  }
  return out;
}

// The seven features of every (id, side) that has rows, row-major in
// PROTEIN_GROUP_FEATURES order, for the entries listed.
std::vector<double> evidence_features(const Table& evidence, const ProteinEvidence& index,
                                      const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
  std::vector<std::string> missing;
  for (const char* name : {"precursor_index", "run"})
    if (!evidence.has_column(name)) missing.emplace_back(name);
  if (!evidence.has_column("sequence") && !evidence.has_column("modified_sequence")) missing.emplace_back("sequence");
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "'" : ", '") + name + "'";
    throw KeyError(fmt::format("Missing required columns: {{{}}}", names));
  }
  const auto score = peptide_search::column_as_double(evidence.column(score_column(evidence)));
  DistinctCounter precursors(evidence.column("precursor_index"));
  DistinctCounter peptides(evidence.column(evidence.has_column("sequence") ? "sequence" : "modified_sequence"));
  DistinctCounter runs(evidence.column("run"));
  const std::size_t k = PROTEIN_GROUP_FEATURES.size();
  std::vector<double> x(entries.size() * k);
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const auto& members = index.rows[entries[e].first][entries[e].second];
    double sum = 0.0, lo = kInf, hi = -kInf;
    for (auto r : members) {
      const double p = score[static_cast<std::size_t>(r)];
      sum += p;
      lo = std::min(lo, p);
      hi = std::max(hi, p);
    }
    // Rows lie end to end, k values each: with k = 7, entry 2 starts at x[14]. The seven
    // assignments have to stay in step with PROTEIN_GROUP_FEATURES, because the classifier sees
    // positions and not names.
    double* row = x.data() + e * k;
    row[0] = static_cast<double>(members.size());
    row[1] = sum / static_cast<double>(members.size());
    row[2] = static_cast<double>(peptides(members));
    row[3] = static_cast<double>(precursors(members));
    row[4] = static_cast<double>(runs(members));
    row[5] = lo;
    row[6] = hi;
  }
  return x;
}

// Cross-fitted decoy probabilities of the entries, or nothing when some
// fold's training part has too few decoys to learn from.
std::optional<std::vector<double>> classifier_scores(const Table& evidence, const ProteinEvidence& index,
                                                     const std::vector<std::pair<std::size_t, std::size_t>>& entries,
                                                     const classifiers::ClassifierMixin& classifier) {
  const std::size_t n = entries.size(), k = PROTEIN_GROUP_FEATURES.size();
  std::vector<std::size_t> fold(n);
  std::array<std::size_t, PROTEIN_FDR_FOLDS> decoys_in{};
  std::size_t all_decoys = 0;
  for (std::size_t e = 0; e < n; ++e) {
    // The fold follows from the id, so the target and the decoy entry of one protein share it, and
    // neither is scored by a model that was trained on the other.
    fold[e] = static_cast<std::size_t>(name_hash(index.names[entries[e].first]) % PROTEIN_FDR_FOLDS);
    if (entries[e].second == 1) {
      ++decoys_in[fold[e]];
      ++all_decoys;
    }
  }
  std::size_t fewest = all_decoys;
  // A fold's training part holds all decoys except its own: with 60 in total and 25 in one fold,
  // 35 are left for that model. The smallest such number decides for all folds, so that scores
  // from a classifier and plain best scores are never mixed in one ranking.
  for (std::size_t f = 0; f < PROTEIN_FDR_FOLDS; ++f) fewest = std::min(fewest, all_decoys - decoys_in[f]);
  if (fewest < MIN_DECOY_GROUPS_TO_TRAIN) {
    // A few dozen groups leave a classifier's ranking to its starting
    // weights: a decoy group of one precursor can come out above target
    // groups of a hundred.
    log::info("Protein-group FDR: {} decoy proteins are too few to train the classifier on (each fold's training "
              "part needs {}); proteins are ranked by their best precursor",
              all_decoys, MIN_DECOY_GROUPS_TO_TRAIN);
    return std::nullopt;
  }
  const std::vector<double> x = evidence_features(evidence, index, entries);
  std::vector<double> score(n);
  for (std::size_t f = 0; f < PROTEIN_FDR_FOLDS; ++f) {
    std::vector<double> x_train, x_score;
    std::vector<std::int64_t> y_train;
    std::vector<std::size_t> scored;
    for (std::size_t e = 0; e < n; ++e) {
      auto& target = fold[e] == f ? x_score : x_train;
      target.insert(target.end(), x.begin() + static_cast<std::ptrdiff_t>(e * k),
                    x.begin() + static_cast<std::ptrdiff_t>((e + 1) * k));
      if (fold[e] == f) scored.push_back(e);
      else y_train.push_back(static_cast<std::int64_t>(entries[e].second));
    }
    // A fold without entries has nothing to predict, and skipping it leaves no gap, since each
    // entry is scored in the one fold it belongs to.
    if (scored.empty()) continue;
    // Each fold fits a fresh clone, so nothing learned from one training part reaches the next and
    // the caller's classifier is not fitted here.
    auto fitted = classifier.clone();
    // Read before the fit call moves y_train away; its size could not be relied on afterwards.
    const auto n_train = static_cast<std::int64_t>(y_train.size());
    fitted->fit(NDArray<double>(std::move(x_train), {n_train, static_cast<std::int64_t>(k)}),
                NDArray<std::int64_t>(std::move(y_train), {n_train}));
    const auto n_scored = static_cast<std::int64_t>(scored.size());
    const NDArray<double> p = fitted->predict_proba(NDArray<double>(std::move(x_score), {n_scored, static_cast<std::int64_t>(k)}));
    if (p.ndim() != 2 || p.dim(0) != n_scored || p.dim(1) != 2) {
      throw RuntimeError(fmt::format("Protein-group classifier gave {} probabilities for {} proteins", p.size(), n_scored));
    }
    // The label is the side, so column 1 is the probability of being a decoy, found at 2 x i + 1
    // in the row-major result. Low values mean target-like, which agrees with the lower-is-better
    // order of the row scores. scored maps the compact position back to the entry.
    for (std::size_t i = 0; i < scored.size(); ++i) score[scored[i]] = p.data()[2 * i + 1];
  }
  return score;
}

// q-values as a step function of the score: the q-value of the last
// winner at or below a score.
struct QOfScore {
  std::vector<double> scores, q;  // ascending score
  // With scores {0.1, 0.2, 0.5} and q {0, 0.1, 0.3}, a score of 0.3 has two winners at or below it
  // and gets 0.1. A score under the first winner takes the first q-value, one above the last takes
  // the last, and without winners the result is 0.
  double operator()(double score) const {
    if (scores.empty()) return 0.0;
    const auto k = static_cast<std::size_t>(std::upper_bound(scores.begin(), scores.end(), score) - scores.begin());
    return q[k == 0 ? 0 : k - 1];
  }
};

Table protein_fdr(const Table& rows, classifiers::ClassifierMixin* classifier, const Table* evidence_table,
                  const std::string& id_column) {
  require_columns(rows);
  const foundation::Grouping grouping = group_by_pg_decoy(rows);
  const std::size_t n_groups = grouping.group_count();
  const Table& evidence = evidence_table ? *evidence_table : rows;
  const ProteinEvidence index = index_evidence(evidence, id_column);

  // The entries that compete: every (id, side) with rows.
  std::vector<std::pair<std::size_t, std::size_t>> entries;
  for (std::size_t p = 0; p < index.names.size(); ++p)
    for (std::size_t side : {0, 1})
      if (!index.rows[p][side].empty()) entries.emplace_back(p, side);
  // Starts from the best row scores, which remain in force when there is no classifier or it
  // declines for lack of decoys. When it does answer, every entry is replaced, while sides without
  // rows keep their +inf.
  std::vector<std::array<double, 2>> score = index.best;
  std::size_t decoy_entries = 0;
  for (const auto& [p, side] : entries) decoy_entries += side;
  if (classifier != nullptr && decoy_entries > 0) {
    if (auto fitted = classifier_scores(evidence, index, entries, *classifier)) {
      for (std::size_t e = 0; e < entries.size(); ++e) score[entries[e].first][entries[e].second] = (*fitted)[e];
    }
  }

  // Picked competition: per name the better side stays.
  QOfScore q_of_score;
  std::size_t target_winners = 0, decoy_winners = 0;
  {
    std::vector<double> winner_score;
    std::vector<std::uint8_t> winner_decoy;
    for (std::size_t p = 0; p < index.names.size(); ++p) {
      const double t = score[p][0], d = score[p][1];
      // With +inf on both sides there is no winner to enter.
      if (t == kInf && d == kInf) continue;
      bool decoy_wins = d < t;
      // A tie goes by the hash bit rather than to a fixed side, as a fixed rule would shift the
      // target and decoy counts the q-values rest on. Without a tie the lower score wins: 0.01 for
      // the target against 0.02 for the decoy enters 0.01 as a target.
      if (d == t) decoy_wins = (name_hash(index.names[p]) & 1U) != 0;
      winner_score.push_back(decoy_wins ? d : t);
      winner_decoy.push_back(decoy_wins ? 1 : 0);
      (decoy_wins ? decoy_winners : target_winners) += 1;
    }
    const std::vector<double> q =
        peptide_search::calculate_q_values(std::span<const double>(winner_score), std::span<const std::uint8_t>(winner_decoy));
    std::vector<std::size_t> order(q.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return winner_score[a] < winner_score[b]; });
    // The q-values come back in winner order; the lookup is a binary search, so scores and q must
    // be stored together in ascending score.
    for (auto i : order) {
      q_of_score.scores.push_back(winner_score[i]);
      q_of_score.q.push_back(q[i]);
    }
  }

  // Each group's q-value at the score of its best member on its side.
  std::vector<double> group_q(n_groups, 0.0);
  if (decoy_entries == 0) {
    if (n_groups > 0) {
      log::warning(
          "No decoy protein group among {} target groups: protein-group q-values cannot be estimated "
          "and are set to 0; only the precursor-level FDR applies",
          n_groups);
    }
  } else {
    log::info("Protein-group FDR over {} proteins of {} scored precursor rows: {} target and {} decoy proteins "
              "win their competition",
              index.names.size(), evidence.num_rows(), target_winners, decoy_winners);
    // Reads the input rows on the same score as the evidence where they have that column, since
    // the two tables may differ in their columns.
    const std::string rows_score = rows.has_column(score_column(evidence)) ? score_column(evidence) : "proba";
    const auto row_score = peptide_search::column_as_double(rows.column(rows_score));
    const auto decoy = peptide_search::column_as_double(rows.column("decoy"));
    const Column& pg = rows.column("pg");
    std::string scratch;
    for (std::size_t g = 0; g < n_groups; ++g) {
      const std::span<const std::int64_t> members(grouping.rows.data() + grouping.offsets[g],
                                                  static_cast<std::size_t>(grouping.offsets[g + 1] - grouping.offsets[g]));
      const auto first = static_cast<std::size_t>(members.front());
      // All members share pg and decoy, so the first row speaks for the whole group.
      const auto side = static_cast<std::size_t>(decoy[first]);
      double best = kInf;
      bool named = false;
      for_each_id(cell_view(pg, first, scratch), [&](std::string_view id) {
        const auto it = index.index.find(id);
        // An id known only from the other side does not count as found; its score on this side
        // would be the +inf placeholder.
        if (it == index.index.end() || index.rows[it->second][side].empty()) return;
        named = true;
        best = std::min(best, score[it->second][side]);
      });
      if (!named) {
        for (auto r : members) {
          const double p = row_score[static_cast<std::size_t>(r)];
          if (!std::isnan(p)) best = std::min(best, p);
        }
      }
      group_q[g] = q_of_score(best);
    }
  }

  // Target rows, then decoy rows, each carrying its group's q-value.
  const auto decoy = peptide_search::column_as_double(rows.column("decoy"));
  std::vector<std::int64_t> order;
  order.reserve(rows.num_rows());
  // Two passes put targets before decoys and keep the row order within each part: decoy values {1,
  // 0, 0} give the order {1, 2, 0}. Rows with any other decoy value are in neither pass and are
  // left out of the result.
  for (double part : {0.0, 1.0}) {
    for (std::size_t r = 0; r < rows.num_rows(); ++r) {
      if (decoy[r] == part) order.push_back(static_cast<std::int64_t>(r));
    }
  }
  std::vector<double> pg_qval(order.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<std::uint8_t> valid(order.size(), 1);
  bool any_missing = false;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::int64_t g = grouping.group_of_row[static_cast<std::size_t>(order[i])];
    if (g >= 0) {
      pg_qval[i] = group_q[static_cast<std::size_t>(g)];
    } else {
      // A row without a group, such as a target whose pg is missing, stays in the output with a
      // missing q-value instead of a number.
      valid[i] = 0;
      any_missing = true;
    }
  }
  if (!any_missing) valid.clear();
  // When the rows are already all in this order, the table is used as it stands and the reordering
  // is skipped. Equal sizes alone would not do, because a decoy may still precede a target.
  bool identity = order.size() == rows.num_rows();
  for (std::size_t i = 0; identity && i < order.size(); ++i) identity = order[i] == static_cast<std::int64_t>(i);
  Table out = identity ? rows : rows.take(order);
  out.add_column("pg_qval", Column(ColumnData(std::move(pg_qval)), std::move(valid)));
  return out;
}

}  // namespace

// Ranks proteins by their best row score alone. A null evidence pointer makes the input rows their
// own evidence.
Table perform_protein_fdr(const Table& rows, const Table* evidence, const std::string& id_column) {
  return protein_fdr(rows, nullptr, evidence, id_column);
}

// Here a classifier may replace the best row scores. It is consulted only if the evidence has
// decoys, and with too few of them the ranking is the same as in the overload without a
// classifier.
Table perform_protein_fdr(const Table& rows, classifiers::ClassifierMixin& classifier, const Table* evidence,
                          const std::string& id_column) {
  return protein_fdr(rows, &classifier, evidence, id_column);
}

}  // namespace karvost::aggregation
