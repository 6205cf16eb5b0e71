/*
 * Checks a signed release feed and picks the release it offers above the running version.
 * check_feed reads the feed through a reader, and verified_feed verifies the signature over a
 * prefix plus the canonical JSON of the body before it looks at any member; it then checks the
 * schema, sequence, times and every release row. check_replay compares the sequence and digest
 * with a state file, which is rewritten only for a newer feed. Of the rows above the running
 * version the highest wins; its descriptor is read, matched against the row's digest and
 * signature, member-checked and turned into an OfferedRelease, which offered_release_json writes
 * out as JSON.
 */
#include "core/release_feed/feed.h"

#include <cmath>
#include <set>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_feed/feed_format.h"
#include "core/release_feed/feed_source.h"
#include "core/update_install/prepare.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::release_feed {

namespace detail {

namespace {

namespace pf = kivo::platform;
using update_install::detail::is_version;

// Every structural fault of a feed ends here, so each message carries the same prefix;
// [[noreturn]] lets a check go on after an `if` as though the value were good.
[[noreturn]] void malformed(const std::string& what) { throw ValidationError("release feed is malformed: " + what); }

// Only lowercase digits count: 'A' gives -1, so is_lower_hex refuses uppercase and
// parse_signature_hex never combines a negative value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A non-object counts as missing too, so callers may pass any Json; `where` names the place, as in
// "release 1.2.0 has no \"archive\"".
const Json& required(const Json& object, const char* key, const std::string& where) {
  if (!object.is_object() || !object.contains(key)) malformed(where + " has no \"" + key + "\"");
  return object[key];
}

// A time must be a finite, non-negative number; booleans are refused as well.
double time_member(const Json& object, const char* key, const std::string& where) {
  const Json& value = required(object, key, where);
  if (!value.is_number() || value.is_boolean() || !std::isfinite(value.get<double>()) || value.get<double>() < 0)
    malformed(where + " \"" + key + "\" is not a time");
  return value.get<double>();
}

// The returned reference points into `object` and stays valid only while it lives.
const std::string& text_member(const Json& object, const char* key, const std::string& where) {
  const Json& value = required(object, key, where);
  if (!value.is_string()) malformed(where + " \"" + key + "\" is not text");
  return value.get_ref<const std::string&>();
}

// One release row of a feed, checked whole.
void check_row(const Json& row, std::set<std::string>& versions) {
  if (!row.is_object()) malformed("a release is not an object");
  const std::string& version = text_member(row, "version", "a release");
  if (!is_version(version)) malformed("a release has the invalid version \"" + version + "\"");
  const std::string where = "release " + version;
  // `versions` is shared by all rows of one feed, so a second row with the same version fails the
  // insert.
  if (!versions.insert(version).second) malformed(where + " is listed twice");
  const std::string& archive = text_member(row, "archive", where);
  // The archive name must carry the row's own version under the cache's copy naming, so the
  // archive can later be recorded in the cache under that name.
  if (release_cache::copy_version(archive) != version)
    malformed(where + " names the archive \"" + archive + "\", not its download copy name");
  if (text_member(row, "descriptor", where) != descriptor_name_for(archive))
    malformed(where + " names another descriptor than " + descriptor_name_for(archive));
  // 64 hex digits hold a SHA-256 digest and 128 hold a 64-byte signature.
  if (!is_lower_hex(required(row, "descriptor_sha256", where), 64)) malformed(where + " has no descriptor digest");
  if (!is_lower_hex(required(row, "signature", where), 128)) malformed(where + " has no signature");
  // Only checked here; check_feed reads "published" later without further checks.
  time_member(row, "published", where);
  if (row.contains("notes") && !row["notes"].is_string()) malformed(where + " \"notes\" is not text");
}

}  // namespace

// Length is checked before characters, so "ab" for 64 digits fails at once.
bool is_lower_hex(const Json& value, std::size_t digits) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != digits) return false;
  for (char c : text)
    if (hex_value(c) < 0) return false;
  return true;
}

std::string signature_hex(const platform::Signature& signature) { return to_hex(signature.data(), signature.size()); }

// Decodes pairs of digits, high first: "0a" gives 0*16+10 = 10 for the first byte. Any wrong shape
// throws `message`.
platform::Signature parse_signature_hex(const Json& value, const std::string& message) {
  if (!is_lower_hex(value, 128)) throw ValidationError(message);
  const std::string& text = value.get_ref<const std::string&>();
  platform::Signature signature{};
  for (std::size_t i = 0; i < signature.size(); ++i)
    signature[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return signature;
}

// The digest in the replay state is taken over these same bytes, so a feed is identified by its
// canonical body, not by how its file was spaced.
std::string feed_signed_bytes(const Json& body) { return std::string(FEED_SIGNED_PREFIX) + canonical_json(body); }

// The descriptor is signed as the raw bytes read, not re-serialised, so it verifies exactly as
// fetched.
std::string release_signed_bytes(std::string_view descriptor) {
  return std::string(RELEASE_SIGNED_PREFIX) + std::string(descriptor);
}

// ".zip" is stripped only after a longer name: "a.zip" gives "a.json", "a.tar" gives "a.tar.json",
// ".zip" gives ".zip.json".
std::string descriptor_name_for(std::string_view archive_name) {
  std::string name(archive_name);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) name.resize(name.size() - 4);
  return name + ".json";
}

