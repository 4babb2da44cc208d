#pragma once
// Named constructor arguments of a network, taken from the mapping of a
// checkpoint's YAML side file.
//
// A network built "from every key of the YAML" takes its arguments one by
// one (`take`, `require`, `optional`, `list`) and then calls `finish()`,
// which refuses any key that no argument took, so a misspelt or foreign key
// makes the construction fail instead of being ignored.
//
// The option records of the networks list their members once, in a static
// `fields(visitor, self)` function as the settings records do (see
// foundation/settings/fields.h); `read_config` and `network_from_config`
// read any such record through that list.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/settings/fields.h"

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

  // A list of integers (E std::int64_t) or of texts (E std::string), or
  // nullopt when absent; TypeError "{owner} argument '{key}' must be a list
  // of integers" (or "of texts") for anything else.
  template <typename E>
  std::optional<std::vector<E>> list(const std::string& key) {
    static_assert(std::is_same_v<E, std::int64_t> || std::is_same_v<E, std::string>);
    auto v = optional<nlohmann::ordered_json>(key);
    if (!v) return std::nullopt;
    constexpr bool integers = std::is_same_v<E, std::int64_t>;
    if (!v->is_array()) list_error(key, integers);
    std::vector<E> out;
    for (const auto& e : *v) {
      if (integers ? !e.is_number_integer() : !e.is_string()) list_error(key, integers);
      out.push_back(e.get<E>());
    }
    return out;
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
  [[noreturn]] void list_error(const std::string& key, bool integers) const;

  nlohmann::ordered_json mapping_;
  std::string owner_;
  std::set<std::string> taken_;
};

// The visitor through which an option record's field list takes its members
// from ConfigArgs, in the order of the list: a std::optional member is
// nullopt when its key is absent, a list member and any other member keep
// their defaults when absent, and a member marked `required` must be given.
class ConfigFieldReader {
 public:
  explicit ConfigFieldReader(ConfigArgs& args) : args_(args) {}

  template <typename T>
  void operator()(std::string_view name, T& member, const foundation::FieldOptions& o = {}) const {
    const std::string key(name);
    if constexpr (foundation::settings_detail::is_optional<T>::value) {
      member = args_.optional<typename T::value_type>(key);
    } else if constexpr (foundation::settings_detail::is_vector<T>::value) {
      if (auto v = args_.list<typename T::value_type>(key)) member = std::move(*v);
    } else if (o.required) {
      member = args_.require<T>(key);
    } else {
      member = args_.take(key, member);
    }
  }

 private:
  ConfigArgs& args_;
};

// An option record read from named arguments through its field list, every
// key of `kwargs` taken by a field (TypeError otherwise, see ConfigArgs).
template <typename Options>
Options read_config(const nlohmann::ordered_json& kwargs, std::string owner) {
  ConfigArgs args(kwargs, std::move(owner));
  Options o;
  Options::fields(ConfigFieldReader(args), o);
  args.finish();
  return o;
}

// A network built from its option record read from named arguments.
template <typename Network, typename Options>
std::shared_ptr<Network> network_from_config(const nlohmann::ordered_json& kwargs, std::string owner) {
  return std::make_shared<Network>(read_config<Options>(kwargs, std::move(owner)));
}

}  // namespace karvost::spectro
