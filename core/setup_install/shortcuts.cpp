#include "core/setup_install/shortcuts.h"

#include <optional>
#include <string>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/installation_store/shortcut_selection.h"
#include "core/setup_install/registration.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/shell.h"

namespace kivo::setup_install {

namespace {

using platform::path_text;

// Two link targets name the same program as the file system tells paths apart: letter case
// counts where it counts for files (another copy on POSIX may differ in case alone). Text that
// cannot be taken apart as a path is compared as it is.
bool same_target(const std::string& a, const std::string& b) {
  if (a == b) return true;
  try {
    return update_install::same_path(platform::path_from_text(a), platform::path_from_text(b));
  } catch (const std::exception&) {
    return false;
  }
}

// True when `target` is an application executable directly in `directory`: the same
// installation, whatever version name the link carries. Only the text is compared; a target that
// cannot be taken apart counts as another installation.
bool same_installation(const std::string& target, const fs::path& directory) {
  if (target.empty()) return false;
  try {
    fs::path path = platform::path_from_text(target);
    if (!update_install::same_path(path.parent_path(), directory)) return false;
    return update_install::is_app_exe(platform::invariant_lower(path_text(path.filename())));
  } catch (const std::exception&) {
    return false;
  }
}

Json entry(std::string_view slot, const char* state, const std::string& target, const fs::path& link) {
  return Json{{"slot", std::string(slot)}, {"state", state}, {"target", target}, {"link", path_text(link)}};
}

// Every slot, decided and written while the shortcuts mutex is held. An entry that cannot be read
// as a link (a folder, a file of the user's, a link to a link) is no installation's: it is kept
// like a link of another copy, with target "".
Json write_slots(const fs::path& exe, const fs::path& directory, const Json& selection, const ShortcutOptions& options) {
  const std::string exe_text = path_text(exe), directory_text = path_text(directory);
  Json rows = Json::array();
  for (auto slot : installation_store::SHORTCUT_SLOTS) {
    fs::path link = installation_store::shortcut_link(slot);
    installation_store::SlotLink old = installation_store::read_slot(link);
    bool same = old.readable && same_installation(old.target, directory);
    std::string key(slot);
    bool chosen = old.readable && selection.contains(key) && !selection[key].get_ref<const std::string&>().empty() &&
                  same_target(selection[key].get_ref<const std::string&>(), old.target);
    if (old.exists && !same && !chosen) {
      rows.push_back(entry(slot, "preserved", old.target, link));
      continue;
    }
    if (options.between_looks) options.between_looks(slot);
    // A writer that ignores the mutex (the user, an uninstaller) may have changed the link since
    // the first look; only the link as it is right now may be replaced.
    installation_store::SlotLink fresh = installation_store::read_slot(link);
    if (!fresh.readable || fresh.exists != old.exists || !same_target(fresh.target, old.target)) {
      rows.push_back(entry(slot, "preserved", fresh.target, link));
      continue;
    }
    platform::write_link(link, exe_text, directory_text, exe_text, 0);
    rows.push_back(entry(slot, "updated", exe_text, link));
  }
  return rows;
}

}  // namespace

Json create_shortcuts(const fs::path& executable, const ShortcutOptions& options) {
  fs::path exe_path = update_install::plain_path(executable);
  Json selection = installation_store::validate_shortcut_selection(
      options.expected_targets.is_null() ? Json::object() : options.expected_targets);
  fs::path directory = exe_path.parent_path();

  // A managed installation gets its uninstall entry rewritten with every shortcut refresh; a
  // failure here leaves every link as it was.
  if (platform::status_nofollow(directory / platform::path_from_text(std::string(update_install::RECEIPT_NAME)))
          .is_regular) {
    if (options.register_installation)
      options.register_installation(directory);
    else
      register_managed(directory);
  }

  auto mutex = platform::NamedMutex::acquire_within(std::string(installation_store::SHORTCUTS_MUTEX),
                                                    options.mutex_wait_seconds);
  if (!mutex) throw TimeoutError("固定入口正在被其他安装更新，请稍后重试。");
  Json rows = write_slots(exe_path, directory, selection, options);
  mutex->release();

  if (!rows.is_array() || rows.size() != installation_store::SHORTCUT_SLOTS.size())
    throw ValidationError("入口创建结果无法确认，请从安装目录打开。");
  Json warnings = Json::array();
  for (const Json& row : rows)
    if (row["state"] == "preserved")
      warnings.push_back("旧入口保留：" + row["slot"].get<std::string>() + " → " + row["target"].get<std::string>());
  return Json{{"entries", rows}, {"warnings", warnings}};
}

}  // namespace kivo::setup_install
