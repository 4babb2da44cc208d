#pragma once
// The common machinery of the Thermo record wrappers: typed reads and writes
// of vendor properties, so that each wrapper declares a property in one line.
//
//   class RunHeader : public RecordWrapper {
//    public:
//     KARVOST_NET_PROPERTY(std::int64_t, first_spectrum, "FirstSpectrum")
//     KARVOST_NET_GETTER(bool, is_valid, "IsValid")
//   };
//
// The value type chooses the conversion: numbers, truth values and texts
// pass through; a vendor enumeration is read as the member of that integer
// (a value error for an integer no member has) and written as its integer;
// `std::vector` of numbers or texts reads the vendor's sequence and writes a
// typed .NET list; `DateTime` goes through datetime_from_net /
// datetime_to_net; a record wrapper type wraps the vendor object it reads
// (an empty wrapper for a vendor null) and writes the object it holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "halvane/conversions.h"
#include "halvane/net_wrapper.h"

namespace karvost::halvane {

class RecordWrapper;

namespace detail {
template <class T>
struct is_std_vector : std::false_type {};
template <class T, class A>
struct is_std_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};

// The elements of a vendor collection (a .NET array of primitives arrives as
// one vector, any other IEnumerable element by element).
std::vector<double> doubles_of(const NetValue& value);
std::vector<std::int64_t> ints_of(const NetValue& value);
std::vector<std::string> texts_of(const NetValue& value);
std::vector<NetObject> objects_of(const NetValue& value);
// The elements as they convert (an inner primitive array as a vector).
std::vector<NetValue> elements_of(const NetValue& value);

// "True"/"False", a double in its shortest round-trip form with ".0" kept for
// whole numbers ("12.0", "0.1"), the way the text forms of the records show
// their values.
std::string bool_text(bool value);
std::string double_text(double value);
}  // namespace detail

// The vendor class of a full .NET name, and a new instance of it, a static
// call on it: each first runs the Thermo runtime start-up (once per process)
// so that the vendor assemblies are there.
NetClass vendor_class(std::string_view full_name);
NetObject make_vendor(std::string_view full_name, const NetArgs& args = {});
NetValue call_vendor_static(std::string_view full_name, std::string_view method, const NetArgs& args = {});

// Base of the record wrappers: NetWrapperBase plus typed property access.
class RecordWrapper : public NetWrapperBase {
 public:
  RecordWrapper() = default;

  // A wrapper of type W around a vendor object, made without first creating
  // a fresh vendor object (what `get_wrapper` does for owning wrappers); a
  // null object gives an empty wrapper.
  template <class W>
  static W wrap(NetObject object) {
    static_assert(std::is_base_of_v<RecordWrapper, W>);
    W wrapper{Adopt{}};
    wrapper.set_wrapped_object(std::move(object));
    return wrapper;
  }
  template <class W>
  static std::vector<W> wrap_all(const NetValue& collection) {
    std::vector<W> out;
    for (auto& o : detail::objects_of(collection)) out.push_back(wrap<W>(std::move(o)));
    return out;
  }

  // The held vendor object, or null when empty (for handing a possibly empty
  // wrapper to the vendor where the vendor call takes a null).
  NetObject held_or_null() const { return holds_object() ? get_wrapped_object() : NetObject(); }

 protected:
  // Constructor tag of wrappers made around a given vendor object.
  struct Adopt {};
  explicit RecordWrapper(Adopt) {}

  NetValue get_value(std::string_view property) const { return get(property); }
  NetValue call_method(std::string_view method, const NetArgs& args = {}) const { return call(method, args); }

  template <class T>
  T read(std::string_view property) const {
    return from_net<T>(get(property));
  }
  template <class T>
  void write(std::string_view property, const T& value) const {
    set(property, to_net(value));
  }

