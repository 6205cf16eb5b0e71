/*
 * Wraps process environment variables, the temporary directory and the command line for Windows,
 * converting between UTF-8 and the UTF-16 that the Win32 calls take. set and unset change both the
 * process environment and the C runtime's copy.
 */
#include "platform/env.h"

#include <cstdlib>

#include "common/text.h"
#include "platform/win32/win_error.h"

namespace kivo::platform {

// The C runtime's copy of the environment is kept in step with the process's, so that both
// GetEnvironmentVariableW and getenv users see a change.
std::optional<std::string> get_environment(const std::string& name) {
  std::wstring wname = win32::wide(name);
  DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  // An absent variable gives nullopt; any other zero result is treated as an empty value.
  if (needed == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(needed, L'\0');
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  // The size query counts the terminator and the read does not: a value of "abc" gives needed 4
  // and n 3.
  value.resize(n);
  return win32::narrow(value);
}

void set_environment(const std::string& name, const std::string& value) {
  std::wstring wname = win32::wide(name), wvalue = win32::wide(value);
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) win32::throw_last("SetEnvironmentVariableW " + name, {});
  _wputenv_s(wname.c_str(), wvalue.c_str());
}

void unset_environment(const std::string& name) {
  std::wstring wname = win32::wide(name);
  if (!::SetEnvironmentVariableW(wname.c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND)
    win32::throw_last("SetEnvironmentVariableW " + name, {});
  // An empty value removes the name from the C runtime's copy.
  _wputenv_s(wname.c_str(), L"");
}

std::filesystem::path temp_directory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0) win32::throw_last("GetTempPathW", {});
  std::wstring path(buffer, n);
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  return std::filesystem::path(path);
}

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  // Index 0, the program's own name, is skipped.
  for (int i = 1; i < argc; ++i) {
    std::wstring w = argv[i];
    args.push_back(utf16_to_utf8(std::u16string(w.begin(), w.end())));
  }
  return args;
}

}  // namespace kivo::platform
