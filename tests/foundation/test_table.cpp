/*
 * Checks the in-memory column table through its public calls: building columns, picking and
 * sorting rows, concatenating, joining, grouping, and text stored as a dictionary with codes.
 * Small tables come with results worked out by hand, which fix the order of the output rows as
 * well as their values. The large sort and the large join are instead compared with a plain
 * single-threaded computation over seeded random data, while the table's own work runs in a task
 * arena of four threads. Many cases trace rows by an id or row column that travels with them, so a
 * wrong order shows up as a wrong list of numbers.
 */
#include "foundation/table.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "foundation/errors.h"
#include "foundation/table_union.h"

namespace karvost::foundation {
namespace {

// NaN is unequal to itself, so == cannot confirm it. The tests ask std::isnan, or use equals(),
// which accepts NaN against NaN in the same cell.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Copies the column into a vector so that gtest can compare it with ==. values() throws TypeError
// for another element type, so each use also checks that the column is int64. Validity flags are
// not looked at here.
std::vector<std::int64_t> int_col(const Table& t, const std::string& name) {
  const auto v = t.values<std::int64_t>(name);
  return {v.begin(), v.end()};
}

// Six rows with a purpose in each column: group and score hold ties that show whether an operation
// is stable, the score of id 4 is NaN and counts as missing, and items brings lists of different
// lengths. Expected values in several tests depend on these exact rows.
Table people() {
  Table t;
  t.add_column("id", std::vector<std::int64_t>{1, 2, 3, 4, 5, 6});
  t.add_column("group", std::vector<std::string>{"b", "a", "b", "a", "c", "a"});
  t.add_column("score", std::vector<double>{2.0, 1.0, 2.0, kNaN, 0.5, 1.0});
  t.add_column("flag", std::vector<bool>{true, false, true, true, false, false});
  ListData<std::int32_t> l;
  // Row i holds i % 3 copies of i, which gives [], [1], [2, 2], [], [4], [5, 5]. Empty lists stand
  // at the start and in the middle, and a value tells which row its list came from.
  for (int i = 0; i < 6; ++i) {
    std::vector<std::int32_t> row(static_cast<std::size_t>(i % 3), i);
    l.push_back(row);
  }
  t.add_column("items", std::move(l));
  return t;
}

TEST(Table, ConstructionErrorsAreClear) {
  Table t;
  t.add_column("a", std::vector<std::int64_t>{1, 2, 3});
  // Column a has fixed the table at three rows, so a second column with one value is refused.
  EXPECT_THROW(t.add_column("b", std::vector<double>{1.0}), ValueError);
  // Replacing the only column may change the length.
  t.add_column("a", std::vector<std::int64_t>{1});
  EXPECT_EQ(t.num_rows(), 1u);
  try {
    (void)t.column("missing");
    // Reached only when column() did not throw. Without it the test would pass silently in that
    // case.
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Column not found: missing");
  }
  // Reading with the wrong element type is an error, not a conversion: a holds int64, neither
  // double nor lists.
  EXPECT_THROW((void)t.values<double>("a"), TypeError);
  EXPECT_THROW((void)t.list<std::int64_t>("a"), TypeError);

  ListData<float> bad;
  // The offsets claim two values for the single row while only one is stored. The constructor must
  // refuse this, or reading the list would run past the end of values.
  bad.offsets = {0, 2};
  bad.values = {1.0f};
  EXPECT_THROW(Column{ColumnData(bad)}, ValueError);
  // Two values need two validity flags; a flag vector of another length is refused.
  EXPECT_THROW(Column(ColumnData(std::vector<float>{1, 2}), {1}), ValueError);
}

TEST(Table, TakeFilterSliceKeepEveryColumnType) {
  const Table t = people();
  // -1 asks for a missing row, it does not count from the end. The result holds input rows 5 and
  // 0, then a missing row, then row 2.
  const std::vector<std::int64_t> rows{5, 0, -1, 2};
  const Table taken = t.take(rows);
  EXPECT_EQ(taken.num_rows(), 4u);
  EXPECT_EQ(taken.column("group").cell_text(0), "a");
  EXPECT_EQ(taken.column("items").cell_text(0), "[5, 5]");
  EXPECT_EQ(taken.column("items").cell_text(1), "[]");
  EXPECT_EQ(taken.column("items").cell_text(3), "[2, 2]");
  // The missing row has to be missing in every column, lists and bools included. Row 3 shows that
  // the cells after it stay valid.
  for (const auto& name : taken.column_names()) {
    EXPECT_FALSE(taken.column(name).is_valid(2)) << name;
    EXPECT_TRUE(taken.column(name).is_valid(3)) << name;
  }
  // In a double column the value stored under the cleared flag is NaN, so code that reads values()
  // directly still sees the gap.
  EXPECT_TRUE(std::isnan(taken.values<double>("score")[2]));
  // With six rows the accepted numbers are -1 to 5: 6 is one past the last row and -2 is one below
  // the missing marker.
  EXPECT_THROW(t.take(std::vector<std::int64_t>{6}), IndexError);
  EXPECT_THROW(t.take(std::vector<std::int64_t>{-2}), IndexError);

  const Table f = t.filter(std::vector<bool>{false, true, false, true, true, false});
  EXPECT_EQ(int_col(f, "id"), (std::vector<std::int64_t>{2, 4, 5}));
  // The kept rows 1, 3 and 4 hold [1], [] and [4]. Their lengths 1, 0, 1 give offsets that start
  // again from zero: 0, 1, 1, 2.
  EXPECT_EQ(f.list<std::int32_t>("items").offsets, (std::vector<std::int64_t>{0, 1, 1, 2}));
  EXPECT_THROW(t.filter(std::vector<bool>{true}), ValueError);

  // The second argument is an end, not a length. An end of 100 is cut to the six rows, and an end
  // before the start gives no rows; read as a length, slice(5, 2) would still return row 5.
  EXPECT_TRUE(t.slice(4, 100).equals(t.take(std::vector<std::int64_t>{4, 5})));
  EXPECT_EQ(t.slice(5, 2).num_rows(), 0u);

  const Table s = t.select({"score", "id"});
  EXPECT_EQ(s.column_names(), (std::vector<std::string>{"score", "id"}));
  EXPECT_EQ(s.column_ptr("id"), t.column_ptr("id"));  // shared, not copied
}

// One sort of people(), with the id column expected afterwards.
struct SortCase {
  const char* name;
  std::vector<SortKey> keys;
  std::vector<std::int64_t> expected_ids;
};

TEST(Table, SortIsStableMultiKeyAndPutsMissingLast) {
  const Table t = people();
  // A descending key reverses the order of the values but not of the ties: group b gives ids 1, 3
  // both ways. In the two-key case group a holds ids 2, 4, 6 with scores 1, NaN, 1, so the
  // descending score gives 2, 6, 4: NaN goes last within its group, whatever the direction.
  const std::vector<SortCase> cases = {
      {"text ascending, ties in table order", {{"group", true}}, {2, 4, 6, 1, 3, 5}},
      {"text descending, ties in table order", {{"group", false}}, {5, 1, 3, 2, 4, 6}},
      {"NaN last ascending", {{"score", true}}, {5, 2, 6, 1, 3, 4}},
      {"NaN last descending", {{"score", false}}, {1, 3, 2, 6, 5, 4}},
      {"two keys", {{"group", true}, {"score", false}}, {2, 6, 4, 1, 3, 5}},
      {"bool then id descending", {{"flag", true}, {"id", false}}, {6, 5, 2, 4, 3, 1}},
      {"no keys keeps order", {}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(int_col(t.sort(c.keys), "id"), c.expected_ids) << c.name;
  // Lists have no sort order, so a list column is refused as a key.
  EXPECT_THROW(t.sort({{"items", true}}), TypeError);
  // Rows already in order: the columns are shared, not copied.
  EXPECT_EQ(t.sort({{"id", true}}).column_ptr("group"), t.column_ptr("group"));
  // Here the rows do move, so the result needs columns of its own.
  EXPECT_NE(t.sort({{"id", false}}).column_ptr("group"), t.column_ptr("group"));
}

TEST(Table, NullsSortLastInBothDirections) {
  Table t;
  // Rows 1 and 3 are missing but store 0. If the sort looked at the stored values and not the
  // flags, they would come first in ascending order; expected is last in both directions, and in
  // table order between themselves.
  t.add_column("k", Column(ColumnData(std::vector<std::int32_t>{3, 0, 1, 0, 2}), {1, 0, 1, 0, 1}));
  t.add_column("row", std::vector<std::int64_t>{0, 1, 2, 3, 4});
  EXPECT_EQ(int_col(t.sort({{"k", true}}), "row"), (std::vector<std::int64_t>{2, 4, 0, 1, 3}));
  EXPECT_EQ(int_col(t.sort({{"k", false}}), "row"), (std::vector<std::int64_t>{0, 4, 2, 1, 3}));
}

// 50 values of a and 100 of b make 5000 possible key pairs, so about 60 of the 300000 rows share
// each pair. With that many ties, a parallel merge that loses stability cannot go unnoticed.
TEST(Table, LargeParallelSortMatchesStableSort) {
  const std::size_t n = 300000;
  std::mt19937_64 gen(7);
  std::vector<std::int32_t> a(n);
  std::vector<double> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<std::int32_t>(gen() % 50) - 25;
    b[i] = static_cast<double>(gen() % 100) / 4.0 - 12.5;  // includes -0.0 and 0.0 ties
    // About half of the zeros get a minus sign. -0.0 and 0.0 compare equal and must stay in table
    // order, which fails for a sort that orders doubles by their bits.
    if (b[i] == 0.0 && gen() % 2) b[i] = -0.0;
  }
  Table t;
  t.add_column("a", a);
  t.add_column("b", b);
  std::vector<std::int64_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0);
  // The reference sorts row numbers, a descending and then b ascending. Swapping the comparison
  // for a, not reversing the result, is what keeps tied rows in table order.
  std::stable_sort(expected.begin(), expected.end(), [&](std::int64_t x, std::int64_t y) {
    if (a[x] != a[y]) return a[x] > a[y];
    return b[x] < b[y];
  });
  // The arena offers four slots, so up to four threads can take part in the sort.
  tbb::task_arena arena(4);
  arena.execute([&] { EXPECT_EQ(t.sort_indices({{"a", false}, {"b", true}}), expected); });
}

TEST(Table, ConcatChecksColumnsAndJoinsLists) {
  const Table t = people();
  // The table without columns adds nothing and does not count as a column mismatch. The cut falls
  // between two list rows, so the offsets of the later piece have to be shifted by the number of
  // values before it.
  const Table both = Table::concat({t.slice(0, 2), Table(), t.slice(2, 6)});
  EXPECT_TRUE(both.equals(t));
  EXPECT_THROW(Table::concat({t, t.select({"id"})}), ValueError);
  // Replacing id in the copy leaves t with its int64 column. int32 against int64 is refused here,
  // whereas concat_tables, tested further down, widens float to double.
  Table other = t;
  other.add_column("id", std::vector<std::int32_t>{1, 2, 3, 4, 5, 6});
  EXPECT_THROW(Table::concat({t, other}), TypeError);
  EXPECT_EQ(Table::concat({}).num_rows(), 0u);
}

Table keyed(std::vector<std::int64_t> keys, std::vector<std::string> values) {
  Table t;
  t.add_column("key", std::move(keys));
  t.add_column("value", std::move(values));
  return t;
}

// One join kind and the output it should give, one entry per output row. The text "null" in
// right_values stands for a left row that found no match.
struct JoinCase {
  const char* name;
  JoinKind how;
  std::vector<std::int64_t> keys;
  std::vector<std::string> left_values;
  std::vector<std::string> right_values;
};

TEST(Table, JoinsKeepLeftOrderAndRightMatchOrder) {
  // Both sides repeat keys. Left row l0 has key 3 and matches r1 and r4, in right table order; l1
  // and l3 both have key 1 and each match r0 and r2. Right key 7 has no left row and appears in
  // neither join.
  const Table left = keyed({3, 1, 2, 1, 9}, {"l0", "l1", "l2", "l3", "l4"});
  const Table right = keyed({1, 3, 1, 7, 3}, {"r0", "r1", "r2", "r3", "r4"});
  const std::vector<JoinCase> cases = {
      {"inner",
       JoinKind::Inner,
       {3, 3, 1, 1, 1, 1},
       {"l0", "l0", "l1", "l1", "l3", "l3"},
       {"r1", "r4", "r0", "r2", "r0", "r2"}},
      {"left keeps unmatched rows",
       JoinKind::Left,
       {3, 3, 1, 1, 2, 1, 1, 9},
       {"l0", "l0", "l1", "l1", "l2", "l3", "l3", "l4"},
       {"r1", "r4", "r0", "r2", "null", "r0", "r2", "null"}},
  };
  for (const auto& c : cases) {
    const Table j = join(left, right, {"key"}, {c.how});
    // The key appears once, without a suffix. value exists on both sides, so the left one becomes
    // value_x and the right one value_y.
    ASSERT_EQ(j.column_names(), (std::vector<std::string>{"key", "value_x", "value_y"})) << c.name;
    EXPECT_EQ(int_col(j, "key"), c.keys) << c.name;
    std::vector<std::string> lv, rv;
    for (std::size_t i = 0; i < j.num_rows(); ++i) {
      lv.push_back(j.column("value_x").cell_text(i));
      rv.push_back(j.column("value_y").cell_text(i));
    }
    EXPECT_EQ(lv, c.left_values) << c.name;
    EXPECT_EQ(rv, c.right_values) << c.name;
  }
}

TEST(Table, JoinMissingKeysNeverMatchAndWidthsMix) {
  Table left;
  // The missing keys store 0 on both sides, and column b holds 0 next to them. Comparing stored
  // values without the flags would therefore pair left row 1 with right row 0.
  left.add_column("a", Column(ColumnData(std::vector<std::int32_t>{1, 0, 2}), {1, 0, 1}));
  left.add_column("b", std::vector<std::int64_t>{10, 0, 20});
  Table right;
  right.add_column("ra", Column(ColumnData(std::vector<std::uint32_t>{0, 2, 1}), {0, 1, 1}));
  right.add_column("rb", std::vector<std::uint32_t>{0, 20, 11});
  right.add_column("x", std::vector<float>{1.f, 2.f, 3.f});
  // Only (2, 20) is on both sides: (1, 10) meets (1, 11) and differs in the second key. The key
  // columns mix int32 with uint32 and int64 with uint32, so they must be compared by number and
  // not by type or width.
  const Table inner = join(left, right, {"a", "b"}, {"ra", "rb"});
  ASSERT_EQ(inner.num_rows(), 1u);
  // The keys keep their left names; ra and rb are not repeated in the output.
  EXPECT_EQ(inner.column_names(), (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(inner.values<float>("x")[0], 2.f);
  const Table l = join(left, right, {"a", "b"}, {"ra", "rb"}, {JoinKind::Left});
  ASSERT_EQ(l.num_rows(), 3u);
  // The left join keeps all three rows. The row with the missing key and the row (1, 10) have no
  // partner, hence two missing cells in x.
  EXPECT_EQ(l.column("x").null_count(), 2u);
  EXPECT_FALSE(l.column("a").is_valid(1));
  // An integer key cannot be joined to a float key, and both sides must name the same number of
  // keys.
  EXPECT_THROW(join(left, right.select({"x"}), {"a"}, {"x"}), TypeError);
  EXPECT_THROW(join(left, right, {"a"}, {"ra", "rb"}), ValueError);
}

TEST(Table, LargePartitionedJoinMatchesAMapOfRightRows) {
  const std::size_t n = 200000;
  std::mt19937_64 gen(11);
  std::vector<std::int64_t> lk(n), rk(n / 2);
  for (auto& k : lk) k = static_cast<std::int64_t>(gen() % 150000) - 1000;
  for (auto& k : rk) k = static_cast<std::int64_t>(gen() % 150000) - 1000;
  std::vector<std::int64_t> rrow(rk.size());
  std::iota(rrow.begin(), rrow.end(), 0);
  // The reference result: for each key the right rows that hold it, in ascending order because
  // they are added in that order. A left key without an entry gives a single -1.
  std::map<std::int64_t, std::vector<std::int64_t>> by_key;
  for (std::size_t i = 0; i < rk.size(); ++i) by_key[rk[i]].push_back(static_cast<std::int64_t>(i));
  std::vector<std::int64_t> expected_rows;
  for (auto k : lk) {
    auto it = by_key.find(k);
    if (it == by_key.end())
      expected_rows.push_back(-1);
    else
      expected_rows.insert(expected_rows.end(), it->second.begin(), it->second.end());
  }
  // The same key once as one column and once split over two columns.
  auto split = [](const std::vector<std::int64_t>& keys, Table& t) {
    // Division truncates toward zero, so -1 becomes (0, -1) and 1 becomes (0, 1). As hi * 1000 +
    // lo gives the key back, two rows agree on the pair exactly when they agree on k, and both
    // runs must give the same rows.
    std::vector<std::int32_t> hi(keys.size());
    std::vector<std::int64_t> lo(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      hi[i] = static_cast<std::int32_t>(keys[i] / 1000);
      lo[i] = keys[i] % 1000;
    }
    t.add_column("hi", std::move(hi));
    t.add_column("lo", std::move(lo));
  };
  Table left, right;
  left.add_column("k", lk);
  right.add_column("k", rk);
  right.add_column("row", rrow);
  split(lk, left);
  split(rk, right);
  tbb::task_arena arena(4);
  for (const auto& keys : {std::vector<std::string>{"k"}, std::vector<std::string>{"hi", "lo"}}) {
    arena.execute([&] {
      const Table j = join(left, right, keys, {JoinKind::Left});
      // A failed ASSERT returns from the lambda only, so the other key list is still tried. The
      // size check comes first because the loop indexes expected_rows by output row.
      ASSERT_EQ(j.num_rows(), expected_rows.size()) << keys.size() << " keys";
      const auto rows = j.values<std::int64_t>("row");
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::int64_t got = j.column("row").is_valid(i) ? rows[i] : -1;
        ASSERT_EQ(got, expected_rows[i]) << keys.size() << " keys, output row " << i;
      }
    });
  }
}

TEST(Table, GroupByAggregatesSkipMissingValues) {
  const Table t = people();
  // Count skips the NaN of group a and gives 2, while Size counts rows and gives 3. An empty
  // output name falls back to a default, "size" for Agg::Size. Summing the bool column counts its
  // true cells as int64.
  const Table g = group_by(t, {"group"},
                           {{"score", Agg::Sum, "sum"},
                            {"score", Agg::Mean, "mean"},
                            {"score", Agg::Count, "count"},
                            {"", Agg::Size, ""},
                            {"id", Agg::Min, "min_id"},
                            {"score", Agg::Max, "max"},
                            {"items", Agg::First, "first_items"},
                            {"id", Agg::Last, "last_id"},
                            {"flag", Agg::Sum, "flags"}});
  // Groups a: ids 2, 4, 6 (scores 1, NaN, 1); b: 1, 3; c: 5.
  EXPECT_EQ(g.column("group").cell_text(0), "a");
  EXPECT_EQ(g.column("group").cell_text(2), "c");
  const auto sum = g.values<double>("sum");
  EXPECT_EQ(std::vector<double>(sum.begin(), sum.end()), (std::vector<double>{2.0, 4.0, 0.5}));
  // The mean divides by the values present: (1 + 1) / 2 = 1. Dividing by the three rows of the
  // group would give 0.67.
  EXPECT_DOUBLE_EQ(g.values<double>("mean")[0], 1.0);
  EXPECT_EQ(int_col(g, "count"), (std::vector<std::int64_t>{2, 2, 1}));
  EXPECT_EQ(int_col(g, "size"), (std::vector<std::int64_t>{3, 2, 1}));
  EXPECT_EQ(int_col(g, "min_id"), (std::vector<std::int64_t>{2, 1, 5}));
  EXPECT_EQ(g.column("max").cell_text(0), "1");
  // First takes the list of id 1, the first row of group b, and that list is empty but not
  // missing.
  EXPECT_EQ(g.column("first_items").cell_text(1), "[]");
  EXPECT_EQ(int_col(g, "last_id"), (std::vector<std::int64_t>{6, 3, 5}));
  EXPECT_EQ(int_col(g, "flags"), (std::vector<std::int64_t>{1, 2, 0}));
  // Text cannot be summed, and a list column cannot be a group key.
  EXPECT_THROW(group_by(t, {"group"}, {{"group", Agg::Sum, "x"}}), TypeError);
  EXPECT_THROW(group_by(t, {"items"}, {}), TypeError);
}

TEST(Table, GroupingOrderAndMissingKeys) {
  Table t;
  t.add_column("k", Column(ColumnData(std::vector<double>{5, kNaN, 2, 5, 0, 2}), {1, 1, 1, 1, 0, 1}));
  t.add_column("v", std::vector<std::int64_t>{1, 2, 3, 4, 5, 6});
  // Keys in order are 2 and 5. rows lists the members group by group, and offsets cut it: group 0
  // is rows 2 and 5, group 1 is rows 0 and 3. Row 1 (NaN) and row 4 (missing) belong to no group,
  // so they get -1 and are left out of rows.
  const Grouping sorted = group_rows(t, {"k"}, true);
  EXPECT_EQ(sorted.rows, (std::vector<std::int64_t>{2, 5, 0, 3}));
  EXPECT_EQ(sorted.offsets, (std::vector<std::int64_t>{0, 2, 4}));
  EXPECT_EQ(sorted.group_of_row, (std::vector<std::int64_t>{1, -1, 0, 1, -1, 0}));
  // Unsorted, the groups are numbered as they first appear, so key 5 becomes group 0 and key 2
  // group 1.
  const Grouping appearance = group_rows(t, {"k"}, false);
  EXPECT_EQ(appearance.rows, (std::vector<std::int64_t>{0, 3, 2, 5}));
  EXPECT_EQ(appearance.group_of_row, (std::vector<std::int64_t>{0, -1, 1, 0, -1, 1}));
  const Table g = group_by(t, {"k"}, {{"v", Agg::Sum, ""}}, false);
  // Key 5 sums v over rows 0 and 3, 1 + 4 = 5; key 2 gives 3 + 6 = 9. The empty output name keeps
  // the column name v.
  EXPECT_EQ(int_col(g, "v"), (std::vector<std::int64_t>{5, 9}));
}


// A text key with repeats and a missing value, plainly and dictionary-
// encoded; the dictionary lists a text twice and one that no row uses, as
// concatenation and take can leave it.
Table keyed(bool dictionary) {
  const std::vector<std::string> keys{"b", "a", "b", "", "c", "a", "b"};
  const std::vector<std::uint8_t> valid{1, 1, 1, 0, 1, 1, 1};
  Table t;
  t.add_column("id", std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7});
  if (dictionary) {
    DictText d;
    d.dictionary = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"zz", "b", "a", "c", "b", ""});
    // The codes spell b, a, b, "", c, a, b, the same as keys. Codes 1 and 4 both mean b, and b's
    // code 1 is lower than a's code 2, so comparing codes in place of texts would split b and sort
    // it before a. The missing row still needs a code within the dictionary.
    d.codes = {1, 2, 4, 5, 3, 2, 1};
    t.add_column("k", Column(ColumnData(std::move(d)), valid));
  } else {
    t.add_column("k", Column(ColumnData(keys), valid));
  }
  t.add_column("x", std::vector<double>{0.5, 2.0, 1.5, 3.0, kNaN, 1.0, 2.5});
  t.add_column("g", std::vector<std::int32_t>{1, 2, 1, 2, 1, 2, 2});
  return t;
}

