#include "peptide_search/q_values.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "peptide_search/fdr_columns.h"

namespace karvost::peptide_search {

namespace {

template <typename T>
std::vector<double> q_values_impl(std::span<const T> scores, std::span<const std::uint8_t> decoys) {
  if (scores.size() != decoys.size())
    throw ValueError(fmt::format("calculate_q_values: {} scores but {} decoy labels", scores.size(),
                                 decoys.size()));
  const std::size_t n = scores.size();
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stable, so that equal scores keep their input order and the result is
  // the same on every run.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return scores[a] < scores[b]; });
  // The rate is evaluated at distinct scores: a block of equal scores
  // counts as one step, every row of it carrying the rate at its end, so
  // that the order of tied rows (targets are usually first) cannot lower
  // the count of decoys above a target.
  std::vector<double> fdr(n);
  double n_decoys = 0.0, n_targets = 0.0;
  for (std::size_t k = 0; k < n;) {
    std::size_t end = k;
    do {  // a NaN score equals nothing: a block of its own
      if (decoys[order[end]]) n_decoys += 1.0;
      else n_targets += 1.0;
      ++end;
    } while (end < n && scores[order[end]] == scores[order[k]]);
    for (std::size_t j = k; j < end; ++j) fdr[j] = n_decoys / (n_targets + EPSILON);
    k = end;
  }
  const std::vector<double> q_sorted = fdr_to_q_values(fdr);
  std::vector<double> q(n);
  for (std::size_t k = 0; k < n; ++k) q[order[k]] = std::min(q_sorted[k], 1.0);
  return q;
}

}  // namespace

std::vector<double> calculate_q_values(std::span<const float> scores, std::span<const std::uint8_t> decoys) {
  return q_values_impl(scores, decoys);
}

std::vector<double> calculate_q_values(std::span<const double> scores, std::span<const std::uint8_t> decoys) {
  return q_values_impl(scores, decoys);
}

std::vector<double> min_accumulate(std::span<const double> values) {
  std::vector<double> out(values.size());
  double running = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < values.size(); ++i) {
    running = std::min(running, values[i]);
    out[i] = running;
  }
  return out;
}

std::vector<double> fdr_to_q_values(std::span<const double> fdr_values) {
  std::vector<double> reversed(fdr_values.rbegin(), fdr_values.rend());
  std::vector<double> q = min_accumulate(reversed);
  std::reverse(q.begin(), q.end());
  return q;
}

Table keep_best(const Table& table, const std::vector<std::string>& group_columns) {
  const auto proba = column_as_double(table.column("proba"));
  const foundation::Grouping groups = foundation::group_rows(table, group_columns, false);
  std::vector<std::int64_t> order(table.num_rows());
  std::iota(order.begin(), order.end(), 0);
  // Equal probabilities are ordered by a hash of the precursor, a fair coin
  // between a target and its decoy: the table lists targets first, and
  // keeping the earlier row would hand every tie to the target. NaN
  // probabilities go last, so that any scored row beats them.
  std::vector<std::uint64_t> tie(table.num_rows());
  if (table.has_column("precursor_index")) {
    const auto precursor = column_as_int64(table.column("precursor_index"));
    for (std::size_t i = 0; i < tie.size(); ++i) tie[i] = foundation::splitmix64(static_cast<std::uint64_t>(precursor[i]));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    const bool a_nan = std::isnan(proba[a]), b_nan = std::isnan(proba[b]);
    if (a_nan != b_nan) return b_nan;
    if (a_nan) return false;
    if (proba[a] != proba[b]) return proba[a] < proba[b];
    return tie[a] < tie[b];
  });
  std::vector<std::uint8_t> seen(groups.group_count(), 0);
  std::vector<std::uint8_t> keep(table.num_rows(), 0);
  for (std::int64_t row : order) {
    const std::int64_t g = groups.group_of_row[row];
    if (g < 0 || seen[g]) continue;
    seen[g] = 1;
    keep[row] = 1;
  }
  return table.filter(keep);
}

}  // namespace karvost::peptide_search
