#pragma once
// Reading the cells of a column whatever its stored width: any numeric
// column as plain doubles or integers, one cell at a time or all at once,
// and text columns of either storage. Tables built with different integer
// and float widths (and tables read back from parquet) are read the same
// way through these.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::foundation {

// A numeric scalar column (bool, integers, floats) as doubles; a missing
// value becomes NaN. TypeError for text and list columns.
std::vector<double> column_as_double(const Column& column);
// A numeric scalar column as 64-bit integers (floats truncated, NaN and
// infinities `missing`); a missing value becomes `missing`.
std::vector<std::int64_t> column_as_int64(const Column& column, std::int64_t missing = -1);

// One cell of a numeric scalar column as a double (NaN when missing).
// TypeError for text and list columns.
double double_at(const Column& column, std::size_t row);
// One cell of a numeric scalar column as an integer (floats truncated); the
// stored element of a missing cell, so the caller checks validity where it
// matters. TypeError for text and list columns.
std::int64_t int64_at(const Column& column, std::size_t row);

// A float64 column whose NaN entries are marked missing.
Column float_column(std::vector<double> values);

// The distinct present values of a scalar column (text compared as text,
// numbers as doubles; NaN is not a value).
std::size_t count_distinct(const Column& column);
// The mean of the present values of a numeric column (NaN not counted);
// NaN when there is none.
double mean_of(const Column& column);

// Read access to the rows of a text column, plain or dictionary-encoded;
// TypeError for another type.
class TextColumn {
 public:
  explicit TextColumn(const Column& column);
  const std::string& operator[](std::size_t i) const { return column_.text_at(i); }
  std::size_t size() const noexcept { return column_.size(); }

 private:
  const Column& column_;
};

}  // namespace karvost::foundation
