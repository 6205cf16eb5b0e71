/*
 * Finds the two slots' link files, reads what each one holds and builds the checked inventory.
 * shortcut_inventory walks SHORTCUT_SLOTS in order. For each slot it resolves the link with
 * shortcut_link and reads it with read_slot. The rows then pass through checked_inventory, the
 * same check that an inventory answer gets.
 */
#include "core/installation_store/shortcuts.h"

#include <string>

#include "common/errors.h"
#include "core/installation_store/shortcut_selection.h"
#include "platform/fs.h"
#include "platform/shell.h"

namespace kivo::installation_store {

std::filesystem::path shortcut_link(std::string_view slot) {
  platform::ShellFolder folder;
  if (slot == "Desktop")
    folder = platform::ShellFolder::kDesktop;
  else if (slot == "Programs")
    folder = platform::ShellFolder::kPrograms;
  else
    throw ValidationError("入口迁移选择无效");
  return platform::shell_folder(folder) / platform::path_from_text(std::string(SHORTCUT_NAME));
}

SlotLink read_slot(const std::filesystem::path& link) {
  SlotLink slot;
  slot.exists = platform::status_nofollow(link).exists;
  if (!slot.exists) return slot;
  try {
    slot.target = platform::read_link_target(link);
  } catch (const OsError&) {
    slot.readable = false;
  }
  return slot;
}

Json shortcut_inventory() {
  Json rows = Json::array();
  for (auto slot : SHORTCUT_SLOTS) {
    std::filesystem::path link = shortcut_link(slot);
    SlotLink found = read_slot(link);
    Json row{{"slot", std::string(slot)}, {"link", platform::path_text(link)}, {"target", found.target}};
    if (!found.readable) row["warning"] = std::string(SHORTCUT_KEPT_PREFIX) + platform::path_text(link);
    rows.push_back(std::move(row));
  }
  return checked_inventory(rows);
}

Json checked_inventory(const Json& rows) {
  const char* message = "固定入口信息无法确认；原快捷方式保留。";
  if (!rows.is_array() || rows.size() != SHORTCUT_SLOTS.size()) throw ValidationError(message);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& row = rows[i];
    // Rows are matched by position: row 0 must be "Desktop" and row 1 "Programs", so a swapped
    // order is refused.
    if (!row.is_object() || !row.contains("slot") || row["slot"] != SHORTCUT_SLOTS[i] || !row.contains("target") ||
        !row["target"].is_string() || !row.contains("link") || !row["link"].is_string())
      throw ValidationError(message);
  }
  return rows;
}

}  // namespace kivo::installation_store
