#include "peptide_search/fdr_algorithm.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/torch/threads.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/fragment_competition.h"
#include "peptide_search/q_values.h"

namespace karvost::peptide_search {

CrossFit::CrossFit(const CrossFit& other) : salt(other.salt) {
  for (const auto& [folds, classifiers] : other.last) {
    auto& list = last[folds];
    for (const auto& clf : classifiers) list.push_back(clf ? clf->clone() : nullptr);
  }
}

CrossFit& CrossFit::operator=(const CrossFit& other) {
  if (this != &other) *this = CrossFit(other);
  return *this;
}

namespace {

// The rows whose every feature column has a value (present and not NaN).
Table drop_missing(const Table& table, const std::vector<std::string>& columns) {
  std::vector<std::uint8_t> keep(table.num_rows(), 1);
  for (const auto& name : columns) {
    const auto values = column_as_double(table.column(name));
    for (std::size_t i = 0; i < values.size(); ++i)
      if (std::isnan(values[i])) keep[i] = 0;
  }
  return table.filter(keep);
}

NDArray<float> take_rows(const NDArray<float>& x, const std::vector<std::int64_t>& rows) {
  const std::int64_t c = x.dim(1);
  std::vector<float> out(rows.size() * static_cast<std::size_t>(c));
  for (std::size_t r = 0; r < rows.size(); ++r)
    std::copy_n(x.data() + rows[r] * c, c, out.data() + r * c);
  return NDArray<float>(std::move(out), {static_cast<std::int64_t>(rows.size()), c});
}

// 1 for a decoy's label (1.0), 0 for a target's (0.0).
std::vector<std::uint8_t> decoy_flags(const std::vector<double>& labels) {
  std::vector<std::uint8_t> flags(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) flags[i] = labels[i] > 0.5 ? 1 : 0;
  return flags;
}

std::vector<std::uint8_t> decoy_flags(const Table& rows) { return decoy_flags(column_as_double(rows.column("decoy"))); }

// Sorts by proba and (re)computes qval.
Table sort_and_score(const Table& rows) {
  Table sorted = rows.sort({{"proba", true}});
  const auto proba = column_as_double(sorted.column("proba"));
  sorted.add_column("qval", calculate_q_values(std::span<const double>(proba), decoy_flags(sorted)));
  return sorted;
}

// The fold of every row: its elution group's (a row of its own without
// that column). With a cross-fit state the group's fold is its salted hash,
// the same in every fit; without one the distinct groups are shuffled from
// `rng` and dealt round-robin into `folds` folds.
std::vector<std::int64_t> assign_folds(const Table& rows, std::int64_t folds, foundation::Rng& rng,
                                       const CrossFit* cross_fit) {
  const std::size_t n = rows.num_rows();
  std::vector<std::int64_t> group(n);
  if (rows.has_column("elution_group_index")) group = column_as_int64(rows.column("elution_group_index"));
  else std::iota(group.begin(), group.end(), std::int64_t{0});
  std::vector<std::int64_t> out(n);
  if (cross_fit) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t hash = foundation::splitmix64(static_cast<std::uint64_t>(group[i]) ^ cross_fit->salt);
      out[i] = static_cast<std::int64_t>(hash % static_cast<std::uint64_t>(folds));
    }
    return out;
  }
  std::vector<std::int64_t> distinct = group;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  rng.shuffle(distinct);
  std::unordered_map<std::int64_t, std::int64_t> fold_of;
  fold_of.reserve(distinct.size());
  for (std::size_t i = 0; i < distinct.size(); ++i) fold_of[distinct[i]] = static_cast<std::int64_t>(i) % folds;
  for (std::size_t i = 0; i < n; ++i) out[i] = fold_of[group[i]];
  return out;
}

// The decoy precursors of rows [first, n) (the decoy rows): distinct
// precursor_index values, or the rows when there is no such column (one
// precursor has one row per candidate peak group).
std::vector<std::int64_t> decoy_precursor_keys(const Table& rows, std::size_t first) {
  const std::size_t n = rows.num_rows();
  std::vector<std::int64_t> keys(n - first);
  if (rows.has_column("precursor_index")) {
    const auto precursor = column_as_int64(rows.column("precursor_index"));
    std::copy(precursor.begin() + static_cast<std::ptrdiff_t>(first), precursor.end(), keys.begin());
  } else {
    std::iota(keys.begin(), keys.end(), static_cast<std::int64_t>(first));
  }
  return keys;
}

