/*
 * Creates the vendor objects behind the log wrappers and renders their contents as text. A
 * constructor here stores a fresh vendor object in the base class, and later property reads and
 * forwarded calls work on that object. The text forms read the properties anew on each call and
 * cache nothing.
 */
#include "halvane/records/log.h"

#include <fmt/format.h>

namespace karvost::halvane {

std::string LogEntry::to_string() const {
  auto ls = labels();
  auto vs = values();
  // Pairs up to the shorter list; a repeated label keeps its first place and
  // takes its last value.
  std::vector<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i < std::min(ls.size(), vs.size()); ++i) {
    // A linear search keeps the pairs in order of first appearance, which a sorted map would lose.
    // Labels A, B, A with values 1, 2, 3 give {'A': '3', 'B': '2'}.
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == ls[i]; });
    if (it == pairs.end()) {
      pairs.emplace_back(ls[i], vs[i]);
    } else {
      it->second = vs[i];
    }
  }
  std::string map = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i) map += ", ";
    map += fmt::format("'{}': '{}'", pairs[i].first, pairs[i].second);
  }
  map += "}";
  // length() is the vendor's own count, so it can differ from the number of pairs shown.
  return fmt::format("LogEntry({}, {})", map, length());
}

HeaderItem::HeaderItem() { set_wrapped_object(make_vendor(wrapped_type)); }

HeaderItem::HeaderItem(const std::string& label, GenericDataTypes data_type, int string_length_or_precision,
                       bool is_scientific_notation) {
  std::int32_t type = to_int(data_type);
  // An enum variable can hold an integer that no member has, so the value is checked before the
  // vendor object is made.
  check_enum_value(enum_info<GenericDataTypes>(), type);
  set_wrapped_object(make_vendor(
      wrapped_type, {label, type, std::int32_t{string_length_or_precision}, is_scientific_notation}));
}

std::string HeaderItem::format_value(const std::string& value) const {
  return call("FormatValue", {value}).as_string();
}

bool HeaderItem::is_variable_header(int fields) const {
  return call("IsVariableHeader", {std::int32_t{fields}}).as_bool();
}

std::string HeaderItem::to_string() const {
  // The namespace is spelled out because the member to_string hides the free function of that
  // name.
  return fmt::format("HeaderItem({}, {}, {}, {})", label(), halvane::to_string(data_type()),
                     string_length_or_precision(), detail::bool_text(is_scientific_notation()));
}

StatusLogValues::StatusLogValues() { set_wrapped_object(make_vendor(wrapped_type)); }

std::string StatusLogValues::to_string() const {
  std::string list = "[";
  auto vs = values();
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) list += ", ";
    list += "'" + vs[i] + "'";
  }
  list += "]";
  return fmt::format("StatusLogValues({}, {})", detail::double_text(retention_time()), list);
}

TuneDataValues::TuneDataValues() { set_wrapped_object(make_vendor(wrapped_type)); }

}  // namespace karvost::halvane
