// Updates applied for real: the updater executable on a real installation of the demo
// application. The install driver's own tests are in tests/update_install.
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
  f.prepare();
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
  f.prepare();
  pf::Child updater = f.start_updater();
  std::vector<std::uintptr_t> windows;
  for (int i = 0; i < 200 && windows.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    windows = pf::find_progress_windows();
  }
  ASSERT_EQ(windows.size(), 1u);
  pf::post_window_close(windows[0]);
  EXPECT_TRUE(kivo::testing::eventually([&] { return !pf::window_visible(windows[0]); }));
  EXPECT_EQ(updater.wait(240), 0);
  EXPECT_EQ(f.status()["state"], "installed");
}

TEST(UpdaterRun, ProbeFailureLeavesTheInstallationAsItWas) {
  UpdateFixture f(old_config(), new_config({{"probe_exit", 3}}));
  f.prepare();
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
  f.prepare();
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
  f.prepare();
  update_processes::InstallLock held(f.installation);
  EXPECT_EQ(f.run_updater(), 2);
  Json record = parse_json(read_file(f.work / "helper-error.json"));
  EXPECT_EQ(record["phase"], "install");
  EXPECT_TRUE(record["winerror"].is_null());
  EXPECT_FALSE(fs::exists(f.work / "status.json"));
}

}  // namespace
}  // namespace kivo::e2e
