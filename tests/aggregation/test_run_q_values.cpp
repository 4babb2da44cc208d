#include "aggregation/run_q_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "foundation/random.h"
#include "foundation/table_union.h"
#include "peptide_search/q_values.h"

namespace karvost::aggregation {
namespace {

using foundation::Table;

struct Row {
  std::int64_t precursor;
  double proba;
  int decoy;
  std::int32_t channel = 0;
};

Table table_of(const std::vector<Row>& rows) {
  std::vector<std::int64_t> precursor;
  std::vector<float> proba;
  std::vector<double> decoy;
  std::vector<std::int32_t> channel;
  for (const auto& r : rows) {
    precursor.push_back(r.precursor);
    proba.push_back(static_cast<float>(r.proba));
    decoy.push_back(r.decoy);
    channel.push_back(r.channel);
  }
  Table t;
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("proba", std::move(proba));
  t.add_column("decoy", std::move(decoy));
  t.add_column("channel", std::move(channel));
  return t;
}

std::size_t targets_of(const Table& t) {
  const auto decoy = foundation::column_as_double(t.column("decoy"));
  return static_cast<std::size_t>(std::count(decoy.begin(), decoy.end(), 0.0));
}

// Batch A of a large library: 80 present targets, its one well-scored decoy
// after the 50th; batch B: 120 present targets and only poor decoys. Alone,
// A's q-values pass 50 of its targets (the 30 after the decoy stay at
// 1 / 80); over the run the decoy is 1 of 200.
std::vector<Row> batch_a() {
  std::vector<Row> rows;
  for (int i = 0; i < 50; ++i) rows.push_back({i, 0.001 * (i + 1), 0});
  rows.push_back({1000, 0.0505, 1});
  for (int i = 0; i < 30; ++i) rows.push_back({50 + i, 0.051 + 0.001 * i, 0});
  return rows;
}
std::vector<Row> batch_b() {
  std::vector<Row> rows;
  for (int i = 0; i < 120; ++i) rows.push_back({2000 + i, 0.0004 * (i + 1), 0});
  for (int i = 0; i < 10; ++i) rows.push_back({3000 + i, 0.9, 1});  // tied: one step of 10
  return rows;
}

// Each batch's classifier puts its probabilities on a scale of its own:
// here batch 1's decoys all score below batch 0's present targets. Alone,
// each batch passes its 80 present targets (its decoys and absent targets
// come after them); over the run, a threshold common to both would keep
// batch 0's targets only with all of batch 1's decoys. Counted by the
// decoys of their own batch above them, both batches pass their present
// targets, and the absent ones stay out.
TEST(RunQValues, BatchesOnDifferentProbabilityScalesPassTheirPresentTargets) {
  std::vector<Row> run;
  const std::int64_t second = kBatchPrecursorStride;
  for (int i = 0; i < 80; ++i) {
    run.push_back({i, 0.01 + 0.003 * i, 0});
    run.push_back({second + i, 1e-5 + 1e-6 * i, 0});
  }
  for (int i = 0; i < 200; ++i) {
    run.push_back({1000 + i, 0.5 + 0.0025 * i, 1});
    run.push_back({2000 + i, 0.5 + 0.0025 * i + 0.001, 0});
    run.push_back({second + 1000 + i, 2e-4 + 4e-5 * i, 1});
    run.push_back({second + 2000 + i, 2e-4 + 4e-5 * i + 1e-5, 0});
  }
  std::vector<Row> first, other;
  for (const auto& r : run) (batch_of_precursor(r.precursor) == 0 ? first : other).push_back(r);
  EXPECT_EQ(targets_of(keep_passing_rows(table_of(first), 0.01, false)), 80u);
  EXPECT_EQ(targets_of(keep_passing_rows(table_of(other), 0.01, false)), 80u);
  const Table kept = keep_passing_rows(table_of(run), 0.01, false);
  EXPECT_EQ(targets_of(kept), 160u);
  const auto precursor = foundation::column_as_int64(kept.column("precursor_index"));
  const auto decoy = foundation::column_as_double(kept.column("decoy"));
  for (std::size_t i = 0; i < precursor.size(); ++i)
    if (decoy[i] == 0.0) EXPECT_LT(precursor[i] % kBatchPrecursorStride, 1000) << precursor[i];
}

TEST(RunQValues, ARunsBatchesPassByQValuesOverAllOfThem) {
  EXPECT_EQ(targets_of(keep_passing_rows(table_of(batch_a()), 0.01, false)), 50u);

  std::vector<Row> run = batch_a();
  for (const auto& r : batch_b()) run.push_back(r);
  const Table all = table_of(run);
  const Table kept = keep_passing_rows(all, 0.01, false);
  EXPECT_EQ(targets_of(kept), 200u);
  ASSERT_EQ(kept.num_rows(), 201u);  // and the decoy, at 1 of 170
  // The q-values are those of one computation over the run's rows, in the
  // rows' order.
  const auto proba = foundation::column_as_double(all.column("proba"));
  std::vector<std::uint8_t> decoy(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) decoy[i] = static_cast<std::uint8_t>(run[i].decoy);
  const auto q = peptide_search::calculate_q_values(std::span<const double>(proba), decoy);
  const auto kept_q = kept.values<double>("qval");
  const auto kept_precursor = kept.values<std::int64_t>("precursor_index");
  std::size_t k = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (q[i] > 0.01) continue;
    ASSERT_LT(k, kept.num_rows());
    EXPECT_EQ(kept_precursor[k], run[i].precursor);
    EXPECT_DOUBLE_EQ(kept_q[k], q[i]);
    ++k;
  }
  EXPECT_EQ(k, kept.num_rows());
}

// A sparse library's run over two batches, with planted truth: each batch
// holds 85 present targets and as many absent targets as decoys, scored
// alike (batch 1 on a scale of its own), kept to their batch's q-value
// kBatchRowsQ as the searches keep them.
struct SparseRun {
  std::vector<Row> rows;
  static constexpr int kPresent = 85, kAbsent = 3000;
  static bool present(std::int64_t precursor) { return precursor % kBatchPrecursorStride < 1000; }
  static bool absent(std::int64_t precursor) {
    const auto index = precursor % kBatchPrecursorStride;
    return index >= 1000 && index < 10000;
  }

