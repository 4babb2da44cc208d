#include "aggregation/protein_fdr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <string_view>
#include <tuple>
#include <unordered_set>

#include <fmt/format.h>

#include "classifiers/protein_group_mlp.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/q_values.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;

namespace {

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
    for (std::size_t r = 0; r < order.size(); ++r) rank[static_cast<std::size_t>(order[r])] = static_cast<std::int64_t>(r);
    for (std::size_t i = 0; i < n; ++i) {
      if (code_of[i] >= 0) key[i] = 2 * rank[static_cast<std::size_t>(code_of[i])] + static_cast<std::int64_t>(decoy[i]);
    }
  } else {
    // Any other pg type: the table's own grouping on (pg, decoy).
    std::vector<std::int64_t> d(n, 0);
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
    if (g >= 0) ++out.offsets[static_cast<std::size_t>(g) + 1];
  }
  for (std::size_t g = 0; g < static_cast<std::size_t>(groups); ++g) out.offsets[g + 1] += out.offsets[g];
  out.rows.resize(static_cast<std::size_t>(out.offsets.back()));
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
  explicit DistinctCounter(const Column& column) : column_(column) {
    if (column.dtype() != foundation::DType::Text) {
      numbers_ = peptide_search::column_as_double(column);
      for (std::size_t i = 0; i < numbers_.size(); ++i) {
        if (!column.is_valid(i)) numbers_[i] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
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
    double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    std::size_t present = 0;
    for (auto r : members) {
      const double p = proba[static_cast<std::size_t>(r)];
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

Table protein_group_features(const Table& rows) {
  require_columns(rows);
  return features_of(rows, group_by_pg_decoy(rows));
}

namespace {

// Decoy probabilities that rank the groups by their best precursor (the
// lowest `proba`), then by more precursors, then by the lower mean: equal
// keys share one value. The ranking learns nothing from the labels.
std::vector<double> best_precursor_ranking(const Table& groups) {
  const auto best = groups.values<double>("best_score");
  const auto n_precursor = groups.values<double>("n_precursor");
  const auto mean = groups.values<double>("mean_score");
  const std::size_t n = groups.num_rows();
  auto key = [&](std::size_t g) { return std::make_tuple(best[g], -n_precursor[g], mean[g]); };
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return key(a) < key(b); });
  std::vector<double> proba(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool tied = i > 0 && key(order[i]) == key(order[i - 1]);
    proba[order[i]] = tied ? proba[order[i - 1]] : static_cast<double>(i) / static_cast<double>(n);
  }
  return proba;
}

// `classifier` null: the default perceptron, or the best-precursor ranking
// when the training groups hold too few decoys to learn from.
Table protein_fdr(const Table& rows, classifiers::ClassifierMixin* classifier) {
  require_columns(rows);
  const foundation::Grouping grouping = group_by_pg_decoy(rows);
  const Table groups = features_of(rows, grouping);
  const std::size_t n = groups.num_rows();
  const std::size_t k = PROTEIN_GROUP_FEATURES.size();
  const auto group_decoy = groups.values<std::int64_t>("decoy");
  std::vector<std::uint8_t> labels(n);
  std::size_t n_decoy = 0;
  for (std::size_t g = 0; g < n; ++g) {
    labels[g] = group_decoy[g] == 1 ? 1 : 0;
    n_decoy += labels[g];
  }
  const std::size_t n_target = n - n_decoy;

  std::vector<double> q(n, 0.0);
  if (n_decoy == 0) {
    // Decoy counting finds no false discovery among the target groups, and
    // the targets / decoys scaling has no value: the groups keep q-value 0
    // and only the precursor-level FDR bounds the result.
    if (n > 0) {
      log::warning(
          "No decoy protein group among {} target groups: protein-group q-values cannot be estimated "
          "and are set to 0; only the precursor-level FDR applies",
          n_target);
    }
  } else {
    // Features, row-major.
    std::vector<double> x(n * k);
    for (std::size_t j = 0; j < k; ++j) {
      const auto column = groups.values<double>(PROTEIN_GROUP_FEATURES[j]);
      for (std::size_t g = 0; g < n; ++g) x[g * k + j] = column[g];
    }
    // Random split; the first ceil(0.2 n) groups of the permutation are
    // the test part, which is not used further.
    foundation::Rng split_rng(42);
    const std::vector<std::int64_t> perm = split_rng.permutation(n);
    const std::size_t n_test = static_cast<std::size_t>(std::ceil(0.2 * static_cast<double>(n)));
    const std::size_t n_train = n - n_test;
    if (n_train == 0) {
      throw ValueError(fmt::format(
          "Protein-group FDR needs at least two protein groups to train its classifier; found {}", n));
    }
    // The classifier standardises the features on the training groups it
    // is given, in the order of the permutation.
    std::vector<double> x_train(n_train * k);
    std::vector<std::int64_t> y_train(n_train);
    for (std::size_t i = 0; i < n_train; ++i) {
      const auto g = static_cast<std::size_t>(perm[n_test + i]);
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(g * k), k, x_train.begin() + static_cast<std::ptrdiff_t>(i * k));
      y_train[i] = labels[g];
    }
    const auto train_decoys = static_cast<std::size_t>(std::count(y_train.begin(), y_train.end(), 1));
    std::vector<double> proba;
    if (classifier == nullptr && train_decoys < MIN_DECOY_GROUPS_TO_TRAIN) {
      // A few dozen groups leave the perceptron's ranking to its starting
      // weights: a decoy group of one precursor can come out above target
      // groups of a hundred, and every target behind it fails the FDR.
      log::info(
          "Protein-group FDR: {} decoy groups among {} training groups are too few to train the classifier "
          "(it needs {}); groups are ranked by their best precursor",
          train_decoys, n_train, MIN_DECOY_GROUPS_TO_TRAIN);
      proba = best_precursor_ranking(groups);
    } else {
      classifiers::ProteinGroupMLP perceptron;
      classifiers::ClassifierMixin& fitted = classifier != nullptr ? *classifier : perceptron;
      const auto rows_k = static_cast<std::int64_t>(k);
      fitted.fit(NDArray<double>(std::move(x_train), {static_cast<std::int64_t>(n_train), rows_k}),
                 NDArray<std::int64_t>(std::move(y_train), {static_cast<std::int64_t>(n_train)}));
      const NDArray<double> p = fitted.predict_proba(NDArray<double>(std::move(x), {static_cast<std::int64_t>(n), rows_k}));
      if (p.ndim() != 2 || p.dim(0) != static_cast<std::int64_t>(n) || p.dim(1) != 2) {
        throw RuntimeError(fmt::format("Protein-group classifier gave {} probabilities for {} groups", p.size(), n));
      }
      proba.resize(n);
      for (std::size_t g = 0; g < n; ++g) proba[g] = p.data()[2 * g + 1];
    }
    q = peptide_search::calculate_q_values(std::span<const double>(proba), std::span<const std::uint8_t>(labels));
    log::debug("Normalizing q-values using {} targets and {} decoys", n_target, n_decoy);
    const double factor = static_cast<double>(n_target) / static_cast<double>(n_decoy);
    for (double& v : q) v *= factor;
  }

  // Target rows, then decoy rows, each carrying its group's q-value.
  const auto decoy = peptide_search::column_as_double(rows.column("decoy"));
  std::vector<std::int64_t> order;
  order.reserve(rows.num_rows());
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
      pg_qval[i] = q[static_cast<std::size_t>(g)];
    } else {
      valid[i] = 0;
      any_missing = true;
    }
  }
  if (!any_missing) valid.clear();
  bool identity = order.size() == rows.num_rows();
  for (std::size_t i = 0; identity && i < order.size(); ++i) identity = order[i] == static_cast<std::int64_t>(i);
  Table out = identity ? rows : rows.take(order);
  out.add_column("pg_qval", Column(ColumnData(std::move(pg_qval)), std::move(valid)));
  return out;
}

}  // namespace

Table perform_protein_fdr(const Table& rows) { return protein_fdr(rows, nullptr); }

Table perform_protein_fdr(const Table& rows, classifiers::ClassifierMixin& classifier) {
  return protein_fdr(rows, &classifier);
}

}  // namespace karvost::aggregation
