/*
 * Exercises the general helpers: sequence and mapping tools, encodings and literal parsing, file
 * and path functions, and run-time scopes such as timers, seeds and floating-point flags. Most
 * cases compare a small input with a result worked out by hand, including empty input and the
 * exact error raised. Tests that touch disk work in a temporary folder. Tests that change
 * process-wide state, such as PATH, the global generator or the floating-point flags, do so
 * through scopes and check what is left after the scope ends.
 */
#include "foundation/generic/generic.h"

#include <cfenv>
#include <fstream>
#include <limits>
#include <optional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/logging.h"
#include "foundation/random.h"
#include "support/temp_dir.h"

namespace karvost::foundation::generic {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

TEST(GenericSequences, GroupingAndSplitting) {
  const std::vector<char> items{'a', 'b', 'c', 'd', 'e'};
  // The last batch holds what is left over, here one item, and is not padded.
  EXPECT_EQ(batched(items, 2), (std::vector<std::vector<char>>{{'a', 'b'}, {'c', 'd'}, {'e'}}));
  EXPECT_TRUE(batched(std::vector<int>{}, 3).empty());
  EXPECT_THROW(batched(items, 0), ValueError);
  const auto groups = iter_grouper(3, items);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].size(), 2u);
  EXPECT_EQ(groups[1].data(), items.data() + 3);  // a view, not a copy

  struct SplitCase {
    std::int64_t n, m;
    std::vector<std::int64_t> expected;
  };
  // The parts differ by at most one and the larger ones come first: 10 into 3 is 4, 3, 3. No part
  // is zero, so 2 into 5 gives only two parts and 0 gives none.
  for (const auto& c : std::vector<SplitCase>{{10, 3, {4, 3, 3}}, {2, 5, {1, 1}}, {7, 7, {1, 1, 1, 1, 1, 1, 1}},
                                              {11, 4, {3, 3, 3, 2}}, {0, 2, {}}})
    EXPECT_EQ(split_int(c.n, c.m), c.expected) << c.n << " / " << c.m;
  EXPECT_THROW(split_int(3, 0), ValueError);

  EXPECT_EQ(flatten_list(std::vector<std::vector<int>>{{1}, {}, {2, 3}}), (std::vector<int>{1, 2, 3}));
  // Each value stays where it was first seen; the result is not sorted.
  EXPECT_EQ(unique(std::vector<int>{3, 1, 3, 2, 1}), (std::vector<int>{3, 1, 2}));
  // The shortest row sets the length, so the 3 has no partner and is dropped.
  EXPECT_EQ(transpose(std::vector<std::vector<int>>{{1, 2, 3}, {4, 5}}),
            (std::vector<std::vector<int>>{{1, 4}, {2, 5}}));

  const std::vector<int> nums{1, 4, 6};
  EXPECT_EQ(first(nums, [](int x) { return x % 2 == 0; }), 4);
  // The default has to meet the condition too: 12 is greater than 10 and is returned, while 3 is
  // not and ends in StopIteration like having no match at all.
  EXPECT_EQ(first(nums, [](int x) { return x > 10; }, std::optional<int>(12)), 12);
  EXPECT_THROW(first(nums, [](int x) { return x > 10; }, std::optional<int>(3)), StopIteration);
  EXPECT_THROW(first(std::span<const int>()), StopIteration);

  // The counter shows that the function runs once per next() and that the limit of 2 is kept.
  int calls = 0;
  RepeatFunc counted([&] { return ++calls; }, 2);
  EXPECT_EQ(counted.next(), 1);
  EXPECT_EQ(counted.next(), 2);
  EXPECT_FALSE(counted.next().has_value());
  // Without a count there is no limit; a hundred calls stand in for that.
  RepeatFunc endless([] { return 7; });
  for (int i = 0; i < 100; ++i) ASSERT_EQ(endless.next(), 7);
  EXPECT_EQ(repeat_func([] { return 'x'; }, 3), (std::vector<char>{'x', 'x', 'x'}));
}

