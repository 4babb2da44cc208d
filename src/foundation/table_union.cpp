/*
 * Renames the columns of a table and stacks tables whose columns may differ in set, order or type.
 * Stacking goes column by column in first-seen order: common_dtype settles one type, each part is
 * cast to it or filled with nulls where it lacks the column, and the pieces are joined. Tables
 * without columns are left out. concat_tables leaves its inputs intact, while
 * concat_tables_releasing drops each column from them once it is joined, so a type conflict found
 * later leaves them partly emptied.
 */
#include "foundation/table_union.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "foundation/column_values.h"
#include "foundation/errors.h"

namespace karvost::foundation {

namespace {

// Numeric kinds for concatenation: 0 bool/integers, 1 floats, 2 text,
// 3 a list type (must match exactly).
int dtype_kind(DType t) {
  switch (t) {
    case DType::Bool:
    case DType::Int32:
    case DType::Int64:
    case DType::UInt32:
      return 0;
    case DType::Float32:
    case DType::Float64:
      return 1;
    case DType::Text:
      return 2;
    default:
      return 3;
  }
}

// Only the two widening targets need a conversion. common_dtype returns another type only when all
// parts already have it, and then the first test returns. The validity goes along, so nulls stay
// null.
Column cast_column(const Column& column, DType type) {
  if (column.dtype() == type) return column;
  if (type == DType::Float64) {
    return Column(ColumnData(column_as_double(column)), column.validity());
  }
  if (type == DType::Int64) {
    return Column(ColumnData(column_as_int64(column, 0)), column.validity());
  }
  throw TypeError(fmt::format("Cannot convert a {} column to {}", dtype_name(column.dtype()), dtype_name(type)));
}

// The union of the parts' columns in first-seen order, with the types each
// column has in the parts that hold it.
template <typename TablePtr>
std::pair<std::vector<std::string>, std::unordered_map<std::string, std::vector<DType>>> column_union(
    const std::vector<TablePtr>& parts) {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::vector<DType>> types;
  for (const auto* t : parts)
    for (const auto& n : t->column_names()) {
      // Adds a name only on first sight but a type for every part. Parts with columns a, b and b,
      // c give the names a, b, c and two types for b.
      auto [it, inserted] = types.try_emplace(n);
      if (inserted) names.push_back(n);
      it->second.push_back(t->dtype(n));
    }
  return {std::move(names), std::move(types)};
}

}  // namespace

Table rename_columns(const Table& table, const std::vector<std::pair<std::string, std::string>>& renames) {
  std::unordered_map<std::string, std::string> map;
  // Renames of columns the table lacks are ignored, and the first rename of a column wins over
  // later ones.
  for (const auto& [from, to] : renames)
    if (table.has_column(from) && !map.count(from)) map.emplace(from, to);
  std::vector<std::string> names;
  names.reserve(table.num_columns());
  std::unordered_set<std::string> seen;
  // Looks up old names only, so renames do not chain and a swap of a and b works. Renaming a to b
  // while b stays is an error.
  for (const auto& n : table.column_names()) {
    auto it = map.find(n);
    names.push_back(it == map.end() ? n : it->second);
    if (!seen.insert(names.back()).second)
      throw ValueError(fmt::format("Renaming gives two columns named {}", names.back()));
  }
  Table out;
  for (std::size_t c = 0; c < table.num_columns(); ++c)
    out.add_column(names[c], table.column_ptr(table.column_names()[c]));
  return out;
}

DType common_dtype(const std::string& name, const std::vector<DType>& types) {
  // types must not be empty.
  DType first = types.front();
  // The only way through for text and list columns, which never mix with another type.
  if (std::all_of(types.begin(), types.end(), [&](DType t) { return t == first; })) return first;
  bool any_float = false, any_other = false, all_f32 = true;
  for (DType t : types) {
    const int k = dtype_kind(t);
    if (k == 1) {
      any_float = true;
      if (t != DType::Float32) all_f32 = false;
    } else if (k != 0) {
      any_other = true;
    }
  }
  // Not all types are equal here, so the search for one that differs from the first always
  // succeeds.
  if (any_other)
    throw TypeError(fmt::format("Cannot concatenate column {} of types {} and {}", name, dtype_name(first),
                                dtype_name(*std::find_if(types.begin(), types.end(),
                                                         [&](DType t) { return t != first; }))));
  if (any_float) {
    // Integers next to float32 columns: float64 holds both exactly enough.
    bool any_int = std::any_of(types.begin(), types.end(), [](DType t) { return dtype_kind(t) == 0; });
    return all_f32 && !any_int ? DType::Float32 : DType::Float64;
  }
  // Only mixes of bool and integer types are left, and 64 signed bits hold the values of each.
  return DType::Int64;
}

Table concat_tables(const std::vector<Table>& tables) {
  std::vector<const Table*> parts;
  for (const auto& t : tables)
    if (t.num_columns() > 0) parts.push_back(&t);
  if (parts.empty()) return Table();
  bool same = true;
  for (const auto* t : parts) {
    // Stops before the types are compared, because that loop indexes both tables by position and
    // needs equal column counts.
    if (t->column_names() != parts.front()->column_names()) {
      same = false;
      break;
    }
    for (std::size_t c = 0; c < t->num_columns(); ++c)
      if (t->column(c).dtype() != parts.front()->column(c).dtype()) same = false;
    if (!same) break;
  }
  // Same names, order and types need no casting, so the whole tables are joined directly.
  if (same) {
    std::vector<Table> copies;
    copies.reserve(parts.size());
    for (const auto* t : parts) copies.push_back(*t);
    return Table::concat(copies);
  }
  const auto [names, types] = column_union(parts);
  Table out;
  for (const auto& n : names) {
    const DType type = common_dtype(n, types.at(n));
    std::vector<Column> cast;
    cast.reserve(parts.size());
    for (const auto* t : parts)
      cast.push_back(t->has_column(n) ? cast_column(t->column(n), type) : Column::nulls(type, t->num_rows()));
    // The pointers are taken once cast is complete, as a growing vector could move its elements.
    std::vector<const Column*> ptrs;
    for (const auto& c : cast) ptrs.push_back(&c);
    out.add_column(n, Column::concat(ptrs));
  }
  return out;
}

Table concat_tables_releasing(std::vector<Table>&& tables) {
  std::vector<Table*> parts;
  for (auto& t : tables)
    if (t.num_columns() > 0) parts.push_back(&t);
  if (parts.empty()) return Table();
  // Collected up front, since names and types disappear from the parts as columns are dropped.
  const auto [names, types] = column_union(parts);
  // A part whose last column is released has no rows any more: its rows
  // are counted first.
  std::vector<std::size_t> rows;
  for (const auto* t : parts) rows.push_back(t->num_rows());
  Table out;
  for (const auto& n : names) {
    const DType type = common_dtype(n, types.at(n));
    std::vector<Column> cast;
    std::vector<const Column*> ptrs;
    // ptrs points into cast while it is still being filled, so the reserve is required: a
    // reallocation would leave those pointers dangling.
    cast.reserve(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
      Table* t = parts[p];
      // A column that already has the right type is read in place, which saves a copy.
      if (t->has_column(n) && t->dtype(n) == type) {
        ptrs.push_back(&t->column(n));
      } else {
        cast.push_back(t->has_column(n) ? cast_column(t->column(n), type) : Column::nulls(type, rows[p]));
        ptrs.push_back(&cast.back());
      }
    }
    out.add_column(n, Column::concat(ptrs));
    ptrs.clear();
    cast.clear();
    // Must come after the join, which still reads these columns. Dropping them here means that,
    // beyond the inputs not yet joined and the result, only one column's working data is held at a
    // time.
    for (auto* t : parts)
      if (t->has_column(n)) t->drop_column(n);
  }
  return out;
}

}  // namespace karvost::foundation
