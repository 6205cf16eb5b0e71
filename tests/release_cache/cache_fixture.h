// Download caches and committed transactions made by hand for the cache tests and their child
// program: an installation with its receipt, and a work directory whose plan, status record and
// move journal prove (or, on request, do not prove) a verified commit.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::testing {

namespace fs = std::filesystem;

struct Transaction {
  fs::path installation;
  fs::path work;
  fs::path plan;
};

// An installation `root`/`name` (made when missing, with 栗栗助手.exe, the uninstaller and a
// receipt) and a new work directory beside it whose status record has `state` and whose journal
// is "installed" with a verified program when `committed`. The plan lists `more_files` besides
// the program.
Transaction make_transaction(const fs::path& root, const std::string& name, const std::string& state = "installed",
                             bool committed = true, const Json& more_files = Json::object());

// Makes `cache` an owned download cache directory.
void make_cache(const fs::path& cache);

// The download copy of `version` in `cache`, `size` bytes derived from the version, recorded as
// a new download. Returns its path.
fs::path make_copy(const fs::path& cache, const std::string& version, std::size_t size = 4096);

// The release descriptor of a download copy as it is on disk.
Json descriptor_of(const fs::path& archive);

// The sidecar record of a download copy as it is on disk.
Json sidecar_of(const fs::path& archive);

// The number of the archive's pin rows.
std::size_t pin_count(const fs::path& archive);

}  // namespace kivo::testing
