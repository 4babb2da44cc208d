/*
 * Reads, writes and calls on a wrapper first fetch its held object, which throws CoreError when
 * there is none, and then go to the one shared DotNetHost, which finds the member by name.
 * create_wrapped is the step that fills a wrapper with a newly built object. The functions at the
 * end build full vendor names and run the start-up before a class is looked up.
 */
#include "halvane/net_wrapper.h"

#include "halvane/startup.h"

namespace karvost::halvane {

const NetObject& NetWrapperBase::get_wrapped_object() const {
  if (wrapped_.is_null()) throw CoreError(std::string(kNotInitializedMessage));
  return wrapped_;
}

void NetWrapperBase::create_wrapped(std::string_view full_class_name, const NetArgs& args) {
  DotNetHost& host = DotNetHost::instance();
  // Assigned only once construction has succeeded, so an exception leaves the object held before
  // in place.
  wrapped_ = host.construct(host.get_class(full_class_name), args);
}

NetValue NetWrapperBase::get(std::string_view property) const {
  const NetObject& o = get_wrapped_object();
  return DotNetHost::instance().get_property(o, property);
}

void NetWrapperBase::set(std::string_view property, const NetValue& value) const {
  const NetObject& o = get_wrapped_object();
  DotNetHost::instance().set_property(o, property, value);
}

NetValue NetWrapperBase::call(std::string_view method, const NetArgs& args) const {
  const NetObject& o = get_wrapped_object();
  return DotNetHost::instance().call(o, method, args);
}

bool NetWrapperBase::has_member(std::string_view name) const {
  const NetObject& o = get_wrapped_object();
  return DotNetHost::instance().has_member(o, name);
}

NetValue NetWrapperBase::get_optional(std::string_view property) const {
  const NetObject& o = get_wrapped_object();
  DotNetHost& host = DotNetHost::instance();
  // Asking first turns a missing member into null. The caller cannot tell that from a property
  // that is itself null.
  if (!host.has_member(o, property)) return NetValue();
  return host.get_property(o, property);
}

bool CommonCoreDataObject::deep_equals(const NetWrapperBase& other) const {
  const NetObject& mine = get_wrapped_object();
  // The other wrapper's object passes the same check, so comparing with an empty wrapper throws
  // CoreError and does not give false.
  return DotNetHost::instance().call(mine, "DeepEquals", {NetValue(other.get_wrapped_object())}).as_bool();
}

bool CommonCoreDataObject::equals(const NetWrapperBase& other) const {
  const NetObject& mine = get_wrapped_object();
  return DotNetHost::instance().call(mine, "Equals", {NetValue(other.get_wrapped_object())}).as_bool();
}

int CommonCoreDataObject::get_hash_code() const { return call("GetHashCode").as_int32(); }

void CommonCoreDataObject::perform_default_settings() const { call("PerformDefaultSettings"); }

const std::vector<std::string_view>& ThermoFisher::bound_namespaces() {
  // Built on the first call and shared afterwards.
  static const std::vector<std::string_view> names = {
      CommonCore::MassPrecisionEstimator::name, CommonCore::RawFileReader::name,
      CommonCore::Data::Business::name,         CommonCore::Data::Extensions::name,
      CommonCore::Data::FilterEnums::name,      CommonCore::Data::Interfaces::name,
  };
  return names;
}

std::string thermo_name(std::string_view relative_name) {
  return std::string(ThermoFisher::name) + "." + std::string(relative_name);
}

NetClass thermo_class(std::string_view relative_name) {
  thermo_startup();
  return DotNetHost::instance().get_class(thermo_name(relative_name));
}

}  // namespace karvost::halvane