TEST(GenericMappings, FlattenSplitRenameWalk) {
  const json nested = json::parse(R"({"a": {"b": {"c": 1}}, "d": 2, "e": {}})");
  // An empty object has no inner keys to join, so it is kept as a value and "e" does not vanish.
  EXPECT_EQ(flatten_dict(nested), json::parse(R"({"a.b.c": 1, "d": 2, "e": {}})"));
  // The depth is the number of key levels that may be joined: 2 stops at "a.b" and leaves {"c": 1}
  // whole, and 1 changes nothing.
  EXPECT_EQ(flatten_dict(nested, ".", 2), json::parse(R"({"a.b": {"c": 1}, "d": 2, "e": {}})"));
  EXPECT_EQ(flatten_dict(nested, "/", 1), nested);
  EXPECT_EQ(flatten_dict(nested, "_"), json::parse(R"({"a_b_c": 1, "d": 2, "e": {}})"));
  for (int depth : {0, -2}) {
    try {
      (void)flatten_dict(nested, ".", depth);
      // FAIL returns from the test, so a depth that is wrongly accepted ends it here.
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "depth must be greater than 0");
    }
  }
  const json kw = json::parse(R"({"x": 1, "y": 2, "z": 3})");
  // Both halves follow the order of the source, so asking for z before x still gives x first. The
  // dumped text is compared to pin down that order.
  const auto [in, rest] = split_kwargs(kw, {"z", "x"});
  EXPECT_EQ(in.dump(), R"({"x":1,"z":3})");
  EXPECT_EQ(rest.dump(), R"({"y":2})");
  // The renamed key keeps its place between x and z.
  EXPECT_EQ(keymap(kw, {{"y", "why"}}).dump(), R"({"x":1,"why":2,"z":3})");

  const json data = json::parse(R"({"a": [1, 2.5, "s"], "b": {"c": 3}, "d": null})");
  // Lists and objects are walked into, and only their leaves reach the handlers. The integers 1
  // and 3 are doubled; 2.5, "s" and null have no entry of their own and go to the fallback.
  const auto doubled = walk_and_apply(data, {{Kind::Integer, [](const json& v) { return json(v.get<int>() * 2); }}},
                                      [](const json&) { return json("other"); });
  EXPECT_EQ(doubled, json::parse(R"({"a": [2, "other", "other"], "b": {"c": 6}, "d": "other"})"));
  // A table entry for mappings wins over walking into them.
  EXPECT_EQ(walk_and_apply(data, {{Kind::Object, [](const json& v) { return json(v.size()); }}}), json(3));
  EXPECT_EQ(walk_and_apply(data, {}), data);
}

