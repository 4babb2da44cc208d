/*
 * Removes rows of a PSM table whose evidence a better row already accounts for, by two separate
 * routes. One compares modified forms of the same backbone by score, elution time and isotope
 * correlation; the other compares fragment m/z values between rows of one isolation window. The
 * fragment route gives each row a range into the fragment table, sorts rows by window and then
 * best first, and cuts them into one plan item per window. Worker threads run the kernel on those
 * items and clear bytes in one shared flag array, which finally filters the table. Sorting has to
 * come before the plan and the per-row arrays are built, since all of them are addressed by sorted
 * row number.
 */
#include "peptide_search/fragment_competition.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/column_values.h"
#include "foundation/logging.h"
#include "foundation/sequence.h"
#include "peptide_search/fdr_columns.h"

namespace karvost::peptide_search {

namespace {
// The two range columns hold a half-open [start, stop) range of row numbers in the fragment table,
// so they are only meaningful together with the fragment table they were computed from.
constexpr const char* kStart = "_frag_start_index";
constexpr const char* kStop = "_frag_stop_index";
constexpr const char* kWindow = "window_index";
// The isotope correlation from which a form has a precursor signal of its own.
constexpr double kOwnPrecursorSignal = 0.5;
// Library m/z of two positional isomers agree to float rounding.
constexpr double kSameMzRelative = 1e-6;
}  // namespace

// Greedy pass per group: rows are visited from the best score down, and each row still kept
// removes the weaker forms near it in time. Optional columns that are absent get neutral defaults,
// so the rule below needs no special cases for them.
Table compete_modified_forms(const Table& psm, double rt_tol_seconds) {
  for (const char* column : {"modified_sequence", "charge", "decoy", "rt_observed", "score"})
    if (!psm.has_column(column)) return psm;
  const std::size_t n = psm.num_rows();
  const auto& sequences = psm.values<std::string>("modified_sequence");
  const auto charge = foundation::column_as_int64(psm.column("charge"));
  const auto decoy = foundation::column_as_int64(psm.column("decoy"));
  const auto rt = foundation::column_as_double(psm.column("rt_observed"));
  const auto score = foundation::column_as_double(psm.column("score"));
  // A form whose own precursor signal is missing (no isotope envelope that
  // follows its elution) is the one that leaves; forms that each have their
  // own signal, present side by side, both stay. Positional isomers (one
  // precursor m/z) share their precursor signal, which tells them apart no
  // more than it tells them from each other: of two that explain one
  // peak, the one with the lower candidate score leaves.
  const std::vector<double> library_mz = psm.has_column("theoretical_mz")
                                             ? foundation::column_as_double(psm.column("theoretical_mz"))
                                             : std::vector<double>(n, std::nan(""));
  // Without theoretical_mz both values are NaN and the comparison is false, so no pair counts as
  // isomers. At m/z 500 the allowed difference is 0.0005.
  auto isomers = [&](std::size_t a, std::size_t b) {
    return std::abs(library_mz[a] - library_mz[b]) <= kSameMzRelative * library_mz[a];
  };
  // A table without this column gets 0.0 everywhere, which is below kOwnPrecursorSignal: every
  // form then counts as having no signal of its own and can be removed.
  const std::vector<double> isotopes = psm.has_column("isotope_intensity_correlation")
                                           ? foundation::column_as_double(psm.column("isotope_intensity_correlation"))
                                           : std::vector<double>(n, 0.0);
  // The default width of 0 leaves rt_tol_seconds as the whole tolerance.
  const std::vector<double> width = psm.has_column("base_width_rt")
                                        ? foundation::column_as_double(psm.column("base_width_rt"))
                                        : std::vector<double>(n, 0.0);
  // Multiplexed channels of one peptide co-elute by design: each competes
  // within its own channel.
  const std::vector<std::int64_t> channel = psm.has_column("channel") ? foundation::column_as_int64(psm.column("channel"))
                                                                      : std::vector<std::int64_t>(n, 0);
  // Rows of one backbone, charge, label and channel, best candidate score
  // first (missing scores last, ties in row order).
  std::map<std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>, std::vector<std::size_t>> groups;
  // Row numbers are pushed in ascending order, which is what lets the stable sort below keep ties
  // in table order.
  for (std::size_t i = 0; i < n; ++i)
    groups[{foundation::get_stripped_sequence(sequences[i]), charge[i], decoy[i], channel[i]}].push_back(i);
  std::vector<std::uint8_t> keep(n, 1);
  std::size_t removed = 0;
  for (auto& [key, rows] : groups) {
    if (rows.size() < 2) continue;
    // NaN needs its own branch: a plain score comparison would make NaN equivalent to every
    // number, which is not the strict weak ordering std::stable_sort requires.
    std::stable_sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) {
      const bool na = std::isnan(score[a]), nb = std::isnan(score[b]);
      if (na != nb) return nb;
      return !na && score[a] > score[b];
    });
    for (std::size_t x = 0; x < rows.size(); ++x) {
      const std::size_t a = rows[x];
      // A form that has itself been removed removes nothing. If A removes B, a form C that lies
      // close to B but too far from A stays.
      if (!keep[a]) continue;
      for (std::size_t y = x + 1; y < rows.size(); ++y) {
        const std::size_t b = rows[y];
        // Rows with the same modified sequence are repeated candidates of one form, not rival
        // forms, so they never remove each other here.
        if (!keep[b] || sequences[a] == sequences[b]) continue;
        // The weaker form is spared when it has its own precursor signal, unless the two are
        // isomers: they share that signal, so it says nothing in favour of either.
        if (isotopes[b] >= kOwnPrecursorSignal && !isomers(a, b)) continue;
        const double narrower = std::min(width[a], width[b]);
        // With rt_tol_seconds 3 and base widths of 10 and 14 s, the narrower gives 10 / 2 = 5 s,
        // so apexes 4 s apart compete. With widths of 4 and 14 s, half of 4 is only 2 and the 3 s
        // apply. A narrower width that is not finite counts as 0.
        const double tolerance = std::max(rt_tol_seconds, std::isfinite(narrower) ? narrower / 2.0 : 0.0);
        if (std::abs(rt[a] - rt[b]) <= tolerance) {
          keep[b] = 0;
          ++removed;
        }
      }
    }
  }
  // With nothing removed the input is returned without building a filtered table.
  if (removed == 0) return psm;
  log::debug("Modified-form competition removed {} of {} PSMs", removed, n);
  return psm.filter(keep);
}

