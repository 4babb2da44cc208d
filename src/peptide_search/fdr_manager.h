#pragma once
// The FDR step of a search: fit a target/decoy classifier on the feature
// columns, take its decoy probability as "proba", run fragment competition
// (runs without ion mobility), keep the best row per elution group and
// compute q-values (one pass: perform_fdr, peptide_search/fdr_algorithm.h).
// The manager runs a pass per decoy strategy, and keeps every classifier it
// fitted, per feature-column set, as numbered versions for the state file;
// a fit starts from the pretrained or base classifier, or from a fold's own
// last classifier (see CrossFit).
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
#include "foundation/snapshot.h"
#include "foundation/table.h"
#include "peptide_search/fdr_algorithm.h"

namespace karvost::peptide_search {

using classifiers::ClassifierMixin;
using foundation::Snapshot;
using foundation::Table;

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
  // missing file leaves the store as it is (a debug message only).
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

}  // namespace karvost::peptide_search
