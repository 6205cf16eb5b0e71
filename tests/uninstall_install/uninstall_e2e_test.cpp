// The real executables: the updater copied into an installation as its uninstaller, started
// without arguments, its question answered through the test dialog hook; and `kivo uninstall`.
#include <gtest/gtest.h>

#include <set>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "core/installation_store/registration.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/processes.h"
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
    std::string why;
    const double start = monotonic_seconds();
    while (monotonic_seconds() - start < 90) {
      why = present(target / ".kivo-installation.json") ? "the receipt is still there" : leftover();
      if (why.empty()) return;
      sleep_seconds(0.2);
    }
    ADD_FAILURE() << "the worker did not finish: " << why;
  }

  // Whether a worker still runs from `dir` (its copy keeps the name "uninstall.exe").
  static bool worker_running(const fs::path& dir) {
    for (const pf::ProcessEntry& entry : pf::process_snapshot()) {
      if (entry.name != "uninstall.exe") continue;
      try {
        auto process = pf::ProcessHandle::open(entry.pid, pf::ProcessHandle::Access::kQuery);
        if (process && !process->wait(0) && update_install::same_path(process->image_path().parent_path(), dir))
          return true;
      } catch (const std::exception&) {
        // Gone meanwhile, or not ours to look at.
      }
    }
    return false;
  }

  // "<problem> (holds: <entries>; worker running|not running)", for a failure message.
  static std::string situation(const fs::path& dir, const std::string& problem) {
    std::string text = problem + " (holds:";
    try {
      for (const std::string& entry : pf::list_directory(dir)) text += " " + entry;
      text += worker_running(dir) ? "; worker running)" : "; worker not running)";
    } catch (const std::exception& error) {
      text += std::string(" ?; ") + error.what() + ")";
    }
    return text;
  }

  // What is left of the workers' directories, or nothing once they are gone.
  std::string leftover() {
    std::string why;
    for (const std::string& name : worker_dirs()) {
      const fs::path dir = pf::absolute_path(box.temp() / name);
      if (!under_wine()) {
        why += name + ": " + situation(dir, "still there") + " ";
        continue;
      }
      if (present(dir / "result.json")) finished_.insert(name);
      if (!finished_.count(name)) {
        why += name + ": " + situation(dir, "no result.json") + " ";
        continue;
      }
      // The worker runs from its directory for a moment after writing the result, and its file
      // cannot be deleted until it has ended: a removal then stops part-way, perhaps with the
      // result already deleted, so the result counts once it has been seen.
      std::error_code busy;
      fs::remove_all(dir, busy);
      if (busy) why += name + ": " + situation(dir, "cannot be removed: " + busy.message()) + " ";
    }
    return why;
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
  std::set<std::string> finished_;  // worker directories whose result has been seen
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
  while (!leftover().empty() && monotonic_seconds() - start < 60) sleep_seconds(0.2);
  EXPECT_EQ(leftover(), "");

  // Nothing left to uninstall: refused before any worker, with the reason.
  r = pf::run_capture(options, 60);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("kivo"), std::string::npos);
  options.arguments = {"uninstall"};
  EXPECT_EQ(pf::run_capture(options, 60).exit_code, 2);
}

// The command reports once the worker has ended, while a process the worker left behind still
// holds the streams it inherited.
TEST_F(UninstallE2E, KivoUninstallEndsWithTheWorkerNotWithItsHeirs) {
  box.install(target, program_files(), built(KIVO_WORKER_STANDIN));
  const fs::path heir_file = box.root() / "heir.json";
  pf::SpawnOptions options;
  options.program = built(KIVO_EXE);
  options.arguments = {"uninstall", text(target), "--yes", "--json"};
  options.set_environment["KIVO_STANDIN_HEIR"] = text(heir_file);
  options.stdin_mode = pf::Stdio::kNull;
  options.stdout_mode = options.stderr_mode = pf::Stdio::kPipe;
  pf::Child kivo = pf::spawn(options);
  std::string out, err;
  std::optional<int> code;
  const bool read = kivo.collect_output(out, err, 300, [&] { return (code = kivo.wait(0)).has_value(); });
  if (!code) code = kivo.wait(read ? 30 : 0);  // its pipes closed as it ended
  if (!code) kivo.kill();

  ASSERT_TRUE(present(heir_file)) << err;
  const auto heir = parse_json(read_file(heir_file)).get<std::uint32_t>();
  const bool heir_alive = pf::process_stamp(heir).has_value();
  if (auto process = pf::ProcessHandle::open(heir, pf::ProcessHandle::Access::kTerminate)) {
    process->terminate();
    process->wait(30);
  }
  ASSERT_TRUE(code) << "kivo uninstall still waits; it wrote: " << out << err;
  EXPECT_TRUE(heir_alive);
  EXPECT_EQ(*code, 0) << err;
  EXPECT_EQ(parse_json(out)["warnings"], Json::array({"stand-in"})) << out;
}

}  // namespace
}  // namespace kivo::uninstall_install
