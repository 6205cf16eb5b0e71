// First-time setup, repair and upgrade end to end: the real kivo tool as the installer, the real
// updater and the demo application, in a sandboxed user profile with sandboxed shell folders.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "core/setup_install/prepare_setup.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "tests/e2e/update_fixture.h"
#include "tests/installation_store/store_fixture.h"
#include "tests/setup_install/shell_sandbox.h"
#include "tools/kivo/release_pack.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
using kivo::testing::read_file;
using kivo::testing::u8path;
using kivo::testing::write_file;

struct SetupRun {
  int code = -1;
  std::string out, err;
  Json status;  // the final status record printed with --json (null when none)
};

class SetupE2e : public ::testing::Test {
 protected:
  kivo::testing::UserSandbox user;
  kivo::testing::ShellSandbox shell{user.root()};
  fs::path events = user.root() / "events.jsonl";
  // The process list the installer sees: nothing, unless a test adds a running copy.
  std::string listed_hex;

  // A release of the demo application: archive and descriptor file.
  std::pair<fs::path, fs::path> release(const std::string& version) {
    fs::path dir = user.root() / ("src-" + version);
    auto copy = [](const fs::path& from, const fs::path& to) {
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    copy(demo_app(), dir / u8path("栗栗助手.exe"));
    copy(updater(), dir / "_internal" / "kivo-updater.exe");
    write_file(dir / "_internal" / "demo-app.json",
               dump_line(Json{{"version", version}, {"exit_after", 20}, {"events", pf::path_text(events)}}));
    write_file(dir / "_internal" / "cloud-probe-profile.json", "{}");
    write_file(dir / "_internal" / "assets" / "release-public.hex", "00");
    fs::path archive = user.root() / ("KivoAssistant-" + version + ".zip");
    fs::path descriptor = user.root() / ("release-" + version + ".json");
    write_file(descriptor, dump_line(tools::pack_release_folder(dir, version, archive)));
    return {archive, descriptor};
  }

  SetupRun setup(const std::pair<fs::path, fs::path>& rel, const fs::path& directory, std::vector<std::string> extra = {}) {
    pf::SpawnOptions options;
    options.program = kivo_tool();
    options.arguments = {"setup", "--json"};
    for (auto& e : extra) options.arguments.push_back(e);
    for (const auto& a : {rel.first, rel.second, directory}) options.arguments.push_back(pf::path_text(a));
    options.set_environment["KIVO_TEST_DIALOG_LOG"] = pf::path_text(user.root() / "dialogs.log");
    options.set_environment["KIVO_TEST_PROCESS_LISTER"] =
        dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "hexout", listed_hex}));
    pf::RunResult result = pf::run_capture(options, 300);
    SetupRun run{result.timed_out ? -1 : result.exit_code, result.out, result.err, nullptr};
    try {
      run.status = parse_json(result.out);
    } catch (const std::exception&) {
    }
    return run;
  }

  std::size_t work_dirs() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(user.apps()))
      n += pf::path_text(entry.path().filename()).rfind(".kivo-update-", 0) == 0;
    return n;
  }

  void expect_installed(const SetupRun& run, const fs::path& directory, const std::string& version) {
    ASSERT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_EQ(run.status["state"], "installed");
    EXPECT_EQ(run.status["version"], version);
    for (const char* name : {".kivo-installation.json", "卸载栗栗助手.exe", "栗栗助手.exe"})
      EXPECT_TRUE(fs::is_regular_file(directory / u8path(name))) << name;
    EXPECT_EQ(parse_json(read_file(directory / "_internal" / "kivo-install.json")),
              (Json{{"schema", 1}, {"version", version}}));
    auto registered = installation_store::registered_targets();
    EXPECT_NE(std::find(registered.begin(), registered.end(), directory), registered.end());
  }
};

TEST_F(SetupE2e, SetupInstallsRepairsAndUpgrades) {
  fs::create_directories(user.apps());
  const fs::path target = user.apps() / u8path("栗栗助手");
  const std::string exe = pf::path_text(target / u8path("栗栗助手.exe"));
  auto v21 = release("2.1.0");
  auto v22 = release("2.2.0");

  // Into a missing directory: both links made for it.
  SetupRun run = setup(v21, target);
  expect_installed(run, target, "2.1.0");
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), exe);
  EXPECT_EQ(pf::read_link_target(shell.programs_link()), exe);
  EXPECT_FALSE(run.status.contains("shortcut_warning"));

  // Repair (same version), then upgrade.
  expect_installed(setup(v21, target), target, "2.1.0");
  expect_installed(setup(v22, target), target, "2.2.0");
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), exe);

  // An older release over a newer installation, a foreign directory and a running copy are
  // refused before anything is created.
  std::size_t before = work_dirs();
  run = setup(v21, target);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("已安装的版本更新，无需重复安装。"), std::string::npos) << run.err;
  const fs::path foreign = user.apps() / "foreign";
  write_file(foreign / "mine.txt", "user file");
  run = setup(v22, foreign);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("这个目录已有文件，但缺少有效安装标记。"), std::string::npos) << run.err;
  // The stand-in lists "栗栗助手.exe","1" in the console code page; one that cannot write the
  // name cannot show the refusal.
  const fs::path other = user.apps() / "other";
  const std::string name_hex = pf::oem_code_page() == 0     ? "E6A097E6A097E58AA9E6898B"
                               : pf::oem_code_page() == 936 ? "C0F5C0F5D6FACAD6"
                                                            : "";
  if (!name_hex.empty()) {
    listed_hex = "22" + name_hex + "2E657865222C2231220D0A";
    run = setup(v22, other);
    listed_hex.clear();
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("请先在旧助手中停止任务并关闭助手，再点“安装并打开”。无需关闭模拟器。"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(work_dirs(), before);

  // A second copy in an empty directory keeps the first copy's links unless told to take them.
  fs::create_directories(other);
  run = setup(v22, other);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.status["shortcuts"]["entries"][0]["state"], "preserved");
  EXPECT_EQ(run.status["shortcut_warning"].get<std::string>().rfind("旧入口保留：Desktop → " + exe, 0), 0u);
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), exe);
  run = setup(v22, other, {"--take-over", "Desktop"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), pf::path_text(other / u8path("栗栗助手.exe")));
  EXPECT_EQ(pf::read_link_target(shell.programs_link()), exe);
}

// A setup prepared but never run is an unfinished transaction; recovery through the installer
// finishes it and unblocks the directory.
TEST_F(SetupE2e, RecoverFinishesAPreparedSetup) {
  fs::create_directories(user.apps());
  const fs::path target = user.apps() / u8path("栗栗助手");
  auto v21 = release("2.1.0");
  setup_install::prepare_setup(v21.first, parse_json(read_file(v21.second)), target);
  EXPECT_EQ(setup(v21, target).code, 1);  // blocked by the prepared transaction

  pf::SpawnOptions options;
  options.program = kivo_tool();
  options.arguments = {"setup", "--recover", "--json", pf::path_text(target)};
  options.set_environment["KIVO_TEST_DIALOG_LOG"] = pf::path_text(user.root() / "dialogs.log");
  pf::RunResult result = pf::run_capture(options, 300);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  expect_installed(setup(v21, target), target, "2.1.0");
}

}  // namespace
}  // namespace kivo::e2e
