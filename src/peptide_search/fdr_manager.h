#pragma once
// The FDR step of a search: fit a target/decoy classifier on the feature
// columns, take its decoy probability as "proba", run fragment competition
// (runs without ion mobility), keep the best row per elution group and
// compute q-values. The manager keeps every classifier it fitted, per
// feature-column set, as numbered versions that later calls start from.
//
//   FDRManager fdr(columns, std::make_unique<FCNClassifier>(options));
//   Table precursors = fdr.fit_predict(features, "precursor", true, &fragments, &cycle);
//   // precursors: the feature rows with "proba" (float32) and "qval" (float64),
//   // ascending proba; "decoy" as float64 0.0 / 1.0
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "foundation/array.h"
#include "foundation/random.h"
#include "foundation/table.h"

namespace karvost::peptide_search {

using classifiers::ClassifierMixin;
using foundation::Snapshot;
using foundation::Table;

// The folds of the cross-fitted scores, kept from one fit to the next: an
// elution group stays in the fold that `salt` hashes it to, and each fold
// keeps the classifier it was last scored with (per fold count). A fold's
// next fit starts from its own last classifier, which has only ever been
// trained on the other folds' groups.
struct CrossFit {
  std::uint64_t salt = 0;
  std::map<std::int64_t, std::vector<std::unique_ptr<ClassifierMixin>>> last;
  CrossFit() = default;
  CrossFit(const CrossFit& other);
  CrossFit& operator=(const CrossFit& other);
  CrossFit(CrossFit&&) noexcept = default;
  CrossFit& operator=(CrossFit&&) noexcept = default;
};

class FDRManager {
 public:
  // Stores the allowed feature names, the base classifier and the
  // generator of the folds and fit seeds, then loads the pretrained
  // classifier from the checkpoint folder when present.
  FDRManager(std::vector<std::string> feature_columns, std::unique_ptr<ClassifierMixin> base_classifier,
             foundation::Rng rng = foundation::Rng());
  // Deep copies: the copy's store holds its own classifiers.
  FDRManager(const FDRManager& other);
  FDRManager& operator=(const FDRManager& other);
  FDRManager(FDRManager&&) noexcept = default;
  FDRManager& operator=(FDRManager&&) noexcept = default;

  // decoy_strategy "precursor", "precursor_channel_wise" or "channel";
  // `dia_cycle` is the run's (1, positions, scans, 2) cycle array. The
  // folds of the cross-fitted scores stay with their elution groups over
  // every fit of a column set (see CrossFit), and a fold's fit starts from
  // the classifier that fold was last scored with, or from
  // start_classifier() the first time: never from a classifier that was
  // trained on the groups the fold scores, which would hand the labels it
  // learnt of them (among them those of absent targets) to their scores.
  // Stores the last fold's fitted classifier as the next version of its
  // column set. A table without rows gives an empty result (and stores the
  // classifier unchanged).
  Table fit_predict(const Table& features, const std::string& decoy_strategy = "precursor", bool competitive = true,
                    const Table* fragments = nullptr, const NDArray<float>* dia_cycle = nullptr,
                    std::int64_t decoy_channel = -1);

  // Loads a pretrained classifier (weights file with its YAML beside it;
  // default "fdr/base.st" in the checkpoint folder) into the store under
  // its "column_hash", or under the file's stem when it has none. A
  // missing file is a warning only.
  void load_classifier_store(const std::optional<std::filesystem::path>& checkpoint = std::nullopt);

  // A deep copy of version `version` (negative counts from the end, -1 the
  // latest) of the column set's classifiers, or of the base classifier when
  // the set has none. IndexError for a version that does not exist.
  std::unique_ptr<ClassifierMixin> get_classifier(const std::vector<std::string>& columns,
                                                  std::int64_t version = -1) const;

  // Where a fit over the columns starts: a deep copy of the pretrained
  // classifier loaded for the column set from the checkpoint, or of the
  // base classifier when none was loaded.
  std::unique_ptr<ClassifierMixin> start_classifier(const std::vector<std::string>& columns) const;

  // SHA-256 (64 lower-case hex digits) of the sorted names joined by ",".
  static std::string column_hash(std::vector<std::string> columns);

