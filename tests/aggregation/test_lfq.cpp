// Label-free quantification: the fragment matrices of several runs, the
// fragment quality filter, and the group quantities for one run, three runs
// and a fragment missing in one run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "aggregation/lfq.h"
#include "foundation/errors.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;
using foundation::Table;

struct Frag {
  std::uint32_t precursor;
  std::int32_t fragment;
  float intensity;
  float correlation;
};

Table fragment_table(const std::vector<Frag>& rows) {
  std::vector<std::uint32_t> p;
  std::vector<std::int32_t> f;
  std::vector<float> in, co;
  for (const auto& r : rows) {
    p.push_back(r.precursor);
    f.push_back(r.fragment);
    in.push_back(r.intensity);
    co.push_back(r.correlation);
  }
  Table t;
  t.add_column("precursor_index", std::move(p));
  t.add_column("fragment_id", std::move(f));
  t.add_column("intensity", std::move(in));
  t.add_column("correlation", std::move(co));
  return t;
}

struct Prec {
  std::uint32_t precursor;
  std::string pg;
  std::string sequence;
};

Table precursor_table(const std::vector<Prec>& rows) {
  std::vector<std::uint32_t> p;
  std::vector<std::string> pg, seq;
  for (const auto& r : rows) {
    p.push_back(r.precursor);
    pg.push_back(r.pg);
    seq.push_back(r.sequence);
  }
  Table t;
  t.add_column("precursor_index", std::move(p));
  t.add_column("pg", std::move(pg));
  t.add_column("modified_sequence", std::move(seq));
  return t;
}

// Runs fn on one thread (tests stay single-threaded unless they say so).
template <typename Fn>
auto on_threads(int n, Fn&& fn) {
  tbb::task_arena arena(n);
  return arena.execute(std::forward<Fn>(fn));
}

// The precursor matrix of the given runs, as the report builds it
// (min_nonan 3, N 50), without the run normalisation unless asked.
Table precursor_matrix(const std::vector<std::vector<Frag>>& runs, const std::vector<Prec>& precursors,
                       bool normalize = false) {
  std::vector<Table> frags;
  std::vector<std::string> names;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    frags.push_back(fragment_table(runs[r]));
    names.push_back(std::string(1, static_cast<char>('A' + r)));
  }
  return on_threads(1, [&] {
    const auto m = accumulate_frag_df(precursor_table(precursors), names, frags);
    return lfq(m.intensity, 50, 3, normalize, "precursor_index", "fragment_id");
  });
}

// The row of a group in a group table, -1 when absent.
std::int64_t row_of(const Table& t, std::uint32_t key) {
  const auto keys = t.values<std::uint32_t>("pg");
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<std::int64_t>(i);
  return -1;
}

double cell(const Table& t, const std::string& run, std::int64_t row) {
  return t.values<double>(run)[static_cast<std::size_t>(row)];
}

TEST(Lfq, AccumulateKeepsTheBestRowPerFragmentAndJoinsAllRuns) {
  const Table a = fragment_table({{1, 10, 100.f, 0.5f}, {1, 10, 200.f, 0.9f}, {1, 11, 50.f, 0.8f}, {99, 10, 7.f, 1.f}});
  const Table b = fragment_table({{2, 10, 30.f, 0.7f}, {1, 12, 40.f, 0.6f}});
  // Precursor 1's first row has no pg: the first present one is taken.
  Table precursors = precursor_table({{1, "", "AAA"}, {1, "P1", "AAA"}, {2, "P2", "CCC"}});
  precursors.add_column("pg", Column(ColumnData(std::vector<std::string>{"", "P1", "P2"}), {0, 1, 1}));

  const auto m = on_threads(1, [&] { return accumulate_frag_df(precursors, {"A", "B"}, {a, b}); });
  ASSERT_EQ(m.intensity.column_names(),
            (std::vector<std::string>{"precursor_index", "fragment_id", "A", "B", "pg", "modified_sequence"}));
  EXPECT_EQ(m.intensity.dtype("precursor_index"), foundation::DType::UInt32);
  const auto pidx = m.intensity.values<std::uint32_t>("precursor_index");
  const auto fid = m.intensity.values<std::int32_t>("fragment_id");
  EXPECT_EQ(std::vector<std::uint32_t>(pidx.begin(), pidx.end()), (std::vector<std::uint32_t>{1, 1, 1, 2}));
  EXPECT_EQ(std::vector<std::int32_t>(fid.begin(), fid.end()), (std::vector<std::int32_t>{10, 11, 12, 10}));
  const auto ia = m.intensity.values<float>("A");
  const auto ib = m.intensity.values<float>("B");
  const auto ca = m.correlation.values<float>("A");
  EXPECT_EQ(std::vector<float>(ia.begin(), ia.end()), (std::vector<float>{200, 50, 0, 0}));
  EXPECT_EQ(std::vector<float>(ib.begin(), ib.end()), (std::vector<float>{0, 0, 40, 30}));
  EXPECT_EQ(std::vector<float>(ca.begin(), ca.end()), (std::vector<float>{0.9f, 0.8f, 0, 0}));
  const auto pg = m.correlation.values<std::string>("pg");
  EXPECT_EQ(std::vector<std::string>(pg.begin(), pg.end()), (std::vector<std::string>{"P1", "P1", "P1", "P2"}));

  // One run alone: the same best rows, precursor 99 left out.
  const auto single = build_fragment_matrices(a, precursors, "A");
  ASSERT_EQ(single.intensity.column_names(), (std::vector<std::string>{"precursor_index", "fragment_id", "A"}));
  const auto sa = single.intensity.values<float>("A");
  EXPECT_EQ(std::vector<float>(sa.begin(), sa.end()), (std::vector<float>{200, 50}));

  try {
    accumulate_frag_df(precursors, {"A", "B", "C"}, {a, b});
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Length of raw_names and frag_dfs must be the same. Got 3 and 2");
  }
}

