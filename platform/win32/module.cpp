/*
 * Finds the file of a loaded module, either the one containing a given address or the running
 * executable, and returns its path with links resolved. module_file reads the path the loader
 * reports for a module handle. resolved then opens that file, asks for its final path and strips
 * the long-path prefix, so callers get a drive-letter or UNC path.
 */
#include "platform/module.h"

#include <string>

#include "platform/win32/win_error.h"

namespace kivo::platform {

namespace {

using win32::Handle;

std::filesystem::path module_file(HMODULE module) {
  // 32768 characters is the longest a Windows path can be, so one call is enough; n counts the
  // characters written, without the terminator.
  std::wstring buffer(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0) win32::throw_last("GetModuleFileNameW", {});
  buffer.resize(n);
  return std::filesystem::path(buffer);
}

// The final path of an existing file, with every link and junction on the way resolved, in its
// ordinary drive-letter or UNC spelling.
std::filesystem::path resolved(const std::filesystem::path& path) {
  // Access 0 with every share mode opens the file without claiming it from others, and
  // FILE_FLAG_BACKUP_SEMANTICS lets the same call open a directory.
  Handle file(::CreateFileW(win32::long_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) win32::throw_last("CreateFileW", path);
  std::wstring buffer(32768, L'\0');
  DWORD n = ::GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A result at or above the buffer size means the path did not fit, so it is treated as a failure
  // rather than taken as a cut-off path.
  if (n == 0 || n >= buffer.size()) win32::throw_last("GetFinalPathNameByHandleW", path);
  buffer.resize(n);
  // For example \\?\UNC\server\share\a becomes \\server\share\a: the 8 prefix characters are
  // replaced by two backslashes.
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) return std::filesystem::path(L"\\\\" + buffer.substr(8));
  if (buffer.rfind(L"\\\\?\\", 0) == 0) return std::filesystem::path(buffer.substr(4));
  return std::filesystem::path(buffer);
}

}  // namespace

std::filesystem::path module_of_address(const void* address) {
  HMODULE module = nullptr;
  // FROM_ADDRESS reads the address as any location inside the module, and UNCHANGED_REFCOUNT takes
  // no reference, so there is nothing to release afterwards.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
    win32::throw_last("GetModuleHandleExW", {});
  return resolved(module_file(module));
}

// A null module handle names the current process's executable.
std::filesystem::path resolved_executable() { return resolved(module_file(nullptr)); }

}  // namespace kivo::platform