  const std::vector<std::string>& feature_columns() const noexcept { return feature_columns_; }
  const ClassifierMixin& classifier() const noexcept { return *classifier_; }
  // The generator of the cross-fitting folds and of every fit's seed.
  foundation::Rng& rng() noexcept { return rng_; }
  using ClassifierStore = std::map<std::string, std::vector<std::unique_ptr<ClassifierMixin>>>;
  const ClassifierStore& classifier_store() const noexcept { return classifier_store_; }
  // For restoring a saved manager: appends a version to a column hash.
  void add_classifier(const std::string& column_hash, std::unique_ptr<ClassifierMixin> classifier);

  std::int64_t current_clf_index = -1;
  std::int64_t best_clf_index = -1;
  // Threads the folds of one fit may train on at once (their results are
  // the same on any count).
  int n_threads = 1;

  // The manager as a snapshot value: the feature columns, the base
  // classifier (kind, settings, state), every stored version per column
  // hash (kind, settings with thread count and device, state dict), the
  // two version indices and the generator's state.
  // fdr_manager_from_snapshot gives it back.
  Snapshot to_snapshot() const;
  friend FDRManager fdr_manager_from_snapshot(const Snapshot& value);

 private:
  std::vector<std::string> feature_columns_;
  std::unique_ptr<ClassifierMixin> classifier_;
  ClassifierStore classifier_store_;
  // Column hashes whose first stored version is the pretrained checkpoint.
  std::set<std::string> pretrained_;
  // Per column hash.
  std::map<std::string, CrossFit> cross_fits_;
  foundation::Rng rng_;
};

// A manager written by FDRManager::to_snapshot(), with exactly the saved
// classifier store (the pretrained checkpoint is not loaded again).
// SnapshotError naming the field for anything missing, mistyped or out of
// bounds (a version index outside the store, an unknown classifier kind).
FDRManager fdr_manager_from_snapshot(const Snapshot& value);

// Folds of the cross-fitted scores of perform_fdr.
inline constexpr std::int64_t kFdrFolds = 3;
// A fold whose classifier would train on fewer decoy precursors than this
// (those of the other folds): no classifier is trained; the rows are
// ranked by their candidate score (rows without one go into two folds,
// each still scored by a classifier that never saw its rows).
inline constexpr std::size_t kMinDecoysPerFold = 100;
// The classifier learns the targets that the candidate score alone ranks
// within this q-value, against every decoy; fewer such targets than
// kMinConfidentTargets: no classifier, the rows are ranked by the score.
inline constexpr double kConfidentTrainingQ = 0.05;
inline constexpr std::size_t kMinConfidentTargets = 15;

// One FDR pass over target and decoy rows (see FDRManager): drops rows with
// a missing feature (warning), deals the elution groups into kFdrFolds
// folds (at random from `rng`, or by `cross_fit`'s salt) and scores each
// fold with a copy of `classifier` (or of the fold's last classifier in
// `cross_fit`, which then keeps the new one) trained on the other folds'
// decoys and confident targets (those that the candidate "score" ranks
// within kConfidentTrainingQ; every target without a "score" column),
// optionally runs fragment competition below
// `fdr_heuristic`, keeps the best row per group and returns the rows sorted
// by proba with "proba" and "qval". The folds train on up to `n_threads`
// threads at once, with the same result as one after the other.
// `classifier` is replaced by the last fold's fitted copy. With no row at
// all the result is empty, with the columns it would have, and `classifier`
// stays as it was. It stays as it was too when rows with a "score" leave
// some fold's classifier fewer than kMinDecoysPerFold distinct decoy
// precursors to train on: they are ranked by that score. No row is ever scored by a classifier that was
// trained on it; a single elution group is left unranked.
Table perform_fdr(std::unique_ptr<ClassifierMixin>& classifier, const std::vector<std::string>& columns,
                  const Table& targets, const Table& decoys, foundation::Rng& rng, bool competitive = false,
                  bool group_channels = true, const Table* fragments = nullptr,
                  const NDArray<float>* dia_cycle = nullptr, double fdr_heuristic = 0.1,
                  bool log_acc_warning = false, CrossFit* cross_fit = nullptr, int n_threads = 1);

}  // namespace karvost::peptide_search
