// An installation directory and a second directory beside it, in which copies of the demo main
// application run at every place that matters to the process rules, for tests against real
// processes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/update_processes/process_fixture.h"

namespace kivo::testing {

class InstallationWithProcesses {
 public:
  InstallationWithProcesses();

  // Copies the demo application to `relative` (a POSIX name) below `root`, starts it and waits
  // until its interface is open, so that it can be asked to close. With `ignore_close` it
  // ignores close requests and only termination ends it.
  std::uint32_t start(const fs::path& root, const std::string& relative, bool ignore_close = false);

  // Whether every started copy owns a window that a close request can reach. Wine without a
  // graphics driver cannot create windows; the ctest entry of these tests runs them in a Wine
  // prefix with the null driver, and sets KIVO_EXPECT_WINDOWS so that a missing window fails.
  bool windows() const { return windows_; }

  TempDir dir;
  fs::path install;  // the installation directory
  fs::path other;    // a second directory beside it
  fs::path events;   // the demo application's event log
  Children children;

 private:
  bool windows_ = true;
};

// Skips a test that needs close requests to reach a window when none can exist here, unless
// the environment says they must.
#define SKIP_WITHOUT_WINDOWS(env)                                                             \
  do {                                                                                        \
    if (!(env).windows()) {                                                                   \
      if (std::getenv("KIVO_EXPECT_WINDOWS")) FAIL() << "the demo application has no window"; \
      GTEST_SKIP() << "no window can be created here (Wine without a graphics driver)";       \
    }                                                                                         \
  } while (0)

}  // namespace kivo::testing
