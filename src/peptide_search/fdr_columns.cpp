/*
 * Packs the named table columns into one float32 matrix for the classifier, reading a whole column
 * at a time and scattering its values over the rows.
 */
#include "peptide_search/fdr_columns.h"

#include <string>

namespace karvost::peptide_search {

NDArray<float> feature_matrix(const foundation::Table& table, const std::vector<std::string>& columns) {
  const std::size_t n = table.num_rows();
  const std::size_t c = columns.size();
  std::vector<float> values(n * c);
  for (std::size_t j = 0; j < c; ++j) {
    const auto col = column_as_double(table.column(columns[j]));
    // Row i, feature j lands at i * c + j: with 3 columns, row 2 of column 1 is element 7.
    for (std::size_t i = 0; i < n; ++i) values[i * c + j] = static_cast<float>(col[i]);
  }
  return NDArray<float>(std::move(values), {static_cast<std::int64_t>(n), static_cast<std::int64_t>(c)});
}

}  // namespace karvost::peptide_search
