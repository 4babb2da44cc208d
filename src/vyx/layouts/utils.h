#pragma once
// Small numeric helpers shared by the spectrum records and the spectra-map
// layouts: window search by bisection, the closest-element rule, the
// peak-retaining mask, the clustering steps of the sparse layout, peak-width
// conversions, plus the approximate-equality test, Python-like slices and the
// text-form helpers that every record of the spectra model uses.
//
// Windows include both bounds; an absent bound is open.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/errors.h"

namespace karvost::vyx {

// ---------------------------------------------------------------------------
// Approximate equality

// Closeness tolerances: |a - b| <= atol + rtol * |b|, b being the other
// object's value (the test is not symmetric). NaN is close to nothing.
struct Tolerances {
  double rtol = 1e-05;
  double atol = 1e-08;
};

inline bool is_close(double a, double b, const Tolerances& tol = {}) {
  if (std::isnan(a) || std::isnan(b)) return false;
  if (a == b) return true;  // also equal infinities
  if (std::isinf(a) || std::isinf(b)) return false;
  return std::fabs(a - b) <= tol.atol + tol.rtol * std::fabs(b);
}

// Same length and every pair of elements close.
template <typename A, typename B>
bool all_close(std::span<const A> a, std::span<const B> b, const Tolerances& tol = {}) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!is_close(static_cast<double>(a[i]), static_cast<double>(b[i]), tol)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Slices with Python semantics (negative positions count from the end,
// bounds are clamped, a negative step walks backwards).

struct Slice {
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> stop;
  std::optional<std::int64_t> step;

  // The positions this slice selects within a sequence of `length`
  // elements, in slice order. A zero step is a ValueError.
  std::vector<std::size_t> indices(std::size_t length) const;
};

// ---------------------------------------------------------------------------
// Window search

// [start, end): start is the first position with value >= low, end the first
// position with value > high. Bounds are compared in the array's element type.
template <typename T>
std::pair<std::size_t, std::size_t> search_range_jit(std::span<const T> array, T low, T high) {
  const auto* b = array.data();
  const auto* e = b + array.size();
  auto start = static_cast<std::size_t>(std::lower_bound(b, e, low) - b);
  auto end = static_cast<std::size_t>(std::upper_bound(b, e, high) - b);
  return {start, end};
}

// As `search_range_jit`, with either bound absent (open).
template <typename T>
std::pair<std::size_t, std::size_t> search_range(std::span<const T> array,
                                                 std::optional<double> low,
                                                 std::optional<double> high) {
  if (low && high) return search_range_jit<T>(array, static_cast<T>(*low), static_cast<T>(*high));
  const auto* b = array.data();
  const auto* e = b + array.size();
  std::size_t start = 0, end = array.size();
  if (low) start = static_cast<std::size_t>(std::lower_bound(b, e, static_cast<T>(*low)) - b);
  if (high) end = static_cast<std::size_t>(std::upper_bound(b, e, static_cast<T>(*high)) - b);
  return {start, end};
}

// Position of the element nearest to `value`, given `index`, the left-side
// insertion position of value. On a tie the later position wins.
template <typename T, typename V>
inline std::size_t get_closest_index(std::span<const T> array, V value, std::size_t index) {
  if (index == 0) return 0;
  if (index >= array.size()) return array.size() - 1;
  auto before = std::fabs(static_cast<double>(array[index - 1]) - static_cast<double>(value));
  auto after = std::fabs(static_cast<double>(array[index]) - static_cast<double>(value));
  return before < after ? index - 1 : index;
}

// A position is kept when its value or an immediate neighbour's value is
// strictly greater than the threshold.
std::vector<bool> threshold_mask(std::span<const float> vals, double threshold = 0.0);

// Labels of an ascending array: a new label after every step above `gap`.
// The array must hold at least one value.
std::vector<std::uint64_t> gap_cluster(std::span<const float> array, double gap);

// Packs consecutive clusters (runs of equal labels) greedily into groups of
// at most `threshold` elements, never splitting a cluster. ValueError
// "One or more clusters are already larger than the size threshold." when a
// cluster alone exceeds it.
std::vector<std::uint64_t> merge_clusters(std::span<const std::uint32_t> labels,
                                          std::uint64_t threshold);
std::vector<std::uint64_t> merge_clusters(std::span<const std::uint64_t> labels,
                                          std::uint64_t threshold);

// Compressed-sparse-row form of a coordinate matrix; duplicate entries are
// summed and the column indices ascend within each row.
struct CsrTriplet {
  std::vector<std::int64_t> indptr;   // rows + 1 entries
  std::vector<std::int64_t> indices;  // column per entry
  std::vector<float> values;
};
CsrTriplet coo_to_csr_triplet(std::span<const std::int64_t> rows,
                              std::span<const std::int64_t> cols,
                              std::span<const float> vals);

// Cluster labels of sorted m/z, by an absolute `eps` or a relative `ppm`
// tolerance; exactly one must be given, else ValueError
// "Either eps or ppm must be specified, but not both.".
std::vector<std::int32_t> cluster_mzs(std::span<const float> sorted_mzs,
                                      std::optional<double> eps,
                                      std::optional<double> ppm);

// Peak widths and resolution (m = m/z; hk in thousandths of m/z at 400).
inline double hk_to_dmzs(double hk, double mz) { return hk / 1000.0 * std::pow(mz / 400.0, 1.5); }
inline double get_mz_width(double mz, double h_k) { return hk_to_dmzs(h_k, mz); }
inline double dmzs_to_hks(double width, double mz) { return width / std::pow(mz / 400.0, 1.5) * 1000.0; }
inline double dmzs_to_ppms(double mz, double width) { return width / mz * 1000000.0; }
inline double ppm_to_dmzs(double mz, double ppm) { return mz * ppm / 1000000.0; }
inline constexpr double kResolutionConstant = 169.85138004246284;  // 400 / 2.355
inline double hk_to_r(double hk, double mz) {
  return kResolutionConstant * (1000.0 / hk) / std::pow(mz / 400.0, 0.5);
}
inline double r_to_hk(double r, double mz) {
  return kResolutionConstant * (1000.0 / r) / std::pow(mz / 400.0, 0.5);
}
// Element-wise forms over arrays of m/z.
std::vector<double> hk_to_dmzs(double hk, std::span<const double> mzs);
std::vector<double> dmzs_to_hks(std::span<const double> widths, std::span<const double> mzs);
std::vector<double> dmzs_to_ppms(std::span<const double> mzs, std::span<const double> widths);
std::vector<double> ppm_to_dmzs(std::span<const double> mzs, double ppm);

inline double gaussian(double x, double amplitude, double mean, double sigma) {
  return amplitude * std::exp(-(x - mean) * (x - mean) / (2.0 * sigma * sigma));
}
std::vector<double> gaussian(std::span<const double> x, double amplitude, double mean, double sigma);

// ---------------------------------------------------------------------------
// Text form: "ClassName(a=1, b='x')".

using ReprAttrs = std::vector<std::pair<std::string, std::string>>;
std::string format_repr(const std::string& class_name, const ReprAttrs& attrs);

std::string repr_value(double v);
std::string repr_value(float v);
std::string repr_value(std::int64_t v);
std::string repr_value(int v);
std::string repr_value(std::size_t v);
std::string repr_value(bool v);
std::string repr_value(const std::string& v);  // in single quotes
std::string repr_value(const char* v);
template <typename T>
std::string repr_value(const std::optional<T>& v);
template <typename A, typename B>
std::string repr_value(const std::pair<A, B>& v);
template <typename T>
std::string repr_value(const std::vector<T>& v);
template <typename T>
std::string repr_value(const std::optional<T>& v) {
  return v ? repr_value(*v) : std::string("None");
}
template <typename A, typename B>
std::string repr_value(const std::pair<A, B>& v) {
  return "(" + repr_value(v.first) + ", " + repr_value(v.second) + ")";
}
template <typename T>
std::string repr_value(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += repr_value(v[i]);
  }
  return out + "]";
}

// Shape text of a one- or two-dimensional array, as "(3,)" or "(3, 2)".
std::string shape_text(std::size_t n);
std::string shape_text(std::size_t rows, std::size_t cols);
std::string shape_text(const std::vector<std::int64_t>& shape);

}  // namespace karvost::vyx
