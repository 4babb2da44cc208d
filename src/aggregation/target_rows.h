#pragma once
// Row masks over the report rows: the rows whose value is one wanted value,
// and the target rows (decoy == 0; a missing decoy is no target).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/column_values.h"
#include "foundation/table.h"

namespace karvost::aggregation {

inline std::vector<std::uint8_t> mask_where(std::span<const double> values, double wanted) {
  std::vector<std::uint8_t> mask(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) mask[i] = values[i] == wanted ? 1 : 0;
  return mask;
}

inline std::vector<std::uint8_t> target_mask(const foundation::Table& rows) {
  return mask_where(foundation::column_as_double(rows.column("decoy")), 0.0);
}

}  // namespace karvost::aggregation