TEST(Table, DictionaryTextGivesThePlainColumnsResults) {
  Table right;
  right.add_column("g", std::vector<std::int32_t>{2, 1});
  right.add_column("label", Column(std::vector<std::string>{"two", "one"}).dictionary_encoded());
  Table other;  // a second table with its own dictionary
  other.add_column("id", std::vector<std::int64_t>{8, 9});
  other.add_column("k", Column(std::vector<std::string>{"d", "a"}).dictionary_encoded());
  other.add_column("x", std::vector<double>{4.0, 5.0});
  other.add_column("g", std::vector<std::int32_t>{1, 1});
  // Each operation runs once on the plain table and once on the dictionary one, and both results
  // have to be equal. A new table operation that touches text columns can be covered by adding an
  // entry.
  const std::vector<std::pair<const char*, std::function<Table(const Table&)>>> operations = {
      {"sort ascending", [](const Table& t) { return t.sort({{"k", true}}); }},
      {"sort descending", [](const Table& t) { return t.sort({{"k", false}}); }},
      {"sort by two keys", [](const Table& t) { return t.sort({{"k", true}, {"x", false}}); }},
      {"filter", [](const Table& t) { return t.filter(std::vector<bool>{true, false, true, true, false, true, false}); }},
      {"take with a missing row", [](const Table& t) { return t.take(std::vector<std::int64_t>{6, -1, 0, 3}); }},
      {"slice", [](const Table& t) { return t.slice(2, 5); }},
      {"group by the text",
       [](const Table& t) {
         return group_by(t, {"k"}, {{"x", Agg::Sum, ""}, {"id", Agg::First, ""}, {"", Agg::Size, "n"}});
       }},
      {"group by the text in order of appearance",
       [](const Table& t) { return group_by(t, {"k", "g"}, {{"x", Agg::Max, ""}}, false); }},
      {"aggregate the text",
       [](const Table& t) {
         return group_by(t, {"g"}, {{"k", Agg::First, "first"}, {"k", Agg::Last, "last"}, {"k", Agg::Min, "min"},
                                    {"k", Agg::Max, "max"}, {"k", Agg::Count, "count"}});
       }},
      {"join carrying the text", [&](const Table& t) { return join(t, right, {"g"}, {.how = JoinKind::Left}); }},
      {"join onto the text", [&](const Table& t) { return join(right, t, {"g"}); }},
      {"concat with another dictionary", [&](const Table& t) { return Table::concat({t, other, t}); }},
      {"concat with a plain column", [&](const Table& t) {
         Table plain = other;
         plain.add_column("k", plain.column("k").decoded());
         return Table::concat({plain, t});
       }},
  };
  const Table plain = keyed(false);
  const Table dict = keyed(true);
  for (const auto& [name, op] : operations) {
    const Table a = op(plain);
    const Table b = op(dict);
    EXPECT_TRUE(a.equals(b)) << name << "\nplain:\n" << a.to_string() << "dictionary:\n" << b.to_string();
    // Equal content alone would also hold if the text had been expanded, so the encoding is
    // checked separately. The aggregation by g has no column k in its output and skips this.
    if (b.has_column("k")) EXPECT_TRUE(b.column("k").is_dictionary()) << name << ": the text was expanded";
  }
  const auto groups = group_rows(dict, {"k"});
  EXPECT_EQ(groups.group_of_row, group_rows(plain, {"k"}).group_of_row);
  EXPECT_EQ(groups.group_count(), 3u);  // a, b, c: the twice-listed b is one group
}

