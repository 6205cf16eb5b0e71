// The release side of a feed: adding a release to a feed folder and signing the feed again.
#pragma once

#include <filesystem>
#include <string>

#include "common/clock.h"
#include "common/json.h"
#include "platform/signature.h"

namespace kivo::release_feed {

namespace fs = std::filesystem;

// How long a published feed stays valid unless the publisher says otherwise: a client that is
// held on an old feed (frozen) learns of it within this time at the latest.
inline constexpr double DEFAULT_VALIDITY_SECONDS = 14 * 24 * 3600.0;

struct PublishOptions {
  double validity_seconds = DEFAULT_VALIDITY_SECONDS;
  std::string notes;  // the release's notes; empty: none
  ClockFn clock = wall_seconds;
};

// Adds the release `archive` with its descriptor `descriptor` (a file) to the feed folder
// `feed_dir`, creating the folder and its feed when there is none yet: the archive and the
// descriptor are copied in under their feed names first, and the feed file, signed with `key`
// under the next sequence, replaces the old one last, so a reader sees the old feed or the new one
// with all its files in place. Raises ValidationError for a descriptor that does not describe the
// archive, a version already in the feed, or an existing feed that does not verify with `key`.
// Returns the new feed's body.
Json publish_release(const fs::path& feed_dir, const fs::path& archive, const fs::path& descriptor,
                     const platform::PrivateKey& key, const PublishOptions& options = {});

// Signs the existing feed of `feed_dir` again under the next sequence with a new expiry, its
// releases unchanged: what a publisher runs before the feed expires. Returns the new body.
Json renew_feed(const fs::path& feed_dir, const platform::PrivateKey& key, const PublishOptions& options = {});

// The whole feed file for `body` signed with `key` (one line of JSON and a line feed).
std::string signed_feed_file(const Json& body, const platform::PrivateKey& key);

}  // namespace kivo::release_feed
