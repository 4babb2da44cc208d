/*
 * Looks up vendor enumerations by name and checks and prints their integer values against the
 * generated name tables. Checking and printing share one member lookup, so an exact member value
 * is settled before any flag arithmetic, and bit combinations are considered only for flag sets.
 */
#include "halvane/vendor_enums.h"

#include <fmt/format.h>

#include <algorithm>

namespace karvost::halvane {

const std::vector<const EnumInfo*>& all_vendor_enums() {
  // The name tables themselves are generated from vendor_enums.table.
#define KARVOST_VENDOR_ENUM_ENTRY(E) &enum_info<E>(),
  static const std::vector<const EnumInfo*> all = {KARVOST_VENDOR_ENUMS(KARVOST_VENDOR_ENUM_ENTRY)};
#undef KARVOST_VENDOR_ENUM_ENTRY
  return all;
}

const EnumInfo* find_vendor_enum(std::string_view name) {
  for (const EnumInfo* info : all_vendor_enums()) {
    if (info->name == name) return info;
  }
  return nullptr;
}

namespace {

std::int64_t all_bits(const EnumInfo& info) {
  std::int64_t bits = 0;
  for (const EnumMember& m : info.members) bits |= m.value;
  return bits;
}

const EnumMember* member_of(const EnumInfo& info, std::int64_t value) {
  for (const EnumMember& m : info.members) {
    if (m.value == value) return &m;
  }
  return nullptr;
}

}  // namespace

bool enum_accepts(const EnumInfo& info, std::int64_t value) {
  // The exact match comes first so that a zero member, where the table has one, passes although
  // the flag rule below needs a value above zero.
  if (member_of(info, value)) return true;
  // A flag set takes any combination of its bits; a bit no member has is
  // refused like any other unknown value.
  return info.is_flags && value > 0 && (value & ~all_bits(info)) == 0;
}

void check_enum_value(const EnumInfo& info, std::int64_t value) {
  if (!enum_accepts(info, value)) throw ValueError(fmt::format("{} is not a valid {}", value, info.name));
}

std::string enum_text(const EnumInfo& info, std::int64_t value) {
  if (const EnumMember* m = member_of(info, value)) return fmt::format("{}.{}", info.name, m->name);
  if (info.is_flags && enum_accepts(info, value)) {
    std::string names;
    for (const EnumMember& m : info.members) {
      // A zero member is skipped because its test would hold for every value. With single-bit
      // members 1 and 16, value 17 collects both names, joined by '|' in table order.
      if (m.value != 0 && (value & m.value) == m.value) {
        if (!names.empty()) names += '|';
        names += m.name;
      }
    }
    return fmt::format("{}.{}", info.name, names);
  }
  return fmt::format("{}({})", info.name, value);
}

}  // namespace karvost::halvane
