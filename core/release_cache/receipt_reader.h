// Reads an installation receipt for the pruning checks.
//
// Stand-in: installation_store is gaining the one receipt reader every module shares
// (read_receipt). Until it lands, this reads and checks the receipt the same way, and the
// pruning code reaches it only through this one function so the switch is a one-line change.
#pragma once

#include <filesystem>

#include "common/json.h"

namespace kivo::release_cache::detail {

// The receipt ".kivo-installation.json" of `installation`, after its checks: an object with
// schema 1, product "KivoAssistant", a 32-hex id, `installation` naming this directory, and
// `files` holding the uninstaller, a program executable, and only safe program-file names with
// 64-hex digests. Raises ValidationError otherwise, OsError when it cannot be read.
Json read_installation_receipt(const std::filesystem::path& installation);

}  // namespace kivo::release_cache::detail
