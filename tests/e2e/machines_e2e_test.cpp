// Updates on machines that are not clean: something of the user's holds a file, a helper of the
// application ignores the close request, a second update is started, a cleaning tool changes the
// work directory. Each case drives the real updater and the real demo application and checks from
// outside: the installation is exactly the old tree or exactly the new release with the user's
// files, the status record and the dialog name the cause, nothing beside the installation and
// its work directory changed, and a later update succeeds once the cause is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/update_install/install.h"
#include "core/update_install/prepare.h"
#include "core/update_processes/processes.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "tests/e2e/update_fixture.h"
#include "tests/installation_store/store_fixture.h"
#include "tests/setup_install/shell_sandbox.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::testing::read_file;
using kivo::testing::u8path;
using kivo::testing::write_file;

constexpr const char* kAppExe = "栗栗助手.exe";

class Machines : public ::testing::Test {
 protected:
  // One release pair for every case: packing it is the costly part.
  static void SetUpTestSuite() {
    pair_ = std::make_unique<ReleasePair>();
  }
  static void TearDownTestSuite() { pair_.reset(); }
  static const ReleasePair& pair() { return *pair_; }

 private:
  static std::unique_ptr<ReleasePair> pair_;
};

std::unique_ptr<ReleasePair> Machines::pair_;

// What lies beside the installation and its work directories (a neighbour's folder) and elsewhere
// in the sandbox, which no update may change.
class Surroundings {
 public:
  explicit Surroundings(const UpdateFixture& f) : Surroundings(f.apps, f.sandbox.path(), f.installation.filename()) {}
  // `apps` holds the installation `installation`; `elsewhere` is a folder of the user's.
  Surroundings(fs::path apps, fs::path elsewhere, fs::path installation)
      : apps_(std::move(apps)), elsewhere_(std::move(elsewhere)), installation_(std::move(installation)) {
    write_file(apps_ / "Other" / "keep.txt", "a neighbour's file");
    write_file(elsewhere_ / "Desktop" / "note.txt", "the user's note");
    before_ = fingerprint();
  }
  bool unchanged() const { return fingerprint() == before_; }

 private:
  std::string fingerprint() const {
    std::string text;
    for (const fs::path& place : {apps_ / "Other", elsewhere_ / "Desktop"})
      text += update_recovery::tree_hash(place).value_or("-") + ";";
    for (const auto& entry : fs::directory_iterator(apps_)) {
      const std::string name = pf::path_text(entry.path().filename());
      if (entry.path().filename() == installation_ || name == "Other" || name.rfind(".kivo-update-", 0) == 0 ||
          name.rfind(".kivo-install-", 0) == 0)
        continue;
      text += "unexpected " + name + ";";
    }
    return text;
  }

  fs::path apps_, elsewhere_, installation_;
  std::string before_;
};

bool runs(std::uint32_t pid, std::uint64_t stamp) { return pf::process_stamp(pid) == stamp; }

// A program of the user's outside the installation (a scanner, an Explorer window): a copy of the
// demo binary under another name that ignores close requests and holds `hold` open (a directory
// as its current directory) until it is killed.
struct Holder {
  pf::Child child;
  std::uint32_t pid = 0;

