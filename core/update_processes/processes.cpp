#include "core/update_processes/processes.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_processes/locks.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_processes {
namespace {

using platform::ProcessHandle;

constexpr const char* kCannotVerify = "无法核对助手进程身份，请关闭其它权限运行的助手后重试";
constexpr const char* kNotOurs = "拒绝结束不属于本次安装的进程";
constexpr const char* kCannotOpen = "助手后台未能关闭，请先正常退出其它助手窗口";
constexpr const char* kStillRunning = "助手后台仍未完全退出，未替换程序";
constexpr const char* kCancelled = "更新已取消，原程序未改变";
constexpr const char* kOutOfScope = "进程范围核对失败，未结束其它程序";
constexpr const char* kLeftOver = "仍有助手进程占用安装目录，本次未替换；请关闭后重试";

constexpr double kPollSeconds = 0.2;
constexpr double kIdentityRetrySeconds = 0.1;
constexpr double kTerminateWaitSeconds = 5.0;

// Windows compares paths without regard to letter case, so the key does too. A case-sensitive
// file system can hold two installations whose paths differ only in case, and ending the
// processes of one while stopping the other is exactly what must never happen: there the key
// keeps the case.
std::string compare_key(const fs::path& path) {
#ifdef _WIN32
  return detail::key(path);
#else
  std::string text = platform::path_text(platform::absolute_path(path));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
#endif
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string file_name(const fs::path& path) { return platform::path_text(path.filename()); }

bool same_identity(const ProcessRow& row, const detail::Identity& id) {
  return id.exe == row.exe && id.stamp == row.stamp;
}

// Runs one read of the identity; a failure while the process is still there is real.
template <typename Read>
auto read_or_gone(const ProcessHandle& process, Read read) -> std::optional<decltype(read())> {
  try {
    return read();
  } catch (const OsError&) {
    if (process.wait(kIdentityRetrySeconds)) return std::nullopt;
    throw;
  }
}

}  // namespace

bool is_app_name(std::string_view name) { return update_install::is_app_exe(name); }

Json row_json(const ProcessRow& row) {
  return Json{{"pid", row.pid}, {"exe", platform::path_text(row.exe)}, {"stamp", row.stamp}};
}

ProcessRow row_from_json(const Json& value) {
  ProcessRow row;
  std::uint64_t pid = member_uint(value, "pid");
  if (pid > 0xFFFFFFFFULL) throw MalformedRecord("记录字段 pid 缺失或不是 32 位无符号整数");
  row.pid = static_cast<std::uint32_t>(pid);
  row.exe = platform::path_from_text(member_string(value, "exe"));
  row.stamp = member_uint(value, "stamp");
  return row;
}

bool belongs_to_installation(const fs::path& executable, const fs::path& installation) {
  std::string exe = compare_key(executable);
  if (is_app_name(file_name(executable)) && compare_key(executable.parent_path()) == compare_key(installation))
    return true;
  for (std::string_view relative : {BUNDLED_ADB, SHELL_KERNEL, SHELL_ADB}) {
    if (exe == compare_key(installation / platform::path_from_text(std::string(relative)))) return true;
  }
  return false;
}

std::optional<detail::Identity> detail::identity(const ProcessHandle& process) {
  if (process.wait(0)) return std::nullopt;
  std::optional<fs::path> exe = read_or_gone(process, [&] { return process.image_path(); });
  if (!exe) return std::nullopt;
  std::optional<std::uint64_t> stamp = read_or_gone(process, [&] { return process.creation_stamp(); });
  if (!stamp) return std::nullopt;
  return Identity{std::move(*exe), *stamp};
}

std::vector<ProcessRow> installation_processes(const std::optional<fs::path>& installation) {
  const std::uint32_t self = platform::current_pid();
  std::vector<ProcessRow> rows;
  for (const platform::ProcessEntry& entry : platform::process_snapshot()) {
    if (entry.pid == self) continue;
    const bool app = is_app_name(entry.name);
    // Every other entry is skipped without being opened: the listing never touches unrelated
    // programs, the emulator included.
    if (!app && !(installation && ascii_lower(entry.name) == "adb.exe")) continue;
    std::optional<ProcessHandle> process;
    try {
      process = ProcessHandle::open(entry.pid, ProcessHandle::Access::kQuery);
    } catch (const OsError& error) {
      // An assistant we may not look at could be one of ours, so it blocks the listing even
      // when it runs from elsewhere; a debug bridge we cannot open is not one we could stop.
      if (app) throw error.reraised(kCannotVerify);
      continue;
    }
    if (!process) continue;
    std::optional<detail::Identity> id = detail::identity(*process);
    if (!id) continue;
    if (installation && !belongs_to_installation(id->exe, *installation)) continue;
    rows.push_back({entry.pid, std::move(id->exe), id->stamp});
  }
  return rows;
}

void request_close(const ProcessRow& row, const fs::path& installation) {
  std::vector<ProcessRow> rows = installation_processes(installation);
  auto now = std::find_if(rows.begin(), rows.end(), [&](const ProcessRow& r) { return r.pid == row.pid; });
  if (now == rows.end() || now->exe != row.exe || now->stamp != row.stamp) return;
  // The request goes through a handle whose identity is checked once more, so the pid cannot
  // have passed to another process between the listing and the request.
  std::optional<ProcessHandle> process;
  try {
    process = ProcessHandle::open(row.pid, ProcessHandle::Access::kQuery);
  } catch (const OsError&) {
    return;
  }
  if (!process) return;
  std::optional<detail::Identity> id = detail::identity(*process);
  if (!id || !same_identity(row, *id)) return;
  process->request_close();
}

bool terminate_verified(const ProcessRow& row, const fs::path& installation) {
  if (row.pid == platform::current_pid() || !belongs_to_installation(row.exe, installation))
    throw ValidationError(kNotOurs);
  std::optional<ProcessHandle> process;
  try {
    process = ProcessHandle::open(row.pid, ProcessHandle::Access::kTerminate);
  } catch (const OsError& error) {
    throw error.reraised(kCannotOpen);
  }
  if (!process) return false;
  std::optional<detail::Identity> id = detail::identity(*process);
  if (!id || !same_identity(row, *id)) return false;
  try {
    process->terminate();
  } catch (const OsError&) {
    if (process->wait(0)) return false;
    throw;
  }
  if (!process->wait(kTerminateWaitSeconds)) throw TimeoutError(kStillRunning);
  return true;
}

std::vector<std::uint32_t> stop_installation(const fs::path& installation, const StopOptions& options) {
  const double deadline = options.clock() + options.grace;
  const std::uint32_t self = platform::current_pid();
  std::set<std::pair<std::uint32_t, std::uint64_t>> asked;
  std::vector<std::uint32_t> terminated;
  for (;;) {
    if (options.cancelled()) throw ValidationError(kCancelled);
    std::vector<ProcessRow> rows = options.processes(installation);
    if (rows.empty()) return terminated;
    bool application_left = false;
    for (const ProcessRow& row : rows) {
      if (row.pid == self || !belongs_to_installation(row.exe, installation)) throw ValidationError(kOutOfScope);
      // A pid with a new stamp is a new process and is asked on its own.
      if (asked.insert({row.pid, row.stamp}).second) options.request_close(row, installation);
      if (is_app_name(file_name(row.exe))) application_left = true;
    }
    // Debug bridges alone are never waited for: the application that used them is gone.
    if (options.clock() >= deadline || !application_left) {
      for (const ProcessRow& row : rows)
        if (options.terminate(row, installation)) terminated.push_back(row.pid);
      if (!options.processes(installation).empty()) throw RuntimeError(kLeftOver);
      return terminated;
    }
    options.sleep(kPollSeconds);
  }
}

}  // namespace kivo::update_processes
