#include "aggregation/write_results.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/duckdb.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;
using foundation::Table;
namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Expected values from the rule "3 decimals, half to even on the exact stored
// value": 0.0625, 0.1875, 0.3125 and 5e12 + 0.0625 are exact halves in
// binary; 0.0005 and 123.4565 are stored just above their half, 1.0005 just
// below it.
TEST(Round3, RoundsHalfToEvenOnTheStoredValue) {
  struct Case {
    double in;
    double out;
  };
  const Case cases[] = {
      {0.1236, 0.124},  {2.0, 2.0},       {0.0625, 0.062},  {0.1875, 0.188},
      {0.3125, 0.312},  {-0.0625, -0.062}, {0.0005, 0.001},  {1.0005, 1.0},
      {2.675, 2.675},   {123.4565, 123.457}, {-1.2344, -1.234}, {1e300, 1e300},
      {5e12 + 0.0625, std::strtod("5000000000000.062", nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(round_3(c.in), c.out) << c.in;
  EXPECT_TRUE(std::isnan(round_3(kNaN)));
  EXPECT_EQ(round_3(std::numeric_limits<double>::infinity()), std::numeric_limits<double>::infinity());
  EXPECT_EQ(round_3(0.1236f), 0.124f);
  EXPECT_TRUE(std::signbit(round_3(-0.0001)));
}

// Shortest round-trip digits, laid out with a point or, outside [1e-4, 1e16),
// an exponent of at least two digits.
TEST(FormatFloat, ShortestFormWithPointOrExponent) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},      {0.124, "0.124"},       {1e16, "1e+16"},     {1e15, "1000000000000000.0"},
      {1.5e-5, "1.5e-05"}, {0.0001, "0.0001"},   {-0.0, "-0.0"},      {123456789.0, "123456789.0"},
      {1.25e20, "1.25e+20"}, {-3.5, "-3.5"},     {kNaN, "nan"},       {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text);
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(123456.79f), "123456.79");
}

Table mixed_table() {
  Table t;
  t.add_column("id", std::vector<std::int64_t>{1, 2, 3});
  t.add_column("f32", std::vector<float>{0.5f, 1.1236f, 123456.789f});
  t.add_column("f64", Column(ColumnData(std::vector<double>{2.0, kNaN, 0.0625}), {1, 1, 0}));
  t.add_column("flag", std::vector<bool>{true, false, true});
  t.add_column("text", Column(ColumnData(std::vector<std::string>{"a,b", "say \"hi\"", "two\nlines"}), {1, 1, 1}));
  t.add_column("tab", Column(ColumnData(std::vector<std::string>{"x\ty", "", "z"}), {1, 0, 1}));
  return t;
}

TEST(WriteTable, CsvAndTsvForms) {
  testing::TempDir dir;
  const Table t = mixed_table();
  write_table(t, dir / "t.csv");
  // Missing values and NaN are empty; the f32 column is widened before
  // rounding, so 123456.789f (stored 123456.7890625) prints 123456.789.
  EXPECT_EQ(read_text(dir / "t.csv"),
            "id,f32,f64,flag,text,tab\n"
            "1,0.5,2.0,True,\"a,b\",x\ty\n"
            "2,1.124,,False,\"say \"\"hi\"\"\",\n"
            "3,123456.789,,True,\"two\nlines\",z\n");
  write_table(t, dir / "t.tsv", {.format = TableFormat::Tsv, .widen_float32 = false});
  // Not widened: the rounded value is a 32-bit float, printed as one.
  EXPECT_EQ(read_text(dir / "t.tsv"),
            "id\tf32\tf64\tflag\ttext\ttab\n"
            "1\t0.5\t2.0\tTrue\ta,b\t\"x\ty\"\n"
            "2\t1.124\t\tFalse\t\"say \"\"hi\"\"\"\t\n"
            "3\t123456.79\t\tTrue\t\"two\nlines\"\tz\n");
}

TEST(WriteTable, ManyRowsKeepTheirOrder) {
  testing::TempDir dir;
  const std::size_t n = 20000;  // more than one formatting chunk
  std::vector<std::int64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int64_t>(i);
  Table t;
  t.add_column("id", ids);
  write_table(t, dir / "ids.csv");
  std::ifstream in(dir / "ids.csv");
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line, "id");
  std::size_t expected = 0;
  while (std::getline(in, line)) ASSERT_EQ(line, std::to_string(expected++));
  EXPECT_EQ(expected, n);
}

