/*
 * Tests for pruning verified download copies out of a release cache. The Pruning fixture gives
 * each test a fresh temporary root holding a cache and one committed transaction of an intact
 * "App" installation. Tests make copies with make_copy, pin them to transaction plans with
 * rc::pin_transaction, run rc::prune_verified and compare the result JSON's state, reason, removed
 * and retained lists, which the retained() and removed() helpers flatten into strings in result
 * order. Some tests point the fixture's cache and committed members at another root, so copy() and
 * prune() act there until those members are set back.
 */
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/release_cache/hash_budget.h"
#include "core/release_cache/pruning.h"
#include "platform/fs.h"
#include "tests/release_cache/cache_fixture.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace rc = kivo::release_cache;

// Gives "?" when rc::copy_version finds no version in the name, so the joined strings still show
// that row instead of failing.
std::string version_of(const Json& name) { return rc::copy_version(name.get<std::string>()).value_or("?"); }

// "version:reason,..." of the retained rows.
std::string retained(const Json& result) {
  // Each entry ends with a comma, so an empty list gives "" and one row gives
  // "1.0.7:current_package,".
  std::string text;
  for (const Json& row : result["retained"]) text += version_of(row["filename"]) + ":" + row["reason"].get<std::string>() + ",";
  return text;
}

// "version,..." of the removed copies.
std::string removed(const Json& result) {
  // Versions are joined in the order the result lists them, so the test strings also check the
  // deletion order.
  std::string text;
  for (const Json& name : result["removed"]) text += version_of(name) + ",";
  return text;
}

// A cache whose copies are all pinned by one committed transaction of an intact installation.
class Pruning : public ::testing::Test {
 protected:
  // tmp is built before SetUp runs, so cache and the committed transaction always live under this
  // test's own temporary root.
  void SetUp() override {
    cache = tmp.path() / "cache";
    make_cache(cache);
    committed = make_transaction(tmp.path(), "App");
  }
  // Pins run in the order given. EXPECT rather than ASSERT lets the test go on and report later
  // failures too.
  fs::path copy(const std::string& version, const std::vector<fs::path>& plans = {}) {
    fs::path archive = make_copy(cache, version);
    for (const fs::path& plan : plans) EXPECT_TRUE(rc::pin_transaction(archive, plan));
    return archive;
  }
  fs::path committed_copy(const std::string& version) { return copy(version, {committed.plan}); }
  Json prune(const fs::path& current, int keep = 3, int max_delete = 3,
             std::uint64_t bytes = rc::DEFAULT_HASH_BYTES) {
    // Defaults are a keep count of 3, a deletion limit of 3 and the library's default hash byte
    // budget. The last argument is always 30 here.
    return rc::prune_verified(cache, current, keep, max_delete, bytes, 30);
  }
  // Declared before cache and committed, so it exists before SetUp assigns them.
  TempDir tmp;
  fs::path cache;
  Transaction committed;
};

// A transaction without a download_cache_archive member has nothing to prune.
TEST_F(Pruning, AfterCommit_WithoutDownloadCopyIsNotApplicable) {
  Json result = rc::after_commit(Json{{"id", "x"}});
  EXPECT_EQ(dump_line(Json{{"state", "not_applicable"}, {"reason", "archive_not_registered"}}), dump_line(result));
  // An empty archive path counts as not registered too; only the state is checked here.
  EXPECT_EQ("not_applicable", rc::after_commit(Json{{"download_cache_archive", ""}})["state"]);
}

