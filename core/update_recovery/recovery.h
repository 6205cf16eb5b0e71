// Explicit recovery of one interrupted transaction, as the installer starts it through the
// updater's --recover command.
//
// Under both installation locks and only while no process of the installation runs, it finishes a
// transaction whose new program had acknowledged its start over verified files, and otherwise
// restores the old program from the move journal. It never launches a program and never ends a
// process: a running installation makes it refuse with "blocked". It is idempotent on a finished
// journal: a second run moves nothing and answers "事务已结束，未重复移动或启动程序".
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/update_processes/processes.h"
#include "core/update_recovery/journal.h"

namespace kivo::update_recovery {

namespace fs = std::filesystem;

inline constexpr std::string_view kBlockedMessage = "助手仍在运行，请正常关闭后再恢复；没有结束任何进程";
inline constexpr std::string_view kCancelledMessage = "原文件未改变；可以重新准备安装";
inline constexpr std::string_view kAlreadyFinishedMessage = "事务已结束，未重复移动或启动程序";
inline constexpr std::string_view kCommittedMessage = "已核对新版界面回执和文件，保留最近可用旧版备份";
inline constexpr std::string_view kRestoredMessage = "已恢复一致的原安装，未启动助手或任何任务";
inline constexpr std::string_view kRecoveryRequiredPrefix = "恢复未完成，请保留本次更新目录：";

struct RecoverOptions {
  // Lists the installation's processes; unset means update_processes::installation_processes.
  std::function<std::vector<update_processes::ProcessRow>(const fs::path&)> processes;
  // The rename of the journal; unset means rename_released.
  RenameFn rename;
  // Backup pruning after a commit made here; unset means prune_after_commit. Its outcome never
  // changes the result.
  std::function<void(MoveJournal&)> prune;
};

// Recovers the transaction of `plan_path` and returns its result record with state "blocked",
// "failed", "installed", "restored" or "recovery_required".
//
// Errors of the plan check (including a digest other than `expected`), of the locks and of the
// process listing propagate and nothing is written. Every later error becomes "recovery_required",
// written with its exception_type to recovery-error.json in the work directory.
Json recover_transaction(const fs::path& plan_path, const std::optional<std::string>& expected,
                         const RecoverOptions& options = {});

}  // namespace kivo::update_recovery
