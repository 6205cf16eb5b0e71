// The download into a download cache against a real HTTP server on 127.0.0.1 (and a folder),
// with the faults that servers, networks and disks bring.
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/release_feed/download.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/spawn.h"
#include "tests/http_server/http_server.h"
#include "tests/release_feed/download_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rf = kivo::release_feed;
using test::HttpServer;

// 3 << 20 = 3,145,728 bytes; the tests below drop at kSize / 2 and cancel at kSize / 3, so those
// points fall inside the body.
constexpr std::size_t kSize = 3 << 20;

// A served folder holding one published archive, and a cache directory beside it.
struct Published {
  TempDir tmp;
  fs::path served = tmp / "served";
  fs::path cache = tmp / "cache";
  std::string bytes = release_bytes(kSize, 1);
  Json descriptor;
  HttpServer server;

  // The comma expression creates the served folder before HttpServer is built on it; members
  // initialise in declaration order, so tmp, the paths and bytes exist by then, and publish runs
  // last, after the server is up.
  Published() : server((fs::create_directories(tmp / "served"), tmp / "served")) { publish(bytes); }

  // Replaces the served archive and recomputes the descriptor so the two agree; bytes keeps what
  // the test expects to read back from the cache.
  void publish(const std::string& content) {
    bytes = content;
    write_file(served / kArchiveName, bytes);
    descriptor = descriptor_for(bytes);
  }
  std::string url() const { return server.url(kArchiveName); }
  fs::path copy() const { return cache / kArchiveName; }
  fs::path cache_file(const std::string& suffix) const {
    // Swaps the archive's four-character extension for suffix, e.g. ".part" gives
    // KivoAssistant-1.2.3-pc-beta.part.
    return cache / (std::string(kArchiveName).substr(0, std::string(kArchiveName).size() - 4) + suffix);
  }
  // Checked without following links, so a link left at the path still counts as present.
  bool has(const fs::path& path) const { return platform::status_nofollow(path).exists; }
  // No partial file, record of one, or guard is left in the cache.
  bool no_partial_state() const {
    return !has(cache_file(".part")) && !has(cache_file(".part.json")) && !has(cache_file(".reuse.part"));
  }
};

// Backoffs of 10 ms growing to at most 50 ms keep retries fast; five-second connect and idle
// timeouts bound each attempt.
rf::DownloadOptions quick() {
  rf::DownloadOptions options;
  options.first_backoff_seconds = 0.01;
  options.max_backoff_seconds = 0.05;
  options.connect_timeout_seconds = 5;
  options.idle_timeout_seconds = 5;
  return options;
}