TEST_F(Pruning, CurrentCopyMissingOrElsewhere_Defers) {
  committed_copy("1.0.0");
  TempDir other;
  // The current copy is either absent or lies outside the cache directory; both defer before
  // anything is hashed.
  for (const std::optional<fs::path>& current : {std::optional<fs::path>(), std::optional<fs::path>(other / "KivoAssistant-1.0.1-pc-beta.zip")}) {
    Json result = rc::prune_verified(cache, current);
    EXPECT_EQ("deferred", result["state"]);
    EXPECT_EQ("current_recovery_package_unavailable", result["reason"]);
    EXPECT_EQ(0, result["hash_bytes_charged"]);
    // The reported budgets are the defaults: 3221225472 bytes (3 × 2^30) and 5 seconds.
    EXPECT_EQ(3221225472u, result["hash_byte_budget"]);
    EXPECT_EQ(5.0, result["verification_seconds_budget"]);
  }
  EXPECT_TRUE(fs::exists(cache / "KivoAssistant-1.0.0-pc-beta.zip"));
}

// With keep 3, the current 1.0.7 plus the two newest (1.0.6, 1.0.5) stay. The older copies, newest
// first, are 1.0.4 to 1.0.0; the deletion limit of 3 takes 1.0.4, 1.0.3 and 1.0.2 and leaves the
// other two as deletion_batch_limit.
TEST_F(Pruning, CommittedCopies_KeepsTwoNewestAndDeletesThreeOldest) {
  std::map<std::string, fs::path> copies;
  for (int i = 0; i <= 6; ++i) copies[std::to_string(i)] = committed_copy("1.0." + std::to_string(i));
  fs::path current = committed_copy("1.0.7");
  // A zip without a record appears in neither the removed nor the retained list.
  fs::path picked = cache / "KivoAssistant-0.9.0-pc-beta.zip";  // no records: never looked at
  write_file(picked, "PK by hand");

  Json result = prune(current);
  EXPECT_EQ("complete", result["state"]);
  EXPECT_FALSE(result.contains("reason"));
  EXPECT_EQ("1.0.4,1.0.3,1.0.2,", removed(result));
  EXPECT_EQ("1.0.7:current_package,1.0.6:recent_verified_package,1.0.5:recent_verified_package,"
            "1.0.1:deletion_batch_limit,1.0.0:deletion_batch_limit,",
            retained(result));
  // Every copy made by make_copy is 4096 bytes, so three deletions free 12288.
  EXPECT_EQ(3 * 4096, result["removed_bytes"]);
  EXPECT_EQ("verified_download_copies_only; partials_unknown_and_recovery_preserved", result["policy"]);
  std::string keys;
  for (const auto& [key, value] : result.items()) keys += key + ",";
  // The key order is part of what is checked, and a complete run carries no reason key.
  EXPECT_EQ("state,removed,retained,removed_bytes,policy,hash_bytes_charged,hash_byte_budget,"
            "verification_seconds_budget,",
            keys);
  for (const char* gone : {"2", "3", "4"}) {
    EXPECT_FALSE(fs::exists(copies[gone]));
    EXPECT_FALSE(fs::exists(rc::sidecar_path(copies[gone])));
  }
  for (const char* kept : {"0", "1", "5", "6"}) EXPECT_TRUE(fs::exists(copies[kept]));
  EXPECT_TRUE(fs::exists(picked));
  // Pruning removes copies and their records only, never plans or installation files.
  EXPECT_TRUE(fs::exists(committed.plan));
  EXPECT_TRUE(fs::exists(committed.installation / u8path("栗栗助手.exe")));

  // The next run takes what the batch limit left.
  Json next = prune(current);
  EXPECT_EQ("1.0.1,1.0.0,", removed(next));
}

