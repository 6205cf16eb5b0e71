// kivo uninstall: removes an installation the way its uninstaller does, without a dialog, for
// support and scripted removal.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// uninstall INSTALLATION [--clear-data] [--yes] [--json]. Returns the exit status.
int uninstall_command(const std::vector<std::string>& args);

// The hidden hand-off step the command runs in a short-lived child of its own: the worker waits
// for the process that prepared its plan to exit, so that process must not be the command
// itself. Arguments: INSTALLATION and "clear-data" or "keep-data".
int uninstall_handoff(const std::vector<std::string>& args);

inline constexpr const char* kHandoffCommand = "uninstall-handoff";

}  // namespace kivo::tools
