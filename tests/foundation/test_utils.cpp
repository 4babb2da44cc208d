/*
 * Checks the shared helpers for text, Parquet files, DuckDB access, file removal and machine
 * probes. The Parquet and DuckDB tests take their data from one table of awkward values, write it
 * into a temporary folder and compare what comes back. The removal helpers report problems in the
 * log instead of throwing, so their tests capture the log and then look at the disk as well.
 */
#include "foundation/utils.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/duckdb.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/temp_dir.h"

namespace karvost::foundation {
namespace {

namespace fs = std::filesystem;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The stream is a temporary that closes at the end of the statement, so the text is on disk when
// the function returns. An existing file is overwritten.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// Every column type, missing values, NaN, empty and missing lists, and
// texts that would break naive SQL quoting.
Table every_type() {
  Table t;
  t.add_column("flag", Column(ColumnData(std::vector<std::uint8_t>{1, 0, 1, 0}), {1, 1, 0, 1}));
  // Written as a subtraction because 2147483648 does not fit an int, so its negative cannot be
  // written as an int literal.
  t.add_column("i32", std::vector<std::int32_t>{-2147483647 - 1, 0, 7, 2147483647});
  t.add_column("i64", Column(ColumnData(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0, 0, 42}),
                             {1, 0, 1, 1}));
  // 4294967295 would come back as -1 if the column passed through a signed 32-bit type.
  t.add_column("u32", std::vector<std::uint32_t>{0, 1, 4294967295u, 5});
  t.add_column("f32", std::vector<float>{1.5f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 3e38f});
  // Row 0 is a valid NaN and row 3 is missing; the two must not turn into each other on the way
  // through a file.
  t.add_column("f64", Column(ColumnData(std::vector<double>{kNaN, 0.1, 1e-300, 0.0}), {1, 1, 1, 0}));
  t.add_column("text", Column(ColumnData(std::vector<std::string>{"it's", "say \"hi\"; DROP TABLE x; --",
                                                                  "Ünïcødé ✓ 肽", ""}),
                              {1, 1, 1, 0}));
  ListData<std::int32_t> li;
  li.push_back({1, 2, 3});
  li.push_back({});
  li.push_back({-1});
  li.push_back({});
  // Row 1 is an empty list and row 3 a missing one. Both store no values, so only the flag tells
  // them apart.
  t.add_column("list_i32", Column(ColumnData(li), {1, 1, 1, 0}));
  ListData<std::int64_t> ll;
  // From i = 1 on the values need more than 32 bits: 1 << 40 is 1099511627776.
  for (int i = 0; i < 4; ++i) ll.push_back({static_cast<std::int64_t>(i) << 40});
  t.add_column("list_i64", std::move(ll));
  ListData<std::uint32_t> lu;
  for (int i = 0; i < 4; ++i) lu.push_back({4000000000u, static_cast<std::uint32_t>(i)});
  t.add_column("list_u32", std::move(lu));
  ListData<float> lf;
  lf.push_back({0.5f, kNaN});
  lf.push_back({});
  lf.push_back({1.f});
  lf.push_back({2.f, 3.f, 4.f});
  t.add_column("list_f32", std::move(lf));
  ListData<double> ld;
  for (int i = 0; i < 4; ++i) ld.push_back({i * 0.25});
  t.add_column("list_f64", std::move(ld));
  ListData<std::string> ls;
  ls.push_back({"a'b", "c\"d"});
  // A list with one empty text, followed by a list with none, which have to stay different.
  ls.push_back({""});
  ls.push_back({});
  ls.push_back({"ß"});
  t.add_column("list_text", std::move(ls));
  t.add_column("odd \"name\" 'x'", std::vector<std::int64_t>{1, 2, 3, 4});
  return t;
}

TEST(Text, ToLowerChangesOnlyTheLettersAToZ) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"RUN.D", "run.d"},
      {"Any_N-Term", "any_n-term"},
      {"ZSTD", "zstd"},
      {"already lower 0-9 @[`{", "already lower 0-9 @[`{"},  // the bytes beside 'A', 'Z', 'a' and 'z'
      {"\xC3\x84RGER \xE2\x9C\x93", "\xC3\x84rger \xE2\x9C\x93"},  // UTF-8 bytes pass through
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& [text, lowered] : cases) EXPECT_EQ(to_lower(text), lowered) << text;
}

