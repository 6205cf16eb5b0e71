/*
 * Tests how update_processes recognises the assistant's executables by name and place, and which
 * running processes it lists for an installation or for none. It also tests how close requests and
 * termination check a row's pid, executable and stamp against the live process. The pure checks
 * use paths alone; the others start real demo copies through InstallationWithProcesses, which ends
 * them afterwards.
 */
#include "core/update_processes/processes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "common/errors.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/update_processes/installation_fixture.h"

namespace kivo::update_processes {
namespace {

using ::testing::Contains;
using testing::InstallationWithProcesses;
using ::testing::Not;
using testing::u8path;
using ::testing::UnorderedElementsAre;

constexpr const char* kApp = "栗栗助手.exe";
constexpr const char* kSubApp = "sub/栗栗助手.exe";
constexpr const char* kStrayAdb = "adb.exe";

// The name must match as a whole, with the extension's case as written. The cases accept a
// three-part version such as 2.02.4 or 100.0.999 and reject 1.2 or 1000.0.0, and the regex
// APP_NAME must agree with is_app_name on each.
TEST(AppName, MatchesWholeNameWithCaseAsWritten) {
  const std::regex pattern{std::string(APP_NAME)};
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"栗栗助手.exe", true},   {"栗栗助手2.02.4.exe", true}, {"栗栗助手100.0.999.exe", true},
      {"栗栗助手.EXE", false},  {"栗栗助手1.2.exe", false},   {"栗栗助手1000.0.0.exe", false},
      {"x栗栗助手.exe", false}, {"栗栗助手.exe.bak", false},  {"adb.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_name(c.name), c.matches) << c.name;
    EXPECT_EQ(std::regex_match(std::string(c.name), pattern), c.matches) << c.name;
  }
  EXPECT_EQ(std::string(SHELL_ADB), "_internal/kernel/" + std::string(BUNDLED_ADB));
}

// Only the assistant by name directly in the installation directory and the SHELL_KERNEL,
// BUNDLED_ADB and SHELL_ADB paths count. The same names elsewhere below it do not, and the path is
// normalised first, so ./x/../ reaches the top.
TEST(BelongsToInstallation, OnlyTheMainDirectoryAndTheFourKnownPaths) {
  testing::TempDir dir;
  fs::path install = dir / "inst";
  const struct {
    std::string relative;
    bool belongs;
  } cases[] = {
      {kApp, true},
      {"栗栗助手2.02.4.exe", true},
      {std::string(SHELL_KERNEL), true},
      {std::string(BUNDLED_ADB), true},
      {std::string(SHELL_ADB), true},
      {"./x/../栗栗助手.exe", true},
      {kSubApp, false},
      {"_internal/栗栗助手.exe", false},
      {"_internal/kernel/栗栗助手2.02.4.exe", false},
      {kStrayAdb, false},
      {"_internal/kernel/adb.exe", false},
      {"栗栗助手.EXE", false},
      {"other.exe", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(belongs_to_installation(install / u8path(c.relative), install), c.belongs) << c.relative;
  EXPECT_FALSE(belongs_to_installation(dir / "other" / u8path(kApp), install));
  EXPECT_FALSE(belongs_to_installation(dir / kApp, install));
  // A sibling whose name begins with inst is still outside, so the check compares whole path
  // components.
  EXPECT_FALSE(belongs_to_installation(dir / "inst2" / u8path(kApp), install));
}

TEST(BelongsToInstallation, LetterCaseOfTheDirectoryAsTheFileSystemSeesIt) {
  testing::TempDir dir;
#ifdef _WIN32
  EXPECT_TRUE(belongs_to_installation(dir / "INST" / u8path(kApp), dir / "inst"));
  EXPECT_TRUE(belongs_to_installation(dir / "inst/_INTERNAL/Kernel/栗栗助手.exe", dir / "Inst"));
#else
  // Two directories here, possibly two installations.
  EXPECT_FALSE(belongs_to_installation(dir / "INST" / u8path(kApp), dir / "inst"));
#endif
}

// The stamp has 18 digits, beyond what a double keeps exactly, so the round trip through dump_line
// and parse_json must keep it as an integer; a missing stamp or a negative pid is a
// MalformedRecord.
TEST(ProcessRow, JsonKeepsTheStampExact) {
  ProcessRow row{4242, u8path("/x/栗栗助手.exe"), 133'497'818'123'456'789ULL};
  Json value = parse_json(dump_line(row_json(row)));
  EXPECT_EQ(value.dump(), R"({"pid":4242,"exe":"/x/栗栗助手.exe","stamp":133497818123456789})");
  EXPECT_EQ(row_from_json(value), row);
  value.erase("stamp");
  EXPECT_THROW(row_from_json(value), MalformedRecord);
  EXPECT_THROW(row_from_json(Json{{"pid", -1}, {"exe", "x"}, {"stamp", 1}}), MalformedRecord);
}

std::vector<std::uint32_t> pids(const std::vector<ProcessRow>& rows) {
  std::vector<std::uint32_t> out;
  for (const auto& row : rows) out.push_back(row.pid);
  return out;
}

// With the installation given, only its four own processes are listed. With nullopt, every running
// assistant anywhere is listed by name, the kernel copy included, but no adb process and not this
// test.
TEST(InstallationProcesses, ListsTheInstallationsOwnAndWithoutOneEveryAssistant) {
  InstallationWithProcesses env;
  std::uint32_t app = env.start(env.install, kApp);
  std::uint32_t kernel = env.start(env.install, std::string(SHELL_KERNEL));
  std::uint32_t adb = env.start(env.install, std::string(BUNDLED_ADB));
  std::uint32_t shell_adb = env.start(env.install, std::string(SHELL_ADB));
  std::uint32_t sub = env.start(env.install, kSubApp);
  std::uint32_t stray_adb = env.start(env.install, kStrayAdb);
  std::uint32_t other = env.start(env.other, kApp);
  std::uint32_t other_adb = env.start(env.other, std::string(BUNDLED_ADB));

  std::vector<ProcessRow> rows = installation_processes(env.install);
  EXPECT_THAT(pids(rows), UnorderedElementsAre(app, kernel, adb, shell_adb));
  for (const ProcessRow& row : rows) {
    EXPECT_TRUE(belongs_to_installation(row.exe, env.install)) << platform::path_text(row.exe);
    EXPECT_EQ(row.stamp, platform::process_stamp(row.pid));
    if (row.pid == app) {
      EXPECT_EQ(platform::path_text(row.exe.filename()), kApp);
    }
  }

  std::vector<std::uint32_t> anywhere = pids(installation_processes(std::nullopt));
  for (std::uint32_t pid : {app, kernel, sub, other}) EXPECT_THAT(anywhere, Contains(pid));
  for (std::uint32_t pid : {adb, shell_adb, stray_adb, other_adb}) EXPECT_THAT(anywhere, Not(Contains(pid)));
  EXPECT_THAT(anywhere, Not(Contains(platform::current_pid())));
}

TEST(InstallationProcesses, AnEndedProcessIsNotListed) {
  InstallationWithProcesses env;
  std::uint32_t app = env.start(env.install, kApp);
  env.children.kill(app);
  EXPECT_TRUE(installation_processes(env.install).empty());
}

TEST(RequestClose, OnlyTheSameProcessIsAsked) {
  InstallationWithProcesses env;
  std::uint32_t app = env.start(env.install, kApp);
  // The skip can only come after start, since windows() is known once a copy has opened.
  SKIP_WITHOUT_WINDOWS(env);
  std::vector<ProcessRow> rows = installation_processes(env.install);
  ASSERT_EQ(rows.size(), 1u);
  ProcessRow stale = rows[0];
  stale.stamp += 1;
  request_close(stale, env.install);
  ProcessRow moved = rows[0];
  moved.exe = env.install / "sub" / u8path(kApp);
  request_close(moved, env.install);
  // A stamp off by one or an executable in a subdirectory leaves the process running for half a
  // second; only the exact row closes it.
  EXPECT_FALSE(env.children.wait(app, 0.5)) << "a close request reached a process that did not match";
  request_close(rows[0], env.install);
  EXPECT_TRUE(env.children.wait(app, 30));
}

TEST(TerminateVerified, RefusesWhatIsNotOursAndEndsOnlyTheSameProcess) {
  InstallationWithProcesses env;
  std::uint32_t app = env.start(env.install, kApp, /*ignore_close=*/true);
  std::uint32_t other = env.start(env.other, kApp, /*ignore_close=*/true);
  ProcessRow row = installation_processes(env.install).at(0);
  ProcessRow foreign = installation_processes(env.other).at(0);
  ASSERT_EQ(foreign.pid, other);

  // A row from the other directory and a row carrying this test's own pid are refused with an
  // error rather than answered false.
  for (const ProcessRow& refused : {foreign, ProcessRow{platform::current_pid(), row.exe, row.stamp}}) {
    try {
      terminate_verified(refused, env.install);
      ADD_FAILURE() << "terminated pid " << refused.pid;
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "拒绝结束不属于本次安装的进程");
    }
  }
  // A row that claims our executable but whose pid names the other process.
  EXPECT_FALSE(terminate_verified(ProcessRow{other, row.exe, foreign.stamp}, env.install));
  ProcessRow stale = row;
  stale.stamp -= 1;
  EXPECT_FALSE(terminate_verified(stale, env.install));
  EXPECT_TRUE(env.children.running(app));
  EXPECT_TRUE(env.children.running(other));

  EXPECT_TRUE(terminate_verified(row, env.install));
  // A zero wait yields an exit code only because the process has already gone.
  EXPECT_TRUE(env.children.wait(app, 0));
  // Once it has gone there is nothing to end.
  EXPECT_FALSE(terminate_verified(row, env.install));
  EXPECT_TRUE(env.children.running(other));
}

}  // namespace
}  // namespace kivo::update_processes
