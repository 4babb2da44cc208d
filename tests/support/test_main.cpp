#include <gtest/gtest.h>

#include "foundation/init.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  karvost::foundation::initialize();
  return RUN_ALL_TESTS();
}