TEST(Lfq, FilterKeepsTopRankedOrWellCorrelatedFragments) {
  // Fragment 2 is seen in one of two runs with correlation 0.95: its mean
  // 0.475 is below 0.5, so only its rank can keep it.
  const Table a = fragment_table({{1, 1, 10.f, 0.9f}, {1, 2, 10.f, 0.95f}, {1, 3, 10.f, 0.3f}, {2, 1, 10.f, 0.2f}});
  const Table b = fragment_table({{1, 1, 10.f, 0.9f}, {1, 3, 10.f, 0.3f}, {2, 1, 10.f, 0.2f}});
  const auto m = on_threads(1, [&] {
    return accumulate_frag_df(precursor_table({{1, "P", "A"}, {2, "P", "B"}}), {"A", "B"}, {a, b});
  });
  struct Case {
    std::size_t top_n;
    std::vector<std::int32_t> kept;  // fragment ids of precursor 1
  };
  for (const Case& c : {Case{1, {1}}, Case{2, {1, 2}}, Case{3, {1, 2, 3}}}) {
    SCOPED_TRACE(c.top_n);
    const auto f = filter_frag_df(m.intensity, m.correlation, 0.5, c.top_n, "precursor_index");
    std::vector<std::int32_t> kept;
    const auto p = f.intensity.values<std::uint32_t>("precursor_index");
    const auto id = f.intensity.values<std::int32_t>("fragment_id");
    for (std::size_t i = 0; i < p.size(); ++i)
      if (p[i] == 1) kept.push_back(id[i]);
    EXPECT_EQ(kept, c.kept);
    // Precursor 2's only fragment is ranked first whatever its correlation.
    EXPECT_EQ(std::count(p.begin(), p.end(), 2u), 1);
    EXPECT_EQ(f.correlation.num_rows(), f.intensity.num_rows());
  }
  const auto f = filter_frag_df(m.intensity, m.correlation, 0.5, 3, "precursor_index");
  const auto total = f.correlation.values<double>("total");
  const auto rank = f.correlation.values<std::int64_t>("rank");
  EXPECT_NEAR(total[1], 0.475, 1e-6);
  EXPECT_EQ(rank[0], 1);
  EXPECT_EQ(rank[1], 2);
  EXPECT_EQ(rank[2], 3);
}

TEST(Lfq, SingleRunSumsTheIntensitiesOfQuantifiedPrecursors) {
  // One run: no profile alignment. Precursor 1 has three fragments and gets
  // their sum; precursor 2 has two (below min_nonan 3) and is absent.
  const std::vector<Frag> run{{1, 1, 10.f, 1.f}, {1, 2, 20.f, 1.f}, {1, 3, 40.f, 1.f}, {2, 1, 5.f, 1.f},
                              {2, 2, 6.f, 1.f}};
  for (bool normalize : {false, true}) {
    SCOPED_TRACE(normalize);
    const Table m = precursor_matrix({run}, {{1, "P", "X"}, {2, "P", "Y"}}, normalize);
    ASSERT_EQ(m.column_names(), (std::vector<std::string>{"pg", "A"}));
    EXPECT_EQ(m.dtype("pg"), foundation::DType::UInt32);
    ASSERT_EQ(m.num_rows(), 1u);
    EXPECT_NEAR(cell(m, "A", row_of(m, 1)), 70.0, 1e-9);
  }
}

