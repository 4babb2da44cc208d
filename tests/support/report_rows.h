#pragma once
// Reading the report files an analysis leaves: each row as a map from
// column name to its text.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace karvost::testing {

// The fields of one line; a trailing separator ends with an empty field.
inline std::vector<std::string> split_fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// Rows of a report as maps from column name to text (no quoted fields:
// the reports read by the tests quote none). std::runtime_error for a file
// that cannot be read.
inline std::vector<std::map<std::string, std::string>> read_report(const std::filesystem::path& path,
                                                                  char sep = ',') {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::string line;
  std::vector<std::map<std::string, std::string>> rows;
  if (!std::getline(in, line)) return rows;
  const auto header = split_fields(line, sep);
  while (std::getline(in, line)) {
    const auto fields = split_fields(line, sep);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < header.size() && i < fields.size(); ++i) row[header[i]] = fields[i];
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace karvost::testing
