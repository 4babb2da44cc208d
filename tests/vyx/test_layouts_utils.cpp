// Window search, closest-element rule, masks, clustering and conversions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vyx/layouts/utils.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

TEST(LayoutUtils, SearchRangeIncludesBothBoundsAndAbsentBoundsAreOpen) {
  // The repeated 2 matters: a search that stopped at the first match would lose the second one.
  const std::vector<float> a{1, 2, 2, 3};
  struct Case {
    std::optional<double> low, high;
    std::size_t start, end;
  };
  // Each expected pair is a half-open index range. For 2.0 to 2.0 the start is the first element
  // not below 2 (index 1) and the end is the first element above 2 (index 3).
  const Case cases[] = {
      {2.0, 2.0, 1, 3},                    // both bounds inclusive
      {2.5, 2.6, 3, 3},                    // nothing inside: empty at the insertion point
      {std::nullopt, std::nullopt, 0, 4},  // open window
      {std::nullopt, 2.0, 0, 3},           // only the high bound
      {2.0, std::nullopt, 1, 4},           // only the low bound
      {0.0, 0.5, 0, 0},
      {3.0, 9.0, 3, 4},
  };
  // The -1 in the failure text stands for an absent bound.
  for (const auto& c : cases) {
    auto [s, e] = search_range<float>(a, c.low, c.high);
    EXPECT_EQ(s, c.start) << c.low.value_or(-1) << " " << c.high.value_or(-1);
    EXPECT_EQ(e, c.end) << c.low.value_or(-1) << " " << c.high.value_or(-1);
  }
}

TEST(LayoutUtils, SearchRangeComparesBoundsInTheArrayType) {
  // A bound written as the double of a stored 32-bit value finds that value.
  const std::vector<float> rts{10.05f, 10.15f, 10.25f};
  // 10.15f is slightly below the double 10.15, so a comparison in double would step over the
  // stored value and return an empty range. Narrowing the bound to float first makes them equal.
  auto [s, e] = search_range<float>(rts, 10.15, 10.15);
  EXPECT_EQ(s, 1u);
  EXPECT_EQ(e, 2u);
}

