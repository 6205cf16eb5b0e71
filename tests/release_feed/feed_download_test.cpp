// A signed feed made by publishing, served from 127.0.0.1 or read as a folder: the check finds the
// release, the download brings it into the cache; anything tampered with is refused before a copy
// appears. And the same through `kivo download`.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kivo.h"

#include "core/release_cache/download_cache.h"
#include "core/release_feed/download.h"
#include "core/release_feed/feed.h"
#include "core/release_feed/publish.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "platform/spawn.h"
#include "tests/http_server/http_server.h"
#include "tests/release_feed/download_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rf = kivo::release_feed;

// 1 << 20 = 1,048,576 bytes; the C interface test cancels at half of it.
constexpr std::size_t kReleaseSize = 1 << 20;

struct Feed {
  // A feed published with a freshly generated key into a served folder; the archive, its
  // descriptor and the public key text are kept in tmp.
  TempDir tmp;
  fs::path served = tmp / "served";
  fs::path feed = served / "feed";
  fs::path cache = tmp / "cache";
  platform::PrivateKey key = platform::generate_private_key();
  std::string public_key = platform::public_key_text(key.public_key);
  std::string bytes = release_bytes(kReleaseSize, 7);
  test::HttpServer server;

  // The served folder exists before the server starts on it; publish_release then writes into
  // served/feed, inside what the server exposes.
  Feed() : server((fs::create_directories(tmp / "served"), tmp / "served")) {
    write_file(tmp / kArchiveName, bytes);
    write_file(tmp / "release.json", dump_line(descriptor_for(bytes)));
    rf::publish_release(feed, tmp / kArchiveName, tmp / "release.json", key);
    write_file(tmp / "public.key", public_key);
  }
  std::string url() const { return server.url("feed"); }
  fs::path copy() const { return cache / kArchiveName; }
  // True when neither the copy nor a partial file or its record is in the cache.
  bool nothing_kept() const {
    for (const char* suffix : {".zip", ".part", ".part.json"})
      if (platform::status_nofollow(cache / (std::string("KivoAssistant-1.2.3-pc-beta") + suffix)).exists) return false;
    return true;
  }
};

// What a main application does: check, then download what the check offered.
rf::DownloadResult update_from(const std::string& feed, const std::string& key, const fs::path& cache,
                               const rf::CheckOptions& check = {}) {
  // Asks as 1.0.0 running; no offer becomes a runtime_error, so a case expecting ValidationError
  // cannot pass merely because nothing was offered.
  const std::optional<rf::OfferedRelease> offer = rf::check_feed(feed, key, "1.0.0", check);
  if (!offer) throw std::runtime_error("no update offered");
  EXPECT_EQ("1.2.3", offer->version);
  rf::DownloadOptions options;
  options.first_backoff_seconds = 0.01;
  // The download goes to the archive location and descriptor the signed offer carried.
  return rf::download_release(offer->archive, parse_json(offer->descriptor), cache, options);
}

TEST(FeedDownload, APublishedRelease_IsFoundAndDownloadedFromAServedFeedAndFromTheFolder) {
  // Runs once over HTTP and once reading the feed folder directly.
  for (bool served : {true, false}) {
    SCOPED_TRACE(served ? "served" : "folder");
    Feed f;
    const std::string location = served ? f.url() : platform::path_text(f.feed);
    const rf::DownloadResult result = update_from(location, f.public_key, f.cache);
    EXPECT_EQ(f.copy(), result.archive);
    EXPECT_EQ(f.bytes, read_file(f.copy()));
    EXPECT_TRUE(release_cache::registered_archive(f.copy()));
    // Running 1.2.3, the same feed offers nothing.
    EXPECT_FALSE(rf::check_feed(location, f.public_key, "1.2.3").has_value());
  }
}

