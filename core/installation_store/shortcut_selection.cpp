/*
 * Checks a user's shortcut selection: every key must be one of the known slots and every value an
 * absolute path ending in the application executable, with all keys checked before any value.
 */
#include "core/installation_store/shortcut_selection.h"

#include <string>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"

namespace kivo::installation_store {

namespace {

bool is_slot(const std::string& key) {
  for (auto slot : SHORTCUT_SLOTS)
    if (key == slot) return true;
  return false;
}

bool is_app_target(const Json& target) {
  if (!target.is_string()) return false;
  std::filesystem::path path = platform::path_from_text(target.get_ref<const std::string&>());
  // Only the last component goes to is_app_exe, so the folder part may be any absolute location.
  return path.is_absolute() && update_install::is_app_exe(platform::path_text(path.filename()));
}

}  // namespace

Json validate_shortcut_selection(const Json& value) {
  if (!value.is_object()) throw ValidationError("入口迁移选择无效");
  for (auto it = value.begin(); it != value.end(); ++it)
    if (!is_slot(it.key())) throw ValidationError("入口迁移选择无效");
  for (const auto& target : value)
    if (!is_app_target(target)) throw ValidationError("只允许迁移明确选中的助手入口");
  return value;
}

}  // namespace kivo::installation_store
