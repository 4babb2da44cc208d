#pragma once
// Helpers shared by the table's source files (not part of its interface).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "foundation/table.h"

namespace karvost::foundation::table_internal {

template <typename D>
struct is_list_data : std::false_type {};
template <typename T>
struct is_list_data<ListData<T>> : std::true_type {};
template <typename D>
inline constexpr bool is_list_data_v = is_list_data<D>::value;

// The stored element of a missing value.
template <typename T>
T missing_value() {
  if constexpr (std::is_floating_point_v<T>)
    return std::numeric_limits<T>::quiet_NaN();
  else
    return T{};
}

// Runs fn(lo, hi) over [0, n) in chunks, in parallel when n is large.
template <typename Fn>
void parallel_chunks(std::size_t n, Fn&& fn, std::size_t grain = 1 << 16) {
  if (n <= grain) {
    if (n) fn(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fn(r.begin(), r.end()); });
}

// An empty column of the given type.
inline ColumnData make_empty(DType type) {
  ColumnData out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((static_cast<std::size_t>(type) == I ? (out.emplace<I>(), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<ColumnData>>{});
  return out;
}

// True when row i of a column holds no usable value (missing or NaN).
template <typename T>
inline bool is_absent(const Column& c, const std::vector<T>& v, std::size_t i) {
  if (!c.is_valid(i)) return true;
  if constexpr (std::is_floating_point_v<T>) return std::isnan(v[i]);
  return false;
}

// take without the bounds check (rows of -1 give missing values).
Column take_unchecked(const Column& column, std::span<const std::int64_t> rows);
Table take_rows_unchecked(const Table& table, std::span<const std::int64_t> rows);
std::vector<std::int64_t> mask_to_rows(std::span<const std::uint8_t> mask);

}  // namespace karvost::foundation::table_internal
