#include "aggregation/normalization.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;

struct Row {
  std::string run;
  std::int64_t precursor;
  double rt, qval, raw;  // raw NaN = missing
};

Table rows_of(const std::vector<Row>& rows) {
  std::vector<std::string> run;
  std::vector<std::int64_t> precursor;
  std::vector<double> rt, qval, raw;
  std::vector<std::uint8_t> valid;
  for (const auto& r : rows) {
    run.push_back(r.run);
    precursor.push_back(r.precursor);
    rt.push_back(r.rt);
    qval.push_back(r.qval);
    raw.push_back(std::isnan(r.raw) ? 0.0 : r.raw);
    valid.push_back(std::isnan(r.raw) ? 0 : 1);
  }
  Table t;
  t.add_column("run", std::move(run));
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("rt", std::move(rt));
  t.add_column("qval", std::move(qval));
  t.add_column("ms2_raw_quantity", Column(ColumnData(std::move(raw)), std::move(valid)));
  return t;
}

double value_at(const Table& t, const std::string& column, std::size_t row) {
  const Column& c = t.column(column);
  return c.is_valid(row) ? c.values<double>()[row] : NAN;
}

// Runs whose confident rows sum to 100 and 300: total-signal factors 2 and
// 2/3; after them both runs hold 80 and 120, so the stable factor is 1 and
// every local ratio is v / (v + 1e-6).
TEST(Normalization, RunSums100And300) {
  const Table rows = rows_of({{"A", 1, 10, 0.001, 40}, {"A", 2, 20, 0.001, 60},
                              {"B", 1, 10, 0.001, 120}, {"B", 2, 20, 0.001, 180}});
  const Table f = compute_normalization_factors(rows);
  ASSERT_EQ(f.num_rows(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const bool a = f.values<std::string>("run")[i] == "A";
    EXPECT_DOUBLE_EQ(value_at(f, "total_signal_factor", i), a ? 2.0 : 2.0 / 3.0);
    EXPECT_DOUBLE_EQ(value_at(f, "stable_peptide_factor", i), 1.0);
    // Each run's window holds both ratios: their mean is the median.
    const double q1 = 80.0 / (80.0 + 1e-6), q2 = 120.0 / (120.0 + 1e-6);
    EXPECT_NEAR(value_at(f, "local_normalization_factor", i), 0.5 * (q1 + q2), 1e-9);
  }
  // Ordered by retention time.
  EXPECT_EQ(f.values<double>("rt")[0], 10.0);
  EXPECT_EQ(f.values<double>("rt")[3], 20.0);

  const Table out = normalize_precursor_quantities(rows);
  ASSERT_TRUE(out.has_column("ms2_quantity"));
  const double local = value_at(f, "local_normalization_factor", 0);
  const std::vector<double> want = {80, 120, 80, 120};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(value_at(out, "ms2_quantity", i), want[i] * local, 1e-9);
}

TEST(Normalization, SingleRunStaysWithinAHairOfTheRawValues) {
  const Table rows = rows_of({{"A", 1, 10, 0.0, 5}, {"A", 2, 20, 0.0, 50}, {"A", 3, 30, 0.0, 500}});
  const Table f = compute_normalization_factors(rows);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(value_at(f, "total_signal_factor", i), 1.0);
    EXPECT_FALSE(f.column("stable_peptide_factor").is_valid(i));  // no precursor has a variation
  }
  const Table out = normalize_precursor_quantities(rows);
  for (std::size_t i = 0; i < 3; ++i) {
    const double raw = rows.values<double>("ms2_raw_quantity")[i];
    EXPECT_NEAR(value_at(out, "ms2_quantity", i) / raw, 1.0, 1e-6);
  }
}

