// TEMPORARY STAND-INS for operations that other modules of the library are about to provide
// (build identity and download-cache records). Each keeps the real operation's name and contract
// as far as preparation and the C interface rely on it, and is deleted in favour of the module's
// own as soon as that lands. Keep nothing else here and call nothing here from new code.
#pragma once

#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::update_install::standin {

namespace fs = std::filesystem;

// Producer identity of this build: only the build's version, the build id being unbuilt.
Json current_producer();
// Runtime identity without a build identity file.
Json runtime_identity();

// False when the archive has neither cache owner marker nor sidecar record; raises the
// preparation's "cannot confirm" ValidationError otherwise (the records are not read here).
bool registered_archive(const fs::path& archive);
// Never pins (no download copy is ever registered by the stand-ins).
bool pin_transaction(const fs::path& archive, const fs::path& plan_path);
// Never records.
bool record_verified(const fs::path& archive, const Json& release, bool newly_created);

}  // namespace kivo::update_install::standin
