// q-values and target-decoy competition.
#include <gtest/gtest.h>

#include <vector>

#include "foundation/errors.h"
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

}  // namespace
}  // namespace karvost::peptide_search
