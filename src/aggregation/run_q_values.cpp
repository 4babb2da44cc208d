#include "aggregation/run_q_values.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "peptide_search/fragment_competition.h"
#include "peptide_search/q_values.h"

namespace karvost::aggregation {

using foundation::Table;

namespace {

// The columns that the run's decision reads besides those asked for: the
// q-value inputs and those of the competition across batches.
constexpr const char* kDecisionInputs[] = {"proba", "decoy", "channel", "qval", "precursor_index",
                                           "window_index", "rt_observed", "score"};
constexpr const char* kWindow = "window_index";
constexpr const char* kBatch = "_library_batch";

bool is_decision_input(const std::string& name) {
  return std::find_if(std::begin(kDecisionInputs), std::end(kDecisionInputs),
                      [&](const char* input) { return name == input; }) != std::end(kDecisionInputs);
}

// Each batch's classifier puts its probabilities on a scale of its own:
// one batch's decoys can all lie below the probabilities of another
// batch's present targets, so that a threshold common to both keeps the
// present targets of the one only with most decoys of the other. Over a
// run's batches every row is therefore ranked by how many decoys of its
// own batch are expected at or above it, and a threshold on that number
// keeps from every batch the rows above the same number of its own decoys
// (the batches hold equal numbers of precursors, the split being even
// within one peptide, so each holds the same share of its absent targets).
//
// Below a batch's kTailDecoys-th best decoy the expected number is the
// count. Above it the count is 0 up to the first decoy, and a cut there
// would keep whatever lies above the one best-scored decoy: with few
// present precursors per batch the q-values jump from 0 to above the FDR
// at each batch's first decoy, and the absent targets above it (as many as
// chance puts there, one on average and five in one run in ten over two
// batches) all pass. There the number is read off the tail of the batch's
// decoys instead: their excess over the kTailDecoys-th best decoy on the
// logit of the probability, taken as exponential (its rate estimated
// without bias, k - 2 over the sum of the k - 1 excesses), gives
// k exp(-rate (x - x_k)) decoys expected at or above a score x. An
// exponential tail falls off more slowly than that of the classifier's
// scores, so the estimate leans high where it extrapolates.
constexpr std::size_t kTailDecoys = 10;
// A batch with fewer decoys than this keeps its counts.
constexpr std::size_t kFewestTailDecoys = 3;

// The score of a decoy probability on which the tail is taken: the logit,
// high = target-like.
double target_logit(double proba) {
  const double p = std::clamp(proba, 1e-300, 1.0);
  return std::log(std::max(1.0 - p, 1e-300)) - std::log(p);
}

std::vector<double> expected_decoys_at_or_above(const std::vector<double>& proba,
                                                const std::vector<std::uint8_t>& is_decoy,
                                                const std::vector<std::int64_t>& batch) {
  const std::size_t n = proba.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (batch[a] != batch[b]) return batch[a] < batch[b];
    return proba[a] < proba[b];
  });
  std::vector<double> expected(n, 0.0);
  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last < n && batch[order[last]] == batch[order[first]]) ++last;
    // The counts: one block of the batch's rows with one probability, its
    // decoys counting for all of them.
    std::vector<double> tail;  // the batch's best decoys, best first
    double before = 0.0;
    for (std::size_t start = first; start < last;) {
      std::size_t end = start;
      std::size_t decoys_in_block = 0;
      while (end < last && proba[order[end]] == proba[order[start]]) {
        if (is_decoy[order[end]]) {
          ++decoys_in_block;
          if (tail.size() < kTailDecoys) tail.push_back(target_logit(proba[order[end]]));
        }
        ++end;
      }
      before += static_cast<double>(decoys_in_block);
      for (std::size_t k = start; k < end; ++k) expected[order[k]] = before;
      start = end;
    }
    // The tail, for the rows better than its last decoy.
    if (tail.size() >= kFewestTailDecoys) {
      const double threshold = tail.back();
      double excess = 0.0;
      for (const double x : tail) excess += x - threshold;
      if (excess > 0.0 && std::isfinite(excess)) {
        const double rate = static_cast<double>(tail.size() - 2) / excess;
        for (std::size_t k = first; k < last; ++k) {
          const double x = target_logit(proba[order[k]]);
          if (x > threshold)
            expected[order[k]] = static_cast<double>(tail.size()) * std::exp(-rate * (x - threshold));
        }
      }
    }
    first = last;
  }
  return expected;
}

