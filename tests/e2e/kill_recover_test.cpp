// Explicit recovery with the real executables: the updater's --recover route and its outcomes, and
// updates killed at journal saves and at random instants that one recovery must leave exactly old or
// exactly new.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/clock.h"
#include "core/update_processes/locks.h"
#include "core/update_recovery/recovery.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/e2e/kill_round.h"
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
namespace ur = kivo::update_recovery;
using kivo::testing::read_file;

using pf::present;

struct RecoverRun {
  int code;
  std::string dialog;
};

RecoverRun recover(const UpdateFixture& f, const std::string& digest) {
  const fs::path log = f.sandbox / "recover-dialog.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  pf::SpawnOptions options;
  options.program = updater();
  options.arguments = {"--recover", pf::path_text(f.plan_path), digest};
  // Dialogs go to the log file on Windows and to standard error elsewhere.
  options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(log);
  pf::RunResult run = pf::run_capture(options, 120);
  std::string shown = present(log) ? read_file(log) : run.err;
  return {run.timed_out ? -1 : run.exit_code, shown};
}

std::string dialog(std::string_view text, bool information) {
  return pf::dialog_text("栗栗助手 · 安装修复", std::string(text),
                         information ? pf::DialogIcon::kInformation : pf::DialogIcon::kWarning);
}

Json demo_config(const char* version) { return {{"version", version}, {"exit_after", 20}}; }

TEST(RecoverRoute, OutcomesDialogsAndExitCodes) {
  UpdateFixture f(demo_config("2.0.0"), demo_config("2.1.0"));
  f.prepare();

  // While the demo application runs from the installation: "blocked", nothing written at all.
  {
    pf::SpawnOptions options;
    options.program = f.installation / kivo::testing::u8path("栗栗助手.exe");
    options.working_directory = f.installation;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
    pf::Child running = pf::spawn(options);
    ASSERT_TRUE(f.wait_event(false, "open", 30));
    const auto before = f.fingerprint(f.work);
    RecoverRun blocked = recover(f, f.digest);
    EXPECT_EQ(blocked.code, 1);
    EXPECT_EQ(blocked.dialog, dialog(ur::kBlockedMessage, false));
    EXPECT_EQ(f.fingerprint(f.work), before);
    running.kill();
    running.wait();
  }

  // Another holder of the install lock file: the error ends the process without a dialog.
  {
    update_processes::InstallLock held(f.installation);
    const auto before = f.fingerprint(f.work);
    RecoverRun locked = recover(f, f.digest);
    EXPECT_NE(locked.code, 0);
    EXPECT_NE(locked.code, 1);
    EXPECT_EQ(locked.dialog.find("栗栗助手 · 安装修复"), std::string::npos) << locked.dialog;
    EXPECT_EQ(f.fingerprint(f.work), before);
  }

  // A backup without a journal: "recovery_required", every file left where it is.
  fs::create_directories(f.work / "previous");
  const auto installation = f.fingerprint(f.installation);
  RecoverRun refused = recover(f, f.digest);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.dialog, dialog(std::string(ur::kRecoveryRequiredPrefix) +
                                       "旧事务缺少可核验的移动前记录，请保留备份人工检查",
                                   false));
  EXPECT_TRUE(present(f.work / "recovery-error.json"));
  EXPECT_EQ(f.fingerprint(f.installation), installation);
  fs::remove(f.work / "previous");

  // A prepared plan that never ran is cancelled: "failed", exit 0.
  RecoverRun cancelled = recover(f, f.digest);
  EXPECT_EQ(cancelled.code, 0);
  EXPECT_EQ(cancelled.dialog, dialog(ur::kCancelledMessage, true));
  EXPECT_EQ(f.status()["state"], "failed");
  EXPECT_EQ(f.fingerprint(f.installation), installation);
}

// The journal saves a kill can follow, each taken twice, then random instants across a whole
// update. "installed" and "restored" and their dialogs are checked by every round.
TEST(KillAndRecover, EveryRoundEndsExactlyOldOrExactlyNew) {
  std::vector<KillPoint> points;
  for (int i = 0; i < 2; ++i) {
    points.push_back({std::string("prepared"), false, 0});
    points.push_back({std::string("replacing"), true, 0});
    points.push_back({std::string("replacing"), false, 0});
    points.push_back({std::string("starting"), false, 0});
    points.push_back({std::string("startup"), false, 0});
  }
  // An update left alone measures how long one takes here.
  RoundResult whole = kill_and_recover({std::nullopt, false, 600});
  EXPECT_FALSE(whole.killed);
  EXPECT_EQ(whole.outcome, "new");
  EXPECT_TRUE(whole.faults.empty()) << ::testing::PrintToString(whole.faults);
  std::mt19937 random(20261216);
  std::uniform_real_distribution<double> instant(0, whole.update_seconds * 1.5);
  for (int i = 0; i < 14; ++i) points.push_back({std::nullopt, false, instant(random)});

  std::map<std::string, int> outcomes;
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.state ? *point.state + (point.pending ? " (pending)" : "")
                             : "after " + std::to_string(point.delay) + " s");
    RoundResult round = kill_and_recover(point);
    ++outcomes[round.outcome];
    EXPECT_TRUE(round.outcome == "old" || round.outcome == "new") << round.outcome;
    EXPECT_TRUE(round.faults.empty()) << ::testing::PrintToString(round.faults);
  }
  // Both ends are reached: kills before the acknowledgement restore, kills after it commit.
  EXPECT_GT(outcomes["old"], 0);
  EXPECT_GT(outcomes["new"], 0);
}

}  // namespace
}  // namespace kivo::e2e
