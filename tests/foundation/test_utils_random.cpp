#include "foundation/random.h"

#include <algorithm>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::foundation {
namespace {

// Golden values: a seed must give these draws on every platform and
// standard library, because batch splits and sampled rows depend on them.
TEST(Random, SeededDrawsAreFixedEverywhere) {
  // The engine itself is fixed by the C++ standard ([rand.predef]: the
  // 10000th output of a default-constructed mt19937_64).
  std::mt19937_64 engine;
  engine.discard(9999);
  ASSERT_EQ(engine(), 9981545732273789042ULL);

  // The draws below were recorded from this generator's own shuffle and
  // bounded-draw algorithms when they were fixed; a change to them means
  // seeds no longer reproduce earlier splits.
  EXPECT_EQ(Rng(42).permutation(10), (std::vector<std::int64_t>{1, 7, 9, 0, 3, 8, 4, 2, 5, 6}));
  EXPECT_EQ(Rng(0).permutation(20),
            (std::vector<std::int64_t>{15, 1, 17, 9, 5, 4, 3, 6, 16, 7, 10, 2, 19, 11, 8, 12, 0, 18, 13, 14}));
  Rng bounded(42);
  std::vector<std::uint64_t> draws;
  for (int i = 0; i < 5; ++i) draws.push_back(bounded.below(1000));
  EXPECT_EQ(draws, (std::vector<std::uint64_t>{406, 824, 450, 662, 381}));
  Rng floats(7);
  EXPECT_DOUBLE_EQ(floats.uniform(), 0.75438530415285798);
  EXPECT_DOUBLE_EQ(floats.normal(), 0.4359415981044002);
  EXPECT_EQ(Rng(2024).sample(100, 5), (std::vector<std::int64_t>{74, 41, 1, 45, 32}));
}

TEST(Random, BoundsAndErrors) {
  Rng r(1);
  for (int i = 0; i < 1000; ++i) {
    const auto v = r.uniform_int(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
  }
  EXPECT_EQ(r.uniform_int(5, 5), 5);
  EXPECT_THROW(r.below(0), ValueError);
  EXPECT_THROW(r.uniform_int(2, 1), ValueError);
  EXPECT_THROW(r.sample(3, 4), ValueError);
  // Ranges at the ends of int64, where the span (high - low, or its count
  // high - low + 1) does not fit a signed 64-bit value or wraps to 0: every
  // draw lies in the range and both ends of a short range are reached.
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  struct Wide {
    std::int64_t low, high;
  };
  for (const auto& c : {Wide{lo, hi}, Wide{lo, 0}, Wide{-1, hi}, Wide{lo, lo + 1}, Wide{hi - 1, hi}}) {
    std::int64_t smallest = hi, largest = lo;
    for (int i = 0; i < 400; ++i) {
      const auto v = r.uniform_int(c.low, c.high);
      ASSERT_GE(v, c.low);
      ASSERT_LE(v, c.high);
      smallest = std::min(smallest, v);
      largest = std::max(largest, v);
    }
    // Uniform over the range: the draws reach within a quarter of the span
    // of both ends (for the two-value ranges: both values).
    const auto quarter = (static_cast<std::uint64_t>(c.high) - static_cast<std::uint64_t>(c.low)) / 4;
    EXPECT_LE(static_cast<std::uint64_t>(smallest) - static_cast<std::uint64_t>(c.low), quarter) << c.low << ".." << c.high;
    EXPECT_LE(static_cast<std::uint64_t>(c.high) - static_cast<std::uint64_t>(largest), quarter) << c.low << ".." << c.high;
  }
  const auto s = Rng(3).sample(50, 50);
  std::vector<std::int64_t> sorted(s);
  std::sort(sorted.begin(), sorted.end());
  for (std::int64_t i = 0; i < 50; ++i) EXPECT_EQ(sorted[static_cast<std::size_t>(i)], i);
}

TEST(Random, SeedingIsLoggedAndStateRestores) {
  log::CaptureScope capture;
  set_random_seed(42);
  EXPECT_TRUE(capture.contains(log::Level::DEBUG, "Setting random seed to 42"));
  EXPECT_EQ(global_rng().permutation(10), Rng(42).permutation(10));

  Rng r(9);
  (void)r.normal();  // leaves a spare normal draw in the state
  const std::string state = r.state();
  const double expected_next = r.normal();
  const auto expected_raw = r.next();
  Rng other;
  other.set_state(state);
  EXPECT_EQ(other.normal(), expected_next);
  EXPECT_EQ(other.next(), expected_raw);
  EXPECT_THROW(other.set_state("garbage"), ValueError);
}

}  // namespace
}  // namespace karvost::foundation
