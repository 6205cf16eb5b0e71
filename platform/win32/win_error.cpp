#include "platform/win32/win_error.h"

#include <cerrno>

#include "common/text.h"

namespace kivo::platform::win32 {

int errno_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
      return EACCES;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DIRECTORY: return ENOTDIR;
    default: return EINVAL;
  }
}

std::wstring wide(const std::string& utf8) {
  std::u16string u = kivo::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

std::string narrow(const std::wstring& text) {
  return kivo::utf16_to_utf8(std::u16string(text.begin(), text.end()));
}

std::string message_for(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  try {
    return narrow(text);
  } catch (...) {
    return std::string();
  }
}

void throw_code(const std::string& operation, const std::filesystem::path& path, DWORD code) {
  std::string text = operation + " failed for " + path_text(path) + ": [WinError " + std::to_string(code) + "]";
  std::string sys = message_for(code);
  if (!sys.empty()) text += " " + sys;
  throw OsError(text, static_cast<std::uint32_t>(code), errno_for(code));
}

}  // namespace kivo::platform::win32
