/*
 * Reads, writes and checks the cache's JSON records. read and write are the file paths through
 * which the cache functions here and in download_cache.cpp load and store records. owned compares
 * a directory's marker with its expected three members. Locked holds the cache lock while callers
 * change records. validated tests a sidecar record against its archive, cheapest checks first and
 * hashing last.
 */
#include "core/release_cache/cache_records.h"

#include <cerrno>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/release_cache/hash_budget.h"
#include "platform/fs.h"

namespace kivo::release_cache {

namespace pf = kivo::platform;
using update_install::plain_path;

const std::regex NAME{std::string(NAME_PATTERN)};

// The whole name must match: "KivoAssistant-1.2.3-pc-beta.zip" gives "1.2.3", while a four-digit
// part or other letter case fails.
std::optional<std::string> copy_version(std::string_view name) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_match(name.begin(), name.end(), match, NAME)) return std::nullopt;
  return match[1].str();
}

// "KivoAssistant-1.2.3-pc-beta.zip" becomes "KivoAssistant-1.2.3-pc-beta.cache.json"; a name
// without ".zip" is kept whole and gets ".cache.json" appended.
fs::path sidecar_path(const fs::path& archive) {
  std::string name = pf::path_text(archive.filename());
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".zip") == 0) name.resize(name.size() - 4);
  return archive.parent_path() / pf::path_from_text(name + ".cache.json");
}

namespace detail {

namespace {

constexpr const char* kUnavailable = "cache ownership or fingerprint unavailable";

Json marker_for(const fs::path& directory) {
  return Json{{"schema", 1}, {"owner", OWNER}, {"directory", pf::path_text(directory)}};
}

bool is_int_one(const Json& value) { return is_integer(value) && value == 1; }

// The exact three-member marker; member order does not matter, member values and count do.
bool is_marker(const Json& value, const Json& expected) {
  if (!value.is_object() || value.size() != 3) return false;
  for (const auto& [key, wanted] : expected.items()) {
    if (!value.contains(key)) return false;
    const Json& got = value[key];
    // schema must pass is_integer and equal 1, so a boolean fails; the other members are compared
    // by plain JSON equality.
    if (key == "schema" ? !is_int_one(got) : got != wanted) return false;
  }
  return true;
}

bool is_lower_hex64(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

[[noreturn]] void unavailable() { throw ValidationError(kUnavailable); }

}  // namespace

Json read(const fs::path& path, std::uint64_t limit) {
  fs::path safe = plain_path(path);
  std::optional<std::string> bytes = update_install::read_record(safe, limit);
  // read_record yields nothing when the file exceeds `limit`, which becomes the too-large refusal.
  if (!bytes) throw ValidationError("cache record too large");
  Json value = parse_json(*bytes);
  if (!value.is_object()) throw ValidationError("cache record invalid");
  return value;
}

void write(const fs::path& path, const Json& record) {
  fs::path target = plain_path(path);
  // The temporary file sits next to the target for the replace. Its random name and exclusive
  // creation keep concurrent writers off each other's file.
  fs::path temp = plain_path(target.parent_path() /
                             pf::path_from_text(pf::path_text(target.filename()) + "." + uuid4_hex() + ".tmp"));
  std::string text = dump_line(record);
  try {
    pf::File file = pf::File::open(temp, pf::File::Mode::kCreateExclusive);
    file.write_all(text.data(), text.size());
    file.sync();
    file.close();
    update_install::replace_past_readers(temp, target, true);
  } catch (...) {
    try {
      if (pf::status_nofollow(temp).exists) pf::remove_file(temp);
    } catch (const std::exception&) {
      // The write's own error matters more; a stray temporary file matches no cache name.
    }
    throw;
  }
}

void owned(const fs::path& directory, bool create) {
  fs::path safe = plain_path(directory);
  fs::path marker = plain_path(safe / pf::path_from_text(std::string(MARKER_NAME)));
  Json expected = marker_for(safe);
  // The marker is written only when missing and `create` is set, then read back and compared
  // either way. Its directory member must be this directory's safe path, so a marker copied from
  // elsewhere is a mismatch.
  if (!pf::status_nofollow(marker).exists) {
    if (!create) throw ValidationError("cache directory ownership unavailable");
    write(marker, expected);
  }
  if (!is_marker(read(marker, MARKER_LIMIT), expected)) throw ValidationError("cache directory ownership mismatch");
}

// directory_ is normalised before the lock path is built, so directory() gives callers the same
// safe path the lock covers.
Locked::Locked(const fs::path& directory) : directory_(plain_path(directory)) {
  fs::path lock = plain_path(directory_ / pf::path_from_text(std::string(LOCK_NAME)));
  // The main application's downloader locks the same file with flock, which on POSIX does not
  // see a byte lock.
  lock_ = platform::ByteLock::acquire(lock, platform::ByteLock::Style::kWholeFile);
}

fs::path validated(const fs::path& archive, const Json& record, bool verify, HashBudget* budget) {
  fs::path safe = plain_path(archive);
  const std::string name = pf::path_text(safe.filename());
  // 1-5: the name and the record's identity members.
  std::optional<std::string> version = copy_version(name);
  if (!version || !record.is_object()) unavailable();
  auto text_is = [&](const char* key, std::string_view wanted) {
    return record.contains(key) && record[key].is_string() && record[key].get_ref<const std::string&>() == wanted;
  };
  if (!record.contains("schema") || !is_int_one(record["schema"])) unavailable();
  if (!text_is("owner", OWNER) || !text_is("filename", name) || !text_is("version", *version)) unavailable();
  // 6: size, an integer and never a boolean.
  if (!record.contains("size") || !is_integer(record["size"])) unavailable();
  const Json& size_value = record["size"];
  // A signed size must lie from 1 to MAX_ARCHIVE_SIZE. An unsigned one only needs the upper bound
  // here; an unsigned 0 is caught by the zero test below.
  if (size_value.is_number_unsigned() ? size_value.get<std::uint64_t>() > MAX_ARCHIVE_SIZE
                                      : (size_value.get<std::int64_t>() <= 0 ||
                                         size_value.get<std::int64_t>() > static_cast<std::int64_t>(MAX_ARCHIVE_SIZE)))
    unavailable();
  const std::uint64_t size = size_value.is_number_unsigned() ? size_value.get<std::uint64_t>()
                                                             : static_cast<std::uint64_t>(size_value.get<std::int64_t>());
  if (size == 0) unavailable();
  // 7: the digest; absent counts as empty, another type is a malformed record.
  std::string digest;
  if (record.contains("sha256")) digest = member_string(record, "sha256");
  // An absent digest is the empty string, which fails the 64-character test like any malformed
  // one.
  if (!is_lower_hex64(digest)) unavailable();
  // 8-9: the pin rows, only their container.
  if (!record.contains("transactions") || !record["transactions"].is_array()) unavailable();
  if (record["transactions"].size() > MAX_PINS) unavailable();
  // 10: the size on disk, read only now.
  pf::FileStatus status = pf::status_nofollow(safe);
  // A missing copy raises an OsError carrying ENOENT instead of the ownership refusal, keeping it
  // apart from a record that does not match.
  if (!status.exists) throw OsError("download copy missing: " + pf::path_text(safe) + ": [Errno 2] No such file or directory", std::nullopt, ENOENT);
  if (!status.is_regular || status.size != size) unavailable();
  // 11: the digest, last and only when asked.
  if (verify && (budget ? budget->hash(safe) : update_install::sha256(safe)) != digest) unavailable();
  return safe;
}

}  // namespace detail

}  // namespace kivo::release_cache
