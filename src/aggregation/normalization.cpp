/*
 * Scales precursor quantities so that runs become comparable, with three factors multiplied
 * together: one for a run's total signal, one for its least variable precursors, and a local one
 * that follows retention time. The factors are estimated from rows that pass the q-value limit,
 * each stage working on the values the stage before it has corrected. An Akima curve per run then
 * carries the local factor from those rows to the others with a quantity. Inside, a missing number
 * is a NaN, turned into a validity mask when a result column is built. Rows are passed on as index
 * lists, so each step has to map its positions back to the table they came from.
 */
#include "aggregation/normalization.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "peptide_search/fdr_columns.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;

namespace {

// Stands for a missing value in all the double vectors below. It fails every ordered comparison,
// so it has to be kept out of sorts and multisets.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Keeps denominators away from zero.
constexpr double kEpsilon = foundation::EPSILON;

// A float64 column whose NaN values are marked missing.
Column float_column(std::vector<double> values) {
  std::vector<std::uint8_t> valid(values.size(), 1);
  bool any_missing = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (std::isnan(values[i])) {
      valid[i] = 0;
      any_missing = true;
    }
  }
  // A column without gaps is given an empty mask instead of one full of ones.
  if (!any_missing) valid.clear();
  return Column(ColumnData(std::move(values)), std::move(valid));
}

// A numeric column as doubles with NaN for every missing value.
std::vector<double> numbers(const Column& column) {
  std::vector<double> v = peptide_search::column_as_double(column);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Overwrites whatever the conversion put in a missing cell, so that later code can test with
    // isnan alone and needs no mask.
    if (!column.is_valid(i)) v[i] = kNaN;
  }
  return v;
}

// The run of every row as a small code, with the runs' names; runs are
// numbered in order of first appearance (a missing name is "nan").
struct RunCodes {
  // Each code is an index into `names`, one code per row of the column.
  std::vector<std::uint32_t> code;
  std::vector<std::string> names;

  explicit RunCodes(const Column& column) : code(column.size()) {
    std::unordered_map<std::string, std::uint32_t> number;
    auto code_of = [&](std::string name) {
      // The map's size and the length of `names` grow together, so a new name gets the index it is
      // about to take in `names`. Rows B, A, B give codes 0, 1, 0 and names B, A.
      auto [it, inserted] = number.try_emplace(std::move(name), static_cast<std::uint32_t>(names.size()));
      if (inserted) names.push_back(it->first);
      return it->second;
    };
    if (column.dtype() == foundation::DType::Text) {
      // Runs are few and rows many: remember the last name seen.
      std::uint32_t last = 0;
      bool have_last = false;
      for (std::size_t i = 0; i < code.size(); ++i) {
        const std::string_view name = column.is_valid(i) ? std::string_view(column.text_at(i)) : std::string_view("nan");
        // `have_last` guards the first row, when `names` is still empty and `names[last]` would be
        // out of range. A missing run and a run whose text is "nan" end up with the same code.
        if (!have_last || name != names[last]) {
          last = code_of(std::string(name));
          have_last = true;
        }
        code[i] = last;
      }
    } else {
      for (std::size_t i = 0; i < code.size(); ++i) code[i] = code_of(column.is_valid(i) ? column.cell_text(i) : "nan");
    }
  }
  std::size_t size() const noexcept { return names.size(); }
  // The rows of every run, each in row order.
  std::vector<std::vector<std::size_t>> rows() const {
    std::vector<std::vector<std::size_t>> out(names.size());
    for (std::size_t i = 0; i < code.size(); ++i) out[code[i]].push_back(i);
    return out;
  }
  // Run codes in ascending order of name.
  std::vector<std::uint32_t> by_name() const {
    // Names compare as plain strings, so "run10" comes before "run2".
    std::vector<std::uint32_t> order(names.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return names[a] < names[b]; });
    return order;
  }
};

