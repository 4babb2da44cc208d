#pragma once
// Encodings, parameter parsing and small numeric helpers.
#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/generic/types.h"

namespace karvost::foundation::generic {

KARVOST_ERROR_KIND(OneHotEncodingError, ValueError)

namespace detail {
template <typename T>
std::string repr(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "True" : "False";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return fmt::format("'{}'", std::string_view(v));
  else
    return fmt::format("{}", v);
}
template <typename T>
std::string repr_list(const std::vector<T>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + repr(items[i]);
  return s + "]";
}
}  // namespace detail

// One boolean per allowed value, true where x equals it; OneHotEncodingError
// "input {x} not in allowable set {allowable_set}" for a value outside.
template <typename T>
std::vector<bool> one_of_k_encoding(const T& x, const std::vector<T>& allowable) {
  if (std::find(allowable.begin(), allowable.end(), x) == allowable.end())
    throw OneHotEncodingError(
        fmt::format("input {} not in allowable set {}", detail::repr(x), detail::repr_list(allowable)));
  std::vector<bool> out;
  for (const auto& a : allowable) out.push_back(a == x);
  return out;
}
// As above, a value outside the list counting as the list's last value.
template <typename T>
std::vector<bool> one_of_k_encoding_unk(const T& x, const std::vector<T>& allowable) {
  if (allowable.empty()) throw OneHotEncodingError("the allowable set is empty");
  const bool known = std::find(allowable.begin(), allowable.end(), x) != allowable.end();
  std::vector<bool> out;
  for (const auto& a : allowable) out.push_back(known ? a == x : &a == &allowable.back());
  return out;
}
// As one_of_k_encoding, but a value outside gives all false; with `unknown`
// one more element is appended, true when no other is.
template <typename T>
std::vector<bool> one_hot_encoding(const T& x, const std::vector<T>& allowable, bool unknown = false) {
  std::vector<bool> out;
  bool any = false;
  for (const auto& a : allowable) {
    out.push_back(a == x);
    any = any || a == x;
  }
  if (unknown) out.push_back(!any);
  return out;
}

// "name=value" split at the first "=": the value parsed as JSON when it is
// valid JSON, else kept as text; a text without "=" gives (text, true).
std::pair<std::string, nlohmann::ordered_json> parse_param(const std::string& text);
// A text that starts with "[" and ends with "]" parsed as JSON (ValueError
// when it is not valid JSON); any other value returned unchanged.
nlohmann::ordered_json parse_literal(const nlohmann::ordered_json& value);
// The JSON text of a value (see python_json_text in files.h).
std::string stringify(const nlohmann::ordered_json& value);

// x / y as a true division; a division by zero gives zero.
template <typename X, typename Y>
auto safe_divide(X x, Y y) {
  using R = std::common_type_t<double, X, Y>;
  if (y == Y{}) return R{};
  return static_cast<R>(x) / static_cast<R>(y);
}

// max(min(x, largest), least): x limited to [least, largest].
template <typename T>
T clamp(T x, T least, T largest) {
  return std::max(std::min(x, largest), least);
}

}  // namespace karvost::foundation::generic
