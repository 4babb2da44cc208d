#include "peptide_search/fdr_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <set>
#include <numeric>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>

#include "classifiers/classifiers.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/torch/threads.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/fragment_competition.h"
#include "peptide_search/q_values.h"
#include "spectro/common/checkpoint.h"

namespace karvost::peptide_search {

using classifiers::FCNClassifier;
using classifiers::FCNOptions;
using classifiers::get_fdr_clf_cls;
using classifiers::LGBMClassifier;
using classifiers::LogisticRegressionClassifier;
using classifiers::MLPClassifier;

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

std::vector<std::uint8_t> decoy_flags(const Table& rows) {
  const auto decoy = column_as_double(rows.column("decoy"));
  std::vector<std::uint8_t> flags(decoy.size());
  for (std::size_t i = 0; i < decoy.size(); ++i) flags[i] = decoy[i] > 0.5 ? 1 : 0;
  return flags;
}

// Sorts by proba and (re)computes qval.
Table sort_and_score(const Table& rows) {
  Table sorted = rows.sort({{"proba", true}});
  const auto proba = column_as_double(sorted.column("proba"));
  sorted.add_column("qval", calculate_q_values(std::span<const double>(proba), decoy_flags(sorted)));
  return sorted;
}

// A host tensor of the checkpoint as a snapshot array (the form in which
// classifier states carry their weights).
Snapshot host_tensor_snapshot(const spectro::HostTensor& tensor) {
  using spectro::DType;
  switch (tensor.dtype) {
    case DType::F32: return foundation::snapshot_array(tensor.values<float>(), tensor.shape);
    case DType::F64: return foundation::snapshot_array(tensor.values<double>(), tensor.shape);
    case DType::I64: return foundation::snapshot_array(tensor.values<std::int64_t>(), tensor.shape);
    case DType::I32: return foundation::snapshot_array(tensor.values<std::int32_t>(), tensor.shape);
    case DType::U8: return foundation::snapshot_array(tensor.values<std::uint8_t>(), tensor.shape);
    case DType::I8: return foundation::snapshot_array(tensor.values<std::int8_t>(), tensor.shape);
    default:
      throw ValueError(fmt::format("FDR classifier weights of type {} are not supported",
                                   spectro::dtype_name(tensor.dtype)));
  }
}

// The fold of every row: its elution group's (a row of its own without
// that column). With a cross-fit state the group's fold is its salted hash,
// the same in every fit; otherwise the distinct groups, in a random order,
// are dealt round-robin into `folds` folds.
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

// Sorts, scores, runs the fragment competition and keeps the best row per
// elution group (or precursor); the tail of perform_fdr.
Table score_and_compete(Table rows, std::vector<double> labels, std::vector<float> proba, bool competitive,
                        bool group_channels, const Table* fragments, const NDArray<float>* dia_cycle,
                        double fdr_heuristic) {
  rows.add_column("decoy", std::move(labels));
  rows.add_column("proba", std::move(proba));
  rows = sort_and_score(rows);

  // Fragment competition, for runs without ion mobility (at most 2 scans per
  // cycle position), among the rows below the heuristic q-value.
  if (dia_cycle && dia_cycle->ndim() == 4 && dia_cycle->dim(2) <= 2) {
    const auto qval = rows.values<double>("qval");
    std::size_t cut = 0;
    while (cut < qval.size() && qval[cut] < fdr_heuristic) ++cut;
    if (cut == 0) cut = rows.num_rows();
    if (fragments) rows = FragmentCompetition().run_competition(rows.head(cut), *fragments, *dia_cycle);
  }

  std::vector<std::string> groups;
  if (competitive) {
    groups = group_channels ? std::vector<std::string>{"elution_group_index", "channel"}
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
  std::vector<float> rank(score.size());
  const double denominator = static_cast<double>(score.size()) + 1.0;
  std::size_t first = 0;
  for (std::size_t place = 0; place < order.size(); ++place) {
    const double a = score[order[place]], b = score[order[first]];
    if (place > 0 && !(a == b || (std::isnan(a) && std::isnan(b)))) first = place;
    rank[order[place]] = static_cast<float>((static_cast<double>(first) + 1.0) / denominator);
  }
  return rank;
}

// Marks the targets that `rank` (the candidate score's) puts within
// kConfidentTrainingQ (decoys counted along it) as rows to train on, and
// every other target as one not to; decoys stay marked. Returns how many
// targets are marked.
std::size_t mark_confident_targets(std::span<const float> rank, const std::vector<double>& labels,
                                   std::vector<std::uint8_t>& trainable) {
  std::vector<std::uint8_t> decoy(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) decoy[i] = labels[i] > 0.5 ? 1 : 0;
  const auto q = calculate_q_values(rank, decoy);
  std::size_t confident = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (decoy[i]) continue;
    trainable[i] = q[i] <= kConfidentTrainingQ ? 1 : 0;
    confident += trainable[i];
  }
  return confident;
}

// One fold of the cross-fitted scores: the rows it trains on and scores,
// and the classifier that trains on them.
struct FoldFit {
  std::int64_t fold = 0;
  std::vector<std::int64_t> train, score;
  std::unique_ptr<ClassifierMixin> classifier;
};

void fit_fold(FoldFit& fit, const NDArray<float>& x, const std::vector<double>& labels, bool log_acc_warning) {
  std::vector<std::int64_t> y(fit.train.size());
  for (std::size_t r = 0; r < fit.train.size(); ++r) y[r] = static_cast<std::int64_t>(labels[fit.train[r]]);
  fit.classifier->fit(take_rows(x, fit.train),
                      NDArray<std::int64_t>(std::move(y), {static_cast<std::int64_t>(fit.train.size())}),
                      log_acc_warning);
}

// Fits the folds on up to `n_threads` threads at once. Every fit runs its
// tensor operations on one thread (the classifiers train on one thread,
// for the same numbers on every setting). The tensor library's intra-op
// thread count is a process-wide setting that every thread reads when it
// first runs a tensor operation, so it is set to one here, on the calling
// thread, before any fit starts and given back after the last ends: the
// fold threads are new, take that count, and none of them changes it.
// The first failure, in fold order, is thrown once every fit has ended.
void fit_folds(std::vector<FoldFit>& fits, const NDArray<float>& x, const std::vector<double>& labels,
               bool log_acc_warning, int n_threads) {
  const std::size_t threads = std::min<std::size_t>(fits.size(), static_cast<std::size_t>(std::max(n_threads, 1)));
  if (threads <= 1) {
    for (auto& fit : fits) fit_fold(fit, x, labels, log_acc_warning);
    return;
  }
  auto one_thread = foundation::set_torch_n_threads(1);
  std::vector<std::exception_ptr> errors(fits.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < fits.size(); i = next++) {
      try {
        fit_fold(fits[i], x, labels, log_acc_warning);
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

Table concat_results(const std::vector<Table>& parts) {
  // An empty part may lack the work columns of the others; leave it out.
  std::vector<Table> non_empty;
  for (const auto& part : parts)
    if (part.num_rows() > 0) non_empty.push_back(part);
  if (non_empty.empty()) return parts.empty() ? Table() : parts.front();
  return Table::concat(non_empty);
}


}  // namespace

// ---------------------------------------------------------------------------

Table perform_fdr(std::unique_ptr<ClassifierMixin>& classifier, const std::vector<std::string>& columns,
                  const Table& targets, const Table& decoys, foundation::Rng& rng, bool competitive,
                  bool group_channels, const Table* fragments, const NDArray<float>* dia_cycle, double fdr_heuristic,
                  bool log_acc_warning, CrossFit* cross_fit, int n_threads) {
  if (!classifier) throw ValueError("perform_fdr needs a classifier");
  const Table clean_targets = drop_missing(targets, columns);
  const Table clean_decoys = drop_missing(decoys, columns);
  if (clean_targets.num_rows() < targets.num_rows())
    log::warning("dropped {} target PSMs due to missing features", targets.num_rows() - clean_targets.num_rows());
  if (clean_decoys.num_rows() < decoys.num_rows())
    log::warning("dropped {} decoy PSMs due to missing features", decoys.num_rows() - clean_decoys.num_rows());

  const std::size_t n_targets = clean_targets.num_rows(), n_decoys = clean_decoys.num_rows();
  const std::size_t n = n_targets + n_decoys;
  if (n > 0) {
    const double difference = std::abs(static_cast<double>(n_targets) - static_cast<double>(n_decoys)) /
                              (static_cast<double>(n) / 2.0);
    if (difference > 0.1) {
      log::warning("FDR calculation for {} target and {} decoy PSMs", n_targets, n_decoys);
      log::warning(
          "FDR calculation may be inaccurate as there is more than 10% difference in the number of target and decoy "
          "PSMs");
    }
  }

  Table rows = Table::concat({clean_targets, clean_decoys});
  std::vector<double> labels(n, 0.0);
  std::fill(labels.begin() + static_cast<std::ptrdiff_t>(n_targets), labels.end(), 1.0);
  if (n == 0) {
    // Nothing to train on or to score: an empty result with the columns a
    // scored one has.
    if (rows.num_columns() == 0) rows = targets.num_columns() ? targets.head(0) : decoys.head(0);
    rows.add_column("decoy", std::vector<double>{});
    rows.add_column("proba", std::vector<float>{});
    rows.add_column("qval", std::vector<double>{});
    return rows;
  }

  // The folds of the cross-fitted scores: the rows of each fold are scored
  // by a classifier trained on the other folds only, so that no classifier
  // scores a row it was trained on (it would push the targets it learnt,
  // absent ones among them, ahead of the decoys it learnt). Target and decoy
  // of one elution group share their fold.
  const bool has_score = rows.has_column("score");
  std::int64_t folds = kFdrFolds;
  std::vector<std::int64_t> fold = assign_folds(rows, folds, rng, cross_fit);
  const std::size_t fewest = fewest_training_decoy_precursors(rows, fold, folds, n_targets);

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
              count_distinct_precursors(rows, n_targets), kFdrFolds, kMinDecoysPerFold);
    std::vector<float> rank = rank_by_score(rows);
    return score_and_compete(std::move(rows), std::move(labels), std::move(rank), competitive, group_channels,
                             fragments, dia_cycle, fdr_heuristic);
  }
  // Rows without a candidate score and with too few decoys go into two
  // folds; when the groups' hash leaves a fold without rows to train on
  // (a few groups), they are dealt into two folds for this fit alone.
  bool keep_fold_classifiers = cross_fit != nullptr;
  if (fewest < kMinDecoysPerFold) {
    folds = 2;
    fold = assign_folds(rows, folds, rng, cross_fit);
    if (std::set<std::int64_t>(fold.begin(), fold.end()).size() < 2) {
      fold = assign_folds(rows, folds, rng, nullptr);
      keep_fold_classifiers = false;
    }
  }
  if (std::set<std::int64_t>(fold.begin(), fold.end()).size() < 2) {
    // One elution group: nothing to learn from that is not its own rows.
    log::warning("{} PSMs of a single elution group cannot be cross-fitted; they are left unranked", n);
    std::vector<float> proba(n, 0.5f);
    return score_and_compete(std::move(rows), std::move(labels), std::move(proba), competitive, group_channels,
                             fragments, dia_cycle, fdr_heuristic);
  }

  // The classifier learns the confident targets against the decoys. Where
  // few of the library's precursors are in the run, nearly every target is
  // absent, and a classifier taught to tell every target from the decoys
  // learns whatever tells the library's targets from its decoys apart from
  // the evidence (how their fragments were predicted or derived), and ranks
  // the absent targets, which share it, ahead of the decoys. The targets
  // that the candidate score alone ranks within kConfidentTrainingQ carry
  // the evidence of presence; the other targets are scored, not learnt from.
  std::vector<std::uint8_t> trainable(n, 1);
  if (has_score) {
    std::vector<float> rank = rank_by_score(rows);
    const std::size_t confident = mark_confident_targets(rank, labels, trainable);
    if (confident < kMinConfidentTargets) {
      log::info("{} targets are confident by their candidate score alone, too few to train the FDR classifier on "
                "(it needs {}); the PSMs are ranked by their candidate score",
                confident, kMinConfidentTargets);
      return score_and_compete(std::move(rows), std::move(labels), std::move(rank), competitive, group_channels,
                               fragments, dia_cycle, fdr_heuristic);
    }
    log::debug("The FDR classifier learns {} confident targets of {} against {} decoys", confident, n_targets, n_decoys);
  }

  const NDArray<float> x = feature_matrix(rows, columns);
  std::vector<std::unique_ptr<ClassifierMixin>>* last = nullptr;
  if (keep_fold_classifiers) {
    last = &cross_fit->last[folds];
    last->resize(static_cast<std::size_t>(folds));
  }
  // Every fold's rows, start and seed are set here, in fold order and from
  // `rng` as one fit after the other would draw them; the fits then run
  // side by side and each fold's result depends on nothing else.
  std::vector<FoldFit> fits;
  for (std::int64_t k = 0; k < folds; ++k) {
    FoldFit fit;
    fit.fold = k;
    for (std::size_t i = 0; i < n; ++i)
      if (fold[i] == k) fit.score.push_back(static_cast<std::int64_t>(i));
      else if (trainable[i]) fit.train.push_back(static_cast<std::int64_t>(i));
    if (fit.score.empty()) continue;
    auto& own = last ? (*last)[static_cast<std::size_t>(k)] : classifier;
    fit.classifier = own ? own->clone() : classifier->clone();
    fit.classifier->reseed(rng.next());
    fits.push_back(std::move(fit));
  }
  fit_folds(fits, x, labels, log_acc_warning, n_threads);
  std::vector<float> proba(n, 0.0f);
  std::unique_ptr<ClassifierMixin> fitted;
  for (auto& fit : fits) {
    const NDArray<float> proba_matrix = fit.classifier->predict_proba(take_rows(x, fit.score));
    for (std::size_t r = 0; r < fit.score.size(); ++r) proba[fit.score[r]] = proba_matrix.data()[r * 2 + 1];
    if (last) (*last)[static_cast<std::size_t>(fit.fold)] = fit.classifier->clone();
    fitted = std::move(fit.classifier);
  }
  classifier = std::move(fitted);
  return score_and_compete(std::move(rows), std::move(labels), std::move(proba), competitive, group_channels, fragments,
                           dia_cycle, fdr_heuristic);
}

// ---------------------------------------------------------------------------

FDRManager::FDRManager(std::vector<std::string> feature_columns, std::unique_ptr<ClassifierMixin> base_classifier,
                       foundation::Rng rng)
    : feature_columns_(std::move(feature_columns)), classifier_(std::move(base_classifier)), rng_(std::move(rng)) {
  if (!classifier_) throw ValueError("FDRManager needs a base classifier");
  load_classifier_store();
}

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

FDRManager::FDRManager(const FDRManager& other)
    : current_clf_index(other.current_clf_index), best_clf_index(other.best_clf_index), n_threads(other.n_threads),
      feature_columns_(other.feature_columns_), classifier_(other.classifier_->clone()), pretrained_(other.pretrained_),
      cross_fits_(other.cross_fits_), rng_(other.rng_) {
  for (const auto& [hash, versions] : other.classifier_store_) {
    auto& list = classifier_store_[hash];
    for (const auto& clf : versions) list.push_back(clf->clone());
  }
}

FDRManager& FDRManager::operator=(const FDRManager& other) {
  if (this != &other) *this = FDRManager(other);
  return *this;
}

std::string FDRManager::column_hash(std::vector<std::string> columns) {
  std::sort(columns.begin(), columns.end());
  const std::string text = fmt::format("{}", fmt::join(columns, ","));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 digest failed");
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void FDRManager::add_classifier(const std::string& hash, std::unique_ptr<ClassifierMixin> classifier) {
  if (!classifier) throw ValueError("add_classifier needs a classifier");
  classifier_store_[hash].push_back(std::move(classifier));
}

std::unique_ptr<ClassifierMixin> FDRManager::get_classifier(const std::vector<std::string>& columns,
                                                            std::int64_t version) const {
  const std::string hash = column_hash(columns);
  const auto it = classifier_store_.find(hash);
  if (it == classifier_store_.end() || it->second.empty()) return classifier_->clone();
  const auto size = static_cast<std::int64_t>(it->second.size());
  const std::int64_t position = version < 0 ? size + version : version;
  if (position < 0 || position >= size)
    throw IndexError(fmt::format("Classifier version {} not found: the column set has {} versions", version, size));
  return it->second[static_cast<std::size_t>(position)]->clone();
}

void FDRManager::load_classifier_store(const std::optional<std::filesystem::path>& checkpoint) {
  std::filesystem::path path;
  if (checkpoint) {
    path = *checkpoint;
  } else {
    try {
      path = spectro::checkpoint_folder() / "fdr" / "base.st";
    } catch (const FileNotFoundError&) {
      path = std::filesystem::path("ckpts") / "fdr" / "base.st";  // no package data folder at all
    }
  }
  if (!std::filesystem::exists(path)) {
    // No pretrained FDR classifier ships with the application: every
    // column set starts from a fresh classifier, as it should.
    log::debug("Checkpoint file not found: {}", path.string());
    return;
  }
  log::debug("Loading classifier from {}", path.string());
  auto [config, weights] = spectro::load_config_and_host_state_dict(path);
  Snapshot state = config.is_object() ? Snapshot(config) : Snapshot::object();
  Snapshot network = Snapshot::object();
  for (const auto& [name, tensor] : weights) network[name] = host_tensor_snapshot(tensor);
  state["network_state_dict"] = std::move(network);
  auto classifier = classifier_->clone();
  classifier->from_state_dict(state);
  const std::string key = config.contains("column_hash") && config.at("column_hash").is_string()
                              ? config.at("column_hash").get<std::string>()
                              : path.stem().string();
  auto& versions = classifier_store_[key];
  if (versions.empty()) pretrained_.insert(key);
  versions.push_back(std::move(classifier));
}

std::unique_ptr<ClassifierMixin> FDRManager::start_classifier(const std::vector<std::string>& columns) const {
  const std::string hash = column_hash(columns);
  const auto it = classifier_store_.find(hash);
  if (pretrained_.count(hash) && it != classifier_store_.end() && !it->second.empty())
    return it->second.front()->clone();
  return classifier_->clone();
}

Table FDRManager::fit_predict(const Table& features, const std::string& decoy_strategy, bool competitive,
                              const Table* fragments, const NDArray<float>* dia_cycle, std::int64_t decoy_channel) {
  if (decoy_strategy != "precursor" && decoy_strategy != "precursor_channel_wise" && decoy_strategy != "channel")
    throw ValueError(fmt::format("Invalid decoy_strategy: {}", decoy_strategy));
  const bool precursor_strategy = decoy_strategy == "precursor" || decoy_strategy == "precursor_channel_wise";
  if (precursor_strategy && !features.has_column("decoy")) throw ValueError("decoy column not found in features_df");
  if (decoy_strategy != "precursor" && !features.has_column("channel"))
    throw ValueError("channel column not found in features_df");
  if (decoy_strategy == "channel") {
    if (decoy_channel == -1) throw ValueError("decoy_channel must be set if decoy_type is channel");
    const auto channel = column_as_int64(features.column("channel"));
    if (std::find(channel.begin(), channel.end(), decoy_channel) == channel.end())
      throw ValueError(fmt::format("decoy_channel {} not found in features_df", decoy_channel));
  }
  if (decoy_channel > -1 && precursor_strategy) {
    log::warning("decoy_channel is ignored if decoy_type is precursor");
    decoy_channel = -1;
  }

  std::vector<std::string> columns;
  for (const auto& name : feature_columns_)
    if (features.has_column(name)) columns.push_back(name);
  std::sort(columns.begin(), columns.end());
  if (columns.empty()) throw ValueError("No feature columns found in features_df");

  log::info("Fit FDR classifier and predict PSM probabilities");
  log::debug("Performing {} FDR with {} features, Decoy channel: {}", decoy_strategy, columns.size(), decoy_channel);

  std::unique_ptr<ClassifierMixin> classifier = start_classifier(columns);
  const std::string hash = column_hash(columns);
  auto [cross, fresh] = cross_fits_.try_emplace(hash);
  if (fresh) cross->second.salt = rng_.next();
  CrossFit* cross_fit = &cross->second;

  auto mask_of = [](const std::vector<std::int64_t>& values, auto predicate) {
    std::vector<std::uint8_t> mask(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) mask[i] = predicate(values[i]) ? 1 : 0;
    return mask;
  };

  Table result;
  if (decoy_strategy == "precursor") {
    const auto decoy = column_as_int64(features.column("decoy"));
    result = perform_fdr(classifier, columns, features.filter(mask_of(decoy, [](auto d) { return d == 0; })),
                         features.filter(mask_of(decoy, [](auto d) { return d == 1; })), rng_, competitive,
                         true, fragments, dia_cycle, 0.1, false, cross_fit, n_threads);
  } else if (decoy_strategy == "precursor_channel_wise") {
    const auto decoy = column_as_int64(features.column("decoy"));
    const auto channel = column_as_int64(features.column("channel"));
    std::vector<std::int64_t> channels;
    for (auto ch : channel)
      if (std::find(channels.begin(), channels.end(), ch) == channels.end()) channels.push_back(ch);
    std::vector<Table> parts;
    for (auto ch : channels) {
      std::vector<std::uint8_t> target_mask(channel.size()), decoy_mask(channel.size());
      for (std::size_t i = 0; i < channel.size(); ++i) {
        target_mask[i] = channel[i] == ch && decoy[i] == 0;
        decoy_mask[i] = channel[i] == ch && decoy[i] == 1;
      }
      parts.push_back(perform_fdr(classifier, columns, features.filter(target_mask), features.filter(decoy_mask), rng_,
                                  competitive, true, fragments, dia_cycle, 0.1, false, cross_fit, n_threads));
    }
    result = concat_results(parts);
  } else {
    const auto channel = column_as_int64(features.column("channel"));
    std::vector<std::int64_t> channels;
    for (auto ch : channel)
      if (ch != decoy_channel && std::find(channels.begin(), channels.end(), ch) == channels.end())
        channels.push_back(ch);
    const Table decoy_rows = features.filter(mask_of(channel, [&](auto c) { return c == decoy_channel; }));
    std::vector<Table> parts;
    for (auto ch : channels)
      parts.push_back(perform_fdr(classifier, columns,
                                  features.filter(mask_of(channel, [&](auto c) { return c == ch; })), decoy_rows, rng_,
                                  competitive, false, fragments, dia_cycle, 0.1, false, cross_fit, n_threads));
    result = concat_results(parts);
    if (result.num_rows() > 0) {
      const auto result_channel = column_as_int64(result.column("channel"));
      auto decoy = column_as_double(result.column("decoy"));
      for (std::size_t i = 0; i < decoy.size(); ++i)
        if (result_channel[i] == decoy_channel) decoy[i] = 1.0;
      result.add_column("decoy", std::move(decoy));
    }
  }

  auto& versions = classifier_store_[column_hash(columns)];
  versions.push_back(std::move(classifier));
  current_clf_index = static_cast<std::int64_t>(versions.size()) - 1;
  return result;
}



// ---------------------------------------------------------------------------
// Snapshots of a manager

namespace {

using foundation::SnapshotError;

std::string classifier_kind(const ClassifierMixin& classifier) {
  if (dynamic_cast<const FCNClassifier*>(&classifier)) return "fcn";
  if (dynamic_cast<const LogisticRegressionClassifier*>(&classifier)) return "logreg";
  if (dynamic_cast<const MLPClassifier*>(&classifier)) return "mlp";
  if (dynamic_cast<const LGBMClassifier*>(&classifier)) return "lgbm";
  throw ValueError("This classifier kind cannot be saved");
}

Snapshot classifier_snapshot(const ClassifierMixin& classifier) {
  Snapshot out = Snapshot::object();
  out["kind"] = classifier_kind(classifier);
  if (const auto* fcn = dynamic_cast<const FCNClassifier*>(&classifier)) {
    const FCNOptions& o = fcn->options();
    Snapshot options = Snapshot::object();
    options["input_dim"] = o.input_dim;
    options["output_dim"] = o.output_dim;
    options["test_size"] = o.test_size;
    options["batch_size"] = o.batch_size;
    options["epochs"] = o.epochs;
    options["learning_rate"] = o.learning_rate;
    options["weight_decay"] = o.weight_decay;
    options["layers"] = o.layers;
    options["dropout"] = o.dropout;
    options["n_threads"] = o.n_threads ? Snapshot(*o.n_threads) : Snapshot(nullptr);
    options["device"] = o.device;
    options["random_seed"] = o.random_seed ? Snapshot(*o.random_seed) : Snapshot(nullptr);
    out["options"] = std::move(options);
  }
  out["state"] = classifier.to_state_dict();
  return out;
}

const Snapshot& field(const Snapshot& value, const char* key, const std::string& where) {
  if (!value.is_object() || !value.contains(key))
    throw SnapshotError(fmt::format("{}: field '{}' is missing", where, key));
  return value.at(key);
}

std::int64_t int_field(const Snapshot& value, const char* key, const std::string& where) {
  const Snapshot& v = field(value, key, where);
  if (!v.is_number_integer()) throw SnapshotError(fmt::format("{}: field '{}' must be an integer", where, key));
  return v.get<std::int64_t>();
}

double number_field(const Snapshot& value, const char* key, const std::string& where, bool positive = false) {
  const Snapshot& v = field(value, key, where);
  if (!v.is_number()) throw SnapshotError(fmt::format("{}: field '{}' must be a number", where, key));
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0.0 || (positive && d == 0.0))
    throw SnapshotError(fmt::format("{}: field '{}' is out of bounds ({})", where, key, d));
  return d;
}

std::unique_ptr<ClassifierMixin> classifier_from_snapshot(const Snapshot& value, const std::string& where) {
  const Snapshot& kind_value = field(value, "kind", where);
  if (!kind_value.is_string()) throw SnapshotError(fmt::format("{}: field 'kind' must be a text", where));
  const std::string kind = kind_value.get<std::string>();
  const Snapshot& state = field(value, "state", where);
  if (!state.is_object()) throw SnapshotError(fmt::format("{}: field 'state' must be a mapping", where));
  try {
    if (kind == "fcn") {
      const Snapshot& o = field(value, "options", where);
      const std::string w = where + " options";
      FCNOptions options;
      options.input_dim = int_field(o, "input_dim", w);
      options.output_dim = int_field(o, "output_dim", w);
      options.test_size = number_field(o, "test_size", w);
      options.batch_size = int_field(o, "batch_size", w);
      options.epochs = int_field(o, "epochs", w);
      options.learning_rate = number_field(o, "learning_rate", w);
      options.weight_decay = number_field(o, "weight_decay", w);
      options.dropout = number_field(o, "dropout", w);
      if (options.input_dim < 1 || options.output_dim < 1 || options.batch_size < 1 || options.epochs < 0 ||
          options.test_size >= 1.0 || options.dropout >= 1.0)
        throw SnapshotError(fmt::format("{}: classifier settings out of bounds", w));
      const Snapshot& layers = field(o, "layers", w);
      if (!layers.is_array()) throw SnapshotError(fmt::format("{}: field 'layers' must be a list", w));
      options.layers.clear();
      for (const auto& l : layers) {
        if (!l.is_number_integer() || l.get<std::int64_t>() < 1 || l.get<std::int64_t>() > (1 << 20))
          throw SnapshotError(fmt::format("{}: field 'layers' holds an invalid layer width", w));
        options.layers.push_back(l.get<std::int64_t>());
      }
      const Snapshot& threads = field(o, "n_threads", w);
      if (!threads.is_null()) {
        if (!threads.is_number_integer() || threads.get<std::int64_t>() < 1 || threads.get<std::int64_t>() > 4096)
          throw SnapshotError(fmt::format("{}: field 'n_threads' is out of bounds", w));
        options.n_threads = static_cast<int>(threads.get<std::int64_t>());
      }
      const Snapshot& device = field(o, "device", w);
      if (!device.is_string()) throw SnapshotError(fmt::format("{}: field 'device' must be a text", w));
      options.device = device.get<std::string>();
      const Snapshot& seed = field(o, "random_seed", w);
      if (!seed.is_null()) {
        if (!seed.is_number_integer()) throw SnapshotError(fmt::format("{}: field 'random_seed' must be an integer", w));
        options.random_seed = seed.get<std::int64_t>();
      }
      auto clf = std::make_unique<FCNClassifier>(options);
      clf->from_state_dict(state);
      clf->options() = options;  // the state's training settings are these same values
      return clf;
    }
    if (kind == "logreg" || kind == "mlp" || kind == "lgbm") {
      auto clf = get_fdr_clf_cls(kind)();
      clf->from_state_dict(state);
      return clf;
    }
  } catch (const SnapshotError&) {
    throw;
  } catch (const std::exception& e) {
    throw SnapshotError(fmt::format("{}: the classifier state cannot be restored: {}", where, e.what()));
  }
  throw SnapshotError(fmt::format("{}: unknown classifier kind '{}'", where, kind));
}

}  // namespace

Snapshot FDRManager::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["feature_columns"] = feature_columns_;
  out["classifier"] = classifier_snapshot(*classifier_);
  Snapshot store = Snapshot::object();
  for (const auto& [hash, versions] : classifier_store_) {
    Snapshot list = Snapshot::array();
    for (const auto& clf : versions) list.push_back(classifier_snapshot(*clf));
    store[hash] = std::move(list);
  }
  out["classifier_store"] = std::move(store);
  out["current_clf_index"] = current_clf_index;
  out["best_clf_index"] = best_clf_index;
  out["pretrained_column_hashes"] = std::vector<std::string>(pretrained_.begin(), pretrained_.end());
  Snapshot cross_fits = Snapshot::object();
  for (const auto& [hash, cross] : cross_fits_) {
    Snapshot entry = Snapshot::object();
    entry["salt"] = std::to_string(cross.salt);
    Snapshot per_count = Snapshot::object();
    for (const auto& [folds, classifiers] : cross.last) {
      Snapshot list = Snapshot::array();
      for (const auto& clf : classifiers) list.push_back(clf ? classifier_snapshot(*clf) : Snapshot(nullptr));
      per_count[std::to_string(folds)] = std::move(list);
    }
    entry["last"] = std::move(per_count);
    cross_fits[hash] = std::move(entry);
  }
  out["cross_fits"] = std::move(cross_fits);
  out["rng_state"] = rng_.state();
  return out;
}