// Median of a sorted sequence of present values.
double median_of_sorted(const std::vector<double>& v) {
  // The caller must sort first and leave NaN out. For 1, 4, 10 the result is 4; for 1, 4, 10, 20
  // it is 0.5 * (4 + 10) = 7.
  if (v.empty()) return kNaN;
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// A multiset of values split at the median: `low_` holds the smaller half
// (one more when the count is odd), `high_` the larger half.
class RunningMedian {
 public:
  // No value in `low_` exceeds a value in `high_`, so comparing with the largest of `low_` picks
  // the side. Inserting 5, 1, 3 gives low {5}, then low {1} and high {5}, then low {1, 3} and high
  // {5}, with median 3. NaN must not be inserted, as it would break the order of the sets.
  void insert(double v) {
    if (low_.empty() || v <= *low_.rbegin()) low_.insert(v);
    else high_.insert(v);
    balance();
  }
  void erase(double v) {
    // The value must be present. Erasing by iterator removes one copy, where erasing by value
    // would drop all its duplicates. A value equal to the largest of `low_` has a copy there, even
    // if `high_` holds others.
    if (!low_.empty() && v <= *low_.rbegin()) low_.erase(low_.find(v));
    else high_.erase(high_.find(v));
    balance();
  }
  double median() const {
    if (low_.empty()) return kNaN;
    if (low_.size() > high_.size()) return *low_.rbegin();
    return 0.5 * (*low_.rbegin() + *high_.begin());
  }

 private:
  void balance() {
    // One insert or erase changes the sizes by one, so moving a single value is enough to restore
    // the balance. It also means that `low_` is empty only when the whole multiset is.
    if (low_.size() > high_.size() + 1) {
      auto it = std::prev(low_.end());
      high_.insert(*it);
      low_.erase(it);
    } else if (high_.size() > low_.size()) {
      auto it = high_.begin();
      low_.insert(*it);
      high_.erase(it);
    }
  }
  std::multiset<double> low_, high_;
};

// Zero-row slices keep the types of the key columns, so a caller finds the same columns as in a
// filled factor table.
Table empty_factor_table(const Table& rows) {
  Table out;
  out.add_column("run", rows.column("run").slice(0, 0));
  out.add_column("precursor_index", rows.column("precursor_index").slice(0, 0));
  out.add_column("rt", rows.column("rt").slice(0, 0));
  for (const char* name : {"local_normalization_factor", "total_signal_factor", "stable_peptide_factor"}) {
    out.add_column(name, std::vector<double>{});
  }
  return out;
}

// The two vectors run in parallel. They may list the target rows in another order than the table,
// and may hold fewer of them.
struct Interpolated {
  std::vector<std::int64_t> target_rows;  // positions in the target table
  std::vector<double> factor;             // the local factor of each (NaN = missing)
};

// With no factors at all, every target row is kept in place with factor 1.0. Otherwise the result
// goes run by run in ascending name order, by row order within a run, and covers the runs found in
// both tables.
Interpolated interpolate(const Table& factors, const Table& targets) {
  Interpolated out;
  if (factors.num_rows() == 0) {
    out.target_rows.resize(targets.num_rows());
    std::iota(out.target_rows.begin(), out.target_rows.end(), 0);
    out.factor.assign(targets.num_rows(), 1.0);
    return out;
  }
  const RunCodes factor_run(factors.column("run"));
  const auto factor_rt = numbers(factors.column("rt"));
  const auto factor_value = numbers(factors.column("local_normalization_factor"));
  const RunCodes target_run(targets.column("run"));
  const auto target_rt = numbers(targets.column("rt"));
  const auto factor_rows = factor_run.rows();
  const auto target_rows = target_run.rows();
  // The keys are views into `target_run.names`, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, std::uint32_t> target_code;
  for (std::uint32_t c = 0; c < target_run.size(); ++c) target_code.emplace(target_run.names[c], c);

  for (std::uint32_t c : factor_run.by_name()) {
    const std::string& run = factor_run.names[c];
    const auto& rows = factor_rows[c];
    // Distinct retention times (the first row of each stays), ascending.
    std::vector<std::pair<double, double>> points;
    std::set<double> seen;
    for (std::size_t r : rows) {
      // The interpolator throws unless x is finite and strictly increasing, hence one point per
      // retention time. The NaN test must come first, because a NaN would upset the order of
      // `seen`.
      if (std::isnan(factor_rt[r]) || !seen.insert(factor_rt[r]).second) continue;
      points.emplace_back(factor_rt[r], factor_value[r]);
    }
    std::stable_sort(points.begin(), points.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::optional<AkimaInterpolator> curve;
    // One point gives no slope, so its own factor is not used and the run gets the constant 1.0
    // through the empty `curve`.
    if (points.size() < 2) {
      log::warning("Run {} has fewer than 2 points for interpolation. Using constant factor of 1.0.", run);
    } else {
      std::vector<double> x(points.size()), y(points.size());
      for (std::size_t i = 0; i < points.size(); ++i) std::tie(x[i], y[i]) = points[i];
      curve.emplace(x, y);
    }
    const auto found = target_code.find(run);
    if (found == target_code.end()) {
      log::warning("Run {} not found in target dataframe. Skipping interpolation for this run.", run);
      continue;
    }
    for (std::size_t r : target_rows[found->second]) {
      out.target_rows.push_back(static_cast<std::int64_t>(r));
      // The curve does not extrapolate: a row whose retention time is missing or outside the run's
      // points gets NaN. Without a curve the factor is 1.0 whatever the retention time.
      out.factor.push_back(curve ? (*curve)(target_rt[r]) : 1.0);
    }
  }
  return out;
}

// Two names run and rt come out as {'run', 'rt'}.
std::string missing_set(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "'" : ", '") + name + "'";
  return "{" + out + "}";
}

}  // namespace

