/*
 * Exercises the release cache's sidecar records, its ownership marker, pinning, the cache lock and
 * link handling directly through the library. Each test starts from a fresh owned cache holding
 * recorded copy 1.2.3 and one committed transaction of App. Most cases pair a refusal with a check
 * that the files on disk stayed byte for byte the same. registration_cause unwraps the nested
 * reason behind registered_archive's fixed message, so tests can tell one cause from another.
 */
#include <exception>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "platform/fs.h"
#include "tests/release_cache/cache_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rc = kivo::release_cache;

// The message validated gives when a record is well-formed JSON but names another archive or
// owner, another schema, or bad field values.
constexpr const char* kUnavailable = "cache ownership or fingerprint unavailable";

class CacheRecords : public ::testing::Test {
 protected:
  // The copy is recorded before the transaction exists, so every test starts with a copy that has
  // no pin rows.
  void SetUp() override {
    cache = tmp.path() / "cache";
    make_cache(cache);
    copy = make_copy(cache, "1.2.3");
    transaction = make_transaction(tmp.path(), "App");
  }
  // The message of the error nested in registered_archive's user message, or "" for none.
  std::string registration_cause() {
    try {
      rc::registered_archive(copy);
    } catch (const ValidationError& error) {
      // Every registration failure carries this same fixed message; only the nested exception says
      // why.
      EXPECT_STREQ(rc::REGISTRATION_UNCONFIRMED, error.what());
      try {
        std::rethrow_if_nested(error);
      } catch (const std::exception& cause) {
        return cause.what();
      }
      // A ValidationError with nothing nested in it.
      return "(no cause)";
    }
    // registered_archive returned without throwing, whether it answered true or false.
    return "";
  }
  TempDir tmp;
  fs::path cache;
  fs::path copy;
  Transaction transaction;
};

TEST_F(CacheRecords, RecordAndPin_WriteExactRecordsAndKeepRows) {
  // The marker holds exactly the schema, the owner name and the cache's own path as plain_path
  // gives it. Comparing dump_line output of both sides checks key order as well as values.
  Json marker = parse_json(read_file(cache / ".kivo-download-cache.json"));
  EXPECT_EQ(dump_line(marker), dump_line(Json{{"schema", 1},
                                              {"owner", "KivoAssistantDownloader-v1"},
                                              {"directory", platform::path_text(update_install::plain_path(cache))}}));
  Json record = sidecar_of(copy);
  std::string keys;
  for (const auto& [key, value] : record.items()) keys += key + ",";
  // Keys must appear in this written order; items() keeps that order, so a writer that reorders
  // them fails here.
  EXPECT_EQ("schema,owner,filename,version,size,sha256,verified_at,transactions,", keys);
  // The sidecar is one line with no trailing newline.
  EXPECT_EQ(std::string::npos, read_file(rc::sidecar_path(copy)).find('\n'));
  // The lock file is still in the cache after recording.
  EXPECT_TRUE(fs::exists(cache / ".kivo-cache.lock"));
  EXPECT_TRUE(rc::registered_archive(copy));

  // The same unchanged plan pins once; a changed plan adds a second row.
  EXPECT_TRUE(rc::pin_transaction(copy, transaction.plan));
  // Pinning the same plan with the same bytes again is accepted but adds no second row.
  EXPECT_TRUE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_EQ(1u, pin_count(copy));
  Json row = sidecar_of(copy)["transactions"][0];
  EXPECT_EQ(platform::path_text(transaction.plan), row["plan"]);
  EXPECT_EQ(update_install::sha256(transaction.plan), row["sha256"]);
  // A trailing space changes the plan's SHA-256, which makes it a changed plan and so a new row.
  write_file(transaction.plan, read_file(transaction.plan) + " ");
  EXPECT_TRUE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_EQ(2u, pin_count(copy));

  // A refresh keeps the rows and stamps a new time.
  double before = sidecar_of(copy)["verified_at"].get<double>();
  // false refreshes the existing record rather than creating one.
  EXPECT_TRUE(rc::record_verified(copy, descriptor_of(copy), false));
  EXPECT_EQ(2u, pin_count(copy));
  // GE rather than GT, because the new stamp may equal the old one when the clock has not
  // advanced.
  EXPECT_GE(sidecar_of(copy)["verified_at"].get<double>(), before);

  // Nothing is left over from the writes.
  for (const auto& entry : fs::directory_iterator(cache))
    EXPECT_EQ(std::string::npos, platform::path_text(entry.path().filename()).find(".tmp"));
}

