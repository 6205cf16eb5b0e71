// kivo setup: the reference installer. Proposes a directory, shows the shortcut slots, takes the
// user's choice, has a short-lived child process prepare the setup and start the updater, then
// follows the updater to its end and reports the outcome.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// `args` are the arguments after "setup". Returns the exit status.
int setup_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
