#pragma once
// Named constructor arguments of a network, taken from the mapping of a
// checkpoint's YAML side file.
//
// A network built "from every key of the YAML" takes its arguments one by
// one (`take`, `require`, `optional`) and then calls `finish()`, which
// refuses any key that no argument took, so a misspelt or foreign key makes
// the construction fail instead of being ignored.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::spectro {

class ConfigArgs {
 public:
  // `owner` names the network in error messages ("FragmentGeneric").
  // A null mapping counts as empty; anything else but a mapping is a
  // TypeError.
  ConfigArgs(nlohmann::ordered_json mapping, std::string owner);

  bool contains(const std::string& key) const;

  // The argument's value, or `default_value` when the key is absent.
  template <typename T>
  T take(const std::string& key, T default_value) {
    auto v = optional<T>(key);
    return v ? *v : default_value;
  }
  // The argument's value; TypeError "{owner} missing required argument
  // '{key}'" when absent.
  template <typename T>
  T require(const std::string& key) {
    auto v = optional<T>(key);
    if (!v) throw TypeError(owner_ + " missing required argument '" + key + "'");
    return *v;
  }
  // The argument's value, or nullopt when absent (a YAML null counts as
  // absent).
  template <typename T>
  std::optional<T> optional(const std::string& key) {
    taken_.insert(key);
    auto it = mapping_.find(key);
    if (it == mapping_.end() || it->is_null()) return std::nullopt;
    return convert<T>(key, *it);
  }

  // TypeError "{owner} got an unexpected keyword argument '{key}'" for the
  // first key (in file order) that no argument took.
  void finish() const;

  const std::string& owner() const { return owner_; }

 private:
  template <typename T>
  T convert(const std::string& key, const nlohmann::ordered_json& v) const {
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) type_error(key, "a boolean", v);
      return v.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.is_number_integer()) type_error(key, "an integer", v);
      return static_cast<T>(v.get<std::int64_t>());
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) type_error(key, "a number", v);
      return static_cast<T>(v.get<double>());
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) type_error(key, "a text", v);
      return v.get<std::string>();
    } else {
      return v;  // nlohmann::ordered_json: the raw value
    }
  }
  [[noreturn]] void type_error(const std::string& key, const char* expected,
                               const nlohmann::ordered_json& v) const;

  nlohmann::ordered_json mapping_;
  std::string owner_;
  std::set<std::string> taken_;
};

}  // namespace karvost::spectro
