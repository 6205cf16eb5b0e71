// The Restart Manager, asked which processes use a set of files.
#include "platform/diagnostics.h"

#include "platform/win32/win_error.h"

#include <restartmanager.h>

namespace kivo::platform {

using win32::wide;
using win32::narrow;

namespace {

// The Restart Manager's name fields are fixed arrays, so the scan stops at the capacity when no
// terminator is found inside it.
std::string fixed_text(const WCHAR* text, std::size_t capacity) {
  std::size_t length = 0;
  while (length < capacity && text[length] != L'\0') ++length;
  try {
    return narrow(std::wstring(text, length));
  } catch (...) {
    return std::string();  // a name that is no valid UTF-16 is reported as unknown
  }
}

}  // namespace

std::uint32_t rm_start_session(std::uint32_t& session) {
  DWORD handle = 0;
  // RmStartSession needs a buffer for the session key, but the key is not kept.
  WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
  DWORD result = ::RmStartSession(&handle, 0, key);
  // The handle is written out even when result reports failure, so callers must check the result
  // first.
  session = handle;
  return result;
}

std::uint32_t rm_register_files(std::uint32_t session, const std::vector<std::string>& files) {
  std::vector<std::wstring> names;
  names.reserve(files.size());
  for (const std::string& file : files) names.push_back(wide(file));
  // These pointers point into the strings held by names, which must stay unchanged until
  // RmRegisterResources returns.
  std::vector<LPCWSTR> pointers;
  pointers.reserve(names.size());
  for (const std::wstring& name : names) pointers.push_back(name.c_str());
  return ::RmRegisterResources(session, static_cast<UINT>(pointers.size()), pointers.data(), 0, nullptr, 0, nullptr);
}

// Reads at most entries.size() processes, and needed reports how many there are. On any failure,
// including a buffer that is too small, entries is left untouched, so the caller can resize it to
// needed and call again.
std::uint32_t rm_get_list(std::uint32_t session, std::uint32_t& needed, std::vector<RmProcess>& entries) {
  std::vector<RM_PROCESS_INFO> buffer(entries.size());
  UINT wanted = 0;
  UINT count = static_cast<UINT>(buffer.size());
  DWORD reasons = 0;
  DWORD result = ::RmGetList(session, &wanted, &count, buffer.empty() ? nullptr : buffer.data(), &reasons);
  needed = wanted;
  if (result != ERROR_SUCCESS) return result;
  if (count > buffer.size()) count = static_cast<UINT>(buffer.size());
  entries.resize(count);
  for (UINT i = 0; i < count; ++i) {
    const RM_PROCESS_INFO& info = buffer[i];
    entries[i].pid = info.Process.dwProcessId;
    // The FILETIME halves join into one 64-bit value: high 1 and low 2 give 0x100000002.
    entries[i].start_time = (static_cast<std::uint64_t>(info.Process.ProcessStartTime.dwHighDateTime) << 32) |
                            info.Process.ProcessStartTime.dwLowDateTime;
    entries[i].app_name = fixed_text(info.strAppName, CCH_RM_MAX_APP_NAME + 1);
    entries[i].service_name = fixed_text(info.strServiceShortName, CCH_RM_MAX_SVC_NAME + 1);
  }
  return result;
}

void rm_end_session(std::uint32_t session) { ::RmEndSession(session); }

void throw_rm_error(const std::string& operation, std::uint32_t code) {
  // For operation "RmGetList" and code 5, the text starts "RmGetList failed: [WinError 5]" and is
  // followed by the system's message when there is one.
  std::string text = operation + " failed: [WinError " + std::to_string(code) + "]";
  std::string system = win32::message_for(code);
  if (!system.empty()) text += " " + system;
  throw OsError(text, code, win32::errno_for(code));
}

}  // namespace kivo::platform
