// First-time setup, repair and upgrade end to end: the real kivo tool as the installer, the real
// updater and the demo application, in a sandboxed user profile with sandboxed shell folders.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "core/installation_store/shortcuts.h"
#include "core/setup_install/prepare_setup.h"
#include "core/setup_install/shortcuts.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "platform/ui.h"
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
  // Replaces the stand-in list above when set ("" for the system's own).
  std::optional<std::string> lister;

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
        lister ? *lister : dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "hexout", listed_hex}));
    user.forget_key(installation_store::registry_key(directory));
    pf::RunResult result = pf::run_capture(options, 300);
    SetupRun run{result.timed_out ? -1 : result.exit_code, result.out, result.err, nullptr};
    try {
      run.status = parse_json(result.out);
    } catch (const std::exception&) {
    }
    return run;
  }

  std::size_t work_dirs(const fs::path& parent) const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(parent))
      n += pf::path_text(entry.path().filename()).rfind(".kivo-update-", 0) == 0;
    return n;
  }
  std::size_t work_dirs() const { return work_dirs(user.apps()); }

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
    EXPECT_TRUE(kivo::testing::registry_entry_exists(directory));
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

// A second shortcut writer holds the mutex past the 15000 ms wait: the setup still ends
// "installed", with the warning that names the time-out, and neither link is touched although the
// user chose to take both over.
TEST_F(SetupE2e, BusyShortcutsMutexStillInstalls) {
#ifndef _WIN32
  // The mutex stand-in lives in the runtime directory: a private one keeps the other setup tests
  // of a parallel run out of this long wait.
  const fs::path runtime = user.root() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  user.set("XDG_RUNTIME_DIR", pf::path_text(runtime));
#endif
  fs::create_directories(user.apps());
  const fs::path target = user.apps() / u8path("栗栗助手");
  const fs::path other_exe = user.apps() / "other" / u8path("栗栗助手.exe");
  write_file(other_exe, "another copy");
  const std::string other = pf::path_text(other_exe);
  for (const fs::path& link : {shell.desktop_link(), shell.programs_link()})
    pf::write_link(link, other, pf::path_text(other_exe.parent_path()), other, 0);
  auto v21 = release("2.1.0");

  auto holder = pf::NamedMutex::try_acquire(std::string(installation_store::SHORTCUTS_MUTEX));
  ASSERT_TRUE(holder.has_value());
  SetupRun run = setup(v21, target, {"--take-over", "Desktop,Programs"});
  holder->release();

  expect_installed(run, target, "2.1.0");
  EXPECT_EQ(run.status["shortcut_warning"],
            "助手已安装；入口登记未完成（TimeoutError）。请从本次安装目录打开“栗栗助手.exe”，原入口保留。");
  EXPECT_FALSE(run.status.contains("shortcuts"));
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), other);
  EXPECT_EQ(pf::read_link_target(shell.programs_link()), other);
}

// A portable copy (no receipt) gets both links and no uninstall registry entry: the real shell
// links and the real registry, nothing stood in for the registration. No installed program makes
// links for a portable copy (its updates make none), so the library call is the whole route.
TEST_F(SetupE2e, PortableCopyGetsLinksButNoEntry) {
  const fs::path portable = user.apps() / "portable";
  make_program(portable, Json{{"version", "2.1.0"}, {"events", pf::path_text(events)}}, "栗栗助手.exe");
  const fs::path exe = portable / u8path("栗栗助手.exe");
  Json result = setup_install::create_shortcuts(exe);
  EXPECT_EQ(result["warnings"], Json::array());
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), pf::path_text(exe));
  EXPECT_EQ(pf::read_link_target(shell.programs_link()), pf::path_text(exe));
  EXPECT_FALSE(kivo::testing::registry_entry_exists(portable));
  auto registered = installation_store::registered_targets();
  EXPECT_EQ(std::find(registered.begin(), registered.end(), portable), registered.end());
}

// A copy of the application running from another directory stops the setup before anything is
// created. The process list is a real one: the system's on Linux; on Windows a stand-in for
// tasklist that lists the running processes the same way, because Wine's tasklist lists nothing.
TEST_F(SetupE2e, RunningCopyElsewhereStopsTheSetup) {
#ifdef _WIN32
  // Under Wine the build runs this test a second time with a Chinese locale (code page 936).
  if (pf::oem_code_page() != 936)
    GTEST_SKIP() << "the OEM code page " << pf::oem_code_page() << " cannot write the program's name";
  lister = dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "tasklist"}));
#else
  lister = "";
#endif
  const fs::path copy = user.apps() / "running-copy";
  const fs::path copy_events = user.root() / "copy-events.jsonl";
  make_program(copy, Json{{"version", "2.0.0"}, {"start", "no-ack"}, {"exit_after", 120},
                          {"events", pf::path_text(copy_events)}},
               "栗栗助手.exe");
  pf::SpawnOptions start;
  start.program = copy / u8path("栗栗助手.exe");
  start.working_directory = copy;
  start.stdin_mode = start.stdout_mode = start.stderr_mode = pf::Stdio::kNull;
  pf::Child running = pf::spawn(start);
  const double deadline = monotonic_seconds() + 60;
  while (!fs::exists(copy_events) && monotonic_seconds() < deadline) sleep_seconds(0.1);

  const fs::path target = user.apps() / u8path("栗栗助手");
  SetupRun run = setup(release("2.1.0"), target);
  running.kill();
  running.wait(30);
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("请先在旧助手中停止任务并关闭助手，再点“安装并打开”。无需关闭模拟器。"), std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(work_dirs(), 0u);
  EXPECT_FALSE(fs::exists(shell.desktop_link()));
}

