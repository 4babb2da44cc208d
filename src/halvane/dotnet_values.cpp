// The values that cross between our code and the .NET runtime: NetValue
// itself, how well a value fits a parameter, its conversion into a .NET
// object, and a returned .NET object's conversion back into a value.
#include "halvane/dotnet_host.h"

#include <fmt/format.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include <bit>
#include <cstring>
#include <limits>

#include "halvane/dotnet_internal.h"

namespace karvost::halvane {

using namespace detail;

// box_integer relies on this: it hands the runtime the address of a 64-bit integer, and a narrower
// class reads its value from the bytes at that address.
static_assert(std::endian::native == std::endian::little,
              "arguments are boxed from the low bytes of a 64-bit buffer");

// ---------------------------------------------------------------------------
// Values

const char* NetValue::kind_name(Kind kind) {
  // There is no default case, so a compiler with switch warnings on can point out a new Kind that
  // has no name here. These names go into the TypeError messages of as() and wrong_kind.
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::BoolArray: return "bool[]";
    case Kind::ByteArray: return "byte[]";
    case Kind::SByteArray: return "sbyte[]";
    case Kind::Int16Array: return "int16[]";
    case Kind::UInt16Array: return "uint16[]";
    case Kind::Int32Array: return "int32[]";
    case Kind::UInt32Array: return "uint32[]";
    case Kind::Int64Array: return "int64[]";
    case Kind::UInt64Array: return "uint64[]";
    case Kind::FloatArray: return "float[]";
    case Kind::DoubleArray: return "double[]";
    case Kind::StringArray: return "string[]";
  }
  return "?";
}

// The value is held as a signed 64-bit integer, so 9223372036854775807 is the largest accepted and
// one more throws. A small value is stored as 64-bit too: 5UL scores 3 against a long parameter in
// fit_class but only 2 against an int.
NetValue::NetValue(unsigned long v) {
  if (v > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) {
    throw TypeError(fmt::format("The integer {} is too large for a .NET 64-bit integer", v));
  }
  v_ = static_cast<std::int64_t>(v);
}

// Null has two forms: the Null kind, and an Object whose NetObject is empty. Code that must treat
// both alike has to call this instead of comparing kind().
bool NetValue::is_null() const noexcept {
  if (kind() == Kind::Null) return true;
  if (const auto* o = std::get_if<NetObject>(&v_)) return o->is_null();
  return false;
}

namespace {
// Being noreturn, it can end an accessor that returns a value without a return statement after it.
[[noreturn]] void wrong_kind(const NetValue& v, const char* wanted) {
  throw TypeError(fmt::format("Expected a .NET {} value, got {}", wanted, v.kind_name()));
}
}  // namespace

template <class T>
const T& NetValue::as() const {
  // Only the exact stored type matches, with no widening: as<std::int64_t>() on an Int32 value
  // throws, while as_int64() accepts it. The reference points into this value and is good only as
  // long as the value lives unchanged.
  if (const T* p = std::get_if<T>(&v_)) return *p;
  throw TypeError(fmt::format("The .NET value is a {}, not the kind asked for", kind_name()));
}

// The body of as() is in this source file, so other source files can link only to the types
// instantiated in this list. A new alternative in the variant needs its own line here.
#define KARVOST_NETVALUE_AS(T) template const T& NetValue::as<T>() const;
KARVOST_NETVALUE_AS(bool)
KARVOST_NETVALUE_AS(std::int32_t)
KARVOST_NETVALUE_AS(std::int64_t)
KARVOST_NETVALUE_AS(double)
KARVOST_NETVALUE_AS(std::string)
KARVOST_NETVALUE_AS(NetObject)
KARVOST_NETVALUE_AS(std::vector<bool>)
KARVOST_NETVALUE_AS(std::vector<std::uint8_t>)
KARVOST_NETVALUE_AS(std::vector<std::int8_t>)
KARVOST_NETVALUE_AS(std::vector<std::int16_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint16_t>)
KARVOST_NETVALUE_AS(std::vector<std::int32_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint32_t>)
KARVOST_NETVALUE_AS(std::vector<std::int64_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint64_t>)
KARVOST_NETVALUE_AS(std::vector<float>)
KARVOST_NETVALUE_AS(std::vector<double>)
KARVOST_NETVALUE_AS(std::vector<std::string>)
#undef KARVOST_NETVALUE_AS

