/*
 * Tests for stop_installation, which lists the processes running from an installation, asks each
 * one once to close, polls every 0.2 s through a grace period, then terminates what is left and
 * returns the pids it terminated. Script replays fixed process listings against that loop, records
 * every close request and termination, and keeps a fake clock that moves only when the loop
 * sleeps. StopRealProcesses makes the same call against child processes started by the fixture. It
 * wraps the real close and terminate calls, and it checks that bystander processes outside the
 * installation are never asked or ended.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>

#include "common/errors.h"
#include "core/update_processes/processes.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/update_processes/installation_fixture.h"

namespace kivo::update_processes {
namespace {

using ::testing::ElementsAre;
using testing::InstallationWithProcesses;
using ::testing::IsEmpty;
using testing::u8path;
using ::testing::UnorderedElementsAre;

// The application's executable directly in the installation root; the same name one directory down
// counts as outside the installation.
constexpr const char* kAppExe = "栗栗助手.exe";

// Scripted pids lie far above any real one (Wine's are small multiples of 4, Linux's stay below
// 2^22), so none of them can be the test's own.
constexpr std::uint32_t P = 3'000'000'000u;

// Moves a fake clock in whole milliseconds, so that 225 polls of 0.2 s make exactly 45 s.
double tick(double now, double seconds) { return std::round((now + seconds) * 1000) / 1000; }

// The stop loop against scripted process lists: `polls[i]` is what the i-th listing returns
// (the last one repeats), a fake clock moves only when the loop sleeps, and every close request
// and termination is recorded.
struct Script {
  // Never created on disk; the processes callback checks that the stop passes exactly this path.
  fs::path install = platform::absolute_path(u8path("/kivo-fake/inst"));
  // Must hold at least one listing; the last one is repeated once the script runs out.
  std::vector<std::vector<ProcessRow>> polls;
  // Also the index of the next listing, so tests set it back to 0 to replay the script.
  std::size_t listed = 0;
  // Starting at 1000 puts the end of the 45 s grace at 1045 in the kernel test.
  double now = 1000;
  int sleeps = 0;
  std::vector<ProcessRow> asked;
  std::vector<std::pair<ProcessRow, double>> terminated;  // with the clock at that moment
  // Replaced by tests to report a failed termination or to empty the script once termination
  // happens.
  std::function<bool(const ProcessRow&)> terminate_result = [](const ProcessRow&) { return true; };
  // With cancel_after = 2, calls 0 and 1 answer false and call 2 answers true; while it stays at
  // -1 the counter never moves because of the short-circuit.
  int cancel_after = -1;  // the cancel test answers true from this call on (0-based)
  int cancel_calls = 0;

  // A process is its pid together with its stamp, so the same pid with another stamp is a
  // different process.
  ProcessRow row(std::uint32_t pid, const std::string& relative, std::uint64_t stamp = 7) const {
    return {pid, install / u8path(relative), stamp};
  }

  StopOptions options() {
    StopOptions o;
    o.processes = [this](const fs::path& installation) {
      EXPECT_EQ(installation, install);
      const auto& rows = polls.at(std::min(listed, polls.size() - 1));
      ++listed;
      return rows;
    };
    o.request_close = [this](const ProcessRow& r, const fs::path&) { asked.push_back(r); };
    o.terminate = [this](const ProcessRow& r, const fs::path&) {
      terminated.push_back({r, now});
      return terminate_result(r);
    };
    o.cancelled = [this] { return cancel_after >= 0 && cancel_calls++ >= cancel_after; };
    o.sleep = [this](double seconds) {
      // Every sleep the loop requests is one 0.2 s poll interval.
      EXPECT_DOUBLE_EQ(seconds, 0.2);
      ++sleeps;
      now = tick(now, seconds);
    };
    o.clock = [this] { return now; };
    return o;
  }
};

std::vector<std::uint32_t> pids_of(const std::vector<ProcessRow>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& row : rows) out.push_back(row.pid);
  return out;
}

// An empty first listing ends the stop after one listing, with no sleep and nothing terminated.
TEST(StopInstallation, NothingRunningReturnsAtOnce) {
  Script s;
  s.polls = {{}};
  EXPECT_THAT(stop_installation(s.install, s.options()), IsEmpty());
  EXPECT_EQ(s.sleeps, 0);
  EXPECT_EQ(s.listed, 1u);
}

// With only debug bridges left there is nothing to wait for, so both are asked and then terminated
// in the first poll. The result follows the order of the listing.
TEST(StopInstallation, DebugBridgesAloneAreEndedInTheFirstPoll) {
  Script s;
  ProcessRow adb = s.row(P + 11, std::string(BUNDLED_ADB));
  ProcessRow shell_adb = s.row(P + 12, std::string(SHELL_ADB));
  s.polls = {{adb, shell_adb}, {}};
  EXPECT_THAT(stop_installation(s.install, s.options()), ElementsAre(P + 11, P + 12));
  EXPECT_THAT(pids_of(s.asked), ElementsAre(P + 11, P + 12));
  EXPECT_EQ(s.sleeps, 0);
}

// Listings 1 to 3 each cost one sleep and listing 4 is empty, giving 3 sleeps. Each process is
// asked only once even though it appears in several listings.
TEST(StopInstallation, ApplicationThatClosesIsNotTerminated) {
  Script s;
  ProcessRow app = s.row(P + 21, kAppExe);
  ProcessRow adb = s.row(P + 22, std::string(BUNDLED_ADB));
  s.polls = {{app, adb}, {app, adb}, {app}, {}};
  EXPECT_THAT(stop_installation(s.install, s.options()), IsEmpty());
  EXPECT_THAT(pids_of(s.asked), ElementsAre(P + 21, P + 22));
  EXPECT_TRUE(s.terminated.empty());
  EXPECT_EQ(s.sleeps, 3);
}

// Listing 1 asks both processes and sleeps. Listing 2 shows only the bridge, which is terminated
// without a further sleep. Listing 3 is empty.
TEST(StopInstallation, WhenOnlyABridgeOutlivesTheApplicationItIsEndedAtOnce) {
  Script s;
  ProcessRow app = s.row(P + 21, kAppExe);
  ProcessRow adb = s.row(P + 22, std::string(BUNDLED_ADB));
  s.polls = {{app, adb}, {adb}, {}};
  EXPECT_THAT(stop_installation(s.install, s.options()), ElementsAre(P + 22));
  EXPECT_EQ(s.sleeps, 1);
}

// The listing repeats forever, so the bridge is not ended early while the kernel lives. After 225
// sleeps of 0.2 s the clock reaches 1045, both are terminated, and the terminate hook empties the
// script so that the next listing finds nothing.
TEST(StopInstallation, KernelIsWaitedForAndTerminatedAfterTheGraceAskedOnce) {
  Script s;
  ProcessRow kernel = s.row(P + 31, std::string(SHELL_KERNEL));
  ProcessRow adb = s.row(P + 32, std::string(SHELL_ADB));
  s.polls = {{kernel, adb}};
  s.terminate_result = [&](const ProcessRow&) {
    s.polls = {{}};
    s.listed = 0;
    return true;
  };
  EXPECT_THAT(stop_installation(s.install, s.options()), ElementsAre(P + 31, P + 32));
  EXPECT_THAT(pids_of(s.asked), ElementsAre(P + 31, P + 32));
  ASSERT_EQ(s.terminated.size(), 2u);
  EXPECT_GE(s.terminated[0].second, 1045.0);
  EXPECT_LT(s.terminated[0].second, 1045.0 + 0.2 + 1e-9);
  EXPECT_EQ(s.sleeps, 225);
}

// With no grace, the first poll terminates the process at once.
TEST(StopInstallation, GraceCanBeShortened) {
  Script s;
  s.polls = {{s.row(P + 31, kAppExe)}, {}};
  StopOptions o = s.options();
  o.grace = 0;
  EXPECT_THAT(stop_installation(s.install, o), ElementsAre(P + 31));
  EXPECT_EQ(s.sleeps, 0);
}

// The second listing repeats stamp 1 and asks nothing new; stamp 2 in the third listing is asked
// again.
TEST(StopInstallation, ReusedPidIsANewProcessAndAskedAgain) {
  Script s;
  s.polls = {{s.row(P + 41, kAppExe, 1)}, {s.row(P + 41, kAppExe, 1)}, {s.row(P + 41, kAppExe, 2)}, {}};
  EXPECT_THAT(stop_installation(s.install, s.options()), IsEmpty());
  ASSERT_EQ(s.asked.size(), 2u);
  EXPECT_EQ(s.asked[0].stamp, 1u);
  EXPECT_EQ(s.asked[1].stamp, 2u);
}

// Cancellation raises ValidationError before any termination; with the third call answering true,
// the stop has listed only twice.
TEST(StopInstallation, CancellationEndsTheStopAtTheNextPoll) {
  Script s;
  s.polls = {{s.row(P + 51, kAppExe)}};
  s.cancel_after = 2;
  try {
    stop_installation(s.install, s.options());
    FAIL() << "not cancelled";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "更新已取消，原程序未改变");
  }
  EXPECT_EQ(s.listed, 2u);
  EXPECT_EQ(s.asked.size(), 1u);
  EXPECT_TRUE(s.terminated.empty());
}

// Rows in a subdirectory, in a sibling directory, and with the test's own pid each make the whole
// stop throw, and nothing is terminated. listed and asked are reset so that each round starts
// fresh.
TEST(StopInstallation, RowOutsideTheInstallationOrTheCallerIsRefused) {
  Script s;
  for (const ProcessRow& bad : {ProcessRow{P + 61, s.install / "sub" / u8path(kAppExe), 1},
                                ProcessRow{P + 62, s.install.parent_path() / "other" / u8path(kAppExe), 1},
                                s.row(platform::current_pid(), kAppExe)}) {
    s.polls = {{s.row(P + 60, kAppExe), bad}};
    s.listed = 0;
    s.asked.clear();
    try {
      stop_installation(s.install, s.options());
      ADD_FAILURE() << "accepted pid " << bad.pid;
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "进程范围核对失败，未结束其它程序");
    }
    EXPECT_TRUE(s.terminated.empty());
  }
}

// A termination that fails leaves the process in every later listing, and the stop then throws
// RuntimeError.
TEST(StopInstallation, ProcessesLeftAfterTheTerminationPassFailTheStop) {
  Script s;
  ProcessRow adb = s.row(P + 71, std::string(BUNDLED_ADB));
  s.polls = {{adb}};
  s.terminate_result = [](const ProcessRow&) { return false; };
  try {
    stop_installation(s.install, s.options());
    FAIL() << "no error";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "仍有助手进程占用安装目录，本次未替换；请关闭后重试");
  }
}

// A false answer for P+81 means this call did not end it. Since the next listing is empty, the
// stop still succeeds and counts only P+82.
TEST(StopInstallation, AProcessThatEndsBeforeItsTerminationIsNotCounted) {
  Script s;
  s.polls = {{s.row(P + 81, std::string(BUNDLED_ADB)), s.row(P + 82, std::string(SHELL_ADB))}, {}};
  s.terminate_result = [](const ProcessRow& r) { return r.pid == P + 82; };
  EXPECT_THAT(stop_installation(s.install, s.options()), ElementsAre(P + 82));
}

// Exceptions from the callbacks propagate with their own types instead of being wrapped or
// retried.
TEST(StopInstallation, ErrorsOfCollaboratorsEndTheStopAtOnce) {
  Script s;
  s.polls = {{s.row(P + 91, kAppExe), s.row(P + 92, std::string(BUNDLED_ADB))}};
  StopOptions o = s.options();
  o.request_close = [](const ProcessRow&, const fs::path&) { throw OsError("boom", 5u, 13); };
  EXPECT_THROW(stop_installation(s.install, o), OsError);
  o = s.options();
  o.grace = 0;
  o.terminate = [](const ProcessRow&, const fs::path&) -> bool {
    throw TimeoutError("助手后台仍未完全退出，未替换程序");
  };
  EXPECT_THROW(stop_installation(s.install, o), TimeoutError);
}

// The same loop against real processes: the installation and a second directory each run
// copies of the child program; a wrapped close request and termination record what the stop
// did, and a fake clock that moves with the sleeps drives the grace period.
class StopRealProcesses : public ::testing::Test {
 protected:
  // The fake clock advances by the requested 0.2 s, while real_sleep is the real pause that gives
  // the children time to react.
  StopOptions options(double real_sleep) {
    StopOptions o;
    o.request_close = [this](const ProcessRow& row, const fs::path& installation) {
      asked_.push_back(row.pid);
      request_close(row, installation);
    };
    o.terminate = [this](const ProcessRow& row, const fs::path& installation) {
      terminate_clock_.push_back(now_);
      return terminate_verified(row, installation);
    };
    o.sleep = [this, real_sleep](double seconds) {
      ++sleeps_;
      now_ = tick(now_, seconds);
      sleep_seconds(real_sleep);
    };
    o.clock = [this] { return now_; };
    return o;
  }

  // Processes that must never be asked or ended: the second directory's and the one in a
  // subdirectory, all of which would close if asked.
  void start_bystanders() {
    // Each of these would close if asked, so any request to them shows up as a stopped process.
    bystanders_ = {env_.start(env_.other, kAppExe), env_.start(env_.other, std::string(BUNDLED_ADB)),
                   env_.start(env_.install, "sub/栗栗助手.exe")};
  }
  void expect_bystanders_untouched() {
    for (std::uint32_t pid : bystanders_) {
      EXPECT_TRUE(env_.children.running(pid)) << pid;
      EXPECT_EQ(std::count(asked_.begin(), asked_.end(), pid), 0) << pid;
    }
  }

  InstallationWithProcesses env_;
  std::vector<std::uint32_t> bystanders_;
  std::vector<std::uint32_t> asked_;
  std::vector<double> terminate_clock_;
  double now_ = 0;
  int sleeps_ = 0;
};

TEST_F(StopRealProcesses, ProcessesThatCloseOnRequestAreNotTerminated) {
  start_bystanders();
  std::uint32_t app = env_.start(env_.install, kAppExe);
  std::uint32_t kernel = env_.start(env_.install, std::string(SHELL_KERNEL));
  SKIP_WITHOUT_WINDOWS(env_);
  // A real pause of 0.2 s between polls lets both children exit after the close request.
  EXPECT_THAT(stop_installation(env_.install, options(0.2)), IsEmpty());
  EXPECT_THAT(asked_, UnorderedElementsAre(app, kernel));
  EXPECT_TRUE(terminate_clock_.empty());
  EXPECT_TRUE(env_.children.wait(app, 0));
  EXPECT_TRUE(env_.children.wait(kernel, 0));
  expect_bystanders_untouched();
}

TEST_F(StopRealProcesses, ProcessIgnoringTheRequestIsTerminatedAfterTheGraceAskedOnce) {
  start_bystanders();
  std::uint32_t app = env_.start(env_.install, kAppExe, /*ignore_close=*/true);
  // A 5 ms real pause keeps the 45 fake seconds (225 sleeps) to about 1.1 s of wall time.
  EXPECT_THAT(stop_installation(env_.install, options(0.005)), ElementsAre(app));
  EXPECT_THAT(asked_, ElementsAre(app));
  ASSERT_EQ(terminate_clock_.size(), 1u);
  EXPECT_GE(terminate_clock_[0], 45.0);
  EXPECT_EQ(sleeps_, 225);
  EXPECT_TRUE(env_.children.wait(app, 0));
  expect_bystanders_untouched();
}

