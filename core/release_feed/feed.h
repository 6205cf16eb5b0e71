// The release feed: a folder that lists signed releases, and the check a main application makes
// against it before it downloads anything.
//
// A feed folder holds FEED_NAME and, for every release, its archive under the name a download
// copy has in a download cache ("KivoAssistant-V-pc-beta.zip") and its descriptor under the same
// name ending in ".json" instead. FEED_NAME is one JSON object on one line:
//
//   {"feed": {"schema": 1, "sequence": N, "published": T, "expires": T,
//             "releases": [{"version": V, "archive": NAME.zip, "descriptor": NAME.json,
//                           "descriptor_sha256": HEX, "signature": HEX, "published": T,
//                           "notes": TEXT}, ...]},
//    "signature": HEX}
//
// "signature" signs FEED_SIGNED_PREFIX followed by the canonical JSON of "feed"; a release's
// "signature" signs RELEASE_SIGNED_PREFIX followed by the descriptor file's exact bytes. Both are
// ECDSA P-256 over SHA-256 with one publisher key, written as 128 hex digits (r then s). Times are
// seconds since the Unix epoch. "sequence" grows by one with every publication, so a client that
// keeps the newest sequence it accepted refuses an older feed replayed to it; "expires" bounds how
// long a feed that is held back (frozen) can keep a client from seeing newer releases.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/json.h"

namespace kivo::release_feed {

namespace fs = std::filesystem;

inline constexpr std::string_view FEED_NAME = "kivo-feed.json";
inline constexpr std::uint64_t FEED_LIMIT = 1048576;        // bytes of FEED_NAME read at most
inline constexpr std::uint64_t DESCRIPTOR_LIMIT = 65536;    // bytes of a descriptor read at most
inline constexpr std::string_view FEED_SIGNED_PREFIX = "kivo-feed-v1\n";
inline constexpr std::string_view RELEASE_SIGNED_PREFIX = "kivo-release-v1\n";

// A release that the feed offers and whose descriptor signature verified.
struct OfferedRelease {
  std::string version;
  std::string descriptor;        // the descriptor file's text, exactly the bytes that were signed
  std::string descriptor_name;   // its file name in the feed
  std::string archive;           // where the archive is: feed_entry_location() of archive_name
  std::string archive_name;      // the archive's file name in the feed (the download copy's name)
  std::uint64_t size = 0;        // from the signed descriptor
  std::string sha256;            // from the signed descriptor
  std::string notes;             // empty when the feed gives none
  double published = 0;          // when the release was published
  std::uint64_t feed_sequence = 0;  // the sequence of the feed that offered it
};

// Reads one file of a feed; the default is read_feed_file (feed_source.h).
using FeedReader = std::function<std::string(std::string_view feed_location, std::string_view name,
                                             std::uint64_t max_bytes)>;

struct CheckOptions {
  // A small record of the newest feed this client accepted (its sequence and digest). When set,
  // an older feed, or another feed under the same sequence, is refused, and an accepted newer
  // feed is recorded there. Empty: no replay check beyond the expiry.
  fs::path state_file;
  ClockFn clock = wall_seconds;
  FeedReader read;  // empty: read_feed_file
};

// The newest release of the feed at `feed_location` whose version is greater than
// `current_version`, after the feed's signature and expiry and that release's descriptor
// signature verified with `public_key` (the text of a public key file); nullopt when the feed
// offers no newer release (an older or equal one is never offered). Raises ValidationError with a
// message for the user for a feed or descriptor that fails a check (malformed, truncated or
// oversized, unsigned or signed by another key, expired, replayed), and OsError when a file
// cannot be read. Nothing is written except the state file of a newly accepted feed.
std::optional<OfferedRelease> check_feed(std::string_view feed_location, std::string_view public_key,
                                         std::string_view current_version, const CheckOptions& options = {});

// The record of an offered release as `kivo check-update --json` prints it.
Json offered_release_json(const OfferedRelease& release);

}  // namespace kivo::release_feed