TEST(FeedDownload, AnythingTamperedWith_IsRefusedAndNothingIsKeptUnderTheCopysName) {
  struct Case {
    const char* name;
    std::function<void(Feed&)> tamper;
    rf::CheckOptions check;
  };
  // Flips the lowest bit of one byte in a file.
  auto flip = [](const fs::path& file, std::size_t at) {
    std::string bytes = read_file(file);
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    write_file(file, bytes);
  };
  rf::CheckOptions later;
  // Reads wall time a year ahead, for the expiry case.
  later.clock = [] { return wall_seconds() + 365 * 24 * 3600.0; };
  // Each case changes one thing the update rests on: the archive's bytes, the descriptor's, the
  // feed's, the trusted key, or the time.
  const std::vector<Case> cases = {
      {"archive", [&](Feed& f) { flip(f.feed / kArchiveName, kReleaseSize / 2); }, {}},
      {"descriptor", [&](Feed& f) { flip(f.feed / "KivoAssistant-1.2.3-pc-beta.json", 20); }, {}},
      {"feed", [&](Feed& f) { flip(f.feed / std::string(rf::FEED_NAME), 30); }, {}},
      {"signed by another key",
       [](Feed& f) { f.public_key = platform::public_key_text(platform::generate_private_key().public_key); }, {}},
      {"expired", [](Feed&) {}, later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Feed f;
    c.tamper(f);
    EXPECT_THROW(update_from(f.url(), f.public_key, f.cache, c.check), ValidationError);
    // Whether the check or the download refused, no copy, partial file or record is left.
    EXPECT_TRUE(f.nothing_kept());
  }
}

// The C interface: check, a download cancelled through its progress callback, and the next
// call continuing it, with what kivo_prepare_update takes as the result.
TEST(FeedDownload, TheCInterface_ChecksDownloadsCancelsAndResumes) {
  Feed f;
  char* release = nullptr;
  kivo_error* error = nullptr;
  // release receives the offer as JSON text and error any failure; both are later released with
  // kivo_free.
  ASSERT_EQ(KIVO_OK, kivo_check_update(f.url().c_str(), f.public_key.c_str(), "1.0.0", nullptr, &release, &error))
      << kivo_error_message(error);
  ASSERT_NE(nullptr, release);
  char* none = nullptr;
  // Running the offered version, the call still returns KIVO_OK but leaves its out-parameter null.
  ASSERT_EQ(KIVO_OK, kivo_check_update(f.url().c_str(), f.public_key.c_str(), "1.2.3", nullptr, &none, &error));
  EXPECT_EQ(nullptr, none);

  struct Seen {
    std::uint64_t done = 0, total = 0;
    bool cancel = true;
  } seen;
  // A captureless lambda so it converts to the C callback; context carries Seen, and returning 0
  // at half the size cancels while 1 continues.
  auto progress = [](std::uint64_t done, std::uint64_t total, void* context) {
    auto* s = static_cast<Seen*>(context);
    s->done = done;
    s->total = total;
    return (s->cancel && done >= kReleaseSize / 2) ? 0 : 1;
  };
  const std::string cache = platform::path_text(f.cache);
  char* result = nullptr;
  // The cancelled call fails with the DownloadCancelled kind and leaves no copy.
  ASSERT_EQ(KIVO_FAILED, kivo_download_release(release, cache.c_str(), progress, &seen, &result, &error));
  EXPECT_STREQ("DownloadCancelled", kivo_error_kind(error));
  // Freed and reset, so the next call starts with a null error out-parameter.
  kivo_free(error);
  error = nullptr;
  EXPECT_FALSE(platform::status_nofollow(f.copy()).exists);

  seen.cancel = false;
  ASSERT_EQ(KIVO_OK, kivo_download_release(release, cache.c_str(), progress, &seen, &result, &error))
      << kivo_error_message(error);
  const Json record = parse_json(result);
  EXPECT_EQ(platform::path_text(f.copy()), record["archive"]);
  EXPECT_EQ(parse_json(release)["descriptor"], record["descriptor"]);
  // Fewer bytes received than the archive size shows the second call resumed the part the first
  // kept.
  EXPECT_LT(record["received"].get<std::uint64_t>(), kReleaseSize);
  // The last progress report covers the whole archive.
  EXPECT_EQ(kReleaseSize, seen.done);
  EXPECT_EQ(kReleaseSize, seen.total);
  EXPECT_EQ(f.bytes, read_file(f.copy()));
  kivo_free(result);
  kivo_free(release);
}

// Starts the kivo tool at its build path with stdin closed and stdout and stderr piped for
// collect_output.
platform::Child run_tool(const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  options.program = u8path(KIVO_TOOL_PATH);
  options.arguments = arguments;
  options.stdin_mode = platform::Stdio::kNull;
  options.stdout_mode = platform::Stdio::kPipe;
  options.stderr_mode = platform::Stdio::kPipe;
  return platform::spawn(options);
}

TEST(FeedDownload, KivoDownload_BringsTheReleaseIntoTheCacheAndExitsZeroOnlyThen) {
  Feed f;
  const std::vector<std::string> arguments = {"download", f.url(), "--key", platform::path_text(f.tmp / "public.key"),
                                              "--cache", platform::path_text(f.cache), "--json"};
  std::string out, err;
  platform::Child first = run_tool(arguments);
  ASSERT_TRUE(first.collect_output(out, err, 120));
  ASSERT_EQ(0, first.wait(10).value_or(-1)) << err;
  const Json record = parse_json(out);
  EXPECT_EQ(platform::path_text(f.copy()), record["archive"]);
  EXPECT_FALSE(record["reused"].get<bool>());
  EXPECT_EQ(f.bytes, read_file(f.copy()));
  // Progress goes to stderr while the JSON record goes to stdout.
  EXPECT_NE(std::string::npos, err.find("100 %")) << err;
  // The descriptor goes to the preparation as it is.
  EXPECT_EQ(read_file(f.feed / "KivoAssistant-1.2.3-pc-beta.json"), record["descriptor"].get<std::string>());

  // Flipping a feed byte breaks its signature; the tool then exits 1 and prefixes its error with
  // the command name.
  std::string bytes = read_file(f.feed / std::string(rf::FEED_NAME));
  bytes[30] = static_cast<char>(bytes[30] ^ 1);
  write_file(f.feed / std::string(rf::FEED_NAME), bytes);
  platform::Child refused = run_tool(arguments);
  ASSERT_TRUE(refused.collect_output(out, err, 120));
  EXPECT_EQ(1, refused.wait(10).value_or(-1));
  EXPECT_NE(std::string::npos, err.find("kivo download:")) << err;
}

}  // namespace
}  // namespace kivo::testing
