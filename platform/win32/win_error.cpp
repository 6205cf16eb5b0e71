/*
 * Turns Windows error codes into kivo::OsError and converts between UTF-8 and the UTF-16 text
 * Win32 calls take. throw_code builds the message from the operation, the path and the code, adds
 * the system's own text from message_for, and throws with the matching errno.
 */
#include "platform/win32/win_error.h"

#include <cerrno>

#include "common/text.h"
#include "platform/long_path.h"

namespace kivo::platform::win32 {

int errno_for(DWORD code) { return errno_for_winerror(code); }

std::wstring long_path(const std::filesystem::path& path) {
  const std::wstring text = path.wstring();
  if (text.empty()) return text;
  std::wstring current;
  DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed > 0) {
    current.resize(needed);
    DWORD n = ::GetCurrentDirectoryW(needed, current.data());
    // A successful call returns the length without the terminator, which is below needed; a larger
    // or zero result means the directory was not read, and the path is then extended without it.
    current.resize(n < needed ? n : 0);
  }
  return extended_length_path(text, current);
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
  // message_for runs while an error is being built, so a conversion failure gives an empty text
  // rather than a second exception, and throw_code then leaves the system text out.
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
  throw OsError(text, static_cast<std::uint32_t>(code), errno_for(code), operation, path);
}

}  // namespace kivo::platform::win32