// Counts matching pairs, not distinct fragments: one x close to two values of y adds 2. The ppm
// error is relative to x, so swapping a and b can change the result for pairs right at the
// tolerance. At x = 500 and 15 ppm, y must lie less than 0.0075 away.
std::size_t get_fragment_overlap(std::span<const float> a, std::span<const float> b, double mass_tol_ppm) {
  std::size_t count = 0;
  for (float x : a) {
    // Widened before subtracting, so that the small difference and its ppm scaling are computed in
    // double precision.
    const double xd = x;
    for (float y : b)
      if (std::abs(xd - static_cast<double>(y)) / xd * 1e6 < mass_tol_ppm) ++count;
  }
  return count;
}

// Not symmetric: the second test looks only at whether the fragments of `worse` are covered, so
// the argument order matters.
bool explains_fragments(std::span<const float> better, std::span<const float> worse, double mass_tol_ppm) {
  constexpr std::size_t kSharedFragments = 3;
  if (get_fragment_overlap(better, worse, mass_tol_ppm) >= kSharedFragments) return true;
  std::size_t with_signal = 0;
  for (float y : worse) {
    // Also skips NaN, for which the comparison is false. With fragments {500.1, 0, 0} only 500.1
    // has to be found in `better`.
    if (!(y > 0.0f)) continue;
    ++with_signal;
    // A one-element array lets the same ppm test be reused for a single fragment.
    const std::array<float, 1> one = {y};
    if (get_fragment_overlap(better, one, mass_tol_ppm) == 0) return false;
  }
  // A row with no fragment above 0 is explained by nothing, although no fragment of it failed the
  // test in the loop.
  return with_signal > 0 && with_signal < kSharedFragments;
}

