/*
 * Lists running processes and wraps an open process handle for waiting, inspecting, terminating or
 * asking a process to close. process_snapshot walks a system snapshot into pairs of pid and UTF-8
 * name. ProcessHandle::open returns an owning handle, or nothing when the pid names no process,
 * and the other members act through that handle. The handle is stored as an integer in which -1
 * means none; moves hand it over and reset closes it.
 */
#include "platform/processes.h"

#include "platform/win32/win_error.h"

#include <tlhelp32.h>  // after windows.h, which it needs

namespace kivo::platform {

using win32::Handle;
using win32::throw_code;

std::vector<ProcessEntry> process_snapshot() {
  Handle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) win32::throw_last("CreateToolhelp32Snapshot", {});
  std::vector<ProcessEntry> entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  BOOL more = ::Process32FirstW(snapshot.get(), &entry);
  while (more) {
    // Forces a terminator, so a name that fills the whole array still ends inside it.
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    std::string name;
    // A name with a lone surrogate cannot be ours; keep the entry nameless.
    best_effort<ValidationError>([&] { name = win32::narrow(entry.szExeFile); });
    entries.push_back({static_cast<std::uint32_t>(entry.th32ProcessID), std::move(name)});
    more = ::Process32NextW(snapshot.get(), &entry);
  }
  // Only the end of the list ends the walk; anything else would silently drop processes.
  DWORD code = ::GetLastError();
  if (code != ERROR_NO_MORE_FILES) throw_code("Process32NextW", {}, code);
  return entries;
}

std::optional<ProcessHandle> ProcessHandle::open(std::uint32_t pid, Access access) {
  DWORD rights = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
  // Termination rights are added only for kTerminate; every other access asks just for waiting and
  // querying.
  if (access == Access::kTerminate) rights |= PROCESS_TERMINATE;
  HANDLE h = ::OpenProcess(rights, FALSE, pid);
  if (!h) {
    DWORD code = ::GetLastError();
    // OpenProcess gives ERROR_INVALID_PARAMETER for a pid with no process, so that case reads as
    // gone rather than as a failure.
    if (code == ERROR_INVALID_PARAMETER) return std::nullopt;
    throw_code("OpenProcess pid " + std::to_string(pid), {}, code);
  }
  return ProcessHandle(reinterpret_cast<std::intptr_t>(h), pid);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept : handle_(other.handle_), pid_(other.pid_) {
  // -1 marks the moved-from object as empty, so its destructor closes nothing.
  other.handle_ = -1;
}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    // This object's own handle is closed first, so it is not lost when overwritten.
    reset();
    handle_ = other.handle_;
    pid_ = other.pid_;
    other.handle_ = -1;
  }
  return *this;
}

ProcessHandle::~ProcessHandle() { reset(); }

void ProcessHandle::reset() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

bool ProcessHandle::wait(double seconds) const {
  // Seconds are rounded to the nearest millisecond: 1.5 gives 1500 and 0.0004 gives 0. A zero or
  // negative wait only tests whether the process has already exited.
  DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(seconds * 1000 + 0.5);
  return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), ms) == WAIT_OBJECT_0;
}

std::filesystem::path ProcessHandle::image_path() const {
  std::wstring buffer(32768, L'\0');
  DWORD size = static_cast<DWORD>(buffer.size());
  if (!::QueryFullProcessImageNameW(reinterpret_cast<HANDLE>(handle_), 0, buffer.data(), &size))
    win32::throw_last("QueryFullProcessImageNameW pid " + std::to_string(pid_), {});
  // On success, size holds the number of characters written, without the terminator.
  buffer.resize(size);
  return std::filesystem::path(buffer);
}

std::uint64_t ProcessHandle::creation_stamp() const {
  FILETIME created, exited, kernel, user;
  if (!::GetProcessTimes(reinterpret_cast<HANDLE>(handle_), &created, &exited, &kernel, &user))
    win32::throw_last("GetProcessTimes pid " + std::to_string(pid_), {});
  // The creation FILETIME joined into one 64-bit count; together with the pid it sets this process
  // apart from a later one given the same pid.
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

void ProcessHandle::terminate() const {
  if (!::TerminateProcess(reinterpret_cast<HANDLE>(handle_), 0))
    win32::throw_last("TerminateProcess pid " + std::to_string(pid_), {});
}

namespace {

// Posts WM_CLOSE, without waiting, to each top-level window owned by the process whose pid arrives
// in the LPARAM.
BOOL CALLBACK post_close_to(HWND window, LPARAM target) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  if (owner == static_cast<DWORD>(target)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;  // every window is looked at, whatever happened to this one
}

}  // namespace

// The open handle keeps the pid from being reused while the windows are enumerated.
void ProcessHandle::request_close() const { ::EnumWindows(post_close_to, static_cast<LPARAM>(pid_)); }

}  // namespace kivo::platform
