#include "platform/locks.h"

#include <cerrno>

#include "platform/win32/win_error.h"

namespace kivo::platform {

using win32::throw_code;
using win32::throw_last;
using win32::wide;

using win32::as_handle;
using win32::kStoppedOnLink;

ByteLock ByteLock::acquire(const std::filesystem::path& path, Style /*style*/) {
  // Appending and reading, as the lock's contract says; the file is never written. Reads and
  // writes are shared so that only the byte lock, never the open itself, keeps holders apart.
  // Deletion is not: a lock file deleted under its holder would let the next process lock a new
  // file of the same name, so while it is held the uninstaller's deletion must fail.
  // A reparse point is opened as itself and refused, so a planted link makes no file elsewhere.
  win32::Handle file(::CreateFileW(win32::long_path(path).c_str(), FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) throw_last("CreateFileW", path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(file.get(), &info)) throw_last("GetFileInformationByHandle", path);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    throw OsError("the lock file " + path_text(path) + " is a link", kStoppedOnLink, ELOOP, "CreateFileW", path);
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) || ::GetFileType(file.get()) != FILE_TYPE_DISK)
    throw_code("CreateFileW", path, ERROR_ACCESS_DENIED);
  OVERLAPPED at{};  // offset 0
  if (!::LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_SHARING_VIOLATION)
      throw OsError("the install lock " + path_text(path) + " is held by another process: [Errno 13] Permission denied",
                    std::nullopt, EACCES, "LockFileEx", path);
    throw_code("LockFileEx", path, code);
  }
  return ByteLock(reinterpret_cast<std::intptr_t>(file.release()));
}

ByteLock::ByteLock(ByteLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

ByteLock::~ByteLock() { release(); }

void ByteLock::release() noexcept {
  if (handle_ == -1) return;
  OVERLAPPED at{};
  ::UnlockFileEx(as_handle(handle_), 0, 1, 0, &at);
  ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

std::optional<NamedMutex> NamedMutex::try_acquire(const std::string& name) {
  win32::Handle mutex(::CreateMutexW(nullptr, FALSE, wide(name).c_str()));
  if (!mutex.get()) throw_last("CreateMutexW " + name, {});
  DWORD result = ::WaitForSingleObject(mutex.get(), 0);
  // A holder that ended without giving the mutex back leaves it abandoned; it is ours now.
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return std::nullopt;
  return NamedMutex(reinterpret_cast<std::intptr_t>(mutex.release()));
}

std::optional<NamedMutex> NamedMutex::acquire_within(const std::string& name, double seconds) {
  win32::Handle mutex(::CreateMutexW(nullptr, FALSE, wide(name).c_str()));
  if (!mutex.get()) throw_last("CreateMutexW " + name, {});
  DWORD ms = seconds <= 0 ? 0 : static_cast<DWORD>(seconds * 1000.0);
  DWORD result = ::WaitForSingleObject(mutex.get(), ms);
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) return std::nullopt;
  return NamedMutex(reinterpret_cast<std::intptr_t>(mutex.release()));
}

bool NamedMutex::exists(const std::string& name) {
  HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, wide(name).c_str());
  if (!h) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return false;
    throw_code("OpenMutexW " + name, {}, code);
  }
  ::CloseHandle(h);
  return true;
}

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

NamedMutex::~NamedMutex() { release(); }

void NamedMutex::release() noexcept {
  if (handle_ == -1) return;
  ::ReleaseMutex(as_handle(handle_));
  ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

std::string invariant_lower(const std::string& utf8) {
  std::wstring text = wide(utf8);
  if (text.empty()) return {};
  int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), nullptr,
                          0, nullptr, nullptr, 0);
  if (n <= 0) throw_last("LCMapStringEx", {});
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, text.c_str(), static_cast<int>(text.size()), out.data(),
                      n, nullptr, nullptr, 0);
  if (n <= 0) throw_last("LCMapStringEx", {});
  out.resize(static_cast<std::size_t>(n));
  return win32::narrow(out);
}

}  // namespace kivo::platform
