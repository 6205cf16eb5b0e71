// The short, validated producer identity that every prepared plan records (`producer_build`).
#pragma once

#include "common/json.h"

namespace kivo::diagnostic_identity {

// The valid members of `value`, in the order version, build_id, source_fingerprint; null when
// `value` is not an object or has no valid member. Never raises.
//   version             "\d{1,3}\.\d{1,3}\.\d{1,3}"
//   build_id            "[A-Za-z0-9][A-Za-z0-9._-]{0,127}", not beginning with "unbuilt-"
//   source_fingerprint  "[a-f0-9]{64}"
Json normalize_producer(const Json& value);

// The producer identity of the running build: the build identity file's members with `version`
// always the build's own constant. An empty object when it cannot be formed. Never raises.
Json current_producer() noexcept;

}  // namespace kivo::diagnostic_identity
