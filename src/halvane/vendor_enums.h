#pragma once
// The enumerations of the Thermo vendor library, mirrored with the vendor's
// integer values member for member. Record wrappers turn the integers that
// arrive from the vendor into members (`from_int`, which refuses a value no
// member has) and pass members back as their integers (`to_int`).
//
// The enumerations (halvane/vendor_enum_definitions.h) and their name tables
// are generated at build time from vendor_enums.table, the one list of them,
// which also gives the Thermo stand-in assembly its Enumerations.cs.
//
// `PeakOptions` is a set of one-bit flags: the vendor reports a peak that is,
// say, saturated and a reference peak as 17, so `from_int<PeakOptions>`
// accepts any combination of its bits and refuses only unknown bits.
//
// `MsOrderType` and `Device` are the run parser's own (vyx/parsers/
// thermo_bridge.h); they are used here under the same names. There the
// member of `Device` that stands for no device is `Device::None`; the
// vendor's name for it, "none", is its text form. `GenericDataTypes::NULL_`
// stands for the vendor's "NULL" (a macro name in C++); its text form is
// "GenericDataTypes.NULL".
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "foundation/errors.h"
#include "halvane/vendor_enum_definitions.h"
#include "vyx/parsers/thermo_bridge.h"

namespace karvost::halvane {

using vyx::thermo::Device;
using vyx::thermo::MsOrderType;

// One member of an enumeration: its integer value and its vendor name.
// Second names of a value (TraceType.ChromatogramA2DChannel3) are listed
// after the first one.
struct EnumMember {
  std::int64_t value;
  std::string_view name;
};

struct EnumInfo {
  std::string_view name;      // "PeakOptions"
  std::string_view group;     // "business", "data" or "filter_enums"
  bool is_flags;              // members are single bits that may be combined
  std::vector<EnumMember> members;  // in declaration order, second names included
};

// Table of one enumeration; specialised for each of KARVOST_VENDOR_ENUMS.
template <class E>
const EnumInfo& enum_info();

template <class E>
struct is_vendor_enum : std::false_type {};
#define KARVOST_VENDOR_ENUM(E)                   \
  template <>                                   \
  struct is_vendor_enum<E> : std::true_type {}; \
  template <>                                   \
  const EnumInfo& enum_info<E>();
KARVOST_VENDOR_ENUMS(KARVOST_VENDOR_ENUM)
#undef KARVOST_VENDOR_ENUM

template <class E>
inline constexpr bool is_vendor_enum_v = is_vendor_enum<E>::value;

// All 31 tables, business first, then data, then filter_enums.
const std::vector<const EnumInfo*>& all_vendor_enums();
// The table of the enumeration of this name; null when there is none.
const EnumInfo* find_vendor_enum(std::string_view name);

// The checks behind `from_int`: true when `value` is a member's value (for a
// flag set, a combination of its bits).
bool enum_accepts(const EnumInfo& info, std::int64_t value);
// ValueError "{value} is not a valid {Enum}" unless `enum_accepts`.
void check_enum_value(const EnumInfo& info, std::int64_t value);
// "{Enum}.{Member}"; for a flag combination "{Enum}.{A}|{B}" (bits in
// ascending order); for a value with two names the first one.
std::string enum_text(const EnumInfo& info, std::int64_t value);

// The member whose value `value` is; a value error when none is.
template <class E>
  requires is_vendor_enum_v<E>
E from_int(std::int64_t value) {
  check_enum_value(enum_info<E>(), value);
  return static_cast<E>(value);
}

// The member's integer value, as the vendor expects it.
template <class E>
  requires is_vendor_enum_v<E>
constexpr int to_int(E member) {
  return static_cast<int>(member);
}

// Text form: the enumeration's name, a dot and the member's name.
template <class E>
  requires is_vendor_enum_v<E>
std::string to_string(E member) {
  return enum_text(enum_info<E>(), static_cast<std::int64_t>(member));
}

// Flag operations of PeakOptions.
constexpr PeakOptions operator|(PeakOptions a, PeakOptions b) {
  return static_cast<PeakOptions>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr PeakOptions operator&(PeakOptions a, PeakOptions b) {
  return static_cast<PeakOptions>(static_cast<int>(a) & static_cast<int>(b));
}
// True when every bit of `flag` is set in `set` (false for `none`).
constexpr bool has_flag(PeakOptions set, PeakOptions flag) {
  return static_cast<int>(flag) != 0 && (static_cast<int>(set) & static_cast<int>(flag)) == static_cast<int>(flag);
}

}  // namespace karvost::halvane
