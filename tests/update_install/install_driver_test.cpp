// The install driver in this process, where a test must drive a collaborator, on a real
// installation of the demo application and a real update prepared as production prepares it.
#include "core/update_install/install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::testing::read_file;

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

TEST(InstallDriver, StatusSequenceOfASuccessfulUpdate) {
  UpdateFixture f(old_config(), new_config());
  Recorded r;
  EXPECT_EQ(upd::install(f.plan_path, f.prepare(), r.options), "installed");
  EXPECT_EQ(states_of(r.records), (std::vector<std::string>{"ready", "probe", "preserve", "replace_old", "replace_new",
                                                            "startup", "installed", "installed"}));
  EXPECT_EQ(r.records[1]["message"], "正在核验新版程序");
  EXPECT_TRUE(f.wait_event(true, "ack", 5));
}

TEST(InstallDriver, ProgramExitingBeforeItsAcknowledgementIsRolledBack) {
  UpdateFixture f(old_config(), new_config({{"start", "exit"}}));
  Recorded r;
  EXPECT_EQ(upd::install(f.plan_path, f.prepare(), r.options), "restored");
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
  EXPECT_EQ(upd::install(f.plan_path, f.prepare(), r.options), "unconfirmed");
  EXPECT_EQ(r.records.back()["state"], "unconfirmed");
  EXPECT_TRUE(fs::exists(f.work / "previous"));
  EXPECT_TRUE(fs::exists(f.work / "recovery.json"));
}

TEST(InstallDriver, CancelMarkerDuringTheHandOffWait) {
  UpdateFixture f(old_config(), new_config());
  // This test process is the owner and keeps running; the marker ends the wait.
  std::string digest = f.prepare_in_this_process(true);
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
  EXPECT_EQ(upd::install(f.plan_path, f.prepare(), r.options), "installed");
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
  EXPECT_THROW(upd::install(f.plan_path, f.prepare(), r.options), OsError);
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
  EXPECT_EQ(upd::install(f.plan_path, f.prepare(), r.options), "recovery_required");
  Json last = r.records.back();
  EXPECT_EQ(last["state"], "recovery_required");
  EXPECT_EQ(last["recovery_journal"], pf::path_text(f.work / "recovery.json"));
}

}  // namespace
}  // namespace kivo::e2e
