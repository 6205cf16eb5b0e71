// kivo cache, run as the built tool.
#include <string>

#include <gtest/gtest.h>

#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/release_cache/cache_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rc = kivo::release_cache;

// Runs the built tool's cache command with `arguments` and captures its exit code and output. The
// tool is looked for under tools in the parent of the test binary's directory, with the test
// binary's own extension, so the same code finds it on each platform.
platform::RunResult kivo_cache(const std::vector<std::string>& arguments) {
  fs::path self = platform::current_executable();
  platform::SpawnOptions options;
  options.program = self.parent_path().parent_path() / "tools" / ("kivo" + self.extension().string());
  options.arguments = {"cache"};
  options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
  // Standard input is null, so the tool cannot block waiting for input.
  options.stdin_mode = platform::Stdio::kNull;
  return platform::run_capture(options, 120);
}

TEST(CacheCommand, ListsCopiesRecordsAndPinsWithoutChangingThem) {
  TempDir tmp;
  fs::path cache = tmp / "cache";
  make_cache(cache);
  Transaction committed = make_transaction(tmp.path(), "App");
  fs::path copy = make_copy(cache, "1.0.0");
  ASSERT_TRUE(rc::pin_transaction(copy, committed.plan));
  fs::path changed = make_copy(cache, "1.0.1");
  write_file(changed, read_file(changed) + "x");
  // A copy-named file with no sidecar, made by hand; the report is expected to call its record
  // missing.
  write_file(cache / "KivoAssistant-2.0.0-pc-beta.zip", "PK by hand");
  const std::string record_before = read_file(rc::sidecar_path(copy));

  platform::RunResult listed = kivo_cache({"--json", platform::path_text(cache)});
  ASSERT_EQ(0, listed.exit_code) << listed.err;
  Json report = parse_json(listed.out);
  // The report is expected to list the copies in this order: the hand-made 2.0.0, the changed
  // 1.0.1, then the pinned 1.0.0.
  ASSERT_EQ(3u, report["copies"].size());
  const Json& hand = report["copies"][0];
  EXPECT_EQ("KivoAssistant-2.0.0-pc-beta.zip", hand["filename"]);
  EXPECT_EQ("missing", hand["record"]);
  // 1.0.1 had a byte appended after its record was written, so the record no longer matches and is
  // reported invalid.
  EXPECT_EQ("invalid", report["copies"][1]["record"]);
  const Json& pinned = report["copies"][2];
  EXPECT_EQ("1.0.0", pinned["version"]);
  EXPECT_EQ(4096, pinned["size"]);
  EXPECT_EQ("verified", pinned["record"]);
  ASSERT_EQ(1u, pinned["transactions"].size());
  EXPECT_EQ(platform::path_text(committed.plan), pinned["transactions"][0]["plan"]);
  EXPECT_EQ("installed", pinned["transactions"][0]["state"]);
  // Listing must leave the sidecar byte for byte as it was.
  EXPECT_EQ(record_before, read_file(rc::sidecar_path(copy)));

  platform::RunResult text = kivo_cache({platform::path_text(cache)});
  EXPECT_EQ(0, text.exit_code);
  EXPECT_NE(std::string::npos, text.out.find("KivoAssistant-1.0.0-pc-beta.zip"));

  // Exit code 1 for an existing directory without an ownership marker and for a path that does not
  // exist, 2 for a call with no path, 0 for --help.
  EXPECT_EQ(1, kivo_cache({platform::path_text(tmp.path())}).exit_code);  // not an owned cache
  EXPECT_EQ(1, kivo_cache({platform::path_text(tmp / "missing")}).exit_code);
  EXPECT_EQ(2, kivo_cache({}).exit_code);
  EXPECT_EQ(0, kivo_cache({"--help"}).exit_code);
}

}  // namespace
}  // namespace kivo::testing