// Flags are read as they stand at that moment, so the result depends on row order: a row cleared
// by a better one no longer clears others. The rows of the item must already be sorted best first.
void compete_for_fragments(std::size_t item, std::span<const std::int64_t> starts,
                           std::span<const std::int64_t> stops, std::span<const float> rt,
                           std::span<std::uint8_t> flags, std::span<const std::int64_t> fragment_starts,
                           std::span<const std::int64_t> fragment_stops, std::span<const float> fragment_mz,
                           double rt_tol_seconds, double mass_tol_ppm, std::span<const std::int64_t> groups) {
  const auto s = static_cast<std::size_t>(starts[item]);
  const auto e = static_cast<std::size_t>(stops[item]);
  // An empty range gives an empty span, which matches nothing; such a row neither removes others
  // nor is removed.
  auto fragments_of = [&](std::size_t row) {
    const auto b = static_cast<std::size_t>(fragment_starts[row]);
    const auto f = static_cast<std::size_t>(fragment_stops[row]);
    return fragment_mz.subspan(b, f - b);
  };
  for (std::size_t i = s; i < e; ++i) {
    if (!flags[i]) continue;
    const auto frags_i = fragments_of(i);
    // The scan starts at s rather than i + 1. An earlier row still flagged here has already met
    // row i without clearing it, so it can leave now only through pairs at the edge of the
    // tolerance, where the ppm error relative to the other m/z decides.
    for (std::size_t j = s; j < e; ++j) {
      // An empty `groups` span switches the group restriction off; it must be tested first,
      // because indexing an empty span is undefined.
      if (j == i || !flags[j] || (!groups.empty() && groups[i] == groups[j])) continue;
      // Strict limit: apexes exactly rt_tol_seconds apart do not compete.
      if (std::abs(static_cast<double>(rt[i]) - static_cast<double>(rt[j])) >= rt_tol_seconds) continue;
      // A worse row (later in the order) also leaves when its few fragments
      // are all the better row's; a better row only by the shared pairs.
      const bool explained = j > i ? explains_fragments(frags_i, fragments_of(j), mass_tol_ppm)
                                   : get_fragment_overlap(frags_i, fragments_of(j), mass_tol_ppm) >= 3;
      if (explained) flags[j] = 0;
    }
  }
}

