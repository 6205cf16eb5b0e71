// The read-only overview that the main application shows about the copy it runs from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::installation_store {

namespace fs = std::filesystem;

inline constexpr std::string_view kModeSourceMessage = "源码候选；尚未安装或发布";
inline constexpr std::string_view kModePortableMessage = "便携目录；请固定使用此目录入口，更新不会合并其他副本。";
inline constexpr std::string_view kModeManagedMessage = "受管安装；日常使用固定入口与客户端内更新。";
inline constexpr std::string_view kModeVersionMismatch = "安装登记版本与运行版本不一致；请保留原目录并使用安装器修复。";
inline constexpr std::string_view kSuffixSeveral = " 检测到多份登记安装，请核对下列路径；不会自动迁移或删除。";
inline constexpr std::string_view kSuffixTooManyRecords = " 更新记录超过只读展示上限，最新事务暂无法确认；请保留记录。";
inline constexpr std::string_view kUnknownOutcome = "更新结果无法确认；请保留事务记录。";

// Bounds of the reading.
inline constexpr std::size_t MAX_SHOWN_INSTALLATIONS = 20;
inline constexpr std::size_t MAX_WORK_ENTRIES = 64;
inline constexpr std::uint64_t MAX_OVERVIEW_PLAN_BYTES = 2097152;
inline constexpr std::uint64_t MAX_OVERVIEW_STATUS_BYTES = 32768;

struct InfoOptions {
  bool frozen = true;  // false for a development run from sources
  std::string version;
  std::string build_id;
};

// The overview record {mode, version, build_id, executable, installation, installation_id,
// registered_installations, message, latest_update} of the program at `executable`. Writes
// nothing and never fails on what it reads: an OS, validation or parse error ends the reading and
// the message says so (" 安装或更新记录未能完整读取：" + error kind + "；未改动任何文件。").
Json client_installation_info(const fs::path& executable, const InfoOptions& options = {});

namespace detail {
// The shown part of the status record in `work_dir`: an empty object when the record is missing
// or too large. Raises ValidationError for a record that is not JSON, MalformedRecord for one that
// is not an object, OsError when it cannot be read.
Json latest_update(const fs::path& work_dir);
}  // namespace detail

// The text of the last suffix for an error of kind `kind`.
std::string incomplete_suffix(std::string_view kind);

}  // namespace kivo::installation_store
