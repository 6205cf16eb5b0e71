// The processes of one installation, and how they are made to end before its program files are
// replaced or removed.
//
// A process is found by the path of its executable and named by its pid together with its
// stamp (creation time); a bare pid is never trusted, because the system reuses pids. Every
// action on a process (a close request, a termination) first reads its identity again and acts
// only on the same pid and stamp. Nothing here raises privileges, ends processes by name, or
// ends anything outside the installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "platform/processes.h"

namespace kivo::update_processes {

namespace fs = std::filesystem;

// A main-application executable name; it must match the whole file name, letter case as written.
inline constexpr std::string_view APP_NAME = "栗栗助手(?:\\d{1,3}\\.\\d{1,3}\\.\\d{1,3})?\\.exe";
bool is_app_name(std::string_view file_name);

// Executables of an installation besides the main application itself, relative to the
// installation directory: the debug bridge the application carries, the application's kernel,
// and the debug bridge that the kernel carries.
inline constexpr std::string_view BUNDLED_ADB = "_internal/airtest/core/android/static/adb/windows/adb.exe";
inline constexpr std::string_view SHELL_KERNEL = "_internal/kernel/栗栗助手.exe";
inline constexpr std::string_view SHELL_ADB =
    "_internal/kernel/_internal/airtest/core/android/static/adb/windows/adb.exe";

// One running process of an installation.
struct ProcessRow {
  std::uint32_t pid = 0;
  fs::path exe;             // full image path in the system's form
  std::uint64_t stamp = 0;  // platform::process_stamp() (exceeds 2^53)
  bool operator==(const ProcessRow&) const = default;
};

// The row as a JSON object {"pid", "exe", "stamp"}, the stamp an exact 64-bit integer.
Json row_json(const ProcessRow& row);
// Reads a row back; raises MalformedRecord when a member is missing or of the wrong type.
ProcessRow row_from_json(const Json& value);

// True iff `executable` is an application executable directly in `installation`, or one of the
// installation's BUNDLED_ADB, SHELL_KERNEL and SHELL_ADB. Paths are compared by their key:
// absolute, normalised, and on Windows without regard to letter case.
bool belongs_to_installation(const fs::path& executable, const fs::path& installation);

// The rows of the installation's processes in the order of the system's list. With no
// installation: every process whose executable name matches APP_NAME, wherever it lies, and no
// debug bridge. The calling process is never listed; a process that ends meanwhile is skipped.
// Raises OsError "无法核对助手进程身份，请关闭其它权限运行的助手后重试" when an application-named
// process cannot be opened (whichever directory it runs from), and OsError when the process
// list cannot be read or an identity cannot be read from a process that still runs.
std::vector<ProcessRow> installation_processes(const std::optional<fs::path>& installation);

// Asks the row's process to close if it is still the same process of the installation (same
// pid, image and stamp). Returns without doing anything otherwise; never waits.
void request_close(const ProcessRow& row, const fs::path& installation);

// Ends the row's process if it is still the same one, and returns true when it ended it, false
// when there was nothing to end (gone, or the pid now names another process).
// Raises ValidationError "拒绝结束不属于本次安装的进程" for the calling process or a process
// outside the installation; OsError "助手后台未能关闭，请先正常退出其它助手窗口" when it cannot be
// opened; TimeoutError "助手后台仍未完全退出，未替换程序" when it has not ended 5 s after
// termination.
bool terminate_verified(const ProcessRow& row, const fs::path& installation);

struct StopOptions {
  double grace = 45;  // seconds between the first poll and the termination pass
  std::function<std::vector<ProcessRow>(const fs::path&)> processes = [](const fs::path& installation) {
    return installation_processes(installation);
  };
  std::function<void(const ProcessRow&, const fs::path&)> request_close = update_processes::request_close;
  std::function<bool(const ProcessRow&, const fs::path&)> terminate = terminate_verified;
  std::function<bool()> cancelled = [] { return false; };
  SleepFn sleep = sleep_seconds;
  ClockFn clock = monotonic_seconds;
};

// Makes every process of the installation end and returns the pids it had to terminate.
// Polls every 0.2 s; each process is asked to close once. When only auxiliary processes are
// left, or the grace period has passed, what is left is terminated once and the installation is
// checked a last time. Raises ValidationError "更新已取消，原程序未改变" when the caller cancels,
// ValidationError "进程范围核对失败，未结束其它程序" for a listed row outside the installation,
// RuntimeError "仍有助手进程占用安装目录，本次未替换；请关闭后重试" when processes are left after the
// termination pass; errors of a close request or a termination propagate at once.
std::vector<std::uint32_t> stop_installation(const fs::path& installation, const StopOptions& options = {});

namespace detail {

struct Identity {
  fs::path exe;
  std::uint64_t stamp = 0;
};

// The process's image path and stamp, or nullopt when it has ended. A read that fails while the
// process still runs 100 ms later raises the read's OsError.
std::optional<Identity> identity(const platform::ProcessHandle& process);

}  // namespace detail

}  // namespace kivo::update_processes