// Items are dealt out by stride, without a shared counter: with 10 threads and 23 items, thread 2
// takes 2, 12 and 22. Threads numbered n_items or higher find no work. The kernel runs
// concurrently, so items must not write to the same data.
void pjit(std::size_t n_items, const std::function<void(std::size_t)>& kernel, std::optional<int> n_threads) {
  const int n = n_threads.value_or(MAX_THREADS);
  if (n <= 0) throw ValueError(fmt::format("The thread count must be positive, not {}", n));
  std::exception_ptr first_error;
  std::mutex error_mutex;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(n));
  for (int t = 0; t < n; ++t) {
    // t is captured by value because the loop changes it while threads are starting; the other
    // captures are references to locals that outlive the threads through the joins below.
    threads.emplace_back([&, t] {
      try {
        for (std::size_t item = static_cast<std::size_t>(t); item < n_items; item += static_cast<std::size_t>(n))
          kernel(item);
      } catch (...) {
        // An exception leaving a thread function would end the process through std::terminate, so
        // it is stored instead. The thread that threw drops its remaining items, while the others
        // carry on with theirs.
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (first_error) std::rethrow_exception(first_error);
}

// Fragment rows with precursors 7, 7, 7, 9, 9 give the ranges [0, 3) for 7 and [3, 5) for 9. Only
// the first and last row of a group are looked at, so consecutive rows are a precondition.
Table FragmentCompetition::add_frag_start_stop_index(const Table& psm, const Table& fragments) const {
  if (psm.has_column(kStart) && psm.has_column(kStop)) {
    log::warning("Fragment start and stop indices already present in PSM dataframe. Skipping.");
    return psm;
  }
  // The fragment rows of one precursor are consecutive: its range is its
  // first row number and its last + 1.
  const foundation::Grouping groups = foundation::group_rows(fragments, {"precursor_index"}, false);
  const std::size_t n_groups = groups.group_count();
  std::vector<std::int64_t> key_row(n_groups), start(n_groups), stop(n_groups);
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::int64_t first = groups.rows[groups.offsets[g]];
    const std::int64_t last = groups.rows[groups.offsets[g + 1] - 1];
    key_row[g] = first;
    start[g] = first;
    stop[g] = last + 1;
  }
  Table ranges;
  // Taking the key at each group's first row keeps the keys aligned with start and stop.
  ranges.add_column("precursor_index", fragments.column("precursor_index").take(key_row));
  ranges.add_column(kStart, std::move(start));
  ranges.add_column(kStop, std::move(stop));
  Table base = psm;
  // Reached when at most one of the two columns exists; a lone one is dropped so that the join
  // supplies both from the same fragment table.
  if (base.has_column(kStart)) base.drop_column(kStart);
  if (base.has_column(kStop)) base.drop_column(kStop);
  Table joined = foundation::join(base, ranges, {"precursor_index"});
  // The join puts the key first; keep the PSM rows' own column order.
  std::vector<std::string> order = base.column_names();
  order.push_back(kStart);
  order.push_back(kStop);
  return joined.select(order);
}

// Each position's range is the hull over its scans, and the m/z is then tested against the
// positions in cycle order.
Table FragmentCompetition::add_window_index(const Table& psm, const NDArray<float>& cycle) const {
  if (psm.has_column(kWindow)) {
    log::warning("Window index already present in PSM dataframe. Skipping.");
    return psm;
  }
  if (cycle.ndim() != 4 || cycle.dim(3) != 2)
    throw ValueError("The cycle array must have the shape (1, positions, scans, 2)");
  const std::int64_t positions = cycle.dim(1), scans = cycle.dim(2);
  // Starting from an inverted infinite range lets the first scan set both bounds; a position
  // without scans keeps it and holds no m/z.
  std::vector<double> lower(positions, std::numeric_limits<double>::infinity());
  std::vector<double> upper(positions, -std::numeric_limits<double>::infinity());
  for (std::int64_t w = 0; w < positions; ++w)
    for (std::int64_t s = 0; s < scans; ++s) {
      lower[w] = std::min(lower[w], static_cast<double>(cycle(0, w, s, 0)));
      upper[w] = std::max(upper[w], static_cast<double>(cycle(0, w, s, 1)));
    }
  const auto mz = column_as_double(psm.column("mz_observed"));
  std::vector<std::int64_t> window(mz.size(), 0);
  // The first match wins where ranges overlap: with [400, 410) and [409, 420), 409.5 gets window 0
  // and 410 gets window 1. A value in no range keeps the initial 0 and so competes with the rows
  // of window 0.
  for (std::size_t i = 0; i < mz.size(); ++i)
    for (std::int64_t w = 0; w < positions; ++w)
      if (lower[w] <= mz[i] && mz[i] < upper[w]) {
        window[i] = w;
        break;
      }
  Table out = psm;
  out.add_column(kWindow, std::move(window));
  return out;
}

// Run-length pass over the sorted windows: 0, 0, 2, 2, 2 gives windows 0 and 2 with row ranges [0,
// 2) and [2, 5). An empty table gives an empty plan, for which pjit calls no kernel.
Table FragmentCompetition::get_thread_plan_df(const Table& psm) const {
  const auto window = column_as_int64(psm.column(kWindow));
  std::vector<std::int64_t> windows, starts, stops;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i == 0 || window[i] != window[i - 1]) {
      // A descending step means a window could appear in two runs, whose rows would then never
      // meet in the kernel.
      if (!windows.empty() && window[i] < windows.back())
        throw ValueError("get_thread_plan_df needs rows sorted by window_index");
      windows.push_back(window[i]);
      starts.push_back(static_cast<std::int64_t>(i));
      stops.push_back(static_cast<std::int64_t>(i));
    }
    // Moved on with every row, so the last window is closed without a step after the loop; row 0
    // has already pushed an entry.
    stops.back() = static_cast<std::int64_t>(i) + 1;
  }
  Table plan;
  plan.add_column("window_index", std::move(windows));
  plan.add_column("start_index", std::move(starts));
  plan.add_column("stop_index", std::move(stops));
  return plan;
}

Table FragmentCompetition::run_competition(const Table& psm, const Table& fragments,
                                           const NDArray<float>& cycle) const {
  Table rows = add_frag_start_stop_index(psm, fragments);
  rows = add_window_index(rows, cycle);
  // Lower proba ranks as better. The join and the window column have to come first, and every
  // array taken from `rows` below relies on this order.
  rows = rows.sort({{kWindow, true}, {"proba", true}});
  // Whole bytes rather than std::vector<bool>: threads of neighbouring windows write at the same
  // time, and packed bits would make them share memory.
  std::vector<std::uint8_t> flags(rows.num_rows(), 1);

  const Table plan = get_thread_plan_df(rows);
  const auto starts = plan.values<std::int64_t>("start_index");
  const auto stops = plan.values<std::int64_t>("stop_index");
  const auto rt_values = column_as_double(rows.column("rt_observed"));
  const std::vector<float> rt(rt_values.begin(), rt_values.end());
  const auto frag_start = column_as_int64(rows.column(kStart));
  const auto frag_stop = column_as_int64(rows.column(kStop));
  // Taken from `fragments` in its original order, because the start and stop columns are row
  // numbers of that table.
  const auto mz_values = column_as_double(fragments.column("mz_observed"));
  const std::vector<float> fragment_mz(mz_values.begin(), mz_values.end());

  std::span<std::uint8_t> flag_span(flags);
  pjit(plan.num_rows(), [&](std::size_t item) {
    compete_for_fragments(item, starts, stops, rt, flag_span, frag_start, frag_stop, fragment_mz,
                          rt_tol_seconds_, mass_tol_ppm_);
  });

  // Asked of the caller's table, since `rows` has the helper columns in any case: columns the
  // caller supplied stay, those added here are dropped. The range test uses the same condition
  // under which add_frag_start_stop_index skips its work.
  const bool had_window = psm.has_column(kWindow);
  const bool had_range = psm.has_column(kStart) && psm.has_column(kStop);
  rows.add_column("valid", std::vector<std::uint8_t>(flags));
  if (!had_window) rows.drop_column(kWindow);
  if (!had_range) {
    rows.drop_column(kStart);
    rows.drop_column(kStop);
  }
  return rows.filter(flags);
}

