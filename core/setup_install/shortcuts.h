// Points the two shortcut slots at a freshly installed program, honouring only links of the same
// installation and links whose exact current target the user chose to take over.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/json.h"
#include "core/installation_store/shortcuts.h"

namespace kivo::setup_install {

namespace fs = std::filesystem;

struct ShortcutOptions {
  // The shortcut selection (slot -> exact current target the user agreed to replace), or null.
  Json expected_targets = nullptr;
  // Longest wait for the shortcuts mutex.
  double mutex_wait_seconds = installation_store::SHORTCUTS_WAIT_SECONDS;
  // Writes the uninstall registry entry of a managed installation directory (one holding the
  // receipt); unset means reading the receipt and registering its version.
  std::function<void(const fs::path&)> register_installation;
  // Called for each slot after its first look and before the re-read under the mutex; lets a
  // test change a link in between, as a writer that does not use the mutex would.
  std::function<void(std::string_view slot)> between_looks;
};

// Makes or rewrites the Desktop and Programs links for `executable` (the new program in its
// installation directory). Returns {"entries": [row per slot], "warnings": [...]}, each row
// {"slot", "state" ("updated" or "preserved"), "target", "link"}, one warning
// "旧入口保留：<slot> → <kept target>" per preserved row. An entry in a slot that cannot be read
// as a link is preserved with target "".
//
// Raises, before any link is touched: the selection's validation errors; the receipt's and the
// registration's errors for a managed installation; TimeoutError
// "固定入口正在被其他安装更新，请稍后重试。" when the mutex stays taken. A failure while saving
// one slot raises OsError; a slot handled before it may already be rewritten.
Json create_shortcuts(const fs::path& executable, const ShortcutOptions& options = {});

}  // namespace kivo::setup_install
