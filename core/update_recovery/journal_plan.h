// The check of a plan found on disk, with which every opening of a move journal starts. Discovery,
// explicit recovery and the installation overview use it too.
//
// Unlike load_plan() it sets no age limit, accepts an existing backup directory, ignores the setup,
// shortcut, cache and shutdown members and takes the digest only as an option: a transaction that
// has begun moving must stay recoverable for as long as its work directory exists.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace kivo::update_recovery {

namespace fs = std::filesystem;

struct CheckedPlan {
  Json plan;           // the plan object as read
  std::string digest;  // SHA-256 of plan.json's bytes
};

// True iff `text` is exactly 64 lowercase hexadecimal digits.
bool is_digest(std::string_view text);
// The same test for a JSON value (false for anything but a string).
bool is_digest_json(const Json& value);

namespace detail {

// Checks the plan.json at `path`, first failure raising; `expected`, when given, must equal the
// file's digest. Raises ValidationError with the fixed messages of the recovery dialog, or the
// link check's error, or OsError when the file cannot be read. Changes nothing.
CheckedPlan plan(const fs::path& path, const std::optional<std::string>& expected = std::nullopt);

}  // namespace detail
}  // namespace kivo::update_recovery