TEST(GenericEncodings, OneHotParsingNumbers) {
  const std::vector<std::string> ab{"a", "b"};
  // The last argument adds a slot for unknown values, so two allowed values give three flags.
  // Without it an unknown value is simply all false.
  EXPECT_EQ(one_hot_encoding(std::string("z"), ab, true), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(one_hot_encoding(std::string("b"), ab, true), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(one_hot_encoding(std::string("z"), ab), (std::vector<bool>{false, false}));
  // No slot is added here: an unknown value is counted as the last allowed one, so "z" looks the
  // same as "b".
  EXPECT_EQ(one_of_k_encoding_unk(std::string("z"), ab), (std::vector<bool>{false, true}));
  EXPECT_EQ(one_of_k_encoding(2, std::vector<int>{1, 2, 3}), (std::vector<bool>{false, true, false}));
  try {
    (void)one_of_k_encoding(std::string("z"), ab);
    FAIL();
  } catch (const OneHotEncodingError& e) {
    EXPECT_STREQ(e.what(), "input 'z' not in allowable set ['a', 'b']");
  }

  EXPECT_EQ(parse_param("lr=0.5"), (std::pair<std::string, json>{"lr", 0.5}));
  // Only the first "=" separates name from value; later ones belong to the value.
  EXPECT_EQ(parse_param("name=a=b"), (std::pair<std::string, json>{"name", "a=b"}));
  EXPECT_EQ(parse_param("ids=[1, 2]"), (std::pair<std::string, json>{"ids", json::array({1, 2})}));
  // A name without "=" is a switch and becomes true.
  EXPECT_EQ(parse_param("verbose"), (std::pair<std::string, json>{"verbose", true}));
  EXPECT_EQ(parse_literal("[1, \"x\"]"), json::parse(R"([1, "x"])"));
  EXPECT_EQ(parse_literal("plain"), json("plain"));
  EXPECT_EQ(parse_literal(5), json(5));
  // Text with both brackets must parse as a list, so the stray comma is an error. Without the
  // closing bracket, as in the next line, the text is kept as a plain string.
  EXPECT_THROW(parse_literal("[1,]"), ValueError);
  EXPECT_EQ(parse_literal("[1,"), json("[1,"));
  EXPECT_EQ(stringify(json::parse(R"({"a": [1, 2.0]})")), R"({"a": [1, 2.0]})");

  EXPECT_EQ(safe_divide(1, 0), 0.0);
  EXPECT_EQ(safe_divide(1.5, 0), 0.0);
  EXPECT_EQ(safe_divide(1, 2), 0.5);
  EXPECT_EQ(clamp(5, 0, 3), 3);
  EXPECT_EQ(clamp(-1.0, 0.0, 3.0), 0.0);
}

TEST(GenericFiles, PathsJsonAndHashes) {
  karvost::testing::TempDir tmp;
  EXPECT_EQ(replace_ext("a/b.txt", "csv"), "a/b.csv");
  EXPECT_EQ(replace_ext("a/b", ".csv"), "a/b.csv");
  // Only the last extension is replaced, and the new one may be given with or without its dot.
  EXPECT_EQ(replace_ext("a/b.tar.gz", "zst"), "a/b.tar.zst");
  EXPECT_EQ(extname("x/Run.RAW"), ".raw");
  EXPECT_EQ(extname("x/run"), "");
  EXPECT_EQ(basename("x/run.mzML"), "run");
  EXPECT_EQ(parent_dir("a/b/c.txt"), "a/b");
  EXPECT_EQ(fs::path(parent_dir()).filename(), "foundation");  // this test file's folder

  // The second call finds the folder already there and must not fail.
  make_dir(tmp / "x" / "y");
  make_dir(tmp / "x" / "y");
  std::ofstream(tmp / "x" / "target.txt") << "abc";
  // Folders are tried in the given order; the first has no such file directly inside it, so the
  // second one answers.
  EXPECT_EQ(locate_file("target.txt", {tmp.path(), tmp / "x"}), (tmp / "x" / "target.txt").string());
  EXPECT_FALSE(locate_file("none.txt", {tmp.path()}).has_value());
  fs::create_symlink(tmp / "x", tmp / "link");
  // Symbolic links are resolved. The expected side is made canonical as well, since the temporary
  // folder may itself lie behind a link.
  EXPECT_EQ(abspath(tmp / "link" / "target.txt"), fs::canonical(tmp / "x" / "target.txt").string());

  // The SHA-1 test vector of "abc" from FIPS 180-2, appendix A.1.
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_TRUE(check_sha1(tmp / "x" / "target.txt", "A9993E364706816ABA3E25717850C26C9CD0D89D"));
  EXPECT_FALSE(check_sha1(tmp / "x" / "target.txt", "0"));
  // The hash of the sorted-key JSON text, as other tools compute it. Both
  // golden values were checked with Python 3's standard library:
  // json.dumps(d, sort_keys=True) and hashlib.sha1 of its UTF-8 bytes.
  const json d = json::parse(
      R"({"b": 1, "a": [1.0, "é\n", null, 1e-05, 100000.0, 1e16, -0.0, 2.5, true], "c": {"z": "😀", "y": 123456789012}})");
  // The hash covers this text byte by byte, so the details matter: keys sorted at each level,
  // non-ASCII characters escaped (the emoji as a surrogate pair), 1e16 written as 1e+16, and the
  // sign of -0.0 kept.
  EXPECT_EQ(python_json_text(d, true),
            R"({"a": [1.0, "\u00e9\n", null, 1e-05, 100000.0, 1e+16, -0.0, 2.5, true], "b": 1, )"
            R"("c": {"y": 123456789012, "z": "\ud83d\ude00"}})");
  EXPECT_EQ(hash_dict(d), "40de160ecc44bc704619e25570863fa299acf1c0");

  save_json(d, tmp / "d.json");
  EXPECT_EQ(load_json(tmp / "d.json"), d);
  std::ofstream(tmp / "bad.json") << "{";
  EXPECT_THROW(load_json(tmp / "bad.json"), ValueError);
  EXPECT_THROW(load_json(tmp / "none.json"), FileNotFoundError);
  EXPECT_EQ(text_from(tmp / "x" / "target.txt"), "abc");

  try {
    (void)which("no-such-program-here");
    FAIL();
  } catch (const ProgramNotFoundError& e) {
    EXPECT_STREQ(e.what(), "program not found : no-such-program-here");
  }
}

// Sets PATH for a scope and puts the former value back.
class PathScope {
 public:
  // The old value is copied into a string before PATH is changed, because setenv may invalidate
  // the pointer that getenv returned.
  explicit PathScope(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathScope() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }

 private:
  // Empty when PATH was not set at all, which the destructor restores by unsetting it; that
  // differs from PATH set to an empty string.
  std::optional<std::string> old_;
};

TEST(GenericFiles, WhichFindsTheFirstExecutableOnTheSearchPath) {
  karvost::testing::TempDir tmp;
  // Permissions are set explicitly for both kinds, so the umask has no say in which files count as
  // executable.
  auto make_program = [](const fs::path& p, bool executable) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  };
  make_program(tmp / "a" / "tool", false);  // found first, but not executable
  make_program(tmp / "b" / "tool", true);
  make_program(tmp / "c" / "tool", true);
  // A folder normally carries the execute bit too, so checking that bit alone would take this one
  // for a program.
  fs::create_directories(tmp / "a" / "dir.d");
  {
    // The inner block ends this scope before the lookup of "sh" below, which needs the real PATH
    // back.
    PathScope path((tmp / "a").string() + ":" + (tmp / "b").string() + ":" + (tmp / "c").string());
    EXPECT_EQ(which("tool"), (tmp / "b" / "tool").string());
    EXPECT_THROW(which("dir.d"), ProgramNotFoundError);  // a folder is no program
  }
  // A name with a slash is taken as it is, when executable.
  EXPECT_EQ(which((tmp / "c" / "tool").string()), (tmp / "c" / "tool").string());
  EXPECT_THROW(which((tmp / "a" / "tool").string()), ProgramNotFoundError);
  // The shell on the real search path.
  const fs::path sh = which("sh");
  EXPECT_EQ(sh.filename(), "sh");
  EXPECT_TRUE(fs::is_regular_file(sh)) << sh;
  EXPECT_EQ(::access(sh.c_str(), X_OK), 0) << sh;
}

TEST(GenericFiles, GzipTextTempFilesAndWaiting) {
  karvost::testing::TempDir tmp;
  const fs::path gz = tmp / "notes.txt.gz";
  // The file comes from the gzip program, so reading is checked against an independent writer. The
  // octal pair 303 251 is the UTF-8 form of é.
  ASSERT_EQ(std::system(fmt::format("printf 'h\\303\\251llo\\n' | gzip -c > '{}'", gz.string()).c_str()), 0);
  EXPECT_EQ(text_from(gz), "héllo\n");
  // A gzip file cut short is an error, not the text read so far.
  const fs::path cut = tmp / "cut.txt.gz";
  ASSERT_EQ(std::system(fmt::format("seq 1 20000 | gzip -c > '{}'", cut.string()).c_str()), 0);
  // Half of the file keeps the gzip header but loses the trailer with checksum and length, so
  // unpacking starts well and then runs out of data.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_THROW((void)text_from(cut), OSError);
  std::ofstream(tmp / "fake.gz") << "not gzip";
  EXPECT_EQ(text_from(tmp / "fake.gz"), "not gzip");  // gzip reads plain data through
  EXPECT_THROW((void)text_from(tmp / "none.txt.gz"), FileNotFoundError);

  fs::path made, named;
  {
    auto t = temp_file(".csv", "pre", tmp.path());
    made = t.path();
    EXPECT_TRUE(fs::is_regular_file(made));
    EXPECT_EQ(made.extension(), ".csv");
    EXPECT_EQ(made.filename().string().rfind("pre", 0), 0u);
    // With filename_only only a name is made and no file appears. Leaving the block must therefore
    // also cope with a path that was never created.
    auto n = temp_file(".x", "p", tmp.path(), /*filename_only=*/true);
    named = n.path();
    EXPECT_FALSE(fs::exists(named));
  }
  EXPECT_FALSE(fs::exists(made));

  // Removing a path that does not exist is no error.
  generic::remove(tmp / "never");
  std::ofstream(tmp / "ready") << "";
  EXPECT_TRUE(wait_for_file(tmp / "ready", 0.01, 0.05));
  log::CaptureScope capture;
  // A file that never appears gives false and a warning, not an exception.
  EXPECT_FALSE(wait_for_file(tmp / "late", 0.01, 0.03));
  EXPECT_TRUE(capture.contains(log::Level::WARNING, "is not ready"));
}

TEST(GenericRuntime, ElapsedTimeTextAndTimers) {
  // Fractions of a second are cut off, not rounded: 125.7 is 2 * 60 + 5.7 and reads "2m 5s". Below
  // a minute the minutes are left out.
  EXPECT_EQ(format_elapsed(125.7), "2m 5s");
  EXPECT_EQ(format_elapsed(42.9), "42s");
  // The start is set ten seconds back, so the test need not sleep. The check is "at least", since
  // some time passes before the call.
  Timer t(Timer::now() - 10.0);
  EXPECT_GE(t.time_elapsed(), 10.0);

  log::CaptureScope capture;
  try {
    // The scope needs a name, as an unnamed temporary would end at once. Inside the try block it
    // is destroyed during unwinding, before the handler runs, so its closing message is already
    // captured.
    auto scope = timing("load library", "debug");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  // The scope reports its end even when left by an exception.
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "load library: started"));
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "load library: complete in 0s"));
  EXPECT_THROW((void)timing("x", "verbose"), ValueError);
}

