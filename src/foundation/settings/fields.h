#pragma once
// Field-list machinery of the settings records.
//
// Every settings record is a plain struct with default member initialisers
// and one static `fields(visitor, self)` function that names each member in
// declaration order, with its options (text choices, required, least value,
// an extra text check). That one list drives:
//   - reading from a JSON tree with every failing key collected
//     (`read_record`), unknown keys being ignored,
//   - writing to a JSON tree (`record_to_json`), which with a default-built
//     record is the defaults dump.
//
// Supported member types: bool, int, std::int64_t, double, std::string,
// std::filesystem::path, std::optional<T>, std::vector<T>, std::pair<A, B>,
// TextMapping / MultiplexMapping and nested records.
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::foundation {

using SettingsJson = nlohmann::ordered_json;

// A mapping of texts onto texts, in the order given.
using TextMapping = std::vector<std::pair<std::string, std::string>>;
// A mapping of texts onto text mappings, in the order given.
using MultiplexMapping = std::vector<std::pair<std::string, TextMapping>>;

// One failing key of a settings tree: its dotted path and the reason.
struct SettingsIssue {
  std::string key;
  std::string reason;
  bool operator==(const SettingsIssue&) const = default;
};

// A settings tree that fails its checks; lists every failing key. The
// message is "Invalid settings: <n> error(s)" followed by one line per key,
// "  <key>: <reason>".
class SettingsValidationError : public SettingsError {
 public:
  explicit SettingsValidationError(std::vector<SettingsIssue> issues);
  const std::vector<SettingsIssue>& issues() const noexcept { return issues_; }
  const char* kind() const noexcept override { return "SettingsError"; }

 private:
  std::vector<SettingsIssue> issues_;
};

// Extra check of a text value: returns the reason when the text is refused.
using TextCheck = std::optional<std::string> (*)(std::string_view text);

struct FieldOptions {
  // Allowed texts (exact letter case) of a text or of each text of a list.
  std::span<const std::string_view> choices{};
  // The key must be present when its record is given.
  bool required = false;
  // Least value of an integer (also inside an optional).
  std::optional<std::int64_t> min_value{};
  // Further check of a text (also inside an optional).
  TextCheck check = nullptr;
};

template <typename T>
concept SettingsRecord = requires(T& t) {
  T::fields([](std::string_view, auto&, const FieldOptions&) {}, t);
};

// Names of a record's fields, in order (defined below).
template <SettingsRecord T>
std::vector<std::string> record_field_names();

namespace settings_detail {

// Logs WARNING "Unknown settings key '{section}.{key}' is ignored", with the
// closest known key of the section when one is near ("did you mean ...").
void warn_unknown_key(const std::string& section, const std::string& key, const std::vector<std::string>& known);

template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};
template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};
template <typename T> struct is_pair : std::false_type {};
template <typename A, typename B> struct is_pair<std::pair<A, B>> : std::true_type {};

// Short description of a JSON value for error texts.
std::string describe(const SettingsJson& value);
std::string join_choices(std::span<const std::string_view> choices);

class Issues {
 public:
  void add(std::string key, std::string reason) { list.push_back({std::move(key), std::move(reason)}); }
  std::vector<SettingsIssue> list;
};

template <typename T>
void read_value(const SettingsJson& j, T& out, const FieldOptions& o, const std::string& key, Issues& issues);

template <typename R>
class RecordReader {
 public:
  RecordReader(const SettingsJson& obj, std::string prefix, Issues& issues)
      : obj_(obj), prefix_(std::move(prefix)), issues_(issues) {}

  template <typename T>
  void operator()(std::string_view name, T& member, const FieldOptions& o = {}) {
    auto it = obj_.find(std::string(name));
    std::string key = prefix_.empty() ? std::string(name) : prefix_ + "." + std::string(name);
    if (it == obj_.end()) {
      if (o.required) issues_.add(key, "required key missing");
      return;
    }
    read_value(*it, member, o, key, issues_);
  }

 private:
  const SettingsJson& obj_;
  std::string prefix_;
  Issues& issues_;
};

inline bool check_min(std::int64_t v, const FieldOptions& o, const std::string& key, Issues& issues) {
  if (o.min_value && v < *o.min_value) {
    issues.add(key, fmt::format("must be at least {}, got {}", *o.min_value, v));
    return false;
  }
  return true;
}

inline void check_text(const std::string& text, const FieldOptions& o, const std::string& key, Issues& issues,
                       bool& ok) {
  if (!o.choices.empty()) {
    bool found = false;
    for (auto c : o.choices) found = found || c == text;
    if (!found) {
      issues.add(key, fmt::format("must be one of {} (exact letter case), got '{}'", join_choices(o.choices), text));
      ok = false;
      return;
    }
  }
  if (o.check) {
    if (auto reason = o.check(text)) {
      issues.add(key, *reason);
      ok = false;
    }
  }
}