// ---------------------------------------------------------------------------

AkimaInterpolator::AkimaInterpolator(std::span<const double> x, std::span<const double> y) {
  // Checks the points, then works out one slope per point, so that evaluation needs just the two
  // ends of a segment. Bad points throw before any member is filled.
  if (x.size() != y.size()) {
    throw ValueError(fmt::format("Akima interpolation: {} x values but {} y values", x.size(), y.size()));
  }
  const std::size_t n = x.size();
  if (n < 2) throw ValueError("Akima interpolation needs at least 2 points");
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) throw ValueError("Akima interpolation: non-finite point");
    // Written as a negated "greater", it rejects equal neighbours as well as descending ones;
    // equal x would make a secant divide by zero.
    if (i > 0 && !(x[i] > x[i - 1])) throw ValueError("Akima interpolation: x must be strictly increasing");
  }
  x_.assign(x.begin(), x.end());
  y_.assign(y.begin(), y.end());

  // Secant slopes, with two more at each end continued linearly
  // (m[-1] = 2 m[0] - m[1], ...); m[i + 2] is the secant of [x_i, x_i+1].
  const std::size_t segments = n - 1;
  std::vector<double> m(segments + 4);
  for (std::size_t i = 0; i < segments; ++i) m[i + 2] = (y_[i + 1] - y_[i]) / (x_[i + 1] - x_[i]);
  // With one segment there is no second secant to continue from, so the formulas of the other
  // branch do not apply.
  if (segments == 1) {
    m[0] = m[1] = m[3] = m[4] = m[2];  // two points: the straight line
  } else {
    // Each outer value builds on the inner one next to it, so the order matters. Secants 1 and 3
    // extend to -3, -1, 1, 3, 5, 7.
    m[1] = 2.0 * m[2] - m[3];
    m[0] = 2.0 * m[1] - m[2];
    m[segments + 2] = 2.0 * m[segments + 1] - m[segments];
    m[segments + 3] = 2.0 * m[segments + 2] - m[segments + 1];
  }
  // The derivative at point i weighs the secants on either side of it by
  // the change of slope beyond the other one.
  slope_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double w_left = std::abs(m[i + 3] - m[i + 2]);
    const double w_right = std::abs(m[i + 1] - m[i]);
    // When both weights are zero the quotient would be 0 / 0, so the plain mean of the two secants
    // is taken. For points (0, 0), (1, 1), (2, 4) all weights are 2 and the slopes become 0, 2 and
    // 4.
    slope_[i] = w_left + w_right == 0.0 ? 0.5 * (m[i + 1] + m[i + 2])
                                        : (w_left * m[i + 1] + w_right * m[i + 2]) / (w_left + w_right);
  }
}