 public:
  // Converts one vendor value to T (the rules at the top of this file).
  template <class T>
  static T from_net(const NetValue& v) {
    if constexpr (std::is_same_v<T, bool>) {
      return v.as_bool();
    } else if constexpr (std::is_same_v<T, double>) {
      return v.as_double();
    } else if constexpr (std::is_same_v<T, int>) {
      return v.as_int32();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return v.as_int64();
    } else if constexpr (std::is_same_v<T, std::string>) {
      return v.is_null() ? std::string() : v.as_string();
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return v.as_optional_string();
    } else if constexpr (std::is_same_v<T, DateTime>) {
      return datetime_from_net(v.as_object());
    } else if constexpr (std::is_same_v<T, NetObject>) {
      return v.as_object();
    } else if constexpr (std::is_enum_v<T>) {
      return from_int<T>(v.as_int64());
    } else if constexpr (std::is_base_of_v<RecordWrapper, T>) {
      return wrap<T>(v.as_object());
    } else if constexpr (detail::is_std_vector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, double>) {
        return detail::doubles_of(v);
      } else if constexpr (std::is_same_v<E, std::int64_t>) {
        return detail::ints_of(v);
      } else if constexpr (std::is_same_v<E, int>) {
        auto wide = detail::ints_of(v);
        return std::vector<int>(wide.begin(), wide.end());
      } else if constexpr (std::is_same_v<E, std::string>) {
        return detail::texts_of(v);
      } else if constexpr (std::is_enum_v<E>) {
        std::vector<E> out;
        for (auto i : detail::ints_of(v)) out.push_back(from_int<E>(i));
        return out;
      } else if constexpr (std::is_base_of_v<RecordWrapper, E>) {
        return wrap_all<E>(v);
      } else {
        static_assert(sizeof(E) == 0, "no conversion for this list element type");
      }
    } else {
      static_assert(sizeof(T) == 0, "no conversion for this value type");
    }
  }

  // Converts T to the value the vendor member takes.
  template <class T>
  static NetValue to_net(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return NetValue(value);
    } else if constexpr (std::is_same_v<T, double>) {
      return NetValue(value);
    } else if constexpr (std::is_same_v<T, int>) {
      return NetValue(static_cast<std::int32_t>(value));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return NetValue(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return NetValue(value);
    } else if constexpr (std::is_same_v<T, DateTime>) {
      return NetValue(datetime_to_net(value));
    } else if constexpr (std::is_same_v<T, NetObject>) {
      return NetValue(value);
    } else if constexpr (std::is_enum_v<T>) {
      return NetValue(static_cast<std::int32_t>(static_cast<int>(value)));
    } else if constexpr (std::is_base_of_v<NetWrapperBase, T>) {
      return NetValue(value.get_wrapped_object());
    } else if constexpr (detail::is_std_vector<T>::value) {
      using E = typename T::value_type;
      if constexpr (std::is_same_v<E, double>) {
        return NetValue(to_net_list(value));
      } else if constexpr (std::is_same_v<E, int>) {
        return NetValue(to_net_list(value));
      } else if constexpr (std::is_same_v<E, std::int64_t>) {
        return NetValue(to_net_list(std::vector<int>(value.begin(), value.end())));
      } else if constexpr (std::is_same_v<E, std::string>) {
        return NetValue(to_net_list(value));
      } else if constexpr (std::is_enum_v<E>) {
        std::vector<int> ints;
        for (auto m : value) ints.push_back(static_cast<int>(m));
        return NetValue(to_net_list(ints));
      } else {
        static_assert(sizeof(E) == 0, "no conversion for this list element type");
      }
    } else {
      static_assert(sizeof(T) == 0, "no conversion for this value type");
    }
  }
};

// The vendor objects held by wrappers, as a typed .NET list of the vendor
// class (of System.Object for an empty list or a null class).
template <class W>
NetObject net_list_of(const std::vector<W>& wrappers, NetClass klass) {
  std::vector<NetObject> objects;
  objects.reserve(wrappers.size());
  for (const auto& w : wrappers) objects.push_back(w.get_wrapped_object());
  return to_net_list(objects, wrappers.empty() ? NetClass() : klass);
}

}  // namespace karvost::halvane

// One line per vendor property (see the top of this file).
#define KARVOST_NET_GETTER(Type, name, Vendor) \
  Type name() const { return this->template read<Type>(Vendor); }
#define KARVOST_NET_SETTER(Type, name, Vendor) \
  void set_##name(const Type& value) { this->template write<Type>(Vendor, value); }
#define KARVOST_NET_PROPERTY(Type, name, Vendor) \
  KARVOST_NET_GETTER(Type, name, Vendor)         \
  KARVOST_NET_SETTER(Type, name, Vendor)
// A wrapper's constructors: `Adopt` (around a given vendor object) for all.
#define KARVOST_NET_ADOPTING(W) \
  friend class ::karvost::halvane::RecordWrapper; \
  explicit W(Adopt tag) : RecordWrapper(tag) {}