TEST(Normalization, StablePrecursorsEqualiseTheRuns) {
  // Equal sums (total factors 1). Coefficients of variation: precursors 1
  // and 2 about 0.067, precursor 3 about 0.031; n = max(1, floor(0.4 x 3))
  // = 1 stable precursor: 3, with run sums 70 and 67, mean 68.5.
  const Table rows = rows_of({{"A", 1, 10, 0, 10}, {"A", 2, 20, 0, 20}, {"A", 3, 30, 0, 70},
                              {"B", 1, 10, 0, 11}, {"B", 2, 20, 0, 22}, {"B", 3, 30, 0, 67}});
  const Table f = compute_normalization_factors(rows);
  for (std::size_t i = 0; i < f.num_rows(); ++i) {
    const bool a = f.values<std::string>("run")[i] == "A";
    EXPECT_DOUBLE_EQ(value_at(f, "total_signal_factor", i), 1.0);
    EXPECT_DOUBLE_EQ(value_at(f, "stable_peptide_factor", i), a ? 68.5 / 70 : 68.5 / 67);
  }
  // Doubling one run changes only its total factor (sums 100 and 200).
  const Table doubled = rows_of({{"A", 1, 10, 0, 10}, {"A", 2, 20, 0, 20}, {"A", 3, 30, 0, 70},
                                 {"B", 1, 10, 0, 22}, {"B", 2, 20, 0, 44}, {"B", 3, 30, 0, 134}});
  const Table g = compute_normalization_factors(doubled);
  for (std::size_t i = 0; i < g.num_rows(); ++i) {
    const bool a = g.values<std::string>("run")[i] == "A";
    EXPECT_DOUBLE_EQ(value_at(g, "total_signal_factor", i), a ? 1.5 : 0.75);
    EXPECT_NEAR(value_at(g, "stable_peptide_factor", i), a ? 68.5 / 70 : 68.5 / 67, 1e-12);
  }
}

TEST(Normalization, MissingAndUnconfidentInputs) {
  {
    // A raw value of 0 gives 0; a missing raw value stays missing; row
    // order is unchanged.
    const Table rows = rows_of({{"A", 1, 10, 0, 0}, {"A", 2, 20, 0, NAN}, {"A", 3, 30, 0, 7}, {"A", 4, 40, 0, 9}});
    const Table out = normalize_precursor_quantities(rows);
    EXPECT_EQ(value_at(out, "ms2_quantity", 0), 0.0);
    EXPECT_FALSE(out.column("ms2_quantity").is_valid(1));
    EXPECT_TRUE(out.column("precursor_index").equals(rows.column("precursor_index")));
  }
  {
    // No valid row: the output is all missing.
    log::CaptureScope captured;
    const Table out = normalize_precursor_quantities(rows_of({{"A", 1, 10, 0, NAN}}));
    EXPECT_EQ(out.column("ms2_quantity").null_count(), 1u);
    EXPECT_TRUE(captured.contains(log::Level::WARNING, "No valid precursors with non-NaN ms2_raw_quantity, skipping normalization"));
  }
  {
    // No confident row: empty factor table, outputs equal the raw values.
    log::CaptureScope captured;
    const Table rows = rows_of({{"A", 1, 10, 0.5, 3}, {"B", 1, 10, 0.5, 4}});
    EXPECT_EQ(compute_normalization_factors(rows).num_rows(), 0u);
    EXPECT_TRUE(captured.contains(log::Level::WARNING, "No precursors passed q-value filter (0.01). Skipping normalization."));
    const Table out = normalize_precursor_quantities(rows);
    EXPECT_EQ(value_at(out, "ms2_quantity", 0), 3.0);
    EXPECT_EQ(value_at(out, "ms2_quantity", 1), 4.0);
  }
  {
    // A run with one confident row: constant local factor 1.0.
    log::CaptureScope captured;
    const Table rows = rows_of({{"A", 1, 10, 0, 3}, {"A", 2, 20, 0, 5}, {"B", 1, 10, 0, 4}});
    const Table out = normalize_precursor_quantities(rows);
    EXPECT_TRUE(captured.contains(log::Level::WARNING, "Run B has fewer than 2 points for interpolation. Using constant factor of 1.0."));
    EXPECT_TRUE(out.column("ms2_quantity").is_valid(2));
  }
  try {
    normalize_precursor_quantities(rows_of({{"A", 1, 10, 0, 1}}).select({"run", "precursor_index", "ms2_raw_quantity"}));
    FAIL() << "expected a ValueError";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Missing required columns: {'rt', 'qval'}");
  }
}

