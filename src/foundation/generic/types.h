#pragma once
// Type names of the generic utilities and value tests on JSON trees.
//
// Loose values (settings fragments, keyword arguments, parsed parameters)
// travel as nlohmann::ordered_json, so the tests below look at a tree
// node's kind. Tests on C++ types are the standard type traits.
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::foundation::generic {

// A path given as text or as a path value.
using PathLike = std::filesystem::path;
// A mapping, list, integer, real, boolean or text.
using Primitive = nlohmann::ordered_json;
// An integer, real, boolean or text.
using Scalar = std::variant<std::int64_t, double, bool, std::string>;
// Keyword arguments: a JSON object from texts to values.
using Params = nlohmann::ordered_json;

// The end of a sequence was reached without a result (first() without a
// usable default).
KARVOST_ERROR_KIND(StopIteration, Error)

inline bool is_dict_like(const nlohmann::ordered_json& v) { return v.is_object(); }
inline bool is_list_like(const nlohmann::ordered_json& v) { return v.is_array(); }
inline bool is_float(const nlohmann::ordered_json& v) { return v.is_number_float(); }
inline bool is_integer(const nlohmann::ordered_json& v) { return v.is_number_integer(); }
inline bool is_number(const nlohmann::ordered_json& v) { return v.is_number(); }
inline bool is_scalar(const nlohmann::ordered_json& v) {
  return v.is_number() || v.is_string() || v.is_boolean() || v.is_null();
}
// Usable as a lookup key: everything but mappings and lists.
inline bool is_hashable(const nlohmann::ordered_json& v) { return !v.is_object() && !v.is_array(); }

}  // namespace karvost::foundation::generic
