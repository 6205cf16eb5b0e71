// The real kivo-updater executable, started as the main application, the installer or a user
// would start it. Dialogs: standard error on Linux; on Windows the file named by
// KIVO_TEST_DIALOG_LOG, so that no message box waits for a click.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/update_install/helper_start.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/support/environment.h"
#include "tests/update_install/plan_fixture.h"
#include "updater/update_helper.h"

namespace kivo::update_helper {
namespace {

namespace fs = std::filesystem;
using kivo::testing::PlanFixture;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;

fs::path built_updater() { return platform::absolute_path(platform::path_from_text(KIVO_UPDATER_EXE)); }

std::string utf8(const fs::path& path) { return platform::path_text(path); }

bool present(const fs::path& path) { return platform::status_nofollow(path).exists; }

struct Outcome {
  int code = -1;
  std::string dialogs;  // dialog_text of every dialog shown, in order
};

// Runs a copy of the updater named `name` in `dir` with `args`.
Outcome run_copy(const fs::path& dir, const std::string& name, const std::vector<std::string>& args) {
  fs::path program = dir / kivo::testing::u8path(name);
  if (!present(program)) fs::copy_file(built_updater(), program);
  fs::path log = dir / "dialogs.log";
  std::error_code ignored;
  fs::remove(log, ignored);
  platform::SpawnOptions options;
  options.program = program;
  options.arguments = args;
  options.working_directory = dir;
  options.set_environment[platform::DIALOG_LOG_VARIABLE] = utf8(log);
#ifdef _WIN32
  // No pipes here: the first window of a Wine session starts the desktop process, which keeps
  // inherited handles open long after the updater has exited.
  options.stdin_mode = options.stdout_mode = options.stderr_mode = platform::Stdio::kNull;
  platform::Child child = platform::spawn(options);
  std::optional<int> code = child.wait(120);
  if (!code) child.kill();
  EXPECT_TRUE(code.has_value());
  Outcome outcome{code.value_or(-1), ""};
  if (present(log)) outcome.dialogs = read_file(log);
#else
  platform::RunResult r = platform::run_capture(options, 120);
  EXPECT_FALSE(r.timed_out);
  Outcome outcome{r.exit_code, ""};
  // Standard error holds the dialogs, apart from the one-line report of an escaped error.
  std::size_t start = 0;
  while (start < r.err.size()) {
    std::size_t end = r.err.find('\n', start);
    end = end == std::string::npos ? r.err.size() : end + 1;
    if (r.err.compare(start, 14, "kivo-updater: ") != 0) outcome.dialogs += r.err.substr(start, end - start);
    start = end;
  }
#endif
  return outcome;
}

Outcome run_updater(const std::vector<std::string>& args, const fs::path& dir) {
  return run_copy(dir, "kivo-updater.exe", args);
}

std::string unexpected(const std::string& tail) {
  return platform::dialog_text("栗栗助手 · 更新未完成", "更新器未能完成，请保留原目录并重新打开助手。" + tail,
                               platform::DialogIcon::kWarning);
}

TEST(UpdaterExe, OtherShapesDoNothing) {
  PlanFixture f;
  const std::string plan = utf8(f.plan_path);
  const std::string digest = f.write_update();
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"kivo-updater.exe", {}},
      {"卸载栗栗助手.EXE", {}},
      {"uninstall.exe", {}},
      {"kivo-updater.exe", {plan}},
      {"kivo-updater.exe", {"--update", plan, digest}},
      {"kivo-updater.exe", {"--recover", plan, digest, "x"}},
      {"kivo-updater.exe", {plan, digest, "x", "y"}},
      {"kivo-updater.exe", {"--uninstall-worker", plan, digest, "x", "y"}},
      {"kivo-updater.exe", {plan, digest, "x", "y", "z"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " with " + std::to_string(c.args.size()) + " arguments");
    Outcome o = run_copy(dir.path(), c.name, c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.dialogs, "");
    EXPECT_FALSE(present(f.work_dir / "helper-error.json"));
    EXPECT_FALSE(present(f.work_dir / "status.json"));
  }
}

TEST(UpdaterExe, RecoverWithOnlyAPlanPathIsAnUpdateThatCannotLoad) {
  PlanFixture f;
  f.write_update();
  Outcome o = run_updater({"--recover", utf8(f.plan_path)}, f.root.path());
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.dialogs, unexpected("\n诊断记录也未能保存；请勿删除本次更新目录。"));
  EXPECT_FALSE(present(f.work_dir / "helper-error.json"));
}

