// The release feed: what publishing writes and what the check accepts, offers and refuses.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "core/release_cache/cache_records.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/feed_format.h"
#include "core/release_feed/feed_source.h"
#include "core/release_feed/publish.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace pf = kivo::platform;
namespace rf = kivo::release_feed;

// A fixed start time in seconds, so publish times and expiry are the same on every run.
constexpr double kStart = 1.8e9;

// Generated on first call and reused by every test in the process; other_key below is a second,
// independent key.
const pf::PrivateKey& publisher_key() {
  static const pf::PrivateKey key = pf::generate_private_key();
  return key;
}
const pf::PrivateKey& other_key() {
  static const pf::PrivateKey key = pf::generate_private_key();
  return key;
}

std::string archive_name(const std::string& version) { return "KivoAssistant-" + version + "-pc-beta.zip"; }
std::string descriptor_name(const std::string& version) { return "KivoAssistant-" + version + "-pc-beta.json"; }

// A feed folder and the releases handed to the publisher, with a clock the test moves.
struct Feed {
  TempDir tmp;
  fs::path dir = tmp / "feed";
  // Where the check keeps what it last accepted; outside the feed folder, so tampering with the
  // feed never touches it.
  fs::path state = tmp / "feed-state.json";
  // Both publish and check read this clock, so a test moves time by changing now.
  double now = kStart;

  fs::path file() const { return dir / std::string(rf::FEED_NAME); }

  // Publishes an archive of a few bytes with its descriptor, as kivo pack-release would hand it.
  void publish(const std::string& version, const std::string& notes = "", const pf::PrivateKey& key = publisher_key()) {
    // Each version gets its own source folder, so archives and descriptors of different versions
    // do not overwrite one another.
    const fs::path source = tmp / ("source-" + version);
    fs::create_directories(source);
    // Bytes derive from the version, e.g. "archive of 2.0.0" is 16 bytes.
    const std::string bytes = "archive of " + version;
    write_file(source / archive_name(version), bytes);
    Json descriptor = Json::object();
    descriptor["version"] = version;
    descriptor["size"] = bytes.size();
    descriptor["sha256"] = pf::sha256_hex(bytes);
    descriptor["filename"] = archive_name(version);
    write_file(source / "descriptor.json", dump_indented(descriptor) + "\n");
    rf::PublishOptions options;
    options.notes = notes;
    options.clock = [this] { return now; };
    rf::publish_release(dir, source / archive_name(version), source / "descriptor.json", key, options);
  }

  std::optional<rf::OfferedRelease> check(const std::string& version, const pf::PublicKey& key = publisher_key().public_key) {
    rf::CheckOptions options;
    options.state_file = state;
    options.clock = [this] { return now; };
    // Checks the feed folder with version as the running one, using the persisted state and the
    // test clock.
    return rf::check_feed(pf::path_text(dir), pf::public_key_text(key), version, options);
  }

  // The body part of the feed file, without its signature.
  Json body() const { return parse_json(read_file(file()))["feed"]; }
  // Writes `body` as the feed, signed with `key`.
  void sign(const Json& new_body, const pf::PrivateKey& key = publisher_key()) {
    // Lets a test write an altered body that still carries a valid signature, to reach the checks
    // beyond the signature.
    write_file(file(), rf::signed_feed_file(new_body, key));
  }
};

// The check's refusal, whatever the kind; "(accepted)" when it offers or declines normally.
std::string refusal(const std::function<void()>& action) {
  // Any exception counts, whatever its type; its message is returned for matching.
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(accepted)";
}

TEST(ReleaseFeed, OffersTheNewestNewerReleaseAndNeverAnOlderOne) {
  Feed feed;
  // Published out of order, so the offer cannot depend on which release came last.
  feed.publish("2.0.0");
  feed.publish("2.10.0", "the tenth");
  feed.publish("2.9.0");
  struct Case {
    const char* running;
    const char* offered;  // nullptr: no update
  };
  // Versions compare as numbers: 2.10.0 is newer than 2.9.0.
  for (const Case& c : {Case{"1.0.0", "2.10.0"}, Case{"2.9.5", "2.10.0"}, Case{"2.10.0", nullptr},
                        Case{"2.010.0", nullptr}, Case{"3.0.0", nullptr}}) {
    SCOPED_TRACE(c.running);
    std::optional<rf::OfferedRelease> offer = feed.check(c.running);
    // An offer must exist exactly when one is expected.
    ASSERT_EQ(c.offered != nullptr, offer.has_value());
    if (c.offered) {
      EXPECT_EQ(c.offered, offer->version);
    }
  }
}