// The cases show that a keep count of 1 prunes like 3, that a deletion limit of 10 still removes
// only three copies, that -1 removes none, and that keep 5 also keeps 1.0.4 and 1.0.3.
TEST_F(Pruning, KeepAndDeleteLimits) {
  struct Case {
    int keep;
    int max_delete;
    const char* removed;
  };
  for (const Case& c : {Case{1, 3, "1.0.4,1.0.3,1.0.2,"}, Case{3, 10, "1.0.4,1.0.3,1.0.2,"}, Case{3, -1, ""},
                        Case{5, 3, "1.0.2,1.0.1,1.0.0,"}}) {
    // Shows keep and limit together, e.g. 310 for keep 3 and limit 10, or 299 for keep 3 and limit
    // -1.
    SCOPED_TRACE(c.keep * 100 + c.max_delete);
    // Clears the previous case's copies and records but keeps .kivo-download-cache.json; without
    // that file pruning reports cache_lock_or_path_unavailable.
    for (const auto& entry : fs::directory_iterator(cache))
      if (entry.path().extension() == ".zip" || entry.path().extension() == ".json")
        if (entry.path().filename() != ".kivo-download-cache.json") fs::remove(entry.path());
    for (int i = 0; i <= 6; ++i) committed_copy("1.0." + std::to_string(i));
    Json result = prune(committed_copy("1.0.7"), c.keep, c.max_delete);
    EXPECT_EQ(c.removed, removed(result));
  }
}

TEST_F(Pruning, VersionsCompareAsNumbers) {
  for (const char* version : {"9.9.9", "10.0.0", "2.0.0", "1.0.0"}) committed_copy(version);
  Json result = prune(committed_copy("10.0.1"));
  EXPECT_EQ("10.0.1:current_package,10.0.0:recent_verified_package,9.9.9:recent_verified_package,",
            retained(result));
  EXPECT_EQ("2.0.0,1.0.0,", removed(result));
}

// Copies that some pin row, partial download or record keeps, whatever their age.
TEST_F(Pruning, CopiesWithoutCommittedProof_AreRetainedWithTheirReason) {
  // "unfinished" and "failed" also pass false, and "unproven" claims "installed" but passes false;
  // the retained reasons show what each pin leads to.
  Transaction unfinished = make_transaction(tmp.path(), "App", "applying", false);
  Transaction failed = make_transaction(tmp.path(), "App", "failed", false);
  Transaction unproven = make_transaction(tmp.path(), "App", "installed", false);
  Transaction gone = make_transaction(tmp.path(), "Gone");
  fs::path stray_plan = tmp.path() / "stray" / "plan.json";
  // Same bytes as the committed plan, but outside its work directory; 1.0.9's row is pointed at it
  // below.
  write_file(stray_plan, read_file(committed.plan));

  // The committed pin does not outweigh the unfinished one, so 1.0.0 is kept as
  // unfinished_transaction.
  copy("1.0.0", {committed.plan, unfinished.plan});
  copy("1.0.1", {failed.plan});
  copy("1.0.2", {unproven.plan});
  copy("1.0.3");
  fs::path partial = committed_copy("1.0.4");
  // A .part file with the same version keeps the finished copy too (partial_present), and neither
  // file is touched.
  write_file(cache / "KivoAssistant-1.0.4-pc-beta.part", "partial");
  copy("1.0.5", {gone.plan});
  // The exe's removal leaves 1.0.5's installation incomplete, so the copy is kept as
  // installation_missing.
  fs::remove(gone.installation / u8path("栗栗助手.exe"));
  fs::path changed = committed_copy("1.0.6");
  // The plan is rewritten with identical bytes, so 1.0.6 stays removable and is the only copy
  // deleted.
  write_file(committed.plan.parent_path() / "plan.json", read_file(committed.plan));  // unchanged bytes
  fs::path broken = committed_copy("1.0.7");
  // One extra byte makes the copy's size differ from its record, which yields
  // ownership_unverified.
  write_file(broken, read_file(broken) + "x");  // size no longer matches its record
  // A row with a foreign member, and one whose plan moved out of its work directory.
  fs::path odd = committed_copy("1.0.8");
  Json record = sidecar_of(odd);
  record["transactions"][0]["extra"] = true;
  write_file(rc::sidecar_path(odd), dump_line(record));
  fs::path stray = committed_copy("1.0.9");
  record = sidecar_of(stray);
  record["transactions"][0]["plan"] = platform::path_text(stray_plan);
  write_file(rc::sidecar_path(stray), dump_line(record));
  (void)changed;
  committed_copy("1.1.0");
  committed_copy("1.1.1");

  // 2.0.0, 1.1.1 and 1.1.0 fill the keep count of 3, so every other copy faces deletion and must
  // give its reason.
  Json result = prune(committed_copy("2.0.0"));
  EXPECT_EQ("complete", result["state"]);
  EXPECT_EQ("1.0.6,", removed(result));
  EXPECT_EQ("1.0.0:unfinished_transaction,1.0.1:noncommitted_transaction,1.0.2:commit_proof_unavailable,"
            "1.0.3:no_committed_installation_reference,1.0.4:partial_present,1.0.5:installation_missing,"
            "1.0.7:ownership_unverified,1.0.8:invalid_transaction_reference,1.0.9:changed_transaction_reference,"
            "2.0.0:current_package,1.1.1:recent_verified_package,1.1.0:recent_verified_package,",
            retained(result));
  EXPECT_TRUE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(cache / "KivoAssistant-1.0.4-pc-beta.part"));
}

