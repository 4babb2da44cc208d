#include "peptide_search/fdr_columns.h"

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::peptide_search {

namespace {

template <typename D>
struct is_numeric_vector : std::false_type {};
template <typename T>
struct is_numeric_vector<std::vector<T>> : std::is_arithmetic<T> {};

template <typename Out, typename Convert>
std::vector<Out> convert_column(const foundation::Column& column, Out missing, Convert convert) {
  std::vector<Out> out;
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        if constexpr (!is_numeric_vector<D>::value) {
          throw TypeError(fmt::format("Column of type {} is not numeric",
                                      foundation::dtype_name(column.dtype())));
        } else {
          out.resize(data.size());
          for (std::size_t i = 0; i < data.size(); ++i) out[i] = convert(data[i]);
        }
      },
      column.data());
  if (column.has_nulls())
    for (std::size_t i = 0; i < out.size(); ++i)
      if (!column.is_valid(i)) out[i] = missing;
  return out;
}

}  // namespace

std::vector<double> column_as_double(const foundation::Column& column) {
  return convert_column<double>(column, std::numeric_limits<double>::quiet_NaN(),
                                [](auto v) { return static_cast<double>(v); });
}

std::vector<std::int64_t> column_as_int64(const foundation::Column& column, std::int64_t missing) {
  return convert_column<std::int64_t>(column, missing, [missing](auto v) -> std::int64_t {
    if constexpr (std::is_floating_point_v<decltype(v)>) {
      if (!std::isfinite(v)) return missing;
    }
    return static_cast<std::int64_t>(v);
  });
}

NDArray<float> feature_matrix(const foundation::Table& table, const std::vector<std::string>& columns) {
  const std::size_t n = table.num_rows();
  const std::size_t c = columns.size();
  std::vector<float> values(n * c);
  for (std::size_t j = 0; j < c; ++j) {
    const auto col = column_as_double(table.column(columns[j]));
    for (std::size_t i = 0; i < n; ++i) values[i * c + j] = static_cast<float>(col[i]);
  }
  return NDArray<float>(std::move(values), {static_cast<std::int64_t>(n), static_cast<std::int64_t>(c)});
}

}  // namespace karvost::peptide_search
