// Test main of the binaries that link LibTorch. As the common main, and the
// tensor library runs one intra-op thread for the whole run unless a test
// sets its own count (through the same scope), so that the test processes
// ctest starts side by side do not each start a thread per core.
#include <gtest/gtest.h>

#include "foundation/init.h"
#include "foundation/torch/threads.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  karvost::foundation::initialize();
  auto threads = karvost::foundation::set_torch_n_threads(1);
  return RUN_ALL_TESTS();
}
