// The two answers a new main application gives the updater: the probe run's answer file and the
// acknowledgement of a real start. The install driver and the move journal both judge an
// acknowledgement; they must judge it alike, so the test lives here once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/json.h"

namespace kivo::update_install {

// Largest probe answer or acknowledgement read; either holds three short members, and a file far
// larger is not an answer, whatever wrote it.
inline constexpr std::uint64_t ANSWER_LIMIT = 4096;

// The JSON value of the answer or acknowledgement file at `path`. Raises OsError when it cannot
// be read, ValidationError when it holds more than ANSWER_LIMIT bytes or is not JSON.
Json read_answer(const std::filesystem::path& path);

// True iff `answer` is exactly {"version": version, "ready": true} in any member order.
bool probe_answer_matches(const Json& answer, const std::string& version);

// True iff `ack` is exactly {"version": version, "pid": pid, "ready": true} in any member order.
bool acknowledgement_matches(const Json& ack, const std::string& version, std::int64_t pid);

}  // namespace kivo::update_install
