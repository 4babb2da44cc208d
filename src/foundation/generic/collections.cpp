/*
 * Splits an integer into near-equal parts and reshapes JSON held as ordered_json, so keys keep
 * their input order. Functions that need a mapping throw TypeError for anything else, and results
 * are built as new values. Flattening and walking recurse, so stack use grows with nesting.
 */
#include "foundation/generic/collections.h"

#include <fmt/format.h>

namespace karvost::foundation::generic {

using json = nlohmann::ordered_json;

std::vector<std::int64_t> split_int(std::int64_t n, std::int64_t m) {
  if (m <= 0) throw ValueError(fmt::format("cannot split into {} parts", m));
  if (n < 0) throw ValueError(fmt::format("cannot split the negative number {}", n));
  // Zero gives an empty list here, and no part is ever 0.
  if (n <= m) return std::vector<std::int64_t>(static_cast<std::size_t>(n), 1);
  std::vector<std::int64_t> out(static_cast<std::size_t>(m), n / m);
  for (std::int64_t i = 0; i < n % m; ++i) ++out[static_cast<std::size_t>(i)];
  return out;
}

json keymap(const json& mapping, const std::map<std::string, std::string>& renaming) {
  if (!mapping.is_object()) throw TypeError("keymap needs a mapping");
  json out = json::object();
  for (const auto& [k, v] : mapping.items()) {
    const auto it = renaming.find(k);
    // When two keys end up with the same new name, the later value overwrites the earlier one in
    // its place.
    out[it == renaming.end() ? k : it->second] = v;
  }
  return out;
}

namespace {
void flatten_into(json& out, const json& mapping, const std::string& prefix, const std::string& sep, int level,
                  int depth) {
  for (const auto& [k, v] : mapping.items()) {
    const std::string key = prefix.empty() ? k : prefix + sep + k;
    // An empty mapping is stored as a value, otherwise its key would vanish. level starts at 1:
    // with depth 2, {"a": {"b": {"c": 1}}} stops at level 2 and gives "a.b": {"c": 1}.
    if (v.is_object() && !v.empty() && (depth == -1 || level < depth))
      flatten_into(out, v, key, sep, level + 1, depth);
    else
      out[key] = v;
  }
}
}  // namespace

json flatten_dict(const json& mapping, const std::string& sep, int depth) {
  if (depth <= 0 && depth != -1) throw ValueError("depth must be greater than 0");
  if (!mapping.is_object()) throw TypeError("flatten_dict needs a mapping");
  json out = json::object();
  flatten_into(out, mapping, "", sep, 1, depth);
  return out;
}

std::pair<json, json> split_kwargs(const json& mapping, const std::vector<std::string>& keys) {
  if (!mapping.is_object()) throw TypeError("split_kwargs needs a mapping");
  json in = json::object(), rest = json::object();
  // The conditional yields a reference, so the assignment writes straight into one of the two
  // results.
  for (const auto& [k, v] : mapping.items())
    (std::find(keys.begin(), keys.end(), k) != keys.end() ? in : rest)[k] = v;
  return {in, rest};
}

namespace {
bool has_kind(const json& v, Kind kind) {
  switch (kind) {
    case Kind::Null: return v.is_null();
    case Kind::Boolean: return v.is_boolean();
    case Kind::Integer: return v.is_number_integer();
    case Kind::Float: return v.is_number_float();
    case Kind::Number: return v.is_number();
    case Kind::String: return v.is_string();
    case Kind::Object: return v.is_object();
    case Kind::Array: return v.is_array();
  }
  return false;
}
}  // namespace

json walk_and_apply(const json& data, const std::vector<std::pair<Kind, Transform>>& table,
                    const Transform& fallback) {
  // The table is tried before the containers, so an Object or Array entry takes the whole node and
  // its children are not visited. Order matters: Number placed before Integer hides the Integer
  // entry.
  for (const auto& [kind, fn] : table)
    if (has_kind(data, kind)) return fn(data);
  if (data.is_object()) {
    json out = json::object();
    for (const auto& [k, v] : data.items()) out[k] = walk_and_apply(v, table, fallback);
    return out;
  }
  if (data.is_array()) {
    json out = json::array();
    for (const auto& v : data) out.push_back(walk_and_apply(v, table, fallback));
    return out;
  }
  return fallback ? fallback(data) : data;
}

}  // namespace karvost::foundation::generic
