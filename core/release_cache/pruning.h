// Budgeted pruning of a download cache after a committed transaction.
//
// A download copy is deleted only when every transaction that pinned it committed with proof in
// its move journal, every installation those transactions produced is present and unchanged, and
// no partial download of it exists. The copy just installed is verified first (with its own
// transactions and installations); if that fails nothing is deleted. The copy just installed and
// the two newest other copies that verify are kept, at most three copies go per run, and all
// hashing is charged to one byte and time budget. Installations, work directories, backups and
// partial downloads are never touched. Everything done and not done is reported in the result
// record; nothing here raises for the errors of the cache, so pruning never fails a transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace kivo::release_cache {

namespace fs = std::filesystem;

inline constexpr std::string_view POLICY =
    "verified_download_copies_only; partials_unknown_and_recovery_preserved";
inline constexpr std::uint64_t DEFAULT_HASH_BYTES = 3221225472;
inline constexpr double DEFAULT_SECONDS = 5;
inline constexpr int MAX_VERIFICATIONS = 8;

// The pruning result record of `plan`'s transaction: {state "not_applicable", reason
// "archive_not_registered"} without a download copy, otherwise prune_verified() of the copy's
// directory with the copy as current and the defaults. A mistyped member raises; the install
// driver records that as a deferred clean-up.
Json after_commit(const Json& plan);

// Prunes `directory` and returns the result record {state, removed, retained, removed_bytes,
// policy, [reason], hash_bytes_charged, hash_byte_budget, verification_seconds_budget}.
Json prune_verified(const fs::path& directory, const std::optional<fs::path>& current = std::nullopt, int keep = 3,
                    int max_delete = 3, std::uint64_t max_hash_bytes = DEFAULT_HASH_BYTES,
                    double max_seconds = DEFAULT_SECONDS);

namespace detail {

class HashBudget;

// (installation path text, receipt digest) -> whether every file of the receipt matched.
using InstallationMemo = std::map<std::pair<std::string, std::string>, bool>;

// Why the pin rows of a sidecar record do not all prove a committed, intact installation, or
// nullopt when they do. Without a memo the installation files are not hashed. BudgetExceeded
// passes to the caller; every other error of a row gives "unknown_transaction_state".
std::optional<std::string> reference_reason(const Json& record, InstallationMemo* memo = nullptr,
                                            HashBudget* budget = nullptr);

}  // namespace detail

}  // namespace kivo::release_cache
