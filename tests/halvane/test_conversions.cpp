// Values across the boundary: arrays of every element type, collections,
// typed lists and dates.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "halvane/conversions.h"
#include "host_fixture.h"

namespace karvost::halvane::testing {
namespace {

// Passes values through the host into the managed test assembly and compares what returns, so most
// checks cover both directions of a conversion. Arrays come back reversed, managed collections are
// walked by elements or for_each_element, lists from to_net_list are described by the managed
// side, and dates go through datetime_to_net and datetime_from_net. Every test gets the shared
// host from host_with_test_types before its first managed call.
constexpr const char* kArrays = "Karvost.HostTest.Arrays";

// Reversal shows that the managed side really read the elements: {0, 1, 255} must return as {255,
// 1, 0}, so handing back the input unchanged would fail. For the same reason a palindrome would be
// a poor input here.
template <class T>
void expect_reversed(DotNetHost& host, const char* method, std::vector<T> values) {
  SCOPED_TRACE(method);
  NetValue got = host.call_static(kArrays, method, {NetValue(values)});
  std::vector<T> reversed(values.rbegin(), values.rend());
  // The result must hold exactly this vector type, not merely one convertible to it. A failed
  // ASSERT leaves only this helper, so the calling test goes on with the next element type.
  ASSERT_TRUE(got.holds<std::vector<T>>()) << got.kind_name();
  EXPECT_EQ(got.as<std::vector<T>>(), reversed);
  // Empty arrays cross too.
  EXPECT_TRUE(host.call_static(kArrays, method, {NetValue(std::vector<T>{})}).as<std::vector<T>>().empty());
}

TEST(Conversions, ArraysOfEveryElementTypeRoundTrip) {
  DotNetHost& host = host_with_test_types();
  // The element type is spelled out because a braced list cannot deduce T.
  expect_reversed<bool>(host, "Bools", {true, false, false});
  expect_reversed<std::uint8_t>(host, "Bytes", {0, 1, 255});
  expect_reversed<std::int8_t>(host, "SBytes", {-128, 0, 127});
  expect_reversed<std::int16_t>(host, "Shorts", {-32768, 5, 32767});
  expect_reversed<std::uint16_t>(host, "UShorts", {0, 65535});
  expect_reversed<std::int32_t>(host, "Ints", {std::numeric_limits<std::int32_t>::min(), 0, 7});
  // 4000000000 lies above the signed 32-bit maximum, so passing it through a signed integer would
  // change its value.
  expect_reversed<std::uint32_t>(host, "UInts", {0, 4000000000u});
  expect_reversed<std::int64_t>(host, "Longs", {std::numeric_limits<std::int64_t>::min(), 1, 1LL << 50});
  expect_reversed<std::uint64_t>(host, "ULongs", {0, std::numeric_limits<std::uint64_t>::max()});
  expect_reversed<float>(host, "Floats", {0.1f, -2.5f, 1e30f});
  // The comparison is exact, with no tolerance. 5e-324 is the smallest positive double and would
  // turn into 0 if subnormal values were flushed.
  expect_reversed<double>(host, "Doubles", {0.1, -2.5, 1e300, 5e-324});
  // The empty string must stay an empty string among the others, and the last entry needs more
  // than ASCII to survive.
  expect_reversed<std::string>(host, "Strings", {"a", "", "Ünïcode µ"});
  // A numeric array of another element type is converted element by element.
  EXPECT_EQ(host.call_static(kArrays, "Doubles", {NetValue(std::vector<std::int32_t>{1, 2})}).as_double_vector(),
            (std::vector<double>{2.0, 1.0}));
  // Widening from integers to doubles is accepted, but the opposite direction is refused rather
  // than cutting 1.5 down to 1.
  EXPECT_THROW(host.call_static(kArrays, "Ints", {NetValue(std::vector<double>{1.5})}), TypeError);
}

TEST(Conversions, LargeArrayArrivesWhole) {
  DotNetHost& host = host_with_test_types();
  std::vector<double> ramp = host.call_static(kArrays, "Ramp", {NetValue(200000)}).as_double_vector();
  // The size is asserted first because the next lines index into the vector. Element i is i * 0.5,
  // so the last of 200000 is 99999.5, and a truncated copy would miss it.
  ASSERT_EQ(ramp.size(), 200000u);
  EXPECT_EQ(ramp[1], 0.5);
  EXPECT_EQ(ramp.back(), 199999 * 0.5);
}

// Converting the second argument allocates enough to collect garbage
// several times; the first one must still be whole when the call starts.
TEST(Conversions, ArgumentsSurviveCollectionsDuringConversion) {
  DotNetHost& host = host_with_test_types();
  std::vector<std::string> many(300000);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "entry " + std::to_string(i);
  for (int round = 0; round < 3; ++round) {
    NetValue got = host.call_static(kArrays, "SumAndLast",
                                    {NetValue(std::vector<double>{1.5, 2.5, 3.0}), NetValue(many)});
    // The sum 1.5 + 2.5 + 3.0 gives 7, which proves the first array intact; the count and last
    // entry do the same for the second.
    EXPECT_EQ(got.as_string(), "7:300000:entry 299999");
  }
}

TEST(Conversions, CollectionsIterateInOrder) {
  DotNetHost& host = host_with_test_types();
  // An array of objects.
  std::vector<std::string> names;
  for (const NetValue& v : host.elements(host.call_static(kArrays, "Samples", {NetValue(3)}).as_object())) {
    names.push_back(host.get_property(v.as_object(), "Name").as_string());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"s0", "s1", "s2"}));
  // A generic List (its enumerator is a struct), and a lazy sequence.
  std::vector<std::string> listed;
  for (const NetValue& v : host.elements(host.call_static(kArrays, "Names", {NetValue(3)}).as_object())) {
    listed.push_back(v.as_string());
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"n0", "n1", "n2"}));
  std::vector<std::int64_t> squares;
  host.for_each_element(host.call_static(kArrays, "Lazy", {NetValue(4)}).as_object(),
                        [&](const NetValue& v) { squares.push_back(v.as_int64()); });
  // The squares of 0 to 3, read through the callback form instead of a returned sequence.
  EXPECT_EQ(squares, (std::vector<std::int64_t>{0, 1, 4, 9}));
  // Enumeration arrays give integers; dictionaries give key-value pairs.
  std::vector<std::int64_t> colours;
  for (const NetValue& v : host.elements(host.call_static(kArrays, "Colours").as_object())) colours.push_back(v.as_int64());
  // The values come in array order, 4 before 1, not sorted.
  EXPECT_EQ(colours, (std::vector<std::int64_t>{4, 1}));
  std::vector<std::pair<std::string, int>> table;
  for (const NetValue& v : host.elements(host.call_static(kArrays, "Table").as_object())) {
    auto [key, value] = host.key_value(v.as_object());
    table.emplace_back(key.as_string(), value.as_int32());
  }
  EXPECT_EQ(table, (std::vector<std::pair<std::string, int>>{{"one", 1}, {"two", 2}}));
}