// The q-values of rows of several batches ranked by `expected` (the
// decoys of their own batch expected at or above them): at each threshold
// the run's expected false targets are the sum over the batches of the
// expected decoys at their last kept row, over the targets kept; the
// q-value is the least such rate at or below a row. Rows with one
// expected number form one step. With counts for expectations this is
// calculate_q_values of the counts.
std::vector<double> q_values_over_batches(const std::vector<double>& expected, const std::vector<std::uint8_t>& is_decoy,
                                          const std::vector<std::int64_t>& batch) {
  const std::size_t n = expected.size();
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return expected[a] < expected[b]; });
  std::map<std::int64_t, double> at_last_kept;
  double expected_false = 0.0, targets = 0.0;
  std::vector<double> fdr(n);
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    do {
      const std::size_t row = order[end];
      double& last = at_last_kept[batch[row]];
      if (expected[row] > last) {
        expected_false += expected[row] - last;
        last = expected[row];
      }
      if (!is_decoy[row]) targets += 1.0;
      ++end;
    } while (end < n && expected[order[end]] == expected[order[start]]);
    for (std::size_t k = start; k < end; ++k) fdr[k] = expected_false / (targets + peptide_search::EPSILON);
    start = end;
  }
  const std::vector<double> q_sorted = peptide_search::fdr_to_q_values(fdr);
  std::vector<double> q(n);
  for (std::size_t k = 0; k < n; ++k) q[order[k]] = std::min(q_sorted[k], 1.0);
  return q;
}

}  // namespace

std::int64_t batch_of_precursor(std::int64_t precursor_index) { return precursor_index / kBatchPrecursorStride; }