double AkimaInterpolator::operator()(double x) const {
  // The negated form also catches a NaN argument, for which both comparisons are false.
  if (!(x >= x_.front() && x <= x_.back())) return kNaN;
  std::size_t j = static_cast<std::size_t>(std::upper_bound(x_.begin(), x_.end(), x) - x_.begin());
  // `upper_bound` finds the first point beyond x, so the segment starts one earlier. At the last x
  // that would be the last point itself, and the cap at size - 2 puts it in the final segment.
  j = std::min(j == 0 ? 0 : j - 1, x_.size() - 2);
  const double h = x_[j + 1] - x_[j];
  const double dx = x - x_[j];
  const double secant = (y_[j + 1] - y_[j]) / h;
  const double c = (3.0 * secant - 2.0 * slope_[j] - slope_[j + 1]) / h;
  const double d = (slope_[j] + slope_[j + 1] - 2.0 * secant) / (h * h);
  // The cubic that meets both points with their slopes, so neighbouring segments join smoothly.
  // With points (0, 0), (1, 1), (2, 4), x = 1.5 gives c = 1, d = 0 and 1 + 0.5 * (2 + 0.5 * 1) =
  // 2.25.
  return y_[j] + dx * (slope_[j] + dx * (c + dx * d));
}

std::vector<double> AkimaInterpolator::operator()(std::span<const double> x) const {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = (*this)(x[i]);
  return out;
}

// The window shrinks at both ends of the data instead of being padded, and NaN values are passed
// over; a window with nothing else gives NaN. For 1, 9, 2 and window 3 the result is 5, 2, 5.5.
std::vector<double> centered_rolling_median(std::span<const double> values, std::int64_t window) {
  if (window < 1) throw ValueError(fmt::format("Rolling median window must be at least 1, got {}", window));
  const std::size_t n = values.size();
  const auto after = static_cast<std::size_t>((window - 1) / 2);
  // An even window takes its extra value from before the centre: 4 means two before and one after.
  const auto before = static_cast<std::size_t>(window - 1) - after;
  std::vector<double> out(n);
  RunningMedian median;
  std::size_t lo = 0, hi = 0;  // the window holds values[lo .. hi)
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t want_lo = i > before ? i - before : 0;
    const std::size_t want_hi = std::min(n, i + after + 1);
    // Both borders only move forward, so each value enters and leaves at most once, whatever the
    // window size.
    for (; hi < want_hi; ++hi) {
      if (!std::isnan(values[hi])) median.insert(values[hi]);
    }
    for (; lo < want_lo; ++lo) {
      // Must skip the same values as the insertion above, since erasing one that was never
      // inserted is not allowed.
      if (!std::isnan(values[lo])) median.erase(values[lo]);
    }
    out[i] = median.median();
  }
  return out;
}

namespace {

// The rows that pass the q-value filter, read straight from the columns:
// runs are numbered among the runs that have such rows, precursors in
// order of first appearance.
struct ConfidentRows {
  // All vectors except `precursor_ids` have one entry per passing row, in input order. `source` is
  // the way back to the input table.
  std::vector<std::int64_t> source;  // row in the input table
  std::vector<std::size_t> run_of, prec_of;
  std::vector<std::int64_t> precursor_ids;  // per precursor number
  std::vector<double> rt, quantity;
  std::size_t n_runs = 0;
  std::size_t size() const noexcept { return source.size(); }
};

ConfidentRows confident_rows(const Table& rows, const std::string& quantity_column, double max_qval) {
  ConfidentRows c;
  const auto qval = numbers(rows.column("qval"));
  for (std::size_t i = 0; i < qval.size(); ++i) {
    // A missing q-value is NaN, fails the comparison and so drops the row.
    if (qval[i] <= max_qval) c.source.push_back(static_cast<std::int64_t>(i));
  }
  const std::size_t n = c.size();
  if (n == 0) return c;
  const RunCodes all_runs(rows.column("run"));
  c.run_of.resize(n);
  c.rt.resize(n);
  c.quantity.resize(n);
  std::vector<std::int64_t> precursor(n);
  {
    const auto precursor_all = peptide_search::column_as_int64(rows.column("precursor_index"));
    const auto rt_all = numbers(rows.column("rt"));
    const auto quantity_all = numbers(rows.column(quantity_column));
    // Minus one marks a run with no passing row so far. Runs that never get a number do not count
    // in `n_runs` and so do not pull down the means taken over runs.
    std::vector<std::int64_t> local_run(all_runs.size(), -1);
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = static_cast<std::size_t>(c.source[i]);
      auto& local = local_run[all_runs.code[row]];
      if (local < 0) local = static_cast<std::int64_t>(c.n_runs++);
      c.run_of[i] = static_cast<std::size_t>(local);
      precursor[i] = precursor_all[row];
      c.rt[i] = rt_all[row];
      c.quantity[i] = quantity_all[row];
    }
  }
  std::unordered_map<std::int64_t, std::size_t> precursor_number;
  c.prec_of.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The next number is the current length of `precursor_ids`, so the id pushed below lands at
    // exactly that index.
    auto [it, inserted] = precursor_number.try_emplace(precursor[i], c.precursor_ids.size());
    if (inserted) c.precursor_ids.push_back(precursor[i]);
    c.prec_of[i] = it->second;
  }
  return c;
}