std::size_t count_distinct_precursors(const Table& rows, std::size_t first) {
  std::vector<std::int64_t> keys = decoy_precursor_keys(rows, first);
  std::sort(keys.begin(), keys.end());
  return static_cast<std::size_t>(std::unique(keys.begin(), keys.end()) - keys.begin());
}

// The fewest distinct decoy precursors that the classifier of a fold
// trains on (those of the other folds).
std::size_t fewest_training_decoy_precursors(const Table& rows, const std::vector<std::int64_t>& fold,
                                             std::int64_t folds, std::size_t first_decoy) {
  const std::vector<std::int64_t> keys = decoy_precursor_keys(rows, first_decoy);
  std::vector<std::vector<std::int64_t>> per_fold(static_cast<std::size_t>(folds));
  for (std::size_t i = 0; i < keys.size(); ++i)
    per_fold[static_cast<std::size_t>(fold[first_decoy + i])].push_back(keys[i]);
  std::vector<std::int64_t> all;
  for (auto& list : per_fold) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  const auto total = static_cast<std::size_t>(std::unique(all.begin(), all.end()) - all.begin());
  std::size_t fewest = total;
  for (const auto& list : per_fold) fewest = std::min(fewest, total - std::min(total, list.size()));
  return fewest;
}

// The tail of perform_fdr: stores `labels` as "decoy" and `proba` (the
// classifiers' decoy probabilities, or the candidate score's rank where no
// classifier is trained) as "proba", sorts and scores, runs the fragment
// competition and keeps the best row per elution group (or precursor).
Table score_and_compete(Table rows, std::vector<double> labels, std::vector<float> proba,
                        const FdrOptions& options) {
  rows.add_column("decoy", std::move(labels));
  rows.add_column("proba", std::move(proba));
  rows = sort_and_score(rows);

  // For runs without ion mobility (at most 2 scans per cycle position),
  // among the rows below the heuristic q-value: the competition among the
  // modified forms of one peptide, then the fragment competition. The forms
  // compete first because the fragment competition weighs rows by their
  // decoy probability, which saturates for every confident row: a form that
  // is not present but shares most fragments of the one that is would win
  // there as often as it loses.
  const NDArray<float>* dia_cycle = options.dia_cycle;
  if (dia_cycle && dia_cycle->ndim() == 4 && dia_cycle->dim(2) <= 2) {
    const auto qval = rows.values<double>("qval");
    std::size_t cut = 0;
    while (cut < qval.size() && qval[cut] < options.fdr_heuristic) ++cut;
    if (cut == 0) cut = rows.num_rows();
    if (options.fragments) {
      rows = compete_modified_forms(rows.head(cut));
      rows = FragmentCompetition().run_competition(rows, *options.fragments, *dia_cycle);
    }
  }

  std::vector<std::string> groups;
  if (options.competitive) {
    groups = options.group_channels ? std::vector<std::string>{"elution_group_index", "channel"}
                            : std::vector<std::string>{"elution_group_index"};
  } else {
    groups = {"precursor_index"};
  }
  rows = keep_best(rows, groups);
  return sort_and_score(rows);
}

// The rows' places by descending candidate score, as a fraction (place + 1)
// / (rows + 1), which stands in for the decoy probability where no
// classifier is trained: it learns nothing from the labels. Equal scores
// share the place of the first of them, so that a target listed before an
// equally scored decoy does not rank ahead of it; missing scores come
// last, sharing one place.
std::vector<float> rank_by_score(const Table& rows) {
  const auto score = column_as_double(rows.column("score"));
  std::vector<std::size_t> order(score.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool na = std::isnan(score[a]), nb = std::isnan(score[b]);
    if (na != nb) return nb;
    return !na && score[a] > score[b];
  });
  std::vector<float> score_rank(score.size());
  const double denominator = static_cast<double>(score.size()) + 1.0;
  std::size_t first = 0;
  for (std::size_t place = 0; place < order.size(); ++place) {
    const double a = score[order[place]], b = score[order[first]];
    if (place > 0 && !(a == b || (std::isnan(a) && std::isnan(b)))) first = place;
    score_rank[order[place]] = static_cast<float>((static_cast<double>(first) + 1.0) / denominator);
  }
  return score_rank;
}

