// The pairwise-shift normaliser: the distance statistics, the merge order and
// anchor chains, exclusion of unconnected rows, the quadratic/linear split
// and the run normaliser of an LFQ table.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <tbb/task_arena.h>

#include "aggregation/sample_normalization.h"
#include "foundation/errors.h"

namespace karvost::aggregation {
namespace {

constexpr double NaN = kNaN;

TEST(SampleNormalization, DistanceStatisticsSkipMissingValues) {
  const std::vector<double> a{1.0, 5.0, NaN, 4.0, 10.0};
  const std::vector<double> b{0.0, 1.0, 3.0, NaN, 4.0};
  // Differences where both are present: 1, 4, 6.
  EXPECT_DOUBLE_EQ(calculate_distance("median", a, b), 4.0);
  // Population variance of 1, 4, 6 (mean 11/3): 38/9.
  EXPECT_DOUBLE_EQ(calculate_distance("variance", a, b), 38.0 / 9.0);
  EXPECT_DOUBLE_EQ(calculate_distance("overlap", a, b), 3.0);
  // An even count takes the mean of the two middle values.
  EXPECT_DOUBLE_EQ(calculate_distance("median", std::vector<double>{1, 2, 3, 4}, std::vector<double>{0, 0, 0, 0}),
                   2.5);
  // No common observation.
  EXPECT_EQ(calculate_distance("median", std::vector<double>{1, NaN}, std::vector<double>{NaN, 2}), kInf);
  try {
    calculate_distance("mean", a, b);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "distance metric mean not implemented");
  }
}

TEST(SampleNormalization, DistanceMatrixHoldsOnlyTheUpperTriangle) {
  const auto rows = RowMatrix::from_rows({{0, 1, 2}, {1, 2, 3}, {NaN, NaN, NaN}});
  const RowMatrix d = create_distance_matrix(rows, "median");
  EXPECT_DOUBLE_EQ(d(0, 1), -1.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j <= i; ++j) EXPECT_EQ(d(i, j), kInf) << i << "," << j;
  EXPECT_EQ(d(0, 2), kInf);
  EXPECT_EQ(d(1, 2), kInf);
}

// The merge cases as one table: rows in, total shifts out, and the rows as
// the caller sees them afterwards (rows with fewer than two values become
// missing in the caller's matrix).
struct NormfactCase {
  const char* name;
  std::vector<std::vector<double>> rows;
  std::map<std::size_t, double> shifts;
  std::vector<std::size_t> set_missing;  // rows entirely missing afterwards
};

const std::vector<double> kBase{0.0, 1.0, 2.0, 3.0, 5.0};
std::vector<double> plus(std::vector<double> row, double s) {
  for (double& x : row) x += s;
  return row;
}
std::vector<double> plus(std::vector<double> row, const std::vector<double>& d) {
  for (std::size_t c = 0; c < row.size(); ++c) row[c] += d[c];
  return row;
}
const std::vector<double> kWobble{10.0, 10.5, 10.0, 10.5, 10.0};

const std::vector<NormfactCase> kNormfactCases = {
    // Equal counts make the lower row the anchor; the other moves by the
    // median difference towards it.
    {"two_rows_offset_by_one", {kBase, plus(kBase, 1.0)}, {{1, -1.0}}, {}},
    // Rows 0/1 and 2/3 merge first (zero variance, row-major order), then
    // row 2 (count 2) is shifted onto row 0 (count 2) by -10: row 3, anchored
    // on row 2, carries that shift too.
    {"anchor_chain_adds_later_shift",
     {kBase, plus(kBase, -1.0), plus(kBase, kWobble), plus(plus(kBase, kWobble), 2.0)},
     {{1, 1.0}, {2, -10.0}, {3, -12.0}},
     {}},
    // All variances are 0: (0, 1) merges first, then (0, 2); had (1, 2) gone
    // first, row 0 would have been shifted instead.
    {"equal_variances_merge_in_row_major_order",
     {kBase, plus(kBase, 1.0), plus(kBase, 3.0)},
     {{1, -1.0}, {2, -3.0}},
     {}},
    // Row 2 shares no observation with the component of rows 0 and 1.
    {"unconnected_row_is_excluded",
     {{1, 2, 3, NaN, NaN}, {2, 3, 4, NaN, NaN}, {NaN, NaN, NaN, 7, 8}},
     {{1, -1.0}},
     {}},
    // A row with a single value is set missing and takes no part.
    {"single_value_row_is_set_missing", {kBase, plus(kBase, 2.0), {NaN, NaN, 4.0, NaN, NaN}}, {{1, -2.0}}, {2}},
    {"one_row", {kBase}, {}, {}},
    {"no_rows", {}, {}, {}},
};

TEST(SampleNormalization, NormfactEdgeCases) {
  for (const auto& c : kNormfactCases) {
    SCOPED_TRACE(c.name);
    RowMatrix rows = RowMatrix::from_rows(c.rows);
    const auto shifts = get_normfacts(rows);
    ASSERT_EQ(shifts.size(), c.shifts.size());
    for (const auto& [row, shift] : c.shifts) {
      ASSERT_TRUE(shifts.count(row)) << "row " << row;
      EXPECT_NEAR(shifts.at(row), shift, 1e-12) << "row " << row;
    }
    for (std::size_t r = 0; r < rows.rows; ++r) {
      const bool missing = std::find(c.set_missing.begin(), c.set_missing.end(), r) != c.set_missing.end();
      EXPECT_EQ(rows.present_in_row(r) == 0, missing || c.rows[r].empty()) << "row " << r;
    }
  }
}

TEST(SampleNormalization, CompleteColumnsAreUsedOnlyWhenEnough) {
  struct Case {
    std::size_t complete, total;
    bool subset;
  };
  // 1000 complete columns out of 1,000,001 is a fraction just below 0.001.
  for (const Case c : {Case{999, 2000, false}, Case{1000, 2000, true}, Case{1000, 1'000'001, false},
                       Case{1001, 1'000'001, true}}) {
    SCOPED_TRACE(std::to_string(c.complete) + " of " + std::to_string(c.total));
    tbb::task_arena one_thread(1);
    const RowMatrix used = one_thread.execute([&] {
      RowMatrix m(2, c.total, 1.0);
      for (std::size_t col = c.complete; col < c.total; ++col) m(1, col) = NaN;
      return drop_nas_if_possible(m);
    });
    EXPECT_EQ(used.cols, c.subset ? c.complete : c.total);
  }
}

TEST(SampleNormalization, ShiftToReferenceUsesTheMedianDifference) {
  const std::vector<double> reference{1.0, 2.0, 3.0, 4.0};
  const auto rows = RowMatrix::from_rows({{0.0, 1.0, NaN, 13.0}, {NaN, NaN, NaN, NaN}, {5.0, NaN, NaN, NaN}});
  const RowMatrix out = shift_samples_to_reference(rows, reference);
  // Row 0: differences 1, 1, -9 -> median 1.
  EXPECT_DOUBLE_EQ(out(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(out(0, 3), 14.0);
  EXPECT_TRUE(std::isnan(out(0, 2)));
  // Row 1 has no column in common: stays missing. Row 2 moves onto 1.0.
  EXPECT_EQ(out.present_in_row(1), 0u);
  EXPECT_DOUBLE_EQ(out(2, 0), 1.0);
  // Over a subset of columns only: row 0 over column 3 alone moves by -9.
  const RowMatrix sub = shift_samples_to_reference(rows, reference, std::vector<std::size_t>{3});
  EXPECT_DOUBLE_EQ(sub(0, 0), -9.0);
  EXPECT_EQ(sub.present_in_row(2), 0u);
}

// 60 ion rows over 4 runs with N = 50: the 50 complete rows are aligned
// pairwise, the 10 with a missing run are moved onto the median of those;
// one of them has a single value and is moved too, not set missing.
TEST(SampleNormalization, ProfileNormaliserSplitsQuadraticAndLinearRows) {
  const std::vector<double> profile{20.0, 21.0, 19.5, 22.0};
  std::vector<std::vector<double>> rows;
  for (int i = 0; i < 60; ++i) {
    std::vector<double> row = plus(profile, 0.37 * i - 5.0);
    if (i % 6 == 1) row[i % 4] = NaN;     // ten rows with one missing run
    if (i == 55) row = {NaN, NaN, 30.0, NaN};  // and one with a single value
    rows.push_back(row);
  }
  const PeptideProfileNormalizer norm(RowMatrix::from_rows(rows), 50);
  const RowMatrix& out = norm.df();
  ASSERT_EQ(norm.quadratic_subset_rows().size(), 50u);
  ASSERT_EQ(norm.linear_subset_rows().size(), 10u);
  for (std::size_t r : norm.quadratic_subset_rows()) EXPECT_EQ(RowMatrix::from_rows(rows).present_in_row(r), 4u);
  // Every row now lies on one common profile: the reference.
  const auto& ref = norm.merged_reference_sample();
  for (std::size_t c = 0; c < 4; ++c) EXPECT_NEAR(ref[c] - ref[0], profile[c] - profile[0], 1e-9);
  for (std::size_t r = 0; r < out.rows; ++r)
    for (std::size_t c = 0; c < 4; ++c)
      if (!std::isnan(rows[r][c])) {
        EXPECT_NEAR(out(r, c), ref[c], 1e-9) << r << "," << c;
      }
  EXPECT_NEAR(out(55, 2), ref[2], 1e-9);
}

TEST(SampleNormalization, ProfileNormaliserSetsSingleValueRowsMissingWhenPairwise) {
  const auto rows = RowMatrix::from_rows({{10, 11, 12}, {12, 13, 14}, {NaN, 9, NaN}});
  const PeptideProfileNormalizer norm(rows, 50);
  EXPECT_EQ(norm.df().present_in_row(2), 0u);
  EXPECT_DOUBLE_EQ(norm.df()(1, 0), 10.0);
}

TEST(SampleNormalization, RunNormaliserAlignsRunsOfAnIonTable) {
  // Ion rows, run columns: run 1 reads 2x run 0, run 2 reads 1/4 of run 0
  // (log2 offsets +1 and -2), one ion missing in run 2.
  std::vector<std::vector<double>> ions;
  for (int i = 0; i < 8; ++i) {
    const double base = 15.0 + 0.8 * i;
    ions.push_back({base, base + 1.0, i == 3 ? NaN : base - 2.0});
  }
  const SelectiveProteinNormalizer norm(RowMatrix::from_rows(ions), 50);
  const RowMatrix& out = norm.df();
  ASSERT_EQ(out.rows, 8u);
  ASSERT_EQ(out.cols, 3u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(out(i, 0), ions[i][0], 1e-12);  // the anchor run stays
    EXPECT_NEAR(out(i, 1), ions[i][0], 1e-12);
    if (i != 3) {
      EXPECT_NEAR(out(i, 2), ions[i][0], 1e-12);
    }
  }
  EXPECT_TRUE(std::isnan(out(3, 2)));
}

TEST(SampleNormalization, RunNormaliserWithManyRunsShiftsTheRestOntoTheReference) {
  // 60 runs (rows after transposing) > N = 50: the 50 most complete runs are
  // aligned pairwise, the others moved onto the median of those.
  std::vector<std::vector<double>> ions(20, std::vector<double>(60));
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t r = 0; r < 60; ++r) ions[i][r] = 12.0 + 0.5 * i + 0.1 * static_cast<double>(r);
  for (std::size_t r = 50; r < 60; ++r) ions[r - 50][r] = NaN;  // ten runs miss one ion
  const SelectiveProteinNormalizer norm(RowMatrix::from_rows(ions), 50);
  ASSERT_EQ(norm.linear_subset_rows().size(), 10u);
  for (std::size_t r : norm.linear_subset_rows()) EXPECT_GE(r, 50u);
  const RowMatrix& out = norm.df();
  for (std::size_t i = 0; i < 20; ++i)
    for (std::size_t r = 1; r < 60; ++r)
      if (!std::isnan(ions[i][r])) {
        EXPECT_NEAR(out(i, r), out(i, 0), 1e-9) << i << "," << r;
      }
}

TEST(SampleNormalization, ProteinSelectionChoosesTheShiftColumns) {
  // Group "P1;P2" says run 1 is 1 higher; group "P3" says it is 3 higher.
  // Selecting P2 takes the shift from P1;P2 alone, but shifts every ion.
  const auto ions = RowMatrix::from_rows({{10, 11}, {12, 13}, {14, 17}, {16, 19}});
  const std::vector<std::string> groups{"P1;P2", "P1;P2", "P3", "P3"};
  const auto file = std::filesystem::temp_directory_path() / "lfq_selected_proteins.tsv";
  {
    std::ofstream out(file);
    out << "P2\tanything\nP9\n";
  }
  const SelectiveProteinNormalizer norm(ions, 50, file, groups);
  std::filesystem::remove(file);
  ASSERT_TRUE(norm.selected_columns().has_value());
  EXPECT_EQ(*norm.selected_columns(), (std::vector<std::size_t>{0, 1}));
  EXPECT_DOUBLE_EQ(norm.df()(0, 1), 10.0);
  EXPECT_DOUBLE_EQ(norm.df()(2, 1), 16.0);
  EXPECT_THROW(SelectiveProteinNormalizer(ions, 50, file, groups), FileNotFoundError);
}

}  // namespace
}  // namespace karvost::aggregation
