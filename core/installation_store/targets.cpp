/*
 * Validates and classifies candidate installation directories and proposes a default one, reading
 * only the environment, the file system and the registry. validate_target normalises the text and
 * then refuses, in this order: overlong paths, reserved names and forbidden places, folders below
 * WINDIR, overlap with the shared data folder, and existing files. directory_state runs
 * validate_target first and then inspects the directory. default_target tries registered_targets,
 * then the state of the default folder, then numbered sibling folders.
 */
#include "core/installation_store/targets.h"

#include <algorithm>
#include <cctype>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kivo::installation_store {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

namespace {

constexpr std::string_view kDefaultFolder = "栗栗助手";
constexpr std::string_view kSiblingBase = "栗栗助手-新安装";
constexpr int kMaxSiblings = 99;

constexpr std::string_view kSeveralRegistered = "发现多份已登记安装，请选择要修复或更新的那一份；不会自动覆盖其他目录。";
constexpr std::string_view kOneRegistered = "已找到现有安装，重新安装会保留设置和记录。";
constexpr std::string_view kDefaultFree = "可更改安装目录；安装后创建桌面入口和卸载程序。";
constexpr std::string_view kSiblingChosen = "原目录有旧文件且缺少安装标记，已改用新目录；原文件保留，公共设置和记录沿用。";
constexpr std::string_view kChooseAnother = "请点击浏览，选择一个新的安装文件夹。";
constexpr std::string_view kNoLocalAppData = "找不到本地应用数据目录（LOCALAPPDATA），请点击浏览，选择安装文件夹。";

// The value of an environment variable that is set and not empty.
std::optional<std::string> env_folder(const char* name) {
  // An empty value counts as unset, so an empty LOCALAPPDATA falls back exactly like a missing
  // one.
  auto value = pf::get_environment(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Counted in UTF-16 units, not UTF-8 bytes: "D:\栗栗助手" is 7 units though 15 bytes.
std::size_t utf16_units(const fs::path& path) { return utf8_to_utf16(pf::path_text(path)).size(); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The root of the drive or network share that `target` lies on: "C:\" for a drive, "\\server\share"
// for a share, "/" elsewhere.
fs::path volume_root(const fs::path& target) {
  // A share's root name is only "\\server", so the first relative component is appended:
  // "\\server\share\apps\x" gives "\\server\share".
  std::string name = pf::path_text(target.root_name());
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    fs::path root = target.root_name();
    auto relative = target.relative_path();
    if (!relative.empty()) root /= *relative.begin();
    return root;
  }
  return target.root_path();
}

bool proper_ancestor(const fs::path& ancestor, const fs::path& path) {
  return upd::path_within(path, ancestor) && !upd::same_path(path, ancestor);
}

// Absolute as the system means it: on Windows a drive letter with a root, or a share path with a
// server and a share name.
bool absolute_text(const std::string& value) {
  fs::path path = pf::path_from_text(value);
  if (!path.is_absolute()) return false;
  std::string name = pf::path_text(path.root_name());
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    // "\\server" alone, or "\\server\" without a share, names no folder.
    if (name.size() == 2) return false;
    auto relative = path.relative_path();
    return !relative.empty() && !pf::path_text(*relative.begin()).empty();
  }
  return true;
}

bool directory_empty(const fs::path& directory) { return pf::list_directory(directory).empty(); }

// Only a regular file at the top level counts; a folder or link with that name does not, because
// status_nofollow does not follow links.
bool has_app_exe(const fs::path& directory) {
  for (const auto& name : pf::list_directory(directory)) {
    if (!upd::is_app_exe(name)) continue;
    if (pf::status_nofollow(directory / pf::path_from_text(name)).is_regular) return true;
  }
  return false;
}

}  // namespace

std::optional<fs::path> detail::home_folder() {
#ifdef _WIN32
  auto value = env_folder("USERPROFILE");
#else
  auto value = env_folder("HOME");
#endif
  if (!value) return std::nullopt;
  return pf::path_from_text(*value);
}

std::optional<fs::path> detail::shared_data_folder() {
  if (auto local = env_folder("LOCALAPPDATA"))
    return upd::plain_path(pf::path_from_text(*local) / pf::path_from_text(std::string(SHARED_DATA_NAME)));
  // LOCALAPPDATA wins; the home folder is used only when that variable is unset or empty.
  if (auto home = home_folder()) return upd::plain_path(*home / pf::path_from_text(std::string(SHARED_DATA_NAME)));
  return std::nullopt;
}

std::vector<fs::path> detail::forbidden_set(const fs::path& target) {
  std::vector<fs::path> set;
  set.push_back(volume_root(target));
  if (auto home = home_folder()) {
    fs::path normal = upd::plain_path(*home);
    set.push_back(normal);
    for (const char* name : {"Desktop", "Documents", "Downloads"}) set.push_back(normal / name);
  }
  for (const char* name : {"LOCALAPPDATA", "APPDATA", "USERPROFILE", "ProgramFiles", "ProgramFiles(x86)", "WINDIR"})
    if (auto value = env_folder(name)) set.push_back(upd::plain_path(pf::path_from_text(*value)));
  return set;
}

fs::path validate_target(const fs::path& value) { return validate_target(pf::path_text(value)); }

fs::path validate_target(const std::string& value) {
  // Step order matters: a drive root must be refused as a forbidden place, not as a short path.
  auto first = std::find_if_not(value.begin(), value.end(), [](unsigned char c) { return std::isspace(c); });
  // Empty or all-whitespace text, relative paths and share paths without a share name are all
  // refused here, before normalisation.
  if (first == value.end() || !absolute_text(value)) throw ValidationError(std::string(kTargetNotAbsolute));

  fs::path target = upd::plain_path(pf::path_from_text(value));

  // The parent and the whole path are limited separately, to 90 and 128 units, so even a short
  // name under a deep parent is refused.
  if (utf16_units(target.parent_path()) > MAX_PARENT_UNITS || utf16_units(target) > MAX_TARGET_UNITS)
    throw ValidationError(std::string(kTargetTooDeep));

  std::string last = pf::path_text(target.filename());
  if (last.rfind(".kivo-", 0) == 0) throw ValidationError(std::string(kTargetForbidden));
  for (const auto& member : detail::forbidden_set(target))
    if (upd::same_path(target, member)) throw ValidationError(std::string(kTargetForbidden));

  // WINDIR itself is already in the forbidden set; this refuses everything below it, with its own
  // message.
  if (auto windir = env_folder("WINDIR"))
    if (proper_ancestor(upd::plain_path(pf::path_from_text(*windir)), target))
      throw ValidationError(std::string(kTargetInWindows));

  // Containment in either direction, equality included, refuses the target: inside the shared data
  // folder or around it.
  if (auto shared = detail::shared_data_folder())
    if (upd::path_within(target, *shared) || upd::path_within(*shared, target))
      throw ValidationError(std::string(kTargetSharedData));

  auto status = pf::status_nofollow(target);
  // A missing directory passes; only an existing entry that is not a directory is refused.
  if (status.exists && !status.is_directory) throw ValidationError(std::string(kTargetIsFile));
  return target;
}

std::string directory_state(const fs::path& target) {
  fs::path directory = validate_target(target);
  if (!pf::status_nofollow(directory).exists) return std::string(STATE_MISSING);
  if (directory_empty(directory)) return std::string(STATE_EMPTY);
  // Everything wrong with the marker, however it fails, only means "not ours".
  try {
    Json marker = read_install_marker(directory);
    // Managed needs both a marker with a version and a regular application executable; either one
    // alone leaves the folder foreign.
    if (marker_version(marker) && has_app_exe(directory)) return std::string(STATE_MANAGED);
  } catch (const std::exception&) {
  }
  return std::string(STATE_FOREIGN);
}

DefaultTarget default_target() {
  auto registered = registered_targets();
  // With several registered installations none is picked; directory stays nullopt and the user
  // chooses.
  if (registered.size() > 1) return {std::nullopt, std::string(kSeveralRegistered)};
  if (registered.size() == 1) return {registered.front(), std::string(kOneRegistered)};

  auto local = env_folder("LOCALAPPDATA");
  if (!local) throw ValidationError(std::string(kNoLocalAppData));
  fs::path directory = upd::plain_path(pf::path_from_text(*local)) / "Programs" / pf::path_from_text(std::string(kDefaultFolder));
  // A missing, empty or managed default folder is proposed as is; only foreign content moves the
  // choice to a sibling.
  if (directory_state(directory) != STATE_FOREIGN) return {directory, std::string(kDefaultFree)};

  // Siblings share the default folder's parent: n=1 gives "栗栗助手-新安装", n=2 gives "栗栗助手-新安装2", and
  // so on up to 99. The first name that does not exist is taken.
  for (int n = 1; n <= kMaxSiblings; ++n) {
    std::string name(kSiblingBase);
    if (n > 1) name += std::to_string(n);
    fs::path sibling = directory.parent_path() / pf::path_from_text(name);
    if (!pf::status_nofollow(sibling).exists) return {sibling, std::string(kSiblingChosen)};
  }
  throw ValidationError(std::string(kChooseAnother));
}

}  // namespace kivo::installation_store