  // `outlier`: batch 0's best decoy scores among its present targets.
  SparseRun(foundation::Rng& rng, double present_mean, bool outlier = false) {
    for (std::int64_t b = 0; b < 2; ++b) {
      std::vector<double> proba;
      std::vector<std::uint8_t> decoy;
      std::vector<std::int64_t> precursor;
      auto add = [&](std::int64_t index, double score, bool is_decoy) {
        const double p = 1.0 / (1.0 + std::exp(score));
        proba.push_back(b == 0 ? p : p * p);
        decoy.push_back(is_decoy ? 1 : 0);
        precursor.push_back(b * kBatchPrecursorStride + index);
      };
      for (int i = 0; i < kPresent; ++i) add(i, rng.normal(present_mean, 1.0), false);
      for (int i = 0; i < kAbsent; ++i) add(1000 + i, rng.normal(), false);
      for (int i = 0; i < kAbsent; ++i) add(10000 + i, rng.normal(), true);
      if (outlier && b == 0) add(20000, present_mean, true);
      const auto q = peptide_search::calculate_q_values(std::span<const double>(proba), decoy);
      for (std::size_t i = 0; i < q.size(); ++i)
        if (q[i] <= kBatchRowsQ) rows.push_back({precursor[i], proba[i], decoy[i]});
    }
  }
};

struct Found {
  int present = 0, absent = 0;
};
Found found_in(const Table& kept) {
  Found f;
  const auto precursor = foundation::column_as_int64(kept.column("precursor_index"));
  for (const auto p : precursor) {
    f.present += SparseRun::present(p);
    f.absent += SparseRun::absent(p);
  }
  return f;
}

// Above a batch's best decoy the counts are 0, and a cut at the first
// decoy of each batch would keep whatever lies above it: one decoy that
// happens to score among a batch's present targets would cut off those
// below it. Read off the tail of the batch's best decoys, the cut passes
// them and the FDR holds, over many such runs.
TEST(RunQValues, ASparseRunsCutDoesNotFallWhereOneDecoyLies) {
  constexpr int kRuns = 200;
  foundation::Rng rng(11);
  double present_total = 0.0, present_with_outlier = 0.0, false_total = 0.0, reported_total = 0.0;
  for (int r = 0; r < kRuns; ++r) {
    for (const bool outlier : {false, true}) {
      const SparseRun run(rng, 5.5, outlier);
      const Found f = found_in(keep_passing_rows(table_of(run.rows), 0.01, false));
      (outlier ? present_with_outlier : present_total) += f.present;
      false_total += f.absent;
      reported_total += f.present + f.absent;
    }
  }
  const double all_present = 2.0 * SparseRun::kPresent * kRuns;
  EXPECT_GE(present_total / all_present, 0.96);
  EXPECT_GE(present_with_outlier / all_present, 0.85);  // a cut at the first decoy: 74%
  EXPECT_LE(false_total / reported_total, 0.0125);
}

// The rows of one search, kept to its q-value kBatchRowsQ as the search
// tasks keep them, give back the search's own passing rows and q-values.
TEST(RunQValues, OneSearchKeepsItsOwnQValues) {
  foundation::Rng rng(7);
  std::vector<double> proba;
  std::vector<std::uint8_t> decoy;
  for (int i = 0; i < 3000; ++i) {
    const bool is_decoy = rng.uniform() < 0.3;
    // Present targets low, absent targets and decoys alike; a few ties.
    const double p = !is_decoy && rng.uniform() < 0.4 ? 0.003 * rng.uniform() : rng.uniform();
    proba.push_back(i % 97 == 0 ? 0.5 : static_cast<double>(static_cast<float>(p)));
    decoy.push_back(is_decoy ? 1 : 0);
  }
  const auto q = peptide_search::calculate_q_values(std::span<const double>(proba), decoy);
  std::vector<Row> rows;
  std::vector<double> expected_q;
  for (std::size_t i = 0; i < proba.size(); ++i) {
    if (q[i] > kBatchRowsQ) continue;
    rows.push_back({static_cast<std::int64_t>(i), proba[i], decoy[i]});
    if (q[i] <= 0.01) expected_q.push_back(q[i]);
  }
  ASSERT_GT(expected_q.size(), 100u);
  ASSERT_GT(rows.size(), expected_q.size());
  const Table kept = keep_passing_rows(table_of(rows), 0.01, false);
  const auto kept_q = kept.values<double>("qval");
  ASSERT_EQ(kept_q.size(), expected_q.size());
  for (std::size_t i = 0; i < expected_q.size(); ++i) EXPECT_DOUBLE_EQ(kept_q[i], expected_q[i]) << i;
}

// Channel-wise, a channel's decoys count only against its own targets.
TEST(RunQValues, ChannelWiseQValuesStayWithinTheirChannel) {
  std::vector<Row> rows;
  for (int i = 0; i < 60; ++i) rows.push_back({i, 0.001 * (i + 1), 0, 0});
  rows.push_back({100, 0.0005, 1, 1});  // channel 1's decoy before all of channel 0
  for (int i = 0; i < 60; ++i) rows.push_back({200 + i, 0.001 * (i + 1), 0, 1});
  const Table wise = keep_passing_rows(table_of(rows), 0.01, true);
  const auto channel = foundation::column_as_int64(wise.column("channel"));
  EXPECT_EQ(std::count(channel.begin(), channel.end(), 0), 60);
  EXPECT_EQ(std::count(channel.begin(), channel.end(), 1), 0);  // 1 decoy of 60 targets: 1.7%
  // Over both channels the decoy is 1 of 120 targets: every row passes.
  EXPECT_EQ(keep_passing_rows(table_of(rows), 0.01, false).num_rows(), 121u);
}

// A peptide and its missed-cleavage neighbour in different batches: they
// elute together in one window and share their fragments, and only the
// better of them stays; within a batch (where the search competed
// already), in another window or a few seconds apart, nobody leaves.
TEST(RunQValues, RowsOfDifferentBatchesCompeteForTheirFragments) {
  struct Candidate {
    std::int64_t batch, index, window;
    double rt, qval, score;
    std::vector<float> fragments;
  };
  const std::vector<float> shared = {300.1f, 401.2f, 502.3f, 603.4f};
  const std::vector<float> other = {310.5f, 420.5f, 530.5f, 640.5f};
  const std::vector<Candidate> candidates = {
      {0, 1, 4, 600.0, 0.0, 140.0, shared},   // the present peptide
      {1, 1, 4, 600.5, 0.0, 85.0, shared},    // its neighbour of batch 1: leaves
      {0, 2, 4, 601.0, 0.004, 60.0, shared},  // batch 0 itself: the search decided
      {1, 3, 5, 600.0, 0.0, 50.0, shared},    // another window
      {1, 4, 4, 610.0, 0.0, 50.0, shared},    // ten seconds later
      {1, 5, 4, 600.0, 0.0, 200.0, other},    // other fragments
      {2, 6, 4, 600.2, 0.008, 300.0, shared}, // a worse q-value loses to any score
  };
  std::vector<std::int64_t> precursor, window, fragment_precursor;
  std::vector<double> rt, qval, score;
  std::vector<float> fragment_mz;
  for (const auto& c : candidates) {
    precursor.push_back(c.batch * kBatchPrecursorStride + c.index);
    window.push_back(c.window);
    rt.push_back(c.rt);
    qval.push_back(c.qval);
    score.push_back(c.score);
    for (float mz : c.fragments) {
      fragment_precursor.push_back(precursor.back());
      fragment_mz.push_back(mz);
    }
  }
  Table rows, fragments;
  rows.add_column("precursor_index", precursor);
  rows.add_column("window_index", window);
  rows.add_column("rt_observed", rt);
  rows.add_column("qval", qval);
  rows.add_column("score", score);
  fragments.add_column("precursor_index", fragment_precursor);
  fragments.add_column("mz_observed", fragment_mz);

  const Table survivors = compete_across_batches(rows, fragments);
  const auto kept = survivors.values<std::int64_t>("precursor_index");
  const std::set<std::int64_t> left(kept.begin(), kept.end());
  EXPECT_EQ(left, (std::set<std::int64_t>{precursor[0], precursor[2], precursor[3], precursor[4], precursor[5]}));

  // One batch: the search's own competition stands.
  Table one = rows.slice(0, 1);
  one = foundation::concat_tables({one, rows.slice(2, 3)});
  EXPECT_EQ(compete_across_batches(one, fragments).num_rows(), 2u);
  // Without the window (the searches did not compete): nothing to do.
  Table no_window = rows;
  no_window.drop_column("window_index");
  EXPECT_EQ(compete_across_batches(no_window, fragments).num_rows(), rows.num_rows());
}

TEST(RunQValues, RowsWithoutProbabilitiesAreRefused) {
  Table t;
  t.add_column("decoy", std::vector<double>{0.0});
  EXPECT_THROW(keep_passing_rows(t, 0.01, false), KeyError);
  EXPECT_EQ(keep_passing_rows(Table(), 0.01, false).num_rows(), 0u);
}

// The sources: a selection gets only its columns, with the run's q-values
// taken from columns it did not ask for; the fragments keep the rows of the
// passing precursors.
TEST(RunQValues, SourcesGiveTheRunsPassingPrecursorsAndTheirFragments) {
  std::vector<Table> batches = {table_of(batch_a()), table_of(batch_b())};
  for (auto& t : batches) t.add_column("qval", std::vector<double>(t.num_rows(), 0.0));
  Table run = foundation::concat_tables(batches);
  run.add_column("modified_sequence", std::vector<std::string>(run.num_rows(), "PEPTIDE"));
  const std::vector<Table> runs = {run};
  const std::vector<Table> no_fragments = {Table()};
  const RunTableSource passing =
      passing_precursor_source(tables_source(runs), tables_source(no_fragments), {0.01, false, true});
  const Table selected =
      passing.load_selected(0, [](const std::string& name) { return name == "modified_sequence" || name == "qval"; });
  EXPECT_EQ(selected.column_names(), (std::vector<std::string>{"qval", "modified_sequence"}));
  EXPECT_EQ(selected.num_rows(), 201u);
  EXPECT_EQ(passing.load(0).num_rows(), 201u);

  Table fragments;
  fragments.add_column("precursor_index", std::vector<std::uint32_t>{0, 0, 79, 3000, 3009, 2119});
  fragments.add_column("fragment_id", std::vector<std::int64_t>{1, 2, 3, 4, 5, 6});
  const std::vector<Table> fragment_runs = {fragments};
  const Table kept = passing_fragment_source(tables_source(fragment_runs), passing).load(0);
  const auto ids = kept.values<std::int64_t>("fragment_id");
  EXPECT_EQ(std::vector<std::int64_t>(ids.begin(), ids.end()), (std::vector<std::int64_t>{1, 2, 3, 6}));
}

}  // namespace
}  // namespace karvost::aggregation