// Total-signal factor per run: the runs' summed signal made equal.
std::vector<double> total_signal_factors(const ConfidentRows& c) {
  // Needs at least one passing row, since the mean divides by `n_runs`; the caller returns early
  // otherwise. Run signals of 100 and 300 have mean 200 and give factors 2 and about 0.67.
  std::vector<double> signal(c.n_runs, 0.0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!std::isnan(c.quantity[i])) signal[c.run_of[i]] += c.quantity[i];
  }
  const double mean_signal = std::accumulate(signal.begin(), signal.end(), 0.0) / static_cast<double>(c.n_runs);
  std::vector<double> factor(c.n_runs);
  for (std::size_t r = 0; r < c.n_runs; ++r) factor[r] = mean_signal / signal[r];
  return factor;
}

// Coefficient of variation of each precursor over the runs (first value per
// run); NaN for a precursor seen in fewer than two runs.
std::vector<double> precursor_variation(const ConfidentRows& c, const std::vector<double>& values) {
  const std::size_t n_prec = c.precursor_ids.size();
  std::vector<double> cv(n_prec, kNaN);
  std::vector<std::vector<std::pair<std::size_t, double>>> per_precursor(n_prec);
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto& cells = per_precursor[c.prec_of[i]];
    const bool repeated =
        std::any_of(cells.begin(), cells.end(), [&](const auto& cell) { return cell.first == c.run_of[i]; });
    // A further row of the same precursor in the same run is ignored, so that the spread measures
    // differences between runs and not within one.
    if (!repeated) cells.emplace_back(c.run_of[i], values[i]);
  }
  for (std::size_t p = 0; p < n_prec; ++p) {
    const auto& cells = per_precursor[p];
    if (cells.size() < 2) continue;
    double sum = 0.0;
    for (const auto& cell : cells) sum += cell.second;
    const double mean = sum / static_cast<double>(cells.size());
    double ss = 0.0;
    for (const auto& cell : cells) ss += (cell.second - mean) * (cell.second - mean);
    // Sample deviation, dividing by count minus one, which the skip above keeps at 1 or more.
    // Values 8 and 12 have mean 10, deviation about 2.83 and variation about 0.28.
    const double sd = std::sqrt(ss / static_cast<double>(cells.size() - 1));
    cv[p] = sd / (mean + kEpsilon);
  }
  return cv;
}

