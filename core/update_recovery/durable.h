// Durable writes and tree fingerprints of the move journal and its records.
//
// A journal written by one release is reopened and re-verified by a later one, so the canonical
// bytes and the fingerprints below are a file format: they must never change.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::update_recovery {

namespace fs = std::filesystem;

// Final transaction states; every other state means the transaction is unfinished.
inline const std::set<std::string, std::less<>> FINAL = {"failed", "restored", "installed"};
// The places a journalled move may touch, in this order.
inline constexpr std::array<std::string_view, 4> SLOTS = {"installation", "stage", "backup", "failed"};

bool is_final(std::string_view state);

namespace detail {
// Canonical JSON bytes: sorted keys, no whitespace, shortest doubles that stay doubles.
// Raises ValidationError for a string that is not valid UTF-8 (an unpaired surrogate).
std::string canonical(const Json& value);
}  // namespace detail

// Replaces the file at `path` with the canonical bytes of `value`, forced to the disk before an
// atomic replace. A failure leaves the previous target intact; a created temporary file remains.
void durable_write(const fs::path& path, const Json& value);

// Fingerprint of the names, kinds and file contents below `path` (or of a file), or nullopt
// when nothing exists there. Raises on links, unknown entry kinds and unreadable files.
std::optional<std::string> tree_hash(const fs::path& path);

}  // namespace kivo::update_recovery
