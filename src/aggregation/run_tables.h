#pragma once
// Per-run tables read when a step needs them, so that a study of many runs
// never holds every run's table at once.
//
//   RunTableSource fragments{runs, [&](std::size_t r) { return read_parquet(files[r]); }};
//   for (std::size_t r = 0; r < fragments.count; ++r) use(fragments.load(r));
//
// `load` may be called from several threads at once and for one run more
// than once; every call gives a table the caller owns.
#include <cstddef>
#include <functional>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

struct RunTableSource {
  std::size_t count = 0;
  std::function<foundation::Table(std::size_t run)> load;
};

// A source over tables held by the caller; a load shares their columns (no
// data is copied). The tables must outlive the source.
inline RunTableSource tables_source(const std::vector<foundation::Table>& tables) {
  return {tables.size(), [&tables](std::size_t r) { return tables.at(r); }};
}

}  // namespace karvost::aggregation
