#include <gtest/gtest.h>

#include "foundation/init.h"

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
  return RUN_ALL_TESTS();
}
