// The operations of the main application, the installer and preparation on a download cache:
// recording a verified download copy, asking whether an archive is one, and pinning a copy to
// the transaction that installs from it.
#pragma once

#include <filesystem>

#include "common/json.h"

namespace kivo::release_cache {

namespace fs = std::filesystem;

// The message preparation fails with when an archive's cache records cannot be confirmed.
inline constexpr const char* REGISTRATION_UNCONFIRMED =
    "下载缓存登记暂时无法确认，未准备安装；请保留原目录并稍后重试。";

// True iff `archive` is a recorded download copy (owner marker and sidecar record both present,
// owned, and the record matching the archive's name and size; the archive is not hashed); false
// when neither record exists (an archive picked by hand). Takes no lock and writes nothing.
// Every other outcome raises ValidationError REGISTRATION_UNCONFIRMED with the underlying error
// nested as its cause (std::rethrow_if_nested).
bool registered_archive(const fs::path& archive);

// Writes or refreshes the sidecar record of the download copy `archive` after it has matched the
// release descriptor {filename, version, size, sha256}. `newly_created` must be a JSON boolean;
// only a new download (true) may create the owner marker and a first record. A refresh keeps the
// pin rows and fails, leaving the old record, when the archive no longer matches it. Returns
// false for every failure, a busy cache lock included; never raises for file, format or type
// problems.
bool record_verified(const fs::path& archive, const Json& descriptor, const Json& newly_created = false) noexcept;

// Adds the pin row {plan: plan_path's safe path, sha256: its digest} to the download copy's
// record after verifying the copy in full; an equal row is not added twice, and a record with 64
// rows takes no more. `plan_path` must be "plan.json" in the work directory named after the plan's
// `id`. Returns false for every failure; never raises for file, format or type problems.
bool pin_transaction(const fs::path& archive, const fs::path& plan_path) noexcept;

}  // namespace kivo::release_cache