TEST(ReleaseFeed, OfferCarriesTheSignedDescriptorAndTheArchiveItDescribes) {
  Feed feed;
  // Published five seconds after kStart, the time offer->published must carry.
  feed.now = kStart + 5;
  feed.publish("2.0.0", "修复了下载");
  std::optional<rf::OfferedRelease> offer = feed.check("1.9.9");
  ASSERT_TRUE(offer);
  EXPECT_EQ(read_file(feed.dir / descriptor_name("2.0.0")), offer->descriptor);
  EXPECT_EQ(descriptor_name("2.0.0"), offer->descriptor_name);
  EXPECT_EQ(archive_name("2.0.0"), offer->archive_name);
  EXPECT_EQ(pf::path_text(feed.dir / archive_name("2.0.0")), offer->archive);
  const std::string archive = read_file(feed.dir / archive_name("2.0.0"));
  EXPECT_EQ(archive.size(), offer->size);
  EXPECT_EQ(pf::sha256_hex(archive), offer->sha256);
  EXPECT_EQ("修复了下载", offer->notes);
  EXPECT_EQ(kStart + 5, offer->published);
  // The first publish into an empty feed gives sequence 1.
  EXPECT_EQ(1u, offer->feed_sequence);

  // The feed does not vouch for the archive's bytes: a changed archive is still offered with the
  // signed size and digest, by which the download refuses it.
  write_file(feed.dir / archive_name("2.0.0"), "archive of 2.0.1");
  offer = feed.check("1.9.9");
  ASSERT_TRUE(offer);
  // The offered digest is the signed one, not that of the bytes now in the folder.
  EXPECT_EQ(pf::sha256_hex(archive), offer->sha256);
  EXPECT_NE(pf::sha256_hex(read_file(feed.dir / archive_name("2.0.0"))), offer->sha256);
}