TEST_F(CacheRecords, RegisteredArchive_AnswersFromPresenceOfBothRecords) {
  TempDir other;
  // A copy-named file outside any owned cache, with no sidecar.
  fs::path picked = other / "KivoAssistant-1.2.3-pc-beta.zip";
  write_file(picked, "PK by hand");
  EXPECT_FALSE(rc::registered_archive(picked));
  EXPECT_FALSE(rc::pin_transaction(picked, transaction.plan));
  // A refused pin must not create a sidecar.
  EXPECT_FALSE(fs::exists(other / "KivoAssistant-1.2.3-pc-beta.cache.json"));

  // Changed bytes of the same size still register (no hashing) but no longer pin.
  std::string bytes = read_file(copy);
  // Flipping one bit keeps the size, so only hashing could notice the change.
  bytes[100] ^= 1;
  write_file(copy, bytes);
  EXPECT_TRUE(rc::registered_archive(copy));
  // Pinning checks the bytes, so it refuses and adds no row.
  EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_EQ(0u, pin_count(copy));

  // One record without the other.
  fs::rename(cache / ".kivo-download-cache.json", tmp / "marker");
  // With the marker moved out and the sidecar kept, registration fails with the partial-ownership
  // cause.
  EXPECT_EQ("partial cache ownership", registration_cause());
  // Then the reverse: the marker goes back and the sidecar goes.
  fs::rename(tmp / "marker", cache / ".kivo-download-cache.json");
  fs::rename(rc::sidecar_path(copy), tmp / "sidecar");
  EXPECT_EQ("partial cache ownership", registration_cause());
}

// Bad records and bad places: every operation refuses, with the record's own message, and
// nothing changes.
TEST_F(CacheRecords, BadInput_RefusedWithMessageAndNothingChanges) {
  // One pin first, so the good record has a row that a wrongful rewrite would lose.
  EXPECT_TRUE(rc::pin_transaction(copy, transaction.plan));
  const fs::path sidecar = rc::sidecar_path(copy);
  const std::string good = read_file(sidecar);
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string message;
    // True only where validated refuses but registered_archive still answers true, because
    // spotting the fault needs the bytes hashed.
    bool registers = false;  // registered_archive does not hash
  };
  // Each case edits a fresh parse of the good record, and all but the last two expect
  // kUnavailable. "too many rows" uses 65 rows, one more than the 64 the pinning test shows fit.
  // "too large" pads 32768 characters, which alone exceed the byte limit tested below.
  const Case cases[] = {
      {"another archive", [](Json& r) { r["filename"] = "KivoAssistant-1.2.4-pc-beta.zip"; }, kUnavailable},
      {"digest mismatch", [](Json& r) { r["sha256"] = std::string(64, 'a'); }, kUnavailable, true},
      {"uppercase digest", [](Json& r) { r["sha256"] = std::string(64, 'A'); }, kUnavailable},
      {"size true", [](Json& r) { r["size"] = true; }, kUnavailable},
      {"size zero", [](Json& r) { r["size"] = 0; }, kUnavailable},
      {"size above bound", [](Json& r) { r["size"] = 367001601; }, kUnavailable},
      {"leading zero version", [](Json& r) { r["version"] = "01.2.3"; }, kUnavailable},
      {"other owner", [](Json& r) { r["owner"] = "Someone"; }, kUnavailable},
      {"schema 2", [](Json& r) { r["schema"] = 2; }, kUnavailable},
      {"too many rows", [](Json& r) { r["transactions"] = Json::array(); for (int i = 0; i < 65; ++i) r["transactions"].push_back(i); }, kUnavailable},
      {"too large", [](Json& r) { r["pad"] = std::string(32768, 'x'); }, "cache record too large"},
      {"not an object", [](Json& r) { r = Json::array(); }, "cache record invalid"},
  };
  // Every case starts again from the good text, so edits never build on one another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = parse_json(good);
    c.edit(record);
    write_file(sidecar, dump_line(record));
    const std::string before = read_file(sidecar);
    // The record is checked directly with validated on what read returns, which yields the
    // record's own message.
    std::string message = validation_message([&] { rc::detail::validated(copy, rc::detail::read(sidecar), true); });
    EXPECT_EQ(c.message, message);
    if (c.registers)
      EXPECT_TRUE(rc::registered_archive(copy));
    else
      EXPECT_THROW(rc::registered_archive(copy), ValidationError);
    EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
    EXPECT_FALSE(rc::record_verified(copy, descriptor_of(copy), false));
    // Whatever refused, the sidecar bytes are unchanged.
    EXPECT_EQ(before, read_file(sidecar));
  }
  write_file(sidecar, good);

  // A record one byte over the limit is refused before parsing; at the limit it is read.
  write_file(sidecar, "{\"a\":\"" + std::string(32768 - 8, 'x') + "\"}");
  EXPECT_EQ(32768u, fs::file_size(sidecar));
  EXPECT_NO_THROW(rc::detail::read(sidecar));
  // One more x gives 32769 bytes, and read refuses it before parsing.
  write_file(sidecar, "{\"a\":\"" + std::string(32768 - 7, 'x') + "\"}");
  EXPECT_EQ("cache record too large", validation_message([&] { rc::detail::read(sidecar); }));
  write_file(sidecar, good);
}

