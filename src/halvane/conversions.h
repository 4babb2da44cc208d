#pragma once
// Conversions between our values and .NET values: number and list tests,
// typed .NET lists, and dates.
#include <compare>
#include <string>
#include <vector>

#include "halvane/dotnet_host.h"

namespace karvost::halvane {

// True for an integer or a floating-point number; a boolean counts as an
// integer. Texts (even of digits), arrays and objects are not numbers.
bool is_number(const NetValue& value);

// The element type of a typed list: one of our value types, which maps to a
// .NET type (floating point -> System.Double, integer -> System.Int32,
// text -> System.String), or a .NET class used as it is (a vendor class, or
// System.Object).
class ListElementType {
 public:
  enum class Kind { Float, Integer, Text, Net };
  static ListElementType floating() { return ListElementType(Kind::Float, {}); }
  static ListElementType integer() { return ListElementType(Kind::Integer, {}); }
  static ListElementType text() { return ListElementType(Kind::Text, {}); }
  static ListElementType of(NetClass klass) { return ListElementType(Kind::Net, klass); }
  Kind kind() const noexcept { return kind_; }
  NetClass net_class() const noexcept { return class_; }

 private:
  ListElementType(Kind kind, NetClass klass) : kind_(kind), class_(klass) {}
  Kind kind_;
  NetClass class_;
};

// True when every value is of the type (an empty list qualifies): Float
// takes doubles, Integer 32/64-bit integers and booleans, Text texts, a
// .NET class objects that are instances of it (null included).
bool is_list_of(const std::vector<NetValue>& values, ListElementType type);

// A new System.Collections.Generic.List of the type's .NET type holding the
// values in order. A value the host cannot convert to the element type
// raises the host's TypeError.
NetObject to_net_list(const std::vector<NetValue>& values, ListElementType type);
NetObject to_net_list(const std::vector<double>& values);
NetObject to_net_list(const std::vector<int>& values);
NetObject to_net_list(const std::vector<std::string>& values);
// Vendor objects as a List of their class (of System.Object when `klass`
// is null).
NetObject to_net_list(const std::vector<NetObject>& objects, NetClass klass);

// A date and time without time zone, to the microsecond.
struct DateTime {
  int year = 1;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  friend auto operator<=>(const DateTime&, const DateTime&) = default;
  // "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the microseconds are not 0.
  std::string to_string() const;
};

// The .NET date-time's parts, its millisecond times 1000 as microseconds;
// finer parts and the date-time's kind are dropped.
DateTime datetime_from_net(const NetObject& net_datetime);
// A .NET date-time of the parts, the microseconds divided by 1000 with the
// fraction dropped. ValueError for parts outside the calendar.
NetObject datetime_to_net(const DateTime& datetime);

}  // namespace karvost::halvane
