#pragma once
// Per-run tables read when a step needs them, so that a study of many runs
// never holds every run's table at once.
//
//   RunTableSource fragments = parquet_source(files);   // files[r]: run r's files
//   for (std::size_t r = 0; r < fragments.count; ++r) use(fragments.load(r));
//   Table slim = fragments.load_selected(r, [](const std::string& n) { return n != "score"; });
//
// `load` may be called from several threads at once and for one run more
// than once; every call gives a table the caller owns. `load_selected`
// gives only the columns a step needs; a source over files reads only
// those.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

// Which columns of a run's table a step keeps, by name.
using ColumnFilter = std::function<bool(const std::string& name)>;

struct RunTableSource {
  std::size_t count = 0;
  std::function<foundation::Table(std::size_t run)> load;
  // The run's table with only the columns `keep` accepts, in the table's
  // order, never reading the others; unset: `load` and a selection.
  std::function<foundation::Table(std::size_t run, const ColumnFilter& keep)> load_columns;

  foundation::Table load_selected(std::size_t run, const ColumnFilter& keep) const;
};

// A source over tables held by the caller; a load shares their columns (no
// data is copied). The tables must outlive the source.
RunTableSource tables_source(const std::vector<foundation::Table>& tables);

// A source over parquet files: run r's table is its files' tables one after
// another (concat_tables: the union of their columns). A run without files
// is a table without columns. A selection reads each file's kept columns
// only; a file that keeps none of its columns adds no rows.
RunTableSource parquet_source(std::vector<std::vector<std::filesystem::path>> files);

}  // namespace karvost::aggregation