TEST(Normalization, InterpolationPerRun) {
  Table factors;
  factors.add_column("run", std::vector<std::string>{"B", "A", "A", "A", "A"});
  factors.add_column("precursor_index", std::vector<std::int64_t>{1, 1, 2, 3, 4});
  factors.add_column("rt", std::vector<double>{5, 30, 10, 10, 20});  // A repeats rt 10
  factors.add_column("local_normalization_factor", std::vector<double>{2.0, 1.0, 1.5, 9.0, 2.0});
  const Table targets = rows_of({{"A", 1, 10, 0, 1}, {"C", 1, 10, 0, 1}, {"A", 2, 35, 0, 1},
                                 {"A", 3, 20, 0, 1}, {"B", 1, 99, 0, 1}});
  log::CaptureScope captured;
  const Table out = interpolate_normalization_factors(factors, targets);
  // Runs in name order (A then B); run C is not in the factor table and
  // leaves; the first of two rows at one rt wins (1.5, not 9.0); outside
  // the span the factor is missing; run B has a single point: 1.0.
  ASSERT_EQ(out.num_rows(), 4u);
  EXPECT_EQ(out.values<std::int64_t>("precursor_index")[0], 1);
  EXPECT_DOUBLE_EQ(value_at(out, "local_normalization_factor", 0), 1.5);
  EXPECT_FALSE(out.column("local_normalization_factor").is_valid(1));  // rt 35 > 30
  EXPECT_DOUBLE_EQ(value_at(out, "local_normalization_factor", 2), 2.0);
  EXPECT_DOUBLE_EQ(value_at(out, "local_normalization_factor", 3), 1.0);
  EXPECT_EQ(out.values<std::string>("run")[3], "B");
  EXPECT_TRUE(captured.contains(log::Level::WARNING, "Run B has fewer than 2 points"));

  // A run of the factor table without target rows is skipped with a warning.
  log::CaptureScope captured2;
  interpolate_normalization_factors(factors, targets.filter(std::vector<bool>{true, true, true, true, false}));
  EXPECT_TRUE(captured2.contains(log::Level::WARNING, "Run B not found in target dataframe. Skipping interpolation for this run."));

  // An empty factor table: every target row with factor 1.
  const Table none = interpolate_normalization_factors(factors.slice(0, 0), targets);
  ASSERT_EQ(none.num_rows(), targets.num_rows());
  for (std::size_t i = 0; i < none.num_rows(); ++i) EXPECT_EQ(value_at(none, "local_normalization_factor", i), 1.0);
}

TEST(CenteredRollingMedian, MatchesDirectMediansOfTheCentredWindow) {
  foundation::Rng rng(3);
  for (std::int64_t w : {1, 2, 3, 4, 5, 8, 4096}) {
    std::vector<double> v(37);
    for (auto& x : v) x = rng.uniform() < 0.15 ? NAN : std::floor(rng.uniform(0, 10));  // ties and gaps
    const auto got = centered_rolling_median(v, w);
    const auto after = static_cast<std::size_t>((w - 1) / 2), before = static_cast<std::size_t>(w - 1) - after;
    for (std::size_t i = 0; i < v.size(); ++i) {
      std::vector<double> window;
      for (std::size_t j = i > before ? i - before : 0; j <= std::min(v.size() - 1, i + after); ++j)
        if (!std::isnan(v[j])) window.push_back(v[j]);
      std::sort(window.begin(), window.end());
      const std::size_t m = window.size() / 2;
      const double want = window.empty() ? NAN : window.size() % 2 ? window[m] : 0.5 * (window[m - 1] + window[m]);
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << "w " << w << " i " << i;
      } else {
        EXPECT_EQ(got[i], want) << "w " << w << " i " << i;
      }
    }
  }
  // Window 4: two rows before, one after.
  EXPECT_EQ(centered_rolling_median(std::vector<double>{1, 2, 100, 3, 4}, 4),
            (std::vector<double>{1.5, 2, 2.5, 3.5, 4}));  // last: 100, 3, 4
  EXPECT_THROW(centered_rolling_median(std::vector<double>{1}, 0), ValueError);
}

