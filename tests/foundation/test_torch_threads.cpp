/*
 * Checks that a scope object sets the Torch thread count and puts the former one back when it is
 * destroyed, nested or during an exception.
 */
#include "foundation/torch/threads.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace karvost::foundation {
namespace {

TEST(TorchThreads, ScopeRestoresTheFormerCountAlsoAfterAnException) {
  const int before = get_torch_n_threads();
  // Picks a count that differs from the present one, otherwise a call without effect would pass.
  const int other = before == 3 ? 2 : 3;
  try {
    auto outer = set_torch_n_threads(other);
    EXPECT_EQ(get_torch_n_threads(), other);
    EXPECT_EQ(outer.previous(), before);
    {
      auto inner = set_torch_n_threads(1);
      EXPECT_EQ(get_torch_n_threads(), 1);
    }
    EXPECT_EQ(get_torch_n_threads(), other);
    throw std::runtime_error("training failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_torch_n_threads(), before);
  // A refused count changes nothing.
  EXPECT_THROW(TorchThreadsScope(0), ValueError);
  EXPECT_EQ(get_torch_n_threads(), before);
}

}  // namespace
}  // namespace karvost::foundation
