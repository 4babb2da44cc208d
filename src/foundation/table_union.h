#pragma once
// Tables of several runs brought together: concatenation over the union of
// their columns, with integer and float columns of different widths widened
// to one type, and renaming several columns at once.
//
//   Table all = concat_tables({run_a, run_b});   // a column run_b lacks is missing there
//   Table r = rename_columns(all, {{"rt", "empirical_rt"}, {"rt_observed", "rt"}});
#include <string>
#include <utility>
#include <vector>

#include "foundation/table.h"

namespace karvost::foundation {

// Every column of `table` that holds the rows of `from` under the names of
// `to`, all renames at once (a -> b and b -> c move a to b and b to c). Names
// the table lacks are ignored; ValueError when two columns would end with one
// name.
Table rename_columns(const Table& table, const std::vector<std::pair<std::string, std::string>>& renames);

// The type that holds every one of `types` (the types column `name` has in
// the tables that hold it): the type itself when they agree; bool and
// integers widen to int64; floats to float64 (float32 when every one is
// float32). TypeError for text or lists next to another type.
DType common_dtype(const std::string& name, const std::vector<DType>& types);

// Tables one after another with the union of their columns in first-seen
// order; a column a table lacks is missing there; columns of one name are
// widened to their common_dtype. Tables without columns are skipped.
Table concat_tables(const std::vector<Table>& tables);

// The same as concat_tables, column by column: each part's column is
// released once it is concatenated, so that the rows are never held twice.
Table concat_tables_releasing(std::vector<Table>&& tables);

}  // namespace karvost::foundation
