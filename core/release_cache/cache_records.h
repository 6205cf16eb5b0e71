// The files by which a download cache directory declares what it owns: the cache owner marker,
// one sidecar record per download copy, and the cache lock file; and the checks on them.
//
// An archive without these records (a ZIP picked by hand) is never adopted, changed, pinned or
// deleted by the cache code. Every record is written by an atomic replace of a fully written,
// synced temporary file, so a reader sees the old or the new record, never a mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/foundation/paths.h"
#include "platform/locks.h"

namespace kivo::release_cache {

namespace fs = std::filesystem;

// A download copy's file name, matched whole and case-sensitively; the group is its version text.
inline constexpr std::string_view NAME_PATTERN = "KivoAssistant-([0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3})-pc-beta\\.zip";
extern const std::regex NAME;

inline constexpr std::string_view OWNER = "KivoAssistantDownloader-v1";
inline constexpr std::string_view MARKER_NAME = ".kivo-download-cache.json";
inline constexpr std::string_view LOCK_NAME = ".kivo-cache.lock";

inline constexpr std::size_t MAX_RECEIPTS = 64;  // sidecar records one pruning run scans
inline constexpr std::size_t MAX_PINS = 64;      // pin rows per sidecar record
inline constexpr std::uint64_t RECORD_LIMIT = 32768;
inline constexpr std::uint64_t MARKER_LIMIT = 4096;
// A plan is read as far as the plan loader itself reads one: whatever release can be prepared
// can be pinned, and its pin judged.
inline constexpr std::uint64_t PLAN_LIMIT = update_install::PLAN_SIZE_LIMIT;
inline constexpr std::uint64_t MAX_ARCHIVE_SIZE = 367001600;

// The version text of a download copy's name, or nullopt when the name is not one.
std::optional<std::string> copy_version(std::string_view name);

// The sidecar record of a download copy: its name with ".zip" replaced by ".cache.json".
fs::path sidecar_path(const fs::path& archive);

namespace detail {

class HashBudget;

// The JSON object at `path` (after the link check). Raises ValidationError "cache record too
// large" beyond `limit` bytes and "cache record invalid" for a value that is not an object;
// undecodable text is a ValidationError; a missing or unreadable file is an OsError.
Json read(const fs::path& path, std::uint64_t limit = RECORD_LIMIT);

// Replaces `path` with `record` on one line through an exclusively created temporary file
// "<name>.<32 hex>.tmp", synced before the replace and removed again whatever happens.
void write(const fs::path& path, const Json& record);

// Raises ValidationError "cache directory ownership unavailable" when the marker is missing (and
// `create` is false) and "cache directory ownership mismatch" unless it is exactly
// {schema: 1, owner: OWNER, directory: the directory's safe path}. With `create`, a missing
// marker is written first; an existing one is never rewritten.
void owned(const fs::path& directory, bool create = false);

// Holds the cache lock of a directory for its lifetime: a one-byte lock of ".kivo-cache.lock"
// (on POSIX an exclusive flock of it, the lock the main application's downloader takes), taken
// with a single attempt. Not re-entrant; a busy lock raises OsError at once.
class Locked {
 public:
  explicit Locked(const fs::path& directory);
  // The directory's safe path.
  const fs::path& directory() const { return directory_; }

 private:
  fs::path directory_;
  platform::ByteLock lock_;
};

// Checks the sidecar record `record` against the download copy `archive`: name, schema, owner,
// filename, version, size bounds, digest form, pin array and its length, the size on disk, and
// with `verify` the digest (through `budget` when given). Returns the archive's safe path; raises
// ValidationError "cache ownership or fingerprint unavailable" at the first failing test, OsError
// when the archive cannot be read.
fs::path validated(const fs::path& archive, const Json& record, bool verify = true, HashBudget* budget = nullptr);

}  // namespace detail

}  // namespace kivo::release_cache
