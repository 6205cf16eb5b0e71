#include "core/uninstall_install/uninstall.h"

#include <algorithm>
#include <cerrno>
#include <set>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "core/installation_store/shortcuts.h"
#include "core/installation_store/targets.h"
#include "core/update_processes/locks.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"

namespace kivo::uninstall_install {

namespace upd = kivo::update_install;
namespace up = kivo::update_processes;
namespace pf = kivo::platform;
namespace store = kivo::installation_store;

namespace {

constexpr const char* kLinkMessage = "更新目录不能是链接或重定向目录";
constexpr std::size_t kLeftoverNames = 8;

using pf::child;

bool violation(const OsError& error) {
  return error.has_winerror({kErrorSharingViolation, kErrorLockViolation});
}

// Deletes what is at `path`, never following a link: the tree was checked, so a link found now
// was put there meanwhile and stops the removal instead of being followed or taken.
void remove_tree(const fs::path& path) {
  pf::FileStatus status = pf::status_nofollow(path);
  if (!status.exists) return;
  if (upd::detail::is_redirect(status)) throw ValidationError(kLinkMessage);
  if (status.is_directory) {
    for (const std::string& name : pf::list_directory(path)) remove_tree(path / pf::path_from_text(name));
    pf::remove_empty_directory(path);
  } else {
    pf::remove_file(path);
  }
}

void check_entries(const fs::path& directory) {
  for (const std::string& name : pf::list_directory(directory)) {
    const fs::path item = directory / pf::path_from_text(name);
    pf::FileStatus status = pf::status_nofollow(item);
    if (upd::detail::is_redirect(status)) throw ValidationError(kLinkMessage);
    if (status.is_directory) check_entries(item);
  }
}

// True iff `plan` is the plan of a work directory of `target` whose backup is `work_dir`'s own.
bool own_plan(const Json& plan, const fs::path& work_dir, const fs::path& target) {
  if (!plan.is_object()) return false;
  auto text = [&](const char* key) -> const std::string* {
    auto it = plan.find(key);
    return it != plan.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* id = text("id");
  const std::string* installation = text("installation");
  const std::string* backup = text("backup");
  if (!id || !installation || !backup) return false;
  if (std::string(upd::WORK_PREFIX) + *id != pf::path_text(work_dir.filename())) return false;
  return upd::same_path(upd::plain_path(pf::path_from_text(*installation)), target) &&
         upd::same_path(upd::plain_path(pf::path_from_text(*backup)), child(work_dir, upd::BACKUP_NAME));
}

// The directories that held listed files, inside the installation, deepest first.
std::vector<fs::path> listed_ancestors(const fs::path& target, const std::vector<fs::path>& files) {
  std::set<std::string> seen;
  std::vector<fs::path> directories;
  for (const fs::path& file : files) {
    for (fs::path dir = file.parent_path(); upd::path_within(dir, target) && !upd::same_path(dir, target);
         dir = dir.parent_path()) {
      if (seen.insert(upd::path_key(dir)).second) directories.push_back(dir);
    }
  }
  auto depth = [](const fs::path& p) { return std::distance(p.begin(), p.end()); };
  std::stable_sort(directories.begin(), directories.end(),
                   [&](const fs::path& a, const fs::path& b) { return depth(a) > depth(b); });
  return directories;
}

// Releases the install lock file and the update mutex in the order the lock rules ask for.
struct HeldLocks {
  explicit HeldLocks(const fs::path& target) {
    try {
      file.emplace(target);
    } catch (const OsError& error) {
      // A held byte reports EACCES without a Windows code: an update or recovery runs.
      if (!error.winerror() && error.errnum() && *error.errnum() == 13) throw ValidationError(up::kUpdatingMessage);
      // A link at the lock file's place: every holder opens the lock file as itself, so no update
      // or recovery can hold a lock through it. The mutex alone keeps them out, as it does for an
      // uninstall that takes no lock file, and the link stays with the lock file's warning.
      if (error.errnum() != ELOOP) throw;
    }
    mutex.emplace(target);  // its busy message is the update's own
  }
  ~HeldLocks() { release(); }
  void release() noexcept {
    if (mutex) mutex->release();
    if (file) file->release();
  }
  std::optional<up::InstallLock> file;
  std::optional<up::UpdateGuard> mutex;
};

}  // namespace

Json UninstallResult::to_json() const {
  Json result = Json::object();
  result["state"] = state;
  result["clear_data"] = clear_data;
  result["shared_data_cleared"] = shared_data_cleared;
  result["warnings"] = warnings;
  return result;
}

UninstallOptions::UninstallOptions()
    : stop([](const fs::path& target) { up::stop_installation(target); }),
      others([] { return store::registered_targets(); }),
      processes([](const std::optional<fs::path>& installation) { return up::installation_processes(installation); }),
      shortcuts(remove_shortcuts),
      unregister(store::unregister_installation) {}

fs::path checked_tree(const fs::path& path) {
  const fs::path checked = upd::plain_path(path);
  // plain_path lets a mount point pass; the tree itself must not be one, or removing it would
  // empty another file system and then fail on the mount.
  const pf::FileStatus status = pf::status_nofollow(checked);
  if (upd::detail::is_redirect(status)) throw ValidationError(kLinkMessage);
  if (status.is_directory) check_entries(checked);
  return checked;
}

std::vector<fs::path> backup_directories(const fs::path& target) {
  const fs::path parent = target.parent_path();
  std::vector<fs::path> backups;
  for (const std::string& name : pf::list_directory(parent)) {
    if (!upd::is_work_dir_name(name)) continue;
    // A link in the place of a work directory fails here, before its plan is read through it.
    const fs::path work_dir = upd::plain_path(parent / pf::path_from_text(name));
    bool ours = false;
    try {
      const fs::path plan = upd::plain_path(child(work_dir, upd::PLAN_NAME));
      ours = pf::status_nofollow(plan).is_regular && own_plan(parse_json(upd::read_bytes(plan, upd::PLAN_SIZE_LIMIT)), work_dir, target);
    } catch (const Error&) {
      // Unreadable or not ours: it stays.
    } catch (const Json::exception&) {
    }
    if (ours) backups.push_back(checked_tree(work_dir));
  }
  return backups;
}

fs::path shared_data_folder() {
  auto local = pf::get_environment("LOCALAPPDATA");
  if (!local || local->empty())
    throw ValidationError("未设置 LOCALAPPDATA，找不到共用设置和记录，未删除任何文件。");
  return upd::plain_path(pf::path_from_text(*local) / pf::path_from_text("KivoFishing"));
}

std::vector<fs::path> shared_data_paths() {
  const fs::path folder = shared_data_folder();
  return {upd::plain_path(folder / "runtime"), upd::plain_path(folder / "cloud-pc"), upd::plain_path(folder / "updates"),
          upd::plain_path(pf::temp_directory() / pf::path_from_text("KivoFishing-runtime"))};
}

std::vector<std::string> remove_shortcuts(const fs::path& target) {
  // Under the writers' mutex, so a setup cannot point a slot here between the look and the delete.
  auto mutex = pf::NamedMutex::acquire_within(std::string(store::SHORTCUTS_MUTEX), store::SHORTCUTS_WAIT_SECONDS);
  if (!mutex) throw TimeoutError("固定入口正在被其他安装更新，请稍后重试。");
  std::vector<std::string> warnings;
  for (std::string_view slot : {"Desktop", "Programs"}) {
    const fs::path link = store::shortcut_link(slot);
    const store::SlotLink found = store::read_slot(link);
    // What cannot be read as a link was not made by an installation: it stays, and the uninstall
    // goes on, since every later run would find it the same way.
    if (!found.readable) warnings.push_back(std::string(store::SHORTCUT_KEPT_PREFIX) + pf::path_text(link));
    if (found.target.empty()) continue;
    fs::path link_target;
    try {
      link_target = pf::absolute_path(pf::path_from_text(found.target));
    } catch (const Error&) {
      continue;  // a target that is no path points into no installation
    }
    if (upd::same_path(link_target.parent_path(), target)) pf::remove_file(link);
  }
  return warnings;
}

void remove_path(const fs::path& path, const RemoveOptions& options) {
  const fs::path checked = checked_tree(path);
  if (!pf::status_nofollow(checked).exists) return;
  const double start = options.clock();
  for (;;) {
    try {
      remove_tree(checked);
      return;
    } catch (const OsError& error) {
      if (!violation(error) || options.clock() - start >= options.seconds) throw;
    }
    options.sleep(0.2);
  }
}

UninstallResult uninstall(const fs::path& target_path, const Json& clear_data_value, const UninstallOptions& options) {
  // Steps up to the first removal only look, so any refusal leaves everything as it was.
  if (!clear_data_value.is_boolean()) throw ValidationError(kInvalidOption);
  const bool clear_data = clear_data_value.get<bool>();
  const fs::path target = store::validate_target(target_path);
  const Json receipt = store::read_receipt(target);

  // The lock file as well as the mutex: an update that has started its new program gives the
  // mutex back but holds the lock file until it has committed and pruned its backups.
  HeldLocks locks(target);

  std::vector<fs::path> listed;
  for (auto it = receipt["files"].begin(); it != receipt["files"].end(); ++it) {
    const fs::path file = upd::plain_path_below(target, target / pf::path_from_text(it.key()));
    pf::FileStatus status = pf::status_nofollow(file);
    if (status.exists && !status.is_regular) throw ValidationError(kListedIsDirectory);
    listed.push_back(file);
  }
  const std::vector<fs::path> backups = backup_directories(target);
  std::vector<fs::path> data;
  if (clear_data) data.push_back(checked_tree(child(target, "data")));

  bool other_copy = false;
  for (const fs::path& other : options.others())
    other_copy = other_copy || !upd::same_path(upd::plain_path(other), target);
  for (const up::ProcessRow& row : options.processes(std::nullopt))
    other_copy = other_copy || !upd::same_path(pf::absolute_path(row.exe).parent_path(), target);

  UninstallResult result;
  result.clear_data = clear_data;
  std::vector<fs::path> shared;
  if (clear_data && !other_copy) {
    for (const fs::path& path : shared_data_paths()) shared.push_back(checked_tree(path));
  } else if (clear_data) {
    result.warnings.push_back(kSharedKept);
  }

  options.stop(target);
  if (store::read_receipt(target) != receipt) throw ValidationError(kReceiptChanged);

  auto remove = [&](const fs::path& path) {
    if (options.remove) return options.remove(path);
    remove_path(path, options.remove_options);
  };
  // From here on files go. Until the uninstaller and the receipt are removed, a run that stops
  // can be started again: what is gone is skipped, the rest continues.
  for (const fs::path& path : backups) remove(path);
  for (const fs::path& path : data) remove(path);
  for (const fs::path& path : shared) remove(path);
  result.shared_data_cleared = !shared.empty();

  const fs::path uninstaller = upd::plain_path(child(target, upd::UNINSTALLER_NAME));
  for (const fs::path& file : listed)
    if (!upd::same_path(file, uninstaller)) remove(file);
  for (const fs::path& dir : listed_ancestors(target, listed)) {
    const fs::path checked = upd::plain_path(dir);
    try {
      pf::remove_empty_directory(checked);
    } catch (const OsError&) {
      // Not empty, already gone or in use: it stays.
    }
  }

  for (std::string& warning : options.shortcuts(target)) result.warnings.push_back(std::move(warning));
  options.unregister(target);
  remove(uninstaller);
  pf::remove_file(upd::plain_path(child(target, upd::RECEIPT_NAME)));

  std::vector<std::string> left = pf::list_directory(target);
  if (!left.empty()) {
    std::string names;
    for (std::size_t i = 0; i < left.size() && i < kLeftoverNames; ++i) names += (i ? "、" : "") + left[i];
    result.warnings.push_back(kLeftoversPrefix + names);
  } else {
    pf::remove_empty_directory(target);
  }

  // The lock file cannot be deleted while it is held open. Everything the uninstall is for is
  // done by now, so a lock file that cannot go (held, or a link in its place) is only a warning.
  locks.release();
  try {
    const fs::path lock = upd::plain_path(up::install_lock_path(target));
    if (pf::status_nofollow(lock).exists) pf::remove_file(lock);
  } catch (const Error&) {
    result.warnings.push_back(kLockKept);
  }

  if (result.shared_data_cleared) {
    try {
      pf::remove_empty_directory(shared_data_folder());
    } catch (const Error&) {
      // Something else still lives there.
    }
  }
  return result;
}

}  // namespace kivo::uninstall_install