// Every float cell is the shortest form of its rounded value, whatever path
// prints it: values across the magnitudes (halves of the third decimal,
// negative zero, the edges of the point form, beyond 2^53), 32-bit values
// widened; and a dictionary text column is written as the same texts held
// plainly (quoted where they need it).
TEST(WriteTable, CellsAreTheTextOfTheirRoundedValues) {
  std::vector<double> values = {0.0,       -0.0,      0.0005,         -0.0005,   0.0004999, 0.001,     -0.001,
                                0.1,       1.1,       2.675,          123.4565,  1e11,      999999999999.9995,
                                1e12,      1e12 + 0.5, 4e12,          4e12 + 0.0625, 9.99e14, 1e15,  1e16,
                                9007199254740993.0,   1e-5, -1e-5,    5e-324,    1e300,     -1e300};
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int k = 0; k < 20000; ++k) {
    const double magnitude = std::pow(10.0, -6.0 + 24.0 * unit(gen));
    values.push_back((k % 2 ? -1.0 : 1.0) * magnitude * unit(gen));
    values.push_back(std::round(unit(gen) * 2e6) / 2000.0);  // exact halves of the last decimal
  }
  std::vector<float> narrow(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) narrow[i] = static_cast<float>(values[i]);
  const std::vector<std::string> texts = {"run_a", "x,y", "say \"hi\"", ""};
  std::vector<std::string> plain(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) plain[i] = texts[i % texts.size()];
  Table t;
  t.add_column("f64", values);
  t.add_column("f32", narrow);
  t.add_column("plain", plain);
  t.add_column("dict", t.column("plain").dictionary_encoded());
  testing::TempDir dir;
  write_table(t, dir / "v.csv");
  std::ifstream in(dir / "v.csv");
  std::string line;
  std::getline(in, line);
  ASSERT_EQ(line, "f64,f32,plain,dict");
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(std::getline(in, line));
    const std::string& text = plain[i];
    std::string field = text;
    if (text.find_first_of(",\"") != std::string::npos) {
      field = "\"";
      for (char ch : text) field += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      field += "\"";
    }
    const std::string expected = format_float(round_3(values[i])) + "," +
                                 format_float(round_3(static_cast<double>(narrow[i]))) + "," + field + "," + field;
    ASSERT_EQ(line, expected) << "value " << values[i];
  }
  EXPECT_FALSE(std::getline(in, line));
}

// The CSV form and the parquet form of one table hold the same values when
// DuckDB reads both back.
TEST(WriteTable, ParquetAndCsvReadBackEqual) {
  testing::TempDir dir;
  Table t;
  t.add_column("precursor_index", std::vector<std::uint32_t>{1, 2, 3, 4});
  t.add_column("qval", std::vector<float>{0.0012f, 0.5f, 0.0625f, 0.1236f});
  t.add_column("quantity", Column(ColumnData(std::vector<double>{1234.56789, 0.0, kNaN, 2.0}), {1, 1, 0, 1}));
  t.add_column("is_decoy", std::vector<bool>{false, true, false, true});
  t.add_column("protein_groups", std::vector<std::string>{"PA", "PA;PB", "P,C", "PD"});
  write_table(t, dir / "r.csv");
  write_table(t, dir / "r.parquet", {.format = TableFormat::Parquet});

  auto db = foundation::Database::in_memory();
  foundation::Connection con(db);
  const std::string csv = "read_csv(" + foundation::quote_literal((dir / "r.csv").string()) + ", header = true)";
  const std::string pq = "read_parquet(" + foundation::quote_literal((dir / "r.parquet").string()) + ")";
  for (const auto& [a, b] : {std::pair{csv, pq}, std::pair{pq, csv}}) {
    const auto diff =
        con.query("SELECT count(*) FROM (SELECT * FROM " + a + " EXCEPT ALL SELECT * FROM " + b + ")").scalar_int64();
    EXPECT_EQ(diff, 0);
  }
  EXPECT_EQ(con.query("SELECT count(*) FROM " + pq + " WHERE qval = 0.001").scalar_int64(), 1);
  EXPECT_EQ(con.query("SELECT count(*) FROM " + csv + " WHERE quantity = 1234.568").scalar_int64(), 1);
}

