// The feed file's checks and signed bytes, shared by the client's check and by publishing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "platform/signature.h"

namespace kivo::release_feed::detail {

// 128 lowercase hex digits of a signature, and back; parse raises ValidationError `message`.
std::string signature_hex(const platform::Signature& signature);
platform::Signature parse_signature_hex(const Json& value, const std::string& message);

// The bytes the feed's signature signs: FEED_SIGNED_PREFIX and the canonical JSON of `body`.
std::string feed_signed_bytes(const Json& body);
// The bytes a release's signature signs: RELEASE_SIGNED_PREFIX and the descriptor's bytes.
std::string release_signed_bytes(std::string_view descriptor);

// The feed body of the feed file `bytes` once its signature verified with `key`: the object is
// checked whole (every release row), so nothing later meets a row of the wrong shape. Raises
// ValidationError "release feed is malformed: ..." or "release feed signature does not verify".
Json verified_feed(std::string_view bytes, const platform::PublicKey& key);

// The descriptor `bytes` of the feed's release row `row`, checked against the row (digest and
// signature) and read: version, filename (the row's archive), size within the download cache's
// bound and a digest of 64 lowercase hex digits. Returns the parsed descriptor.
Json verified_descriptor(std::string_view bytes, const Json& row, const platform::PublicKey& key);

// The checks of a descriptor's own members, with its version and archive name expected.
void check_descriptor_members(const Json& descriptor, const std::string& version, const std::string& archive);

// The descriptor's file name in a feed for the archive name "X.zip": "X.json".
std::string descriptor_name_for(std::string_view archive_name);

bool is_lower_hex(const Json& value, std::size_t digits);

}  // namespace kivo::release_feed::detail