TEST(ReleaseFeed, RefusesATamperedExpiredOrReplayedFeed) {
  struct Case {
    const char* name;
    std::function<void(Feed&, const std::string& first_feed)> tamper;
    const char* refusal;
    bool feed_accepted = false;  // the feed itself passes, and its newer sequence is recorded
  };
  // Replaces the first occurrence of from in the raw feed file, failing the case if it is absent.
  auto edit_feed = [](Feed& feed, const std::string& from, const std::string& to) {
    std::string bytes = read_file(feed.file());
    ASSERT_NE(std::string::npos, bytes.find(from)) << from;
    bytes.replace(bytes.find(from), from.size(), to);
    write_file(feed.file(), bytes);
  };
  const Case cases[] = {
      {"a byte of the feed changed",
       [&](Feed& feed, const std::string&) { edit_feed(feed, "\"notes\": \"third\"", "\"notes\": \"thirD\""); },
       "release feed signature does not verify"},
      {"the feed's signature changed",
       [](Feed& feed, const std::string&) {
         Json file = parse_json(read_file(feed.file()));
         std::string signature = file["signature"].get<std::string>();
         // Changes one character of the signature, picking whichever digit differs from the
         // current one.
         signature[10] = signature[10] == '0' ? '1' : '0';
         file["signature"] = signature;
         write_file(feed.file(), dump_line(file));
       },
       "release feed signature does not verify"},
      {"no signature",
       [](Feed& feed, const std::string&) {
         // A file carrying the body but no signature field counts as malformed rather than
         // unverified.
         Json file = Json::object();
         file["feed"] = feed.body();
         write_file(feed.file(), dump_line(file));
       },
       "release feed is malformed"},
      {"signed by another key", [](Feed& feed, const std::string&) { feed.sign(feed.body(), other_key()); },
       "release feed signature does not verify"},
      {"expired", [](Feed& feed, const std::string&) { feed.now += rf::DEFAULT_VALIDITY_SECONDS; },
       "release feed expired"},
      {"an older feed replayed", [](Feed& feed, const std::string& first) { write_file(feed.file(), first); },
       "refused as a replay"},
      {"another feed under the same sequence",
       [](Feed& feed, const std::string&) {
         Json body = feed.body();
         body["releases"][0]["notes"] = "other";
         // Re-signed with the key but under the same sequence as the accepted feed.
         feed.sign(body);
       },
       "differs from the one accepted under the same sequence"},
      {"a release row naming a file outside the feed",
       [](Feed& feed, const std::string&) {
         Json body = feed.body();
         // Sequence 3 gets past the replay check, so the archive name leaving the feed folder is
         // what refuses it.
         body["sequence"] = 3;
         body["releases"][0]["archive"] = "../" + archive_name("3.0.0");
         feed.sign(body);
       },
       "release feed is malformed"},
      {"truncated",
       [](Feed& feed, const std::string&) {
         const std::string bytes = read_file(feed.file());
         // Half the file no longer parses.
         write_file(feed.file(), bytes.substr(0, bytes.size() / 2));
       },
       "release feed is malformed"},
      {"oversized", [](Feed& feed, const std::string&) { write_file(feed.file(), std::string(rf::FEED_LIMIT + 1, ' ')); },
       "feed file too large"},
      {"the descriptor changed",
       [](Feed& feed, const std::string&) {
         // A trailing space changes the descriptor's digest from the one the feed lists.
         write_file(feed.dir / descriptor_name("3.0.0"), read_file(feed.dir / descriptor_name("3.0.0")) + " ");
       },
       "differs from the one the feed lists"},
      {"the descriptor replaced and listed by digest, under another release's signature",
       [](Feed& feed, const std::string&) {
         // What a holder of an old signature, but not of the key, could try: the row's digest fits
         // the new descriptor, the feed is (here) validly signed, the release signature is not its.
         const std::string forged = read_file(feed.dir / descriptor_name("2.0.0"));
         std::string text = forged;
         // Relabels the 2.0.0 descriptor as 3.0.0 at its first five-character match.
         text.replace(text.find("2.0.0"), 5, "3.0.0");
         write_file(feed.dir / descriptor_name("3.0.0"), text);
         Json body = feed.body();
         body["sequence"] = 3;
         body["releases"][0]["descriptor_sha256"] = pf::sha256_hex(text);
         // Borrows row 1's release signature, which was not made over this text; feed_accepted is
         // set because the re-signed sequence-3 feed itself passes and moves the state.
         body["releases"][0]["signature"] = body["releases"][1]["signature"];
         feed.sign(body);
       },
       "release descriptor signature of 3.0.0 does not verify", true},
      {"the descriptor missing",
       [](Feed& feed, const std::string&) { pf::remove_file(feed.dir / descriptor_name("3.0.0")); }, "not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed feed;
    // Every case starts from two publishes: sequence 1 with 2.0.0, kept as first, then sequence 2
    // adding 3.0.0 a minute later.
    feed.publish("2.0.0", "second");
    const std::string first = read_file(feed.file());
    feed.now += 60;
    feed.publish("3.0.0", "third");
    ASSERT_EQ("3.0.0", feed.check("1.0.0")->version);  // accepted once, so the state knows sequence 2
    // Snapshot of the state after one acceptance; a refusal must leave it byte for byte.
    const std::string state = read_file(feed.state);
    c.tamper(feed, first);
    // The check runs a second time, to show its message, only when the fragment is missing.
    EXPECT_NE(std::string::npos, refusal([&] { feed.check("1.0.0"); }).find(c.refusal))
        << refusal([&] { feed.check("1.0.0"); });
    if (!c.feed_accepted) {
      EXPECT_EQ(state, read_file(feed.state)) << "a refused feed must not move the state";
    }
  }
}

TEST(ReleaseFeed, ARenewedFeedIsAcceptedAgainAfterTheOldOneExpired) {
  Feed feed;
  feed.publish("2.0.0");
  ASSERT_TRUE(feed.check("1.0.0"));
  // One second past the default validity makes the old feed expire.
  feed.now += rf::DEFAULT_VALIDITY_SECONDS + 1;
  EXPECT_NE(std::string::npos, refusal([&] { feed.check("1.0.0"); }).find("expired"));
  rf::PublishOptions options;
  options.clock = [&] { return feed.now; };
  options.validity_seconds = 3600;
  // Renewal re-signs the feed under the next sequence with an expiry validity_seconds ahead of the
  // clock: here now + 3600.
  Json body = rf::renew_feed(feed.dir, publisher_key(), options);
  // The sequence moves from 1 to 2.
  EXPECT_EQ(2u, body["sequence"].get<std::uint64_t>());
  EXPECT_EQ(feed.now + 3600, body["expires"].get<double>());
  std::optional<rf::OfferedRelease> offer = feed.check("1.0.0");
  ASSERT_TRUE(offer);
  EXPECT_EQ(2u, offer->feed_sequence);
}

TEST(ReleaseFeed, PublishRefusesWhatWouldMakeABadFeedAndLeavesTheFeedAsItWas) {
  Feed feed;
  feed.publish("2.0.0");
  const std::string before = read_file(feed.file());
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* refusal;
  };
  // Builds a valid descriptor for version in its own folder, lets change spoil one field, then
  // publishes with the publisher key.
  auto with_descriptor = [&](const std::string& version, const std::function<void(Json&)>& change) {
    const fs::path folder = feed.tmp / ("bad-" + version);
    fs::create_directories(folder);
    write_file(folder / archive_name(version), "archive of " + version);
    Json descriptor = Json::object();
    descriptor["version"] = version;
    descriptor["size"] = std::string("archive of " + version).size();
    descriptor["sha256"] = pf::sha256_hex("archive of " + version);
    descriptor["filename"] = archive_name(version);
    change(descriptor);
    write_file(folder / "descriptor.json", dump_line(descriptor));
    rf::publish_release(feed.dir, folder / archive_name(version), folder / "descriptor.json", publisher_key());
  };
  // Each case would yield a bad feed: a duplicate version, a digest, name or size that does not
  // fit, or a signer other than the feed's.
  const Case cases[] = {
      {"a version already published", [&] { feed.publish("2.0.0"); }, "already in the feed"},
      {"an archive other than described",
       [&] { with_descriptor("3.0.0", [](Json& d) { d["sha256"] = pf::sha256_hex("other"); }); },
       "does not describe this archive"},
      {"a name that no download cache takes",
       [&] { with_descriptor("3.0.0", [](Json& d) { d["filename"] = "release-3.0.0.zip"; }); },
       "file name is not"},
      {"an archive larger than a download copy may be",
       [&] { with_descriptor("3.0.0", [](Json& d) { d["size"] = release_cache::MAX_ARCHIVE_SIZE + 1; }); },
       "size is not between"},
      {"a feed signed by another key", [&] { feed.publish("3.0.0", "", other_key()); }, "cannot be extended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(std::string::npos, validation_message(c.publish).find(c.refusal)) << validation_message(c.publish);
    // The feed file is unchanged after every refusal.
    EXPECT_EQ(before, read_file(feed.file()));
  }
}

TEST(FeedSource, ReadsPlainNamesOfAFolderWithinTheLimit) {
  TempDir tmp;
  write_file(tmp / "kivo-feed.json", "12345");
  const std::string folder = pf::path_text(tmp.path());
  // The limit is inclusive: five bytes are read under limit 5 and refused under 4.
  EXPECT_EQ("12345", rf::read_feed_file(folder, "kivo-feed.json", 5));
  EXPECT_NE(std::string::npos, validation_message([&] { rf::read_feed_file(folder, "kivo-feed.json", 4); }).find("too large"));
  fs::create_directories(tmp / "sub");
  write_file(tmp / "sub" / "x.json", "{}");
  // Names with a separator of either kind, a parent reference, an empty name and a drive-relative
  // name are each refused.
  for (const char* name : {"sub/x.json", "sub\\x.json", "..", "", "c:x.json"})
    EXPECT_NE(std::string::npos, validation_message([&] { rf::read_feed_file(folder, name, 100); }).find("invalid feed file name"))
        << name;
  // A directory under a plain name is refused as not a regular file.
  EXPECT_NE(std::string::npos, validation_message([&] { rf::read_feed_file(folder, "sub", 100); }).find("not a regular file"));
  // Joins base and name with a single slash, keeps the base's letter case and does not double a
  // trailing slash.
  EXPECT_EQ("https://example.invalid/feed/kivo-feed.json",
            rf::feed_entry_location("https://example.invalid/feed", "kivo-feed.json"));
  EXPECT_EQ("HTTP://example.invalid/f/a.zip", rf::feed_entry_location("HTTP://example.invalid/f/", "a.zip"));
}

}  // namespace
}  // namespace kivo::testing
