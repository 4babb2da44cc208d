#pragma once
// One FDR pass over target and decoy rows: cross-fitted classifier scores
// (or the candidate score's rank where no classifier can be trained), taken
// as "proba", then fragment competition, the best row per elution group and
// q-values. FDRManager (peptide_search/fdr_manager.h) runs it per decoy
// strategy and keeps the classifiers.
//
//   FdrOptions options;
//   options.competitive = true;
//   options.cross_fit = &cross_fit;
//   Table scored = perform_fdr(classifier, columns, targets, decoys, rng, options);
//   // scored: the rows with "decoy" (float64 0.0 / 1.0), "proba" (float32)
//   // and "qval" (float64), ascending proba
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "classifiers/classifier.h"
#include "foundation/array.h"
#include "foundation/random.h"
#include "foundation/table.h"

namespace karvost::peptide_search {

using classifiers::ClassifierMixin;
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

// How perform_fdr scores and competes its rows.
struct FdrOptions {
  // Keep the best row per elution group (and channel, with
  // group_channels) instead of per precursor.
  bool competitive = false;
  bool group_channels = true;
  // The run's fragments and (1, positions, scans, 2) cycle array: with
  // both, and at most 2 scans per cycle position, fragment competition runs
  // among the rows below fdr_heuristic.
  const Table* fragments = nullptr;
  const NDArray<float>* dia_cycle = nullptr;
  double fdr_heuristic = 0.1;
  // Passed to every classifier fit.
  bool log_acc_warning = false;
  // The folds and fold classifiers kept between fits; null: the groups are
  // shuffled into folds from the pass's generator.
  CrossFit* cross_fit = nullptr;
  // Threads the folds may train on at once (same result on any count).
  int n_threads = 1;
};

// Puts the decoy probabilities of cross-fitted folds on one scale before
// their rows are ranked together, where they are plainly not on one: each
// fold's network learns a scale of its own, and a fold far more confident
// than the others puts its decoys among their targets. The folds are left
// as they are unless the pooled best decoys (m per fold, m a twentieth of
// the fewest decoys of a fold, 3 to 20) come from one fold far more or far
// less often than its share of the decoys allows (a binomial tail below
// kFoldScaleSignificance over both tails of every fold): shifting folds
// that agree would only add the noise of their best decoys to the ranking,
// and more false targets than decoys pass a cut on such noisy shifts. Then,
// on the logit scale, each fold's rows are shifted so that the mean of its
// m best decoys lies at the folds' common mean; probabilities of 0 and 1
// stay. `fold_rows` holds each fold's rows (indices into `proba` and
// `is_decoy`). Nothing changes with fewer than two folds, where a fold has
// fewer than kMinAlignmentDecoys decoys or where a fold's best decoys are
// at probability 1. Returns whether the folds were shifted.
inline constexpr std::size_t kMinAlignmentDecoys = 20;
inline constexpr double kFoldScaleSignificance = 1e-3;
bool align_fold_scales(const std::vector<std::vector<std::int64_t>>& fold_rows,
                       const std::vector<std::uint8_t>& is_decoy, std::vector<float>& proba);

// The folds (indices into `fold_rows`) whose classifier ranks its own rows
// far worse than the other folds' classifiers rank theirs: within its own
// rows at q-value kFoldRefitQ, a fold accepts fewer than kFoldRefitShare of
// the targets that the other folds accept on average (scaled to its number
// of rows), where they accept at least kMinFoldRefitTargets. A fold's fit
// starts from its last classifier; one that has come to score a few of its
// decoys among its best targets loses most of its present targets in every
// later fit that starts from it. Below kMinFoldRefitTargets a single decoy
// that chance scores well moves a fold's count that far, so such folds are
// never named. `fold_rows`, `is_decoy` and `proba` as for align_fold_scales.
inline constexpr double kFoldRefitQ = 0.01;
inline constexpr double kFoldRefitShare = 0.6;
inline constexpr std::size_t kMinFoldRefitTargets = 100;
std::vector<std::size_t> folds_ranking_far_worse(const std::vector<std::vector<std::int64_t>>& fold_rows,
                                                 const std::vector<std::uint8_t>& is_decoy,
                                                 const std::vector<float>& proba);

// The folds (indices into `fold_rows`) whose classifier gives one
// probability strictly between 0 and 1 to at least kMinTiedConfidentTargets
// targets that the candidate score alone makes confident (marked in
// `confident`, whose entries for decoys are not read), where a decoy of any
// fold ranks ahead of that probability. A small
// ReLU network can map a region of its inputs (here the strongest targets)
// to no active unit, and so to the one probability its output bias gives;
// there it tells its rows apart no more, and a decoy that ranks ahead of the
// block takes the whole block past the q-value cut. Such a block is no
// evidence against its targets: the fold is fitted again. A block ahead of
// every decoy costs nothing and names no fold.
inline constexpr std::size_t kMinTiedConfidentTargets = 5;
std::vector<std::size_t> folds_tying_confident_targets(const std::vector<std::vector<std::int64_t>>& fold_rows,
                                                       const std::vector<std::uint8_t>& is_decoy,
                                                       const std::vector<std::uint8_t>& confident,
                                                       const std::vector<float>& proba);

// One FDR pass over target and decoy rows (see FDRManager). It drops rows
// with a missing feature (warning) and puts each elution group in one of
// kFdrFolds folds (by `options.cross_fit`'s salted hash of the group, the
// same in every fit; by a shuffle from `rng` without a cross_fit, or for
// this fit when the hash leaves every row in one of two folds). Then:
//  1. it fits the folds: each fold's rows are scored by a copy of
//     `classifier` (or of the fold's last classifier in the cross_fit,
//     which then keeps the new one) trained on the other folds' decoys and
//     confident targets (those that the candidate "score" ranks within
//     kConfidentTrainingQ; every target without a "score" column; the
//     targets repeated so that they weigh about as much as the decoys), on
//     up to `options.n_threads` threads at once, with the same result as
//     one after the other;
//  2. it repairs the folds that failed: a fold whose classifier gives all
//     its rows one probability, ties its confident targets behind a decoy
//     (folds_tying_confident_targets) or ranks its rows far worse than the
//     others' (folds_ranking_far_worse) is fitted again from a copy of
//     `classifier` and keeps that fit;
//  3. it puts folds scored on plainly unequal scales on one
//     (align_fold_scales);
//  4. it competes: optionally fragment competition below
//     `options.fdr_heuristic`, then the best row per group, and returns the
//     rows sorted by proba with "proba" and "qval".
// `classifier` is replaced by the last fold's fitted copy. With no row at
// all the result is empty, with the columns it would have, and `classifier`
// stays as it was. It stays as it was too when rows with a "score" leave
// some fold's classifier fewer than kMinDecoysPerFold distinct decoy
// precursors to train on, or when fewer than kMinConfidentTargets targets
// are confident: the rows are ranked by that score. No row is ever scored
// by a classifier that was trained on it; a single elution group is left
// unranked.
Table perform_fdr(std::unique_ptr<ClassifierMixin>& classifier, const std::vector<std::string>& columns,
                  const Table& targets, const Table& decoys, foundation::Rng& rng, const FdrOptions& options = {});

}  // namespace karvost::peptide_search
