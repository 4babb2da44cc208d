/*
 * Checks the YAML reader and writer by comparing whole JSON trees, and where equality is too
 * loose, the type or key order as well. Text goes through yaml_text_to_json; the writer is tested
 * by reading its own output back, and the file functions work in a temporary folder that also
 * supplies the failing paths. Each test builds its own input, so no order between them is needed.
 */
#include <cmath>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/yaml_json.h"
#include "support/temp_dir.h"

namespace kf = karvost::foundation;
using nlohmann::ordered_json;

namespace {

struct ScalarCase {
  const char* yaml;
  ordered_json expected;
};

TEST(YamlJson, PlainScalarsAreTypedLikeAYamlLoader) {
  const ScalarCase cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+3", 3},
      {"1_000", 1000},
      {"0x1F", 31},
      {"0b101", 5},
      {"017", 15},  // leading zero: octal
      {"0o17", 15},
      {"1:30", 90},  // sexagesimal
      {"0.5", 0.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1.0e-3", 0.001},
      {"1e-3", 0.001},
      {"6.02E+23", 6.02e23},
      {"true", true},
      {"False", false},
      {"yes", true},
      {"OFF", false},
      {"~", nullptr},
      {"null", nullptr},
      {"", nullptr},
      {"09", "09"},  // not octal, not decimal: text
      {"1,2", "1,2"},
      {"trypsin/p", "trypsin/p"},
      {"4,8", "4,8"},
      {"y", "y"},
      {"1e", "1e"},
      {"Orbitrap Astral", "Orbitrap Astral"},
  };
  for (const auto& c : cases) {
    ordered_json got = kf::yaml_text_to_json(std::string("v: ") + c.yaml)["v"];
    EXPECT_EQ(got, c.expected) << "plain scalar '" << c.yaml << "'";
    // Equality alone would let an integer 1 pass for 1.0, because the JSON library compares
    // numbers across types. The type check is what tells "1." from "1".
    EXPECT_EQ(got.type(), c.expected.type()) << "plain scalar '" << c.yaml << "'";
  }
  EXPECT_TRUE(std::isinf(kf::yaml_text_to_json("v: -.inf")["v"].get<double>()));
  EXPECT_TRUE(std::isnan(kf::yaml_text_to_json("v: .NaN")["v"].get<double>()));
  // The integer is larger than even the unsigned 64-bit maximum of about 1.8e19, so it must become
  // a float instead of wrapping round.
  EXPECT_EQ(kf::yaml_text_to_json("v: 99999999999999999999")["v"].type(),
            ordered_json::value_t::number_float);
}

TEST(YamlJson, QuotedAndTaggedScalars) {
  auto j = kf::yaml_text_to_json(
      "a: '42'\n"
      "b: \"true\"\n"
      "c: !!str 3\n"
      "d: !!float 3\n"
      "e: !!int '12'\n"
      "f: ''\n"
      "g: !!str\n");
  EXPECT_EQ(j["a"], "42");
  EXPECT_EQ(j["b"], "true");
  EXPECT_EQ(j["c"], "3");
  EXPECT_TRUE(j["d"].is_number_float());
  EXPECT_EQ(j["d"], 3.0);
  EXPECT_EQ(j["e"], 12);
  // An empty scalar is null only when it is plain; quotes or a !!str tag make it an empty string.
  EXPECT_EQ(j["f"], "");
  EXPECT_EQ(j["g"], "");
}

TEST(YamlJson, KeyOrderNestingAliasesAndMerges) {
  auto j = kf::yaml_text_to_json(
      "zeta: 1\n"
      "alpha:\n"
      "  second: [1, 2.5, x]\n"
      "  first: {k: v}\n"
      "base: &b {x: 1, y: 2}\n"
      "derived:\n"
      "  <<: *b\n"
      "  y: 3\n"
      "  z: 4\n"
      "dup: 1\n"
      "dup: 2\n");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "alpha", "base", "derived", "dup"}));
  EXPECT_EQ(j["alpha"].begin().key(), "second");
  EXPECT_EQ(j["alpha"]["second"], ordered_json::parse(R"([1, 2.5, "x"])"));
  // The merge supplies x: 1 and y: 2, then the mapping's own y: 3 wins. The "<<" key itself must
  // not remain in the result.
  EXPECT_EQ(j["derived"], ordered_json::parse(R"({"x": 1, "y": 3, "z": 4})"));
  // A repeated key is not an error: it keeps one entry, as the key list above shows, and takes the
  // last value.
  EXPECT_EQ(j["dup"], 2);
  EXPECT_TRUE(kf::yaml_text_to_json("").is_null());
  EXPECT_EQ(kf::yaml_text_to_json("1: a")["1"], "a");
}

