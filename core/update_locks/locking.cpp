#include "core/update_locks/locking.h"

#include <algorithm>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"

namespace kivo::update_locks {

namespace pf = kivo::platform;

namespace {

// Every regular file below `directory`, depth first in listing order. Each entry is examined
// without following a link; its ancestors below the root were examined before it, and the root
// passed the link check, so this is the link check of every entry.
void collect(const fs::path& directory, std::vector<std::string>& files) {
  for (const std::string& name : pf::list_directory(directory)) {
    fs::path child = directory / pf::path_from_text(name);
    pf::FileStatus status = pf::status_nofollow(child);
    if (update_install::detail::is_redirect(status)) throw ValidationError("更新目录不能是链接或重定向目录");
    if (status.is_directory) {
      collect(child, files);
    } else if (status.is_regular) {
      if (files.size() == LOCK_CHECK_FILE_LIMIT) throw ValidationError("占用检查文件过多");
      files.push_back(pf::path_text(child));
    }
  }
}

// Ends the session on every path out of locking_processes().
class SessionGuard {
 public:
  SessionGuard(const RestartManager& rm, std::uint32_t session) : rm_(rm), session_(session) {}
  ~SessionGuard() {
    best_effort([&] { rm_.end_session(session_); });
  }
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;

 private:
  const RestartManager& rm_;
  std::uint32_t session_;
};

Json rows(const std::vector<pf::RmProcess>& entries) {
  Json result = Json::array();
  for (const pf::RmProcess& entry : entries) {
    Json row = Json::object();
    row["pid"] = entry.pid;
    row["name"] = entry.app_name;
    row["service"] = entry.service_name;
    row["stamp"] = entry.start_time;
    result.push_back(std::move(row));
  }
  return result;
}

}  // namespace

Json locking_processes(const fs::path& installation, const RestartManager& rm) {
  const fs::path root = update_install::plain_path(installation);
  std::vector<std::string> files;
  collect(root, files);
  if (files.empty()) return Json::array();

  std::uint32_t session = 0;
  if (std::uint32_t result = rm.start_session(session); result != 0) pf::throw_rm_error("RmStartSession", result);
  SessionGuard guard(rm, session);

  for (std::size_t start = 0; start < files.size(); start += REGISTER_BATCH) {
    std::size_t end = std::min(files.size(), start + REGISTER_BATCH);
    std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(start),
                                   files.begin() + static_cast<std::ptrdiff_t>(end));
    if (std::uint32_t result = rm.register_files(session, batch); result != 0)
      pf::throw_rm_error("RmRegisterResources", result);
  }

  std::uint32_t needed = 0;
  std::vector<pf::RmProcess> entries;
  std::uint32_t result = rm.get_list(session, needed, entries);
  if (result == 0) return Json::array();
  // The list may grow between two calls; each attempt asks again with the size last reported.
  for (int attempt = 0; attempt < LIST_ATTEMPTS; ++attempt) {
    if (result != platform::RM_ERROR_MORE_DATA || needed > HOLDER_LIMIT) pf::throw_rm_error("RmGetList", result);
    entries.assign(needed, pf::RmProcess{});
    result = rm.get_list(session, needed, entries);
    if (result == 0) return rows(entries);
  }
  throw OsError("文件占用状态持续变化，请稍后重试", std::nullopt, std::nullopt);
}

}  // namespace kivo::update_locks
