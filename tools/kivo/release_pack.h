// Packs a program folder into a release archive: one root folder named for the version, the
// program under its versioned name, UTF-8 names with the language-encoding flag, deflate.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"

namespace kivo::tools {

// Writes the release archive `out` from the program folder `dir` (whose program is
// "栗栗助手.exe" or "栗栗助手<version>.exe") and returns its release descriptor
// {version, size, sha256, filename}. `extra_files` (relative name below the root folder, bytes)
// are added after the folder's contents. Raises ValidationError for a folder that cannot make a
// release (a link, a special file, a name not allowed beside the program, a bad version).
Json pack_release_folder(const std::filesystem::path& dir, const std::string& version,
                         const std::filesystem::path& out,
                         const std::vector<std::pair<std::string, std::string>>& extra_files = {});

}  // namespace kivo::tools