TEST(Lfq, ThreeRunsQuantifyOnlyRunsWithEnoughFragments) {
  // Precursor 1: three fragments in A and B, two of them also in C, so C
  // (two values, min_nonan 3) gets 0. Precursor 2: fragments in A only,
  // each row set missing by the profile alignment: absent.
  const std::vector<std::vector<Frag>> runs = {
      {{1, 1, 100.f, 1.f}, {1, 2, 200.f, 1.f}, {1, 3, 400.f, 1.f}, {2, 1, 9.f, 1.f}, {2, 2, 9.f, 1.f}, {2, 3, 9.f, 1.f}},
      {{1, 1, 50.f, 1.f}, {1, 2, 100.f, 1.f}, {1, 3, 200.f, 1.f}},
      {{1, 1, 25.f, 1.f}, {1, 2, 50.f, 1.f}},
  };
  const Table m = precursor_matrix(runs, {{1, "P", "X"}, {2, "P", "Y"}});
  ASSERT_EQ(m.column_names(), (std::vector<std::string>{"pg", "A", "B", "C"}));
  ASSERT_EQ(m.num_rows(), 1u);
  const auto r = row_of(m, 1);
  ASSERT_GE(r, 0);
  EXPECT_NEAR(cell(m, "A", r) / cell(m, "B", r), 2.0, 1e-9);
  EXPECT_EQ(cell(m, "C", r), 0.0);
  // The profile adds up to every intensity of the kept fragments, C's too.
  EXPECT_NEAR(cell(m, "A", r) + cell(m, "B", r), 700.0 + 350.0 + 75.0, 1e-6);
}

TEST(Lfq, FragmentMissingInOneRunIsLeftOutOfTheMediansButCountsInTheSum) {
  // Three fragments in both runs at a ratio of 2; a fourth in run A only is
  // set missing by the alignment, so the ratio comes from the shared three.
  const std::vector<std::vector<Frag>> runs = {
      {{1, 1, 200.f, 1.f}, {1, 2, 60.f, 1.f}, {1, 3, 1000.f, 1.f}, {1, 4, 5000.f, 1.f}},
      {{1, 1, 100.f, 1.f}, {1, 2, 30.f, 1.f}, {1, 3, 500.f, 1.f}},
  };
  const Table m = precursor_matrix(runs, {{1, "P", "X"}});
  ASSERT_EQ(m.num_rows(), 1u);
  EXPECT_NEAR(cell(m, "A", 0) / cell(m, "B", 0), 2.0, 1e-9);
  EXPECT_NEAR(cell(m, "A", 0) + cell(m, "B", 0), 1260.0 + 630.0 + 5000.0, 1e-6);
}

TEST(Lfq, RunNormalisationRemovesARunWideFactor) {
  // Run B reads four times run A for every fragment: after normalisation
  // both runs of each precursor get the same value.
  std::vector<std::vector<Frag>> runs(2);
  for (std::uint32_t p = 1; p <= 3; ++p)
    for (std::int32_t f = 1; f <= 4; ++f) {
      const float v = static_cast<float>(100 * p + 37 * f * f);
      runs[0].push_back({p, f, v, 1.f});
      runs[1].push_back({p, f, 4.f * v, 1.f});
    }
  const Table raw = precursor_matrix(runs, {{1, "P", "X"}, {2, "P", "Y"}, {3, "P", "Z"}}, false);
  const Table norm = precursor_matrix(runs, {{1, "P", "X"}, {2, "P", "Y"}, {3, "P", "Z"}}, true);
  ASSERT_EQ(norm.num_rows(), 3u);
  for (std::int64_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(cell(raw, "B", r) / cell(raw, "A", r), 4.0, 1e-9);
    EXPECT_NEAR(cell(norm, "B", r) / cell(norm, "A", r), 1.0, 1e-9);
  }
}

TEST(Lfq, TextGroupsComeOutAscendingUnderTheKeyPg) {
  // Peptide-level grouping: two precursors of one modified sequence form one
  // group; the key column is pg and holds the sequence text.
  const std::vector<std::vector<Frag>> runs = {
      {{1, 1, 10.f, 1.f}, {1, 2, 10.f, 1.f}, {2, 1, 20.f, 1.f}, {3, 1, 5.f, 1.f}, {3, 2, 5.f, 1.f}, {3, 3, 5.f, 1.f}}};
  std::vector<Table> frags{fragment_table(runs[0])};
  const Table m = on_threads(1, [&] {
    const auto acc = accumulate_frag_df(precursor_table({{1, "P", "ZZZ"}, {2, "P", "ZZZ"}, {3, "P", "AAA"}}),
                                        {"A"}, frags);
    return lfq(acc.intensity, 50, 3, true, "modified_sequence", "fragment_id");
  });
  ASSERT_EQ(m.column_names(), (std::vector<std::string>{"pg", "A"}));
  const auto keys = m.values<std::string>("pg");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], "AAA");
  EXPECT_EQ(keys[1], "ZZZ");
  EXPECT_NEAR(m.values<double>("A")[1], 40.0, 1e-9);
}

