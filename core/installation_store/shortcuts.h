// The two shortcut slots that every copy of the main application shares: where their link files
// are and what they point at now.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/json.h"

namespace kivo::installation_store {

// File name of the link in each slot's folder.
inline constexpr std::string_view SHORTCUT_NAME = "栗栗助手.lnk";

// Named mutex that serialises the shortcut writers of all installations, and how long a writer
// waits for it.
inline constexpr std::string_view SHORTCUTS_MUTEX = "Local\\KivoAssistant-Shortcuts-v1";
inline constexpr double SHORTCUTS_WAIT_SECONDS = 15.0;

// Full path of the link file of `slot` ("Desktop" or "Programs") for the current user. Raises
// ValidationError for another slot name and OsError when the folder cannot be determined.
std::filesystem::path shortcut_link(std::string_view slot);

// The inventory: one row per slot, "Desktop" first, each {"slot", "link", "target"}, where
// "target" is the link's target path or "" when no link file exists. Read-only and without the
// shortcuts mutex; a link that cannot be read raises OsError.
Json shortcut_inventory();

// Accepts an inventory answer only when it is an array of exactly two rows, "Desktop" then
// "Programs", with textual "target" and "link"; otherwise raises ValidationError
// "固定入口信息无法确认；原快捷方式保留。". Returns the rows.
Json checked_inventory(const Json& rows);

}  // namespace kivo::installation_store
