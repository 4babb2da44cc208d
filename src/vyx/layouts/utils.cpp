/*
 * Turns peak arrays and index lists into positions, masks, cluster labels, row-compressed storage,
 * converted widths and display text. The functions share no state and return fresh containers, so
 * they can be called in any order. The array forms of the width and Gaussian functions loop over
 * the scalar inline versions in the header, which keeps each formula in one place. Text is built
 * in two stages: `repr_value` renders single values and `format_repr` joins the finished strings.
 */
#include "vyx/layouts/utils.h"

#include <fmt/format.h>

#include <map>

namespace karvost::vyx {

std::vector<std::size_t> Slice::indices(std::size_t length) const {
  const auto n = static_cast<std::int64_t>(length);
  const std::int64_t st = step.value_or(1);
  if (st == 0) throw ValueError("slice step cannot be zero");
  std::vector<std::size_t> out;
  if (st > 0) {
    // Negative bounds are shifted by the length before clamping: with length 5, start -2 becomes
    // 3, while -9 becomes -4 and is clamped to 0.
    std::int64_t b = start.value_or(0), e = stop.value_or(n);
    if (b < 0) b += n;
    if (e < 0) e += n;
    b = std::clamp<std::int64_t>(b, 0, n);
    e = std::clamp<std::int64_t>(e, 0, n);
    for (std::int64_t i = b; i < e; i += st) out.push_back(static_cast<std::size_t>(i));
  } else {
    // The default end -1 means "before element 0" and must not pass through the negative-index
    // shift. A caller's explicit stop of -1 does, and becomes n - 1. For length 5 and step -1, no
    // bounds give 4, 3, 2, 1, 0, but stop -1 gives nothing.
    std::int64_t b = n - 1, e = -1;
    if (start) {
      b = *start < 0 ? *start + n : *start;
      b = std::clamp<std::int64_t>(b, -1, n - 1);
    }
    if (stop) {
      e = *stop < 0 ? *stop + n : *stop;
      e = std::clamp<std::int64_t>(e, -1, n - 1);
    }
    for (std::int64_t i = b; i > e; i += st) out.push_back(static_cast<std::size_t>(i));
  }
  return out;
}

// Two passes spread each hit by one position to either side. For 0 0 5 0 0 and threshold 0, m is
// 00100, m1 is 01100 and the result is 01110.
std::vector<bool> threshold_mask(std::span<const float> vals, double threshold) {
  const std::size_t n = vals.size();
  std::vector<bool> m(n), m1(n), m2(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<double>(vals[i]) > threshold;
  // Must come before the code below, where n - 1 would wrap around and m2[0] would not exist.
  if (n == 0) return m2;
  // Widen to the right neighbour, then to the left one.
  for (std::size_t i = 0; i + 1 < n; ++i) m1[i] = m[i] || m[i + 1];
  m1[n - 1] = m[n - 1];
  m2[0] = m1[0];
  for (std::size_t i = 1; i < n; ++i) m2[i] = m1[i - 1] || m1[i];
  return m2;
}

// A step equal to the gap stays in the cluster: 1, 1.25, 2 with gap 0.5 gives 0, 0, 1. Empty input
// gives empty labels.
std::vector<std::uint64_t> gap_cluster(std::span<const float> array, double gap) {
  std::vector<std::uint64_t> labels(array.size());
  if (array.empty()) return labels;
  labels[0] = 0;
  for (std::size_t i = 1; i < array.size(); ++i)
    labels[i] = labels[i - 1] +
                ((static_cast<double>(array[i]) - static_cast<double>(array[i - 1])) > gap ? 1 : 0);
  return labels;
}

namespace {

// Only adjacent equal labels form a run, so a label that returns later counts as a new cluster.
// Runs of 3, 4 and 2 with threshold 7 get groups 0, 0 and 1, because 3 + 4 just fits and 9 does
// not.
template <typename L>
std::vector<std::uint64_t> merge_clusters_impl(std::span<const L> labels, std::uint64_t threshold) {
  // Runs of equal consecutive labels.
  std::vector<std::uint64_t> sizes;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i == 0 || labels[i] != labels[i - 1])
      sizes.push_back(1);
    else
      ++sizes.back();
  }
  // Checking every run first guarantees that a run opening a new group fits in it, and that group
  // 0 is never left empty.
  for (auto s : sizes)
    if (s > threshold)
      throw ValueError("One or more clusters are already larger than the size threshold.");
  std::vector<std::uint64_t> out(labels.size());
  std::uint64_t total = 0, group = 0;
  std::size_t pos = 0;
  for (auto s : sizes) {
    total += s;
    if (total > threshold) {
      ++group;
      total = s;
    }
    for (std::uint64_t k = 0; k < s; ++k) out[pos++] = group;
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> merge_clusters(std::span<const std::uint32_t> labels,
                                          std::uint64_t threshold) {
  return merge_clusters_impl<std::uint32_t>(labels, threshold);
}
std::vector<std::uint64_t> merge_clusters(std::span<const std::uint64_t> labels,
                                          std::uint64_t threshold) {
  return merge_clusters_impl<std::uint64_t>(labels, threshold);
}

// The row count is the highest row index plus one, so empty rows at the end are not represented;
// empty input gives indptr {0}.
CsrTriplet coo_to_csr_triplet(std::span<const std::int64_t> rows,
                              std::span<const std::int64_t> cols, std::span<const float> vals) {
  if (rows.size() != cols.size() || rows.size() != vals.size())
    throw ValueError("rows, cols and vals must have the same length");
  CsrTriplet out;
  std::int64_t n_rows = 0;
  for (auto r : rows) {
    if (r < 0) throw ValueError("row indices must not be negative");
    n_rows = std::max(n_rows, r + 1);
  }
  for (auto c : cols)
    if (c < 0) throw ValueError("column indices must not be negative");
  // Counting sort by row, then per row sort by column and add duplicates.
  std::vector<std::int64_t> count(static_cast<std::size_t>(n_rows) + 1, 0);
  // Counts are stored one slot ahead, so after the running sum count[r] is where row r begins and
  // count[r + 1] where it ends. Rows 1, 0, 1 give 0, 1, 2 and then 0, 1, 3.
  for (auto r : rows) ++count[static_cast<std::size_t>(r) + 1];
  for (std::size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
  std::vector<std::size_t> order(rows.size());
  {
    // The write cursors advance in a copy because count is still needed for the row bounds below.
    auto next = count;
    for (std::size_t k = 0; k < rows.size(); ++k)
      order[static_cast<std::size_t>(next[static_cast<std::size_t>(rows[k])]++)] = k;
  }
  out.indptr.assign(static_cast<std::size_t>(n_rows) + 1, 0);
  // Duplicates are summed as 32-bit floats, in their input order.
  for (std::int64_t r = 0; r < n_rows; ++r) {
    // The sort of this range must be stable: float addition depends on order, so equal columns
    // have to keep their input order for reproducible sums.
    auto b = static_cast<std::size_t>(count[static_cast<std::size_t>(r)]);
    auto e = static_cast<std::size_t>(count[static_cast<std::size_t>(r) + 1]);
    std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(b),
                     order.begin() + static_cast<std::ptrdiff_t>(e),
                     [&](std::size_t x, std::size_t y) { return cols[x] < cols[y]; });
    for (std::size_t k = b; k < e;) {
      std::int64_t c = cols[order[k]];
      float sum = 0.0f;
      while (k < e && cols[order[k]] == c) sum += vals[order[k++]];
      out.indices.push_back(c);
      out.values.push_back(sum);
    }
    // Taken from the merged entries, not from count, which still includes duplicates. An empty row
    // repeats the previous offset.
    out.indptr[static_cast<std::size_t>(r) + 1] = static_cast<std::int64_t>(out.indices.size());
  }
  return out;
}

// Each cluster is anchored at its first m/z and does not chain from peak to peak. With eps 0.5,
// the values 100, 100.25, 100.5, 100.75 get 0, 0, 1, 1, since the upper bound is exclusive.
std::vector<std::int32_t> cluster_mzs(std::span<const float> sorted_mzs, std::optional<double> eps,
                                      std::optional<double> ppm) {
  if (eps.has_value() == ppm.has_value())
    throw ValueError("Either eps or ppm must be specified, but not both.");
  std::vector<std::int32_t> labels(sorted_mzs.size());
  std::size_t i = 0;
  std::int32_t label = 0;
  const float* b = sorted_mzs.data();
  const float* e = b + sorted_mzs.size();
  while (i < sorted_mzs.size()) {
    const double first = sorted_mzs[i];
    const double tol = eps ? *eps : first * *ppm / 1000000.0;
    const double bound = first + tol;
    auto j = static_cast<std::size_t>(
        std::lower_bound(b + i, e, bound, [](float v, double x) { return v < x; }) - b);
    // A zero tolerance makes the search return i itself; taking at least one element keeps the
    // loop moving.
    j = std::max(j, i + 1);
    for (std::size_t k = i; k < j; ++k) labels[k] = label;
    ++label;
    i = j;
  }
  return labels;
}

std::vector<double> hk_to_dmzs(double hk, std::span<const double> mzs) {
  std::vector<double> out(mzs.size());
  for (std::size_t i = 0; i < mzs.size(); ++i) out[i] = hk_to_dmzs(hk, mzs[i]);
  return out;
}
std::vector<double> dmzs_to_hks(std::span<const double> widths, std::span<const double> mzs) {
  if (widths.size() != mzs.size()) throw ValueError("widths and mzs must have the same length");
  std::vector<double> out(mzs.size());
  for (std::size_t i = 0; i < mzs.size(); ++i) out[i] = dmzs_to_hks(widths[i], mzs[i]);
  return out;
}
// Takes m/z first, whereas `dmzs_to_hks` takes widths first. Both are spans of double, so swapped
// arguments still compile.
std::vector<double> dmzs_to_ppms(std::span<const double> mzs, std::span<const double> widths) {
  if (widths.size() != mzs.size()) throw ValueError("widths and mzs must have the same length");
  std::vector<double> out(mzs.size());
  for (std::size_t i = 0; i < mzs.size(); ++i) out[i] = dmzs_to_ppms(mzs[i], widths[i]);
  return out;
}
std::vector<double> ppm_to_dmzs(std::span<const double> mzs, double ppm) {
  std::vector<double> out(mzs.size());
  for (std::size_t i = 0; i < mzs.size(); ++i) out[i] = ppm_to_dmzs(mzs[i], ppm);
  return out;
}
std::vector<double> gaussian(std::span<const double> x, double amplitude, double mean,
                             double sigma) {
  std::vector<double> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = gaussian(x[i], amplitude, mean, sigma);
  return out;
}

std::string format_repr(const std::string& class_name, const ReprAttrs& attrs) {
  std::string out = class_name + "(";
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (i) out += ", ";
    out += attrs[i].first;
    out += "=";
    out += attrs[i].second;
  }
  return out + ")";
}

namespace {
// Keeps whole floating-point numbers distinguishable from integers: "3" becomes "3.0", while
// "1e-05" stays as it is.
std::string with_point(std::string s) {
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // "nan"/"inf" contain n
  return s;
}
}  // namespace

std::string repr_value(double v) { return with_point(fmt::format("{}", v)); }
// Formatting as float keeps the shortest text, so 0.1f prints as 0.1 without the extra digits of
// its double value.
std::string repr_value(float v) { return with_point(fmt::format("{}", v)); }
std::string repr_value(std::int64_t v) { return fmt::format("{}", v); }
std::string repr_value(int v) { return fmt::format("{}", v); }
std::string repr_value(std::size_t v) { return fmt::format("{}", v); }
std::string repr_value(bool v) { return v ? "True" : "False"; }
std::string repr_value(const std::string& v) { return "'" + v + "'"; }
// Without this overload a string literal would convert to bool and print as True.
std::string repr_value(const char* v) { return repr_value(std::string(v)); }

std::string shape_text(std::size_t n) { return fmt::format("({},)", n); }
std::string shape_text(std::size_t rows, std::size_t cols) {
  return fmt::format("({}, {})", rows, cols);
}
// One dimension needs the trailing comma of a Python tuple; an empty shape gives "()".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace karvost::vyx
