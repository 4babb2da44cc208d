#pragma once
// The hosting layer of the vendor-file bridges: the .NET runtime embedded in
// our own process (Mono), and the few operations the bridges need of it —
// start the runtime once, load and reference assemblies, find classes by
// their full .NET name, construct objects, read and write properties, call
// methods, iterate collections, build typed lists and dates, and turn .NET
// exceptions into our own errors.
//
// Values cross the boundary as `NetValue`: null, booleans, 32/64-bit
// integers, doubles, texts, .NET objects (`NetObject`, held by a GC handle)
// and arrays of primitives, which are copied in one piece into
// std::vector (scan peaks are large). Enumeration values arrive as plain
// integers, and a plain integer passed where a method expects an
// enumeration becomes that enumeration's value.
//
// Every call checks and converts its arguments against the chosen member's
// signature before the runtime sees them; the runtime itself does not. Any
// thread may call in: each thread is attached to the runtime on its first
// call. Nothing here starts the runtime implicitly except `DotNetHost::start`
// (and `instance()` users that call it); processes that never read vendor
// files never load it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/errors.h"

struct _MonoClass;
struct _MonoObject;

namespace karvost::halvane {

// A .NET exception surfaced as our own error: the message is the exception's
// Message, `type_name()` its full .NET type name, and `type_chain()` that
// name followed by the names of its base classes, so that a caller can test
// for a family of exceptions (`is_a("System.ArgumentException")`).
class DotNetError : public Error {
 public:
  DotNetError(std::string type_name, std::string message, std::vector<std::string> type_chain = {});
  const char* kind() const noexcept override { return "DotNetError"; }
  const std::string& type_name() const noexcept { return type_name_; }
  const std::vector<std::string>& type_chain() const noexcept { return type_chain_; }
  // True when the exception is of the given full .NET type or derives from it.
  bool is_a(std::string_view full_type_name) const;

 private:
  std::string type_name_;
  std::vector<std::string> type_chain_;
};

// System.NullReferenceException, thrown as its own type so that callers can
// catch it by type.
class NullReferenceError : public DotNetError {
 public:
  using DotNetError::DotNetError;
  const char* kind() const noexcept override { return "NullReferenceError"; }
};

// A .NET class (or struct, interface, enumeration); classes are never
// collected, so a plain pointer is enough. Null when not found.
class NetClass {
 public:
  NetClass() = default;
  explicit NetClass(_MonoClass* klass) : klass_(klass) {}
  _MonoClass* get() const noexcept { return klass_; }
  explicit operator bool() const noexcept { return klass_ != nullptr; }
  // "Namespace.Name" ("Outer+Inner" for nested classes); empty for null.
  std::string full_name() const;
  bool is_value_type() const;
  bool is_enum() const;
  friend bool operator==(const NetClass& a, const NetClass& b) { return a.klass_ == b.klass_; }

 private:
  _MonoClass* klass_ = nullptr;
};

// A reference to a .NET object that keeps it alive: a GC handle, freed when
// the last copy goes. A default-constructed NetObject is null.
class NetObject {
 public:
  NetObject() = default;
  // Takes a new handle on a raw object (null stays null). The calling
  // thread must be attached (every host operation makes sure of that).
  explicit NetObject(_MonoObject* object);
  NetObject(const NetObject& other);
  NetObject(NetObject&& other) noexcept;
  NetObject& operator=(const NetObject& other);
  NetObject& operator=(NetObject&& other) noexcept;
  ~NetObject();

  bool is_null() const noexcept { return handle_ == 0; }
  explicit operator bool() const noexcept { return handle_ != 0; }
  // The object now (the collector may move it: do not keep the pointer
  // across calls into the runtime). Null for a null reference.
  _MonoObject* get() const;
  // The object's runtime class; null class for a null reference.
  NetClass net_class() const;
  // Full .NET type name of the object ("" for null).
  std::string type_name() const;
  // Same object (reference identity), not .NET Equals.
  bool same_as(const NetObject& other) const;

