// Updates applied for real: the updater executable (or the install driver in this process, where
// a test must drive a collaborator) on a real installation of the demo application.
#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/update_install/install.h"
#include "core/foundation/paths.h"
#include "core/update_processes/locks.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/progress_ui.h"

#include <thread>
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::testing::read_file;

// Both versions end by themselves after a while, so that no test leaves a program behind that it
// did not start.
Json old_config() { return {{"version", "2.0.0"}, {"exit_after", 20}}; }
Json new_config(Json extra = Json::object()) {
  Json config = {{"version", "2.1.0"}, {"exit_after", 20}};
  for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
  return config;
}

std::vector<std::string> states_of(const std::vector<Json>& records) {
  std::vector<std::string> states;
  for (const Json& r : records) states.push_back(r["state"]);
  return states;
}

// The driver in this process, recording every status record it writes.
struct Recorded {
  std::vector<Json> records;
  upd::InstallOptions options;
  Recorded() {
    options.on_status = [this](const Json& record) { records.push_back(record); };
  }
};

pf::Child start_old_program(const UpdateFixture& f) {
  pf::SpawnOptions options;
  options.program = f.installation / kivo::testing::u8path("栗栗助手.exe");
  options.working_directory = f.installation;
  options.stdout_mode = pf::Stdio::kNull;
  options.stderr_mode = pf::Stdio::kNull;
  return pf::spawn(options);
}

TEST(UpdaterRun, SuccessfulUpdateReplacesTheProgramAndKeepsUserFiles) {
  UpdateFixture f(old_config(), new_config());
  pf::Child old_program = start_old_program(f);
  ASSERT_TRUE(f.wait_event(false, "open", 30));
  f.write_plan(exited_owner());
  EXPECT_EQ(f.run_updater(), 0);

  Json status = f.status();
  EXPECT_EQ(status["state"], "installed");
  EXPECT_EQ(status["version"], "2.1.0");
  EXPECT_FALSE(status.contains("replacement_mode"));
  // The old program was asked to close and did; the new one runs and acknowledged.
  EXPECT_TRUE(old_program.wait(10).has_value());
  auto ack = f.wait_event(true, "ack", 5);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(pf::process_stamp(static_cast<std::uint32_t>((*ack)["pid"].get<std::int64_t>())).has_value());
  // User files came along; the old tree is complete in the backup.
  EXPECT_EQ(read_file(f.installation / "data" / "notes.txt"), "user notes");
  EXPECT_EQ(read_file(f.installation / "settings.ini"), "theme=dark");
  EXPECT_NE(read_file(f.installation / "_internal" / "demo-app.json").find("2.1.0"), std::string::npos);
  EXPECT_EQ(f.fingerprint(f.work / "previous"), f.initial_fingerprint);
}

// The close button of the progress window (WM_CLOSE) only hides it; the update goes on.
TEST(UpdaterRun, ClosingTheProgressWindowDoesNotStopTheUpdate) {
  if (!pf::progress_window_supported()) GTEST_SKIP() << "no progress window on this system";
  UpdateFixture f(old_config(), new_config({{"ack_delay", 4}}));
  f.write_plan(exited_owner());
  pf::Child updater = f.start_updater();
  std::vector<std::uintptr_t> windows;
  for (int i = 0; i < 200 && windows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    windows = pf::find_progress_windows();
  }
  ASSERT_EQ(windows.size(), 1u);
  pf::post_window_close(windows[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(pf::window_visible(windows[0]));
  EXPECT_EQ(updater.wait(240), 0);
  EXPECT_EQ(f.status()["state"], "installed");
}

TEST(UpdaterRun, ProbeFailureLeavesTheInstallationAsItWas) {
  UpdateFixture f(old_config(), new_config({{"probe_exit", 3}}));
  f.write_plan(exited_owner());
  EXPECT_EQ(f.run_updater(), 1);
  Json status = f.status();
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["phase"], "probe");
  EXPECT_EQ(status["message"], "新版启动检查失败");
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
  EXPECT_FALSE(fs::exists(f.work / "previous"));
  // The owner is gone, so the old program is started again for the user.
  EXPECT_TRUE(f.wait_event(false, "open", 30));
}

TEST(UpdaterRun, BusyUpdateMutexFailsBeforeReady) {
  UpdateFixture f(old_config(), new_config());
  f.write_plan(exited_owner());
  update_processes::UpdateGuard held(f.installation);
  EXPECT_EQ(f.run_updater(), 1);
  Json status = f.status();
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["phase"], "verify");
  EXPECT_EQ(status["message"], "这份助手正在更新，请等待完成");
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
}

TEST(UpdaterRun, SecondUpdaterOnALockedInstallationRecordsAHelperError) {
  UpdateFixture f(old_config(), new_config());
  f.write_plan(exited_owner());
  update_processes::InstallLock held(f.installation);
  EXPECT_EQ(f.run_updater(), 2);
  Json record = parse_json(read_file(f.work / "helper-error.json"));
  EXPECT_EQ(record["phase"], "install");
  EXPECT_TRUE(record["winerror"].is_null());
  EXPECT_FALSE(fs::exists(f.work / "status.json"));
}

