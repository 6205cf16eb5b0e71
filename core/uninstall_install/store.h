// What the uninstall needs of the installation store: target validation, the receipt, the
// registered installations and the uninstall registry entry.
//
// STAND-IN: the installation store is being built on another branch. Until it is merged these
// declarations are served by store_standin.cpp, a deliberately small version of the same
// operations (see there for what it leaves out). Once the real module is in, each call forwards
// to it and the stand-in goes away.
#pragma once

#include <filesystem>
#include <vector>

#include "common/json.h"

namespace kivo::uninstall_install::store {

namespace fs = std::filesystem;

// The installation directory, checked and normalised; raises ValidationError.
fs::path validate_target(const fs::path& target);

// The receipt of `target` after its checks; raises OsError when it cannot be read and
// ValidationError ("卸载信息无效，未删除任何文件。请重新安装后卸载。", "卸载文件清单异常，未删除任何文件。",
// the unsafe-name message) when it is not a valid receipt of that directory.
Json read_receipt(const fs::path& target);

// The registered managed installations of the current user.
std::vector<fs::path> registered_targets();

// Deletes the uninstall registry entry of `target`; ValidationError "卸载登记路径不一致" when the
// entry names another directory.
void unregister_installation(const fs::path& target);

}  // namespace kivo::uninstall_install::store