Json verified_feed(std::string_view bytes, const platform::PublicKey& key) {
  Json file;
  try {
    file = parse_json(bytes);
  } catch (const ValidationError& error) {
    malformed(error.what());
  }
  // Exactly two members; any extra member makes the file malformed.
  if (!file.is_object() || file.size() != 2 || !file.contains("feed") || !file.contains("signature"))
    malformed("it is not an object of \"feed\" and \"signature\"");
  const Json& body = file["feed"];
  if (!body.is_object()) malformed("\"feed\" is not an object");
  // A signature of the wrong shape is reported as unsigned before any verification.
  platform::Signature signature = parse_signature_hex(file["signature"], "release feed is not signed");
  // Nothing of the body is trusted, or even looked at, before its signature verifies.
  if (!platform::verify(key, feed_signed_bytes(body), signature))
    throw ValidationError("release feed signature does not verify with this key");

  const Json& schema = required(body, "schema", "the feed");
  if (!is_integer(schema) || schema.get<std::int64_t>() != 1) malformed("unknown schema");
  const Json& sequence = required(body, "sequence", "the feed");
  if (!is_integer(sequence) || sequence.get<std::int64_t>() < 1) malformed("\"sequence\" is not a positive integer");
  double published = time_member(body, "published", "the feed");
  double expires = time_member(body, "expires", "the feed");
  // Equal times pass; check_feed then refuses such a feed as expired, since `now < expires` cannot
  // hold.
  if (expires < published) malformed("it expires before it was published");
  const Json& releases = required(body, "releases", "the feed");
  if (!releases.is_array()) malformed("\"releases\" is not a list");
  std::set<std::string> versions;
  // Rows are checked whole here so that check_feed can read their members without checks of its
  // own.
  for (const Json& row : releases) check_row(row, versions);
  return body;
}

void check_descriptor_members(const Json& descriptor, const std::string& version, const std::string& archive) {
  auto bad = [&](const std::string& what) -> void {
    throw ValidationError("release descriptor of " + version + " is invalid: " + what);
  };
  if (!descriptor.is_object()) bad("not an object");
  const Json& v = field(descriptor, "version");
  if (!v.is_string() || v.get<std::string>() != version) bad("its version is not " + version);
  const Json& filename = field(descriptor, "filename");
  if (!filename.is_string() || filename.get<std::string>() != archive) bad("its file name is not " + archive);
  const Json& size = field(descriptor, "size");
  // Integer and at-least-1 are checked before the value is read as unsigned, so a negative size
  // cannot wrap to a large one.
  if (!is_integer(size) || size.get<std::int64_t>() < 1 ||
      size.get<std::uint64_t>() > release_cache::MAX_ARCHIVE_SIZE)
    bad("its size is not between 1 and " + std::to_string(release_cache::MAX_ARCHIVE_SIZE) + " bytes");
  if (!is_lower_hex(field(descriptor, "sha256"), 64)) bad("its sha256 is not 64 lowercase hex digits");
}

// `row` must come from verified_feed, since its members are read unchecked. The order matters: the
// bytes must match the feed's digest and verify before they are parsed at all.
Json verified_descriptor(std::string_view bytes, const Json& row, const platform::PublicKey& key) {
  const std::string& version = row["version"].get_ref<const std::string&>();
  if (platform::sha256_hex(bytes) != row["descriptor_sha256"].get<std::string>())
    throw ValidationError("release descriptor of " + version + " differs from the one the feed lists");
  platform::Signature signature = parse_signature_hex(row["signature"], "release " + version + " is not signed");
  if (!platform::verify(key, release_signed_bytes(bytes), signature))
    throw ValidationError("release descriptor signature of " + version + " does not verify with this key");
  Json descriptor;
  try {
    descriptor = parse_json(bytes);
  } catch (const ValidationError& error) {
    throw ValidationError("release descriptor of " + version + " is invalid: " + error.what());
  }
  check_descriptor_members(descriptor, version, row["archive"].get<std::string>());
  return descriptor;
}

}  // namespace detail

