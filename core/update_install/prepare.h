// In-app update preparation: the main application, running from its installation, proves that it
// may update that installation, builds the complete new program in the stage directory of a fresh
// work directory and writes the plan that the updater applies. The installation directory itself
// is only read.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"
#include "core/update_install/release.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

struct PrepareOptions {
  // Must be a JSON boolean; true makes the updater wait for this process to exit by itself.
  Json wait_owner_handoff = false;
  ClockFn clock = wall_seconds;  // the plan's `created`
  ExtractOptions extract;
};

// Prepares the update of `installation`, run by `executable` at `current_version`, to the release
// `archive` described by the caller-verified descriptor `release` ({version, size, sha256,
// filename}). Returns the path of the new plan.json; the calling process is the plan's owner.
//
// Every refusal is a ValidationError with a message for the user, raised before anything is
// created up to the archive's digest check. From the work directory's creation on, a failure
// leaves that directory without plan.json (or with only prepare-cancelled-plan.json when pinning
// the download copy fails); the installation directory is never changed. Errors of extraction,
// of the installation receipt and the OS errors of creating, renaming and copying pass through.
fs::path prepare_update(const fs::path& archive, const Json& release, const fs::path& installation,
                        const fs::path& executable, std::string_view current_version,
                        const PrepareOptions& options = {});

namespace detail {
// True iff `text` is a full match of "\d{1,3}\.\d{1,3}\.\d{1,3}" (ASCII digits).
bool is_version(std::string_view text);
// Compares two valid versions as triples of integers: negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace kivo::update_install
