// Option records read from named arguments through their field lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "spectro/common/config_args.h"

namespace karvost::spectro {
namespace {

using nlohmann::ordered_json;

// Each record names its members once in fields(), which hands the visitor a key and a reference to
// the member. The initializers below are the values a record keeps when a key is absent, apart
// from optionals.
struct BaseRecord {
  std::int64_t width = 8;
  double rate = 0.5;

  // Self is deduced, so one list can serve both a const record and one being filled.
  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    v("width", o.width);
    v("rate", o.rate);
  }
};

// One member of every kind the reader handles, on top of a base record.
struct Record : BaseRecord {
  std::int64_t heads = 0;
  std::string mode = "mean";
  bool gated = true;
  std::vector<std::int64_t> kernels = {3, 5};
  std::vector<std::string> kinds = {"cnn"};
  std::optional<std::int64_t> former = 4;  // absent means nullopt, whatever the default

  template <typename V, typename Self>
  static void fields(V&& v, Self& o) {
    // The same visitor goes through the base list first, so "width" and "rate" count as known keys
    // of Record. Without this call they would be refused as unexpected.
    BaseRecord::fields(v, o);
    // A required member has no usable default: leaving out "heads" is an error, so the 0 above
    // never comes out of a read.
    v("heads", o.heads, {.required = true});
    v("mode", o.mode);
    v("gated", o.gated);
    v("kernels", o.kernels);
    v("kinds", o.kinds);
    v("former", o.former);
  }
};

TEST(ConfigFieldReader, ReadsEveryKindOfMemberAndKeepsDefaults) {
  // "heads" is the smallest accepted input, so the other values checked below are the defaults.
  const auto defaults = read_config<Record>({{"heads", 2}}, "Net");
  EXPECT_EQ(defaults.width, 8);
  EXPECT_EQ(defaults.rate, 0.5);
  EXPECT_EQ(defaults.heads, 2);
  EXPECT_EQ(defaults.mode, "mean");
  EXPECT_TRUE(defaults.gated);
  EXPECT_EQ(defaults.kernels, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ(defaults.kinds, (std::vector<std::string>{"cnn"}));
  EXPECT_EQ(defaults.former, std::nullopt);

  // nlohmann's nested braces become an object because every element is a pair starting with a
  // string; {7} stays a list of one.
  const auto given = read_config<Record>({{"width", 16},
                                          {"rate", 1},
                                          {"heads", 4},
                                          {"mode", "max"},
                                          {"gated", false},
                                          {"kernels", {7}},
                                          {"kinds", {"cnn", "bilstm"}},
                                          {"former", 3}},
                                         "Net");
  EXPECT_EQ(given.width, 16);
  EXPECT_EQ(given.rate, 1.0);  // an integer where a number belongs
  EXPECT_EQ(given.heads, 4);
  EXPECT_EQ(given.mode, "max");
  EXPECT_FALSE(given.gated);
  EXPECT_EQ(given.kernels, (std::vector<std::int64_t>{7}));
  EXPECT_EQ(given.kinds, (std::vector<std::string>{"cnn", "bilstm"}));
  EXPECT_EQ(given.former, 3);

  // A YAML null counts as absent.
  const auto nulls = read_config<Record>({{"heads", 1}, {"width", nullptr}, {"former", nullptr}}, "Net");
  // A null for a plain member restores nothing and raises nothing: width stays 8.
  EXPECT_EQ(nulls.width, 8);
  EXPECT_EQ(nulls.former, std::nullopt);
}

TEST(ConfigFieldReader, RefusesBadArgumentsWithTheirMessages) {
  struct Case {
    ordered_json kwargs;
    std::string message;
  };
  // Each row breaks a single rule. Rows about another member still pass "heads", since its absence
  // would be an error of its own.
  const std::vector<Case> cases = {
      {{{"width", 4}}, "Net missing required argument 'heads'"},
      {{{"heads", 1}, {"hidden", 3}}, "Net got an unexpected keyword argument 'hidden'"},
      {{{"heads", 1.5}}, "Net argument 'heads' must be an integer, got 1.5"},
      {{{"heads", 1}, {"gated", 1}}, "Net argument 'gated' must be a boolean, got 1"},
      {{{"heads", 1}, {"mode", 3}}, "Net argument 'mode' must be a text, got 3"},
      {{{"heads", 1}, {"kernels", "3, 5"}}, "Net argument 'kernels' must be a list of integers"},
      {{{"heads", 1}, {"kernels", {3, "5"}}}, "Net argument 'kernels' must be a list of integers"},
      {{{"heads", 1}, {"kinds", {"cnn", 2}}}, "Net argument 'kinds' must be a list of texts"},
      {ordered_json::array({1, 2}), "Net arguments must be a mapping, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kwargs.dump());
    try {
      read_config<Record>(c.kwargs, "Net");
      // ADD_FAILURE does not leave the function, so the remaining rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const TypeError& e) {
      // The expected side is a std::string, so the whole text is compared and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace karvost::spectro