TEST(Text, ThousandsSeparatorsGroupDigitsFromTheRightWithTheSignInFront) {
  // The sign is not a digit, so -999 gets no comma. The smallest int64 has no positive counterpart
  // in its type, so a version that first negates the value would overflow on it.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {200000, "200,000"},
      {1234567, "1,234,567"},
      {-1, "-1"},
      {-999, "-999"},
      {-1000, "-1,000"},
      {-123456789, "-123,456,789"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(with_thousands_separators(value), text) << value;
}

TEST(Parquet, RoundTripsEveryColumnTypeThroughAQuotedFolder) {
  karvost::testing::TempDir tmp;
  const Table t = every_type();
  // Missing folders with a quote, a double quote, glob characters and a
  // key=value part that must not turn into a column.
  const fs::path path = tmp / "run's \"out\" [1]*" / "part=7" / "table.parquet";
  {
    log::CaptureScope capture;
    // Also creates the two missing parent folders.
    write_parquet(t, path);
    EXPECT_TRUE(capture.contains(log::Level::DEBUG, fmt::format("Wrote 4 rows to {}", path.string())));
  }
  ASSERT_TRUE(fs::is_regular_file(path));
  log::CaptureScope capture;
  const Table back = read_parquet(path);
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "Read 4 rows from "));
  EXPECT_TRUE(back.equals(t)) << back.to_string() << "\nexpected\n" << t.to_string();

  // Writing again replaces the file.
  write_parquet(t.slice(0, 1), path, {{"compression", "snappy"}});
  EXPECT_EQ(read_parquet(path).num_rows(), 1u);
  // An empty table keeps its column types.
  write_parquet(t.slice(0, 0), path);
  const Table empty = read_parquet(path);
  EXPECT_EQ(empty.num_rows(), 0u);
  EXPECT_EQ(empty.column_names(), t.column_names());
  EXPECT_EQ(empty.dtype("list_text"), DType::ListText);
}

TEST(Parquet, ColumnsAndRowFiltersAreBoundNotSpliced) {
  karvost::testing::TempDir tmp;
  const fs::path path = tmp / "t.parquet";
  write_parquet(every_type(), path);
  // The columns come back in the order asked for, and a name with quotes is found as it stands.
  const Table sel = read_parquet(path, std::vector<std::string>{"u32", "odd \"name\" 'x'"});
  EXPECT_EQ(sel.column_names(), (std::vector<std::string>{"u32", "odd \"name\" 'x'"}));
  const Table hit = read_parquet(path, std::nullopt, {{"text", "=", std::string("it's")}});
  ASSERT_EQ(hit.num_rows(), 1u);
  EXPECT_EQ(hit.values<std::int32_t>("i32")[0], -2147483647 - 1);
  // Pasted into the SQL text, this value would make the condition true for every row. Bound as a
  // parameter it is one odd string that no row holds.
  const Table evil = read_parquet(path, std::nullopt, {{"text", "=", std::string("x' OR '1'='1")}});
  EXPECT_EQ(evil.num_rows(), 0u);
  // An empty SqlValue finds the missing text, although = NULL in SQL matches nothing. Filters are
  // joined with AND: i32 > 0 holds for rows 2 and 3, text is missing only in row 3, so one row is
  // left.
  const Table nulls = read_parquet(path, std::nullopt, {{"text", "=", SqlValue{}}, {"i32", ">", std::int64_t{0}}});
  EXPECT_EQ(nulls.num_rows(), 1u);
  // The operator is checked before use and gives a ValueError, while an unknown column name
  // surfaces as a DuckDBError.
  EXPECT_THROW(read_parquet(path, std::nullopt, {{"i32", "; DROP", std::int64_t{0}}}), ValueError);
  EXPECT_THROW(read_parquet(path, std::vector<std::string>{"nope"}), DuckDBError);
}

// A file of many row groups is scanned by several threads; its rows still
// come back in file order (the reports rely on the search's row order).
TEST(Parquet, RowsOfManyRowGroupsComeBackInFileOrder) {
  karvost::testing::TempDir tmp;
  const fs::path path = tmp / "t.parquet";
  constexpr std::int64_t n = 300000;
  std::vector<std::int64_t> index(n);
  std::vector<float> value(n);
  for (std::int64_t i = 0; i < n; ++i) {
    index[i] = i;
    value[i] = static_cast<float>(i % 977);
  }
  Table t;
  t.add_column("index", std::move(index));
  t.add_column("value", std::move(value));
  // 2048 rows per group split the 300000 rows into roughly 147 groups.
  write_parquet(t, path, {{"row_group_size", "2048"}});
  EXPECT_TRUE(read_parquet(path).equals(t));
  // Keeps the rows whose i % 977 is 489 to 976, about half, in stretches across the whole file.
  // index equals the row position, so ascending values mean file order.
  const Table odd = read_parquet(path, std::vector<std::string>{"index"}, {{"value", ">", std::int64_t{488}}});
  const auto kept = odd.values<std::int64_t>("index");
  // std::is_sorted is true for an empty range, so an empty result has to be ruled out first.
  ASSERT_FALSE(kept.empty());
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
}