TEST(Table, DictionaryColumnsCheckTheirCodesAndSayHowToReadThem) {
  DictText bad;
  bad.dictionary = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a"});
  // The dictionary has one entry, so 0 is the only code allowed and 1 is out of range.
  bad.codes = {0, 1};
  EXPECT_THROW(Column(ColumnData(bad)), ValueError);
  const Column c = Column(std::vector<std::string>{"x", "y", "x"}).dictionary_encoded();
  EXPECT_EQ(c.dtype(), DType::Text);
  EXPECT_EQ(c.dict().dictionary->size(), 2u);
  EXPECT_EQ(c.text_at(2), "x");
  EXPECT_EQ(c.cell_text(1), "y");
  try {
    (void)c.values<std::string>();
    // The error has to name text_at(), since a caller who asks for plain strings gets no other
    // hint how to read the column.
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_NE(std::string(e.what()).find("text_at()"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(c.decoded().is_dictionary());
  // equals() compares the texts, not the way they are stored.
  EXPECT_TRUE(c.decoded().equals(c));
  EXPECT_THROW((void)Column(std::vector<double>{1.0}).text_at(0), TypeError);
}

TEST(TableUnion, RenamesApplyAtOnceAndConcatWidensTypes) {
  Table t;
  t.add_column("rt", std::vector<float>{1});
  t.add_column("rt_observed", std::vector<float>{2});
  // The old name rt is given up and taken again in the same call, so the renames cannot be applied
  // one by one in just any order. The value 2.0 shows that the new rt is the former rt_observed.
  const Table r = rename_columns(t, {{"rt", "empirical_rt"}, {"rt_observed", "rt"}});
  EXPECT_EQ(r.column_names(), (std::vector<std::string>{"empirical_rt", "rt"}));
  EXPECT_EQ(r.values<float>("rt")[0], 2.0f);
  // Here rt is not renamed away, so the result would have two columns of that name.
  EXPECT_THROW(rename_columns(t, {{"rt_observed", "rt"}}), ValueError);

  Table a, b;
  a.add_column("x", std::vector<std::int32_t>{1});
  a.add_column("y", std::vector<float>{0.5f});
  b.add_column("y", std::vector<double>{1.5});
  b.add_column("z", std::vector<std::string>{"s"});
  // The columns are the union in order of first appearance. float and double meet as Float64, and
  // the rows of a table that lacks a column are missing there. Text and double have no common type
  // and are refused.
  const Table c = concat_tables({a, b});
  EXPECT_EQ(c.column_names(), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(c.dtype("y"), DType::Float64);
  EXPECT_FALSE(c.column("x").is_valid(1));
  EXPECT_FALSE(c.column("z").is_valid(0));
  Table d;
  d.add_column("z", std::vector<double>{1});
  EXPECT_THROW(concat_tables({b, d}), TypeError);
  // Released column by column, the same table.
  EXPECT_TRUE(concat_tables_releasing({a, b}).equals(c));
}

}  // namespace
}  // namespace karvost::foundation
