// An update installed from a download copy: the real updater prunes the cache after its commit
// and records the result in the status record, and the update stays installed either way.
#include <gtest/gtest.h>

#include "core/foundation/paths.h"
#include "core/release_cache/download_cache.h"
#include "core/update_install/plan.h"
#include "platform/fs.h"
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
namespace rc = kivo::release_cache;

TEST(UpdaterRun, UpdateFromDownloadCopyRecordsItsCacheCleanup) {
  UpdateFixture f({{"version", "2.0.0"}, {"exit_after", 20}}, {{"version", "2.1.0"}, {"exit_after", 20}});
  fs::path cache = f.sandbox / "downloads";
  fs::create_directories(cache);
  fs::path copy = cache / "KivoAssistant-2.1.0-pc-beta.zip";
  fs::copy_file(f.sandbox / "KivoAssistant-2.1.0-pc-beta.zip", copy);
  Json descriptor = {{"filename", "KivoAssistant-2.1.0-pc-beta.zip"},
                     {"version", "2.1.0"},
                     {"size", fs::file_size(copy)},
                     {"sha256", upd::sha256(copy)}};
  ASSERT_TRUE(rc::record_verified(copy, descriptor, true));
  ASSERT_TRUE(rc::registered_archive(copy));
  // Prepared from the download copy, which preparation pins to the plan.
  f.archive = copy;
  f.prepare();
  ASSERT_EQ(upd::load_plan(f.plan_path, f.digest)["download_cache_archive"], pf::path_text(upd::plain_path(copy)));

  EXPECT_EQ(f.run_updater(), 0);
  Json status = f.status();
  EXPECT_EQ(status["state"], "installed");
  ASSERT_TRUE(status.contains("cache_cleanup")) << dump_line(status);
  const Json& cleanup = status["cache_cleanup"];
  // A portable installation has no receipt to verify its files against, so the copy it came from
  // cannot be proven and nothing is deleted; the update is installed regardless.
  EXPECT_EQ("deferred", cleanup["state"]) << dump_line(cleanup);
  EXPECT_EQ("current_installation_or_recovery_unverified", cleanup["reason"]);
  EXPECT_EQ("verified_download_copies_only; partials_unknown_and_recovery_preserved", cleanup["policy"]);
  EXPECT_TRUE(fs::exists(copy));
}

}  // namespace
}  // namespace kivo::e2e
