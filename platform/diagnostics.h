// Who holds files open: a session of the Windows Restart Manager, or its stand-in elsewhere.
//
// The calls mirror RmStartSession, RmRegisterResources, RmGetList and RmEndSession closely enough
// that the caller's algorithm (batches, retries, limits) is the same on every system: each returns
// the system's result code (0 for success, 234 for a list that does not fit) instead of raising.
// Nothing here ever shuts down, restarts or ends a process; it only asks.
//
// Elsewhere than on Windows the session is a list of registered paths kept in this process, and the
// list of holders comes from a scan of /proc: a process holds a registered file when one of its
// open descriptors, its executable or one of its mapped files is that file (what the Restart
// Manager reports on Windows includes running images and loaded libraries too).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kivo::platform {

inline constexpr std::uint32_t RM_ERROR_MORE_DATA = 234;

// One entry of the holder list: the fields of RM_PROCESS_INFO that this system reads.
struct RmProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // process creation time as a FILETIME count (the process stamp)
  std::string app_name;          // may be empty
  std::string service_name;      // empty for a process that is no service
};

// RmStartSession with flags 0; `session` receives the handle.
std::uint32_t rm_start_session(std::uint32_t& session);
// RmRegisterResources with these full file paths (UTF-8), no applications and no services.
std::uint32_t rm_register_files(std::uint32_t session, const std::vector<std::string>& files);
// RmGetList with room for `entries.size()` entries (none at all when it is empty). `needed`
// receives the number of entries the list holds; on success `entries` is cut to the returned count.
std::uint32_t rm_get_list(std::uint32_t session, std::uint32_t& needed, std::vector<RmProcess>& entries);
// RmEndSession; its result is of no use to a caller that is already finishing.
void rm_end_session(std::uint32_t session);

// Raises OsError for a result code of these calls, carrying the code and the system's text.
[[noreturn]] void throw_rm_error(const std::string& operation, std::uint32_t code);

}  // namespace kivo::platform
