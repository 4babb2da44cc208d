/*
 * Reads JSON values out of texts, each function treating text that fails to parse in its own way,
 * and leaves writing to python_json_text.
 */
#include "foundation/generic/encodings.h"

#include "foundation/generic/files.h"

namespace karvost::foundation::generic {

using json = nlohmann::ordered_json;

std::pair<std::string, json> parse_param(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos) return {text, true};
  const std::string name = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);
  // Without exceptions, bad JSON comes back as a discarded value: x=3 gives the number 3, x=abc
  // the text abc.
  json parsed = json::parse(value, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return {name, value};
  return {name, parsed};
}

json parse_literal(const json& value) {
  if (!value.is_string()) return value;
  const auto& s = value.get_ref<const std::string&>();
  // The size test must come first, since front() on an empty text is undefined.
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return value;
  json parsed = json::parse(s, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) throw ValueError(fmt::format("Not a valid literal: {}", s));
  return parsed;
}

std::string stringify(const json& value) { return python_json_text(value); }

}  // namespace karvost::foundation::generic