  Holder(const UpdateFixture& f, const fs::path& hold, const std::string& name = "scanner.exe") {
    const fs::path program = f.sandbox / "elsewhere" / u8path(name);
    fs::create_directories(program.parent_path());
    fs::copy_file(demo_app(), program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    const fs::path events = f.sandbox / ("holder-" + std::to_string(monotonic_seconds()) + ".jsonl");
    pf::SpawnOptions options;
    options.program = program;
    options.arguments = {"--helper", pf::path_text(events), "120"};
    if (!hold.empty()) options.arguments.push_back(pf::path_text(hold));
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
    child = pf::spawn(options);
    pid = child.pid();
    const double deadline = monotonic_seconds() + 30;
    while (!(pf::status_nofollow(events).exists && read_file(events).find("\"helper\"") != std::string::npos)) {
      if (monotonic_seconds() > deadline || child.wait(0)) throw std::runtime_error("the holder did not start");
      sleep_seconds(0.05);
    }
  }
  ~Holder() { end(); }
  void end() {
    child.kill();
    child.wait(30);
  }
  bool running() { return !child.wait(0).has_value(); }
};

// The old program that the failed update started again for the user, if it opened.
std::optional<Json> old_program_back(const UpdateFixture& f) { return f.wait_event(false, "open", 30); }

// Once the cause is gone, the next update of the same installation succeeds.
void later_update_succeeds(UpdateFixture& f) {
  f.prepare();
  const std::string expected = f.expected_new_fingerprint();
  EXPECT_EQ(f.run_updater(), 0);
  EXPECT_EQ(f.status()["state"], "installed");
  EXPECT_EQ(f.fingerprint(f.installation), expected);
  EXPECT_TRUE(f.wait_event(true, "ack", 30));
}

// An update whose owner stays until it is told to go, so that its updater holds the installation
// while it waits for the owner; returned once the updater's record says "ready".
struct HeldUpdate {
  fs::path go;
  pf::Child owner, updater;
  std::string digest, expected_new;
  void let_owner_exit() const { write_file(go, ""); }
};
HeldUpdate start_held_update(UpdateFixture& f) {
  HeldUpdate held;
  held.go = f.sandbox / "owner-may-exit";
  held.owner = f.start_installed({"--update-from", pf::path_text(f.archive), pf::path_text(f.descriptor_path),
                                  "--prepare-only", "--stay-until", pf::path_text(held.go)});
  const auto handed = f.wait_event(false, "update", 60);
  if (!handed) throw std::runtime_error("the owner handed over no update");
  held.digest = f.adopt(pf::path_from_text(member_string(*handed, "plan")));
  held.expected_new = f.expected_new_fingerprint();
  held.updater = f.start_updater();
  if (!kivo::testing::eventually(
          [&] { return pf::status_nofollow(f.work / "status.json").exists && f.status()["state"] == "ready"; }, 60))
    throw std::runtime_error("the updater did not get ready");
  return held;
}

// Row 1. A program outside the installation holds a program file open (shared for reading only)
// or has a folder of the program as its current directory through the whole swap.
// Windows refuses to move a directory that is a current directory or below which a file is open.
// A refused whole-directory move falls back to moving the program entries one by one: with the
// installation folder itself held that succeeds; with a program file or `_internal` held the
// entries meet the same refusal, what moved is put back, the lock diagnostics name the holder
// (Restart Manager: holders of files, not of a current directory) and the old program starts again.
// Wine refuses only the move of a directory that is itself a current directory, and POSIX refuses
// nothing, so there the update completes and the holder keeps what it holds, now in the backup.
// The refusal with the named holder is shown on every system by the test below this one.
TEST_F(Machines, HolderOutsideTheInstallation) {
  enum Outcome { kNew, kNewByEntries, kOld };
  struct Case {
    const char* what;
    fs::path held;  // relative to the installation; empty for the installation folder itself
    Outcome windows, wine, posix;
  };
  const std::vector<Case> cases = {
      {"a program file held open", fs::path("_internal") / "demo-app.json", kOld, kNew, kNew},
      {"the installation folder as current directory", fs::path(), kNewByEntries, kNewByEntries, kNew},
      {"the program folder _internal as current directory", fs::path("_internal"), kOld, kNew, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    const Outcome expected = kivo::testing::under_wine() ? c.wine : c.windows;
#else
    const Outcome expected = c.posix;
#endif
    UpdateFixture f(pair());
    Surroundings around(f);
    f.prepare();
    const std::string expected_new = f.expected_new_fingerprint();
    Holder holder(f, c.held.empty() ? f.installation : f.installation / c.held);
    UpdateFixture::Reported run = f.run_updater_reporting();
    const Json status = f.status();
    std::cout << c.what << ": exit " << run.code << ", " << status.dump() << std::endl;
    if (expected == kOld) {
      EXPECT_EQ(run.code, 1);
      EXPECT_EQ(status["state"], "failed");
      EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
      EXPECT_NE(run.dialog.find(member_string(status, "message")), std::string::npos) << run.dialog;
      EXPECT_TRUE(old_program_back(f));
    } else {
      EXPECT_EQ(run.code, 0) << run.dialog;
      EXPECT_EQ(status["state"], "installed");
      EXPECT_EQ(status.contains("replacement_mode"), expected == kNewByEntries);
      EXPECT_EQ(f.fingerprint(f.installation), expected_new);
    }
    EXPECT_TRUE(holder.running());
    EXPECT_TRUE(around.unchanged());
    holder.end();
    if (expected == kOld) later_update_succeeds(f);
  }
}

// The refusal of row 1 on every system: the driver in this process, with a rename that refuses
// (sharing violation) every move out of the installation while the holder runs, as Windows does.
TEST_F(Machines, HeldProgramFileIsNamedAndTheOldProgramComesBack) {
  UpdateFixture f(pair());
  f.prepare();
  Holder holder(f, f.installation / "_internal" / "demo-app.json");
  upd::InstallOptions options;
  options.rename = [&](const fs::path& source, const fs::path& destination) {
    if (holder.running() && (upd::same_path(source, f.installation) || upd::path_within(source, f.installation)))
      throw OsError("in use (as Windows refuses it)", kErrorSharingViolation, 13);
    pf::rename_no_replace(source, destination);
  };
  EXPECT_EQ(upd::install(f.plan_path, f.digest, options), "failed");
  const Json status = f.status();
  EXPECT_EQ(status["phase"], "replace_old");
  EXPECT_EQ(status["winerror"], kErrorSharingViolation);
  bool named = false;
  for (const Json& row : status.value("blockers", Json::array())) named = named || row["pid"] == holder.pid;
  if (named) {
    EXPECT_EQ(status["message"].get<std::string>().rfind("更新未完成，仍在占用文件：", 0), 0u) << status.dump();
  } else {
    // Wine's Restart Manager reports no holders; the message then keeps the sharing text.
    EXPECT_TRUE(kivo::testing::under_wine()) << status.dump();
    EXPECT_EQ(status["message"],
              "安装文件仍被其它程序占用，更新未完成。请关闭占用该目录的窗口或程序后重试；不要反复点击更新。");
  }
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
  EXPECT_TRUE(old_program_back(f));
  holder.end();
  later_update_succeeds(f);
}

// Row 3. The application has started a helper from its own `_internal` (its debug bridge) that
// ignores the close request, and the application has since exited: the helper is ended because
// it belongs to the installation; a program of the same name running from another folder is not
// touched.
TEST_F(Machines, HelperThatIgnoresTheCloseRequest) {
  const std::string bridge(update_processes::BUNDLED_ADB);
  UpdateFixture f(pair(), Json{{"helper", bridge}, {"exit_after", 0}});
  Surroundings around(f);
  fs::create_directories((f.installation / pf::path_from_text(bridge)).parent_path());
  fs::copy_file(demo_app(), f.installation / pf::path_from_text(bridge));
  f.initial_fingerprint = *f.fingerprint(f.installation);
  // The foreign bridge: the same name, in a folder of its own (an emulator's).
  Holder foreign(f, fs::path(), "adb.exe");
  ASSERT_EQ(pf::process_stamp(foreign.pid).has_value(), true);
  const std::uint64_t foreign_stamp = *pf::process_stamp(foreign.pid);

  pf::Child app = f.start_installed();
  auto started = f.wait_event(false, "helper-started", 30);
  ASSERT_TRUE(started);
  const auto helper_pid = static_cast<std::uint32_t>((*started)["helper_pid"].get<std::int64_t>());
  ASSERT_TRUE(app.wait(30));  // the application itself has gone; its helper stays
  ASSERT_TRUE(pf::process_stamp(helper_pid));

  f.prepare();
  const std::string expected_new = f.expected_new_fingerprint();
  EXPECT_EQ(f.run_updater(), 0);
  EXPECT_EQ(f.status()["state"], "installed");
  EXPECT_EQ(f.fingerprint(f.installation), expected_new);
  const Json shutdown = parse_json(read_file(f.work / "shutdown.json"));
  EXPECT_EQ(shutdown["forced_pids"], Json::array({helper_pid}));
  EXPECT_FALSE(pf::process_stamp(helper_pid).has_value());
  EXPECT_TRUE(runs(foreign.pid, foreign_stamp));
  EXPECT_TRUE(around.unchanged());
}

// Row 6. A second update of the same installation started while one runs, on the same plan and
// on a plan of its own: the second refuses at once with its message, the first ends as it would
// have, and nothing moves twice.
TEST_F(Machines, SecondUpdateWhileOneRuns) {
  for (const bool same_plan : {true, false}) {
    SCOPED_TRACE(same_plan ? "the same plan" : "another plan");
    UpdateFixture f(pair());
    Surroundings around(f);
    HeldUpdate first = start_held_update(f);
    const fs::path first_plan = f.plan_path;

    UpdateFixture::Reported refused;
    if (same_plan) {
      refused = f.run_updater_reporting(60);
    } else {
      // Another plan: its preparation is refused while the first transaction is unfinished.
      std::string message = kivo::testing::validation_message([&] {
        upd::prepare_update(f.archive, f.descriptor, f.installation, f.installation / u8path(kAppExe), "2.0.0");
      });
      EXPECT_FALSE(message.empty());
      refused.dialog = message;
    }
    std::cout << (same_plan ? "same plan: " : "another plan: ") << refused.code << " " << refused.dialog << std::endl;
    if (same_plan) {
      EXPECT_EQ(refused.code, 2);
      const Json record = parse_json(read_file(f.work / "helper-error.json"));
      EXPECT_EQ(record["phase"], "install");
    }
    EXPECT_EQ(f.status()["state"], "ready");  // the first run's record, untouched
    EXPECT_FALSE(pf::status_nofollow(f.work / "recovery.json").exists);

    first.let_owner_exit();
    EXPECT_EQ(first.owner.wait(60).value_or(-1), 0);
    EXPECT_EQ(first.updater.wait(240).value_or(-1), 0);
    f.plan_path = first_plan;
    f.digest = first.digest;
    EXPECT_EQ(f.status()["state"], "installed");
    EXPECT_EQ(f.fingerprint(f.installation), first.expected_new);
    // One journal, one move of each directory.
    const Json journal = parse_json(read_file(f.work / "recovery.json"));
    EXPECT_EQ(journal["record"]["state"], "installed");
    EXPECT_TRUE(around.unchanged());
  }
}

// Row 7. A cleaning tool removes or changes the work directory, or its stage, while the updater
// waits for the owner to exit: the update refuses before the first move, the old program is
// started again, and the next update succeeds.
TEST_F(Machines, WorkDirectoryChangedWhileTheUpdaterWaits) {
  struct Case {
    const char* what;
    std::function<void(const UpdateFixture&)> change;
  };
  const std::vector<Case> cases = {
      {"a staged file changed", [](const UpdateFixture& f) { write_file(f.work / "new" / "_internal" / "demo-app.json", "{}"); }},
      {"the stage removed", [](const UpdateFixture& f) { fs::remove_all(f.work / "new"); }},
      {"the plan removed", [](const UpdateFixture& f) { fs::remove(f.plan_path); }},
      {"the work directory removed", [](const UpdateFixture& f) {
         // What a cleaning tool can remove: on Windows the running updater's own file stays.
         for (const auto& entry : fs::directory_iterator(f.work)) {
           std::error_code ignored;
           fs::remove_all(entry.path(), ignored);
         }
         std::error_code ignored;
         fs::remove(f.work, ignored);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateFixture f(pair());
    Surroundings around(f);
    HeldUpdate held = start_held_update(f);
    c.change(f);
    held.let_owner_exit();
    EXPECT_EQ(held.owner.wait(60).value_or(-1), 0);
    const auto code = held.updater.wait(240);
    std::string status_text = pf::status_nofollow(f.work / "status.json").exists ? read_file(f.work / "status.json") : "(none)";
    std::cout << c.what << ": exit " << code.value_or(-1) << " " << status_text << std::endl;
    EXPECT_TRUE(code.has_value());
    EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
    EXPECT_TRUE(old_program_back(f));
    EXPECT_TRUE(around.unchanged());
    later_update_succeeds(f);
  }
}

// Row 2. The user starts the program again from its shortcut while the update runs: before the
// owner has exited, a copy sees the update and steps aside without touching anything; during the
// swap the start fails (no program in place) or the copy steps aside, since the update holds the
// installation until the new program starts; once the new program starts, a copy opens beside it.
// On Windows a copy that runs for a moment holds its image, which the move waits out. The update
// ends as it would have.
TEST_F(Machines, ProgramStartedAgainDuringTheUpdate) {
  UpdateFixture f(pair(), Json{{"step_aside", true}});
  Surroundings around(f);
  HeldUpdate held = start_held_update(f);

  // Before the owner exits.
  EXPECT_EQ(f.start_installed().wait(30).value_or(-1), 0);
  EXPECT_TRUE(f.wait_event(false, "stepped-aside", 5));

  // Through the rest of the update, one start after another.
  held.let_owner_exit();
  int failed_starts = 0, stepped_aside = 0, opened = 0;
  while (!held.updater.wait(0)) {
    std::optional<pf::Child> copy;
    try {
      copy = f.start_installed();
    } catch (const OsError&) {
      ++failed_starts;
      continue;
    }
    if (copy->wait(5)) {
      ++stepped_aside;
    } else {  // it opened: the user closes it again
      copy->kill();
      copy->wait();
      ++opened;
    }
  }
  std::cout << "starts during the update: " << failed_starts << " failed, " << stepped_aside << " ended at once, "
            << opened << " opened" << std::endl;
  EXPECT_EQ(held.owner.wait(60).value_or(-1), 0);
  EXPECT_EQ(held.updater.wait(0).value_or(-1), 0);
  EXPECT_EQ(f.status()["state"], "installed");
  EXPECT_EQ(f.fingerprint(f.installation), held.expected_new);
  // No copy of the old program opened in the installation while the update ran. (On POSIX a copy
  // that the system starts at the instant of the move runs on from the backup, where its image
  // went with the folder; Windows keeps the folder from moving while the image runs.)
  for (const Json& e : f.events(false))
    if (e.value("event", "") == "open") {
      EXPECT_FALSE(upd::same_path(pf::path_from_text(member_string(e, "exe")).parent_path(), f.installation)) << e.dump();
    }
  EXPECT_TRUE(around.unchanged());
}

bool read_only(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

void make_read_only(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

// Gives write access back to everything below `root` when it goes, so that the test's own removal
// of its folder does not meet the attribute (Windows refuses it there as anywhere).
struct WritableAgain {
  fs::path root;
  ~WritableAgain() {
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
};

// Row 4, the decision below it: Windows refuses to delete an entry with the read-only attribute,
// so every removal of this system clears it on the entry it removes, and on nothing else.
TEST(ReadOnlyEntries, RemovalClearsTheAttributeOnlyOnWhatItRemoves) {
  kivo::testing::TempDir dir;
  write_file(dir / "program" / "removed.txt", "x");
  write_file(dir / "program" / "kept.txt", "x");
  fs::create_directories(dir / "empty");
  for (const char* name : {"program/removed.txt", "program/kept.txt", "empty"}) make_read_only(dir / name);
  pf::remove_file(dir / "program" / "removed.txt");
  pf::remove_empty_directory(dir / "empty");
  EXPECT_FALSE(fs::exists(dir / "program" / "removed.txt"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_TRUE(read_only(dir / "program" / "kept.txt"));
  fs::permissions(dir / "program" / "kept.txt", fs::perms::owner_write, fs::perm_options::add);
}

// Row 4. Files with the read-only attribute in the installation (a program file and a file of
// the user's): the update is installed, and an update whose new program fails its probe or its
// start is rolled back to exactly the old tree; the user's file is still read-only either way.
TEST_F(Machines, ReadOnlyFilesInTheInstallation) {
  struct Case {
    const char* what;
    Json new_extra;  // null: the shared release, which installs
    const char* state;
    const char* phase;
  };
  const std::vector<Case> cases = {
      {"installed", nullptr, "installed", ""},
      {"the new program fails its probe", {{"probe_exit", 3}}, "failed", "probe"},
      {"the new program ends before it acknowledges", {{"start", "exit"}}, "restored", "startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UpdateFixture> fixture = c.new_extra.is_null()
                                                 ? std::make_unique<UpdateFixture>(pair())
                                                 : std::make_unique<UpdateFixture>(old_config(), new_config(c.new_extra));
    UpdateFixture& f = *fixture;
    WritableAgain writable{f.sandbox.path()};
    Surroundings around(f);
    f.prepare();
    const std::string expected_new = f.expected_new_fingerprint();
    make_read_only(f.installation / "_internal" / "cloud-probe-profile.json");
    make_read_only(f.installation / "settings.ini");
    EXPECT_EQ(f.run_updater(), c.state == std::string("installed") ? 0 : 1);
    const Json status = f.status();
    std::cout << c.what << ": " << status.dump() << std::endl;
    EXPECT_EQ(status["state"], c.state);
    EXPECT_TRUE(read_only(f.installation / "settings.ini"));
    if (c.new_extra.is_null()) {
      EXPECT_EQ(f.fingerprint(f.installation), expected_new);
      EXPECT_TRUE(read_only(f.work / "previous" / "_internal" / "cloud-probe-profile.json"));
    } else {
      EXPECT_EQ(status["phase"], c.phase);
      EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
      EXPECT_TRUE(read_only(f.installation / "_internal" / "cloud-probe-profile.json"));
      EXPECT_TRUE(old_program_back(f));
    }
    EXPECT_TRUE(around.unchanged());
  }
}

// Row 4 in a managed installation, made and repaired by the installer (`kivo setup`) and removed
// by the uninstaller (`kivo uninstall`), with a program file and a file of the user's read-only,
// and read-only copies in the download cache. The third transaction's commit prunes the older
// backup, which holds the read-only program file, and the oldest download copy; the uninstall
// removes the program, the backups and their read-only files. What the system removes goes;
// the user's file, and the copies and backup files that stay, keep the attribute.
TEST_F(Machines, ReadOnlyFilesInBackupsAndTheDownloadCache) {
  namespace rc = kivo::release_cache;
  kivo::testing::UserSandbox user;
  kivo::testing::ShellSandbox shell{user.root() / "shell"};
  WritableAgain writable{user.root()};
  const fs::path temp = user.root() / "t";
  fs::create_directories(temp);
  for (const char* name : {"TMP", "TEMP", "TMPDIR"}) user.set(name, pf::path_text(temp));
  user.set(pf::DIALOG_LOG_VARIABLE, pf::path_text(user.root() / "dialogs.log"));
  // The installer refuses while the application runs anywhere on the machine; copies that other
  // profiles run are not this one's concern, so the process list it sees is empty.
  user.set("KIVO_TEST_PROCESS_LISTER",
           dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "hexout", ""})));
  const fs::path target = user.apps() / u8path("栗栗助手");
  Surroundings around(user.apps(), user.root(), target.filename());

  auto kivo = [&](std::vector<std::string> arguments) {
    pf::SpawnOptions options;
    options.program = kivo_tool();
    options.arguments = std::move(arguments);
    options.stdin_mode = pf::Stdio::kNull;
    const pf::RunResult run = pf::run_capture(options, 300);
    std::cout << "kivo " << options.arguments[0] << ": exit " << run.exit_code << " " << run.out << run.err << std::endl;
    return run;
  };
  auto work_dirs = [&] {
    std::set<fs::path> dirs;
    for (const auto& entry : fs::directory_iterator(user.apps()))
      if (pf::path_text(entry.path().filename()).rfind(".kivo-update-", 0) == 0) dirs.insert(entry.path());
    return dirs;
  };
  // Installs or repairs from `archive`; returns the status record and the transaction's work directory.
  auto setup = [&](const fs::path& archive) {
    const std::set<fs::path> before = work_dirs();
    user.forget_key(installation_store::registry_key(target));
    const pf::RunResult run =
        kivo({"setup", "--json", pf::path_text(archive), pf::path_text(pair().descriptor_path), pf::path_text(target)});
    EXPECT_EQ(run.exit_code, 0);
    std::set<fs::path> made;
    for (const fs::path& dir : work_dirs())
      if (!before.count(dir)) made.insert(dir);
    if (made.size() != 1) throw std::runtime_error("no one work directory for the setup");
    return std::make_pair(parse_json(run.out), *made.begin());
  };

  // First-time setup, then the user's files, then a repair that leaves the first backup, with the
  // read-only program file and the read-only file of the user's in it.
  setup(pair().archive);
  write_file(target / "data" / "notes.txt", "user notes");
  write_file(target / "settings.ini", "theme=dark");
  make_read_only(target / "_internal" / "cloud-probe-profile.json");
  make_read_only(target / "settings.ini");
  const auto [repaired, first_backup] = setup(pair().archive);
  ASSERT_EQ(repaired["state"], "installed");
  const fs::path old_backup = first_backup / "previous";
  ASSERT_TRUE(read_only(old_backup / "_internal" / "cloud-probe-profile.json"));
  EXPECT_TRUE(read_only(target / "settings.ini"));

  // The download cache: the release's copy, and three older copies that the repair's committed
  // transaction has pinned; the oldest, and one that stays, are read-only with their records.
  const fs::path cache = user.local() / "KivoFishing" / "download-cache";
  fs::create_directories(cache);
  auto download = [&](const std::string& version, const std::function<void(const fs::path&)>& make) {
    const fs::path copy = cache / ("KivoAssistant-" + version + "-pc-beta.zip");
    make(copy);
    const Json descriptor = {{"filename", pf::path_text(copy.filename())},
                             {"version", version},
                             {"size", fs::file_size(copy)},
                             {"sha256", upd::sha256(copy)}};
    EXPECT_TRUE(rc::record_verified(copy, descriptor, true));
    return copy;
  };
  const fs::path current = download(pair().new_version, [&](const fs::path& copy) { fs::copy_file(pair().archive, copy); });
  std::vector<fs::path> older;
  for (const char* version : {"1.0.0", "1.1.0", "1.2.0"}) {
    older.push_back(download(version, [&](const fs::path& copy) { write_file(copy, std::string("release ") + version); }));
    EXPECT_TRUE(rc::pin_transaction(older.back(), first_backup / "plan.json"));
  }
  for (const fs::path& path : {older[0], rc::sidecar_path(older[0]), older[2], rc::sidecar_path(older[2])})
    make_read_only(path);

  // A second repair, from the download copy: its commit prunes the first backup and the oldest copy.
  const auto [pruned, second_backup] = setup(current);
  ASSERT_EQ(pruned["state"], "installed");
  const Json& cleanup = pruned["cache_cleanup"];
  EXPECT_EQ(cleanup["state"], "complete") << cleanup.dump();
  EXPECT_EQ(cleanup["removed"], Json::array({pf::path_text(older[0].filename())})) << cleanup.dump();
  EXPECT_FALSE(fs::exists(older[0]));
  EXPECT_FALSE(fs::exists(rc::sidecar_path(older[0])));
  EXPECT_TRUE(read_only(older[2]));
  EXPECT_TRUE(read_only(rc::sidecar_path(older[2])));
  const Json backups = parse_json(read_file(second_backup / "backup-cleanup.json"));
  std::cout << "backup pruning: " << backups.dump() << std::endl;
  bool removed = false;
  for (const Json& row : backups["results"])
    removed = removed || (row.value("state", "") == "removed" &&
                          upd::same_path(pf::path_from_text(row.value("plan_path", "")), first_backup / "plan.json"));
  EXPECT_TRUE(removed) << backups.dump();
  EXPECT_FALSE(fs::exists(old_backup / "_internal"));
  EXPECT_TRUE(fs::exists(old_backup / ".kivo-installation.json"));
  EXPECT_TRUE(read_only(old_backup / "settings.ini"));
  EXPECT_TRUE(read_only(target / "settings.ini"));

  // The uninstall, keeping the user's files, with a program file and the uninstaller read-only.
  make_read_only(target / "_internal" / "cloud-probe-profile.json");
  make_read_only(target / u8path("卸载栗栗助手.exe"));
  const pf::RunResult uninstalled = kivo({"uninstall", pf::path_text(target), "--yes", "--json"});
  EXPECT_EQ(uninstalled.exit_code, 0);
  EXPECT_FALSE(fs::exists(target / u8path(kAppExe)));
  EXPECT_FALSE(fs::exists(target / "_internal"));
  EXPECT_TRUE(work_dirs().empty());
  EXPECT_FALSE(kivo::testing::registry_entry_exists(target));
  std::vector<std::string> left = pf::list_directory(target);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"data", "settings.ini"}));
  EXPECT_TRUE(read_only(target / "settings.ini"));
  EXPECT_EQ(read_file(target / "data" / "notes.txt"), "user notes");
  EXPECT_TRUE(around.unchanged());
}

// Row 5. The whole life of an installation (setup, an update, a failed probe, a swap killed and
// recovered, the overview, the uninstall) in a user profile whose path has spaces, Chinese
// characters and an apostrophe, with the installation's parent folder at the longest length the
// target rules allow (90 UTF-16 units): the life that scripts/demo.sh shows, run in that folder.
TEST(MachinesProfile, WholeLifeInAnAwkwardProfilePath) {
  kivo::testing::TempDir base;
  auto units = [](const fs::path& path) { return kivo::utf8_to_utf16(pf::path_text(path)).size(); };
  std::string name = "Zhang San's 文档 资料";
  while (units(base / (name + "测") / "apps") <= 90) name += "测";
  const fs::path root = base / name;
  std::cout << "profile root: " << pf::path_text(root) << " (installation parent " << units(root / "apps")
            << " units)" << std::endl;
  pf::SpawnOptions options;
  options.program = pf::path_from_text(KIVO_LIFECYCLE_PATH);
  options.arguments = {"--sandbox", pf::path_text(root)};
  options.stdin_mode = pf::Stdio::kNull;
  const pf::RunResult run = pf::run_capture(options, 900);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
}

// Row 8. The disk fills up while the release is staged and while the user's files are carried
// into the stage. A test cannot fill a real disk without owning it, so the full disk is the
// system's own error (ERROR_DISK_FULL, ENOSPC) given by the file layer in this process, where the
// preparation and the driver run as the application and the updater run them; a free-space
// shortfall found before staging is refused with "磁盘空间不足，原程序未改变" (see the release tests).
// The old program stays untouched, and nothing left behind blocks the next update.
TEST_F(Machines, DiskFullWhileStagingAndWhilePreserving) {
  constexpr std::uint32_t kErrorDiskFull = 112;
  struct Fault {
    ~Fault() { pf::disarm_faults(); }
  };
  {
    SCOPED_TRACE("while staging");
    UpdateFixture f(pair());
    {
      Fault fault;
      pf::arm_fault({pf::FsOp::kWrite, 3, kErrorDiskFull, ENOSPC, ""});
      EXPECT_THROW(f.prepare_in_this_process(false), OsError);
    }
    EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
    later_update_succeeds(f);
  }
  {
    SCOPED_TRACE("while preserving");
    UpdateFixture f(pair());
    f.prepare();
    {
      Fault fault;
      pf::arm_fault({pf::FsOp::kCreate, 1, kErrorDiskFull, ENOSPC, "notes"});
      EXPECT_EQ(upd::install(f.plan_path, f.digest), "failed");
    }
    const Json status = f.status();
    EXPECT_EQ(status["phase"], "preserve");
    EXPECT_EQ(status["message"], status["detail"]);
#ifdef _WIN32
    EXPECT_EQ(status["winerror"], kErrorDiskFull);
#endif
    EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
    EXPECT_FALSE(pf::status_nofollow(f.work / "recovery.json").exists);
    EXPECT_TRUE(old_program_back(f));
    later_update_succeeds(f);
  }
}

// Row 10, the clock jumping by a day between two updates, cannot be shown from outside: no test
// may set the system's clock. Its two decisions are tested where they are made: a plan is accepted
// only from its creation to an hour later (the plan tests' "3600 seconds old" and "dated one
// second ahead"), and backup pruning keeps the backup of the transaction committing now, whatever
// the commit times say (BackupPrune.ClockJumpsNeverCostTheNewestBackup).

}  // namespace
}  // namespace kivo::e2e