TEST_F(CacheRecords, OwnerMarker_OfAnotherPlaceOrShapeIsNotOwned) {
  // Three markers, each wrong in one way: an extra key, another directory, another owner.
  const fs::path marker = cache / ".kivo-download-cache.json";
  const std::string good = read_file(marker);
  Json with_extra = parse_json(good);
  with_extra["extra"] = 1;
  Json elsewhere = parse_json(good);
  elsewhere["directory"] = platform::path_text(tmp.path() / "other");
  Json other_product = parse_json(good);
  other_product["owner"] = "AnotherDownloader-v1";
  for (const Json& bad : {with_extra, elsewhere, other_product}) {
    write_file(marker, dump_line(bad));
    // Even with true as the second argument, a present but wrong marker is refused, not replaced.
    EXPECT_EQ("cache directory ownership mismatch", validation_message([&] { rc::detail::owned(cache, true); }));
    EXPECT_THROW(rc::registered_archive(copy), ValidationError);
    EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
    EXPECT_FALSE(rc::record_verified(copy, descriptor_of(copy), true));
    EXPECT_EQ(dump_line(bad), read_file(marker));  // never rewritten
  }
  // With no marker at all, the message becomes ownership unavailable.
  fs::remove(marker);
  EXPECT_EQ("cache directory ownership unavailable", validation_message([&] { rc::detail::owned(cache); }));
}

TEST_F(CacheRecords, RecordVerified_RefusesWithoutChanges) {
  // newly_created must be a JSON boolean: nothing is locked or written otherwise.
  TempDir fresh;
  fs::path archive = fresh / "KivoAssistant-2.0.0-pc-beta.zip";
  write_file(archive, "PK new download");
  // The integer 1 and the string "true" are not JSON booleans, and neither is accepted.
  EXPECT_FALSE(rc::record_verified(archive, descriptor_of(archive), 1));
  EXPECT_FALSE(rc::record_verified(archive, descriptor_of(archive), "true"));
  // The call refuses before taking the lock, so no lock file appears.
  EXPECT_FALSE(fs::exists(fresh / ".kivo-cache.lock"));
  // false asks for a refresh, and there is no record to refresh, so no marker or sidecar is made.
  EXPECT_FALSE(rc::record_verified(archive, descriptor_of(archive), false));  // no record to refresh
  EXPECT_FALSE(fs::exists(fresh / ".kivo-download-cache.json"));
  EXPECT_FALSE(fs::exists(fresh / "KivoAssistant-2.0.0-pc-beta.cache.json"));

  // A descriptor naming another file, or a name that is not a download copy's.
  Json other = descriptor_of(archive);
  other["filename"] = "KivoAssistant-2.0.1-pc-beta.zip";
  // A descriptor whose filename is not the archive's own is refused.
  EXPECT_FALSE(rc::record_verified(archive, other, true));
  fs::path odd = fresh / "release.zip";
  write_file(odd, "PK");
  // release.zip is not a download copy's name, so it is refused whatever the descriptor says.
  EXPECT_FALSE(rc::record_verified(odd, descriptor_of(archive), true));

  // A refresh of a copy whose bytes changed fails and keeps the old record and its rows.
  EXPECT_TRUE(rc::pin_transaction(copy, transaction.plan));
  const std::string before = read_file(rc::sidecar_path(copy));
  write_file(copy, read_file(copy) + "x");
  // The appended byte changes size and digest, so the refresh refuses and the old record with its
  // pin row stays.
  EXPECT_FALSE(rc::record_verified(copy, descriptor_of(copy), false));
  EXPECT_EQ(before, read_file(rc::sidecar_path(copy)));
}

