/*
 * Reduces a JSON value to the producer members that fully match strict patterns, and builds the
 * running build's producer identity from the build identity metadata. current_producer() puts the
 * build's own version constant in place of the file's, passes the result through
 * normalize_producer(), and turns any failure or empty result into an empty object.
 */
#include "core/diagnostic_identity/diagnostic_identity.h"

#include <regex>
#include <string>

#include "core/build_identity/build_identity.h"

namespace kivo::diagnostic_identity {

namespace {

bool full_match(const Json& value, const std::regex& pattern) {
  return value.is_string() && std::regex_match(value.get_ref<const std::string&>(), pattern);
}

}  // namespace

Json normalize_producer(const Json& value) {
  // The patterns are compiled once, and regex_match demands a full match: "2.02.4" passes, while
  // "1.2" and "1.2.3x" fail.
  static const std::regex version("[0-9]{1,3}\\.[0-9]{1,3}\\.[0-9]{1,3}");
  static const std::regex build_id("[A-Za-z0-9][A-Za-z0-9._-]{0,127}");
  static const std::regex fingerprint("[a-f0-9]{64}");
  if (!value.is_object()) return nullptr;
  Json result = Json::object();
  if (value.contains("version") && full_match(value["version"], version)) result["version"] = value["version"];
  // rfind at position 0 tests for the prefix, so the default "unbuilt-stability-source" of a build
  // without an identity file is dropped.
  if (value.contains("build_id") && full_match(value["build_id"], build_id) &&
      value["build_id"].get_ref<const std::string&>().rfind("unbuilt-", 0) != 0)
    result["build_id"] = value["build_id"];
  if (value.contains("source_fingerprint") && full_match(value["source_fingerprint"], fingerprint))
    result["source_fingerprint"] = value["source_fingerprint"];
  if (result.empty()) return nullptr;
  return result;
}

Json current_producer() noexcept {
  try {
    Json meta = build_identity::metadata();
    if (!meta.is_object()) return Json::object();
    // Overwritten, so the version written in the identity file never counts.
    meta["version"] = build_identity::VERSION;
    Json producer = normalize_producer(meta);
    return producer.is_null() ? Json::object() : producer;
  } catch (...) {
    // Nothing about the identity may stop a preparation.
    return Json::object();
  }
}

}  // namespace kivo::diagnostic_identity
