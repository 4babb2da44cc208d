/*
 * Checks the argument mapping, refuses leftover keys and words the errors of ConfigArgs. The typed
 * reads record every key they ask for in taken_, present or not, and finish compares the mapping
 * with that set, so it must run after the last read.
 */
#include "spectro/common/config_args.h"

namespace karvost::spectro {

ConfigArgs::ConfigArgs(nlohmann::ordered_json mapping, std::string owner)
    : mapping_(std::move(mapping)), owner_(std::move(owner)) {
  if (mapping_.is_null()) mapping_ = nlohmann::ordered_json::object();
  if (!mapping_.is_object())
    throw TypeError(owner_ + " arguments must be a mapping, got " +
                    std::string(mapping_.type_name()));
}

bool ConfigArgs::contains(const std::string& key) const { return mapping_.contains(key); }

void ConfigArgs::finish() const {
  // contains() does not mark a key as taken, and a null value does not exempt one.
  for (const auto& [key, value] : mapping_.items())
    if (!taken_.count(key))
      throw TypeError(owner_ + " got an unexpected keyword argument '" + key + "'");
}

void ConfigArgs::type_error(const std::string& key, const char* expected,
                            const nlohmann::ordered_json& v) const {
  throw TypeError(owner_ + " argument '" + key + "' must be " + expected + ", got " + v.dump());
}

void ConfigArgs::list_error(const std::string& key, bool integers) const {
  throw TypeError(owner_ + " argument '" + key + "' must be a list of " + (integers ? "integers" : "texts"));
}

}  // namespace karvost::spectro