// Marks the targets that `score_rank` (rank_by_score's) puts within
// kConfidentTrainingQ (decoys counted along it) as rows to train on, and
// every other target as one not to; decoys stay marked. Returns how many
// targets are marked.
std::size_t mark_confident_targets(std::span<const float> score_rank, const std::vector<double>& labels,
                                   std::vector<std::uint8_t>& trainable) {
  const std::vector<std::uint8_t> decoy = decoy_flags(labels);
  const auto q = calculate_q_values(score_rank, decoy);
  std::size_t confident = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (decoy[i]) continue;
    trainable[i] = q[i] <= kConfidentTrainingQ ? 1 : 0;
    confident += trainable[i];
  }
  return confident;
}

// Repeats the target rows of a training set (each as often) so that the
// targets weigh about as much as its decoys. Where few library precursors
// are in the run, a fold learns a few dozen confident targets against tens
// of thousands of decoys; trained on them as they come, the classifier
// learns the share of decoys and ranks the rows by little else, and the
// next fits start from it.
void balance_training_rows(std::vector<std::int64_t>& train, const std::vector<double>& labels) {
  std::vector<std::int64_t> targets;
  std::size_t decoys = 0;
  for (const auto row : train) {
    if (labels[static_cast<std::size_t>(row)] > 0.5) ++decoys;
    else targets.push_back(row);
  }
  if (targets.empty()) return;
  const std::size_t repeat = decoys / targets.size();
  train.reserve(train.size() + (repeat > 1 ? repeat - 1 : 0) * targets.size());
  for (std::size_t k = 1; k < repeat; ++k) train.insert(train.end(), targets.begin(), targets.end());
}

// The inputs that every fold's fit and scoring read: the feature matrix
// (one row per pass row), the rows' labels and decoy flags, and whether
// the fits check their accuracy.
struct FoldData {
  NDArray<float> x;
  const std::vector<double>& labels;
  std::vector<std::uint8_t> is_decoy;
  bool log_acc_warning = false;
};

// One fold of the cross-fitted scores: the rows it trains on and scores,
// and the classifier that trains on them.
struct FoldFit {
  std::int64_t fold = 0;
  std::vector<std::int64_t> train, score;
  std::unique_ptr<ClassifierMixin> classifier;
};

void fit_fold(FoldFit& fit, const FoldData& data) {
  std::vector<std::int64_t> y(fit.train.size());
  for (std::size_t r = 0; r < fit.train.size(); ++r) y[r] = static_cast<std::int64_t>(data.labels[fit.train[r]]);
  fit.classifier->fit(take_rows(data.x, fit.train),
                      NDArray<std::int64_t>(std::move(y), {static_cast<std::int64_t>(fit.train.size())}),
                      data.log_acc_warning);
}

// The fold's rows scored by its fitted classifier, as decoy probabilities
// stored at the rows' places in `proba`.
void score_fold(const FoldFit& fit, const FoldData& data, std::vector<float>& proba) {
  const NDArray<float> proba_matrix = fit.classifier->predict_proba(take_rows(data.x, fit.score));
  for (std::size_t r = 0; r < fit.score.size(); ++r) proba[fit.score[r]] = proba_matrix.data()[r * 2 + 1];
}

// The fold fitted again from a copy of `start` (new weights) with a seed
// from `rng`, and its rows scored again.
void refit_from_new_weights(FoldFit& fit, const ClassifierMixin& start, foundation::Rng& rng, const FoldData& data,
                            std::vector<float>& proba) {
  fit.classifier = start.clone();
  fit.classifier->reseed(rng.next());
  fit_fold(fit, data);
  score_fold(fit, data, proba);
}

// Each fold's rows (indices into the pass's rows), in the order of `fits`.
std::vector<std::vector<std::int64_t>> rows_of_folds(const std::vector<FoldFit>& fits) {
  std::vector<std::vector<std::int64_t>> fold_rows;
  fold_rows.reserve(fits.size());
  for (const auto& fit : fits) fold_rows.push_back(fit.score);
  return fold_rows;
}

