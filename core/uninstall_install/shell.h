// What the uninstall needs of the shortcut slots: each slot's link file, a link's target, and
// the shortcuts mutex that every shortcut writer takes.
//
// STAND-IN: the shell layer and the shortcut slots are being built on another branch. Until it
// is merged these declarations are served by shell_standin.cpp, which reads only the link form
// used on systems other than Windows (a small JSON file with "target"). Once the real layer is
// in, each call forwards to it and the stand-in goes away.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/locks.h"

namespace kivo::uninstall_install::shell {

// "Desktop", then "Programs".
inline constexpr std::string_view SLOTS[] = {"Desktop", "Programs"};

// Full path of the link file "栗栗助手.lnk" of `slot` for the current user.
std::filesystem::path shortcut_link(std::string_view slot);

// The target path the link stores ("" for none). Raises OsError when it cannot be read.
std::string read_link_target(const std::filesystem::path& link);

// The shortcuts mutex, waited for at most 15 s; nullopt when the wait runs out.
std::optional<platform::NamedMutex> shortcuts_mutex();

}  // namespace kivo::uninstall_install::shell
