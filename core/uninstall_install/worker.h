// The uninstaller's entry and its hand-off to a worker copy.
//
// A running program cannot delete its own file, so the uninstaller "卸载栗栗助手.exe" only asks
// the user, prepares a worker directory "kivo-uninstall-..." in the user's temporary directory
// with a copy of itself and an uninstall plan, starts that copy with "--uninstall-worker" and
// ends. The worker waits for the entry process (by pid and stamp) to exit, checks the plan
// again, uninstalls, writes result.json, and finally starts a detached clean-up that deletes
// the worker's own files once the worker has exited.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "core/uninstall_install/uninstall.h"
#include "platform/spawn.h"
#include "platform/ui.h"

namespace kivo::uninstall_install {

namespace fs = std::filesystem;

inline constexpr std::string_view WORKER_PREFIX = "kivo-uninstall-";
inline constexpr std::string_view WORKER_EXE_NAME = "uninstall.exe";
inline constexpr std::string_view WORKER_PLAN_NAME = "plan.json";
inline constexpr std::string_view WORKER_RESULT_NAME = "result.json";
inline constexpr std::string_view WORKER_FLAG = "--uninstall-worker";

inline constexpr const char* kPromptTitle = "栗栗助手 · 卸载";
inline constexpr const char* kMismatchMessage = "卸载程序与安装信息不一致，请重新安装后卸载。";
inline constexpr const char* kInvalidPlan = "无效卸载事务";
inline constexpr const char* kStalePlan = "卸载事务已失效";
inline constexpr const char* kTargetChanged = "安装目录已改变";
inline constexpr const char* kEntryStillRunning = "卸载入口未退出，请关闭后重试。";
inline constexpr const char* kBadCleanupDirectory = "清理目录异常";

// The seven lines of the uninstall question.
std::string prompt_text();

struct EntryOptions {
  // The running uninstaller (default: this executable).
  std::function<fs::path()> executable = platform::current_executable;
  // Default: platform::ask_question.
  std::function<platform::Answer(const std::string& title, const std::string& text)> ask = platform::ask_question;
  // Starts the worker and does not wait (default: platform::spawn).
  std::function<void(const platform::SpawnOptions&)> start = [](const platform::SpawnOptions& o) { platform::spawn(o); };
  // Extra arguments after the worker's three (the quiet fourth argument of a caller that reports
  // the result itself). The uninstaller passes none.
  std::vector<std::string> extra_arguments;
};

// The uninstaller's entry: receipt check before the question, the question, the preparation and
// the worker's start. Returns the plan path when a worker was started, nothing when the user
// chose not to uninstall. Raises the errors of the checks; nothing is created before them.
std::optional<fs::path> entry(const EntryOptions& options = {});

// The worker command line for a prepared plan: the worker directory's "uninstall.exe" with
// "--uninstall-worker", the plan path and its digest (then `extra_arguments`), started in the
// worker directory without a console window.
platform::SpawnOptions worker_command(const fs::path& plan, const std::vector<std::string>& extra_arguments = {});

// Checks that `executable` is the installation's own uninstaller with the receipt's digest,
// creates a fresh worker directory in the temporary directory, copies the executable into it as
// "uninstall.exe" and writes plan.json. Returns the plan's path. `clear_data` is stored as given.
fs::path prepare_uninstall(const fs::path& target, const Json& clear_data, const fs::path& executable,
                           const ClockFn& clock = wall_seconds);

// The plan at `path` after its checks, in order: the link check; place, name and digest
// ("无效卸载事务"); schema, product, age and choice ("卸载事务已失效"); the receipt's identity
// ("安装目录已改变").
Json load_uninstall_plan(const fs::path& path, std::string_view digest, const ClockFn& clock = wall_seconds);

struct WorkerOptions {
  // The stamp of a live process, nullopt when none runs under that id (default: process_stamp).
  std::function<std::optional<std::uint64_t>(std::uint32_t pid)> stamp;
  SleepFn sleep = sleep_seconds;
  ClockFn clock = monotonic_seconds;
  ClockFn wall = wall_seconds;
  double wait_seconds = 30;
  // Default: uninstall() with its default collaborators.
  std::function<UninstallResult(const fs::path& target, const Json& clear_data)> uninstall;
  WorkerOptions();
};

// Loads the plan, waits up to 30 s for the entry process to exit (TimeoutError
// "卸载入口未退出，请关闭后重试。"), loads it again, uninstalls and writes result.json beside the
// plan. Returns the result.
Json run_uninstall_worker(const fs::path& path, std::string_view digest, const WorkerOptions& options = {});

// The system's "powershell.exe" (in WINDIR's System32\WindowsPowerShell\v1.0) on Windows,
// nothing elsewhere.
std::optional<fs::path> default_interpreter();

struct CleanupOptions {
  // Windows: the script interpreter started with the clean-up script (tests give a stand-in).
  // Default: the system's "powershell.exe" on Windows; elsewhere none, and a detached copy of this process
  // makes the same decisions.
  std::optional<fs::path> interpreter = default_interpreter();
};

// Starts the clean-up of the worker directory `work` and returns at once: on Windows the
// clean-up script, elsewhere a detached child process with the same decisions. Raises
// ValidationError "清理目录异常" (nothing started) unless `work` lies directly in the temporary
// directory and its name begins with "kivo-uninstall-".
void cleanup_worker_later(const fs::path& work, const CleanupOptions& options = {});

// The clean-up script the interpreter runs on Windows; it reads {"directory": ...} on its input.
std::string cleanup_script();

// The arguments of the interpreter: "-NoProfile", "-NonInteractive", "-EncodedCommand" and the
// script as Base64 of its UTF-16LE bytes.
std::vector<std::string> cleanup_arguments();

namespace detail {

// The clean-up's decisions, run in the detached child elsewhere than Windows and in tests: exit
// code 2 without removing anything when `directory` is not directly in `temp` or its name does
// not begin with "kivo-uninstall-"; otherwise up to `attempts` attempts, `pause` seconds apart,
// to delete the three worker files and then the directory without recursion: 0 once that
// succeeds, 1 when every attempt failed.
// An attempt also fails while `busy` says the worker still runs (elsewhere than Windows its
// running executable does not keep the file from being deleted, as it does on Windows).
int cleanup_directory(const fs::path& directory, const fs::path& temp, int attempts = 60, double pause = 0.5,
                      const SleepFn& sleep = sleep_seconds, const std::function<bool()>& busy = nullptr);

// Base64 of the UTF-16LE form of UTF-8 text.
std::string base64_utf16le(const std::string& utf8);

}  // namespace detail

}  // namespace kivo::uninstall_install
