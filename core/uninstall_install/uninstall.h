// Removal of one managed installation: exactly what its receipt lists, its update work
// directories with their backups, on request its local data and the data all copies share, the
// shortcuts that point into it, its uninstall registry entry, and last the uninstaller and the
// receipt. The directory itself goes only when nothing else is left in it.
//
// Every check runs before the first removal. The uninstaller and the receipt go last, so a run
// that stops half-way can be started again from the same uninstaller and finishes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "core/update_processes/processes.h"

namespace kivo::uninstall_install {

namespace fs = std::filesystem;

inline constexpr const char* kInvalidOption = "无效的卸载选项";
inline constexpr const char* kListedIsDirectory = "安装文件变成了目录，未开始卸载。";
inline constexpr const char* kReceiptChanged = "安装信息已改变，请重新打开卸载程序。";
inline constexpr const char* kSharedKept = "还有其它安装或运行中的助手，共用设置和记录已保留。";
inline constexpr const char* kLeftoversPrefix = "目录内非程序文件或保留的数据未删除：";
inline constexpr const char* kLockKept = "安装锁文件仍被占用，已保留。";

struct UninstallResult {
  std::string state = "uninstalled";
  bool clear_data = false;
  bool shared_data_cleared = false;
  std::vector<std::string> warnings;  // in the order in which they arose

  // {"state", "clear_data", "shared_data_cleared", "warnings"}
  Json to_json() const;
};

struct RemoveOptions {
  double seconds = 5;  // how long sharing and lock violations are waited out
  SleepFn sleep = sleep_seconds;
  ClockFn clock = monotonic_seconds;
};

// The collaborators of uninstall(); the defaults are the real operations.
struct UninstallOptions {
  UninstallOptions();
  // Makes every process of the installation end (default: update_processes::stop_installation).
  std::function<void(const fs::path& target)> stop;
  // The registered managed installations (default: the installation store's registered_targets).
  std::function<std::vector<fs::path>()> others;
  // Processes of the main application; with no installation every one, wherever it runs
  // (default: update_processes::installation_processes).
  std::function<std::vector<update_processes::ProcessRow>(const std::optional<fs::path>&)> processes;
  // Deletes the shortcuts that point into the installation and returns its warnings (default:
  // remove_shortcuts).
  std::function<std::vector<std::string>(const fs::path& target)> shortcuts;
  // Deletes the uninstall registry entry (default: the installation store's
  // unregister_installation).
  std::function<void(const fs::path& target)> unregister;
  // Deletes one file or tree (default: remove_path with `remove_options`). Tests stop a run here.
  std::function<void(const fs::path& path)> remove;
  RemoveOptions remove_options;
};

// Removes the installation `target`. `clear_data` must be a JSON boolean (it comes from a plan);
// true also removes the installation's "data" directory and, when no other copy of the main
// application is registered or running, the shared data. Holds the installation's install lock
// file and update mutex from before the first check that matters to its end. Raises
// ValidationError (nothing changed) for every refusal before the first removal, and the OS error
// of a removal that fails (the uninstaller and the receipt then remain for another run).
UninstallResult uninstall(const fs::path& target, const Json& clear_data, const UninstallOptions& options = {});

// The path after the link check, and, for a directory, every entry below it at any depth too.
// Raises the link check's ValidationError for a link or reparse point anywhere in the tree.
fs::path checked_tree(const fs::path& path);

// The update work directories of `target` beside it whose plan names this installation and
// this work directory's own backup, each through checked_tree().
std::vector<fs::path> backup_directories(const fs::path& target);

// "runtime", "cloud-pc" and "updates" of the shared data folder (LOCALAPPDATA's "KivoFishing"),
// then "KivoFishing-runtime" in the temporary directory. Raises ValidationError when
// LOCALAPPDATA is not set.
std::vector<fs::path> shared_data_paths();

// The shared data folder: LOCALAPPDATA's "KivoFishing". Raises when LOCALAPPDATA is not set.
fs::path shared_data_folder();

// Deletes the two shortcut slots when their target lies directly in `target`. An entry in a slot
// that cannot be read as a link stays; each gives a warning, installation_store's
// SHORTCUT_KEPT_PREFIX followed by the link path, and the warnings are returned.
std::vector<std::string> remove_shortcuts(const fs::path& target);

// Deletes a file or a whole tree after checked_tree(); nothing there is fine. Sharing and lock
// violations are retried every 0.2 s for `options.seconds`; every other error is raised.
void remove_path(const fs::path& path, const RemoveOptions& options = {});

}  // namespace kivo::uninstall_install
