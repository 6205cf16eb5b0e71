// Transaction discovery: which transactions of one installation lie beside it, and which of them
// are unfinished. Discovery only reads; it takes no lock, so it may run while an updater works and
// sees complete journals only.
//
// A result record is an object {plan_path, plan_sha256 (or null), state, target, message}. A row is
// finished when its state is final ("failed", "restored", "installed"); every other state, "invalid"
// and "legacy_recovery_required" included, blocks new preparations until explicit recovery ran.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace kivo::update_recovery {

namespace fs = std::filesystem;

inline constexpr std::string_view kPendingMessage = "存在未完成更新，请在安装器中点击“恢复未完成更新”";
inline constexpr std::string_view kFinishedMessage = "本地事务已结束，备份保留";
inline constexpr std::string_view kDamagedMessage = "更新记录损坏，需保留原目录检查";
inline constexpr std::string_view kUnownedMessage = "同级更新记录无法读取，不能确认归属；请保留目录检查";
inline constexpr std::string_view kNoPendingRefusal = "存在未完成的更新，请先在安装器中点击“恢复未完成更新”；原文件未改变";

namespace detail {
// The result record, with the paths as text.
Json record(const fs::path& plan_path, const std::optional<std::string>& digest, const fs::path& target,
            std::string_view state, std::string_view message);
}  // namespace detail

// True iff the row's state is final.
bool row_finished(const Json& row);

// The rows of the installation's transactions, in the order of their work directories' names.
// One bad work directory becomes an "invalid" row or no row; errors of the installation path itself
// (a link) and of listing its parent directory propagate.
std::vector<Json> discover_transactions(const fs::path& installation);

// Raises ValidationError kNoPendingRefusal when any row of discovery is unfinished.
void require_no_pending(const fs::path& installation);

// The empty text when every transaction is finished; otherwise the notice naming the plan of the
// first unfinished one. Errors of discovery propagate.
std::string startup_notice(const fs::path& installation);

}  // namespace kivo::update_recovery
