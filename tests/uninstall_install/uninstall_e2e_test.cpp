// The real executables: the updater copied into an installation as its uninstaller, started
// without arguments, its question answered through the test dialog hook; and `kivo uninstall`.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/installation_store/store_fixture.h"
#include "tests/uninstall_install/uninstall_fixture.h"

namespace kivo::uninstall_install {
namespace {

using namespace kivo::testing;
namespace pf = kivo::platform;

fs::path built(const char* path) { return pf::absolute_path(pf::path_from_text(path)); }

class UninstallE2E : public ::testing::Test {
 protected:
  UninstallE2E() {
    target = box.root() / "apps" / u8path(installation_name());
    box.install(target, program_files(), built(KIVO_UPDATER_EXE));
    write_file(target / "my-notes.txt", "mine");
    fs::create_directories(target / "data");
    write_file(target / "data" / "settings.json", "{}");
    desktop = box.link("Desktop", text(pf::absolute_path(target) / u8path("栗栗助手.exe")));
    programs = box.link("Programs", text(box.root() / "apps" / "other" / u8path("栗栗助手.exe")));
    log = box.root() / "dialogs.log";
  }

  static bool registered(const fs::path& directory) { return registry_entry_exists(directory); }

  std::vector<std::string> worker_dirs() const {
    std::vector<std::string> names;
    for (const std::string& name : pf::list_directory(box.temp()))
      if (name.rfind("kivo-uninstall-", 0) == 0) names.push_back(name);
    return names;
  }

  // Starts the uninstaller as a user would and returns its exit code.
  int run_uninstaller(const std::string& answer) {
    pf::SpawnOptions options;
    options.program = target / u8path("卸载栗栗助手.exe");
    options.working_directory = target;
    options.set_environment[pf::DIALOG_LOG_VARIABLE] = text(log);
    options.set_environment[pf::DIALOG_ANSWER_VARIABLE] = answer;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
    pf::Child child = pf::spawn(options);
    std::optional<int> code = child.wait(120);
    if (!code) child.kill();
    return code.value_or(-1);
  }

  // Waits until the worker has finished and its directory has been cleaned up. Wine's script
  // interpreter is a stub that does nothing, so there the directory stays with its result.
  void wait_for_worker() {
    const double start = monotonic_seconds();
    while (monotonic_seconds() - start < 90) {
      if (!present(target / ".kivo-installation.json") && cleaned_up()) return;
      sleep_seconds(0.2);
    }
    ADD_FAILURE() << "the worker did not finish";
  }

  bool cleaned_up() {
    std::vector<std::string> dirs = worker_dirs();
    if (!under_wine()) return dirs.empty();
    bool all = true;
    for (const std::string& name : dirs) {
      if (!present(box.temp() / name / "result.json")) all = false;
    }
    // The worker may still be running from its directory for a moment after writing the result.
    for (const std::string& name : dirs) {
      std::error_code busy;
      if (all) fs::remove_all(box.temp() / name, busy);
      if (busy) all = false;
    }
    return all;
  }

  void expect_uninstalled() {
    for (const auto& [name, bytes] : program_files()) EXPECT_FALSE(present(target / u8path(name))) << name;
    EXPECT_FALSE(present(target / u8path("卸载栗栗助手.exe")));
    EXPECT_FALSE(present(target / "_internal"));
    EXPECT_EQ(read_file(target / "my-notes.txt"), "mine");
    EXPECT_FALSE(present(desktop));
    EXPECT_TRUE(present(programs));
  }

  UninstallSandbox box;
  fs::path target, desktop, programs, log;
};

TEST_F(UninstallE2E, CancelChangesNothing) {
  auto before = box.snapshot();
  EXPECT_EQ(run_uninstaller("cancel"), 0);
  auto after = box.snapshot();
  after.erase("dialogs.log");
  EXPECT_EQ(before, after);
  EXPECT_EQ(read_file(log).rfind("栗栗助手 · 卸载 [question]\n即将卸载栗栗助手", 0), 0u);
}

TEST_F(UninstallE2E, NoKeepsTheDataYesClearsIt) {
  const fs::path other = box.root() / "apps" / "other";
  box.install(other, program_files());
  installation_store::register_installation(target, "1.0.0");
  installation_store::register_installation(other, "1.0.0");
  ASSERT_TRUE(registered(target));
  EXPECT_EQ(run_uninstaller("no"), 0);
  wait_for_worker();
  expect_uninstalled();
  EXPECT_FALSE(registered(target));
  EXPECT_TRUE(registered(other));
  EXPECT_TRUE(present(other / u8path("卸载栗栗助手.exe")));
  EXPECT_EQ(read_file(target / "data" / "settings.json"), "{}");
#ifdef _WIN32
  // Windows dialogs go to the log; elsewhere to the worker's standard error.
  EXPECT_NE(read_file(log).find("栗栗助手 [information]\n栗栗助手已卸载。\n\n目录内非程序文件或保留的数据未删除："),
            std::string::npos);
#endif

  // Installed again, and this time with the data.
  box.install(target, program_files(), built(KIVO_UPDATER_EXE));
  EXPECT_EQ(run_uninstaller("yes"), 0);
  wait_for_worker();
  EXPECT_FALSE(present(target / "data"));
  EXPECT_EQ(pf::list_directory(target), std::vector<std::string>{"my-notes.txt"});
}

TEST_F(UninstallE2E, KivoUninstallReportsTheResult) {
  pf::SpawnOptions options;
  options.program = built(KIVO_EXE);
  options.arguments = {"uninstall", text(target), "--yes", "--json"};
  pf::RunResult r = pf::run_capture(options, 180);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Json result = parse_json(r.out);
  EXPECT_EQ(result["state"], "uninstalled");
  EXPECT_EQ(result["clear_data"], false);
  ASSERT_EQ(result["warnings"].size(), 1u);
  expect_uninstalled();
  const double start = monotonic_seconds();
  while (!cleaned_up() && monotonic_seconds() - start < 60) sleep_seconds(0.2);
  EXPECT_TRUE(cleaned_up());

  // Nothing left to uninstall: refused before any worker, with the reason.
  r = pf::run_capture(options, 60);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kivo"), std::string::npos);
  options.arguments = {"uninstall"};
  EXPECT_EQ(pf::run_capture(options, 60).exit_code, 2);
}

}  // namespace
}  // namespace kivo::uninstall_install