 private:
  std::uint32_t handle_ = 0;
};

// A value crossing the boundary in either direction.
class NetValue {
 public:
  // The alternatives, in this order (see `index()` and `kind_name()`).
  enum class Kind {
    Null,
    Bool,
    Int32,
    Int64,
    Double,
    String,
    Object,
    BoolArray,
    ByteArray,
    SByteArray,
    Int16Array,
    UInt16Array,
    Int32Array,
    UInt32Array,
    Int64Array,
    UInt64Array,
    FloatArray,
    DoubleArray,
    StringArray,
  };
  using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string, NetObject,
                               std::vector<bool>, std::vector<std::uint8_t>, std::vector<std::int8_t>,
                               std::vector<std::int16_t>, std::vector<std::uint16_t>, std::vector<std::int32_t>,
                               std::vector<std::uint32_t>, std::vector<std::int64_t>, std::vector<std::uint64_t>,
                               std::vector<float>, std::vector<double>, std::vector<std::string>>;

  NetValue() = default;
  NetValue(std::nullptr_t) {}
  NetValue(bool v) : v_(v) {}
  NetValue(std::int32_t v) : v_(v) {}
  NetValue(std::int64_t v) : v_(v) {}
  NetValue(long long v) : v_(static_cast<std::int64_t>(v)) {}
  NetValue(unsigned int v) : v_(static_cast<std::int64_t>(v)) {}
  // Sizes and counts; TypeError above the largest 64-bit signed integer.
  NetValue(unsigned long v);
  NetValue(double v) : v_(v) {}
  NetValue(float v) : v_(static_cast<double>(v)) {}
  NetValue(std::string v) : v_(std::move(v)) {}
  NetValue(std::string_view v) : v_(std::string(v)) {}
  NetValue(const char* v) : v_(std::string(v)) {}
  NetValue(NetObject v) : v_(std::move(v)) {}
  template <class T>
    requires std::is_constructible_v<Variant, std::vector<T>>
  NetValue(std::vector<T> v) : v_(std::move(v)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  static const char* kind_name(Kind kind);
  const char* kind_name() const { return kind_name(kind()); }
  bool is_null() const noexcept;  // Null, or an Object holding a null reference
  bool is_integer() const noexcept { return kind() == Kind::Int32 || kind() == Kind::Int64; }
  bool is_array() const noexcept { return kind() >= Kind::BoolArray; }

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }
  template <class T>
  bool holds() const noexcept {
    return std::holds_alternative<T>(v_);
  }
  // The held alternative; TypeError naming the held kind when it is another.
  template <class T>
  const T& as() const;

  // Conversions with the checks a caller wants: TypeError when the value is
  // not of the kind (integers widen to int64 and to double; int64 narrows to
  // int32 only when it fits; null is accepted by as_object and
  // as_optional_*).
  bool as_bool() const;
  std::int32_t as_int32() const;
  std::int64_t as_int64() const;
  double as_double() const;
  const std::string& as_string() const;
  NetObject as_object() const;
  std::optional<std::int64_t> as_optional_int64() const;
  std::optional<double> as_optional_double() const;
  std::optional<std::string> as_optional_string() const;
  // Any numeric array as doubles / int64 (copying and widening element by
  // element); TypeError for anything else.
  std::vector<double> as_double_vector() const;
  std::vector<std::int64_t> as_int64_vector() const;
  const std::vector<std::string>& as_string_vector() const;

 private:
  Variant v_;
};

using NetArgs = std::vector<NetValue>;

// Parts of a .NET DateTime, to the millisecond, plus the ticks below the
// millisecond (0 to 9999, units of 100 ns) when read from one.
struct NetDateTimeParts {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
  int sub_millisecond_ticks = 0;
  friend bool operator==(const NetDateTimeParts&, const NetDateTimeParts&) = default;
};

// The process's .NET runtime. One per process; the runtime is started at
// most once and never shut down before exit.
class DotNetHost {
 public:
  // The process-wide host; does not start the runtime.
  static DotNetHost& instance();

  // Starts a runtime of the named kind ("coreclr" or "mono"); throws
  // RuntimeError when that kind cannot be started here. Starting once the
  // runtime runs is a no-op (whatever kind runs stays). This build hosts
  // Mono; "coreclr" fails unless a CoreCLR host were present.
  void start_runtime(std::string_view kind);
  // The shared start-up: try "coreclr", log one warning
  // "Failed to load coreclr, loading mono instead" when it fails, then start
  // "mono". The first call does the work (the warning is logged at most once
  // per process); later calls return at once, or rethrow the first failure.
  void start();
  bool started() const noexcept;
  // "coreclr" or "mono"; empty before start.
  std::string runtime_kind() const;