TEST_F(CacheRecords, Pinning_LimitsAndPlanPlaces) {
  // A plan in a work directory named after another id.
  Transaction moved = make_transaction(tmp.path(), "App");
  // Named like a work directory, but with an id of 32 zeros rather than the copied plan's own id.
  fs::path wrong = tmp.path() / (".kivo-update-" + std::string(32, '0'));
  fs::create_directories(wrong);
  fs::copy_file(moved.plan, wrong / "plan.json");
  EXPECT_FALSE(rc::pin_transaction(copy, wrong / "plan.json"));
  // A plan under another file name.
  fs::copy_file(moved.plan, moved.work / "other.json");
  // The right work directory, but the plan file is not named plan.json.
  EXPECT_FALSE(rc::pin_transaction(copy, moved.work / "other.json"));
  EXPECT_EQ(0u, pin_count(copy));

  // 64 distinct rows fit, a 65th does not and leaves the record as it was.
  for (int i = 0; i < 64; ++i) {
    // Each appended space gives a new SHA-256 and so a new row.
    write_file(transaction.plan, read_file(transaction.plan) + " ");
    ASSERT_TRUE(rc::pin_transaction(copy, transaction.plan)) << i;
  }
  const std::string full = read_file(rc::sidecar_path(copy));
  write_file(transaction.plan, read_file(transaction.plan) + " ");
  // A 65th row is over the limit, and the whole record is kept as it was.
  EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_EQ(full, read_file(rc::sidecar_path(copy)));
}

TEST_F(CacheRecords, Lock_IsNotReentrantAndBusyFailsAtOnce) {
  // This object holds the lock for the rest of the test.
  rc::detail::Locked held(cache);
  // A second lock from the same process fails at once with OsError rather than waiting.
  EXPECT_THROW(rc::detail::Locked again(cache), OsError);
  // Operations that need the lock answer false while it is held, and add nothing.
  EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_FALSE(rc::record_verified(copy, descriptor_of(copy), false));
  EXPECT_EQ(0u, pin_count(copy));
}

TEST_F(CacheRecords, Links_InPlaceOfCacheOrCopyAreRefused) {
  // Skipped where symbolic links cannot be made.
  if (!can_create_symlinks(tmp.path())) GTEST_SKIP() << "symbolic links cannot be made here";
  fs::path linked_cache = tmp.path() / "linked-cache";
  // The cache reached through a directory link: the copy's path then passes through a link and is
  // refused.
  fs::create_directory_symlink(cache, linked_cache);
  fs::path via_link = linked_cache / copy.filename();
  EXPECT_THROW(rc::registered_archive(via_link), ValidationError);
  EXPECT_FALSE(rc::pin_transaction(via_link, transaction.plan));
  EXPECT_FALSE(rc::record_verified(via_link, descriptor_of(copy), false));

  // The descriptor is taken while the copy is still a plain file in its own place.
  const Json descriptor = descriptor_of(copy);
  fs::path real = tmp.path() / "elsewhere.zip";
  fs::rename(copy, real);
  // The copy's name is now a link to a file outside the cache.
  fs::create_symlink(real, copy);
  EXPECT_THROW(rc::registered_archive(copy), ValidationError);
  EXPECT_FALSE(rc::pin_transaction(copy, transaction.plan));
  EXPECT_FALSE(rc::record_verified(copy, descriptor, false));
  // None of the refusals added a row to the sidecar, which is still in the cache under the copy's
  // name.
  EXPECT_EQ(0u, pin_count(copy));
}

}  // namespace
}  // namespace kivo::testing