TEST(LayoutUtils, ClosestIndexTakesTheLaterPositionOnATie) {
  const std::vector<float> a{1, 2, 3, 4, 5};
  struct Case {
    float value;
    std::size_t insertion, expected;
  };
  // The insertion index is the position before which the value would go, so the candidates are
  // that element and the one before it. For 2.5 both 2 and 3 are 0.5 away and index 2 wins.
  // Insertion 0 has no left neighbour and insertion 5 lies past the end, so each of these leaves
  // one candidate.
  const Case cases[] = {{2.3f, 2, 1}, {2.5f, 2, 2}, {0.5f, 0, 0}, {9.0f, 5, 4}, {3.0f, 2, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(get_closest_index(std::span<const float>(a), c.value, c.insertion), c.expected)
        << c.value;
}

TEST(LayoutUtils, ThresholdMaskKeepsPeaksAndTheirNeighbours) {
  // The threshold is strict. At 0.0 the peaks at 2 and 6 each keep the positions beside them; at
  // 5.0 the value 5 no longer counts, which leaves index 6 and its neighbour 5.
  const std::vector<float> v{0, 0, 5, 0, 0, 0, 7};
  EXPECT_THAT(threshold_mask(v, 0.0), ElementsAre(false, true, true, true, false, true, true));
  EXPECT_THAT(threshold_mask(v, 5.0), ElementsAre(false, false, false, false, false, true, true));
  EXPECT_TRUE(threshold_mask(std::vector<float>{}, 0.0).empty());
  EXPECT_THAT(threshold_mask(std::vector<float>{3}, 0.0), ElementsAre(true));
}

TEST(LayoutUtils, GapClusterStartsANewLabelAfterEveryLargeStep) {
  // The steps are about 0.1, 0.4 and 0.1, so only the middle one exceeds 0.2. With a gap of 0.0
  // each rise starts a new label.
  EXPECT_THAT(gap_cluster(std::vector<float>{1.0f, 1.1f, 1.5f, 1.6f}, 0.2), ElementsAre(0, 0, 1, 1));
  EXPECT_THAT(gap_cluster(std::vector<float>{1.0f, 2.0f, 3.0f}, 0.0), ElementsAre(0, 1, 2));
}

TEST(LayoutUtils, MergeClustersPacksWholeClustersGreedily) {
  // The cluster sizes are 2, 1, 3 and 1. With a limit of 3 the first two fill a group exactly, the
  // third fills one alone and the last starts another. A limit of 2 cannot hold the cluster of 3,
  // and since clusters are not split this is an error.
  const std::vector<std::uint32_t> labels{0, 0, 1, 2, 2, 2, 3};
  EXPECT_THAT(merge_clusters(labels, 3), ElementsAre(0, 0, 0, 1, 1, 1, 2));
  try {
    merge_clusters(labels, 2);
    FAIL() << "expected an error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "One or more clusters are already larger than the size threshold.");
  }
  // Clusters of 3000, 1000, 200 and 4000 with the threshold 4096.
  std::vector<std::uint64_t> big;
  for (std::uint64_t label = 0; label < 4; ++label)
    big.insert(big.end(), std::vector<std::size_t>{3000, 1000, 200, 4000}[label], label);
  // 3000 + 1000 fits in 4096, but adding 200 gives 4200, so a group starts at index 4000. Adding
  // the last 4000 to that 200 again gives 4200, hence a third group from index 4200.
  auto groups = merge_clusters(std::span<const std::uint64_t>(big), 4096);
  EXPECT_EQ(groups[0], 0u);
  EXPECT_EQ(groups[3999], 0u);
  EXPECT_EQ(groups[4000], 1u);
  EXPECT_EQ(groups[4199], 1u);
  EXPECT_EQ(groups[4200], 2u);
  EXPECT_EQ(groups.back(), 2u);
}

TEST(LayoutUtils, CooToCsrSumsDuplicatesAndSortsColumns) {
  // The triplets are rows, columns and values. Position (1, 2) occurs twice with 1 and 3, which
  // gives one stored entry of 4.
  auto csr = coo_to_csr_triplet(std::vector<std::int64_t>{1, 0, 1}, std::vector<std::int64_t>{2, 0, 2},
                                std::vector<float>{1, 2, 3});
  EXPECT_THAT(csr.indptr, ElementsAre(0, 1, 2));
  EXPECT_THAT(csr.indices, ElementsAre(0, 2));
  EXPECT_THAT(csr.values, ElementsAre(2.0f, 4.0f));

  // Row 0 arrives with columns 5 and 1; sorting must move the values along with them, giving 2
  // before 1.
  auto unsorted = coo_to_csr_triplet(std::vector<std::int64_t>{0, 0, 2}, std::vector<std::int64_t>{5, 1, 0},
                                     std::vector<float>{1, 2, 3});
  EXPECT_THAT(unsorted.indptr, ElementsAre(0, 2, 2, 3));  // an empty row in between
  EXPECT_THAT(unsorted.indices, ElementsAre(1, 5, 0));
  EXPECT_THAT(unsorted.values, ElementsAre(2.0f, 1.0f, 3.0f));
}

TEST(LayoutUtils, ClusterMzsByAbsoluteOrRelativeTolerance) {
  // The steps are about 0.005 and 0.015, on either side of the 0.01 tolerance.
  const std::vector<float> mzs{100.0f, 100.005f, 100.02f};
  EXPECT_THAT(cluster_mzs(mzs, 0.01, std::nullopt), ElementsAre(0, 0, 1));
  EXPECT_THAT(cluster_mzs(mzs, std::nullopt, 100.0), ElementsAre(0, 0, 1));  // 0.01 at m/z 100
  // Giving both tolerances is refused just like giving none, with the same message.
  for (auto [eps, ppm] : {std::pair<std::optional<double>, std::optional<double>>{0.01, 5.0},
                          {std::nullopt, std::nullopt}}) {
    try {
      cluster_mzs(mzs, eps, ppm);
      FAIL() << "expected an error";
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "Either eps or ppm must be specified, but not both.");
    }
  }
}

TEST(LayoutUtils, WidthAndResolutionConversions) {
  const double hk = 7.2937810581448055;
  const double r = hk_to_r(hk, 400.0);
  // Resolution falls with the square root of m/z over 400, so four times the m/z below halves it.
  EXPECT_DOUBLE_EQ(r, 169.85138004246284 * 1000.0 / hk);
  EXPECT_NEAR(r_to_hk(r, 400.0), hk, 1e-12);
  EXPECT_DOUBLE_EQ(hk_to_r(hk, 1600.0), r / 2.0);
  EXPECT_DOUBLE_EQ(hk_to_dmzs(hk, 400.0), hk / 1000.0);
  EXPECT_DOUBLE_EQ(hk_to_dmzs(1.0, 1600.0), 8.0 / 1000.0);  // (1600 / 400)^1.5 = 8
  EXPECT_NEAR(dmzs_to_hks(hk_to_dmzs(hk, 900.0), 900.0), hk, 1e-12);
  // 0.005 / 500 is 1e-5, which is 10 parts per million.
  EXPECT_DOUBLE_EQ(dmzs_to_ppms(500.0, 0.005), 10.0);
  EXPECT_DOUBLE_EQ(ppm_to_dmzs(500.0, 10.0), 0.005);
  // The second argument is the peak height, returned unchanged at the centre. One width away the
  // factor is exp(-0.5).
  EXPECT_DOUBLE_EQ(gaussian(1.0, 2.0, 1.0, 0.5), 2.0);
  EXPECT_DOUBLE_EQ(gaussian(2.0, 1.0, 1.0, 1.0), std::exp(-0.5));
  EXPECT_THAT(ppm_to_dmzs(std::vector<double>{500.0, 1000.0}, 10.0), ElementsAre(0.005, 0.01));
}

TEST(LayoutUtils, CloseIsScaledByTheOtherValueAndNaNIsNeverClose) {
  EXPECT_TRUE(is_close(500.0, 500.0 + 1e-6));
  EXPECT_FALSE(is_close(1.0, 1.0001));
  // |a - b| <= atol + rtol * |b|: b scales the tolerance.
  EXPECT_TRUE(is_close(0.0, 1e-8));
  // The difference is 1 in both orders, but the tolerance is 0.5 * 2 = 1 here and 0.5 * 1 = 0.5
  // when the arguments are swapped.
  EXPECT_TRUE(is_close(1.0, 2.0, {0.5, 0.0}));
  EXPECT_FALSE(is_close(2.0, 1.0, {0.5, 0.0}));
  EXPECT_FALSE(is_close(std::nan(""), std::nan("")));
  EXPECT_FALSE(is_close(1.0, 1.1, {}));
  EXPECT_TRUE(is_close(1.0, 1.1, {0.1, 0.0}));
}

TEST(LayoutUtils, SlicesFollowSequenceSemantics) {
  struct Case {
    Slice s;
    std::vector<std::size_t> expected;
  };
  // All slices are resolved against a length of 5. A start of -2 means 5 - 2 = 3, and {3, 0, -2}
  // visits 3 and 1 because the stop is excluded. A start beyond the stop with a forward step
  // yields nothing.
  const Case cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{1, 3, std::nullopt}, {1, 2}},
      {{std::nullopt, std::nullopt, 2}, {0, 2, 4}},
      {{3, 99, std::nullopt}, {3, 4}},  // clamped
      {{-2, std::nullopt, std::nullopt}, {3, 4}},
      {{std::nullopt, std::nullopt, -1}, {4, 3, 2, 1, 0}},
      {{3, 0, -2}, {3, 1}},
      {{4, 2, std::nullopt}, {}},
  };
  for (const auto& c : cases) EXPECT_THAT(c.s.indices(5), ElementsAreArray(c.expected));
  // A step of zero would never reach the stop, so it is an error and not an empty result.
  EXPECT_THROW((Slice{std::nullopt, std::nullopt, 0}.indices(5)), ValueError);
}

TEST(LayoutUtils, ReprQuotesTextsAndWritesAbsentValues) {
  EXPECT_EQ(format_repr("X", {{"a", repr_value(std::optional<double>())},
                              {"b", repr_value(std::string("t"))},
                              {"c", repr_value(2.0)},
                              {"d", repr_value(std::make_pair(1.5, std::optional<double>()))}}),
            "X(a=None, b='t', c=2.0, d=(1.5, None))");
}

}  // namespace
}  // namespace karvost::vyx
