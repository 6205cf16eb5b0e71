#include "platform/process.h"

#include "platform/win32/win_error.h"

namespace kivo::platform {

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

void release_free_memory() noexcept {}

std::optional<std::uint64_t> process_stamp(std::uint32_t pid) {
  win32::Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return std::nullopt;
    // The raw code is the plain error number here on purpose: callers must not treat it as a
    // sharing or access problem of a file.
    throw OsError("无法确认旧助手进程是否退出", std::nullopt, static_cast<int>(code));
  }
  if (::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return std::nullopt;
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user))
    win32::throw_last("GetProcessTimes pid " + std::to_string(pid), {});
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace kivo::platform
