// The test environment that every test program registers (tests/support/test_main.cpp).
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/environment.h"

namespace kivo::testing {

// Points every variable through which the code finds the user's folders into a fresh directory
// of this program, so that no test reads or writes the real
// profile; children started by a test inherit the sandbox. Tests that need other values set
// them on top and restore them. Windows folders that come from the system rather than the
// environment (known folders, the registry) are not covered: under Wine they belong to the
// test prefix anyway.
class ProfileSandbox : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  // The sandbox root of this program; empty outside a test run.
  static const std::filesystem::path& root();

 private:
  std::unique_ptr<ScopedEnvironment> environment_;
};

}  // namespace kivo::testing
