// The updater's command line: tells its four roles apart (explicit recovery, uninstaller entry,
// uninstall worker, update), calls the operation that does the work, reports the outcome in a
// dialog and ends with an exit code that tells the caller what happened. An update that ends in
// an unexpected error leaves the helper error record in its work directory.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/update_install/install.h"
#include "platform/ui.h"

namespace kivo::update_helper {

namespace fs = std::filesystem;

// Exit codes.
inline constexpr int EXIT_DONE = 0;        // installed; recovery ended; uninstall finished
inline constexpr int EXIT_NOT_DONE = 1;    // any other outcome of an update or recovery; worker error
inline constexpr int EXIT_UNEXPECTED = 2;  // wrong argument count; unexpected error of an update
// An error that escaped the recovery operation itself (left to this program; never 0).
inline constexpr int EXIT_RECOVERY_ERROR = 3;

inline constexpr std::string_view RECOVER_FLAG = "--recover";
inline constexpr std::string_view WORKER_FLAG = "--uninstall-worker";
// Before an update's or a recovery's arguments: no progress window and no dialog, the texts of
// the dialogs on standard error instead, for an installer that reports the outcome itself (a
// silent setup, which must show no window).
inline constexpr std::string_view QUIET_FLAG = "--quiet";

// A started progress window; the updater only closes it, after any outcome dialog.
class ProgressView {
 public:
  virtual ~ProgressView() = default;
  virtual void close() = 0;
};

// The operations behind the four roles. A default-constructed set holds the operations this
// build carries; an operation it does not carry fails plainly instead of pretending to work.
// Tests and later builds replace members.
struct Operations {
  Operations();

  // Explicit recovery of one transaction: returns the result record (`state`, `message`, ...).
  // Default: update_recovery::recover_transaction. Its own errors (plan check, busy locks, process
  // listing) end the process with EXIT_RECOVERY_ERROR.
  std::function<Json(const fs::path& plan_path, const std::string& digest)> recover_transaction;
  // The uninstaller entry: asks the user and hands off to a worker (default:
  // uninstall_install::entry).
  std::function<void()> uninstall_entry;
  // The uninstall worker: returns the uninstall result (`warnings`, ...) (default:
  // uninstall_install::run_uninstall_worker).
  std::function<Json(const fs::path& plan_path, const std::string& digest)> run_uninstall_worker;
  // Schedules removal of the worker directory once this process has exited (default:
  // uninstall_install::cleanup_worker_later).
  std::function<void(const fs::path& worker_dir)> cleanup_worker_later;
  // The plan check before anything else of an update; default: update_install::load_plan.
  std::function<void(const fs::path& plan_path, const std::string& digest)> load_plan;
  // Default: the progress window of update_progress.
  std::function<std::unique_ptr<ProgressView>(const fs::path& plan_path)> start_progress;
  // The install driver: returns "installed", "unconfirmed", "recovery_required", "restored" or
  // "failed". Default: not in this build; raises, which ends the update as an unexpected error.
  std::function<std::string(const fs::path& plan_path, const std::string& digest)> install;
  // Default: platform::show_message.
  std::function<void(const std::string& title, const std::string& text, platform::DialogIcon icon)> show_dialog;
};

// The install driver's options of this build: the real operations, with the maintenance after a
// commit that this build carries (download cache pruning).
update_install::InstallOptions install_options();

// The uninstall worker with a fourth argument shows no dialog; it writes the result as one JSON
// line to standard output, or "卸载未完成：" and the error's text to standard error.
//
// Runs the role chosen by `args` (the arguments after the program name) and `program_name` (the
// running executable's file name, consulted only without arguments). Returns the exit code.
// Errors raised by `recover_transaction` are not caught here.
int run(const std::vector<std::string>& args, const std::string& program_name, const Operations& operations);

// The failure text of a finished update, from its status record. Raises when the record cannot be
// read or is not JSON.
std::string failure_message(const fs::path& status_path);

// The warning after an installed update whose shortcuts need attention, or the empty text.
// Raises ValidationError "更新状态过大" for a record above 32768 bytes.
std::string completion_warning(const fs::path& status_path);

// Writes the helper error record for `error` (phase "load_plan" or "install") into the work
// directory of `plan_path` and returns its path; returns nothing when the plan path does not lie
// in a work directory or the record cannot be written. Never raises.
std::optional<fs::path> record_helper_error(const fs::path& plan_path, const std::exception& error,
                                            std::string_view phase) noexcept;

}  // namespace kivo::update_helper