TEST(Parquet, OptionsOutsideTheAllowListAreRefused) {
  karvost::testing::TempDir tmp;
  const Table t = every_type().select({"i32"});
  const fs::path path = tmp / "t.parquet";
  const std::vector<ParquetOptions> refused = {
      {{"compression", "zstd, FORMAT csv"}},
      {{"compression", "lzma"}},
      {{"row_group_size", "-5"}},
      {{"row_group_size", "10) TO '/tmp/x'"}},
      {{"compression_level", "3.5"}},
      {{"parquet_version", "V3"}},
      {{"format", "csv"}},
  };
  for (const auto& options : refused) {
    EXPECT_THROW(write_parquet(t, path, options), ValueError) << options.begin()->first << "=" << options.begin()->second;
    // The options are checked before anything is written, so a refused call leaves no file behind.
    EXPECT_FALSE(fs::exists(path));
  }
  // Names and values are accepted in either case. A compression level may be negative, unlike the
  // row group size refused above.
  write_parquet(t, path,
                {{"COMPRESSION", "ZSTD"}, {"row_group_size", "2"}, {"compression_level", "-1"}, {"parquet_version", "v2"}});
  EXPECT_TRUE(read_parquet(path).equals(t));
  // A table without columns cannot be written, whereas one with columns and no rows can.
  EXPECT_THROW(write_parquet(Table(), path), ValueError);
}

TEST(Parquet, MissingOrDamagedFilesAreClearErrors) {
  karvost::testing::TempDir tmp;
  write_parquet(every_type().select({"i32"}), tmp / "ab.parquet");
  // A name with pattern characters must not read the other file.
  try {
    // Taken as a pattern, a*.parquet would match ab.parquet and return its rows.
    read_parquet(tmp / "a*.parquet");
    FAIL();
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory: '"), std::string::npos);
  }
  touch(tmp / "bad.parquet", "not parquet at all");
  EXPECT_THROW(read_parquet(tmp / "bad.parquet"), DuckDBError);
}

TEST(DuckDB, ParametersIdentifiersAndSharedFileInstances) {
  karvost::testing::TempDir tmp;
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(quote_literal("it's"), "'it''s'");
  // A zero byte inside a literal is refused instead of cutting the text short.
  EXPECT_THROW(quote_literal(std::string("a\0b", 3)), ValueError);

  const fs::path file = tmp / "lib's.ddb";
  Database a = Database::open(file);
  Database b = Database::open(file);  // same instance from the cache
  EXPECT_EQ(a.handle() != nullptr, true);
  Connection ca(a);
  // write_table takes the bare name and quotes it itself; the hand-written query below has to
  // double the inner quotes.
  write_table(ca, "t \"1\"", every_type().select({"i32", "text", "list_text"}));
  Connection cb(b);
  // Written through one handle, visible through the other at once.
  EXPECT_EQ(cb.execute("SELECT count(*) FROM \"t \"\"1\"\"\" WHERE text = ?", {std::string("it's")}).scalar_int64(), 1);
  const Table back = read_table(cb, "t \"1\"");
  EXPECT_TRUE(back.equals(every_type().select({"i32", "text", "list_text"})));
  // One placeholder without a value is an error of the caller. Broken SQL gives a DuckDBError, and
  // a DATE column a TypeError because the table has no type for it.
  EXPECT_THROW(ca.execute("SELECT ?", {}), ValueError);
  EXPECT_THROW(ca.query("SELEC 1"), DuckDBError);
  EXPECT_THROW(ca.query("SELECT DATE '2020-01-01' AS d").to_table(), TypeError);
}