// Stable-peptide factor per run: the summed values of the least variable
// share of precursors (lower index first on ties) made equal over the runs
// that have any; NaN for a run without one.
std::vector<double> stable_peptide_factors(const ConfidentRows& c, const std::vector<double>& values,
                                           double stable_fraction) {
  const std::vector<double> cv = precursor_variation(c, values);
  const std::size_t n_prec = c.precursor_ids.size();
  // The share is taken of all precursors, including those without a variation, and is at least
  // one. A fraction of 0.25 gives 2 of 10 precursors, and 1 of 3.
  const std::size_t n_stable = std::max<std::size_t>(
      1, static_cast<std::size_t>(std::floor(stable_fraction * static_cast<double>(n_prec))));
  std::vector<std::size_t> candidates;
  for (std::size_t p = 0; p < n_prec; ++p) {
    // A precursor without a variation cannot be ranked, and its NaN would break the ordering the
    // sort relies on.
    if (!std::isnan(cv[p])) candidates.push_back(p);
  }
  std::sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    // Ids are distinct, so ties are settled the same way whatever order the rows came in.
    return cv[a] != cv[b] ? cv[a] < cv[b] : c.precursor_ids[a] < c.precursor_ids[b];
  });
  if (candidates.size() > n_stable) candidates.resize(n_stable);
  std::vector<std::uint8_t> stable(n_prec, 0);
  for (std::size_t p : candidates) stable[p] = 1;

  std::vector<double> stable_sum(c.n_runs, 0.0);
  std::vector<std::uint8_t> run_has_stable(c.n_runs, 0);
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (!stable[c.prec_of[i]]) continue;
    // Sums every row of a stable precursor, including the repeats within a run that the variation
    // left out.
    stable_sum[c.run_of[i]] += values[i];
    run_has_stable[c.run_of[i]] = 1;
  }
  double stable_mean = 0.0;
  std::size_t stable_runs = 0;
  for (std::size_t r = 0; r < c.n_runs; ++r) {
    if (run_has_stable[r]) {
      stable_mean += stable_sum[r];
      ++stable_runs;
    }
  }
  std::vector<double> factor(c.n_runs, kNaN);
  // With no stable precursor in any run all factors stay NaN, which the callers read as 1.0.
  // Otherwise sums of 90 and 110 have mean 100 and give about 1.11 and 0.91.
  if (stable_runs > 0) {
    stable_mean /= static_cast<double>(stable_runs);
    for (std::size_t r = 0; r < c.n_runs; ++r) {
      if (run_has_stable[r]) factor[r] = stable_mean / stable_sum[r];
    }
  }
  return factor;
}

// The rows in ascending retention time (missing last, stable otherwise).
std::vector<std::int64_t> order_by_rt(const ConfidentRows& c) {
  std::vector<std::int64_t> by_rt(c.size());
  std::iota(by_rt.begin(), by_rt.end(), 0);
  std::stable_sort(by_rt.begin(), by_rt.end(), [&](std::int64_t a, std::int64_t b) {
    const double ra = c.rt[static_cast<std::size_t>(a)], rb = c.rt[static_cast<std::size_t>(b)];
    // Treats all NaN as equal and greater than any number, which keeps the comparison a valid
    // ordering for the sort.
    if (std::isnan(rb)) return !std::isnan(ra);
    return ra < rb;
  });
  return by_rt;
}

// Local factor of each row, by position in `by_rt`: the ratio of the row to
// its precursor's median over all runs, as a centred rolling median along
// retention time within each run, clamped to [1 / max_factor, max_factor].
std::vector<double> local_factors(const ConfidentRows& c, const std::vector<double>& values,
                                  const std::vector<std::int64_t>& by_rt, std::int64_t window_size,
                                  double max_factor) {
  const std::size_t n = c.size();
  std::vector<double> median_ratio(n);
  {
    std::vector<std::vector<double>> per_precursor(c.precursor_ids.size());
    // Takes all rows of a precursor, repeats included. The values must be free of NaN because they
    // are sorted next; the caller sees to that.
    for (std::size_t i = 0; i < n; ++i) per_precursor[c.prec_of[i]].push_back(values[i]);
    std::vector<double> median_quantity(per_precursor.size());
    for (std::size_t p = 0; p < per_precursor.size(); ++p) {
      auto& v = per_precursor[p];
      std::sort(v.begin(), v.end());
      median_quantity[p] = median_of_sorted(v);
    }
    // Median over value, so that multiplying by it moves the row towards its precursor's median:
    // median 100 and value 50 give about 2. A precursor with a single row gives about 1.
    for (std::size_t i = 0; i < n; ++i) median_ratio[i] = median_quantity[c.prec_of[i]] / (values[i] + kEpsilon);
  }
  std::vector<std::vector<std::size_t>> run_rows(c.n_runs);  // positions in by_rt, per run
  // Walking `by_rt` in order leaves each run's positions sorted by retention time, which the
  // rolling median depends on.
  for (std::size_t k = 0; k < n; ++k) run_rows[c.run_of[static_cast<std::size_t>(by_rt[k])]].push_back(k);
  std::vector<double> local(n);
  for (const auto& positions : run_rows) {
    std::vector<double> ratios(positions.size());
    for (std::size_t j = 0; j < positions.size(); ++j)
      ratios[j] = median_ratio[static_cast<std::size_t>(by_rt[positions[j]])];
    const std::vector<double> med = centered_rolling_median(ratios, window_size);
    for (std::size_t j = 0; j < positions.size(); ++j) {
      // Stored by position in `by_rt`, not by row number. `max_factor` must be at least 1, or the
      // lower bound of the clamp would exceed the upper; 5 allows 0.2 to 5.
      local[positions[j]] = std::clamp(med[j], 1.0 / max_factor, max_factor);
    }
  }
  return local;
}

}  // namespace