// Fits the folds on up to `n_threads` threads at once. Every fit runs its
// tensor operations on one thread (the classifiers train on one thread,
// for the same numbers on every setting). The tensor library's intra-op
// thread count is a process-wide setting that every thread reads when it
// first runs a tensor operation, so it is set to one here, on the calling
// thread, before any fit starts and given back after the last ends: the
// fold threads are new, take that count, and none of them changes it.
// The first failure, in fold order, is thrown once every fit has ended.
void fit_folds(std::vector<FoldFit>& fits, const FoldData& data, int n_threads) {
  const std::size_t threads = std::min<std::size_t>(fits.size(), static_cast<std::size_t>(std::max(n_threads, 1)));
  if (threads <= 1) {
    for (auto& fit : fits) fit_fold(fit, data);
    return;
  }
  auto one_thread = foundation::set_torch_n_threads(1);
  std::vector<std::exception_ptr> errors(fits.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < fits.size(); i = next++) {
      try {
        fit_fold(fits[i], data);
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  } catch (...) {
    // No thread to spare: the calling thread fits what is left.
  }
  work();
  for (auto& thread : pool) thread.join();
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

// P(X >= c) and P(X <= c) for X ~ Binomial(m, share), summed term by term
// (m is a few dozen).
std::pair<double, double> binomial_tails(std::size_t m, double share, std::size_t c) {
  double upper = 0.0, lower = 0.0;
  for (std::size_t j = 0; j <= m; ++j) {
    const double log_term = std::lgamma(static_cast<double>(m) + 1.0) - std::lgamma(static_cast<double>(j) + 1.0) -
                            std::lgamma(static_cast<double>(m - j) + 1.0) + static_cast<double>(j) * std::log(share) +
                            static_cast<double>(m - j) * std::log1p(-share);
    const double term = std::exp(log_term);
    if (j >= c) upper += term;
    if (j <= c) lower += term;
  }
  return {std::min(upper, 1.0), std::min(lower, 1.0)};
}

}  // namespace

bool align_fold_scales(const std::vector<std::vector<std::int64_t>>& fold_rows,
                       const std::vector<std::uint8_t>& is_decoy, std::vector<float>& proba) {
  const std::size_t k_folds = fold_rows.size();
  if (k_folds < 2) return false;
  // Higher is more target-like; +inf and -inf for probabilities 0 and 1.
  auto logit = [](float p) { return std::log((1.0 - static_cast<double>(p)) / static_cast<double>(p)); };
  std::vector<std::vector<double>> decoys(k_folds);
  std::size_t fewest = std::numeric_limits<std::size_t>::max(), all = 0;
  for (std::size_t k = 0; k < k_folds; ++k) {
    for (const auto row : fold_rows[k])
      if (is_decoy[static_cast<std::size_t>(row)]) decoys[k].push_back(logit(proba[static_cast<std::size_t>(row)]));
    fewest = std::min(fewest, decoys[k].size());
    all += decoys[k].size();
  }
  if (fewest < kMinAlignmentDecoys) return false;
  const std::size_t m = std::clamp<std::size_t>(fewest / 20, 3, 20);

  // Which fold each of the pooled best k_folds * m decoys comes from. On one
  // scale every fold holds its share of them; a fold that holds far more (or
  // far fewer) than chance allows is on a scale of its own.
  std::vector<std::pair<double, std::size_t>> pooled;
  pooled.reserve(all);
  for (std::size_t k = 0; k < k_folds; ++k)
    for (const double t : decoys[k]) pooled.emplace_back(t, k);
  const std::size_t top = k_folds * m;
  std::partial_sort(pooled.begin(), pooled.begin() + static_cast<std::ptrdiff_t>(top), pooled.end(),
                    [](const auto& a, const auto& b) {
                      return a.first > b.first || (a.first == b.first && a.second < b.second);
                    });
  std::vector<std::size_t> held(k_folds, 0);
  for (std::size_t i = 0; i < top; ++i) ++held[pooled[i].second];
  double smallest_tail = 1.0;
  for (std::size_t k = 0; k < k_folds; ++k) {
    const double share = static_cast<double>(decoys[k].size()) / static_cast<double>(all);
    const auto [upper, lower] = binomial_tails(top, share, held[k]);
    smallest_tail = std::min({smallest_tail, upper, lower});
  }
  if (smallest_tail * 2.0 * static_cast<double>(k_folds) >= kFoldScaleSignificance) return false;

  std::vector<double> anchor;
  for (auto& d : decoys) {
    std::partial_sort(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m), d.end(), std::greater<>());
    const double mean = std::accumulate(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(m), 0.0) /
                        static_cast<double>(m);
    if (!std::isfinite(mean)) return false;
    anchor.push_back(mean);
  }
  const double common = std::accumulate(anchor.begin(), anchor.end(), 0.0) / static_cast<double>(k_folds);
  std::string held_text;
  for (std::size_t k = 0; k < k_folds; ++k) held_text += fmt::format("{}{}", k ? ", " : "", held[k]);
  log::debug("The FDR classifiers of the {} folds score on unequal scales (of the {} best decoys, the folds hold {}); "
             "their scores are put on one scale at their best decoys",
             k_folds, top, held_text);
  for (std::size_t k = 0; k < k_folds; ++k) {
    const double shift = common - anchor[k];
    for (const auto row : fold_rows[k]) {
      float& p = proba[static_cast<std::size_t>(row)];
      p = static_cast<float>(1.0 / (1.0 + std::exp(logit(p) + shift)));
    }
  }
  return true;
}

