/*
 * Reads a YAML mapping into checked column entries and uses its names as the allow-list for a
 * table's columns. load_column_specs takes the given path, or report_spec_path() when there is
 * none, and throws at the first bad entry, so a caller gets the complete list or nothing.
 * drop_unknown_columns loads that list and uses just the names: the declared types are neither
 * compared with the table nor applied to it.
 */
#include "aggregation/report_columns.h"

#include <fmt/format.h>

#include <unordered_set>

#include "foundation/errors.h"
#include "foundation/paths.h"
#include "foundation/yaml_json.h"

namespace karvost::aggregation {

using foundation::Table;

namespace fs = std::filesystem;

fs::path report_spec_path() { return foundation::data_dir() / "consts" / std::string(REPORT_SPEC_FILE); }

ColumnSpecs load_column_specs(const std::optional<fs::path>& path) {
  const fs::path file = path ? *path : report_spec_path();
  const auto tree = foundation::load_yaml(file);
  if (!tree.is_object())
    throw ValueError(fmt::format("The report column specification {} must be a mapping", file.string()));
  ColumnSpecs specs;
  specs.reserve(tree.size());
  for (const auto& [name, entry] : tree.items()) {
    if (!entry.is_object()) throw ValueError(fmt::format("Column specification of {} must be a mapping", name));
    for (const char* key : {"type", "description", "fragment_level"})
      if (!entry.contains(key)) throw ValueError(fmt::format("Column specification of {} lacks '{}'", name, key));
    ColumnSpec spec;
    const auto& type = entry.at("type");
    // A type that is not text, such as a number, is kept in its dumped form; that matches none of
    // the four names below, so it ends in the same error with the value shown.
    const std::string type_name = type.is_string() ? type.get<std::string>() : type.dump();
    if (type_name == "int") {
      spec.type = ColumnType::Int;
    } else if (type_name == "float") {
      spec.type = ColumnType::Float;
    } else if (type_name == "str") {
      spec.type = ColumnType::Str;
    } else if (type_name == "bool") {
      spec.type = ColumnType::Bool;
    } else {
      throw ValueError(fmt::format("Unknown type {} of column {}: expected int, float, str or bool", type_name, name));
    }
    if (!entry.at("description").is_string())
      throw ValueError(fmt::format("Description of column {} must be text", name));
    if (!entry.at("fragment_level").is_boolean())
      throw ValueError(fmt::format("fragment_level of column {} must be true or false", name));
    spec.description = entry.at("description").get<std::string>();
    spec.fragment_level = entry.at("fragment_level").get<bool>();
    specs.emplace_back(name, std::move(spec));
  }
  return specs;
}

Table drop_unknown_columns(const Table& table, const std::optional<fs::path>& spec_path) {
  const auto specs = load_column_specs(spec_path);
  std::unordered_set<std::string> known;
  for (const auto& [name, spec] : specs) known.insert(name);
  known.insert("precursor_index");
  // Walking the table's columns, not the specification's, never asks select for an absent name:
  // with rt and mz specified, a table of z, rt and precursor_index keeps rt and precursor_index.
  std::vector<std::string> keep;
  for (const auto& n : table.column_names())
    if (known.count(n)) keep.push_back(n);
  return table.select(keep);
}

}  // namespace karvost::aggregation
