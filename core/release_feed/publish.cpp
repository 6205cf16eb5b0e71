/*
 * Adds a release to a feed folder and signs the feed again. publish_release checks that the key
 * pair matches and parses the descriptor. It checks the descriptor against the archive's size and
 * SHA-256, verifies any existing feed with the key's public half, and refuses a version the feed
 * already lists. It then copies the archive and the descriptor in, appends a signed row and lets
 * next_body build the body with the next sequence and a new expiry. write_feed replaces the feed
 * file last. renew_feed keeps the existing rows and only renews the sequence and the times. Every
 * file goes in through put_file, so a reader sees either the old bytes or the new ones.
 */
#include "core/release_feed/publish.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/feed_format.h"
#include "core/update_install/prepare.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::release_feed {

namespace {

namespace pf = kivo::platform;
using update_install::detail::compare_versions;

// A key file whose secret does not belong to its public half would sign feeds that no client
// accepts; one signature made and checked here finds that before anything is published.
void check_key(const pf::PrivateKey& key) {
  // The probe text carries no meaning; only the sign-then-verify round trip over the same bytes
  // matters.
  static constexpr std::string_view kProbe = "kivo key check";
  if (!pf::verify(key.public_key, kProbe, pf::sign(key, kProbe)))
    throw ValidationError("the private key does not match the public key it carries");
}

// Puts `name` into `dir` through a temporary file that is forced to the disk and then renamed
// over the target, so that the feed never names a file whose bytes are not all there.
template <typename Fill>
void put_file(const fs::path& dir, const std::string& name, Fill fill) {
  const fs::path target = dir / pf::path_from_text(name);
  // The random hex part keeps two temporaries made for the same name apart.
  const fs::path temporary = dir / pf::path_from_text("." + name + "." + uuid4_hex() + ".tmp");
  try {
    fill(temporary);
    // The data is forced to the disk before the rename, so the target name never points at bytes
    // that a crash could leave incomplete.
    pf::sync_file(temporary);
    pf::replace_durably(temporary, target);
  } catch (...) {
    // On any failure the temporary is removed if it exists. A failure to remove it is swallowed,
    // so the caller still sees the original exception, rethrown below.
    if (pf::status_nofollow(temporary).exists) {
      try {
        pf::remove_file(temporary);
      } catch (const std::exception&) {
      }
    }
    throw;
  }
}

void put_bytes(const fs::path& dir, const std::string& name, const std::string& bytes) {
  put_file(dir, name, [&](const fs::path& temporary) {
    // Exclusive creation fails rather than writing into a file that already exists under the
    // temporary name.
    pf::File file = pf::File::open(temporary, pf::File::Mode::kCreateExclusive);
    file.write_all(bytes.data(), bytes.size());
    file.close();
  });
}

Json existing_feed(const fs::path& feed_dir, const pf::PublicKey& key) {
  const fs::path feed = feed_dir / pf::path_from_text(std::string(FEED_NAME));
  // With no feed file yet, the result is null, which next_body and publish_release treat as the
  // first publication.
  if (!pf::status_nofollow(feed).exists) return nullptr;
  std::optional<std::string> bytes = update_install::read_record(feed, FEED_LIMIT);
  // read_record gives nullopt for a file larger than FEED_LIMIT, the same bound a client reads
  // with.
  if (!bytes) throw ValidationError("the feed " + pf::path_text(feed) + " is larger than a feed may be");
  try {
    // Verifying with the publisher's own public key means that a feed which is tampered with, or
    // signed by another key, is refused rather than extended.
    return detail::verified_feed(*bytes, key);
  } catch (const ValidationError& error) {
    throw ValidationError("the existing feed " + pf::path_text(feed) + " cannot be extended: " + error.what());
  }
}

Json next_body(const Json& old, Json releases, const PublishOptions& options) {
  // The negated comparison also rejects NaN, because every comparison with NaN is false; isfinite
  // rejects infinity.
  if (!(options.validity_seconds > 0) || !std::isfinite(options.validity_seconds))
    throw ValidationError("a feed's validity must be a positive number of seconds");
  // Newest first, so that a person reading the feed sees the current release at the top.
  std::vector<Json> rows(releases.begin(), releases.end());
  // A comparator of "compare > 0" orders rows by descending version, and stable_sort keeps rows
  // that compare equal in their prior order.
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return compare_versions(a["version"].get<std::string>(), b["version"].get<std::string>()) > 0;
  });
  // The clock is read once, so `expires` is exactly `published` plus the validity: a now of 1000
  // with the default 1209600 seconds gives an expiry of 1210600. An empty clock falls back to
  // wall_seconds.
  const double now = (options.clock ? options.clock : ClockFn(wall_seconds))();
  Json body = Json::object();
  body["schema"] = 1;
  // The first feed gets sequence 1. Otherwise the old sequence is increased by one (old 7 gives
  // 8), which is what lets a client refuse a replayed older feed.
  body["sequence"] = old.is_null() ? std::uint64_t{1} : old["sequence"].get<std::uint64_t>() + 1;
  body["published"] = now;
  body["expires"] = now + options.validity_seconds;
  body["releases"] = Json::array();
  for (Json& row : rows) body["releases"].push_back(std::move(row));
  return body;
}

