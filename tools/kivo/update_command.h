// `kivo update`: applies a release to an installation from the command line.
//
// The process that prepares a plan is its owner, and the updater waits for the owner to exit
// before it changes anything. So `kivo update` does not prepare itself: a short-lived child (this
// same program, run with an internal command) prepares the plan, starts the updater and exits,
// while `kivo update` follows the transaction's status record and reports each phase and the
// outcome.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// Usage lines of `kivo update` for the tool's help.
extern const char* const kUpdateUsage;

// `kivo update [options] INSTALLATION ARCHIVE DESCRIPTOR`. Returns 0 when the updater ended
// "installed", 1 for any other outcome or a refused preparation, 2 for a usage error.
int update_command(const std::vector<std::string>& args);

// The internal command run by the child: prepares, starts the updater, writes the result record
// to a file and exits 0, or 1 after writing the refusal.
int update_child_command(const std::vector<std::string>& args);
inline constexpr const char* kUpdateChildCommand = "__update-child";

}  // namespace kivo::tools
