#pragma once
// Column readers of the FDR step: any numeric column as plain numbers, so
// that feature tables built with different integer and float widths (and
// tables read back from parquet) all feed the classifier the same way.
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "foundation/table.h"

namespace karvost::peptide_search {

// A numeric scalar column (bool, integers, floats) as doubles; a missing
// value becomes NaN. TypeError for text and list columns.
std::vector<double> column_as_double(const foundation::Column& column);
// A numeric scalar column as 64-bit integers (floats truncated); a missing
// value becomes `missing`.
std::vector<std::int64_t> column_as_int64(const foundation::Column& column, std::int64_t missing = -1);

// The named columns as a row-major (rows x columns) float32 matrix; missing
// values become NaN.
NDArray<float> feature_matrix(const foundation::Table& table, const std::vector<std::string>& columns);

}  // namespace karvost::peptide_search