TEST(YamlJson, RefusesUnsafeOrMalformedInput) {
  const char* bad[] = {
      "a: !!python/object:os.system ls\n",
      "a: !custom 1\n",
      "a: [1, 2\n",
      "a: 1\n---\nb: 2\n",
      "a: !!int abc\n",
      "? [1, 2]\n: x\n",
      "a: \"\xff\xfe\"\n",
  };
  for (const char* text : bad) {
    EXPECT_THROW(kf::yaml_text_to_json(text), kf::YAMLError) << text;
  }
  // A billion-laughs style document is refused instead of exhausting memory.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level repeats the one before ten times, so a0 has 10 items and a6 would expand to 10^7
  // from a few hundred bytes of text.
  for (int i = 1; i < 7; ++i)
    laughs += fmt::format("a{0}: &a{0} [*a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}, *a{1}]\n", i, i - 1);
  EXPECT_THROW(kf::yaml_text_to_json(laughs), kf::YAMLError);
}

TEST(YamlJson, WritingReadsBackTheSameTree) {
  auto tree = ordered_json::parse(R"({
    "z_first": "true", "numbers": [1, -2, 0.5, 1e-05, 3.0, 1e300],
    "texts": ["", "1", "null", "yes", "a: b", "- x", "#c", "<<", "multi\nline", "O'Brien", "µm"],
    "none": null, "flag": false, "empty_list": [], "empty_map": {},
    "nested": {"b": {"c": [{"d": 1}]}, "a": 2}
  })");
  std::string text = kf::json_to_yaml_text(tree);
  ordered_json back = kf::yaml_text_to_json(text);
  EXPECT_EQ(back, tree) << text;
  // Element 4 is 3.0. If it were written as "3" it would read back as an integer, and the tree
  // comparison above would still pass.
  EXPECT_TRUE(back["numbers"][4].is_number_float()) << text;
  EXPECT_EQ(back.begin().key(), "z_first");
  EXPECT_EQ(back["nested"].begin().key(), "b");
  // Without the quotes this text would read back as a boolean.
  EXPECT_NE(text.find("z_first: \"true\""), std::string::npos) << text;
  EXPECT_NE(text.find("flag: false"), std::string::npos) << text;
  EXPECT_NE(text.find("none: null"), std::string::npos) << text;
}

TEST(YamlJson, Files) {
  karvost::testing::TempDir dir;
  auto path = dir / "settings.yaml";
  ordered_json tree = {{"ms_files", {"a.raw", "b.raw"}}, {"general", {{"n_workers", 4}}}};
  kf::save_yaml(path, tree);
  EXPECT_EQ(kf::load_yaml(path), tree);
  {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // load. The leading three bytes are a UTF-8 byte order mark, which must not become part of the
    // first key.
    std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBFkey: value\n";
  }
  EXPECT_EQ(kf::load_yaml(path)["key"], "value");

  auto missing = dir / "absent.yaml";
  try {
    kf::load_yaml(missing);
    FAIL() << "missing file must throw";
  } catch (const karvost::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory: '" + missing.string() + "'");
  }
  EXPECT_THROW(kf::load_yaml(dir.path()), karvost::OSError);
  EXPECT_THROW(kf::save_yaml(dir / "no" / "such" / "folder.yaml", tree), karvost::FileNotFoundError);

  {
    std::ofstream(path, std::ios::binary) << "a: [1,\n";
  }
  try {
    kf::load_yaml(path);
    FAIL() << "malformed file must throw";
  } catch (const kf::YAMLError& e) {
    // A parse error from a file has to name that file, which the text-only reader cannot know.
    EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
  }
}

}  // namespace