TEST(GenericRuntime, RandomSeedScopeLeavesTheGeneratorAsItWas) {
  // Nothing is drawn between this seeding and the block, so the first draw after the block must
  // equal the first draw of a fresh Rng(1). The draw inside the block must leave no trace.
  foundation::set_random_seed(1);
  const auto expected_after = Rng(1).permutation(5);
  {
    auto seeded = generic::set_random_seed(99);
    EXPECT_EQ(global_rng().permutation(5), Rng(99).permutation(5));
  }
  EXPECT_EQ(global_rng().permutation(5), expected_after);
}

TEST(GenericRuntime, FloatErrorScopeReportsItsOwnFlagsAndRestoresTheOuterOnes) {
  std::feclearexcept(FE_ALL_EXCEPT);
  // Raised outside the scope so that there is something to hide on entry and to bring back on
  // exit.
  std::feraiseexcept(FE_OVERFLOW);
  {
    auto fp = np_seterr();
    EXPECT_FALSE(fp.raised(FE_OVERFLOW));  // cleared on entry
    // Volatile forces the division to happen at run time; a constant folded by the compiler would
    // raise no flag.
    volatile double zero = 0.0;
    volatile double r = 1.0 / zero;
    (void)r;
    EXPECT_TRUE(fp.raised(FE_DIVBYZERO));
    EXPECT_FALSE(fp.raised(FE_INVALID));
  }
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  // The flag raised inside does not leak out; only the earlier overflow is back.
  EXPECT_FALSE(std::fetestexcept(FE_DIVBYZERO));
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(GenericRuntime, ProgressBarVisitsEveryItemAndShowsTheCount) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  std::vector<int> seen;
  progress_bar(std::vector<int>{1, 2, 3}, [&](int x) { seen.push_back(x); }, std::nullopt, out);
  progress_bar(std::vector<int>{7}, [&](int x) { seen.push_back(x); }, std::size_t{4}, out);
  // Besides going back to the start, this is the step C requires between writing to a stream and
  // reading from it.
  std::rewind(out);
  std::string text;
  // c is an int so that EOF stays distinct from each possible byte value.
  for (int c; (c = std::fgetc(out)) != EOF;) text.push_back(static_cast<char>(c));
  std::fclose(out);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 7}));
  EXPECT_NE(text.find("] 3/3"), std::string::npos) << text;  // the total is the range's size
  EXPECT_NE(text.find("] 1/4"), std::string::npos) << text;  // unless one is given
}

}  // namespace
}  // namespace karvost::foundation::generic
