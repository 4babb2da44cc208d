#pragma once
// Column readers of the FDR step: any numeric column as plain numbers (the
// foundation's readers), so that feature tables built with different integer
// and float widths (and tables read back from parquet) all feed the
// classifier the same way.
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "foundation/column_values.h"
#include "foundation/table.h"

namespace karvost::peptide_search {

using foundation::column_as_double;
using foundation::column_as_int64;

// The named columns as a row-major (rows x columns) float32 matrix; missing
// values become NaN.
NDArray<float> feature_matrix(const foundation::Table& table, const std::vector<std::string>& columns);

}  // namespace karvost::peptide_search