void write_feed(const fs::path& feed_dir, const Json& body, const pf::PrivateKey& key) {
  // The point at which the release becomes visible: every file it names is already in place.
  put_bytes(feed_dir, std::string(FEED_NAME), signed_feed_file(body, key));
  // Syncing the folder makes the rename itself durable, not only the file's bytes.
  pf::sync_directory(feed_dir);
}

}  // namespace

std::string signed_feed_file(const Json& body, const pf::PrivateKey& key) {
  Json file = Json::object();
  file["feed"] = body;
  // The signature covers feed_signed_bytes(body), the prefix plus canonical JSON, so a client
  // recomputes the same bytes from the parsed "feed" object however the line is laid out.
  file["signature"] = detail::signature_hex(pf::sign(key, detail::feed_signed_bytes(body)));
  return dump_line(file) + "\n";
}

Json publish_release(const fs::path& feed_dir, const fs::path& archive, const fs::path& descriptor_path,
                     const pf::PrivateKey& key, const PublishOptions& options) {
  check_key(key);
  // The descriptor is read within DESCRIPTOR_LIMIT, the bound a client uses, so a client can
  // always read any descriptor published here.
  const std::string descriptor_bytes = update_install::read_bytes(descriptor_path, DESCRIPTOR_LIMIT);
  Json descriptor;
  try {
    descriptor = parse_json(descriptor_bytes);
  } catch (const ValidationError& error) {
    throw ValidationError("the release descriptor is not JSON: " + std::string(error.what()));
  }
  const Json& version_value = field(descriptor, "version");
  const Json& filename_value = field(descriptor, "filename");
  if (!version_value.is_string() || !update_install::detail::is_version(version_value.get<std::string>()))
    throw ValidationError("the release descriptor has no valid version");
  const std::string version = version_value.get<std::string>();
  // copy_version takes the version out of the file name, and it must equal the descriptor's
  // version: version "2.3.1" requires "KivoAssistant-2.3.1-pc-beta.zip".
  if (!filename_value.is_string() || release_cache::copy_version(filename_value.get<std::string>()) != version)
    throw ValidationError("the release descriptor's file name is not \"KivoAssistant-" + version + "-pc-beta.zip\"");
  const std::string archive_name = filename_value.get<std::string>();
  // These member checks run before "size" and "sha256" are read as an integer and a string on the
  // next line.
  detail::check_descriptor_members(descriptor, version, archive_name);
  // The archive on disk must match the descriptor's size and digest; the size is compared first.
  if (pf::status_nofollow(archive).size != descriptor["size"].get<std::uint64_t>() ||
      update_install::sha256(archive) != descriptor["sha256"].get<std::string>())
    throw ValidationError("the release descriptor does not describe this archive (its size or SHA-256 differs)");

  if (!pf::status_nofollow(feed_dir).exists) pf::create_directory(feed_dir);
  const Json old = existing_feed(feed_dir, key.public_key);
  Json releases = old.is_null() ? Json::array() : old["releases"];
  // A duplicate version is refused before any file is copied into the folder.
  for (const Json& row : releases)
    if (row["version"] == version) throw ValidationError("release " + version + " is already in the feed");

  const std::string descriptor_name = detail::descriptor_name_for(archive_name);
  // The descriptor is written from exactly the bytes that were read, because the row's digest and
  // signature cover those exact bytes.
  put_file(feed_dir, archive_name, [&](const fs::path& temporary) { pf::copy_file_keep_times(archive, temporary); });
  put_bytes(feed_dir, descriptor_name, descriptor_bytes);

  Json row = Json::object();
  row["version"] = version;
  row["archive"] = archive_name;
  row["descriptor"] = descriptor_name;
  row["descriptor_sha256"] = pf::sha256_hex(descriptor_bytes);
  row["signature"] = detail::signature_hex(pf::sign(key, detail::release_signed_bytes(descriptor_bytes)));
  // The row's time is a separate clock reading from the feed body's own `published`.
  row["published"] = (options.clock ? options.clock : ClockFn(wall_seconds))();
  // An empty notes text leaves the "notes" key out of the row entirely.
  if (!options.notes.empty()) row["notes"] = options.notes;
  releases.push_back(std::move(row));

  Json body = next_body(old, std::move(releases), options);
  // The archive and the descriptor are already in place, so the new feed never names a file that
  // is not there yet.
  write_feed(feed_dir, body, key);
  return body;
}

Json renew_feed(const fs::path& feed_dir, const pf::PrivateKey& key, const PublishOptions& options) {
  check_key(key);
  const Json old = existing_feed(feed_dir, key.public_key);
  if (old.is_null()) throw ValidationError("no feed to renew in " + pf::path_text(feed_dir));
  // The old rows go through next_body again, which sorts them again; only sequence, published and
  // expires change.
  Json body = next_body(old, old["releases"], options);
  write_feed(feed_dir, body, key);
  return body;
}

}  // namespace kivo::release_feed
