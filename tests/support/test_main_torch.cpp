// Test main of the binaries that link LibTorch. As the common main, and the
// tensor library runs one intra-op thread for the whole run unless a test
// sets its own count (through the same scope), so that the test processes
// ctest starts side by side do not each start a thread per core.
#include <gtest/gtest.h>

#include "foundation/init.h"
#include "foundation/torch/threads.h"

// Binaries that link the workflow library are re-executed as its worker
// processes; the entry is found when that library is linked in.
extern "C" bool karvost_run_worker_role_if_requested(int argc, char** argv, int* exit_code)
    __attribute__((weak));

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  int role_exit = 0;
  if (karvost_run_worker_role_if_requested &&
      karvost_run_worker_role_if_requested(argc, argv, &role_exit))
    return role_exit;
  ::testing::InitGoogleTest(&argc, argv);
  auto threads = karvost::foundation::set_torch_n_threads(1);
  return RUN_ALL_TESTS();
}