TEST(UpdaterExe, FirstLoadFailureLeavesARecordWithoutDetails) {
  struct Case {
    const char* name;
    double age;
    bool change_byte;
    bool copy_elsewhere;
  };
  const std::vector<Case> cases = {{"one changed byte", 0, true, false},
                                   {"expired", 3700, false, false},
                                   {"copied into a work directory of another id", 0, false, true},
                                   {"dated in the future", -600, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    update_install::UpdatePlanFields fields = f.update_fields();
    fields.created -= c.age;
    std::string digest = f.write(update_install::make_update_plan(fields));
    fs::path plan = f.plan_path;
    if (c.change_byte) {
      std::string bytes = read_file(plan);
      bytes.replace(bytes.find("1.2.3"), 5, "1.2.4");
      write_file(plan, bytes);
    }
    if (c.copy_elsewhere) {
      plan = f.root / (".kivo-update-" + uuid4_hex()) / "plan.json";
      fs::create_directories(plan.parent_path());
      fs::copy_file(f.plan_path, plan);
    }
    Outcome o = run_updater({utf8(plan), digest}, f.root.path());
    EXPECT_EQ(o.code, 2);
    fs::path record_path = plan.parent_path() / "helper-error.json";
    ASSERT_TRUE(present(record_path));
    std::string bytes = read_file(record_path);
    EXPECT_EQ(bytes, R"({"schema": 1, "phase": "load_plan", "exception_type": "ValidationError", "winerror": null, )"
                     R"("errno": null, "message": "更新计划检查失败，请保留本地诊断记录；不要反复点击更新。", )"
                     R"("traceback": []})");
    EXPECT_EQ(o.dialogs, unexpected("\n诊断记录：" + utf8(record_path)));
    EXPECT_FALSE(present(plan.parent_path() / "status.json"));
  }
}

// The fixture's stage holds none of the manifest's files: the install driver refuses it at its
// first verification and the user sees the failure record's message.
TEST(UpdaterExe, UpdateOfAStageThatFailsVerificationShowsTheFailure) {
  PlanFixture f;
  std::string digest = f.write_update();
  Outcome o = run_updater({utf8(f.plan_path), digest}, f.root.path());
  EXPECT_EQ(o.code, 1);
  const fs::path status_path = f.work_dir / "status.json";
  Json status = parse_json(read_file(status_path));
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["phase"], "verify");
  EXPECT_EQ(o.dialogs, platform::dialog_text("栗栗助手 · 更新未完成", failure_message(status_path),
                                             platform::DialogIcon::kWarning));
  EXPECT_FALSE(present(f.work_dir / "helper-error.json"));
  EXPECT_TRUE(present(f.installation / kivo::testing::u8path("栗栗助手.exe")));
}

TEST(UpdaterExe, UninstallRolesRefuseWithTheirDialogs) {
  TempDir dir;
  // A copy of the uninstaller with no receipt beside it: refused before anything is asked.
  Outcome entry = run_copy(dir.path(), "卸载栗栗助手.exe", {});
  EXPECT_EQ(entry.code, 0);
  EXPECT_EQ(entry.dialogs.rfind("栗栗助手 · 卸载未完成 [warning]\n", 0), 0u) << entry.dialogs;
  EXPECT_EQ(entry.dialogs.find("[question]"), std::string::npos);

  // A plan outside the temporary directory.
  const std::string plan = utf8(dir / "kivo-uninstall-x" / "plan.json");
  Outcome worker = run_updater({"--uninstall-worker", plan, std::string(64, '0')}, dir.path());
  EXPECT_EQ(worker.code, 1);
  EXPECT_EQ(worker.dialogs, platform::dialog_text("栗栗助手", "卸载未完成：无效卸载事务\n请保留原目录并重试。",
                                                  platform::DialogIcon::kWarning));
  Outcome quiet = run_updater({"--uninstall-worker", plan, std::string(64, '0'), "quiet"}, dir.path());
  EXPECT_EQ(quiet.code, 1);
  // Without dialogs the error goes to standard error alone (which is where dialogs go on Linux).
  EXPECT_EQ(quiet.dialogs.find("[warning]"), std::string::npos);
}

TEST(StartHelperExe, StartsTheWorkDirectoryCopyDetached) {
  PlanFixture f;
  f.write_update();
  fs::copy_file(built_updater(), f.work_dir / "kivo-updater.exe");
  write_file(f.work_dir / "status.json", R"({"state": "failed"})");
  write_file(f.work_dir / "cancel", "");
  // The updater inherits this process's environment; on Windows its dialog must not wait.
  fs::path log = f.root / "dialogs.log";
  std::optional<int> code;
  {
    kivo::testing::ScopedEnvironment environment;
    environment.set(platform::DIALOG_LOG_VARIABLE, log);
    platform::Child child = update_install::start_helper(f.plan_path);
    code = child.wait(120);
  }
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // It ran on this plan: the old status record and marker went first, then the driver wrote its
  // own record of the stage it refused.
  Json status = parse_json(read_file(f.work_dir / "status.json"));
  EXPECT_EQ(status["phase"], "verify");
  EXPECT_FALSE(present(f.work_dir / "cancel"));
#ifdef _WIN32
  EXPECT_EQ(read_file(log), platform::dialog_text("栗栗助手 · 更新未完成", failure_message(f.work_dir / "status.json"),
                                                  platform::DialogIcon::kWarning));
#endif
}

}  // namespace
}  // namespace kivo::update_helper
