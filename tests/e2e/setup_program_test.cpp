// The setup program end to end: packed by the real kivo tool from a release of the demo
// application, run as an administrator's script runs it (--quiet), with the real updater, in a
// sandboxed user profile with sandboxed shell folders.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "core/setup_install/prepare_setup.h"
#include "core/setup_install/setup_payload.h"
#include "core/update_recovery/discovery.h"
#include "core/setup_install/installer.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "platform/setup_ui.h"
#include "platform/shell.h"
#include "platform/spawn.h"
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

struct Release {
  fs::path archive, descriptor, program;  // program: the setup program carrying the release
  fs::path events;                        // what its demo application does
};

class SetupProgram : public ::testing::Test {
 protected:
  kivo::testing::UserSandbox user;
  kivo::testing::ShellSandbox shell{user.root()};
  fs::path temp = user.root() / "t";
  fs::path log = user.apps() / ".kivo-setup.log";

  void SetUp() override {
    fs::create_directories(temp);
    fs::create_directories(user.apps());
    // The setup program copies what it carries into the temporary folder: the sandbox's.
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) user.set(name, pf::path_text(temp));
#ifndef _WIN32
    // One setup program runs at a time in a session; the stand-in of the session's named objects
    // lives in the runtime directory, so a private one keeps parallel tests from meeting there.
    const fs::path runtime = user.root() / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    user.set("XDG_RUNTIME_DIR", pf::path_text(runtime));
#endif
  }

  // A release of the demo application packed into a setup program by `kivo pack-setup`.
  Release release(const std::string& version) {
    Release r;
    const fs::path dir = user.root() / ("src-" + version);
    r.events = user.root() / ("events-" + version + ".jsonl");
    auto copy = [](const fs::path& from, const fs::path& to) {
      fs::create_directories(to.parent_path());
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    };
    copy(demo_app(), dir / u8path("栗栗助手.exe"));
    copy(updater(), dir / "_internal" / "kivo-updater.exe");
    write_file(dir / "_internal" / "demo-app.json",
               dump_line(Json{{"version", version}, {"exit_after", 20}, {"events", pf::path_text(r.events)}}));
    write_file(dir / "_internal" / "cloud-probe-profile.json", "{}");
    write_file(dir / "_internal" / "assets" / "release-public.hex", "00");
    r.archive = user.root() / ("KivoAssistant-" + version + ".zip");
    r.descriptor = user.root() / ("release-" + version + ".json");
    write_file(r.descriptor, dump_line(tools::pack_release_folder(dir, version, r.archive)));
    r.program = user.root() / ("setup-" + version + ".exe");
    pf::SpawnOptions pack;
    pack.program = kivo_tool();
    pack.arguments = {"pack-setup", pf::path_text(r.archive), pf::path_text(r.descriptor), pf::path_text(r.program)};
    pf::RunResult packed = pf::run_capture(pack, 120);
    EXPECT_EQ(packed.exit_code, 0) << packed.out << packed.err;
    return r;
  }

  struct Run {
    int code = -1;
    std::string log;  // what this run added to the log
  };

  pf::SpawnOptions options(const fs::path& program, const std::vector<std::string>& arguments) const {
    pf::SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    // Dialogs, the updater's included, are written to a file instead of waiting for a click.
    options.set_environment[pf::DIALOG_LOG_VARIABLE] = pf::path_text(user.root() / "dialogs.log");
    // The process list the installer sees: nothing.
    options.set_environment["KIVO_TEST_PROCESS_LISTER"] =
        dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "hexout", ""}));
    options.stdin_mode = pf::Stdio::kNull;
    return options;
  }

  Run run(const fs::path& program, const std::vector<std::string>& arguments) {
    const std::string before = fs::exists(log) ? read_file(log) : "";
    pf::RunResult result = pf::run_capture(options(program, arguments), 300);
    Run r{result.timed_out ? -1 : result.exit_code, ""};
    const std::string after = fs::exists(log) ? read_file(log) : "";
    r.log = after.substr(std::min(before.size(), after.size()));
    // Whatever the outcome, the copy of the release is gone.
    EXPECT_TRUE(fs::is_empty(temp)) << pf::list_directory(temp).front();
    return r;
  }

  // Waits until `count` transactions of `directory` have all ended; returns the row of the one
  // that is new since the last call (rows come in the order of their folders' random names).
  Json wait_finished(const fs::path& directory, std::size_t count) {
    const double deadline = monotonic_seconds() + 240;
    std::vector<Json> rows;
    while (monotonic_seconds() < deadline) {
      rows = update_recovery::discover_transactions(directory);
      if (rows.size() >= count && setup_install::all_finished(rows)) break;
      sleep_seconds(0.1);
    }
    EXPECT_EQ(rows.size(), count);
    EXPECT_TRUE(setup_install::all_finished(rows)) << dump_line(Json(rows));
    Json newest = nullptr;
    for (const Json& row : rows)
      if (seen_plans.insert(row.value("plan_path", "")).second) newest = row;
    return newest;
  }
  // A row and the updater's own status record, which says why where the row does not.
  static std::string why(const Json& row) {
    if (!row.is_object()) return "no new transaction";
    const fs::path status = u8path(row.value("plan_path", "")).parent_path() / "status.json";
    return dump_line(row) + "\n" + (fs::exists(status) ? read_file(status) : "no status record");
  }
  std::set<std::string> seen_plans;

  std::size_t work_dirs() const {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(user.apps()))
      n += pf::path_text(entry.path().filename()).rfind(".kivo-update-", 0) == 0;
    return n;
  }

  std::size_t acks(const Release& r) const {
    if (!fs::exists(r.events)) return 0;
    std::size_t n = 0;
    std::stringstream lines(read_file(r.events));
    for (std::string line; std::getline(lines, line);) n += parse_json(line).value("event", "") == "ack";
    return n;
  }

  void expect_installed(const fs::path& directory, const std::string& version) {
    for (const char* name : {".kivo-installation.json", "卸载栗栗助手.exe", "栗栗助手.exe"})
      EXPECT_TRUE(fs::is_regular_file(directory / u8path(name))) << name;
    EXPECT_EQ(parse_json(read_file(directory / "_internal" / "kivo-install.json")),
              (Json{{"schema", 1}, {"version", version}}));
    EXPECT_TRUE(kivo::testing::registry_entry_exists(directory));
    user.forget_key(installation_store::registry_key(directory));
  }
};

