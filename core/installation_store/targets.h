// Where an installation of the main application may live, and what a candidate directory holds.
// Nothing here creates, changes or deletes anything.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::installation_store {

namespace fs = std::filesystem;

// Texts of directory_state().
inline constexpr std::string_view STATE_MISSING = "missing";
inline constexpr std::string_view STATE_EMPTY = "empty";
inline constexpr std::string_view STATE_MANAGED = "managed";
inline constexpr std::string_view STATE_FOREIGN = "foreign";

// Length limits in UTF-16 code units of the normalised path text.
inline constexpr std::size_t MAX_PARENT_UNITS = 90;
inline constexpr std::size_t MAX_TARGET_UNITS = 128;

// The folder inside LOCALAPPDATA (or the home folder) holding the settings and records that all
// installations share.
inline constexpr std::string_view SHARED_DATA_NAME = "KivoFishing";

inline constexpr std::string_view kTargetNotAbsolute = "请选择完整的安装目录。";
inline constexpr std::string_view kTargetTooDeep =
    "安装目录层级太深，请选择较短路径，例如 D:\\栗栗助手，避免 Windows 文件路径长度限制。";
inline constexpr std::string_view kTargetForbidden = "请使用独立的软件文件夹，不要直接安装到磁盘根目录、桌面或系统目录。";
inline constexpr std::string_view kTargetInWindows = "不能安装到 Windows 系统目录。";
inline constexpr std::string_view kTargetSharedData = "安装目录不能与助手数据目录重合。";
inline constexpr std::string_view kTargetIsFile = "所选路径是文件，请另选文件夹。";

// Accepts or refuses `value` as an installation directory and returns its normalised form
// (plain_path). Raises ValidationError with one of the messages above, or the link check's own
// refusal, before touching anything. Reads the environment afresh on every call.
fs::path validate_target(const std::string& value);
fs::path validate_target(const fs::path& value);

// "missing", "empty", "managed" (a valid install marker and an application executable at the
// top level) or "foreign". Raises only what validate_target() raises; a bad marker is "foreign".
std::string directory_state(const fs::path& target);

struct DefaultTarget {
  std::optional<fs::path> directory;  // nullopt when the user must choose among several
  std::string message;                // for the user
};

// The directory the installer proposes first, with its message. Raises ValidationError when none
// can be proposed (also when LOCALAPPDATA is not set and nothing is registered).
DefaultTarget default_target();

namespace detail {
// The user's home folder (USERPROFILE on Windows, HOME elsewhere), nullopt when unknown.
std::optional<fs::path> home_folder();
// The shared data folder, normalised by plain_path; nullopt when neither LOCALAPPDATA nor the
// home folder is known.
std::optional<fs::path> shared_data_folder();
// The forbidden set for `target` (already normalised), built afresh from the environment.
std::vector<fs::path> forbidden_set(const fs::path& target);
}  // namespace detail

}  // namespace kivo::installation_store
