#pragma once
// The report column specification: the package data file that names every
// column a report may carry, with its type, its description and whether it
// is a fragment-level column. The reports keep only the columns it names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

// Name of the report column specification in the package data folder
// "consts".
inline constexpr std::string_view REPORT_SPEC_FILE = "dia_report_spec.yml";

enum class ColumnType { Int, Float, Str, Bool };

struct ColumnSpec {
  ColumnType type = ColumnType::Str;
  std::string description;
  bool fragment_level = false;
};

// Column name -> entry, in the file's order.
using ColumnSpecs = std::vector<std::pair<std::string, ColumnSpec>>;

// Path of the report column specification: data_dir()/consts/dia_report_spec.yml.
std::filesystem::path report_spec_path();

// Reads the report column specification (a YAML mapping of column name to an entry with
// `type` one of "int", "float", "str", "bool", `description` and
// `fragment_level`). ValueError naming the column for an entry that is not
// a mapping, an unknown type name, or a missing key; the errors of
// load_yaml for a missing or malformed file. Read again on every call.
ColumnSpecs load_column_specs(const std::optional<std::filesystem::path>& path = std::nullopt);

// The table restricted to the columns named in the report column file and
// precursor_index, in the table's order.
foundation::Table drop_unknown_columns(const foundation::Table& table,
                                       const std::optional<std::filesystem::path>& spec_path = std::nullopt);

}  // namespace karvost::aggregation
