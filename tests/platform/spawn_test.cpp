#include "platform/spawn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <thread>

#include "common/errors.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "tests/support/environment.h"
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
  kivo::testing::ScopedEnvironment environment;
  environment.set("KIVO_T_GONE", "x");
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

// A caller that knows whom it waits for stops reading once they have ended, with all they wrote,
// while a descendant that inherited the pipes still holds them open.
TEST(Spawn, OutputEndsWithTheWritersWhileAnHeirHoldsThePipes) {
  kivo::testing::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "pid";
  auto options = child({"print", "before", "start", "heir", "600", pid_file.string(), "eprint", "after"});
  options.stdin_mode = Stdio::kNull;
  options.stdout_mode = options.stderr_mode = Stdio::kPipe;
  Child c = spawn(options);
  std::string out, err;
  const bool done = c.collect_output(out, err, 120, [&] { return c.wait(0).has_value(); });
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  const auto heir = static_cast<std::uint32_t>(std::stoul(kivo::testing::read_file(pid_file)));
  const bool heir_alive = process_stamp(heir).has_value();
  if (auto process = ProcessHandle::open(heir, ProcessHandle::Access::kTerminate)) {
    process->terminate();
    process->wait(30);
  }
  EXPECT_TRUE(done);
  EXPECT_TRUE(heir_alive);
  EXPECT_EQ(trim(out), "before");
  EXPECT_EQ(trim(err), "after");
  EXPECT_EQ(c.wait(0), 0);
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

// What becomes of a child when its starter is killed: an ordinary child runs on (a program the
// updater started must outlive it), an owned one ends with it on Windows.
TEST(Spawn, ChildOfAKilledStarterEndsOnlyWhenOwned) {
  for (const char* kind : {"free", "owned"}) {
    SCOPED_TRACE(kind);
    kivo::testing::TempDir dir;
    const std::filesystem::path pid_file = dir.path() / "pid";
    // The started copy sleeps far longer than an owned one may take to end.
    auto options = child({"start", kind, "20", pid_file.string(), "sleep", "30"});
    options.stdout_mode = Stdio::kNull;
    Child starter = spawn(options);
    // The starter renames the file into place; on Windows a reader is refused for as long as the
    // renaming handle stays open, so a refused read is tried again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<std::uint32_t> read_pid;
    while (!read_pid && std::chrono::steady_clock::now() < deadline) {
      try {
        if (std::filesystem::exists(pid_file))
          read_pid = static_cast<std::uint32_t>(std::stoul(kivo::testing::read_file(pid_file)));
      } catch (const std::exception&) {
      }
      if (!read_pid) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(read_pid.has_value());
    const std::uint32_t pid = *read_pid;
    starter.kill();
    starter.wait();
    bool owned_ends = false;
#ifdef _WIN32
    owned_ends = std::string(kind) == "owned";
#endif
    if (!owned_ends) {
      EXPECT_TRUE(process_stamp(pid).has_value());
      continue;
    }
    const auto killed = std::chrono::steady_clock::now();
    while (process_stamp(pid) && std::chrono::steady_clock::now() < killed + std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(process_stamp(pid).has_value());
  }
}

}  // namespace
}  // namespace kivo::platform
