// Our DuckDB wrapper's pieces that the library store relies on: ENUM and
// list columns converted to text columns, index lists bound as one BIGINT[]
// parameter (an empty one too), several statements split by DuckDB (never
// at a ";" inside a literal) with the parameters on the last one, and
// streaming reads in exact chunk sizes.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/duckdb.h"
#include "foundation/logging.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

using namespace karvost::foundation;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(DuckDBWrapper, EnumColumnsReadAsTextAndIndexListsBindAsOneParameter) {
  auto db = Database::in_memory();
  Connection con(db);
  // The ENUM label holds ";" and a quote: the script must not be split there.
  con.execute_script(
      "CREATE TYPE K AS ENUM ('a;b', 'it''s'); CREATE TABLE t (i BIGINT, k K, ks K[]);"
      "INSERT INTO t VALUES (1, 'a;b', ['it''s', 'a;b']), (2, 'it''s', []), (3, NULL, NULL)");
  const Table t = con.query("SELECT * FROM t ORDER BY i").to_table();
  ASSERT_EQ(t.dtype("k"), DType::Text);
  EXPECT_EQ(t.values<std::string>("k")[0], "a;b");
  EXPECT_EQ(t.values<std::string>("k")[1], "it's");
  EXPECT_FALSE(t.column("k").is_valid(2));
  ASSERT_EQ(t.dtype("ks"), DType::ListText);
  const auto& ks = t.list<std::string>("ks");
  EXPECT_EQ(std::vector<std::string>(ks.row(0).begin(), ks.row(0).end()),
            (std::vector<std::string>{"it's", "a;b"}));
  EXPECT_EQ(ks.row(1).size(), 0u);

  // A list parameter selects rows without splicing values into the SQL.
  for (const auto& [wanted, count] :
       std::vector<std::pair<std::vector<std::int64_t>, std::int64_t>>{{{1, 3}, 2}, {{}, 0}}) {
    const auto n = con.execute("SELECT COUNT(*) FROM t WHERE list_contains(?::BIGINT[], i)", {wanted})
                       .scalar_int64();
    EXPECT_EQ(n, count);
  }
  // The parameters of a script belong to its last statement.
  const Table last = con.execute_script("CREATE TABLE u (x INT); SELECT ? + 1 AS y", {std::int32_t{41}}).to_table();
  EXPECT_EQ(last.values<std::int32_t>("y")[0], 42);
  EXPECT_THROW(con.execute_script("SELECT 1; SELEC 2"), DuckDBError);
}

TEST(DuckDBWrapper, StreamingFetchGivesExactChunksAcrossVectorBoundaries) {
  karvost::testing::TempDir tmp;
  auto db = Database::open(tmp / "s.ddb");
  Connection con(db);
  con.query("CREATE TABLE big AS SELECT range AS i, 'r' || range AS s FROM range(10000)");
  // Chunk sizes that do not divide DuckDB's vector size leave rows over for
  // the next call.
  for (std::size_t size : {3000ul, 2048ul, 10000ul, 20000ul}) {
    auto stmt = con.prepare("SELECT i, s FROM big");
    auto result = stmt.execute_streaming();
    std::int64_t expected = 0;
    std::size_t chunks = 0;
    for (;;) {
      Table t = result.fetch_table(size);
      ASSERT_EQ(t.num_columns(), 2u);
      if (t.num_rows() == 0) break;
      ++chunks;
      EXPECT_TRUE(t.num_rows() == size || expected + static_cast<std::int64_t>(t.num_rows()) == 10000);
      for (auto v : t.values<std::int64_t>("i")) ASSERT_EQ(v, expected++);
    }
    EXPECT_EQ(expected, 10000);
    EXPECT_EQ(chunks, (10000 + size - 1) / size);
  }
  // An empty result still has its columns.
  auto stmt = con.prepare("SELECT i, s FROM big WHERE i < 0");
  auto empty = stmt.execute_streaming().fetch_table(10);
  EXPECT_EQ(empty.column_names(), (std::vector<std::string>{"i", "s"}));
}



// A database file is handed on only with its write-ahead log merged into
// it. On a disk too full for the checkpoint the replacement fails with the
// cause (DuckDB's stack trace goes to the log, not into the message), the
// earlier file stays whole and no temporary file or log is left.
TEST(DuckDBPublish, ADatabaseIsReplacedOnlyWithItsLogMerged) {
  karvost::testing::SmallDisk disk(2 * 1024 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const auto target = disk / "library.ddb";
  auto write_rows = [](const std::filesystem::path& path, int n) {
    Connection con(Database::open(path));
    con.query(("CREATE TABLE t AS SELECT range AS i, repeat('x', 100) AS s FROM range(" + std::to_string(n) + ")")
                  .c_str());
  };
  auto rows_in = [](const std::filesystem::path& path) {
    Connection con(Database::open(path, {.read_only = true}));
    return con.query("SELECT COUNT(*) FROM t").scalar_int64();
  };
  replace_database_file(target, [&](const std::filesystem::path& tmp) { write_rows(tmp, 1000); });
  EXPECT_EQ(rows_in(target), 1000);
  EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"library.ddb"}));

  karvost::log::CaptureScope capture(karvost::log::Level::DEBUG, false);
  std::string message;
  try {
    replace_database_file(target, [&](const std::filesystem::path& tmp) {
      // The rows reach the log; then the disk fills, so that the checkpoint
      // that would merge them cannot be written.
      Connection con(Database::open(tmp));
      con.query("CREATE TABLE t AS SELECT range AS i, repeat('y', 100) AS s FROM range(2000)");
      disk.fill();
    });
  } catch (const karvost::OSError& e) {
    message = e.what();
  }
  EXPECT_TRUE(message.starts_with("Failed to write '" + target.string() + "'")) << message;
  EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
  EXPECT_EQ(message.find("Stack Trace"), std::string::npos) << message;
  EXPECT_TRUE(capture.contains(karvost::log::Level::ERROR, "Stack Trace"));
  std::filesystem::remove(disk / "filler");
  EXPECT_EQ(names_in(disk.path()), (std::set<std::string>{"library.ddb"}));
  EXPECT_EQ(rows_in(target), 1000);
}

}  // namespace