bool NetValue::as_bool() const {
  // Integers are not read as truth values: an Int32 of 1 throws.
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind(*this, "bool");
}

// Both integer widths are accepted, the narrower one widened. A double throws even when it is
// whole, such as 3.0, and so does a bool.
std::int64_t NetValue::as_int64() const {
  if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  wrong_kind(*this, "integer");
}

std::int32_t NetValue::as_int32() const {
  std::int64_t v = as_int64();
  // The range is tested on the 64-bit value before narrowing, so 2147483648 throws instead of
  // wrapping to a negative number.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw TypeError(fmt::format("The .NET integer {} does not fit a 32-bit integer", v));
  }
  return static_cast<std::int32_t>(v);
}

double NetValue::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // Integers are accepted as numbers. Above 2^53 a double cannot hold each integer, so
  // 9007199254740993 comes out as 9007199254740992.
  if (is_integer()) return static_cast<double>(as_int64());
  wrong_kind(*this, "number");
}

const std::string& NetValue::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(*this, "string");
}

NetObject NetValue::as_object() const {
  // A Null value gives an empty NetObject, not an error, so the caller must test is_null() on the
  // result before using it.
  if (kind() == Kind::Null) return NetObject();
  if (const auto* o = std::get_if<NetObject>(&v_)) return *o;
  wrong_kind(*this, "object");
}

std::optional<std::int64_t> NetValue::as_optional_int64() const {
  // Only null, in either form, becomes an empty optional. A value of the wrong kind still reaches
  // as_int64() and throws; the two accessors below follow the same rule.
  if (is_null()) return std::nullopt;
  return as_int64();
}

std::optional<double> NetValue::as_optional_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<std::string> NetValue::as_optional_string() const {
  if (is_null()) return std::nullopt;
  return as_string();
}

namespace {
// Converts a stored array to a vector of Out element by element, or gives an empty optional when
// the value is no such array. std::string is ruled out by name because it has a value_type as well
// and would otherwise pass as an array of characters. A bool array does pass, with true becoming
// 1.
template <class Out>
std::optional<std::vector<Out>> numeric_vector(const NetValue::Variant& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::vector<Out>> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (requires { typename X::value_type; } && !std::is_same_v<X, std::string> &&
                      !std::is_same_v<X, std::vector<std::string>>) {
          return std::vector<Out>(x.begin(), x.end());
        } else {
          return std::nullopt;
        }
      },
      v);
}
}  // namespace

std::vector<double> NetValue::as_double_vector() const {
  if (const auto* d = std::get_if<std::vector<double>>(&v_)) return *d;
  if (auto out = numeric_vector<double>(v_)) return *std::move(out);
  wrong_kind(*this, "numeric array");
}

std::vector<std::int64_t> NetValue::as_int64_vector() const {
  // Floating-point arrays must be turned away first, because numeric_vector would accept them and
  // cut 2.7 down to 2.
  if (kind() == Kind::FloatArray || kind() == Kind::DoubleArray) wrong_kind(*this, "integer array");
  if (auto out = numeric_vector<std::int64_t>(v_)) return *std::move(out);
  wrong_kind(*this, "integer array");
}

// Returns a reference into this value, not a copy, so it must not outlive the value.
const std::vector<std::string>& NetValue::as_string_vector() const {
  if (const auto* s = std::get_if<std::vector<std::string>>(&v_)) return *s;
  wrong_kind(*this, "string array");
}

