// The install transaction driver: applies one prepared update or setup to its installation.
//
// Nothing in the installation changes before the stage has been verified again, the
// installation's own processes have stopped, the owner process has exited and the new program has
// passed its probe run. Every change is a rename recorded in the move journal; the transaction
// commits only after the very process started here has acknowledged over verified files; every
// failure before the commit restores the previous tree exactly or leaves a state that explicit
// recovery finishes. status.json in the work directory is all that other processes see of a run.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"

namespace kivo::update_recovery {
class MoveJournal;
}

namespace kivo::update_install {

namespace fs = std::filesystem;

// A program started by the driver: its id and a non-blocking test of whether it has exited.
struct LaunchedProgram {
  std::uint32_t pid = 0;
  std::function<bool()> exited;
};

struct InstallOptions {
  // The probe run: executable, work directory, version.
  std::function<void(const fs::path&, const fs::path&, const std::string&)> probe;
  // Starts a program: executable, work directory and a version when an acknowledgement is wanted.
  std::function<LaunchedProgram(const fs::path&, const fs::path&, const std::optional<std::string>&)> launch;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> stamp;
  double wait_seconds = 180;
  double start_seconds = 60;
  // Stops the installation's processes: installation directory and a cancellation test; returns
  // the terminated pids. Unset means stop_installation, with shutdown-before.json written first.
  std::function<std::vector<std::uint32_t>(const fs::path&, const std::function<bool()>&)> shutdown;
  // The rename the move journal uses; unset means rename_released.
  std::function<void(const fs::path&, const fs::path&)> rename;
  SleepFn sleep = sleep_seconds;
  ClockFn clock = monotonic_seconds;
  // Told of every status record right after it was written (progress reporting, tests).
  std::function<void(const Json&)> on_status;

  // Maintenance and setup checks of other modules. An unset one is skipped, exactly as for a
  // portable installation that has no receipt.
  // Shortcuts: installed program, expected targets (or null); returns {entries, warnings}.
  std::function<Json(const fs::path&, const Json&)> create_shortcuts;
  std::function<void(update_recovery::MoveJournal&)> prune_after_commit;
  std::function<Json(const Json&)> after_commit;  // cache pruning with the plan
  std::function<void()> ensure_no_assistant;
  // Who holds files open below a directory (rows with pid, name, service, stamp); unset means
  // locking_processes.
  std::function<Json(const fs::path&)> locking_processes;
};

// Applies the transaction of `plan_path`. Returns "installed", "unconfirmed",
// "recovery_required", "restored" or "failed". Raises only what escapes the first plan load, the
// install lock file, or the failure handling itself.
std::string install(const fs::path& plan_path, const std::string& digest, const InstallOptions& options = {});

// Copies the user's root entries of the installation directory into the stage directory.
void preserve_local_files(const Json& plan);

// The failure record for `error`, raised in `phase`, with or without the old program moved out.
Json failure_status(const std::exception& error, bool moved_out, std::string_view phase);

// Status-record messages of the progress states.
std::string_view progress_message(std::string_view state);

}  // namespace kivo::update_install
