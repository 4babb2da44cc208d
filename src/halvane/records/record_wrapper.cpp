/*
 * Turns vendor collections into C++ vectors, formats values for the records' text forms, and gives
 * the wrappers their way to vendor classes. The collection readers return an empty vector for a
 * null and otherwise pick between a bulk array read and a walk over the elements. Construction and
 * static calls both pass through vendor_class, which keeps start-up ahead of the class lookup.
 */
#include "halvane/records/record_wrapper.h"

#include <fmt/format.h>

#include "halvane/startup.h"

namespace karvost::halvane::detail {

namespace {

DotNetHost& host() { return DotNetHost::instance(); }

template <class F>
void each_element(const NetValue& value, F&& f) {
  host().for_each_element(value.as_object(), [&](const NetValue& e) { f(e); });
}

}  // namespace

std::vector<double> doubles_of(const NetValue& value) {
  if (value.is_null()) return {};
  if (value.is_array()) return value.as_double_vector();
  std::vector<double> out;
  each_element(value, [&](const NetValue& e) { out.push_back(e.as_double()); });
  return out;
}

std::vector<std::int64_t> ints_of(const NetValue& value) {
  if (value.is_null()) return {};
  if (value.is_array()) return value.as_int64_vector();
  std::vector<std::int64_t> out;
  each_element(value, [&](const NetValue& e) { out.push_back(e.as_int64()); });
  return out;
}

std::vector<std::string> texts_of(const NetValue& value) {
  if (value.is_null()) return {};
  // Only string arrays have the bulk form here; other sequences, including arrays of another kind,
  // are walked.
  if (value.kind() == NetValue::Kind::StringArray) return value.as_string_vector();
  std::vector<std::string> out;
  // A null element becomes an empty string instead of being skipped, so positions hold; LogEntry
  // pairs labels with values by index.
  each_element(value, [&](const NetValue& e) { out.push_back(e.is_null() ? std::string() : e.as_string()); });
  return out;
}

std::vector<NetObject> objects_of(const NetValue& value) {
  if (value.is_null()) return {};
  std::vector<NetObject> out;
  each_element(value, [&](const NetValue& e) { out.push_back(e.as_object()); });
  return out;
}

std::vector<NetValue> elements_of(const NetValue& value) {
  if (value.is_null()) return {};
  return host().elements(value.as_object());
}

std::string bool_text(bool value) { return value ? "True" : "False"; }

std::string double_text(double value) {
  std::string text = fmt::format("{}", value);
  // A point, an exponent, "nan" or "inf" each contain one of these characters and stay as they
  // are. Thus "12" becomes "12.0", while "0.1" and "1e+20" are unchanged.
  if (text.find_first_of(".eni") == std::string::npos) text += ".0";
  return text;
}

}  // namespace karvost::halvane::detail

namespace karvost::halvane {

NetClass vendor_class(std::string_view full_name) {
  // Must come before the lookup, since start-up makes the vendor assemblies available.
  thermo_startup();
  return DotNetHost::instance().get_class(full_name);
}

NetObject make_vendor(std::string_view full_name, const NetArgs& args) {
  return DotNetHost::instance().construct(vendor_class(full_name), args);
}

NetValue call_vendor_static(std::string_view full_name, std::string_view method, const NetArgs& args) {
  return DotNetHost::instance().call_static(vendor_class(full_name), method, args);
}

}  // namespace karvost::halvane
