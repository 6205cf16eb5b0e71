#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/errors.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace kivo::platform {
namespace {

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

SpawnOptions child(std::vector<std::string> args) {
  SpawnOptions o;
  o.program = kivo::testing::test_child_path();
  o.arguments = std::move(args);
  return o;
}

TEST(Spawn, PassesArgumentsEnvironmentAndWorkingDirectory) {
  kivo::testing::TempDir dir;
  auto options = child({"print", "a \"quoted\" arg\\", "env", "KIVO_T_SET", "env", "KIVO_T_GONE", "cwd"});
  options.set_environment["KIVO_T_SET"] = "栗1";
  options.remove_environment.push_back("KIVO_T_GONE");
  options.working_directory = dir.path();
#ifdef _WIN32
  _putenv_s("KIVO_T_GONE", "x");
#else
  setenv("KIVO_T_GONE", "x", 1);
#endif
  RunResult r = run_capture(options, 30);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
  std::string expected_cwd = std::filesystem::path(dir.path()).string();
  EXPECT_EQ(trim(r.out), "a \"quoted\" arg\\\n栗1\n<unset>\n" + expected_cwd) << r.err;
}

TEST(Spawn, CapturesInputOutputExitCodeAndTimeOut) {
  RunResult r = run_capture(child({"cat", "eprint", "oops", "exit", "3"}), 30, "piped input");
  EXPECT_EQ(r.out, "piped input");
  EXPECT_EQ(trim(r.err), "oops");
  EXPECT_EQ(r.exit_code, 3);

  RunResult slow = run_capture(child({"sleep", "30"}), 0.5);
  EXPECT_TRUE(slow.timed_out);
}

// A grandchild that inherited the output pipes keeps them open after the child has exited; the
// time-out must still end the wait.
TEST(Spawn, TimeOutHoldsWhileAGrandchildKeepsThePipes) {
  const auto start = std::chrono::steady_clock::now();
  RunResult r = run_capture(child({"print", "before", "orphan", "60"}), 2);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(trim(r.out), "before");
  EXPECT_LT(seconds, 30.0);  // not the grandchild's 60 s
}

TEST(Spawn, WaitKillAndStamp) {
  auto options = child({"sleep", "30"});
  options.stdout_mode = Stdio::kNull;
  Child c = spawn(options);
  EXPECT_TRUE(process_stamp(c.pid()).has_value());
  EXPECT_FALSE(c.wait(0.1).has_value());
  c.kill();
  EXPECT_TRUE(c.wait(10).has_value());
  EXPECT_FALSE(process_stamp(c.pid()).has_value());  // exited, though its id may still be held
  SpawnOptions missing;
  missing.program = kivo::testing::test_child_path().parent_path() / "no-such-program.exe";
  EXPECT_THROW(spawn(missing), OsError);
}

}  // namespace
}  // namespace kivo::platform
