// The Restart Manager's stand-in: sessions kept in this process, holders found in /proc.
#include "platform/diagnostics.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "common/errors.h"
#include "platform/process.h"

namespace kivo::platform {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// A session's files are held by device and inode, so a process matches whatever name or link it
// opened the file by.
struct Session {
  std::set<FileId> files;
};

// Guards g_sessions and g_next_session. rm_get_list copies a session's set under this lock and
// scans /proc without it, so a slow scan never blocks other sessions' calls.
std::mutex g_diagnostics_mutex;
std::map<std::uint32_t, Session> g_sessions;
// Session numbers are handed out in increasing order from 1; ending a session only erases its
// entry.
std::uint32_t g_next_session = 1;

constexpr std::uint32_t kInvalidHandle = 6;  // ERROR_INVALID_HANDLE

// Returns the entries of `directory` whose names are all digits, such as process ids in /proc or
// descriptor numbers in /proc/N/fd. A directory that cannot be opened gives an empty list.
std::vector<std::string> numeric_entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// stat follows links, so for /proc/N/exe or /proc/N/fd/M this yields the identity of the file they
// point to, not of the link.
bool id_of(const std::string& path, FileId& id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

// True iff an open descriptor, the executable or a mapped file of the process is one of `files`.
// Processes that cannot be examined (another user's, or gone meanwhile) hold nothing we can see.
bool holds_any(const std::string& proc, const std::set<FileId>& files) {
  FileId id;
  if (id_of(proc + "/exe", id) && files.count(id)) return true;
  for (const std::string& fd : numeric_entries(proc + "/fd"))
    if (id_of(proc + "/fd/" + fd, id) && files.count(id)) return true;
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // address perms offset major:minor inode [path]
    std::istringstream fields(line);
    std::string address, perms, offset, device;
    unsigned long long inode = 0;
    // A mapping with inode 0 is anonymous and is skipped. The device field is hexadecimal: "08:01"
    // gives major 8 and minor 1.
    if (!(fields >> address >> perms >> offset >> device >> inode) || inode == 0) continue;
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(device.c_str(), "%x:%x", &major_number, &minor_number) != 2) continue;
    if (files.count({makedev(major_number, minor_number), static_cast<ino_t>(inode)})) return true;
  }
  return false;
}

std::string process_name(const std::string& proc) {
  char buffer[4096];
  // readlink does not add a terminator, so only the n bytes it returned are used; the buffer keeps
  // one byte spare.
  ssize_t n = ::readlink((proc + "/exe").c_str(), buffer, sizeof buffer - 1);
  if (n > 0) {
    std::string target(buffer, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // A deleted executable reads as "/usr/bin/app (deleted)"; the suffix is cut, giving "app".
    // When exe is unreadable, the short name in comm is used.
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.resize(target.size() - deleted.size());
    return target.substr(target.rfind('/') + 1);
  }
  std::ifstream comm(proc + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::uint32_t rm_start_session(std::uint32_t& session) {
  std::lock_guard lock(g_diagnostics_mutex);
  session = g_next_session++;
  g_sessions[session] = Session{};
  return 0;
}

std::uint32_t rm_register_files(std::uint32_t session, const std::vector<std::string>& files) {
  std::lock_guard lock(g_diagnostics_mutex);
  auto it = g_sessions.find(session);
  if (it == g_sessions.end()) return kInvalidHandle;
  FileId id;
  for (const std::string& file : files)
    if (id_of(file, id)) it->second.files.insert(id);
  return 0;
}

// Follows the two-call convention: `needed` always receives the holder count, and when it exceeds
// entries.size() the call returns RM_ERROR_MORE_DATA and leaves entries untouched. With an empty
// vector and 2 holders, needed is 2; after resizing to 2, a second call fills it.
std::uint32_t rm_get_list(std::uint32_t session, std::uint32_t& needed, std::vector<RmProcess>& entries) {
  std::set<FileId> files;
  {
    std::lock_guard lock(g_diagnostics_mutex);
    auto it = g_sessions.find(session);
    if (it == g_sessions.end()) return kInvalidHandle;
    files = it->second.files;
  }
  std::vector<RmProcess> holders;
  if (!files.empty()) {
    for (const std::string& pid : numeric_entries("/proc")) {
      const std::string proc = "/proc/" + pid;
      if (!holds_any(proc, files)) continue;
      RmProcess row;
      row.pid = static_cast<std::uint32_t>(std::stoul(pid));
      auto stamp = process_stamp(row.pid);
      if (!stamp) continue;  // ended while we looked
      row.start_time = *stamp;
      row.app_name = process_name(proc);
      holders.push_back(std::move(row));
    }
  }
  needed = static_cast<std::uint32_t>(holders.size());
  if (holders.size() > entries.size()) return RM_ERROR_MORE_DATA;
  entries = std::move(holders);
  return 0;
}

void rm_end_session(std::uint32_t session) {
  std::lock_guard lock(g_diagnostics_mutex);
  g_sessions.erase(session);
}

void throw_rm_error(const std::string& operation, std::uint32_t code) {
  // For code 5, the text reads "<operation> failed: [WinError 5]"; the code also becomes the
  // OsError's first code.
  std::string text = operation + " failed: [WinError " + std::to_string(code) + "]";
  if (code == RM_ERROR_MORE_DATA) text += " More data is available.";
  throw OsError(text, code, std::nullopt);
}

}  // namespace kivo::platform
