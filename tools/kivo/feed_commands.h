// kivo keygen, kivo publish and kivo check-update: the release feed from both sides, for release
// engineers and support.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// Each runs its command with the arguments after the command name and returns the exit status.
int keygen_command(const std::vector<std::string>& args);
int publish_command(const std::vector<std::string>& args);
int check_update_command(const std::vector<std::string>& args);

}  // namespace kivo::tools