Table keep_passing_rows(const Table& rows, double fdr, bool channel_wise) {
  if (rows.num_columns() == 0) return rows;
  for (const char* name : {"proba", "decoy"})
    if (!rows.has_column(name))
      throw KeyError(fmt::format("The precursor rows have no {} column; their q-values cannot be taken", name));
  const std::size_t n = rows.num_rows();
  const auto proba = foundation::column_as_double(rows.column("proba"));
  const auto decoy = foundation::column_as_double(rows.column("decoy"));
  std::vector<std::uint8_t> is_decoy(n);
  for (std::size_t i = 0; i < n; ++i) is_decoy[i] = decoy[i] > 0.5 ? 1 : 0;

  // One q-value computation per channel (a single one unless channel-wise).
  std::map<std::int64_t, std::vector<std::size_t>> parts;
  if (channel_wise && rows.has_column("channel")) {
    const auto channel = foundation::column_as_int64(rows.column("channel"));
    for (std::size_t i = 0; i < n; ++i) parts[channel[i]].push_back(i);
  } else {
    auto& all = parts[0];
    all.resize(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = i;
  }
  std::vector<std::int64_t> batch(n, 0);
  if (rows.has_column("precursor_index")) {
    batch = foundation::column_as_int64(rows.column("precursor_index"));
    for (auto& b : batch) b = batch_of_precursor(b);
  }
  std::vector<double> q(n, 1.0);
  for (const auto& [channel, members] : parts) {
    std::vector<double> scores(members.size());
    std::vector<std::uint8_t> labels(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      scores[k] = proba[members[k]];
      labels[k] = is_decoy[members[k]];
    }
    std::vector<std::int64_t> member_batch(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) member_batch[k] = batch[members[k]];
    const bool several_batches = std::any_of(member_batch.begin(), member_batch.end(),
                                             [&](std::int64_t b) { return b != member_batch.front(); });
    const auto part_q =
        several_batches
            ? q_values_over_batches(expected_decoys_at_or_above(scores, labels, member_batch), labels, member_batch)
            : peptide_search::calculate_q_values(std::span<const double>(scores), labels);
    for (std::size_t k = 0; k < members.size(); ++k) q[members[k]] = part_q[k];
  }

  std::vector<std::uint8_t> keep(n);
  for (std::size_t i = 0; i < n; ++i) keep[i] = q[i] <= fdr ? 1 : 0;
  Table out = rows;
  out.add_column("qval", std::move(q));
  return out.filter(keep);
}

Table compete_across_batches(const Table& rows, const Table& fragments) {
  if (!rows.has_column(kWindow) || !rows.has_column("precursor_index") || rows.num_rows() < 2) return rows;
  std::vector<std::int64_t> batch = foundation::column_as_int64(rows.column("precursor_index"));
  for (auto& b : batch) b = batch_of_precursor(b);
  if (std::all_of(batch.begin(), batch.end(), [&](std::int64_t b) { return b == batch.front(); })) return rows;
  Table with_batch = rows;
  with_batch.add_column(kBatch, std::move(batch));
  Table survivors = peptide_search::FragmentCompetition().compete_across_groups(with_batch, fragments, kBatch);
  survivors.drop_column(kBatch);
  return survivors;
}

RunTableSource passing_precursor_source(RunTableSource precursor_batches, RunTableSource fragment_batches,
                                        RunDecision decision) {
  auto inner = std::make_shared<const std::pair<RunTableSource, RunTableSource>>(std::move(precursor_batches),
                                                                                  std::move(fragment_batches));
  auto passing = [inner, decision](std::size_t r, const ColumnFilter& keep) {
    Table rows = inner->first.load_selected(r, [&](const std::string& name) { return keep(name) || is_decision_input(name); });
    if (rows.has_column(kWindow)) {
      if (decision.compete_for_fragments) {
        const Table fragments = inner->second.load_selected(
            r, [](const std::string& name) { return name == "precursor_index" || name == "mz_observed"; });
        rows = compete_across_batches(rows, fragments);
      }
      rows.drop_column(kWindow);
    }
    rows = keep_passing_rows(rows, decision.fdr, decision.channel_wise);
    std::vector<std::string> names;
    for (const auto& name : rows.column_names())
      if (keep(name)) names.push_back(name);
    return rows.select(names);
  };
  RunTableSource source;
  source.count = inner->first.count;
  source.load = [passing](std::size_t r) { return passing(r, [](const std::string&) { return true; }); };
  source.load_columns = passing;
  return source;
}

RunTableSource passing_fragment_source(RunTableSource fragments, RunTableSource passing) {
  struct Shared {
    RunTableSource fragments, passing;
    std::mutex mutex;
    std::map<std::size_t, std::shared_ptr<const std::unordered_set<std::int64_t>>> keys;
  };
  auto shared = std::make_shared<Shared>();
  shared->fragments = std::move(fragments);
  shared->passing = std::move(passing);
  auto keys_of = [shared](std::size_t r) {
    {
      std::lock_guard lock(shared->mutex);
      if (auto it = shared->keys.find(r); it != shared->keys.end()) return it->second;
    }
    const Table kept = shared->passing.load_selected(r, [](const std::string& name) { return name == "precursor_index"; });
    auto wanted = std::make_shared<std::unordered_set<std::int64_t>>();
    if (kept.has_column("precursor_index")) {
      const auto keys = foundation::column_as_int64(kept.column("precursor_index"));
      wanted->insert(keys.begin(), keys.end());
    }
    std::lock_guard lock(shared->mutex);
    return shared->keys.try_emplace(r, std::move(wanted)).first->second;
  };
  RunTableSource source;
  source.count = shared->fragments.count;
  source.load = [shared, keys_of](std::size_t r) {
    Table t = shared->fragments.load(r);
    if (!t.has_column("precursor_index")) return t;
    const auto wanted = keys_of(r);
    const auto precursor = foundation::column_as_int64(t.column("precursor_index"));
    std::vector<std::uint8_t> keep(precursor.size());
    for (std::size_t i = 0; i < precursor.size(); ++i) keep[i] = wanted->count(precursor[i]) ? 1 : 0;
    return t.filter(keep);
  };
  return source;
}

}  // namespace karvost::aggregation
