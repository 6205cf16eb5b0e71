// Preparation of a first-time setup, a repair or an upgrade, in the installer's own process.
//
// The result is a work directory beside the installation directory with a verified stage that is
// already marked as a managed installation (install marker, uninstaller, receipt), a copy of the
// updater and a setup plan. The installation directory itself is not touched: the install
// driver changes it once the installer has started the updater on the plan and exited.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::setup_install {

namespace fs = std::filesystem;

inline constexpr std::string_view kForeignDirectory =
    "这个目录已有文件，但缺少有效安装标记。请点击“浏览”选择新的空目录，原文件和公共记录会保留。";
inline constexpr std::string_view kNewerInstalled = "已安装的版本更新，无需重复安装。";
inline constexpr std::string_view kInvalidVersion = "安装版本无效";
inline constexpr std::string_view kPinFailed =
    "下载缓存事务登记未完成，未启动安装；已保留准备资料，请稍后重试。记录：";

struct SetupOptions {
  // The shortcut selection (slot -> exact current target to take over), or null.
  Json shortcut_targets = nullptr;
};

// Prepares the setup of `installation` from `archive`, checked against the release descriptor
// `release` ({version, size, sha256, filename}). `unused_updater` is accepted for callers that
// pass one and ignored: the updater copied into the work directory and into the stage as the
// uninstaller is always the release's own "_internal/kivo-updater.exe". Returns the path of the
// written plan.json.
//
// Refuses, before anything is created: an invalid target, an invalid selection, an unfinished
// transaction of the directory, a "foreign" directory (kForeignDirectory) and a managed directory
// holding a newer version (kNewerInstalled). From the creation of the parent directory on,
// nothing is cleaned up after a failure; a work directory left without plan.json blocks nothing.
fs::path prepare_setup(const fs::path& archive, const Json& release, const fs::path& installation,
                       const std::optional<fs::path>& unused_updater = std::nullopt,
                       const SetupOptions& options = {});

namespace detail {
// The numeric triple of a version "\d{1,3}\.\d{1,3}\.\d{1,3}"; ValidationError kInvalidVersion
// for anything else, a value that is not text included.
std::array<int, 3> version_tuple(const Json& version);
}  // namespace detail

}  // namespace kivo::setup_install
