// File-lock diagnostics: which processes use files of an installation, so that a failed update
// can name the programs the user should close. It only asks; it never ends or restarts anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/diagnostics.h"

namespace kivo::update_locks {

namespace fs = std::filesystem;

inline constexpr std::size_t LOCK_CHECK_FILE_LIMIT = 20000;  // files examined, at most
inline constexpr std::size_t REGISTER_BATCH = 256;           // files per registration call
inline constexpr std::uint32_t HOLDER_LIMIT = 1024;          // process entries accepted
inline constexpr int LIST_ATTEMPTS = 3;                      // attempts to fetch the list

// The Restart Manager calls, replaceable in tests; the defaults are the platform's.
struct RestartManager {
  std::function<std::uint32_t(std::uint32_t& session)> start_session = platform::rm_start_session;
  std::function<std::uint32_t(std::uint32_t session, const std::vector<std::string>& files)> register_files =
      platform::rm_register_files;
  std::function<std::uint32_t(std::uint32_t session, std::uint32_t& needed, std::vector<platform::RmProcess>& entries)>
      get_list = platform::rm_get_list;
  std::function<void(std::uint32_t session)> end_session = platform::rm_end_session;
};

// Returns one row {pid, name, service, stamp} per process that uses a file below `installation`,
// in the order the Restart Manager lists them; an empty array when there are no files (then no
// session is started) or no holders. Raises ValidationError for a link below the directory or for
// more than 20000 files ("占用检查文件过多"), OsError for a failing call, for more than 1024
// holders (code 234) and for a list that keeps changing ("文件占用状态持续变化，请稍后重试").
// A started session is always ended.
Json locking_processes(const fs::path& installation, const RestartManager& rm = {});

}  // namespace kivo::update_locks