template <typename T>
void read_value(const SettingsJson& j, T& out, const FieldOptions& o, const std::string& key, Issues& issues) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return issues.add(key, "expected a boolean (true or false), got " + describe(j));
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
    if (!j.is_number_integer()) return issues.add(key, "expected an integer, got " + describe(j));
    std::int64_t v = 0;
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return issues.add(key, "integer out of range, got " + describe(j));
      v = static_cast<std::int64_t>(u);
    } else {
      v = j.get<std::int64_t>();
    }
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      return issues.add(key, "integer out of range, got " + describe(j));
    if (!check_min(v, o, key, issues)) return;
    out = static_cast<T>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!j.is_number()) return issues.add(key, "expected a number, got " + describe(j));
    out = j.get<double>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string text;
    if (j.is_string()) {
      text = j.get<std::string>();
    } else if (j.is_number_integer() && o.choices.empty()) {
      // A free text such as a channel list may be written as a bare number.
      text = j.dump();
    } else {
      return issues.add(key, "expected text, got " + describe(j));
    }
    bool ok = true;
    check_text(text, o, key, issues, ok);
    if (ok) out = std::move(text);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    if (!j.is_string()) return issues.add(key, "expected a path (text), got " + describe(j));
    out = std::filesystem::path(j.get<std::string>());
  } else if constexpr (is_optional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return;
    }
    typename T::value_type v{};
    if (out) v = *out;
    std::size_t before = issues.list.size();
    read_value(j, v, o, key, issues);
    if (issues.list.size() == before) out = std::move(v);
  } else if constexpr (std::is_same_v<T, TextMapping>) {
    if (!j.is_object()) return issues.add(key, "expected a mapping of texts, got " + describe(j));
    TextMapping m;
    for (const auto& [k, v] : j.items()) {
      if (!v.is_string()) {
        issues.add(key + "." + k, "expected text, got " + describe(v));
        continue;
      }
      m.emplace_back(k, v.template get<std::string>());
    }
    out = std::move(m);
  } else if constexpr (std::is_same_v<T, MultiplexMapping>) {
    if (!j.is_object()) return issues.add(key, "expected a mapping, got " + describe(j));
    MultiplexMapping m;
    for (const auto& [k, v] : j.items()) {
      TextMapping inner;
      read_value(v, inner, {}, key + "." + k, issues);
      m.emplace_back(k, std::move(inner));
    }
    out = std::move(m);
  } else if constexpr (is_vector<T>::value) {
    if (!j.is_array()) return issues.add(key, "expected a list, got " + describe(j));
    T values;
    std::size_t before = issues.list.size();
    for (std::size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      read_value(j[i], v, o, fmt::format("{}[{}]", key, i), issues);
      values.push_back(std::move(v));
    }
    if (issues.list.size() == before) out = std::move(values);
  } else if constexpr (is_pair<T>::value) {
    if (!j.is_array() || j.size() != 2)
      return issues.add(key, "expected a list of two values, got " + describe(j));
    T v = out;
    read_value(j[0], v.first, o, key + "[0]", issues);
    read_value(j[1], v.second, o, key + "[1]", issues);
    out = v;
  } else if constexpr (SettingsRecord<T>) {
    if (!j.is_object()) return issues.add(key, "expected a mapping, got " + describe(j));
    T v = out;
    RecordReader<T> reader(j, key, issues);
    T::fields(reader, v);
    out = std::move(v);
    // A key the section does not know is ignored, but named, so that a
    // misspelt setting does not pass unnoticed.
    const std::vector<std::string> names = record_field_names<T>();
    for (const auto& [k, unused] : j.items()) {
      if (std::find(names.begin(), names.end(), k) == names.end()) warn_unknown_key(key, k, names);
    }
  } else {
    static_assert(sizeof(T) == 0, "unsupported settings member type");
  }
}

template <typename T>
SettingsJson value_to_json(const T& v) {
  if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, std::int64_t>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return v.string();
  } else if constexpr (is_optional<T>::value) {
    if (!v) return nullptr;
    return value_to_json(*v);
  } else if constexpr (std::is_same_v<T, TextMapping> || std::is_same_v<T, MultiplexMapping>) {
    SettingsJson out = SettingsJson::object();
    for (const auto& [k, inner] : v) out[k] = value_to_json(inner);
    return out;
  } else if constexpr (is_vector<T>::value) {
    SettingsJson out = SettingsJson::array();
    for (const auto& item : v) out.push_back(value_to_json(item));
    return out;
  } else if constexpr (is_pair<T>::value) {
    return SettingsJson::array({value_to_json(v.first), value_to_json(v.second)});
  } else if constexpr (SettingsRecord<T>) {
    SettingsJson out = SettingsJson::object();
    T::fields([&out](std::string_view name, const auto& member, const FieldOptions& = {}) {
      out[std::string(name)] = value_to_json(member);
    }, v);
    return out;
  } else {
    static_assert(sizeof(T) == 0, "unsupported settings member type");
  }
}

}  // namespace settings_detail

// Writes a record as a JSON mapping in field order.
template <SettingsRecord T>
SettingsJson record_to_json(const T& record) {
  return settings_detail::value_to_json(record);
}

// Reads a record from a JSON mapping over the record's current values (keys
// the mapping lacks keep them; keys the record does not know are ignored).
// Failing keys are appended to `issues`, named "<prefix>.<key>".
template <SettingsRecord T>
void read_record(const SettingsJson& j, T& record, const std::string& prefix, std::vector<SettingsIssue>& issues) {
  settings_detail::Issues collected;
  if (!j.is_object()) {
    collected.add(prefix, "expected a mapping, got " + settings_detail::describe(j));
  } else {
    settings_detail::RecordReader<T> reader(j, prefix, collected);
    T::fields(reader, record);
  }
  issues.insert(issues.end(), collected.list.begin(), collected.list.end());
}

// Reads a record from defaults and throws SettingsValidationError listing
// every failing key.
template <SettingsRecord T>
T record_from_json(const SettingsJson& j, const std::string& prefix = {}) {
  T record{};
  std::vector<SettingsIssue> issues;
  read_record(j, record, prefix, issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  return record;
}

template <SettingsRecord T>
std::vector<std::string> record_field_names() {
  std::vector<std::string> names;
  T probe{};
  T::fields([&names](std::string_view name, auto&, const FieldOptions& = {}) { names.emplace_back(name); }, probe);
  return names;
}

}  // namespace karvost::foundation