std::vector<std::size_t> folds_ranking_far_worse(const std::vector<std::vector<std::int64_t>>& fold_rows,
                                                 const std::vector<std::uint8_t>& is_decoy,
                                                 const std::vector<float>& proba) {
  const std::size_t k_folds = fold_rows.size();
  std::vector<std::size_t> worse;
  if (k_folds < 2) return worse;
  // Targets each fold accepts within its own rows.
  std::vector<double> accepted(k_folds, 0.0), size(k_folds, 0.0);
  for (std::size_t k = 0; k < k_folds; ++k) {
    std::vector<float> p;
    std::vector<std::uint8_t> d;
    p.reserve(fold_rows[k].size());
    d.reserve(fold_rows[k].size());
    for (const auto row : fold_rows[k]) {
      p.push_back(proba[static_cast<std::size_t>(row)]);
      d.push_back(is_decoy[static_cast<std::size_t>(row)]);
    }
    const auto q = calculate_q_values(std::span<const float>(p), d);
    for (std::size_t i = 0; i < q.size(); ++i) accepted[k] += !d[i] && q[i] <= kFoldRefitQ ? 1.0 : 0.0;
    size[k] = static_cast<double>(fold_rows[k].size());
  }
  for (std::size_t k = 0; k < k_folds; ++k) {
    if (size[k] == 0.0) continue;
    double expected = 0.0;
    std::size_t others = 0;
    for (std::size_t j = 0; j < k_folds; ++j) {
      if (j == k || size[j] == 0.0) continue;
      expected += accepted[j] * size[k] / size[j];
      ++others;
    }
    if (others == 0) continue;
    expected /= static_cast<double>(others);
    if (expected >= static_cast<double>(kMinFoldRefitTargets) && accepted[k] < kFoldRefitShare * expected) {
      log::info("The FDR classifier of fold {} accepts {} of its targets at q-value {}, where the other folds' accept "
                "about {}; it is fitted again from new weights",
                k, accepted[k], kFoldRefitQ, std::lround(expected));
      worse.push_back(k);
    }
  }
  return worse;
}

std::vector<std::size_t> folds_tying_confident_targets(const std::vector<std::vector<std::int64_t>>& fold_rows,
                                                       const std::vector<std::uint8_t>& is_decoy,
                                                       const std::vector<std::uint8_t>& confident,
                                                       const std::vector<float>& proba) {
  std::vector<std::size_t> tying;
  // The best decoy of all folds: the folds' rows are ranked together.
  float best_decoy = std::numeric_limits<float>::infinity();
  for (const auto& rows : fold_rows)
    for (const auto row : rows)
      if (is_decoy[static_cast<std::size_t>(row)]) best_decoy = std::min(best_decoy, proba[static_cast<std::size_t>(row)]);
  for (std::size_t k = 0; k < fold_rows.size(); ++k) {
    // The fold's confident targets per probability.
    std::map<float, std::size_t> tied;
    for (const auto row : fold_rows[k]) {
      const auto i = static_cast<std::size_t>(row);
      const float p = proba[i];
      if (!is_decoy[i] && confident[i] && p > 0.0f && p < 1.0f) ++tied[p];
    }
    for (const auto& [p, count] : tied) {
      if (count < kMinTiedConfidentTargets || p <= best_decoy) continue;
      log::info("The FDR classifier of fold {} gives {} confident targets one probability ({}), behind a decoy; it "
                "is fitted again from new weights",
                k, count, p);
      tying.push_back(k);
      break;
    }
  }
  return tying;
}

// ---------------------------------------------------------------------------
// The steps of one FDR pass
// ---------------------------------------------------------------------------