TEST(Download, EachKindOfLocation_PutsTheExactBytesInPlaceAndRecordsThem_ThenReusesThemWithoutARequest) {
  struct Case {
    const char* name;
    std::function<std::string(const Published&)> location;
  };
  // Three locations for the same bytes: the direct URL, one reached through the server's redirect
  // path, and the served file read as a folder path.
  const std::vector<Case> cases = {
      {"http", [](const Published& p) { return p.url(); }},
      {"redirected", [](const Published& p) { return p.server.url(std::string("redirect/") + kArchiveName); }},
      {"folder", [](const Published& p) { return platform::path_text(p.served / kArchiveName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so each starts with an empty cache and a new server.
    Published p;
    std::uint64_t last_done = 0;
    rf::DownloadOptions options = quick();
    // Checks that total is the archive size and that done never goes back; returning true lets the
    // download continue.
    options.progress = [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_EQ(kSize, total);
      EXPECT_GE(done, last_done);
      last_done = done;
      return true;
    };
    const rf::DownloadResult first = rf::download_release(c.location(p), p.descriptor, p.cache, options);
    EXPECT_EQ(p.copy(), first.archive);
    EXPECT_FALSE(first.reused);
    // The last report must reach the full size.
    EXPECT_EQ(kSize, last_done);
    EXPECT_EQ(p.bytes, read_file(p.copy()));
    EXPECT_TRUE(release_cache::registered_archive(p.copy()));
    EXPECT_TRUE(p.no_partial_state());

    // Counting requests before the second call shows the reuse made none; for the folder location
    // the count is unaffected either way.
    const int requests = p.server.requests();
    const rf::DownloadResult again = rf::download_release(c.location(p), p.descriptor, p.cache, quick());
    EXPECT_TRUE(again.reused);
    EXPECT_EQ(requests, p.server.requests());
    EXPECT_TRUE(p.no_partial_state());
  }
}

TEST(Download, AConnectionDroppedHalfWay_IsResumedFromThePartialFile) {
  Published p;
  // The server cuts the first response after half the bytes, and only one response is cut.
  p.server.faults().drop_after = kSize / 2;
  p.server.faults().drops = 1;
  std::vector<double> waits;
  rf::DownloadOptions options = quick();
  // Recording waits instead of sleeping shows that exactly one retry happened.
  options.wait = [&](double s) { waits.push_back(s); };
  const rf::DownloadResult result = rf::download_release(p.url(), p.descriptor, p.cache, options);
  EXPECT_TRUE(result.resumed);
  EXPECT_EQ(1u, waits.size());
  EXPECT_EQ(p.bytes, read_file(p.copy()));
  // The second request asked only for the rest.
  EXPECT_EQ(kSize, p.server.body_bytes());
  EXPECT_TRUE(p.no_partial_state());
}

TEST(Download, AFileChangedOnTheServerBetweenAttempts_IsFetchedAgainWhole_NeverSpliced) {
  Published p;
  const std::string changed = release_bytes(kSize, 2);
  p.server.faults().drop_after = kSize / 2;
  p.server.faults().drops = 1;
  // The release is republished while the first attempt is under way; the descriptor the caller
  // holds is the new one.
  p.server.faults().after_drop = [&] {
    write_file(p.served / kArchiveName, changed);
    // Pushes the modification time five seconds ahead, so the republished file differs from the
    // first not only in its bytes but also in its timestamp.
    fs::last_write_time(p.served / kArchiveName, fs::last_write_time(p.served / kArchiveName) + std::chrono::seconds(5));
  };
  // The caller holds the new descriptor, so the half kept from the old bytes cannot be completed
  // into a file that verifies.
  const Json descriptor = descriptor_for(changed);
  const rf::DownloadResult result = rf::download_release(p.url(), descriptor, p.cache, quick());
  EXPECT_EQ(changed, read_file(p.copy()));
  // Half the old file plus the whole new one: 1,572,864 + 3,145,728 = 4,718,592 body bytes, so the
  // second request was not a range continuing the first.
  EXPECT_EQ(kSize / 2 + kSize, p.server.body_bytes());
  // received less the dropped half equals one full body, so received counts bytes over all
  // attempts, 1.5 × kSize here.
  EXPECT_EQ(kSize, result.received - kSize / 2);
}

TEST(Download, ACancelledDownload_KeepsItsPartForTheNextCall_WhichFetchesOnlyTheRest) {
  Published p;
  rf::DownloadOptions options = quick();
  // Returning false once done reaches a third (1,048,576 bytes) cancels, so the kept part is at
  // least that long.
  options.progress = [](std::uint64_t done, std::uint64_t) { return done < kSize / 3; };
  EXPECT_THROW(rf::download_release(p.url(), p.descriptor, p.cache, options), rf::DownloadCancelled);
  // A cancel leaves no copy, but the partial file and its record stay for the next call.
  EXPECT_FALSE(p.has(p.copy()));
  ASSERT_TRUE(p.has(p.cache_file(".part")));
  ASSERT_TRUE(p.has(p.cache_file(".part.json")));
  const std::uint64_t kept = platform::status_nofollow(p.cache_file(".part")).size;
  EXPECT_GE(kept, kSize / 3);

  const rf::DownloadResult result = rf::download_release(p.url(), p.descriptor, p.cache, quick());
  EXPECT_TRUE(result.resumed);
  // The resumed call counts only what it fetched: the archive size less what was kept.
  EXPECT_EQ(kSize - kept, result.received);
  EXPECT_EQ(p.bytes, read_file(p.copy()));
  EXPECT_TRUE(p.no_partial_state());
}

TEST(Download, AnAnswerThatIsNotThePublishedArchive_IsRefusedLeavingNothingALaterCallTripsOver) {
  struct Case {
    const char* name;
    std::function<void(Published&)> fault;
    std::function<void(Published&)> repair;
    const char* message;
  };
  // Same size as the archive but another seed, so only the digest can tell them apart.
  const std::string tampered = release_bytes(kSize, 3);
  // Each fault is paired with its undoing and a fragment expected in the refusal; after the repair
  // the same cache must take the genuine archive, showing the refusal left nothing behind.
  const std::vector<Case> cases = {
      {"more bytes than announced", [](Published& p) { p.server.faults().extra_bytes = 10; },
       [](Published& p) { p.server.faults().extra_bytes = 0; }, "大小"},
      {"more bytes without a length",
       [](Published& p) {
         p.server.faults().extra_bytes = 10;
         p.server.faults().no_length = true;
       },
       [](Published& p) {
         p.server.faults().extra_bytes = 0;
         p.server.faults().no_length = false;
       },
       "多于"},
      {"redirect loop", [](Published& p) { p.server.faults().redirect_loop = true; },
       [](Published& p) { p.server.faults().redirect_loop = false; }, "重定向"},
      {"tampered bytes", [&](Published& p) { write_file(p.served / kArchiveName, tampered); },
       [](Published& p) { write_file(p.served / kArchiveName, p.bytes); }, "SHA-256"},
      {"missing file", [](Published& p) { fs::rename(p.served / kArchiveName, p.served / "elsewhere"); },
       [](Published& p) { fs::rename(p.served / "elsewhere", p.served / kArchiveName); }, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published p;
    c.fault(p);
    const std::string message = validation_message([&] { rf::download_release(p.url(), p.descriptor, p.cache, quick()); });
    EXPECT_NE(std::string::npos, message.find(c.message)) << message;
    // A refused answer leaves neither a copy nor a partial file, record or guard.
    EXPECT_FALSE(p.has(p.copy()));
    EXPECT_TRUE(p.no_partial_state());
    // Undoes the fault on the same fixture, so the next download runs against the cache the failed
    // one used.
    c.repair(p);
    rf::download_release(p.url(), p.descriptor, p.cache, quick());
    EXPECT_EQ(p.bytes, read_file(p.copy()));
  }
}

TEST(Download, ADiskThatFillsUp_EndsWithAClearErrorAndTheSpaceGivenBack) {
  Published p;
  platform::InjectedFault full;
  full.op = platform::FsOp::kWrite;
  // Fails the second write to a file whose name starts with the archive prefix; both a Windows
  // code and ENOSPC are set so the fault reads as disk full on either platform.
  full.nth = 2;
  full.winerror = 112;  // ERROR_DISK_FULL
  full.errnum = ENOSPC;
  full.name_prefix = "KivoAssistant-";
  platform::arm_fault(full);
  std::string message;
  try {
    rf::download_release(p.url(), p.descriptor, p.cache, quick());
  } catch (const OsError& e) {
    message = e.what();
  }
  // Disarmed before the last download, which must write normally into the cleaned cache.
  platform::disarm_faults();
  EXPECT_NE(std::string::npos, message.find("磁盘空间不足")) << message;
  EXPECT_FALSE(p.has(p.copy()));
  EXPECT_TRUE(p.no_partial_state());
  rf::download_release(p.url(), p.descriptor, p.cache, quick());
  EXPECT_EQ(p.bytes, read_file(p.copy()));
}

TEST(Download, ANetworkThatStaysDown_IsTriedABoundedNumberOfTimesWithGrowingWaits) {
  Published p;
  const std::string url = p.url();
  // Stopping the server after taking its URL makes every connection fail.
  p.server.stop();
  std::vector<double> waits;
  rf::DownloadOptions options = quick();
  options.attempts = 4;
  options.first_backoff_seconds = 1;
  options.max_backoff_seconds = 3;
  options.wait = [&](double s) { waits.push_back(s); };
  EXPECT_THROW(rf::download_release(url, p.descriptor, p.cache, options), platform::NetworkError);
  // Four attempts give three waits, starting at 1 and doubling up to the cap of 3: 1, 2, then 4
  // capped to 3.
  EXPECT_EQ((std::vector<double>{1, 2, 3}), waits);
  EXPECT_FALSE(p.has(p.copy()));
}

TEST(Download, AServerThatStallsLongerThanTheIdleTime_FailsTheAttemptInsteadOfHanging) {
  Published p;
  // Each response is held 3 s, beyond the 1 s idle timeout, so both attempts fail with a network
  // error instead of waiting it out.
  p.server.faults().delay_ms = 3000;
  rf::DownloadOptions options = quick();
  options.attempts = 2;
  options.idle_timeout_seconds = 1;
  EXPECT_THROW(rf::download_release(p.url(), p.descriptor, p.cache, options), platform::NetworkError);
  // Clears the delay before the fixture is torn down.
  p.server.faults().delay_ms = 0;
  EXPECT_FALSE(p.has(p.copy()));
}

TEST(Download, ACopyInPlace_IsUsedOnlyWhileItMatches) {
  Published p;
  // A file under the copy's name that no record vouches for and that does not match gives way.
  fs::create_directories(p.cache);
  write_file(p.copy(), "left over");
  rf::download_release(p.url(), p.descriptor, p.cache, quick());
  EXPECT_EQ(p.bytes, read_file(p.copy()));
  // A recorded copy whose bytes changed is not silently replaced: its record may be pinned.
  std::string changed = p.bytes;
  // Flips the lowest bit of one byte: same size, different digest.
  changed[100] ^= 1;
  write_file(p.copy(), changed);
  const std::string message = validation_message([&] { rf::download_release(p.url(), p.descriptor, p.cache, quick()); });
  EXPECT_NE(std::string::npos, message.find("内容与发布说明不符")) << message;
  // The changed copy is left on disk as it was, not overwritten by a fresh download.
  EXPECT_EQ(changed, read_file(p.copy()));
  EXPECT_TRUE(p.no_partial_state());
}

// Path of the helper program beside this test executable, with the same extension.
fs::path child_path() {
  fs::path self = platform::current_executable();
  return self.parent_path() / (std::string("kivo_download_child") + self.extension().string());
}

TEST(Download, TwoProcessesDownloadingOneReleaseIntoOneCache_FetchItOnceAndKeepOneGoodCopy) {
  Published p;
  // The children read the descriptor from this file.
  write_file(p.tmp / "descriptor.json", dump_line(p.descriptor));
  // The first download takes long enough for the second to start while it runs.
  p.server.faults().delay_ms = 100;
  // Each child gets the URL, the descriptor file, the shared cache and a file to write its JSON
  // outcome to.
  auto start = [&](const std::string& out) {
    platform::SpawnOptions options;
    options.program = child_path();
    options.arguments = {p.url(), platform::path_text(p.tmp / "descriptor.json"), platform::path_text(p.cache),
                         platform::path_text(p.tmp / out)};
    options.stdin_mode = platform::Stdio::kNull;
    return platform::spawn(options);
  };
  platform::Child first = start("first.json");
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms, for at most 60 s, until the first child has received body bytes, so the
  // second starts while the first is mid-download.
  while (p.server.body_bytes() == 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(p.server.body_bytes(), 0u);
  platform::Child second = start("second.json");
  // The second is awaited while the first is still slowed; only then is the delay cleared so the
  // first can finish.
  const std::optional<int> second_exit = second.wait(60);
  p.server.faults().delay_ms = 0;
  const std::optional<int> first_exit = first.wait(120);
  // A child that did not exit in time is killed, and value_or(-1) then fails the exit assertions.
  if (!first_exit) first.kill();
  if (!second_exit) second.kill();
  ASSERT_EQ(0, first_exit.value_or(-1));
  ASSERT_EQ(0, second_exit.value_or(-1));
  const Json a = parse_json(read_file(p.tmp / "first.json"));
  const Json b = parse_json(read_file(p.tmp / "second.json"));
  EXPECT_TRUE(a["ok"].get<bool>()) << a.dump();
  // Only the first succeeds; the second is turned away naming another process, and the server sent
  // the body exactly once.
  EXPECT_FALSE(b["ok"].get<bool>()) << b.dump();
  EXPECT_NE(std::string::npos, b.value("message", std::string()).find("另一个进程")) << b.dump();
  EXPECT_EQ(kSize, p.server.body_bytes());
  EXPECT_EQ(p.bytes, read_file(p.copy()));
  EXPECT_TRUE(release_cache::registered_archive(p.copy()));
  EXPECT_TRUE(p.no_partial_state());
}

TEST(Http, LocationsAndRangesAreReadAsServersWriteThem) {
  struct Resolve {
    const char* base;
    const char* reference;
    const char* expected;
  };
  // Absolute references stand; scheme-relative ones take the base's scheme; path-absolute ones
  // keep scheme and authority; a plain name replaces the last path segment, ignoring the query, so
  // the slash in ?x=/y is no directory; a base without a path gains a leading slash.
  for (const Resolve& r : std::vector<Resolve>{
           {"http://h:1/a/b.zip", "https://x/y", "https://x/y"},
           {"https://h/a/b.zip?q", "//cdn/z", "https://cdn/z"},
           {"http://h:1/a/b.zip", "/c/d", "http://h:1/c/d"},
           {"http://h:1/a/b.zip?x=/y", "e.zip", "http://h:1/a/e.zip"},
           {"http://h:1", "e.zip", "http://h:1/e.zip"},
       })
    EXPECT_EQ(r.expected, platform::detail::resolve_url(r.base, r.reference)) << r.base << " + " << r.reference;
  struct Range {
    const char* text;
    bool ok;
    std::uint64_t first, total;
  };
  for (const Range& r : std::vector<Range>{{"bytes 5-9/10", true, 5, 10},
                                           {"Bytes 0-0/1", true, 0, 1},
                                           {"bytes 5-10/10", false, 0, 0},
                                           {"bytes */10", false, 0, 0},
                                           {"bytes 9-5/10", false, 0, 0},
                                           {"bytes 5-9/10x", false, 0, 0}}) {
    // first and total are compared only when parsing succeeds.
    std::uint64_t first = 0, total = 0;
    EXPECT_EQ(r.ok, platform::detail::parse_content_range(r.text, first, total)) << r.text;
    if (r.ok) {
      EXPECT_EQ(r.first, first) << r.text;
      EXPECT_EQ(r.total, total) << r.text;
    }
  }
}

}  // namespace
}  // namespace kivo::testing