// The stages must run in this order, as the stable precursors are chosen on values already
// corrected for total signal, and the local ratios on values corrected for both.
Table compute_normalization_factors(const Table& rows, const std::string& quantity_column, double max_qval,
                                    std::int64_t window_size, double max_factor, double stable_fraction) {
  const ConfidentRows c = confident_rows(rows, quantity_column, max_qval);
  if (c.size() == 0) {
    log::warning("No precursors passed q-value filter ({}). Skipping normalization.", max_qval);
    return empty_factor_table(rows);
  }
  const std::size_t n = c.size();

  const std::vector<double> total_factor = total_signal_factors(c);
  std::vector<double> total_normalized(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = c.quantity[i] * total_factor[c.run_of[i]];
    // A missing quantity becomes 1.0 so that no NaN reaches the sums, sorts and medians of the
    // later stages.
    total_normalized[i] = std::isnan(v) ? 1.0 : v;
  }
  const std::vector<double> stable_factor = stable_peptide_factors(c, total_normalized, stable_fraction);
  std::vector<double> stable_normalized(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double f = stable_factor[c.run_of[i]];
    // A run without a stable precursor passes through unchanged here, while its factor stays
    // missing in the output table.
    stable_normalized[i] = total_normalized[i] * (std::isnan(f) ? 1.0 : f);
  }
  const std::vector<std::int64_t> by_rt = order_by_rt(c);
  std::vector<double> local = local_factors(c, stable_normalized, by_rt, window_size, max_factor);

  // One row per confident row in retention-time order.
  std::vector<double> out_total(n), out_stable(n);
  std::vector<std::int64_t> source_rows(n);
  for (std::size_t k = 0; k < n; ++k) {
    // `local` is already in retention-time order, but the run factors are looked up by row, so `k`
    // has to be translated through `by_rt` first.
    const auto i = static_cast<std::size_t>(by_rt[k]);
    out_total[k] = total_factor[c.run_of[i]];
    out_stable[k] = stable_factor[c.run_of[i]];
    source_rows[k] = c.source[i];
  }
  const Table sorted = rows.select({"run", "precursor_index", "rt"}).take(source_rows);
  Table out;
  out.add_column("run", sorted.column_ptr("run"));
  out.add_column("precursor_index", sorted.column_ptr("precursor_index"));
  out.add_column("rt", sorted.column_ptr("rt"));
  out.add_column("local_normalization_factor", float_column(std::move(local)));
  out.add_column("total_signal_factor", float_column(std::move(out_total)));
  out.add_column("stable_peptide_factor", float_column(std::move(out_stable)));
  return out;
}

// The output can differ from `targets` in row order and row count, as set by `interpolate`; the
// factors line up with the taken rows, not with the original ones.
Table interpolate_normalization_factors(const Table& factors, const Table& targets) {
  Interpolated r = interpolate(factors, targets);
  Table out = targets.take(r.target_rows);
  out.add_column("local_normalization_factor", float_column(std::move(r.factor)));
  return out;
}

