// The main of every test binary: a binary started to play a child role
// (tests/support/child_process.h) plays it; otherwise the tests run.
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  if (const auto code = updater::testing::RunChildRoleIfAsked(argc, argv)) return *code;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
