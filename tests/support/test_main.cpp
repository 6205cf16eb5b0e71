// The entry point of every test program: Google Test with the profile sandbox around all tests.
#include <gtest/gtest.h>

#include "tests/support/profile_sandbox.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kivo::testing::ProfileSandbox);
  return RUN_ALL_TESTS();
}
