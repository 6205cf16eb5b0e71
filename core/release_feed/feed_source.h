// Where a feed's files come from: a folder (a local disk or a network share) or an http(s) URL of
// the folder that a static web server serves. Nothing read here is trusted: the feed's signature
// and the release's descriptor signature decide, never the transport.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::release_feed {

// True iff `feed_location` names a web location ("http://" or "https://", letter case ignored)
// rather than a folder path.
bool is_web_location(std::string_view feed_location);

// The location of the file `name` (a plain file name of the feed, no separators) inside the feed:
// the URL joined with "/" for a web feed, the folder path joined with the platform's separator
// otherwise.
std::string feed_entry_location(std::string_view feed_location, std::string_view name);

// The bytes of the feed's file `name` (a plain file name: no separators, no "." or ".."), read
// whole. A file larger than `max_bytes` raises ValidationError "feed file too large: NAME"
// after reading no more than `max_bytes` + 1 bytes; a missing or unreadable one raises OsError;
// anything but a regular file there (a directory, a device) raises ValidationError. From a web
// feed, one GET (redirects followed, at most `max_bytes` accepted): an error status raises
// ValidationError, a network failure NetworkError (an OsError); it is not tried again. A name that
// is not a plain file name raises ValidationError before anything is read. Links in a folder feed
// are followed: trust comes from the signatures, not from where the bytes lie.
std::string read_feed_file(std::string_view feed_location, std::string_view name, std::uint64_t max_bytes);

}  // namespace kivo::release_feed