TEST(Conversions, IsNumberAndIsListOf) {
  // Booleans count as numbers. Text that looks like a number, an array of numbers and null do not.
  const std::vector<std::pair<NetValue, bool>> numbers = {
      {NetValue(3), true},    {NetValue(std::int64_t{3}), true}, {NetValue(2.5), true}, {NetValue(true), true},
      {NetValue("3"), false}, {NetValue(std::vector<double>{1.0}), false}, {NetValue(), false}};
  for (const auto& [v, expected] : numbers) EXPECT_EQ(is_number(v), expected) << v.kind_name();

  const std::vector<ListElementType> types = {ListElementType::floating(), ListElementType::integer(),
                                              ListElementType::text()};
  // An empty list has no element that could break the rule, so it passes for each of these types.
  for (const auto& t : types) EXPECT_TRUE(is_list_of({}, t));
  EXPECT_TRUE(is_list_of({NetValue(1.0), NetValue(2.5)}, ListElementType::floating()));
  EXPECT_FALSE(is_list_of({NetValue(1.0), NetValue("x")}, ListElementType::floating()));
  // A boolean is accepted among integers, while the next line shows that 1.0 is not, although it
  // has no fraction.
  EXPECT_TRUE(is_list_of({NetValue(1), NetValue(true)}, ListElementType::integer()));
  EXPECT_FALSE(is_list_of({NetValue(1), NetValue(1.0)}, ListElementType::integer()));
  EXPECT_TRUE(is_list_of({NetValue("a")}, ListElementType::text()));

  DotNetHost& host = host_with_test_types();
  NetClass sample = host.get_class("Karvost.HostTest.Sample");
  NetValue s(host.construct(sample));
  // Null fits a list of a reference type. The class test also accepts base classes: a Sample
  // passes as an object, but not as a string.
  EXPECT_TRUE(is_list_of({s, NetValue()}, ListElementType::of(sample)));
  EXPECT_TRUE(is_list_of({s}, ListElementType::of(host.object_class())));
  EXPECT_FALSE(is_list_of({s}, ListElementType::of(host.string_class())));
}