// Every path below `roots` with its content ("<dir>" for directories).
std::map<std::string, std::string> snapshot(const std::vector<fs::path>& roots) {
  std::map<std::string, std::string> items;
  for (const fs::path& root : roots)
    for (const auto& entry : fs::recursive_directory_iterator(root))
      items[pf::path_text(entry.path())] = entry.is_directory() ? "<dir>" : read_file(entry.path());
  return items;
}

// The uninstaller of an installation that `kivo setup` made and upgraded, started as a user
// starts it (no arguments), its question answered through the dialog hook.
TEST_F(SetupE2e, UninstallerRemovesWhatSetupInstalled) {
  // Worker directories go to a temporary folder of the sandbox.
  const fs::path temp = user.root() / "t";
  fs::create_directories(temp);
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) user.set(name, pf::path_text(temp));
  auto v21 = release("2.1.0");
  auto v22 = release("2.2.0");
  auto worker_dirs = [&] {
    std::vector<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(temp))
      if (pf::path_text(entry.path().filename()).rfind("kivo-uninstall-", 0) == 0) dirs.push_back(entry.path());
    return dirs;
  };

  struct Row {
    const char* answer;
    bool uninstalled;
    std::vector<std::string> left;  // what stays in the installation directory
  };
  const Row rows[] = {
      {"cancel", false, {}},
      {"no", true, {"data", "my-notes.txt"}},
      {"yes", true, {"my-notes.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    const fs::path parent = user.apps() / row.answer;
    const fs::path target = parent / u8path("栗栗助手");
    fs::create_directories(parent);
    // Each row takes both entries over from the installation of the row before.
    expect_installed(setup(v21, target, {"--take-over", "Desktop,Programs"}), target, "2.1.0");
    expect_installed(setup(v22, target), target, "2.2.0");  // the upgrade leaves a backup
    ASSERT_EQ(pf::read_link_target(shell.programs_link()), pf::path_text(target / u8path("栗栗助手.exe")));
    write_file(target / "my-notes.txt", "mine");
    write_file(target / "data" / "settings.json", "{}");
    ASSERT_GT(work_dirs(parent), 0u);
    const Json listed = parse_json(read_file(target / ".kivo-installation.json"))["files"];
    const auto before = snapshot({parent, shell.desktop(), shell.programs()});

    pf::SpawnOptions options;
    options.program = target / u8path("卸载栗栗助手.exe");
    options.working_directory = target;
    options.set_environment[pf::DIALOG_LOG_VARIABLE] = pf::path_text(user.root() / "uninstall-dialogs.log");
    options.set_environment[pf::DIALOG_ANSWER_VARIABLE] = row.answer;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
    pf::Child entry = pf::spawn(options);
    std::optional<int> code = entry.wait(120);
    if (!code) entry.kill();
    EXPECT_EQ(code, 0);

    if (!row.uninstalled) {
      EXPECT_EQ(snapshot({parent, shell.desktop(), shell.programs()}), before);
      EXPECT_TRUE(worker_dirs().empty());
      EXPECT_TRUE(kivo::testing::registry_entry_exists(target));
      continue;
    }
    // The worker has finished once the receipt is gone and its directory is cleaned up. Wine's
    // script interpreter is a stub, so there the directory stays with the result and is removed
    // here once the worker has let go of it. A removal while the worker still runs stops
    // part-way, perhaps with the result already deleted, so the result counts once seen.
    // Generous: under Wine on a loaded machine the worker first ends the running program.
    const double deadline = monotonic_seconds() + 240;
    bool finished = false;
    std::set<fs::path> results;
    while (!finished && monotonic_seconds() < deadline) {
      sleep_seconds(0.2);
      if (fs::exists(target / ".kivo-installation.json")) continue;
      finished = true;
      for (const fs::path& dir : worker_dirs()) {
        if (kivo::testing::under_wine() && fs::exists(dir / "result.json")) results.insert(dir);
        std::error_code busy;
        if (!results.count(dir)) finished = false;
        else fs::remove_all(dir, busy);
        if (busy) finished = false;
      }
    }
    ASSERT_TRUE(finished) << "the uninstall worker did not finish; dialogs:\n"
                          << (fs::exists(user.root() / "uninstall-dialogs.log") ? read_file(user.root() / "uninstall-dialogs.log") : "");
    for (const auto& [name, digest] : listed.items()) EXPECT_FALSE(fs::exists(target / u8path(name))) << name;
    EXPECT_EQ(work_dirs(parent), 0u);
    EXPECT_FALSE(fs::exists(shell.desktop_link()));
    EXPECT_FALSE(fs::exists(shell.programs_link()));
    EXPECT_FALSE(kivo::testing::registry_entry_exists(target));
    std::vector<std::string> left = pf::list_directory(target);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, row.left);
    EXPECT_EQ(read_file(target / "my-notes.txt"), "mine");
  }
  // The installation that stayed keeps its registry entry through the other two uninstalls.
  EXPECT_TRUE(kivo::testing::registry_entry_exists(user.apps() / "cancel" / u8path("栗栗助手")));
}

}  // namespace
}  // namespace kivo::e2e
