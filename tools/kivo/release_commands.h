// The release engineer's commands of the kivo tool.
#pragma once

#include <string>
#include <vector>

namespace kivo::tools {

// pack-release DIR VERSION OUT: writes the release archive OUT from the program folder DIR and
// prints its release descriptor. Returns the exit status.
int pack_release(const std::vector<std::string>& args);

// check-release ARCHIVE DESCRIPTOR: extracts into a temporary stage exactly as preparation does,
// prints the manifest and removes the stage again. Returns the exit status.
int check_release(const std::vector<std::string>& args);

}  // namespace kivo::tools