TEST(Lfq, CutterKeepsTheHundredMostCompleteRows) {
  // 150 ion rows over 3 runs; rows i % 3 == 0 miss two runs, the others none
  // or one. The 100 kept are the 100 with the fewest missing, stable.
  RowMatrix ions(150, 3, 1.0);
  for (std::size_t i = 0; i < 150; ++i) {
    if (i % 3 == 0) ions(i, 0) = ions(i, 1) = kNaN;
    if (i % 3 == 1) ions(i, 2) = kNaN;
  }
  const ProtvalCutter cutter(ions, 100);
  EXPECT_TRUE(cutter.longer());
  const auto& rows = cutter.rows();
  ASSERT_EQ(rows.size(), 100u);
  for (std::size_t k = 0; k < 50; ++k) EXPECT_EQ(rows[k], 3 * k + 2);  // complete rows first
  for (std::size_t k = 0; k < 50; ++k) EXPECT_EQ(rows[50 + k], 3 * k + 1);
  EXPECT_EQ(cutter.get_dataframe().rows, 100u);

  const ProtvalCutter short_block(ions.take_rows(std::vector<std::size_t>{0, 1, 2}), 100);
  EXPECT_FALSE(short_block.longer());
  EXPECT_EQ(short_block.get_dataframe().rows, 3u);
}

TEST(Lfq, ResultDoesNotDependOnTheThreadCount) {
  std::vector<std::vector<Frag>> runs(4);
  for (std::uint32_t p = 0; p < 200; ++p)
    for (std::int32_t f = 0; f < 6; ++f)
      for (std::size_t r = 0; r < runs.size(); ++r)
        if ((p + f + r) % 7 != 0)
          runs[r].push_back({p, f, static_cast<float>(1000 + (p * 131 + f * 17 + r * 29) % 997), 1.f});
  std::vector<Prec> precs;
  for (std::uint32_t p = 0; p < 200; ++p) precs.push_back({p, "P" + std::to_string(p % 13), "S"});
  std::vector<Table> frags;
  for (const auto& r : runs) frags.push_back(fragment_table(r));
  auto run = [&] {
    const auto acc = accumulate_frag_df(precursor_table(precs), {"A", "B", "C", "D"}, frags);
    return lfq(acc.intensity, 50, 3, true, "precursor_index", "fragment_id");
  };
  const Table one = on_threads(1, run);
  const Table four = on_threads(4, run);
  EXPECT_GT(one.num_rows(), 150u);
  EXPECT_TRUE(one.equals(four));
}

TEST(Lfq, IonTableHoldsTheAlignedIons) {
  // Fragment 2 reads twice fragment 1 in both runs and is aligned onto it;
  // fragment 3 has one value and is set missing (0 in the ion table).
  Table t;
  t.add_column("pg", std::vector<std::string>{"P", "P", "P"});
  t.add_column("fragment_id", std::vector<std::int32_t>{1, 2, 3});
  t.add_column("A", std::vector<double>{100, 200, 0});
  t.add_column("B", std::vector<double>{50, 100, 400});
  const auto result = estimate_protein_intensities(make_lfq_table(t, "pg", "fragment_id"), 1, 50, true);
  ASSERT_TRUE(result.ions.has_value());
  const Table& ions = *result.ions;
  ASSERT_EQ(ions.column_names(), (std::vector<std::string>{"protein", "ion", "A", "B"}));
  const auto a = ions.values<double>("A");
  const auto b = ions.values<double>("B");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_NEAR(a[0], 100.0, 1e-9);
  EXPECT_NEAR(a[1], 100.0, 1e-9);
  EXPECT_NEAR(b[1], 50.0, 1e-9);
  EXPECT_EQ(a[2], 0.0);
  EXPECT_EQ(b[2], 0.0);
  // The group's profile still adds up to every intensity of the block.
  EXPECT_NEAR(result.groups.values<double>("A")[0] + result.groups.values<double>("B")[0], 850.0, 1e-9);
}

TEST(Lfq, EmptyInputGivesAnEmptyGroupTable) {
  const Table m = precursor_matrix({{}, {}}, {{1, "P", "X"}});
  EXPECT_EQ(m.num_rows(), 0u);
  EXPECT_EQ(m.column_names(), (std::vector<std::string>{"pg", "A", "B"}));
}

}  // namespace
}  // namespace karvost::aggregation
