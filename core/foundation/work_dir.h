// The work directory of a transaction and the names of everything that can appear in it.
//
// A work directory lies beside the installation directory (same parent, so the same volume, which
// makes every move between the two a plain rename) and is named ".kivo-update-" followed by the
// transaction id, 32 lowercase hex digits of a fresh version-4 UUID. Preparation creates it;
// nothing in an update ever deletes it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::update_install {

namespace fs = std::filesystem;

inline constexpr std::string_view WORK_PREFIX = ".kivo-update-";

// Files and directories of a work directory, compared exactly.
inline constexpr std::string_view PLAN_NAME = "plan.json";
inline constexpr std::string_view CANCELLED_PLAN_NAME = "prepare-cancelled-plan.json";
inline constexpr std::string_view UPDATER_NAME = "kivo-updater.exe";
inline constexpr std::string_view STAGE_NAME = "new";
inline constexpr std::string_view BACKUP_NAME = "previous";
inline constexpr std::string_view FAILED_NAME = "failed";
inline constexpr std::string_view STATUS_NAME = "status.json";
inline constexpr std::string_view CANCEL_NAME = "cancel";
inline constexpr std::string_view OWNER_READY_NAME = "owner-ready";
inline constexpr std::string_view PROBE_NAME = "probe.json";
inline constexpr std::string_view STARTED_NAME = "started.json";
inline constexpr std::string_view SHUTDOWN_BEFORE_NAME = "shutdown-before.json";
inline constexpr std::string_view SHUTDOWN_NAME = "shutdown.json";
inline constexpr std::string_view PROGRAM_SWAP_NAME = "program-swap.json";
inline constexpr std::string_view RECOVERY_NAME = "recovery.json";
inline constexpr std::string_view RECOVERY_ERROR_NAME = "recovery-error.json";
inline constexpr std::string_view BACKUP_CLEANUP_NAME = "backup-cleanup.json";
inline constexpr std::string_view HELPER_ERROR_NAME = "helper-error.json";

// The release's own copy of the updater, relative to the stage directory.
inline constexpr std::string_view RELEASE_UPDATER_NAME = "_internal/kivo-updater.exe";
// The install marker of a managed installation, relative to the installation directory.
inline constexpr std::string_view INSTALL_MARKER_NAME = "_internal/kivo-install.json";

// True iff `text` is exactly 32 characters from 0-9 and a-f.
bool is_transaction_id(std::string_view text);

// True iff `name` is a full match of "\.kivo-update-[0-9a-f]{32}".
bool is_work_dir_name(std::string_view name);

// The work directory of transaction `id` for `installation`: its parent joined with
// ".kivo-update-" + id.
fs::path work_dir_for(const fs::path& installation, std::string_view id);

// `name` inside `work_dir` (a path from one of the names above).
fs::path work_file(const fs::path& work_dir, std::string_view name);

}  // namespace kivo::update_install
