// The uninstall registry entry of an installation under HKEY_CURRENT_USER: it puts the
// installation into the system's list of installed programs and lets the installer find it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::installation_store {

namespace fs = std::filesystem;

inline constexpr std::string_view REGISTRY_BASE = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr std::string_view REGISTRY_PREFIX = "KivoAssistant-";
inline constexpr std::string_view DISPLAY_NAME = "栗栗助手";

// Bounds of the listing: subkeys looked at, directories returned.
inline constexpr std::size_t MAX_REGISTRY_SUBKEYS = 4096;
inline constexpr std::size_t MAX_REGISTERED = 64;

inline constexpr std::string_view kRegistrationMismatch = "卸载登记路径不一致";

// REGISTRY_BASE + "\" + REGISTRY_PREFIX + 24 hex digits derived from the directory after the
// link check, with slashes as backslashes and, on Windows, in invariant lower case: one directory
// has one key however it is spelled, and directories the file system tells apart have keys of
// their own. Raises the link check's error.
std::string registry_key(const fs::path& target);

// The registered installations whose directory is a managed installation now, in enumeration
// order, at most MAX_REGISTERED; unusable entries are skipped. Empty when the base key does not
// exist; other registry failures raise OsError.
std::vector<fs::path> registered_targets();

// Writes the entry of `target` (validated, and its receipt read and checked first; nothing is
// written when either fails): seven values in a fixed order; other values of the key stay.
void register_installation(const fs::path& target, const std::string& version);

// Deletes the entry of `target`. Raises ValidationError kRegistrationMismatch, keeping the entry,
// when its "InstallLocation" names another directory. A missing entry or location is no error.
void unregister_installation(const fs::path& target);

namespace detail {
// registered_targets() with its bounds as parameters.
std::vector<fs::path> registered_targets(std::size_t max_subkeys, std::size_t max_directories);
}  // namespace detail

}  // namespace kivo::installation_store