namespace {

// The pass's rows, targets first and then decoys, with their labels (0.0
// for a target, 1.0 for a decoy). Rows without a value in some feature
// column are dropped, with a warning; counts of targets and decoys that
// differ by more than a tenth of their mean are warned about.
struct LabelledRows {
  Table rows;
  std::vector<double> labels;
  std::size_t n_targets = 0, n_decoys = 0;
  std::size_t size() const { return labels.size(); }
};

LabelledRows labelled_rows(const Table& targets, const Table& decoys, const std::vector<std::string>& columns) {
  const Table clean_targets = drop_missing(targets, columns);
  const Table clean_decoys = drop_missing(decoys, columns);
  if (clean_targets.num_rows() < targets.num_rows())
    log::warning("dropped {} target PSMs due to missing features", targets.num_rows() - clean_targets.num_rows());
  if (clean_decoys.num_rows() < decoys.num_rows())
    log::warning("dropped {} decoy PSMs due to missing features", decoys.num_rows() - clean_decoys.num_rows());

  LabelledRows out;
  out.n_targets = clean_targets.num_rows();
  out.n_decoys = clean_decoys.num_rows();
  const std::size_t n = out.n_targets + out.n_decoys;
  if (n > 0) {
    const double difference = std::abs(static_cast<double>(out.n_targets) - static_cast<double>(out.n_decoys)) /
                              (static_cast<double>(n) / 2.0);
    if (difference > 0.1) {
      log::warning("FDR calculation for {} target and {} decoy PSMs", out.n_targets, out.n_decoys);
      log::warning(
          "FDR calculation may be inaccurate as there is more than 10% difference in the number of target and decoy "
          "PSMs");
    }
  }
  out.rows = Table::concat({clean_targets, clean_decoys});
  out.labels.assign(n, 0.0);
  std::fill(out.labels.begin() + static_cast<std::ptrdiff_t>(out.n_targets), out.labels.end(), 1.0);
  return out;
}

// Nothing to train on or to score: an empty result with the columns a
// scored one has.
Table empty_result(Table rows, const Table& targets, const Table& decoys) {
  if (rows.num_columns() == 0) rows = targets.num_columns() ? targets.head(0) : decoys.head(0);
  rows.add_column("decoy", std::vector<double>{});
  rows.add_column("proba", std::vector<float>{});
  rows.add_column("qval", std::vector<double>{});
  return rows;
}

// How the rows are scored: each fold's rows by a classifier trained on the
// other folds' trainable rows or, where no classifier can be trained, all
// rows by `stand_in` in place of the decoy probabilities.
struct ScoringPlan {
  std::int64_t folds = kFdrFolds;
  std::vector<std::int64_t> fold;       // per row
  std::vector<std::uint8_t> trainable;  // per row: a fold classifier may learn it
  // Whether the fold classifiers are kept in the cross-fit state for the
  // next fit (not where the folds are not the salt's).
  bool keep_fold_classifiers = false;
  std::optional<std::vector<float>> stand_in;
};

ScoringPlan plan_scoring(const LabelledRows& in, foundation::Rng& rng, const CrossFit* cross_fit) {
  const Table& rows = in.rows;
  const std::size_t n = in.size();
  const bool has_score = rows.has_column("score");
  ScoringPlan plan;
  plan.keep_fold_classifiers = cross_fit != nullptr;

  // The folds of the cross-fitted scores: the rows of each fold are scored
  // by a classifier trained on the other folds only, so that no classifier
  // scores a row it was trained on (it would push the targets it learnt,
  // absent ones among them, ahead of the decoys it learnt). Target and decoy
  // of one elution group share their fold.
  plan.fold = assign_folds(rows, plan.folds, rng, cross_fit);
  const std::size_t fewest = fewest_training_decoy_precursors(rows, plan.fold, plan.folds, in.n_targets);

  // Too few decoy precursors for some fold's classifier to train on (a
  // precursor has several candidate rows: they count once): a classifier fitted
  // on a few dozen of them scores the rest no better than chance and, over
  // the steps of a search, ranks decoys that share a present target's
  // precursor among the best targets. The rows are ranked by their
  // candidate score instead, which has learnt nothing from the labels, so
  // counting decoys along it stays sound.
  if (fewest < kMinDecoysPerFold && has_score) {
    log::info("{} decoy precursors are too few to train the FDR classifier on (each of {} folds needs {} to train "
              "on); the PSMs are ranked by their candidate score",
              count_distinct_precursors(rows, in.n_targets), kFdrFolds, kMinDecoysPerFold);
    plan.stand_in = rank_by_score(rows);
    return plan;
  }
  // Rows without a candidate score and with too few decoys go into two
  // folds. When the groups' hash puts every row in one of them (a few
  // groups), the groups are shuffled into two folds from `rng` for this fit,
  // and the fold classifiers are not kept: these folds are not the salt's.
  const auto n_folds_used = [&] { return std::set<std::int64_t>(plan.fold.begin(), plan.fold.end()).size(); };
  if (fewest < kMinDecoysPerFold) {
    plan.folds = 2;
    plan.fold = assign_folds(rows, plan.folds, rng, cross_fit);
    if (n_folds_used() < 2) {
      plan.fold = assign_folds(rows, plan.folds, rng, nullptr);
      plan.keep_fold_classifiers = false;
    }
  }
  if (n_folds_used() < 2) {
    // Every row in one fold: a single elution group (dealt round-robin, two
    // groups fill two folds), with no rows but its own to learn from.
    log::warning("{} PSMs of a single elution group cannot be cross-fitted; they are left unranked", n);
    plan.stand_in = std::vector<float>(n, 0.5f);
    return plan;
  }

  // The classifier learns the confident targets against the decoys. Where
  // few of the library's precursors are in the run, nearly every target is
  // absent, and a classifier taught to tell every target from the decoys
  // learns whatever tells the library's targets from its decoys apart from
  // the evidence (how their fragments were predicted or derived), and ranks
  // the absent targets, which share it, ahead of the decoys. The targets
  // that the candidate score alone ranks within kConfidentTrainingQ carry
  // the evidence of presence; the other targets are scored, not learnt from.
  plan.trainable.assign(n, 1);
  if (has_score) {
    std::vector<float> score_rank = rank_by_score(rows);
    const std::size_t confident = mark_confident_targets(score_rank, in.labels, plan.trainable);
    if (confident < kMinConfidentTargets) {
      log::info("{} targets are confident by their candidate score alone, too few to train the FDR classifier on "
                "(it needs {}); the PSMs are ranked by their candidate score",
                confident, kMinConfidentTargets);
      plan.stand_in = std::move(score_rank);
      return plan;
    }
    log::debug("The FDR classifier learns {} confident targets of {} against {} decoys", confident, in.n_targets,
               in.n_decoys);
  }
  return plan;
}

// The classifier each fold was last scored with, kept in `cross_fit` per
// fold count; a fold that has none yet holds null.
std::vector<std::unique_ptr<ClassifierMixin>>& last_fold_classifiers(CrossFit& cross_fit, std::int64_t folds) {
  auto& last = cross_fit.last[folds];
  last.resize(static_cast<std::size_t>(folds));
  return last;
}

// Fits the folds of `plan` and scores each fold's rows into `proba`. A fold
// starts from its own last classifier in `last` (when there is one) or
// from a copy of `base`. Every fold's rows, start and seed are set here, in
// fold order and from `rng` as one fit after the other would draw them;
// the fits then run side by side and each fold's result depends on nothing
// else. A fold without rows to score is left out.
std::vector<FoldFit> fit_the_folds(const ScoringPlan& plan, const ClassifierMixin& base,
                                   const std::vector<std::unique_ptr<ClassifierMixin>>* last, const FoldData& data,
                                   foundation::Rng& rng, int n_threads, std::vector<float>& proba) {
  const std::size_t n = plan.fold.size();
  std::vector<FoldFit> fits;
  for (std::int64_t k = 0; k < plan.folds; ++k) {
    FoldFit fit;
    fit.fold = k;
    for (std::size_t i = 0; i < n; ++i)
      if (plan.fold[i] == k) fit.score.push_back(static_cast<std::int64_t>(i));
      else if (plan.trainable[i]) fit.train.push_back(static_cast<std::int64_t>(i));
    if (fit.score.empty()) continue;
    balance_training_rows(fit.train, data.labels);
    const ClassifierMixin* own = last ? (*last)[static_cast<std::size_t>(k)].get() : nullptr;
    fit.classifier = (own ? *own : base).clone();
    fit.classifier->reseed(rng.next());
    fits.push_back(std::move(fit));
  }
  fit_folds(fits, data, n_threads);
  for (const auto& fit : fits) score_fold(fit, data, proba);
  return fits;
}

// Whether the fold's classifier gave every row it scored one probability
// (with more than one row): a network that has learnt nothing of its rows.
bool gives_one_probability(const FoldFit& fit, const std::vector<float>& proba) {
  if (fit.score.size() < 2) return false;
  const float first = proba[fit.score.front()];
  return std::all_of(fit.score.begin(), fit.score.end(), [&](std::int64_t i) { return proba[i] == first; });
}

// The folds (indices into `fits`) whose classifier gives all their rows one
// probability.
std::vector<std::size_t> folds_giving_one_probability(const std::vector<FoldFit>& fits,
                                                      const std::vector<float>& proba) {
  std::vector<std::size_t> saturated;
  for (std::size_t k = 0; k < fits.size(); ++k) {
    if (!gives_one_probability(fits[k], proba)) continue;
    log::info("The FDR classifier of fold {} gives all of its {} rows one probability; it is fitted again from new "
              "weights",
              fits[k].fold, fits[k].score.size());
    saturated.push_back(k);
  }
  return saturated;
}

// Fits again, from a copy of `base` (new weights), every fold that one of
// the refit rules names. The rules run in this order, each on the scores
// that the rules before it left; a refit draws its seed from `rng`, in the
// order the folds are named. Every new fit is kept whatever it accepts, so
// that which fit scores a fold is never chosen by where its decoys fall.
void repair_folds(std::vector<FoldFit>& fits, const ClassifierMixin& base, const FoldData& data,
                  const std::vector<std::uint8_t>& confident, foundation::Rng& rng, std::vector<float>& proba) {
  const auto refit = [&](std::size_t k) { refit_from_new_weights(fits[k], base, rng, data, proba); };

  // A saturated fold: its network gives every row one decoy probability
  // (1 in float), where its loss has no gradient, so no later fit that
  // starts from it can move it again, and every row of the fold would rank
  // as a decoy in this search and in every later one.
  for (const std::size_t k : folds_giving_one_probability(fits, proba)) {
    refit(k);
    if (gives_one_probability(fits[k], proba))
      log::warning("The FDR classifier of fold {} gives all of its {} rows one probability after a fit from new "
                   "weights; they rank as ties",
                   fits[k].fold, fits[k].score.size());
  }

  const std::vector<std::vector<std::int64_t>> fold_rows = rows_of_folds(fits);
  // A fold whose network ties a block of confident targets (the trainable
  // ones) behind a decoy: a dead region of the network, which a fresh
  // network rarely has in the same place.
  for (const std::size_t k : folds_tying_confident_targets(fold_rows, data.is_decoy, confident, proba)) refit(k);
  // A fold ranking its rows far worse than the others rank theirs: warm
  // started from the network it was last scored with, it has come to rank
  // a few of its decoys among its best targets, and every later fit that
  // starts from it would keep that.
  for (const std::size_t k : folds_ranking_far_worse(fold_rows, data.is_decoy, proba)) refit(k);
}

// Keeps each fold's classifier in `last` (when the fold classifiers are
// kept) and hands the last fold's to `classifier`.
void keep_fitted_classifiers(std::vector<FoldFit>& fits, std::vector<std::unique_ptr<ClassifierMixin>>* last,
                             std::unique_ptr<ClassifierMixin>& classifier) {
  std::unique_ptr<ClassifierMixin> fitted;
  for (auto& fit : fits) {
    if (last) (*last)[static_cast<std::size_t>(fit.fold)] = fit.classifier->clone();
    fitted = std::move(fit.classifier);
  }
  classifier = std::move(fitted);
}

}  // namespace

