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

// The setup executable that pack-setup starts from when no --stub is given: the one the build
// puts beside the kivo tool.
inline constexpr const char* kSetupStubName = "kivo-setup";

// pack-setup ARCHIVE DESCRIPTOR OUT [--stub STUB]: writes the setup program OUT, the setup
// executable carrying the release, and prints its size and SHA-256. Returns the exit status.
int pack_setup(const std::vector<std::string>& args);

}  // namespace kivo::tools
