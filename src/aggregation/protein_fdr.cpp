#include "aggregation/protein_fdr.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <string_view>
#include <unordered_set>

#include <Eigen/Dense>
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

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

// Adam's moment estimates of one parameter block.
struct AdamState {
  Eigen::ArrayXd m, v;
  explicit AdamState(Eigen::Index size) : m(Eigen::ArrayXd::Zero(size)), v(Eigen::ArrayXd::Zero(size)) {}
  template <typename Params, typename Grad>
  void step(Params&& params, const Grad& grad, double lr_t, const ProteinGroupMLPOptions& o) {
    m = o.beta1 * m + (1.0 - o.beta1) * grad;
    v = o.beta2 * v + (1.0 - o.beta2) * grad.square();
    params -= lr_t * m / (v.sqrt() + o.epsilon);
  }
};

// Cross-entropy of a logistic unit from its logit z and label y, computed
// without overflow: max(z, 0) - z * y + log(1 + exp(-|z|)).
double logistic_loss(double z, double y) {
  return std::max(z, 0.0) - z * y + std::log1p(std::exp(-std::abs(z)));
}

double sigmoid(double z) {
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

}  // namespace

void ProteinGroupMLP::fit(std::span<const double> x, std::size_t n_features, std::span<const std::uint8_t> y) {
  if (n_features == 0 || x.empty() || x.size() % n_features != 0) {
    throw ValueError("Protein-group classifier: no training rows");
  }
  const std::size_t n = x.size() / n_features;
  if (y.size() != n) {
    throw ValueError(fmt::format("Protein-group classifier: {} rows but {} labels", n, y.size()));
  }
  const auto& o = options_;
  const Eigen::Index k = static_cast<Eigen::Index>(n_features);
  const Eigen::Index h = static_cast<Eigen::Index>(o.hidden_units);
  const ConstRowMap X(x.data(), static_cast<Eigen::Index>(n), k);
  Eigen::VectorXd Y(static_cast<Eigen::Index>(n));
  for (std::size_t i = 0; i < n; ++i) Y[static_cast<Eigen::Index>(i)] = y[i] ? 1.0 : 0.0;

  // Weights then biases of each layer, input layer first, all from one
  // generator, uniform in +-sqrt(6 / (fan_in + fan_out)).
  foundation::Rng rng(o.seed);
  auto draw = [&](Eigen::Index size, double bound) {
    Eigen::VectorXd v(size);
    for (Eigen::Index i = 0; i < size; ++i) v[i] = rng.uniform(-bound, bound);
    return v;
  };
  const double bound1 = std::sqrt(6.0 / static_cast<double>(k + h));
  const double bound2 = std::sqrt(6.0 / static_cast<double>(h + 1));
  Eigen::VectorXd w1_flat = draw(k * h, bound1);
  RowMatrix W1 = Eigen::Map<RowMatrix>(w1_flat.data(), k, h);
  Eigen::RowVectorXd B1 = draw(h, bound1).transpose();
  Eigen::VectorXd W2 = draw(h, bound2);
  double B2 = draw(1, bound2)[0];

  AdamState aw1(k * h), ab1(h), aw2(h), ab2(1);
  const std::size_t batch = std::max<std::size_t>(1, std::min(o.batch_size, n));
  double best_loss = std::numeric_limits<double>::infinity();
  std::size_t no_improvement = 0;
  std::uint64_t t = 0;
  loss_curve_.clear();

  RowMatrix Xb, H;
  Eigen::VectorXd Yb, dz;
  for (std::size_t epoch = 0; epoch < o.max_epochs; ++epoch) {
    const std::vector<std::int64_t> order = rng.permutation(n);
    double epoch_loss = 0.0;
    for (std::size_t start = 0; start < n; start += batch) {
      const std::size_t stop = std::min(start + batch, n);
      const Eigen::Index b = static_cast<Eigen::Index>(stop - start);
      Xb.resize(b, k);
      Yb.resize(b);
      for (Eigen::Index i = 0; i < b; ++i) {
        const auto row = static_cast<Eigen::Index>(order[start + static_cast<std::size_t>(i)]);
        Xb.row(i) = X.row(row);
        Yb[i] = Y[row];
      }
      // Forward: ReLU hidden layer, logistic output.
      H = ((Xb * W1).rowwise() + B1).cwiseMax(0.0);
      const Eigen::VectorXd z = (H * W2).array() + B2;
      double loss = 0.0;
      dz.resize(b);
      for (Eigen::Index i = 0; i < b; ++i) {
        loss += logistic_loss(z[i], Yb[i]);
        dz[i] = (sigmoid(z[i]) - Yb[i]) / static_cast<double>(b);
      }
      const double bd = static_cast<double>(b);
      loss = loss / bd + 0.5 * o.alpha * (W1.squaredNorm() + W2.squaredNorm()) / bd;
      epoch_loss += loss * bd;

      // Backward; the penalty adds alpha * W / b to the weight gradients.
      const Eigen::VectorXd gW2 = H.transpose() * dz + (o.alpha / bd) * W2;
      const double gB2 = dz.sum();
      const RowMatrix dH = ((dz * W2.transpose()).array() * (H.array() > 0.0).cast<double>()).matrix();
      const RowMatrix gW1 = Xb.transpose() * dH + (o.alpha / bd) * W1;
      const Eigen::RowVectorXd gB1 = dH.colwise().sum();

      ++t;
      const double lr_t = o.learning_rate * std::sqrt(1.0 - std::pow(o.beta2, static_cast<double>(t))) /
                          (1.0 - std::pow(o.beta1, static_cast<double>(t)));
      aw1.step(Eigen::Map<Eigen::ArrayXd>(W1.data(), k * h), Eigen::Map<const Eigen::ArrayXd>(gW1.data(), k * h),
               lr_t, o);
      ab1.step(Eigen::Map<Eigen::ArrayXd>(B1.data(), h), Eigen::Map<const Eigen::ArrayXd>(gB1.data(), h), lr_t, o);
      aw2.step(W2.array(), gW2.array(), lr_t, o);
      Eigen::ArrayXd b2(1), gb2(1);
      b2[0] = B2;
      gb2[0] = gB2;
      ab2.step(b2, gb2, lr_t, o);
      B2 = b2[0];
    }
    epoch_loss /= static_cast<double>(n);
    loss_curve_.push_back(epoch_loss);
    // Stop once the loss has, for more than n_iter_no_change epochs in a
    // row, not fallen tol below the best loss so far.
    if (epoch_loss > best_loss - o.tol) ++no_improvement;
    else no_improvement = 0;
    if (epoch_loss < best_loss) best_loss = epoch_loss;
    if (no_improvement > o.n_iter_no_change) break;
  }

  n_features_ = n_features;
  w1_.assign(W1.data(), W1.data() + W1.size());
  b1_.assign(B1.data(), B1.data() + B1.size());
  w2_.assign(W2.data(), W2.data() + W2.size());
  b2_ = B2;
}

