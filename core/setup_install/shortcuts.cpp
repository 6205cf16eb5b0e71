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

// Ordinal comparison without regard to letter case.
bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a == b || platform::invariant_lower(a) == platform::invariant_lower(b);
}

// What the link at `link` points at now: its target, or "" when no file is there.
std::string current_target(const fs::path& link) {
  if (!platform::status_nofollow(link).exists) return {};
  return platform::read_link_target(link);
}

// True when `target` is an application executable directly in `directory`: the same
// installation, whatever version name the link carries. Only the text is compared; a target that
// cannot be taken apart counts as another installation.
bool same_installation(const std::string& target, const std::string& directory) {
  if (target.empty()) return false;
  try {
    fs::path path = platform::path_from_text(target);
    if (!equal_ignoring_case(path_text(path.parent_path()), directory)) return false;
    return update_install::is_app_exe(platform::invariant_lower(path_text(path.filename())));
  } catch (const std::exception&) {
    return false;
  }
}

Json entry(std::string_view slot, const char* state, const std::string& target, const fs::path& link) {
  return Json{{"slot", std::string(slot)}, {"state", state}, {"target", target}, {"link", path_text(link)}};
}

// Every slot, decided and written while the shortcuts mutex is held.
Json write_slots(const std::string& exe, const std::string& directory, const Json& selection,
                 const ShortcutOptions& options) {
  Json rows = Json::array();
  for (auto slot : installation_store::SHORTCUT_SLOTS) {
    fs::path link = installation_store::shortcut_link(slot);
    bool exists = platform::status_nofollow(link).exists;
    std::string old_target = exists ? platform::read_link_target(link) : std::string();
    bool same = same_installation(old_target, directory);
    std::string key(slot);
    bool chosen = selection.contains(key) && !selection[key].get_ref<const std::string&>().empty() &&
                  equal_ignoring_case(selection[key].get_ref<const std::string&>(), old_target);
    if (exists && !same && !chosen) {
      rows.push_back(entry(slot, "preserved", old_target, link));
      continue;
    }
    if (options.between_looks) options.between_looks(slot);
    // A writer that ignores the mutex (the user, an uninstaller) may have changed the link since
    // the first look; only the link as it is right now may be replaced.
    std::string fresh = current_target(link);
    if (!equal_ignoring_case(fresh, old_target)) {
      rows.push_back(entry(slot, "preserved", fresh, link));
      continue;
    }
    platform::write_link(link, exe, directory, exe, 0);
    rows.push_back(entry(slot, "updated", exe, link));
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
  Json rows = write_slots(path_text(exe_path), path_text(directory), selection, options);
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