TEST(Conversions, TypedListsHoldTheirValuesInOrder) {
  DotNetHost& host = host_with_test_types();
  // Returns the element type's name, a colon and the values joined by commas, as in
  // "Double:1,2.5". The method name decides which list type the managed side expects, so a list of
  // another type is refused at this call.
  auto describe = [&](const char* method, const NetObject& list) {
    return host.call_static(kArrays, method, {NetValue(list)}).as_string();
  };
  EXPECT_EQ(describe("DescribeDoubles", to_net_list({}, ListElementType::floating())), "Double:");
  EXPECT_EQ(describe("DescribeDoubles", to_net_list(std::vector<double>{1.0, 2.5})), "Double:1,2.5");
  // Integers where doubles are expected become doubles.
  EXPECT_EQ(describe("DescribeDoubles", to_net_list({NetValue(3)}, ListElementType::floating())), "Double:3");
  EXPECT_EQ(describe("DescribeInts", to_net_list(std::vector<int>{3, -1})), "Int32:3,-1");
  EXPECT_EQ(describe("DescribeStrings", to_net_list(std::vector<std::string>{"b", "a"})), "String:b,a");
  NetClass sample = host.get_class("Karvost.HostTest.Sample");
  NetObject a = host.construct(sample, {NetValue("a")});
  NetObject b = host.construct(sample, {NetValue("b")});
  EXPECT_EQ(describe("DescribeSamples", to_net_list({a, b}, sample)), "Sample:Sample(a),Sample(b)");
  // With no elements to look at and a default NetClass, the list is one of plain objects.
  EXPECT_EQ(describe("DescribeObjects", to_net_list(std::vector<NetObject>{}, NetClass())), "Object:");
  // A list typed as one .NET type does not pass for another.
  EXPECT_THROW(describe("DescribeInts", to_net_list(std::vector<double>{1.0})), TypeError);
  // A value the element type cannot take is the host's error.
  EXPECT_THROW(to_net_list({NetValue(2.5)}, ListElementType::integer()), TypeError);
  // The error comes from building the list, before any managed method receives it.
  EXPECT_THROW(to_net_list({NetValue("x")}, ListElementType::of(sample)), TypeError);
}

TEST(Conversions, DatesKeepMillisecondsOnly) {
  DotNetHost& host = host_with_test_types();
  // 10:00:00.1234567: the ticks below the millisecond are dropped.
  NetObject d = host.call_static("Karvost.HostTest.Dates", "At", {NetValue(std::int64_t{1234567})}).as_object();
  // A tick is 100 nanoseconds, so 1234567 ticks are 123.4567 ms. The last field counts
  // microseconds and keeps 123000.
  EXPECT_EQ(datetime_from_net(d), (DateTime{2024, 3, 5, 10, 0, 0, 123000}));
  EXPECT_EQ(datetime_from_net(d).to_string(), "2024-03-05 10:00:00.123000");
  // 10:00:00.999999 goes in as 10:00:00.999.
  NetObject back = datetime_to_net(DateTime{2024, 3, 5, 10, 0, 0, 999999});
  // The value is cut, not rounded: rounding 999.999 ms would carry into 10:00:01. The managed text
  // has seven fraction digits, hence 9990000.
  EXPECT_EQ(host.call_static("Karvost.HostTest.Dates", "Text", {NetValue(back)}).as_string(),
            "2024-03-05 10:00:00.9990000");
  EXPECT_EQ(datetime_from_net(back), (DateTime{2024, 3, 5, 10, 0, 0, 999000}));
  // The round trip through a property keeps the value.
  NetObject s = host.construct("Karvost.HostTest.Sample");
  // 1000 microseconds are one millisecond, the smallest step that survives the conversion.
  host.set_property(s, "Stamp", NetValue(datetime_to_net(DateTime{1999, 12, 31, 23, 59, 58, 1000})));
  EXPECT_EQ(datetime_from_net(host.get_property(s, "Stamp").as_object()), (DateTime{1999, 12, 31, 23, 59, 58, 1000}));
  // Each entry breaks one limit: 29 February outside a leap year, month 13, hour 24, and a
  // microsecond count one past 999999.
  for (const DateTime& bad : {DateTime{2023, 2, 29}, DateTime{2024, 13, 1}, DateTime{2024, 1, 1, 24},
                              DateTime{2024, 1, 1, 0, 0, 0, 1000000}}) {
    EXPECT_THROW(datetime_to_net(bad), ValueError) << bad.to_string();
  }
  EXPECT_THROW(datetime_from_net(s), TypeError);
}

}  // namespace
}  // namespace karvost::halvane::testing