std::vector<double> ProteinGroupMLP::predict_decoy_proba(std::span<const double> x, std::size_t n_features) const {
  if (!fitted()) throw RuntimeError("Classifier has not been fitted yet.");
  if (n_features != n_features_ || x.size() % n_features != 0) {
    throw ValueError("Input data must have the same number of features as the fitted classifier.");
  }
  const Eigen::Index n = static_cast<Eigen::Index>(x.size() / n_features);
  const Eigen::Index k = static_cast<Eigen::Index>(n_features);
  const Eigen::Index h = static_cast<Eigen::Index>(options_.hidden_units);
  const ConstRowMap X(x.data(), n, k);
  const Eigen::Map<const RowMatrix> W1(w1_.data(), k, h);
  const Eigen::Map<const Eigen::RowVectorXd> B1(b1_.data(), h);
  const Eigen::Map<const Eigen::VectorXd> W2(w2_.data(), h);
  const RowMatrix H = ((X * W1).rowwise() + B1).cwiseMax(0.0);
  const Eigen::VectorXd z = (H * W2).array() + b2_;
  std::vector<double> out(static_cast<std::size_t>(n));
  for (Eigen::Index i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = sigmoid(z[i]);
  return out;
}

// ---------------------------------------------------------------------------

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

Table perform_protein_fdr(const Table& rows) {
  ProteinGroupMLP classifier;
  return perform_protein_fdr(rows, classifier);
}

Table perform_protein_fdr(const Table& rows, ProteinGroupClassifier& classifier) {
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
    // Standard scaling fitted on the training groups (population standard
    // deviation; a constant feature is divided by 1).
    std::vector<double> mean(k, 0.0), scale(k, 1.0);
    for (std::size_t j = 0; j < k; ++j) {
      double sum = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (std::size_t i = n_test; i < n; ++i) {
        const double v = x[static_cast<std::size_t>(perm[i]) * k + j];
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
      mean[j] = sum / static_cast<double>(n_train);
      double ss = 0.0;
      for (std::size_t i = n_test; i < n; ++i) {
        const double d = x[static_cast<std::size_t>(perm[i]) * k + j] - mean[j];
        ss += d * d;
      }
      const double sd = std::sqrt(ss / static_cast<double>(n_train));
      if (lo != hi && sd > 0.0) scale[j] = sd;
    }
    for (std::size_t g = 0; g < n; ++g) {
      for (std::size_t j = 0; j < k; ++j) x[g * k + j] = (x[g * k + j] - mean[j]) / scale[j];
    }
    std::vector<double> x_train(n_train * k);
    std::vector<std::uint8_t> y_train(n_train);
    for (std::size_t i = 0; i < n_train; ++i) {
      const auto g = static_cast<std::size_t>(perm[n_test + i]);
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(g * k), k, x_train.begin() + static_cast<std::ptrdiff_t>(i * k));
      y_train[i] = labels[g];
    }
    classifier.fit(x_train, k, y_train);
    const std::vector<double> proba = classifier.predict_decoy_proba(x, k);
    if (proba.size() != n) {
      throw RuntimeError(fmt::format("Protein-group classifier gave {} probabilities for {} groups", proba.size(), n));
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

}  // namespace karvost::aggregation