TEST(WriteResults, WritesEachMadeTableAndSkipsTheOthers) {
  testing::TempDir dir;
  Table m;
  m.add_column("pg", std::vector<std::string>{"PA"});
  m.add_column("run_a", std::vector<float>{123456.789f});
  log::CaptureScope logs(log::Level::INFO);
  write_results(dir.path(), {{"peptide.matrix", std::nullopt}, {"pg.matrix", m}});
  EXPECT_FALSE(fs::exists(dir / "peptide.matrix.csv"));
  EXPECT_EQ(read_text(dir / "pg.matrix.csv"), "pg,run_a\nPA,123456.789\n");
  EXPECT_TRUE(logs.contains(log::Level::INFO, "Saved pg.matrix to " + (dir / "pg.matrix.csv").string()));

  // The second pass writes without widening and tab-separates only the
  // peptide matrix, and only for "tsv".
  write_mbr_results(dir.path(), {{"peptide.mbr.matrix", m}, {"pg.mbr.matrix", m}}, "tsv");
  EXPECT_EQ(read_text(dir / "peptide.mbr.matrix.csv"), "pg\trun_a\nPA\t123456.79\n");
  EXPECT_EQ(read_text(dir / "pg.mbr.matrix.csv"), "pg,run_a\nPA,123456.79\n");
  write_mbr_results(dir.path(), {{"peptide.mbr.matrix", m}}, "csv");
  EXPECT_EQ(read_text(dir / "peptide.mbr.matrix.csv"), "pg,run_a\nPA,123456.79\n");
}

// The reports of one analysis, written as the aggregation writes them,
// onto a disk that fills while the largest is written: none of the new set
// is put in place, the earlier set is whole and nothing else is left; with
// room, the whole new set is put in place at once.
TEST(WriteResults, ASetOfReportsIsReplacedWholeOrNotAtAll) {
  testing::SmallDisk disk(4 * 1024 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  auto table = [](std::size_t rows, double value) {
    Table t;
    t.add_column("value", std::vector<double>(rows, value));
    return t;
  };
  auto write_set = [&](double value, std::size_t fragment_rows) {
    foundation::StagedFiles staged;
    write_results(disk.path(), {{"pg.matrix", table(3, value)}, {"precursors", table(3, value)}}, &staged);
    const Table fragments = table(fragment_rows, value);
    write_result_parts(disk.path(), "fragments", [&](const auto& emit) { emit(fragments); }, true, &staged);
    write_results(disk.path(), {{"stats", table(1, value)}}, &staged);
    staged.publish();
  };
  const std::vector<std::string> reports = {"pg.matrix.csv", "precursors.csv", "fragments.csv", "stats.csv"};
  write_set(1.5, 3);
  std::map<std::string, std::string> earlier;
  for (const auto& name : reports) earlier[name] = read_text(disk / name);

  disk.leave_free(64 * 1024);
  EXPECT_THROW(write_set(2.5, 400000), OSError);
  for (const auto& name : reports) EXPECT_EQ(read_text(disk / name), earlier[name]) << name;
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(disk.path())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"filler", "pg.matrix.csv", "precursors.csv", "fragments.csv", "stats.csv"}));

  fs::remove(disk / "filler");
  write_set(2.5, 3);
  for (const auto& name : reports) EXPECT_EQ(read_text(disk / name), "value\n" + std::string(name == "stats.csv" ? "2.5\n" : "2.5\n2.5\n2.5\n")) << name;
}

TEST(WriteTable, FailedWriteIsAnErrorAndLeavesNoFile) {
  Table t;
  t.add_column("x", std::vector<std::int64_t>(200000, 7));
  // /dev/full accepts the open and refuses every write; it is not a regular
  // file, so the writer must not remove it.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  EXPECT_THROW(write_table(t, "/dev/full"), OSError);
  EXPECT_TRUE(fs::exists("/dev/full"));
  EXPECT_THROW(table_format_from_name("xlsx"), ValueError);
}

}  // namespace
}  // namespace karvost::aggregation