Table normalize_precursor_quantities(const Table& rows, const std::string& raw_column,
                                     const std::string& output_column, double max_qval,
                                     std::int64_t window_size, double max_factor, double stable_fraction) {
  // Gathers every absent column first, so that one error names them all.
  std::vector<std::string> missing;
  for (const std::string& name : {std::string("run"), std::string("precursor_index"), std::string("rt"), raw_column,
                                  std::string("qval")}) {
    if (!rows.has_column(name)) missing.push_back(name);
  }
  if (!missing.empty()) throw ValueError("Missing required columns: " + missing_set(missing));
  log::info("Normalizing precursor quantities");

  const auto raw = numbers(rows.column(raw_column));
  std::vector<std::int64_t> valid_rows;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Rows without a raw quantity take no part in the factors and end up missing in the output
    // column.
    if (!std::isnan(raw[i])) valid_rows.push_back(static_cast<std::int64_t>(i));
  }
  const std::size_t n_missing = rows.num_rows() - valid_rows.size();
  if (n_missing > 0) {
    log::debug("Skipping {} precursors with NaN in {} ({:.1f}%)", n_missing, raw_column,
               100.0 * static_cast<double>(n_missing) / static_cast<double>(rows.num_rows()));
  }
  Table out = rows;
  if (valid_rows.empty()) {
    log::warning("No valid precursors with non-NaN {}, skipping normalization", raw_column);
    // The output column is added even here, so callers find it on every return path that does not
    // throw.
    out.add_column(output_column, Column::nulls(foundation::DType::Float64, rows.num_rows()));
    return out;
  }

  // Only the columns the factors need, so that wide tables are not copied.
  Table valid = rows.select({"run", "precursor_index", "rt", "qval", raw_column});
  // From here on a position in `valid` is not a row of `rows`; `valid_rows` translates from one to
  // the other.
  if (valid_rows.size() != rows.num_rows()) valid = valid.take(valid_rows);
  const Table factors =
      compute_normalization_factors(valid, raw_column, max_qval, window_size, max_factor, stable_fraction);
  const Interpolated local = interpolate(factors, valid);

  // The run factors: the first value present in the factor table.
  // A run without a factor counts 1.0.
  const RunCodes valid_run(valid.column("run"));
  std::vector<double> total_of(valid_run.size(), kNaN), stable_of(valid_run.size(), kNaN);
  if (factors.num_rows() > 0) {
    std::unordered_map<std::string_view, std::uint32_t> code;
    for (std::uint32_t c = 0; c < valid_run.size(); ++c) code.emplace(valid_run.names[c], c);
    const RunCodes factor_run(factors.column("run"));
    const auto total = numbers(factors.column("total_signal_factor"));
    const auto stable = numbers(factors.column("stable_peptide_factor"));
    for (std::size_t i = 0; i < factors.num_rows(); ++i) {
      const auto found = code.find(factor_run.names[factor_run.code[i]]);
      if (found == code.end()) continue;
      double& t = total_of[found->second];
      double& s = stable_of[found->second];
      // Fills in a factor while none has been found, so a missing entry is passed over in favour
      // of a later row of the same run.
      if (std::isnan(t)) t = total[i];
      if (std::isnan(s)) s = stable[i];
    }
  }
  // Starts as all missing; rows that `interpolate` does not return keep that state.
  std::vector<double> value(rows.num_rows(), kNaN);
  for (std::size_t k = 0; k < local.target_rows.size(); ++k) {
    const auto v = static_cast<std::size_t>(local.target_rows[k]);
    const std::uint32_t c = valid_run.code[v];
    const double total = std::isnan(total_of[c]) ? 1.0 : total_of[c];
    const double stable = std::isnan(stable_of[c]) ? 1.0 : stable_of[c];
    const auto row = static_cast<std::size_t>(valid_rows[v]);
    // Written in the row order of `rows`, whatever order the loop visits. Raw 100 with factors 2,
    // 0.9 and 1.1 gives 198; a NaN local factor makes the result missing.
    value[row] = raw[row] * total * stable * local.factor[k];
  }
  // Has to be counted before `value` is moved into the column below. The count includes rows that
  // had no raw quantity to begin with.
  const std::size_t n_out_missing = static_cast<std::size_t>(
      std::count_if(value.begin(), value.end(), [](double v) { return std::isnan(v); }));
  out.add_column(output_column, float_column(std::move(value)));
  log::info("Precursor normalization complete. Added column: {}", output_column);
  log::debug("Normalized {} precursors, {} remain as NaN", valid_rows.size(), n_out_missing);
  return out;
}

}  // namespace karvost::aggregation