namespace {

namespace pf = kivo::platform;

// Upper bound in bytes on what is read of the state file.
inline constexpr std::uint64_t STATE_LIMIT = 4096;

// Whole seconds, truncated toward zero: 12.9 gives "12".
std::string time_text(double seconds) { return std::to_string(static_cast<long long>(seconds)); }

// Refuses a feed older than the newest one accepted before, or another feed under its sequence;
// returns whether `body` is newer than what the state holds (and so is to be recorded).
bool check_replay(const fs::path& state_file, std::uint64_t sequence, const std::string& digest) {
  // No state means no feed was accepted before, so this one is recorded.
  if (!pf::status_nofollow(state_file).exists) return true;
  Json state;
  try {
    state = parse_json(update_install::read_bytes(state_file, STATE_LIMIT));
    // Any ValidationError from reading or from these checks is rethrown below with the state
    // file's path.
    if (member_int(state, "schema") != 1 || !detail::is_lower_hex(member(state, "feed_sha256"), 64))
      throw ValidationError("unknown content");
    // Called only to check that "sequence" is unsigned; its value is taken on the next line.
    member_uint(state, "sequence");
  } catch (const ValidationError& error) {
    throw ValidationError("release feed state " + pf::path_text(state_file) + " is invalid: " + error.what());
  }
  std::uint64_t seen = state["sequence"].get<std::uint64_t>();
  // With 7 stored: 6 is refused, 7 with the same digest passes without a new record, 7 with
  // another digest is refused, 8 passes and is recorded.
  if (sequence < seen)
    throw ValidationError("release feed is older than one already accepted (sequence " + std::to_string(sequence) +
                          " after " + std::to_string(seen) + "): refused as a replay");
  if (sequence == seen && state["feed_sha256"].get<std::string>() != digest)
    throw ValidationError("release feed differs from the one accepted under the same sequence " +
                          std::to_string(sequence));
  return sequence > seen;
}

}  // namespace

std::optional<OfferedRelease> check_feed(std::string_view feed_location, std::string_view public_key,
                                         std::string_view current_version, const CheckOptions& options) {
  using update_install::detail::compare_versions;
  // The key and running version are checked before any reading, so bad caller input fails without
  // I/O.
  const pf::PublicKey key = pf::parse_public_key(public_key);
  if (!update_install::detail::is_version(current_version))
    throw ValidationError("invalid running version: " + std::string(current_version));
  const FeedReader read = options.read ? options.read : FeedReader(read_feed_file);
  const double now = (options.clock ? options.clock : ClockFn(wall_seconds))();

  const Json body = detail::verified_feed(read(feed_location, FEED_NAME, FEED_LIMIT), key);
  const double expires = body["expires"].get<double>();
  // Written as a negation so a NaN clock also counts as expired; a feed that expires exactly now
  // is refused.
  if (!(now < expires))
    throw ValidationError("release feed expired at " + time_text(expires) + " (now " + time_text(now) +
                          "): the publisher has not renewed it, or it is being held back");
  const std::uint64_t sequence = body["sequence"].get<std::uint64_t>();
  const std::string digest = pf::sha256_hex(detail::feed_signed_bytes(body));
  // The state is written only after the signature, expiry and replay checks pass; an empty
  // state_file turns replay checking off.
  if (!options.state_file.empty() && check_replay(options.state_file, sequence, digest)) {
    Json state = Json::object();
    state["schema"] = 1;
    state["sequence"] = sequence;
    state["feed_sha256"] = digest;
    update_install::write_json(options.state_file, state);
  }

  const Json* newest = nullptr;
  for (const Json& row : body["releases"]) {
    const std::string& version = row["version"].get_ref<const std::string&>();
    // Row order does not matter: with 1.2.0 running, rows 1.1.0, 1.3.0 and 1.2.5 give 1.3.0.
    if (compare_versions(version, current_version) <= 0) continue;  // never a downgrade or a repeat
    if (!newest || compare_versions(version, (*newest)["version"].get<std::string>()) > 0) newest = &row;
  }
  // No row above the running version means nothing is offered; no descriptor is read.
  if (!newest) return std::nullopt;

  const Json& row = *newest;
  OfferedRelease offer;
  offer.version = row["version"].get<std::string>();
  offer.descriptor_name = row["descriptor"].get<std::string>();
  // Only the chosen row's descriptor is read, from the same feed location and with its own size
  // limit.
  offer.descriptor = read(feed_location, offer.descriptor_name, DESCRIPTOR_LIMIT);
  const Json descriptor = detail::verified_descriptor(offer.descriptor, row, key);
  offer.archive_name = row["archive"].get<std::string>();
  // Only the location is built here; the archive itself is not fetched.
  offer.archive = feed_entry_location(feed_location, offer.archive_name);
  // Size and digest come from the verified descriptor, which is what a download is later checked
  // against.
  offer.size = descriptor["size"].get<std::uint64_t>();
  offer.sha256 = descriptor["sha256"].get<std::string>();
  offer.notes = row.contains("notes") ? row["notes"].get<std::string>() : std::string();
  offer.published = row["published"].get<double>();
  offer.feed_sequence = sequence;
  return offer;
}

// Every field goes out under its own name; the descriptor stays the text that was verified, not
// parsed JSON.
Json offered_release_json(const OfferedRelease& release) {
  Json record = Json::object();
  record["version"] = release.version;
  record["archive"] = release.archive;
  record["archive_name"] = release.archive_name;
  record["size"] = release.size;
  record["sha256"] = release.sha256;
  record["descriptor_name"] = release.descriptor_name;
  record["descriptor"] = release.descriptor;
  record["notes"] = release.notes;
  record["published"] = release.published;
  record["feed_sequence"] = release.feed_sequence;
  return record;
}

}  // namespace kivo::release_feed