TEST(AkimaInterpolator, EdgeCases) {
  {
    // Two points: the straight line; no extrapolation on either side.
    const std::vector<double> x = {1, 3}, y = {2, 6};
    AkimaInterpolator f(x, y);
    EXPECT_DOUBLE_EQ(f(1), 2);
    EXPECT_DOUBLE_EQ(f(2.5), 5);
    EXPECT_DOUBLE_EQ(f(3), 6);
    EXPECT_TRUE(std::isnan(f(0.999)));
    EXPECT_TRUE(std::isnan(f(3.001)));
    EXPECT_TRUE(std::isnan(f(NAN)));
  }
  {
    // Values from Akima's formulas by hand: x 0..3, y 0, 0, 1, 1. Secants
    // 0, 1, 0, continued -2, -1 | -1, -2; slopes at the points -0.5, 0.5,
    // 0.5, -0.5. On [0, 1]: y = -0.5 t + 0.5 t^2; on [1, 2]: y = 0.5 t +
    // 1.5 t^2 - t^3.
    const std::vector<double> x = {0, 1, 2, 3}, y = {0, 0, 1, 1};
    AkimaInterpolator f(x, y);
    EXPECT_DOUBLE_EQ(f(0.5), -0.125);
    EXPECT_DOUBLE_EQ(f(1.25), 0.203125);
    EXPECT_DOUBLE_EQ(f(1.5), 0.5);
    EXPECT_DOUBLE_EQ(f(2.5), 1.125);  // mirror image of f(0.5)
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_DOUBLE_EQ(f(x[i]), y[i]);  // through every point
  }
  {
    // A flat stretch stays flat and a step does not overshoot.
    const std::vector<double> x = {0, 1, 2, 3, 4, 5}, y = {0, 0, 0, 1, 1, 1};
    AkimaInterpolator f(x, y);
    for (int k = 0; k <= 100; ++k) {
      const double t = k / 20.0;
      const double v = f(t);
      if (t <= 2) {
        EXPECT_EQ(v, 0.0) << t;
      }
      if (t >= 3) {
        EXPECT_NEAR(v, 1.0, 1e-15) << t;
      }
      EXPECT_GE(v, 0.0) << t;
      EXPECT_LE(v, 1.0 + 1e-15) << t;
    }
  }
  {
    // Uneven spacing: straight-line data stays on the line.
    const std::vector<double> x = {0, 0.5, 3, 3.2, 10}, y = {1, 2, 7, 7.4, 21};
    AkimaInterpolator f(x, y);
    for (double t : {0.1, 1.0, 3.1, 6.0, 9.99}) EXPECT_NEAR(f(t), 1 + 2 * t, 1e-12) << t;
  }
  struct Bad {
    std::vector<double> x, y;
  };
  for (const Bad& bad : std::vector<Bad>{{{1}, {1}}, {{1, 2}, {1}}, {{1, 1}, {1, 2}}, {{2, 1}, {1, 2}}, {{1, 2}, {1, NAN}}}) {
    EXPECT_THROW(AkimaInterpolator(bad.x, bad.y), ValueError);
  }
}

}  // namespace
}  // namespace karvost::aggregation
