/*
 * Reads a probe answer or acknowledgement file within ANSWER_LIMIT and judges its JSON member by
 * member. Each matcher first requires an object with exactly the expected member count, so any
 * extra member fails, and then checks each member's type and value through the helpers below.
 */
#include "core/foundation/startup_answers.h"

#include "common/errors.h"
#include "core/foundation/paths.h"

namespace kivo::update_install {

namespace {

// A member counts only when it is present, boolean and true; a string "true" or the number 1 does
// not.
bool true_member(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

bool string_member(const Json& record, const char* key, const std::string& expected) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

// Exact integer comparison: an unsigned value beyond the signed range never wraps onto `expected`.
bool integer_member(const Json& record, const char* key, std::int64_t expected) {
  auto it = record.find(key);
  if (it == record.end() || !is_integer(*it)) return false;
  // Example: an expected -1 against an unsigned member fails at once, while an expected 5 matches
  // an unsigned 5 when both are compared as unsigned 64-bit values.
  if (it->is_number_unsigned()) return expected >= 0 && it->get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return it->get<std::int64_t>() == expected;
}

}  // namespace

Json read_answer(const std::filesystem::path& path) {
  std::optional<std::string> bytes = read_record(path, ANSWER_LIMIT);
  if (!bytes) throw ValidationError("应答文件大小异常");
  return parse_json(*bytes);
}

bool probe_answer_matches(const Json& answer, const std::string& version) {
  return answer.is_object() && answer.size() == 2 && string_member(answer, "version", version) &&
         true_member(answer, "ready");
}

bool acknowledgement_matches(const Json& ack, const std::string& version, std::int64_t pid) {
  return ack.is_object() && ack.size() == 3 && string_member(ack, "version", version) &&
         integer_member(ack, "pid", pid) && true_member(ack, "ready");
}

}  // namespace kivo::update_install
