/*
 * Forwards range and tolerance work to vendor objects and does no mass arithmetic of its own.
 * Constructors build a vendor object and store it, while factories and clones wrap an object that
 * a vendor call returns. Where another wrapper is an argument, held_or_null lets an empty one
 * through as a null, and get_wrapped_object refuses it with a CoreError.
 */
#include "halvane/records/range.h"

#include <fmt/format.h>

namespace karvost::halvane {

// ---- Range

Range::Range() { set_wrapped_object(make_vendor(wrapped_type)); }

Range::Range(double low, double high) { set_wrapped_object(make_vendor(wrapped_type, {low, high})); }

Range Range::copy_of(const Range& other) {
  // Adopt starts the wrapper empty; the default constructor would create a vendor range only to
  // replace it on the next line.
  Range r{Adopt{}};
  r.set_wrapped_object(make_vendor(wrapped_type, {NetValue(other.held_or_null())}));
  return r;
}

Range::Range(const Range& other, double tolerance) {
  set_wrapped_object(make_vendor(wrapped_type, {NetValue(other.held_or_null()), tolerance}));
}

Range::Range(const Range& other, const MassOptions& options) {
  set_wrapped_object(
      make_vendor(wrapped_type, {NetValue(other.held_or_null()), NetValue(options.held_or_null())}));
}

Range Range::create(double low, double high) {
  return wrap<Range>(call_vendor_static(wrapped_type, "Create", {low, high}).as_object());
}

Range Range::create_from_center_and_delta(double center, double delta) {
  return wrap<Range>(call_vendor_static(wrapped_type, "CreateFromCenterAndDelta", {center, delta}).as_object());
}

// An empty other raises the error before the vendor's CompareTo is reached, so it has no place in
// an ordering.
int Range::compare_to(const Range& other) const {
  return call("CompareTo", {NetValue(other.get_wrapped_object())}).as_int32();
}

bool Range::equals(const NetValue& obj) const { return call("Equals", {obj}).as_bool(); }

int Range::get_hash_code() const { return call("GetHashCode").as_int32(); }

bool Range::includes(double value) const { return call("Includes", {value}).as_bool(); }

// Reading b's object first means that an empty b fails here instead of comparing as a null, which
// equals itself would pass on.
bool operator==(const Range& a, const Range& b) { return a.equals(NetValue(b.get_wrapped_object())); }

// ---- MassOptions

MassOptions::MassOptions() { set_wrapped_object(make_vendor(wrapped_type)); }

MassOptions MassOptions::copy_of(const MassOptions& other) {
  MassOptions m{Adopt{}};
  // Unlike Range::copy_of, this needs a filled source: the argument is evaluated first, so an
  // empty one fails before anything is constructed.
  m.set_wrapped_object(make_vendor(wrapped_type, {NetValue(other.get_wrapped_object())}));
  return m;
}

MassOptions::MassOptions(double tolerance) { set_wrapped_object(make_vendor(wrapped_type, {tolerance})); }

MassOptions::MassOptions(double tolerance, ToleranceUnits units) {
  // The unit crosses as its 32-bit integer, the same form in which the property setter writes an
  // enumeration.
  set_wrapped_object(make_vendor(wrapped_type, {tolerance, std::int32_t{to_int(units)}}));
}

MassOptions::MassOptions(double tolerance, ToleranceUnits units, int precision) {
  set_wrapped_object(
      make_vendor(wrapped_type, {tolerance, std::int32_t{to_int(units)}, std::int32_t{precision}}));
}

// Needs no instance, as the unit is an argument; the tolerance_string getter instead asks the held
// options.
std::string MassOptions::get_tolerance_string(ToleranceUnits units) {
  return call_vendor_static(wrapped_type, "GetToleranceString", {std::int32_t{to_int(units)}}).as_string();
}

// Wraps whatever object the vendor's Clone returns, whereas a C++ copy of the wrapper goes on
// sharing the present one.
MassOptions MassOptions::clone() const { return wrap<MassOptions>(call("Clone").as_object()); }

double MassOptions::get_tolerance_at_mass(double mass) const {
  return call("GetToleranceAtMass", {mass}).as_double();
}

std::string MassOptions::to_string() const {
  return fmt::format("MassOptions(Tolerance={}, Precision={}, ToleranceUnits={})", detail::double_text(tolerance()),
                     precision(), halvane::to_string(tolerance_units()));
}

}  // namespace karvost::halvane
