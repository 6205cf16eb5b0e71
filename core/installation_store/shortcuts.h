// The two shortcut slots that every copy of the main application shares: where their link files
// are and what they point at now.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::installation_store {

// File name of the link in each slot's folder.
inline constexpr std::string_view SHORTCUT_NAME = "栗栗助手.lnk";

// Named mutex that serialises the shortcut writers of all installations, and how long a writer
// waits for it.
inline constexpr std::string_view SHORTCUTS_MUTEX = "Local\\KivoAssistant-Shortcuts-v1";
inline constexpr double SHORTCUTS_WAIT_SECONDS = 15.0;

// Warning about an entry in a slot that cannot be read as a link (a folder, a file of the user's,
// a damaged link, a link to a link): it is no installation's, so it stays. The link path follows.
inline constexpr std::string_view SHORTCUT_KEPT_PREFIX = "固定入口位置的文件不是可读取的快捷方式，已保留：";

// What stands in a slot. `target` is the link's target ("" for a link without a file-system
// target) and is "" when nothing is there or when the entry cannot be read as a link.
struct SlotLink {
  bool exists = false;
  bool readable = true;
  std::string target;
};
// Raises OsError only when the slot cannot be examined at all.
SlotLink read_slot(const std::filesystem::path& link);

// Full path of the link file of `slot` ("Desktop" or "Programs") for the current user. Raises
// ValidationError for another slot name and OsError when the folder cannot be determined.
std::filesystem::path shortcut_link(std::string_view slot);

// The inventory: one row per slot, "Desktop" first, each {"slot", "link", "target"}, where
// "target" is the link's target path or "" when no link file exists. An entry that cannot be read
// as a link has "target" "" and a "warning" (SHORTCUT_KEPT_PREFIX and the link path). Read-only
// and without the shortcuts mutex.
Json shortcut_inventory();

// Accepts an inventory answer only when it is an array of exactly two rows, "Desktop" then
// "Programs", with textual "target" and "link"; otherwise raises ValidationError
// "固定入口信息无法确认；原快捷方式保留。". Returns the rows.
Json checked_inventory(const Json& rows);

}  // namespace kivo::installation_store