// Uses the same kernel as run_competition, but needs window_index in the input and looks ranges up
// in a map instead of joining, so rows without fragments stay in the table.
Table FragmentCompetition::compete_across_groups(const Table& psm, const Table& fragments,
                                                const std::string& group_column) const {
  for (const char* column : {kWindow, "precursor_index", "rt_observed", "qval", "score"})
    if (!psm.has_column(column)) throw KeyError(fmt::format("Column not found: {}", column));
  if (!psm.has_column(group_column)) throw KeyError(fmt::format("Column not found: {}", group_column));
  // Window, then q-value, then the better candidate score first.
  const Table rows = psm.sort({{kWindow, true}, {"qval", true}, {"score", false}});
  const std::size_t n = rows.num_rows();

  // Each precursor's range of consecutive fragment rows; a precursor
  // without fragments has an empty one and outcompetes nothing.
  std::unordered_map<std::int64_t, std::pair<std::int64_t, std::int64_t>> range;
  std::vector<float> fragment_mz;
  // The columns of a fragment table without rows are not read; every row then keeps an empty range
  // and all survive.
  if (fragments.num_rows() > 0) {
    const auto fragment_precursor = column_as_int64(fragments.column("precursor_index"));
    const auto mz = column_as_double(fragments.column("mz_observed"));
    fragment_mz.assign(mz.begin(), mz.end());
    for (std::size_t k = 0; k < fragment_precursor.size(); ++k) {
      // A new precursor opens a range at k. For a known one, the stored stop must equal k,
      // otherwise other rows lie in between: with precursors 7, 7, 9, 7 the range of 7 ends at 2
      // when k is 3, and the call throws.
      auto [it, fresh] = range.try_emplace(fragment_precursor[k], static_cast<std::int64_t>(k), 0);
      if (!fresh && it->second.second != static_cast<std::int64_t>(k))
        throw ValueError(fmt::format("The fragment rows of precursor {} are not consecutive", fragment_precursor[k]));
      it->second.second = static_cast<std::int64_t>(k) + 1;
    }
  }
  const auto precursor = column_as_int64(rows.column("precursor_index"));
  std::vector<std::int64_t> frag_start(n, 0), frag_stop(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = range.find(precursor[i]);
    if (it == range.end()) continue;
    frag_start[i] = it->second.first;
    frag_stop[i] = it->second.second;
  }
  const auto rt_values = column_as_double(rows.column("rt_observed"));
  const std::vector<float> rt(rt_values.begin(), rt_values.end());
  const auto groups = column_as_int64(rows.column(group_column));

  const Table plan = get_thread_plan_df(rows);
  const auto starts = plan.values<std::int64_t>("start_index");
  const auto stops = plan.values<std::int64_t>("stop_index");
  std::vector<std::uint8_t> flags(n, 1);
  std::span<std::uint8_t> flag_span(flags);
  // Passing `groups` limits the kernel to pairs from different groups; rows sharing a group value
  // leave each other alone.
  pjit(plan.num_rows(), [&](std::size_t item) {
    compete_for_fragments(item, starts, stops, rt, flag_span, frag_start, frag_stop, fragment_mz, rt_tol_seconds_,
                          mass_tol_ppm_, groups);
  });
  const auto removed = static_cast<std::size_t>(std::count(flags.begin(), flags.end(), 0));
  // Returns the sorted rows, not psm, so the output order is the same whether or not anything was
  // removed.
  if (removed == 0) return rows;
  log::debug("Fragment competition across {} removed {} of {} rows", group_column, removed, n);
  return rows.filter(flags);
}

}  // namespace karvost::peptide_search