TEST_F(StopRealProcesses, DebugBridgesAreEndedInTheFirstPoll) {
  start_bystanders();
  std::uint32_t adb = env_.start(env_.install, std::string(BUNDLED_ADB), /*ignore_close=*/true);
  std::uint32_t shell_adb = env_.start(env_.install, std::string(SHELL_ADB), /*ignore_close=*/true);
  EXPECT_THAT(stop_installation(env_.install, options(0.2)), UnorderedElementsAre(adb, shell_adb));
  EXPECT_EQ(sleeps_, 0);
  expect_bystanders_untouched();
}

TEST_F(StopRealProcesses, CancellationEndsTheStopAndLeavesTheProcess) {
  std::uint32_t app = env_.start(env_.install, kAppExe, /*ignore_close=*/true);
  StopOptions o = options(0.01);
  int polls = 0;
  // Answers true from the fourth call on; the app ignores close requests, so it must still be
  // running afterwards.
  o.cancelled = [&] { return ++polls > 3; };
  try {
    stop_installation(env_.install, o);
    FAIL() << "not cancelled";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "更新已取消，原程序未改变");
  }
  EXPECT_THAT(asked_, ElementsAre(app));
  EXPECT_TRUE(terminate_clock_.empty());
  EXPECT_TRUE(env_.children.running(app));
}

}  // namespace
}  // namespace kivo::update_processes
