/*
 * Turns library columns into one record per precursor for peak-group selection, and turns the
 * scored slots back into a compact table. The two ends are tied by slot numbers: each tuple
 * carries the first slot of its own range, and a container made for the precursor count times the
 * candidates per precursor has room for all ranges. Slots start at zero, and the final conversion
 * drops those whose score does not exceed the minimum. Nothing is shared between calls except the
 * constant list of column names.
 */
#include "peptide_search/candidates.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>

#include "foundation/errors.h"

namespace karvost::peptide_search {

std::vector<PrecursorTuple> create_precursor_tuples(const PrecursorColumns& c,
                                                    std::size_t candidates_per_precursor) {
  const std::size_t n = c.precursor_index.size();
  // The loop below indexes every column without bounds checks, so lengths are compared first.
  auto check = [&](std::size_t size, const char* name) {
    if (size != n)
      throw ValueError(fmt::format("Precursor column '{}' has {} rows, precursor_index has {}", name, size, n));
  };
  check(c.charge.size(), "charge");
  check(c.rt.size(), "rt");
  // An empty mobility column is legal and is read as 0 for each precursor further down.
  if (!c.mobility.empty()) check(c.mobility.size(), "mobility");
  check(c.mz.size(), "mz");
  check(c.fragment_start.size(), "fragment_start");
  check(c.fragment_stop.size(), "fragment_stop");
  if (c.isotope_intensities.size() != n * c.n_isotopes)
    throw ValueError(fmt::format("Isotope intensities hold {} values, expected {} precursors x {} isotopes",
                                 c.isotope_intensities.size(), n, c.n_isotopes));
  const std::size_t n_fragments = c.fragment_mzs.size();
  if (c.fragment_ids.size() != n_fragments || c.fragment_cardinality.size() != n_fragments)
    throw ValueError(fmt::format("Fragment columns differ in length: {} m/z, {} ids, {} cardinalities", n_fragments,
                                 c.fragment_ids.size(), c.fragment_cardinality.size()));
  if (n * candidates_per_precursor > std::numeric_limits<std::uint32_t>::max())
    throw ValueError(fmt::format("{} precursors x {} candidates exceed the 32-bit slot numbers", n,
                                 candidates_per_precursor));

  // Sorting row numbers leaves the columns in place. With precursor_index {7, 3, 5} and 2
  // candidates, order becomes {1, 2, 0}, so precursors 3, 5 and 7 start at slots 0, 2 and 4. Equal
  // indices keep their input order and still get separate ranges.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return c.precursor_index[a] < c.precursor_index[b]; });
  std::vector<PrecursorTuple> out;
  out.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t i = order[r];
    const std::int64_t f0 = c.fragment_start[i], f1 = c.fragment_stop[i];
    // The tests run left to right, so f1 is known to be non-negative when it is cast to unsigned.
    // An equal start and stop passes and gives a precursor without fragments.
    if (f0 < 0 || f1 < f0 || static_cast<std::size_t>(f1) > n_fragments)
      throw ValueError(fmt::format("Precursor {} has fragments [{}, {}) outside the {} fragments of the batch",
                                   c.precursor_index[i], f0, f1, n_fragments));
    const auto s = static_cast<std::size_t>(f0);
    const auto len = static_cast<std::size_t>(f1 - f0);
    PrecursorTuple t;
    t.precursor_index = c.precursor_index[i];
    // Uses the sorted position r, while the column reads use the input row i; swapping them would
    // break the ascending slot order.
    t.candidate_start = static_cast<std::uint32_t>(r * candidates_per_precursor);
    t.charge = static_cast<std::int8_t>(c.charge[i]);
    t.rt = c.rt[i];
    t.mobility = c.mobility.empty() ? 0.0f : c.mobility[i];
    t.mz = c.mz[i];
    // Row i of the flat matrix: with 4 isotopes, row 2 covers values 8 to 11.
    t.isotope_intensities = c.isotope_intensities.subspan(i * c.n_isotopes, c.n_isotopes);
    t.fragment_ids = c.fragment_ids.subspan(s, len);
    t.fragment_cardinalities = c.fragment_cardinality.subspan(s, len);
    t.fragment_mzs = c.fragment_mzs.subspan(s, len);
    out.push_back(t);
  }
  return out;
}

// All nine arrays need the same length, because size() looks at score alone.
CandidateContainer create_candidate_container(std::size_t n) {
  CandidateContainer c;
  c.precursor_index.assign(n, 0);
  c.rank.assign(n, 0);
  c.score.assign(n, 0.0f);
  c.scan_center.assign(n, 0);
  c.scan_start.assign(n, 0);
  c.scan_stop.assign(n, 0);
  c.frame_center.assign(n, 0);
  c.frame_start.assign(n, 0);
  c.frame_stop.assign(n, 0);
  return c;
}

const std::vector<std::string>& PeakGroupTable::column_names() {
  static const std::vector<std::string> names = {"precursor_index", "rank",        "score",
                                                 "scan_center",     "scan_start",  "scan_stop",
                                                 "frame_center",    "frame_start", "frame_stop"};
  return names;
}

// Columns are added in the order column_names() lists them, so a change to one must be made in the
// other.
foundation::Table PeakGroupTable::to_table() const {
  foundation::Table t;
  t.add_column("precursor_index", precursor_index);
  t.add_column("rank", std::vector<std::int32_t>(rank.begin(), rank.end()));
  t.add_column("score", score);
  t.add_column("scan_center", scan_center);
  t.add_column("scan_start", scan_start);
  t.add_column("scan_stop", scan_stop);
  t.add_column("frame_center", frame_center);
  t.add_column("frame_start", frame_start);
  t.add_column("frame_stop", frame_stop);
  return t;
}

PeakGroupTable candidates_to_df(const CandidateContainer& c, float min_score) {
  PeakGroupTable t;
  const std::size_t n = c.size();
  for (std::size_t i = 0; i < n; ++i) {
    // The comparison is strict, so the default minimum of 0 drops empty slots, while a negative
    // one would let them in. Written as a negation, it also drops NaN scores.
    if (!(c.score[i] > min_score)) continue;
    t.precursor_index.push_back(c.precursor_index[i]);
    t.rank.push_back(c.rank[i]);
    t.score.push_back(c.score[i]);
    t.scan_center.push_back(c.scan_center[i]);
    t.scan_start.push_back(c.scan_start[i]);
    t.scan_stop.push_back(c.scan_stop[i]);
    t.frame_center.push_back(c.frame_center[i]);
    t.frame_start.push_back(c.frame_start[i]);
    t.frame_stop.push_back(c.frame_stop[i]);
  }
  return t;
}

}  // namespace karvost::peptide_search