// A release of 20,000 files with long names has a plan of several MiB: it is pinned, and its
// pin proves the commit, like that of any other release.
TEST_F(Pruning, LargeRelease_IsPinnedAndItsCopyPruned) {
  Json files = Json::object();
  const std::string folder = "data/" + std::string(130, 'n') + "/";
  for (int i = 0; i < 20000; ++i) files[folder + "file-" + std::to_string(i) + ".bin"] = std::string(64, 'a');
  Transaction large = make_transaction(tmp.path(), "Large", "installed", true, files);
  // The plan exceeds 4194304 bytes (4 MiB), yet pin_count shows that one pin row was still
  // written.
  ASSERT_GT(fs::file_size(large.plan), 4194304u);
  fs::path old = copy("1.0.0", {large.plan});
  EXPECT_EQ(1u, pin_count(old));
  committed_copy("1.1.0");
  committed_copy("1.1.1");
  Json result = prune(committed_copy("2.0.0"));
  EXPECT_EQ("complete", result["state"]);
  EXPECT_EQ("1.0.0,", removed(result));
}

// Each row is judged by the names it gives before the digest it carries, and a digest that is
// not text is simply not the digest of the plan.
TEST_F(Pruning, PinRowsOfWrongTypes_AreJudgedInOrder) {
  fs::path stray_plan = tmp.path() / "stray" / "plan.json";
  write_file(stray_plan, read_file(committed.plan));
  const Json plan = platform::path_text(committed.plan);
  const Json digest = update_install::sha256(committed.plan);
  const struct {
    Json row;
    std::optional<std::string> reason;
  } cases[] = {
      {Json{{"plan", plan}, {"sha256", digest}}, std::nullopt},
      {Json{{"plan", plan}, {"sha256", 7}}, "changed_transaction_reference"},
      {Json{{"plan", plan}, {"sha256", nullptr}}, "changed_transaction_reference"},
      {Json{{"plan", plan}, {"sha256", Json{{"sha256", digest}}}}, "changed_transaction_reference"},
      {Json{{"plan", plan}, {"sha256", std::string(64, '0')}}, "changed_transaction_reference"},
      {Json{{"plan", platform::path_text(stray_plan)}, {"sha256", true}}, "changed_transaction_reference"},
      {Json{{"plan", 7}, {"sha256", digest}}, "unknown_transaction_state"},
      {Json{{"plan", plan}, {"digest", digest}}, "invalid_transaction_reference"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.reason, rc::detail::reference_reason(Json{{"transactions", Json::array({c.row})}})) << dump_line(c.row);
}

// Any of these four spoilings of the current copy makes the run defer with empty removed and
// retained lists, while six older copies would otherwise have been candidates.
TEST_F(Pruning, CurrentCopyThatDoesNotVerify_DeletesNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& current)> spoil;
  };
  const Case cases[] = {
      {"also pinned by a failed transaction",
       [&](const fs::path& current) {
         // The current copy then carries both a committed pin and a failed one.
         EXPECT_TRUE(rc::pin_transaction(current, make_transaction(tmp.path(), "App", "failed", false).plan));
       }},
      {"installation file changed", [&](const fs::path&) { write_file(committed.installation / u8path("栗栗助手.exe"), "changed"); }},
      {"copy bytes changed", [&](const fs::path& current) {
         std::string bytes = read_file(current);
         // Flips one bit, so the size still matches the record and only hashing finds the change.
         bytes[10] ^= 1;
         write_file(current, bytes);
       }},
      {"no record", [&](const fs::path& current) { fs::remove(rc::sidecar_path(current)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // Rebinds the fixture members, so committed_copy pins to this root's plan and prune works on
    // this root's cache.
    cache = root / "cache";
    make_cache(cache);
    committed = make_transaction(root.path(), "App");
    for (int i = 0; i <= 5; ++i) committed_copy("1.0." + std::to_string(i));
    fs::path current = committed_copy("1.0.7");
    c.spoil(current);
    Json result = prune(current);
    EXPECT_EQ("deferred", result["state"]);
    EXPECT_EQ("current_installation_or_recovery_unverified", result["reason"]);
    EXPECT_EQ(0u, result["removed"].size());
    EXPECT_EQ(0u, result["retained"].size());
  }
}

// With current 1.0.7 and keep 3, 1.0.3 and 1.0.2 are kept as recent; 1.0.1 and 1.0.0 pass the scan
// but fail the deletion check, so nothing is removed.
TEST_F(Pruning, InstallationChangedSinceScan_StopsThatDeletion) {
  // Copies pinned by another installation whose files changed: the scan does not hash
  // installations, the deletion check does, and turns the mismatch into changed_or_busy.
  Transaction other = make_transaction(tmp.path(), "Other");
  for (int i = 0; i <= 3; ++i) copy("1.0." + std::to_string(i), {other.plan});
  write_file(other.installation / u8path("栗栗助手.exe"), "damaged");
  Json result = prune(committed_copy("1.0.7"));
  EXPECT_EQ("", removed(result));
  EXPECT_EQ("1.0.7:current_package,1.0.3:recent_verified_package,1.0.2:recent_verified_package,"
            "1.0.1:changed_or_busy,1.0.0:changed_or_busy,",
            retained(result));
  for (int i = 0; i <= 3; ++i) EXPECT_TRUE(fs::exists(cache / ("KivoAssistant-1.0." + std::to_string(i) + "-pc-beta.zip")));
}

TEST_F(Pruning, Budget_StopsTheRunAndKeepsWhatWasDone) {
  for (int i = 0; i <= 6; ++i) committed_copy("1.0." + std::to_string(i));
  fs::path current = committed_copy("1.0.7");

  // A zero byte budget defers before any hashing, so nothing is charged.
  Json none = prune(current, 3, 3, 0);
  EXPECT_EQ("deferred", none["state"]);
  EXPECT_EQ("verification_budget_exhausted", none["reason"]);
  EXPECT_EQ(0, none["hash_bytes_charged"]);

  // The same cache elsewhere tells what a whole run charges; one byte less stops the run in its
  // last deletion's verification, after the first two deletions.
  TempDir twin;
  {
    // prune() and committed_copy() read these members, so they are saved here and restored before
    // the run on the first cache.
    fs::path saved = cache;
    Transaction saved_committed = committed;
    cache = twin / "cache";
    make_cache(cache);
    committed = make_transaction(twin.path(), "App");
    for (int i = 0; i <= 6; ++i) committed_copy("1.0." + std::to_string(i));
    Json full = prune(committed_copy("1.0.7"));
    EXPECT_EQ("1.0.4,1.0.3,1.0.2,", removed(full));
    cache = saved;
    committed = saved_committed;
    // This relies on both caches charging the same bytes per run. The third deletion's
    // verification exceeds the budget, so 1.0.4 and 1.0.3 are gone and 1.0.2 stays.
    Json result = prune(current, 3, 3, full["hash_bytes_charged"].get<std::uint64_t>() - 1);
    EXPECT_EQ("deferred", result["state"]);
    EXPECT_EQ("verification_budget_exhausted", result["reason"]);
    EXPECT_EQ("1.0.4,1.0.3,", removed(result));
    EXPECT_EQ(2 * 4096, result["removed_bytes"]);
    EXPECT_TRUE(fs::exists(cache / "KivoAssistant-1.0.2-pc-beta.zip"));
  }
}

// A budget of exactly 600000 hashes the 600000-byte file and records the charge. One byte less
// throws and charges nothing.
TEST_F(Pruning, HashBudget_ChargesWhatIsReadAndRefusesGrowth) {
  fs::path file = tmp / "data";
  write_file(file, std::string(600000, 'a'));
  rc::detail::HashBudget enough(600000, 30);
  EXPECT_EQ(update_install::sha256(file), enough.hash(file));
  EXPECT_EQ(600000u, enough.bytes);
  rc::detail::HashBudget short_of(599999, 30);
  EXPECT_THROW(short_of.hash(file), BudgetExceeded);
  EXPECT_EQ(0u, short_of.bytes);
  // enough is already charged to its limit, so this check throws.
  EXPECT_THROW(enough.check(-1), BudgetExceeded);
  // With a second argument of 0, even a bare check() throws.
  rc::detail::HashBudget late(1000, 0);
  EXPECT_THROW(late.check(), BudgetExceeded);
}

TEST_F(Pruning, ScanLimitLockAndOwnership_Defer) {
  fs::path current = committed_copy("1.0.0");
  {
    // While this lock is held in the same process, pruning defers instead of waiting.
    rc::detail::Locked held(cache);
    EXPECT_EQ("cache_lock_or_path_unavailable", prune(current)["reason"]);
  }
  // 63 bare records plus the current copy's own give 64 retained rows, and the run still
  // completes.
  for (int i = 1; i < 64; ++i) write_file(cache / ("KivoAssistant-2.0." + std::to_string(i) + "-pc-beta.cache.json"), "{}");
  Json scanned = prune(current);
  EXPECT_EQ("complete", scanned["state"]);
  EXPECT_EQ(64u, scanned["retained"].size());
  // A 65th record goes past the scan limit, so the run defers.
  write_file(cache / "KivoAssistant-3.0.0-pc-beta.cache.json", "{}");
  EXPECT_EQ("receipt_scan_limit", prune(current)["reason"]);

  // Without the cache's marker file the directory is not treated as a cache.
  fs::remove(cache / ".kivo-download-cache.json");
  EXPECT_EQ("cache_lock_or_path_unavailable", prune(current)["reason"]);
}

#ifndef _WIN32
// The main application's downloader holds the cache lock as an exclusive flock of the lock file;
// pruning sees that lock from any other open of the file, in this process or another.
TEST_F(Pruning, DownloaderFlockDefersPruning) {
  std::vector<fs::path> copies;
  for (int i = 0; i <= 3; ++i) copies.push_back(committed_copy("1.0." + std::to_string(i)));
  fs::path current = committed_copy("1.0.4");
  const fs::path lock_file = cache / std::string(rc::LOCK_NAME);
  // A separate open of the lock file from the one pruning makes, so this shows that the flock is
  // seen across open file descriptions.
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // LOCK_NB makes the test fail at once instead of hanging if the file is already locked.
  ASSERT_EQ(0, ::flock(fd, LOCK_EX | LOCK_NB));
  Json held = prune(current);
  ::close(fd);
  EXPECT_EQ("cache_lock_or_path_unavailable", held["reason"]);
  for (const fs::path& copy : copies) EXPECT_TRUE(fs::exists(copy));
  // With keep 3, copies 1.0.4, 1.0.3 and 1.0.2 stay, and the two older ones are deleted.
  EXPECT_EQ("1.0.1,1.0.0,", removed(prune(current)));  // the same run without the lock deletes
}
#endif

}  // namespace
}  // namespace kivo::testing