FDRManager fdr_manager_from_snapshot(const Snapshot& value) {
  const std::string where = "fdr_manager";
  const Snapshot& columns_value = field(value, "feature_columns", where);
  if (!columns_value.is_array()) throw SnapshotError("fdr_manager: field 'feature_columns' must be a list");
  std::vector<std::string> columns;
  for (const auto& c : columns_value) {
    if (!c.is_string()) throw SnapshotError("fdr_manager: field 'feature_columns' must hold texts");
    columns.push_back(c.get<std::string>());
  }
  auto base = classifier_from_snapshot(field(value, "classifier", where), "fdr_manager classifier");
  const Snapshot& store = field(value, "classifier_store", where);
  if (!store.is_object()) throw SnapshotError("fdr_manager: field 'classifier_store' must be a mapping");

  FDRManager manager(std::move(columns), std::move(base));
  manager.classifier_store_.clear();  // exactly the saved versions, not the checkpoint again
  manager.pretrained_.clear();
  manager.cross_fits_.clear();
  std::int64_t longest = 0;
  for (const auto& [hash, versions] : store.items()) {
    if (!versions.is_array())
      throw SnapshotError(fmt::format("fdr_manager: classifier_store '{}' must be a list", hash));
    auto& list = manager.classifier_store_[hash];
    for (std::size_t i = 0; i < versions.size(); ++i)
      list.push_back(classifier_from_snapshot(versions[i], fmt::format("fdr_manager classifier_store '{}' [{}]", hash, i)));
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(list.size()));
  }
  manager.current_clf_index = int_field(value, "current_clf_index", where);
  manager.best_clf_index = int_field(value, "best_clf_index", where);
  // Optional: without it every fit starts from the base classifier.
  if (value.contains("pretrained_column_hashes")) {
    const Snapshot& hashes = value.at("pretrained_column_hashes");
    if (!hashes.is_array()) throw SnapshotError("fdr_manager: field 'pretrained_column_hashes' must be a list");
    for (const auto& h : hashes) {
      if (!h.is_string() || !manager.classifier_store_.count(h.get<std::string>()))
        throw SnapshotError("fdr_manager: field 'pretrained_column_hashes' must name column hashes of the store");
      manager.pretrained_.insert(h.get<std::string>());
    }
  }
  // Optional: without it the folds are dealt afresh.
  if (value.contains("cross_fits")) {
    const Snapshot& cross_fits = value.at("cross_fits");
    if (!cross_fits.is_object()) throw SnapshotError("fdr_manager: field 'cross_fits' must be a mapping");
    for (const auto& [hash, entry] : cross_fits.items()) {
      const std::string at = fmt::format("fdr_manager cross_fits '{}'", hash);
      CrossFit cross;
      const Snapshot& salt = field(entry, "salt", at);
      try {
        if (!salt.is_string()) throw std::invalid_argument("not a text");
        cross.salt = std::stoull(salt.get<std::string>());
      } catch (const std::exception&) {
        throw SnapshotError(fmt::format("{}: field 'salt' must be a number as text", at));
      }
      const Snapshot& per_count = field(entry, "last", at);
      if (!per_count.is_object()) throw SnapshotError(fmt::format("{}: field 'last' must be a mapping", at));
      for (const auto& [folds_text, list] : per_count.items()) {
        std::int64_t folds = 0;
        try {
          folds = std::stoll(folds_text);
        } catch (const std::exception&) {
          throw SnapshotError(fmt::format("{}: fold count '{}' is not a number", at, folds_text));
        }
        if (folds < 1 || !list.is_array() || static_cast<std::int64_t>(list.size()) != folds)
          throw SnapshotError(fmt::format("{}: fold count {} must hold a list of that many classifiers", at, folds_text));
        auto& classifiers = cross.last[folds];
        for (std::size_t i = 0; i < list.size(); ++i)
          classifiers.push_back(list[i].is_null() ? nullptr
                                                  : classifier_from_snapshot(list[i], fmt::format("{} [{}]", at, i)));
      }
      manager.cross_fits_[hash] = std::move(cross);
    }
  }
  // Optional: without it the generator keeps its default state.
  if (value.contains("rng_state")) {
    const Snapshot& state = value.at("rng_state");
    if (!state.is_string()) throw SnapshotError("fdr_manager: field 'rng_state' must be a text");
    try {
      manager.rng_.set_state(state.get<std::string>());
    } catch (const std::exception& e) {
      throw SnapshotError(fmt::format("fdr_manager: field 'rng_state' is not a generator state: {}", e.what()));
    }
  }
  for (const auto& [name, index] : {std::pair<const char*, std::int64_t>{"current_clf_index", manager.current_clf_index},
                                    {"best_clf_index", manager.best_clf_index}}) {
    if (index < -1 || index >= longest)
      throw SnapshotError(fmt::format("fdr_manager: field '{}' ({}) is outside the classifier store ({} versions)", name,
                                      index, longest));
  }
  return manager;
}

}  // namespace karvost::peptide_search