namespace detail {

// ---------------------------------------------------------------------------
// Argument checking and conversion

MonoClass* nullable_underlying(MonoClass* nullable) {
  // Nullable<T> keeps its T in a field called "value", so the type of that field is T. The result
  // is null when the class has no such field.
  MonoClassField* f = mono_class_get_field_from_name(nullable, "value");
  return f ? mono_class_from_mono_type(mono_field_get_type(f)) : nullptr;
}

// Tells whether an integer can be stored in the given .NET type without loss: 200 fits a byte but
// not an sbyte. The input is signed 64-bit, so I8 needs no test and U8 only has to rule out
// negatives. A code that is no integer type gives false.
bool int_fits(std::int64_t v, int type) {
  switch (type) {
    case MONO_TYPE_I1: return v >= INT8_MIN && v <= INT8_MAX;
    case MONO_TYPE_U1: return v >= 0 && v <= UINT8_MAX;
    case MONO_TYPE_I2: return v >= INT16_MIN && v <= INT16_MAX;
    case MONO_TYPE_U2:
    case MONO_TYPE_CHAR: return v >= 0 && v <= UINT16_MAX;
    case MONO_TYPE_I4: return v >= INT32_MIN && v <= INT32_MAX;
    case MONO_TYPE_U4: return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
    case MONO_TYPE_I8: return true;
    case MONO_TYPE_U8: return v >= 0;
    default: return false;
  }
}

bool is_int_type(int t) {
  // Char counts as an integer type here, which lets an integer array fit a char[] parameter.
  return t == MONO_TYPE_I1 || t == MONO_TYPE_U1 || t == MONO_TYPE_I2 || t == MONO_TYPE_U2 || t == MONO_TYPE_I4 ||
         t == MONO_TYPE_U4 || t == MONO_TYPE_I8 || t == MONO_TYPE_U8 || t == MONO_TYPE_CHAR;
}

bool is_numeric_array(NetValue::Kind k) {
  // A range test, so it depends on the order of Kind's enumerators: one added between ByteArray
  // and DoubleArray counts as numeric from then on.
  return k >= NetValue::Kind::ByteArray && k <= NetValue::Kind::DoubleArray;
}

int class_type_code(MonoClass* klass) { return mono_type_get_type(mono_class_get_type(klass)); }

// How well a value fits a parameter class: 0 = not at all, higher = better.
int fit_class(const NetValue& v, MonoClass* klass);

int fit_type(const NetValue& v, MonoType* t) {
  // By-reference parameters (ref and out) are refused outright, whatever the value.
  if (mono_type_is_byref(t)) return 0;
  return fit_class(v, mono_class_from_mono_type(t));
}

int fit_class(const NetValue& v, MonoClass* klass) {
  using K = NetValue::Kind;
  // The scores rank parameter types for one value: 3 is the exact type, 2 a close match, 1 a
  // looser conversion. An Int32 of 5 scores 3 for int, 2 for long, and 1 for double or object. A
  // score above 0 must have a matching branch in convert, so the two functions have to be changed
  // together.
  const K k = v.kind();
  const int code = class_type_code(klass);
  // Enums are handled before the switch, by the integer type beneath them. A value that type
  // cannot hold is refused: 300 scores 0 for an enum based on byte. Whether the enum names a
  // member with that value is not checked.
  if (mono_class_is_enum(klass)) {
    if (!v.is_integer()) return 0;
    int base = mono_type_get_type(mono_class_enum_basetype(klass));
    return int_fits(v.as_int64(), base) ? 2 : 0;
  }
  switch (code) {
    case MONO_TYPE_BOOLEAN: return k == K::Bool ? 3 : 0;
    case MONO_TYPE_I1: case MONO_TYPE_U1: case MONO_TYPE_I2: case MONO_TYPE_U2: case MONO_TYPE_CHAR:
    case MONO_TYPE_I4: case MONO_TYPE_U4: case MONO_TYPE_I8: case MONO_TYPE_U8:
      // The value counts as well as the kind: an Int32 of 300 scores 2 for short but 0 for byte.
      if (!v.is_integer() || !int_fits(v.as_int64(), code)) return 0;
      return (k == K::Int32 && code == MONO_TYPE_I4) || (k == K::Int64 && code == MONO_TYPE_I8) ? 3 : 2;
    case MONO_TYPE_R4: case MONO_TYPE_R8:
      if (k == K::Double) return code == MONO_TYPE_R8 ? 3 : 2;
      // An integer scores lowest here so that a parameter of an integer type ranks above a
      // floating-point one.
      return v.is_integer() ? 1 : 0;
    case MONO_TYPE_STRING:
      if (k == K::String) return 3;
      return k == K::Null ? 2 : 0;
    case MONO_TYPE_OBJECT:
      if (k == K::Object) return 2;
      // Null scores 1 here but 2 for string, arrays and other reference types, so the more
      // specific parameter ranks higher. Our own arrays score 0 because convert has no branch that
      // turns them into a plain object.
      return k == K::Null ? 1 : (v.is_array() ? 0 : 1);
    case MONO_TYPE_SZARRAY: {
      if (k == K::Null) return 2;
      if (k == K::Object) {
        MonoObject* o = v.as<NetObject>().get();
        // A held .NET array is tested by the runtime's cast rules, so a string[] also fits an
        // object[] parameter.
        return o && mono_object_isinst(o, klass) ? 3 : 0;
      }
      MonoClass* elem = mono_class_get_element_class(klass);
      int ec = class_type_code(elem);
      if (k == K::StringArray) return ec == MONO_TYPE_STRING ? 3 : 0;
      if (k == K::BoolArray) return ec == MONO_TYPE_BOOLEAN ? 3 : 0;
      if (!is_numeric_array(k)) return 0;
      // Pairs each numeric array kind with the one element type that it matches exactly. Char is
      // not in the table, so a UInt16Array scores 3 for ushort[] but only 1 for char[].
      static const std::pair<K, int> exact[] = {
          {K::ByteArray, MONO_TYPE_U1},   {K::SByteArray, MONO_TYPE_I1},  {K::Int16Array, MONO_TYPE_I2},
          {K::UInt16Array, MONO_TYPE_U2}, {K::Int32Array, MONO_TYPE_I4},  {K::UInt32Array, MONO_TYPE_U4},
          {K::Int64Array, MONO_TYPE_I8},  {K::UInt64Array, MONO_TYPE_U8}, {K::FloatArray, MONO_TYPE_R4},
          {K::DoubleArray, MONO_TYPE_R8}};
      for (auto [kk, cc] : exact) {
        if (kk == k && cc == ec) return 3;
      }
      // Another numeric element type: converted element by element, but
      // never floating point into integers.
      if (ec == MONO_TYPE_R4 || ec == MONO_TYPE_R8) return 1;
      if (is_int_type(ec) && k != K::FloatArray && k != K::DoubleArray) return 1;
      return 0;
    }
    default: break;
  }
  if (mono_class_is_valuetype(klass)) {
    if (mono_class_is_nullable(klass)) {
      // Null fits a nullable parameter directly; other values get the score of the type beneath,
      // so an Int32 scores 3 for int? just as for int.
      if (v.is_null()) return 2;
      MonoClass* under = nullable_underlying(klass);
      return under ? fit_class(v, under) : 0;
    }
    if (k != K::Object) return 0;
    MonoObject* o = v.as<NetObject>().get();
    // Structs cannot inherit from one another, so the held object's class must be the very same
    // one.
    return o && mono_object_get_class(o) == klass ? 3 : 0;
  }
  // A reference type: null, or an instance of it.
  if (v.is_null()) return 2;
  if (k != K::Object) return 0;
  MonoObject* o = v.as<NetObject>().get();
  // The null test above also covers an empty NetObject, so o is not null here. A base class or an
  // interface passes this test and scores 2; the object's own class scores 3.
  if (!mono_object_isinst(o, klass)) return 0;
  return mono_object_get_class(o) == klass ? 3 : 2;
}

MonoObject* box_integer(MonoDomain* domain, MonoClass* klass, std::int64_t value) {
  // mono_value_box copies as many bytes as the class's value takes, starting at the buffer's
  // address. On a little-endian machine those are the low bytes: 300 boxed as a short takes 2C 01.
  // The caller must already have checked the range, because higher bytes are dropped.
  std::int64_t buffer = value;
  return mono_value_box(domain, klass, &buffer);
}

// Makes a .NET array of elem and fills it through a raw pointer. Dst must have the size and layout
// of elem, since the runtime does not check what is written. Raw writes suit primitive elements
// only: references have to be stored through mono_array_setref.
template <class Dst, class Src>
MonoArray* fill_array(MonoDomain* domain, MonoClass* elem, const std::vector<Src>& src) {
  MonoArray* arr = mono_array_new(domain, elem, src.size());
  auto* dst = reinterpret_cast<Dst*>(mono_array_addr_with_size(arr, sizeof(Dst), 0));
  // Equal types are copied as one block. std::vector<bool> packs its elements and has no plain
  // buffer to copy from, so it takes the loop.
  if constexpr (std::is_same_v<Dst, Src> && !std::is_same_v<Src, bool>) {
    if (!src.empty()) std::memcpy(dst, src.data(), src.size() * sizeof(Dst));
  } else {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<Dst>(src[i]);
  }
  return arr;
}

template <class Src>
MonoArray* numeric_array(MonoDomain* domain, MonoClass* elem, const std::vector<Src>& src) {
  // Turns the element type known at run time into the Dst known at compile time. Booleans use a
  // one-byte integer, which is how a .NET bool array stores them.
  switch (class_type_code(elem)) {
    case MONO_TYPE_BOOLEAN: return fill_array<std::uint8_t>(domain, elem, src);
    case MONO_TYPE_U1: return fill_array<std::uint8_t>(domain, elem, src);
    case MONO_TYPE_I1: return fill_array<std::int8_t>(domain, elem, src);
    case MONO_TYPE_I2: return fill_array<std::int16_t>(domain, elem, src);
    case MONO_TYPE_U2: case MONO_TYPE_CHAR: return fill_array<std::uint16_t>(domain, elem, src);
    case MONO_TYPE_I4: return fill_array<std::int32_t>(domain, elem, src);
    case MONO_TYPE_U4: return fill_array<std::uint32_t>(domain, elem, src);
    case MONO_TYPE_I8: return fill_array<std::int64_t>(domain, elem, src);
    case MONO_TYPE_U8: return fill_array<std::uint64_t>(domain, elem, src);
    case MONO_TYPE_R4: return fill_array<float>(domain, elem, src);
    case MONO_TYPE_R8: return fill_array<double>(domain, elem, src);
    default: throw TypeError("Unsupported .NET array element type");
  }
}

// A value as a .NET object of the parameter class: boxed for value types
// (the caller unboxes where the runtime wants the raw value), the object
// itself for reference types. Only called after fit_class accepted it.
MonoObject* convert(MonoDomain* domain, const NetValue& v, MonoClass* klass) {
  using K = NetValue::Kind;
  // One null pointer serves for both null references and empty nullables, and it spares the
  // branches below from dealing with null.
  if (v.is_null()) return nullptr;
  // Boxed with the enum class itself, not its integer base, so the object keeps the enum type.
  if (mono_class_is_enum(klass)) return box_integer(domain, klass, v.as_int64());
  const int code = class_type_code(klass);
  switch (code) {
    case MONO_TYPE_BOOLEAN: {
      mono_bool b = v.as_bool() ? 1 : 0;
      // A boxed .NET bool is one byte, while mono_bool is wider, so the value is narrowed before
      // its address is passed on.
      std::uint8_t byte = static_cast<std::uint8_t>(b);
      return mono_value_box(domain, klass, &byte);
    }
    case MONO_TYPE_I1: case MONO_TYPE_U1: case MONO_TYPE_I2: case MONO_TYPE_U2: case MONO_TYPE_CHAR:
    case MONO_TYPE_I4: case MONO_TYPE_U4: case MONO_TYPE_I8: case MONO_TYPE_U8:
      return box_integer(domain, klass, v.as_int64());
    case MONO_TYPE_R4: {
      float f = static_cast<float>(v.as_double());
      return mono_value_box(domain, klass, &f);
    }
    case MONO_TYPE_R8: {
      double d = v.as_double();
      return mono_value_box(domain, klass, &d);
    }
    case MONO_TYPE_STRING: return reinterpret_cast<MonoObject*>(mono_string_new(domain, v.as_string().c_str()));
    case MONO_TYPE_OBJECT:
      // A scalar is boxed as its own natural type by a second call: an Int32 becomes a
      // System.Int32 object. That call meets the scalar's class, not object, so the recursion ends
      // there.
      switch (v.kind()) {
        case K::Object: return v.as<NetObject>().get();
        case K::Bool: return convert(domain, v, mono_get_boolean_class());
        case K::Int32: return convert(domain, v, mono_get_int32_class());
        case K::Int64: return convert(domain, v, mono_get_int64_class());
        case K::Double: return convert(domain, v, mono_get_double_class());
        case K::String: return convert(domain, v, mono_get_string_class());
        default: throw TypeError("An array cannot be passed as a .NET object");
      }
    case MONO_TYPE_SZARRAY: {
      // A held .NET array is passed on as the same object, not copied, so changes the callee makes
      // are seen by other holders of it.
      if (v.kind() == K::Object) return v.as<NetObject>().get();
      MonoClass* elem = mono_class_get_element_class(klass);
      if (v.kind() == K::StringArray) {
        const auto& src = v.as_string_vector();
        MonoArray* arr = mono_array_new(domain, elem, src.size());
        for (std::size_t i = 0; i < src.size(); ++i) {
          // Strings are references, so each is stored through the runtime's setter, which tells
          // the garbage collector about it.
          mono_array_setref(arr, i, mono_string_new(domain, src[i].c_str()));
        }
        return reinterpret_cast<MonoObject*>(arr);
      }
      // std::visit compiles this lambda for each alternative of the variant, so the kinds that are
      // no numeric or bool array need a branch as well. fit_class has already refused them for
      // array parameters.
      return reinterpret_cast<MonoObject*>(std::visit(
          [&](const auto& x) -> MonoArray* {
            using X = std::decay_t<decltype(x)>;
            if constexpr (requires { typename X::value_type; } && !std::is_same_v<X, std::string> &&
                          !std::is_same_v<X, std::vector<std::string>>) {
              return numeric_array(domain, elem, x);
            } else {
              throw TypeError("Not an array");
            }
          },
          v.variant()));
    }
    default: break;
  }
  // .NET boxes a nullable that has a value as the type beneath it: an int? of 5 becomes a boxed
  // int.
  if (mono_class_is_nullable(klass)) return convert(domain, v, nullable_underlying(klass));
  // What is left are structs and reference types, for which fit_class accepts only held objects.
  return v.as<NetObject>().get();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Results

namespace {

template <class T>
std::vector<T> copy_array(MonoArray* arr) {
  // T must have the exact size of the array's elements, as the bytes are copied unconverted. An
  // empty array gives an empty vector.
  const std::size_t n = mono_array_length(arr);
  std::vector<T> out(n);
  if (n) std::memcpy(out.data(), mono_array_addr_with_size(arr, sizeof(T), 0), n * sizeof(T));
  return out;
}

}  // namespace

// Primitives, strings and arrays of them are copied out, so the result no longer depends on the
// .NET object. Other objects are kept as a NetObject.
NetValue DotNetHost::to_value(MonoObject* o) {
  if (!o) return NetValue();
  MonoClass* k = mono_object_get_class(o);
  // Only value types have a boxed value to unbox. For strings, arrays and other reference types
  // data stays null, and their cases below do not read it.
  void* data = mono_class_is_valuetype(k) ? mono_object_unbox(o) : nullptr;
  int code = class_type_code(k);
  // The switch then sees the enum's integer base, so an enum result comes back as a plain integer.
  if (mono_class_is_enum(k)) code = mono_type_get_type(mono_class_enum_basetype(k));
  switch (code) {
    case MONO_TYPE_BOOLEAN: return NetValue(*static_cast<std::uint8_t*>(data) != 0);
    // NetValue has no scalar kind narrower than 32 bits, so small integers and chars are widened
    // to Int32: an sbyte of -1 stays -1 and the char 'A' becomes 65.
    case MONO_TYPE_I1: return NetValue(static_cast<std::int32_t>(*static_cast<std::int8_t*>(data)));
    case MONO_TYPE_U1: return NetValue(static_cast<std::int32_t>(*static_cast<std::uint8_t*>(data)));
    case MONO_TYPE_I2: return NetValue(static_cast<std::int32_t>(*static_cast<std::int16_t*>(data)));
    case MONO_TYPE_U2:
    case MONO_TYPE_CHAR: return NetValue(static_cast<std::int32_t>(*static_cast<std::uint16_t*>(data)));
    case MONO_TYPE_I4: return NetValue(*static_cast<std::int32_t*>(data));
    // A uint goes to Int64 because its upper half, such as 4294967295, does not fit Int32.
    case MONO_TYPE_U4: return NetValue(static_cast<std::int64_t>(*static_cast<std::uint32_t*>(data)));
    case MONO_TYPE_I8: return NetValue(*static_cast<std::int64_t*>(data));
    case MONO_TYPE_U8: return NetValue(static_cast<std::int64_t>(*static_cast<std::uint64_t*>(data)));
    case MONO_TYPE_R4: return NetValue(static_cast<double>(*static_cast<float*>(data)));
    case MONO_TYPE_R8: return NetValue(*static_cast<double*>(data));
    case MONO_TYPE_STRING: return NetValue(to_utf8(reinterpret_cast<MonoString*>(o)));
    case MONO_TYPE_SZARRAY: {
      auto* arr = reinterpret_cast<MonoArray*>(o);
      MonoClass* elem = mono_class_get_element_class(k);
      // Leaves the outer switch, so an array of enums is returned as an object, although a single
      // enum becomes an integer.
      if (mono_class_is_enum(elem)) break;
      switch (class_type_code(elem)) {
        case MONO_TYPE_BOOLEAN: {
          // std::vector<bool> has no plain buffer for memcpy, so the bytes are copied first and
          // then turned into bools.
          auto bytes = copy_array<std::uint8_t>(arr);
          return NetValue(std::vector<bool>(bytes.begin(), bytes.end()));
        }
        case MONO_TYPE_U1: return NetValue(copy_array<std::uint8_t>(arr));
        case MONO_TYPE_I1: return NetValue(copy_array<std::int8_t>(arr));
        case MONO_TYPE_I2: return NetValue(copy_array<std::int16_t>(arr));
        case MONO_TYPE_U2: return NetValue(copy_array<std::uint16_t>(arr));
        case MONO_TYPE_I4: return NetValue(copy_array<std::int32_t>(arr));
        case MONO_TYPE_U4: return NetValue(copy_array<std::uint32_t>(arr));
        case MONO_TYPE_I8: return NetValue(copy_array<std::int64_t>(arr));
        case MONO_TYPE_U8: return NetValue(copy_array<std::uint64_t>(arr));
        case MONO_TYPE_R4: return NetValue(copy_array<float>(arr));
        case MONO_TYPE_R8: return NetValue(copy_array<double>(arr));
        case MONO_TYPE_STRING: {
          const std::size_t n = mono_array_length(arr);
          std::vector<std::string> out(n);
          for (std::size_t i = 0; i < n; ++i) out[i] = to_utf8(mono_array_get(arr, MonoString*, i));
          return NetValue(std::move(out));
        }
        default: break;
      }
      break;
    }
    default: break;
  }
  // Reached by structs, ordinary classes, multi-dimensional arrays, and arrays whose elements have
  // no case above, such as char[].
  return NetValue(NetObject(o));
}

}  // namespace karvost::halvane

