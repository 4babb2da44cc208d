/*
 * Converts columns of differing stored types to plain doubles or 64-bit integers, and computes
 * simple summaries from them. The whole-column readers share one template that visits the column's
 * storage, converts the stored elements and then overwrites the null ones. The single-cell readers
 * switch on the dtype instead, so they allocate no vector. The distinct count (for non-text
 * columns) and the mean run on the double conversion, where a null and a stored NaN both end up as
 * NaN and are skipped.
 */
#include "foundation/column_values.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "foundation/errors.h"

namespace karvost::foundation {

namespace {

template <typename D>
struct is_numeric_vector : std::false_type {};
// True for a vector of any arithmetic element, which includes the bytes that hold a Bool column; a
// vector of strings or of vectors is false.
template <typename T>
struct is_numeric_vector<std::vector<T>> : std::is_arithmetic<T> {};

template <typename Out, typename Convert>
std::vector<Out> convert_column(const Column& column, Out missing, Convert convert) {
  std::vector<Out> out;
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        // The test must be made at compile time: the visitor is instantiated for each storage
        // type, and the numeric casts in convert would not compile for strings or lists.
        if constexpr (!is_numeric_vector<D>::value) {
          throw TypeError(fmt::format("Column of type {} is not numeric", dtype_name(column.dtype())));
        } else {
          out.resize(data.size());
          for (std::size_t i = 0; i < data.size(); ++i) out[i] = convert(data[i]);
        }
      },
      column.data());
  // Nulls are patched after the loop, so convert also runs on whatever element is stored under a
  // null cell and must cope with it.
  if (column.has_nulls())
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!column.is_valid(i)) out[i] = missing;
  return out;
}

// Being noreturn, it lets the switches below end in their default case without returning a value.
[[noreturn]] void throw_not_numeric(const Column& column) {
  throw TypeError(fmt::format("Expected a numeric column, got {}", dtype_name(column.dtype())));
}

}  // namespace

std::vector<double> column_as_double(const Column& column) {
  return convert_column<double>(column, std::numeric_limits<double>::quiet_NaN(),
                                [](auto v) { return static_cast<double>(v); });
}

std::vector<std::int64_t> column_as_int64(const Column& column, std::int64_t missing) {
  return convert_column<std::int64_t>(column, missing, [missing](auto v) -> std::int64_t {
    // Casting NaN or an infinity to an integer is undefined in C++, so these are caught first.
    // Finite values lose their fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      if (!std::isfinite(v)) return missing;
    }
    return static_cast<std::int64_t>(v);
  });
}

double double_at(const Column& c, std::size_t row) {
  if (!c.is_valid(row)) return std::numeric_limits<double>::quiet_NaN();
  switch (c.dtype()) {
    case DType::Bool: return static_cast<double>(std::get<std::vector<std::uint8_t>>(c.data())[row]);
    case DType::Int32: return static_cast<double>(std::get<std::vector<std::int32_t>>(c.data())[row]);
    case DType::Int64: return static_cast<double>(std::get<std::vector<std::int64_t>>(c.data())[row]);
    case DType::UInt32: return static_cast<double>(std::get<std::vector<std::uint32_t>>(c.data())[row]);
    case DType::Float32: return static_cast<double>(std::get<std::vector<float>>(c.data())[row]);
    case DType::Float64: return std::get<std::vector<double>>(c.data())[row];
    default: throw_not_numeric(c);
  }
}

std::int64_t int64_at(const Column& c, std::size_t row) {
  switch (c.dtype()) {
    case DType::Bool: return std::get<std::vector<std::uint8_t>>(c.data())[row];
    case DType::Int32: return std::get<std::vector<std::int32_t>>(c.data())[row];
    case DType::Int64: return std::get<std::vector<std::int64_t>>(c.data())[row];
    case DType::UInt32: return std::get<std::vector<std::uint32_t>>(c.data())[row];
    case DType::Float32: return static_cast<std::int64_t>(std::get<std::vector<float>>(c.data())[row]);
    case DType::Float64: return static_cast<std::int64_t>(std::get<std::vector<double>>(c.data())[row]);
    default: throw_not_numeric(c);
  }
}

Column float_column(std::vector<double> values) {
  // Stays empty when no value is NaN; otherwise it holds one byte per row, so {1.5, NaN} gives {1,
  // 0}.
  std::vector<std::uint8_t> validity;
  if (std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); })) {
    validity.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) validity[i] = std::isnan(values[i]) ? 0 : 1;
  }
  return Column(ColumnData(std::move(values)), std::move(validity));
}

std::size_t count_distinct(const Column& column) {
  if (column.dtype() == DType::Text) {
    // The views point into the column's own strings, which outlive this set, so no text is copied.
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 0; i < column.size(); ++i)
      if (column.is_valid(i)) seen.insert(column.text_at(i));
    return seen.size();
  }
  const auto v = column_as_double(column);
  // NaN never equals itself, so without the check below each one would be inserted as another
  // distinct value.
  std::unordered_set<double> seen;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (column.is_valid(i) && !std::isnan(v[i])) seen.insert(v[i]);
  return seen.size();
}

double mean_of(const Column& column) {
  const auto v = column_as_double(column);
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (column.is_valid(i) && !std::isnan(v[i])) {
      sum += v[i];
      ++n;
    }
  // For {1, null, 4} the sum is 5 and n is 2, giving 2.5.
  return n ? sum / static_cast<double>(n) : std::numeric_limits<double>::quiet_NaN();
}

// Only a reference is kept, so the column must outlive this reader. The type is checked once here,
// not on each row access.
TextColumn::TextColumn(const Column& column) : column_(column) {
  if (column.dtype() != DType::Text)
    throw TypeError(fmt::format("Expected a text column, got {}", dtype_name(column.dtype())));
}

}  // namespace karvost::foundation