// The silent mode takes the window's decisions; the exit code and the log tell the outcome.
TEST_F(SetupProgram, QuietModeDecidesAsTheWindowDoes) {
  const fs::path target = user.apps() / u8path("栗栗助手");
  const std::string exe = pf::path_text(target / u8path("栗栗助手.exe"));
  const fs::path other = user.apps() / "other" / u8path("栗栗助手.exe");
  write_file(other, "another copy");
  pf::write_link(shell.desktop_link(), pf::path_text(other), pf::path_text(other.parent_path()), pf::path_text(other), 0);
  pf::write_link(shell.programs_link(), pf::path_text(other), pf::path_text(other.parent_path()), pf::path_text(other), 0);
  const Release v21 = release("2.1.0"), v22 = release("2.2.0");

  // A damaged copy of the setup program: one byte of the archive it carries changed.
  const fs::path damaged = user.root() / "damaged.exe";
  std::string bytes = read_file(v22.program);
  bytes[fs::file_size(v22.program) - setup_install::SETUP_TRAILER_BYTES - 400] ^= 0x20;
  write_file(damaged, bytes);
  fs::permissions(damaged, fs::status(v22.program).permissions());
  const fs::path foreign = user.apps() / "foreign";
  write_file(foreign / "mine.txt", "a user's file");

  struct Case {
    std::string name;
    const fs::path* program;
    std::vector<std::string> arguments;
    int code;
    std::string logged;                // a text the log holds
    std::optional<std::string> version;  // installed afterwards in the target
    std::string desktop, programs;       // the links afterwards
  };
  const std::string mine = pf::path_text(other);
  const std::string dir = pf::path_text(target);
  const std::vector<Case> cases = {
      {"usage", &v21.program, {"--quiet", "--take-over", "Start"}, 2, "", std::nullopt, mine, mine},
      {"window options without --quiet", &v21.program, {"--dir", dir}, 2, "", std::nullopt, mine, mine},
      {"damaged", &damaged, {"--quiet", "--dir", dir}, 1, std::string(setup_install::kSetupDamaged), std::nullopt,
       mine, mine},
      {"foreign", &v21.program, {"--quiet", "--dir", pf::path_text(foreign)}, 1,
       std::string(setup_install::kForeignDirectory), std::nullopt, mine, mine},
      // Nothing is taken over unasked; the slot named is.
      {"new, one slot taken over", &v21.program, {"--quiet", "--dir", dir, "--take-over", "Programs"}, 0, "结果：installed",
       "2.1.0", mine, exe},
      {"repair", &v21.program, {"--quiet", "--dir", dir}, 0, "修复", "2.1.0", mine, exe},
      {"upgrade", &v22.program, {"--quiet", "--dir", dir, "--take-over", "Desktop,Programs"}, 0, "升级", "2.2.0", exe,
       exe},
      {"older over newer", &v21.program, {"--quiet", "--dir", dir}, 1, std::string(setup_install::kNewerInstalled),
       "2.2.0", exe, exe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = work_dirs();
    const bool existed = fs::exists(target);
    const std::size_t acks_before = acks(v21) + acks(v22);
    const Run r = run(*c.program, c.arguments);
    EXPECT_EQ(r.code, c.code) << r.log;
    EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
    if (c.code == 0) {
      expect_installed(target, *c.version);
      EXPECT_GT(acks(v21) + acks(v22), acks_before);  // the installed program was started
      EXPECT_EQ(work_dirs(), before + 1);
    } else {
      EXPECT_EQ(work_dirs(), before);
      EXPECT_EQ(fs::exists(target), existed);
      if (c.version) {
        EXPECT_EQ(parse_json(read_file(target / "_internal" / "kivo-install.json"))["version"], *c.version);
      }
    }
    EXPECT_EQ(pf::read_link_target(shell.desktop_link()), c.desktop);
    EXPECT_EQ(pf::read_link_target(shell.programs_link()), c.programs);
  }
  EXPECT_FALSE(fs::exists(foreign / ".kivo-installation.json"));
  // No window at all: not even the updater's dialog about the desktop entry it had to keep.
  EXPECT_FALSE(fs::exists(user.root() / "dialogs.log")) << read_file(user.root() / "dialogs.log");
}

// An unfinished transaction of the folder stops the silent setup until --recover finishes it.
TEST_F(SetupProgram, QuietModeRecoversOnlyWhenAsked) {
  const fs::path target = user.apps() / u8path("栗栗助手");
  const Release v21 = release("2.1.0");
  setup_install::prepare_setup(v21.archive, parse_json(read_file(v21.descriptor)), target);

  Run r = run(v21.program, {"--quiet", "--dir", pf::path_text(target)});
  EXPECT_EQ(r.code, 1) << r.log;
  EXPECT_NE(r.log.find("--recover"), std::string::npos) << r.log;
  EXPECT_FALSE(fs::exists(target));

  r = run(v21.program, {"--quiet", "--dir", pf::path_text(target), "--recover"});
  EXPECT_EQ(r.code, 0) << r.log;
  expect_installed(target, "2.1.0");
  for (const Json& row : update_recovery::discover_transactions(target)) EXPECT_TRUE(update_recovery::row_finished(row));
  EXPECT_FALSE(fs::exists(user.root() / "dialogs.log")) << read_file(user.root() / "dialogs.log");
}

#ifdef _WIN32
// The window, driven by its controls from another process as a person drives it: a new
// installation that takes one slot over, a repair started with Enter, an upgrade, a refused
// foreign folder, and the recovery of an update killed in its swap.
class SetupWindow : public SetupProgram {
 protected:
  pf::Child open(const fs::path& program) {
    pf::SpawnOptions start = options(program, {});
    start.stdout_mode = start.stderr_mode = pf::Stdio::kNull;
    return pf::spawn(start);
  }
  std::string drive(const pf::Child& window, const std::vector<std::string>& commands) {
    pf::SpawnOptions driver;
    driver.program = KIVO_SETUP_DRIVER_PATH;
    driver.arguments = {std::to_string(window.pid())};
    driver.arguments.insert(driver.arguments.end(), commands.begin(), commands.end());
    pf::RunResult result = pf::run_capture(driver, 300);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result.out;
  }
  Json state(const pf::Child& window) { return parse_json(drive(window, {"state"})); }
  static std::string id(int control) { return std::to_string(control); }
};

TEST_F(SetupWindow, InstallsRepairsUpgradesRefusesAndRecovers) {
  const fs::path target = user.apps() / u8path("栗栗助手");
  const std::string exe = pf::path_text(target / u8path("栗栗助手.exe"));
  const fs::path other = user.apps() / "other" / u8path("栗栗助手.exe");
  write_file(other, "another copy");
  const std::string mine = pf::path_text(other);
  for (const fs::path& link : {shell.desktop_link(), shell.programs_link()})
    pf::write_link(link, mine, pf::path_text(other.parent_path()), mine, 0);
  const Release v21 = release("2.1.0"), v22 = release("2.2.0");

  // A new installation: the folder typed, the desktop slot taken over, "安装并打开" pressed.
  pf::Child window = open(v21.program);
  drive(window, {"ready", "120", "folder", pf::path_text(target)});
  Json shown = state(window);
  EXPECT_EQ(shown["heading"], "安装栗栗助手 2.1.0");
  EXPECT_EQ(shown["status"], setup_install::new_install_message("2.1.0", false));
  EXPECT_EQ(shown["install"], true);
  EXPECT_EQ(shown["recover"], false);
  EXPECT_EQ(shown["desktop_box"], (Json{{"offered", true}, {"checked", false}}));
  EXPECT_NE(shown["desktop"].get<std::string>().find(mine), std::string::npos) << shown;
  drive(window, {"click", id(pf::kSetupDesktopBox), "click", id(pf::kSetupInstall)});
  EXPECT_EQ(window.wait(120), 0);
  Json row = wait_finished(target, 1);
  EXPECT_EQ(row["state"], "installed") << why(row);
  expect_installed(target, "2.1.0");
  EXPECT_GT(acks(v21), 0u);
  EXPECT_EQ(pf::read_link_target(shell.desktop_link()), exe);
  EXPECT_EQ(pf::read_link_target(shell.programs_link()), mine);

  // A repair of the registered installation, which the window proposes; Enter installs.
  window = open(v21.program);
  drive(window, {"ready", "120"});
  shown = state(window);
  EXPECT_EQ(shown["folder"], pf::path_text(target));
  EXPECT_EQ(shown["status"], setup_install::repair_message("2.1.0"));
  EXPECT_EQ(shown["desktop_box"]["offered"], false);  // it already serves this installation
  EXPECT_EQ(shown["programs_box"]["offered"], true);
  drive(window, {"key", "return"});
  EXPECT_EQ(window.wait(120), 0);
  row = wait_finished(target, 2);
  EXPECT_EQ(row["state"], "installed") << why(row);

  // An upgrade.
  window = open(v22.program);
  drive(window, {"ready", "120"});
  EXPECT_EQ(state(window)["status"], setup_install::upgrade_message("2.1.0", "2.2.0"));
  drive(window, {"click", id(pf::kSetupInstall)});
  EXPECT_EQ(window.wait(120), 0);
  row = wait_finished(target, 3);
  EXPECT_EQ(row["state"], "installed") << why(row);
  expect_installed(target, "2.2.0");

  // A foreign folder: the button stays disabled, Enter does nothing, Esc leaves; nothing written.
  const fs::path foreign = user.apps() / "foreign";
  write_file(foreign / "mine.txt", "a user's file");
  window = open(v22.program);
  drive(window, {"ready", "120", "folder", pf::path_text(foreign)});
  shown = state(window);
  EXPECT_EQ(shown["status"], std::string(setup_install::kForeignDirectory));
  EXPECT_EQ(shown["install"], false);
  drive(window, {"key", "return", "key", "escape"});
  EXPECT_EQ(window.wait(60), 1);
  EXPECT_EQ(pf::list_directory(foreign), std::vector<std::string>{"mine.txt"});
  EXPECT_EQ(work_dirs(), 3u);

  // An upgrade to 2.3.0, its updater killed as soon as the journal shows the swap under way.
  const Release v23 = release("2.3.0");
  pf::SpawnOptions upgrade = options(v23.program, {"--quiet", "--dir", pf::path_text(target)});
  upgrade.stdout_mode = upgrade.stderr_mode = pf::Stdio::kNull;
  pf::Child quiet = pf::spawn(upgrade);
  std::string killed;
  const double deadline = monotonic_seconds() + 240;
  while (killed.empty() && monotonic_seconds() < deadline && !quiet.wait(0)) {
    for (const auto& entry : fs::directory_iterator(user.apps())) {
      Json record;
      try {
        record = parse_json(read_file(entry.path() / "recovery.json"))["record"];
      } catch (...) {
        continue;
      }
      const std::string journal = record.is_object() ? record.value("state", "") : "";
      if (journal != "replacing" && journal != "starting" && journal != "startup") continue;
      for (const auto& process : pf::process_snapshot()) {
        if (process.name != "kivo-updater.exe") continue;
        auto handle = pf::ProcessHandle::open(process.pid, pf::ProcessHandle::Access::kTerminate);
        if (handle && update_install::same_path(handle->image_path().parent_path(), entry.path())) handle->terminate();
      }
      killed = journal;
    }
    sleep_seconds(0.001);
  }
  ASSERT_FALSE(killed.empty()) << "the updater ended before its swap could be interrupted";
  quiet.wait(120);
  // A program that the killed updater had started is closed by its user before a recovery.
  for (const auto& process : pf::process_snapshot())
    if (auto handle = pf::ProcessHandle::open(process.pid, pf::ProcessHandle::Access::kTerminate);
        handle && process.name == "栗栗助手.exe" && update_install::same_path(handle->image_path().parent_path(), target))
      handle->terminate();

  // Killed in its swap, the installation may be moved aside and so no longer be proposed: the
  // user names its folder.
  window = open(v22.program);
  drive(window, {"ready", "120", "folder", pf::path_text(target)});
  shown = state(window);
  EXPECT_EQ(shown["recover_notice"], std::string(update_recovery::kPendingMessage)) << shown;
  EXPECT_EQ(shown["recover"], true);
  EXPECT_EQ(shown["install"], false);
  drive(window, {"click", id(pf::kSetupRecover), "ready", "300"});
  shown = state(window);
  EXPECT_EQ(shown["recover"], false) << shown;
  wait_finished(target, 4);
  const std::string version = parse_json(read_file(target / "_internal" / "kivo-install.json"))["version"];
  EXPECT_TRUE(version == "2.2.0" || version == "2.3.0") << version;
  drive(window, {"key", "escape"});
  EXPECT_EQ(window.wait(60), 1);
}
#endif

}  // namespace
}  // namespace kivo::e2e