  // Major component of System.Environment.Version (4 under Mono).
  int runtime_version_major();

  // References a framework assembly by name ("System.Core", "mscorlib").
  // FileNotFoundError when the runtime has no assembly of that name.
  void reference_assembly(const std::string& name);
  // Loads an assembly file and references it; returns the name the loaded
  // assembly reports. FileNotFoundError when the file does not exist,
  // ImportError when it is no loadable assembly.
  std::string load_assembly(const std::string& path);
  // Names of the assemblies referenced so far, in order.
  std::vector<std::string> referenced_assemblies() const;

  // The class with this full .NET name ("Ns.Name", "Ns.Outer+Inner",
  // "System.Collections.Generic.List`1"), searched in the referenced
  // assemblies; `find_class` returns a null class when none has it,
  // `get_class` throws TypeError naming it.
  NetClass find_class(std::string_view full_name);
  NetClass get_class(std::string_view full_name);
  // True when a namespace of that name has at least one class in the
  // referenced assemblies.
  bool has_namespace(std::string_view full_namespace);

  // Constructs an object with the constructor that takes these arguments.
  NetObject construct(NetClass klass, const NetArgs& args = {});
  NetObject construct(std::string_view full_class_name, const NetArgs& args = {});

  // Properties of an object (instance) or class (static). A property that
  // the class does not have is a TypeError naming class and property.
  NetValue get_property(const NetObject& object, std::string_view name);
  void set_property(const NetObject& object, std::string_view name, const NetValue& value);
  NetValue get_static_property(NetClass klass, std::string_view name);
  void set_static_property(NetClass klass, std::string_view name, const NetValue& value);
  // Fields, for the few members that are plain fields.
  NetValue get_field(const NetObject& object, std::string_view name);
  NetValue get_static_field(NetClass klass, std::string_view name);

  // Calls a method, choosing the overload by the number and kinds of the
  // arguments; TypeError when none accepts them. A void method returns null.
  NetValue call(const NetObject& object, std::string_view method, const NetArgs& args = {});
  NetValue call_static(NetClass klass, std::string_view method, const NetArgs& args = {});
  NetValue call_static(std::string_view full_class_name, std::string_view method, const NetArgs& args = {});

  // True when the object is an instance of the class (or of a class derived
  // from it, or implements it); false for null.
  bool is_instance_of(const NetObject& object, NetClass klass);

  // True when the object's class (its bases or interfaces) has a property,
  // field or method of this name.
  bool has_member(const NetObject& object, std::string_view name);

  // Elements of a .NET array or of any IEnumerable, in order, each converted
  // as a call result is. `for_each_element` streams them.
  std::vector<NetValue> elements(const NetObject& collection);
  void for_each_element(const NetObject& collection, const std::function<void(const NetValue&)>& visit);
  // Key and Value of a KeyValuePair (or any object with those properties).
  std::pair<NetValue, NetValue> key_value(const NetObject& pair);

  // A new, empty System.Collections.Generic.List<T> of the given element
  // class, and Add with the element type checked.
  NetObject make_list(NetClass element_class);
  void list_add(const NetObject& list, const NetValue& value);

  // System.DateTime from and to its parts.
  NetObject make_datetime(const NetDateTimeParts& parts);
  NetDateTimeParts read_datetime(const NetObject& datetime);

  // Classes of the .NET primitive types the conversions need.
  NetClass object_class();
  NetClass double_class();
  NetClass int32_class();
  NetClass string_class();

  // Converts a raw result object as every call result is converted (boxed
  // primitives and enumerations to numbers, strings to texts, primitive
  // arrays to vectors, anything else to a NetObject).
  NetValue to_value(_MonoObject* object);

  // Attaches the calling thread to the runtime (a no-op once attached);
  // every operation above does it itself.
  void attach_current_thread();

  DotNetHost(const DotNetHost&) = delete;
  DotNetHost& operator=(const DotNetHost&) = delete;

 private:
  DotNetHost();
  ~DotNetHost();
  struct State;
  State* state_;
};

// The warning logged once when CoreCLR cannot be started.
inline constexpr std::string_view kCoreclrFallbackWarning = "Failed to load coreclr, loading mono instead";

}  // namespace karvost::halvane