TEST(SafeRemoval, NeverThrowsAndLogsWhatHappened) {
  karvost::testing::TempDir tmp;
  {
    log::CaptureScope capture;
    // A file that is already gone counts as removed: it is logged at DEBUG, without a warning.
    safe_unlink(tmp / "missing.txt");
    EXPECT_TRUE(capture.contains(log::Level::DEBUG, "Unlinked "));
    EXPECT_EQ(capture.count(log::Level::WARNING), 0u);
  }
  {
    touch(tmp / "f.txt");
    log::CaptureScope capture;
    safe_unlink(tmp / "f.txt");
    EXPECT_FALSE(fs::exists(tmp / "f.txt"));
    fs::create_directory(tmp / "dir");
    // std::filesystem::remove would delete an empty folder, so this shows that safe_unlink leaves
    // folders alone and warns.
    safe_unlink(tmp / "dir");
    EXPECT_TRUE(fs::exists(tmp / "dir"));
    EXPECT_TRUE(capture.contains(log::Level::WARNING, "Failed to unlink '"));
  }
  {
    const fs::path folder = tmp / "batch";
    fs::create_directories(folder / "sub");
    touch(folder / "a.parquet");
    touch(folder / "b.parquet");
    log::CaptureScope capture;
    // The files go, but the subfolder stays and is named in a warning, and so the folder itself
    // stays too. Once sub is gone, the second call can remove everything.
    safe_rmdir(folder);
    EXPECT_TRUE(capture.contains(log::Level::WARNING, (folder / "sub").string()));
    EXPECT_FALSE(fs::exists(folder / "a.parquet"));
    EXPECT_FALSE(fs::exists(folder / "b.parquet"));
    EXPECT_TRUE(fs::exists(folder / "sub"));
    fs::remove(folder / "sub");
    touch(folder / "c.parquet");
    safe_rmdir(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(capture.contains(log::Level::DEBUG, "Unlinked " + folder.string()));
  }
  log::CaptureScope capture;
  safe_rmdir(tmp / "never-there");
  // A folder that does not exist leaves no log line at all, unlike a missing file in safe_unlink.
  EXPECT_TRUE(capture.records().empty());
}

TEST(SafeRemoval, FolderCleanupTakesOnlyTheSelectedEntriesAndFollowsNoLink) {
  karvost::testing::TempDir tmp;
  const fs::path folder = tmp / "run";
  fs::create_directories(folder / "ours_dir" / "deep");
  touch(folder / "ours_dir" / "deep" / "x.bin");
  touch(folder / "ours.parquet");
  touch(folder / "notes.txt");
  auto ours = [](const fs::path& entry) { return entry.filename().string().rfind("ours", 0) == 0; };
  // The predicate decides about the direct entries only: ours_dir goes with deep and x.bin,
  // although those names do not start with "ours". notes.txt is the one entry not selected, and it
  // keeps the folder in place.
  FolderCleanup cleanup = remove_folder_entries(folder, ours, Subfolders::kRemove);
  EXPECT_EQ(cleanup.not_selected, 1u);
  EXPECT_FALSE(cleanup.folder_removed);
  EXPECT_FALSE(fs::exists(folder / "ours_dir"));
  EXPECT_FALSE(fs::exists(folder / "ours.parquet"));
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  fs::remove(folder / "notes.txt");
  // Nothing is left to select, and the empty folder itself is removed.
  EXPECT_TRUE(remove_folder_entries(folder, ours, Subfolders::kRemove).folder_removed);
  EXPECT_FALSE(fs::exists(folder));

  // A link to a folder is no folder to empty: the files it points at stay,
  // and so does the link.
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  touch(elsewhere / "precious.txt");
  fs::create_directory_symlink(elsewhere, tmp / "link");
  log::CaptureScope capture;
  safe_rmdir(tmp / "link");
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
  // is_symlink looks at the link itself, while exists would follow it to the target.
  EXPECT_TRUE(fs::is_symlink(tmp / "link"));
  EXPECT_TRUE(capture.contains(log::Level::WARNING, "Not a directory"));
}

TEST(Probes, MemoryTextAndGpuCount) {
  const std::string mem = get_memory_usage();
  EXPECT_TRUE(std::regex_match(mem, std::regex(R"(RSS: \d+\.\dMB / USS: \d+\.\dMB)"))) << mem;
  // Asks the loader whether the NVIDIA library is present. Without it the count has to be 0; with
  // it the number depends on the machine and is not checked.
  void* nvml = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (nvml)
    dlclose(nvml);
  else
    EXPECT_EQ(get_nvidia_gpu_count(), 0);
}

}  // namespace
}  // namespace karvost::foundation
