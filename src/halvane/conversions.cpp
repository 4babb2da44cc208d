/*
 * Tests and converts values on the way into and out of .NET. Lists take one path: the typed
 * overloads wrap their items as NetValue and pass them to the general to_net_list, which has the
 * host create the list and add the values one by one. Dates travel as NetDateTimeParts, which the
 * host reads or turns into an object. All work on .NET objects goes through the single DotNetHost
 * instance.
 */
#include "halvane/conversions.h"

#include <fmt/format.h>

#include <chrono>

namespace karvost::halvane {

bool is_number(const NetValue& value) {
  switch (value.kind()) {
    case NetValue::Kind::Bool:
    case NetValue::Kind::Int32:
    case NetValue::Kind::Int64:
    case NetValue::Kind::Double: return true;
    default: return false;
  }
}

namespace {

bool is_of(const NetValue& v, const ListElementType& type) {
  using K = NetValue::Kind;
  switch (type.kind()) {
    case ListElementType::Kind::Float: return v.kind() == K::Double;
    case ListElementType::Kind::Integer: return v.kind() == K::Int32 || v.kind() == K::Int64 || v.kind() == K::Bool;
    case ListElementType::Kind::Text: return v.kind() == K::String;
    case ListElementType::Kind::Net:
      // Null is accepted before the instance test, because is_instance_of answers false for a null
      // object.
      if (v.is_null()) return true;
      return v.kind() == K::Object && DotNetHost::instance().is_instance_of(v.as<NetObject>(), type.net_class());
  }
  return false;
}

// Integer always maps to a 32-bit element, although is_of also accepts Int64 and Bool for it.
// Passing is_list_of therefore does not settle whether a list can be built; list_add decides that
// for each value.
NetClass net_element_class(const ListElementType& type) {
  DotNetHost& host = DotNetHost::instance();
  switch (type.kind()) {
    case ListElementType::Kind::Float: return host.double_class();
    case ListElementType::Kind::Integer: return host.int32_class();
    case ListElementType::Kind::Text: return host.string_class();
    case ListElementType::Kind::Net: return type.net_class() ? type.net_class() : host.object_class();
  }
  return host.object_class();
}

}  // namespace

bool is_list_of(const std::vector<NetValue>& values, ListElementType type) {
  for (const NetValue& v : values) {
    if (!is_of(v, type)) return false;
  }
  return true;
}

NetObject to_net_list(const std::vector<NetValue>& values, ListElementType type) {
  DotNetHost& host = DotNetHost::instance();
  NetObject list = host.make_list(net_element_class(type));
  for (const NetValue& v : values) host.list_add(list, v);
  return list;
}

NetObject to_net_list(const std::vector<double>& values) {
  return to_net_list(std::vector<NetValue>(values.begin(), values.end()), ListElementType::floating());
}

NetObject to_net_list(const std::vector<int>& values) {
  return to_net_list(std::vector<NetValue>(values.begin(), values.end()), ListElementType::integer());
}

NetObject to_net_list(const std::vector<std::string>& values) {
  return to_net_list(std::vector<NetValue>(values.begin(), values.end()), ListElementType::text());
}

NetObject to_net_list(const std::vector<NetObject>& objects, NetClass klass) {
  return to_net_list(std::vector<NetValue>(objects.begin(), objects.end()), ListElementType::of(klass));
}

std::string DateTime::to_string() const {
  std::string out =
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", year, month, day, hour, minute, second);
  // The padding to six digits keeps the fraction right: 1500 microseconds become ".001500", not
  // ".1500".
  if (microsecond != 0) out += fmt::format(".{:06d}", microsecond);
  return out;
}

DateTime datetime_from_net(const NetObject& net_datetime) {
  NetDateTimeParts p = DotNetHost::instance().read_datetime(net_datetime);
  // For example, 123 milliseconds become 123000 microseconds.
  return DateTime{p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond * 1000};
}

NetObject datetime_to_net(const DateTime& t) {
  namespace c = std::chrono;
  const c::year_month_day ymd{c::year(t.year), c::month(static_cast<unsigned>(t.month)),
                              c::day(static_cast<unsigned>(t.day))};
  // ymd.ok() catches days missing from the month, such as 30 February. The year is limited
  // separately because chrono accepts years outside the 1 to 9999 that System.DateTime can hold.
  if (!ymd.ok() || t.year < 1 || t.year > 9999 || t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 ||
      t.second < 0 || t.second > 59 || t.microsecond < 0 || t.microsecond > 999999) {
    throw ValueError(fmt::format("Invalid date and time {}", t.to_string()));
  }
  NetDateTimeParts p;
  p.year = t.year;
  p.month = t.month;
  p.day = t.day;
  p.hour = t.hour;
  p.minute = t.minute;
  p.second = t.second;
  // Integer division: 123456 microseconds become 123 milliseconds, so a round trip through .NET
  // returns 123000.
  p.millisecond = t.microsecond / 1000;
  return DotNetHost::instance().make_datetime(p);
}

}  // namespace karvost::halvane
