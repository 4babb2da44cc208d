// q-values and target-decoy competition.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "foundation/errors.h"
#include "peptide_search/q_values.h"

namespace karvost::peptide_search {
namespace {

TEST(QValues, WorkedExampleAndInputOrder) {
  // Scores 0.1..0.4 with one decoy at 0.2: after the decoy the rate is
  // 1 / (targets + 1e-6); the q-value is the smallest rate at or after a row.
  const double third = 1.0 / (3.0 + 1e-06);
  {
    const std::vector<float> scores = {0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<std::uint8_t> decoys = {0, 1, 0, 0};
    const auto q = calculate_q_values(scores, decoys);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_DOUBLE_EQ(q[0], 0.0);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(q[i], third, 1e-12);
  }
  {
    // The same rows shuffled: each q-value comes back at its own position.
    const std::vector<double> scores = {0.3, 0.1, 0.4, 0.2};
    const std::vector<std::uint8_t> decoys = {0, 0, 0, 1};
    const auto q = calculate_q_values(scores, decoys);
    EXPECT_DOUBLE_EQ(q[1], 0.0);
    EXPECT_NEAR(q[0], third, 1e-12);
    EXPECT_NEAR(q[2], third, 1e-12);
    EXPECT_NEAR(q[3], third, 1e-12);
  }
}

TEST(QValues, CappedAtOneWhenDecoysLead) {
  // Two decoys before any target would give 2 / 1e-6 without the cap.
  const std::vector<float> scores = {0.1f, 0.2f, 0.9f};
  const std::vector<std::uint8_t> decoys = {1, 1, 1};
  for (double q : calculate_q_values(scores, decoys)) EXPECT_DOUBLE_EQ(q, 1.0);
  const std::vector<float> mixed = {0.1f, 0.2f, 0.3f};
  const std::vector<std::uint8_t> mixed_decoys = {1, 0, 0};
  const auto q = calculate_q_values(mixed, mixed_decoys);
  EXPECT_NEAR(q[2], 1.0 / (2.0 + 1e-06), 1e-12);
  EXPECT_DOUBLE_EQ(q[0], q[2]);  // running minimum from the end
}

TEST(QValues, EmptyAndMismatchedInput) {
  EXPECT_TRUE(calculate_q_values(std::vector<float>{}, std::vector<std::uint8_t>{}).empty());
  EXPECT_THROW(calculate_q_values(std::vector<float>{0.1f}, std::vector<std::uint8_t>{}), ValueError);
  EXPECT_EQ(min_accumulate(std::vector<double>{3, 1, 2}), (std::vector<double>{3, 1, 1}));
  EXPECT_EQ(fdr_to_q_values(std::vector<double>{0.5, 0.1, 0.3}), (std::vector<double>{0.1, 0.1, 0.3}));
}

TEST(KeepBest, LowestProbaPerGroupInInputOrder) {
  Table t;
  t.add_column("elution_group_index", std::vector<std::int64_t>{1, 1, 2, 2, 3});
  t.add_column("channel", std::vector<std::int32_t>{0, 0, 0, 4, 0});
  t.add_column("proba", std::vector<float>{0.5f, 0.2f, 0.9f, 0.1f, 0.3f});
  t.add_column("id", std::vector<std::int64_t>{10, 11, 12, 13, 14});
  const Table by_group = keep_best(t, {"elution_group_index"});
  EXPECT_EQ(std::vector<std::int64_t>(by_group.values<std::int64_t>("id").begin(),
                                      by_group.values<std::int64_t>("id").end()),
            (std::vector<std::int64_t>{11, 13, 14}));
  const Table by_channel = keep_best(t, {"elution_group_index", "channel"});
  EXPECT_EQ(std::vector<std::int64_t>(by_channel.values<std::int64_t>("id").begin(),
                                      by_channel.values<std::int64_t>("id").end()),
            (std::vector<std::int64_t>{11, 12, 13, 14}));
  EXPECT_THROW(keep_best(t, {"missing"}), KeyError);
}

// Tied scores count as one step: a target listed before a decoy of the
// same score must not pass ahead of it.
TEST(QValues, TiedScoresCountTogetherWhateverTheirOrder) {
  const std::vector<float> scores = {0.1f, 0.1f, 0.2f, 0.3f};
  for (const auto& decoys : {std::vector<std::uint8_t>{0, 1, 0, 0}, std::vector<std::uint8_t>{1, 0, 0, 0}}) {
    const auto q = calculate_q_values(scores, decoys);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(q[i], 1.0 / (3.0 + 1e-06), 1e-12) << i;
  }
  // A block of two targets then a decoy further down: the block still
  // passes at the rate before the decoy.
  const auto q = calculate_q_values(std::vector<double>{0.1, 0.1, 0.5}, std::vector<std::uint8_t>{0, 0, 1});
  EXPECT_DOUBLE_EQ(q[0], 0.0);
  EXPECT_DOUBLE_EQ(q[1], 0.0);
}

// Between a target and its decoy of equal probability the competition is
// a fair coin, whichever comes first in the table: listing targets first
// (as the FDR step does) must not hand them every tie.
TEST(KeepBest, TiesBetweenTargetAndDecoyAreAFairCoin) {
  const std::int64_t groups = 400;
  auto table = [&](bool targets_first) {
    std::vector<std::int64_t> group, decoy;
    std::vector<std::uint32_t> precursor;
    for (int part = 0; part < 2; ++part) {
      const std::int64_t d = targets_first ? part : 1 - part;
      for (std::int64_t g = 0; g < groups; ++g) {
        group.push_back(g);
        decoy.push_back(d);
        precursor.push_back(static_cast<std::uint32_t>(2 * g + d));
      }
    }
    Table t;
    t.add_column("elution_group_index", std::move(group));
    t.add_column("decoy", std::move(decoy));
    t.add_column("precursor_index", std::move(precursor));
    t.add_column("proba", std::vector<float>(2 * static_cast<std::size_t>(groups), 1.0f));
    return keep_best(t, {"elution_group_index"});
  };
  const Table a = table(true), b = table(false);
  ASSERT_EQ(a.num_rows(), static_cast<std::size_t>(groups));
  std::set<std::uint32_t> winners_a, winners_b;
  std::int64_t decoys = 0;
  for (std::size_t i = 0; i < a.num_rows(); ++i) {
    winners_a.insert(a.values<std::uint32_t>("precursor_index")[i]);
    winners_b.insert(b.values<std::uint32_t>("precursor_index")[i]);
    decoys += a.values<std::int64_t>("decoy")[i];
  }
  EXPECT_EQ(winners_a, winners_b);
  EXPECT_GT(decoys, groups * 4 / 10);
  EXPECT_LT(decoys, groups * 6 / 10);
}

}  // namespace
}  // namespace karvost::peptide_search