Table perform_fdr(std::unique_ptr<ClassifierMixin>& classifier, const std::vector<std::string>& columns,
                  const Table& targets, const Table& decoys, foundation::Rng& rng, const FdrOptions& options) {
  if (!classifier) throw ValueError("perform_fdr needs a classifier");
  LabelledRows in = labelled_rows(targets, decoys, columns);
  if (in.size() == 0) return empty_result(std::move(in.rows), targets, decoys);
  ScoringPlan plan = plan_scoring(in, rng, options.cross_fit);
  if (plan.stand_in)
    return score_and_compete(std::move(in.rows), std::move(in.labels), std::move(*plan.stand_in), options);

  // Fit the folds.
  std::vector<std::unique_ptr<ClassifierMixin>>* last =
      plan.keep_fold_classifiers ? &last_fold_classifiers(*options.cross_fit, plan.folds) : nullptr;
  const FoldData data{feature_matrix(in.rows, columns), in.labels, decoy_flags(in.labels), options.log_acc_warning};
  std::vector<float> proba(in.size(), 0.0f);
  std::vector<FoldFit> fits = fit_the_folds(plan, *classifier, last, data, rng, options.n_threads, proba);
  // Repair the folds whose classifier failed.
  repair_folds(fits, *classifier, data, plan.trainable, rng, proba);
  // Put the folds on one scale: their rows are ranked together from here
  // on (fragment competition, the q-values), and a fold whose network learnt
  // a scale of its own is put on the others'.
  align_fold_scales(rows_of_folds(fits), data.is_decoy, proba);
  keep_fitted_classifiers(fits, last, classifier);
  // Compete: fragments, then the best row per group, and the q-values.
  return score_and_compete(std::move(in.rows), std::move(in.labels), std::move(proba), options);
}

}  // namespace karvost::peptide_search