TEST(InstallDriver, StatusSequenceOfASuccessfulUpdate) {
  UpdateFixture f(old_config(), new_config());
  Recorded r;
  EXPECT_EQ(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), "installed");
  EXPECT_EQ(states_of(r.records), (std::vector<std::string>{"ready", "probe", "preserve", "replace_old", "replace_new",
                                                            "startup", "installed", "installed"}));
  EXPECT_EQ(r.records[1]["message"], "正在核验新版程序");
  EXPECT_TRUE(f.wait_event(true, "ack", 5));
}

TEST(InstallDriver, ProgramExitingBeforeItsAcknowledgementIsRolledBack) {
  UpdateFixture f(old_config(), new_config({{"start", "exit"}}));
  Recorded r;
  EXPECT_EQ(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), "restored");
  auto states = states_of(r.records);
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(states.end() - 3, states.end()),
            (std::vector<std::string>{"startup", "rollback", "restored"}));
  EXPECT_EQ(r.records.back()["phase"], "startup");
  EXPECT_EQ(r.records.back()["message"], "新版启动后退出");
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
  EXPECT_TRUE(f.wait_event(false, "open", 30));  // the old program is back for the user
}

TEST(InstallDriver, ProgramThatNeverAcknowledgesEndsUnconfirmed) {
  UpdateFixture f(old_config(), new_config({{"start", "no-ack"}, {"exit_after", 6}}));
  Recorded r;
  r.options.start_seconds = 1.5;
  EXPECT_EQ(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), "unconfirmed");
  EXPECT_EQ(r.records.back()["state"], "unconfirmed");
  EXPECT_TRUE(fs::exists(f.work / "previous"));
  EXPECT_TRUE(fs::exists(f.work / "recovery.json"));
}

TEST(InstallDriver, CancelMarkerDuringTheHandOffWait) {
  UpdateFixture f(old_config(), new_config());
  // This test process is the owner and keeps running; the marker ends the wait.
  Owner self{pf::current_pid(), *pf::process_stamp(pf::current_pid())};
  std::string digest = f.write_plan(self, {{"wait_owner_handoff", true}});
  kivo::testing::write_file(f.work / "cancel", "");
  Recorded r;
  EXPECT_EQ(upd::install(f.plan_path, digest, r.options), "failed");
  EXPECT_EQ(states_of(r.records), (std::vector<std::string>{"ready", "failed"}));
  EXPECT_EQ(r.records.back()["phase"], "handoff");
  EXPECT_EQ(r.records.back()["message"], "更新已取消，原程序未改变");
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
}

// The whole-directory move refused as a busy directory is refused on Windows.
void refuse_whole_move(const UpdateFixture& f, const fs::path& source, const fs::path& destination) {
  if (upd::same_path(source, f.installation) && upd::same_path(destination, f.work / "previous"))
    throw OsError("directory in use (simulated)", kErrorSharingViolation, 13);
  pf::rename_no_replace(source, destination);
}

TEST(InstallDriver, LockedDirectoryFallsBackToTheProgramEntrySwap) {
  UpdateFixture f(old_config(), new_config());
  Recorded r;
  r.options.rename = [&](const fs::path& s, const fs::path& d) { refuse_whole_move(f, s, d); };
  EXPECT_EQ(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), "installed");
  EXPECT_EQ(r.records.back()["replacement_mode"], "program_entries");
  // User entries never moved; the program is the new one.
  EXPECT_EQ(read_file(f.installation / "settings.ini"), "theme=dark");
  EXPECT_NE(read_file(f.installation / "_internal" / "demo-app.json").find("2.1.0"), std::string::npos);
  EXPECT_TRUE(f.wait_event(true, "ack", 5));
}

TEST(InstallDriver, InstalledRecordThatCannotBeWrittenLeavesTheCommitInPlace) {
  UpdateFixture f(old_config(), new_config());
  Recorded r;
  r.options.on_status = [&](const Json& record) {
    r.records.push_back(record);
    if (record["state"] == "installed") throw OsError("disk full (simulated)", std::nullopt, 28);
  };
  EXPECT_THROW(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), OsError);
  // Neither "unconfirmed" nor a rollback: the journal stays committed and the new program stays in.
  EXPECT_EQ(states_of(r.records).back(), "installed");
  Json journal = parse_json(read_file(f.work / "recovery.json"));
  EXPECT_EQ(journal["record"]["state"], "installed");
  EXPECT_NE(read_file(f.installation / "_internal" / "demo-app.json").find("2.1.0"), std::string::npos);
  EXPECT_TRUE(f.wait_event(true, "ack", 5));
}

TEST(InstallDriver, SwapWhoseRestoreFailsNeedsRecovery) {
  UpdateFixture f(old_config(), new_config());
  Recorded r;
  r.options.rename = [&](const fs::path& s, const fs::path& d) {
    // The new program cannot go in, and then the old one cannot come back.
    if (upd::path_within(s, f.work / "new") && d.filename() == kivo::testing::u8path("栗栗助手.exe"))
      throw OsError("new program refused (simulated)", kErrorAccessDenied, 13);
    if (upd::path_within(s, f.work / "previous") && upd::path_within(d, f.installation))
      throw OsError("put-back refused (simulated)", kErrorAccessDenied, 13);
    refuse_whole_move(f, s, d);
  };
  EXPECT_EQ(upd::install(f.plan_path, f.write_plan(exited_owner()), r.options), "recovery_required");
  Json last = r.records.back();
  EXPECT_EQ(last["state"], "recovery_required");
  EXPECT_EQ(last["recovery_journal"], pf::path_text(f.work / "recovery.json"));
}

}  // namespace
}  // namespace kivo::e2e
