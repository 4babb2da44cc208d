/*
 * Makes sources that read a run's table only when asked, over tables in memory or over parquet
 * files, and falls back to a full load plus a selection where a source has no column loader.
 */
#include "aggregation/run_tables.h"

#include <memory>
#include <utility>

#include "foundation/table_union.h"
#include "foundation/utils.h"

namespace karvost::aggregation {

using foundation::Table;

Table RunTableSource::load_selected(std::size_t run, const ColumnFilter& keep) const {
  if (load_columns) return load_columns(run, keep);
  const Table all = load(run);
  std::vector<std::string> names;
  for (const auto& name : all.column_names())
    if (keep(name)) names.push_back(name);
  return all.select(names);
}

RunTableSource tables_source(const std::vector<Table>& tables) {
  return {tables.size(), [&tables](std::size_t r) { return tables.at(r); }, {}};
}

RunTableSource parquet_source(std::vector<std::vector<std::filesystem::path>> files) {
  // Both closures, and copies of the source, share this one list of paths; it is const, so loads
  // on several threads can read it without a lock.
  auto shared = std::make_shared<const std::vector<std::vector<std::filesystem::path>>>(std::move(files));
  auto combine = [](std::vector<Table> parts) {
    // A single part is handed on by move, without going through a concatenation.
    if (parts.size() == 1) return std::move(parts.front());
    return foundation::concat_tables(parts);
  };
  RunTableSource source;
  source.count = shared->size();
  source.load = [shared, combine](std::size_t r) {
    std::vector<Table> parts;
    for (const auto& f : shared->at(r)) parts.push_back(foundation::read_parquet(f));
    return combine(std::move(parts));
  };
  source.load_columns = [shared, combine](std::size_t r, const ColumnFilter& keep) {
    std::vector<Table> parts;
    for (const auto& f : shared->at(r)) {
      std::vector<std::string> names;
      // The filter is applied to the names of each file separately, so files of one run may differ
      // in their columns.
      for (const auto& name : foundation::parquet_column_names(f))
        if (keep(name)) names.push_back(name);
      if (!names.empty()) parts.push_back(foundation::read_parquet(f, names));
    }
    return combine(std::move(parts));
  };
  return source;
}

}  // namespace karvost::aggregation
