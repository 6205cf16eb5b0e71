// Handing a prepared plan to the updater, and retiring an automatic plan that was never handed
// over. Both are called in-process by the main application that prepared the plan.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/clock.h"
#include "platform/spawn.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

struct StartHelperOptions {
  std::function<platform::Child(const platform::SpawnOptions&)> spawn = platform::spawn;
  ClockFn clock = wall_seconds;  // wall time for the plan's age
};

// Loads the plan at `plan_path` with its own digest (any failure is raised before anything
// changes), removes an earlier status record and cancel marker so that neither can be taken for
// this run's, and starts the work directory's kivo-updater.exe with two arguments, the plan path
// and the digest: hidden, the work directory as working directory, the standard streams on the
// null device. Returns the started process without waiting for it. Raises OsError when the start
// fails (after the removals).
platform::Child start_helper(const fs::path& plan_path, const StartHelperOptions& options = {});

struct CancelOptions {
  ClockFn clock = wall_seconds;
};

// Retires an automatic plan that the calling process prepared but no longer wants to hand over:
// creates the cancel marker (stopping an updater that was started on it but has not yet written a
// status record) and renames plan.json to prepare-cancelled-plan.json without replacing. Refuses
// unless the plan still loads, names `installation` and exactly `version`, was prepared by this
// very process (id and stamp), waits for its owner's hand-off and shows no sign of an updater or
// a move (status record, owner-ready marker, journal, swap record, backup directory). Returns the
// path of the retired plan.
fs::path cancel_prepared_update(const fs::path& plan_path, const fs::path& installation, std::string_view version,
                                const CancelOptions& options = {});

}  // namespace kivo::update_install
