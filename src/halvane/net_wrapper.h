#pragma once
// The base of every record wrapper of the Thermo bridge, the bridge's two
// exceptions and the facade that names vendor types by their full .NET name.
//
// A wrapper holds one vendor object and nothing else of its own; every
// property reads or writes the vendor object when used, always through
// `get_wrapped_object()`, so that a wrapper that holds nothing fails with
// `CoreError` "This object was not initialized properly.".
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "halvane/dotnet_host.h"
#include "halvane/vendor_enums.h"
#include "vyx/parsers/thermo_bridge.h"

namespace karvost::halvane {

// A wrapper's vendor object asked for while none is held.
KARVOST_ERROR_KIND(CoreError, Error)
inline constexpr std::string_view kNotInitializedMessage = "This object was not initialized properly.";

// A raw file that the vendor library cannot open: "Raw file import failed. {e}".
using vyx::thermo::RawFileError;

class NetWrapperBase {
 public:
  // Empty: no vendor object held.
  NetWrapperBase() = default;
  virtual ~NetWrapperBase() = default;
  NetWrapperBase(const NetWrapperBase&) = default;
  NetWrapperBase(NetWrapperBase&&) noexcept = default;
  NetWrapperBase& operator=(const NetWrapperBase&) = default;
  NetWrapperBase& operator=(NetWrapperBase&&) noexcept = default;

  // The held vendor object; CoreError "This object was not initialized
  // properly." when none is held.
  const NetObject& get_wrapped_object() const;
  bool holds_object() const noexcept { return !wrapped_.is_null(); }

  // A new W made with its no-argument constructor (an owning wrapper
  // therefore first creates a fresh vendor object), which then holds
  // `object` instead; a null object leaves it empty.
  template <class W>
  static W get_wrapper(NetObject object) {
    static_assert(std::is_base_of_v<NetWrapperBase, W>);
    W wrapper;
    static_cast<NetWrapperBase&>(wrapper).wrapped_ = std::move(object);
    return wrapper;
  }
  template <class W>
  static std::shared_ptr<W> get_wrapper_ptr(NetObject object) {
    static_assert(std::is_base_of_v<NetWrapperBase, W>);
    auto wrapper = std::make_shared<W>();
    static_cast<NetWrapperBase&>(*wrapper).wrapped_ = std::move(object);
    return wrapper;
  }

 protected:
  // Makes the held object a new instance of the vendor class (full .NET
  // name), constructed with these arguments: an owning wrapper's
  // constructor calls this with its `_wrapped_type`.
  void create_wrapped(std::string_view full_class_name, const NetArgs& args = {});
  void set_wrapped_object(NetObject object) { wrapped_ = std::move(object); }

  // Forwarders to the held vendor object (each goes through
  // get_wrapped_object()).
  NetValue get(std::string_view property) const;
  void set(std::string_view property, const NetValue& value) const;
  NetValue call(std::string_view method, const NetArgs& args = {}) const;
  bool has_member(std::string_view name) const;
  // Optional getter: null when the vendor object does not offer the member.
  NetValue get_optional(std::string_view property) const;
  // An enumeration getter: the vendor's integer as a member of E (value
  // error for a value no member has).
  template <class E>
  E get_enum(std::string_view property) const {
    return from_int<E>(get(property).as_int64());
  }
  template <class E>
  void set_enum(std::string_view property, E member) const {
    set(property, NetValue(static_cast<std::int32_t>(to_int(member))));
  }

 private:
  NetObject wrapped_;
};

// Wrapper base with the vendor's equality, hashing and default settings.
class CommonCoreDataObject : public NetWrapperBase {
 public:
  // The vendor's deep comparison with the other wrapper's vendor object.
  bool deep_equals(const NetWrapperBase& other) const;
  bool equals(const NetWrapperBase& other) const;
  int get_hash_code() const;
  void perform_default_settings() const;
};

// The facade over the vendor namespaces: a full .NET name for each, and the
// class of a name relative to "ThermoFisher.". Looking a class up starts the
// Thermo runtime start-up first (once per process) and fails with its error
// when the vendor assemblies are not there.
struct ThermoFisher {
  static constexpr std::string_view name = "ThermoFisher";
  struct CommonCore {
    static constexpr std::string_view name = "ThermoFisher.CommonCore";
    struct Data {
      static constexpr std::string_view name = "ThermoFisher.CommonCore.Data";
      struct Business {
        static constexpr std::string_view name = "ThermoFisher.CommonCore.Data.Business";
      };
      struct FilterEnums {
        static constexpr std::string_view name = "ThermoFisher.CommonCore.Data.FilterEnums";
      };
      struct Interfaces {
        static constexpr std::string_view name = "ThermoFisher.CommonCore.Data.Interfaces";
      };
      struct Extensions {
        static constexpr std::string_view name = "ThermoFisher.CommonCore.Data.Extensions";
      };
    };
    struct MassPrecisionEstimator {
      static constexpr std::string_view name = "ThermoFisher.CommonCore.MassPrecisionEstimator";
    };
    struct RawFileReader {
      static constexpr std::string_view name = "ThermoFisher.CommonCore.RawFileReader";
    };
  };
  // The namespaces that the start-up binds, in its order.
  static const std::vector<std::string_view>& bound_namespaces();
};

// "ThermoFisher." + relative name ("CommonCore.Data.Business.RunHeader").
std::string thermo_name(std::string_view relative_name);
// The vendor class of that relative name; TypeError when no loaded vendor
// assembly has it.
NetClass thermo_class(std::string_view relative_name);

}  // namespace karvost::halvane
