// Backup pruning after a commit, over real committed transactions of one managed installation.
#include "core/update_recovery/backup_prune.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"
#include "tests/update_recovery/transaction_fixture.h"

namespace kivo::update_recovery {
namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
using kivo::testing::make_transaction;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::Transaction;
using kivo::testing::u8path;
using kivo::testing::write_file;

constexpr std::uint32_t kBackupChildPid = 4242;
const std::string kInstallationId(32, 'a');

// The receipt a managed installation holds, listing its program files (not the user's).
void write_receipt(const fs::path& installation) {
  write_file(installation / u8path("卸载栗栗助手.exe"), "uninstaller");
  Json files = Json::object();
  for (const char* name : {"栗栗助手.exe", "_internal/core.dll", "_internal/sub/old.dat", "先看这里.txt", "卸载栗栗助手.exe"})
    files[name] = update_install::sha256(installation / u8path(name));
  Json receipt = {{"schema", 1},
                  {"product", "KivoAssistant"},
                  {"id", kInstallationId},
                  {"installation", pf::path_text(installation)},
                  {"version", "1.0.0"},
                  {"files", files}};
  update_install::write_json(installation / ".kivo-installation.json", receipt);
}

struct Committed {
  Transaction t;
  MoveJournal journal;
};

// One update of the installation in `parent`, run through the journal up to its commit.
Committed commit_update(const fs::path& parent, bool receipt = true) {
  Transaction t = make_transaction(parent);
  if (receipt) write_receipt(t.installation);
  MoveJournal journal = MoveJournal::begin(t.plan_path, t.plan, t.digest);
  journal.move(t.installation, t.backup);
  journal.move(t.stage, t.installation);
  journal.state("startup", Json{{"child", Json{{"pid", kBackupChildPid}}}});
  kivo::testing::write_ack(t, Json{{"version", "2.0.0"}, {"pid", kBackupChildPid}, {"ready", true}});
  journal.commit();
  return {std::move(t), std::move(journal)};
}

std::vector<std::string> states(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(row["state"].get<std::string>() + ":" + row["reason"].get<std::string>());
  return out;
}

// The row of one transaction as "state:reason", or "none".
std::string outcome(const std::vector<Json>& rows, const Transaction& t) {
  for (const Json& row : rows)
    if (row.value("plan_path", "") == pf::path_text(t.plan_path))
      return row["state"].get<std::string>() + ":" + row["reason"].get<std::string>();
  return "none";
}

Json cleanup_of(const Transaction& t) {
  return member_object(member_object(parse_json(read_file(t.work / "recovery.json")), "record"), "cleanup");
}

using pf::present;

const std::string kKept = "retained:" + std::string(kKeptNewest);
const std::string kRemoved = "removed:" + std::string(kRemovedOlder);

TEST(BackupPrune, OlderVerifiedBackupsLoseTheirListedFilesOnly) {
  TempDir dir;
  Committed a = commit_update(dir.path());
  Committed b = commit_update(dir.path());
  Committed c = commit_update(dir.path());
  std::vector<Json> rows = prune_after_commit(c.journal);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(outcome(rows, a.t), kRemoved);
  EXPECT_EQ(outcome(rows, b.t), kRemoved);
  EXPECT_EQ(outcome(rows, c.t), kKept);
  for (const Committed* old : {&a, &b}) {
    const fs::path& backup = old->t.backup;
    // The receipt, the user's files of the old installation and the work directory stay.
    EXPECT_TRUE(present(backup / ".kivo-installation.json"));
    EXPECT_EQ(read_file(backup / "data" / "save.db"), "user data");
    EXPECT_TRUE(present(backup / "config.json"));
    EXPECT_TRUE(present(old->t.work / "recovery.json"));
    EXPECT_FALSE(present(backup / u8path("栗栗助手.exe")));
    EXPECT_FALSE(present(backup / "_internal"));
    Json cleanup = cleanup_of(old->t);
    EXPECT_EQ(cleanup["state"], "removed");
    EXPECT_EQ(cleanup["directories"], (Json{"_internal", "_internal/sub"}));
  }
  EXPECT_TRUE(present(c.t.backup / u8path("栗栗助手.exe")));
  Json written = parse_json(read_file(c.t.work / "backup-cleanup.json"));
  EXPECT_EQ(canonical_json(written["results"]), canonical_json(Json(rows)));
  EXPECT_TRUE(written["at"].is_number());

  // A pruned backup stays a candidate and is reported removed again.
  rows = prune_after_commit(c.journal);
  EXPECT_EQ(outcome(rows, a.t), kRemoved);
  EXPECT_EQ(outcome(rows, c.t), kKept);
}

TEST(BackupPrune, NewestUsableBackupAndEqualTimesStay) {
  TempDir dir;
  Committed a = commit_update(dir.path());
  EXPECT_EQ(states(prune_after_commit(a.journal)), (std::vector<std::string>{kKept}));
  Committed b = commit_update(dir.path());
  // Committed at the same instant as b: both are the newest.
  a.journal.data["committed_at"] = b.journal.data["committed_at"];
  a.journal.save();
  std::vector<Json> rows = prune_after_commit(b.journal);
  EXPECT_EQ(states(rows), (std::vector<std::string>{kKept, kKept}));
  EXPECT_TRUE(present(a.t.backup / u8path("栗栗助手.exe")));
}

// The wall clock jumps by a day between commits. The backup of the transaction committing now is
// the newest, whatever the times say; when it cannot serve, times that run past this commit's own
// show that they cannot order the others, and every backup stays.
TEST(BackupPrune, ClockJumpsNeverCostTheNewestBackup) {
  struct Case {
    const char* name;
    double a_shift, c_shift;  // seconds added to a's and to c's commit time
    bool c_usable;
    std::vector<std::string> expected;  // a, b, c
  };
  const std::vector<Case> cases = {
      {"set back a day before the last commit", 0, -86400, true, {kKept, kKept, kKept}},
      {"set forward a day before the last commit", 0, 86400, true, {kRemoved, kRemoved, kKept}},
      {"a day ahead at the first commit, last backup unusable", 86400, 0, false, {kKept, kKept, kKept}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    Committed a = commit_update(dir.path());
    Committed b = commit_update(dir.path());
    Committed c = commit_update(dir.path());
    for (auto [committed, shift] : {std::pair{&a, k.a_shift}, std::pair{&c, k.c_shift}}) {
      committed->journal.data["committed_at"] = member_number(committed->journal.data, "committed_at") + shift;
      committed->journal.save();
    }
    if (!k.c_usable) pf::rename_no_replace(c.t.backup / "_internal", c.t.work / "_internal-elsewhere");
    const std::vector<Json> rows = prune_after_commit(c.journal);
    EXPECT_EQ((std::vector<std::string>{outcome(rows, a.t), outcome(rows, b.t), outcome(rows, c.t)}), k.expected);
    if (k.c_usable) {
      EXPECT_TRUE(present(c.t.backup / u8path("栗栗助手.exe")));
    }
    EXPECT_TRUE(present(b.t.backup / u8path("栗栗助手.exe")) || k.expected[1] == kRemoved);
  }
}

TEST(BackupPrune, ChecksThatFailKeepTheBackup) {
  struct Case {
    const char* name;
    std::function<void(Committed&)> arrange;
    std::string reason;
    bool planned;  // the sub-record existed when the check failed
  };
  const std::vector<Case> cases = {
      {"file edited after the inventory",
       [](Committed& old) {
         old.journal.data["cleanup"] = detail::cleanup_inventory(old.journal);
         old.journal.save();
         write_file(old.t.backup / "_internal" / "core.dll", "edited by the user");
       },
       "已登记的备份文件发生变化，停止清理", true},
      {"file edited before", [](Committed& old) { write_file(old.t.backup / "_internal" / "core.dll", "edited"); },
       "备份与原记录不一致，保留", false},
      {"receipt removed after the inventory",
       [](Committed& old) {
         old.journal.data["cleanup"] = detail::cleanup_inventory(old.journal);
         old.journal.save();
         fs::remove(old.t.backup / ".kivo-installation.json");
       },
       "旧版缺少有效安装文件清单，备份完整保留", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Committed old = commit_update(dir.path());
    Committed current = commit_update(dir.path());
    c.arrange(old);
    const auto before = tree_hash(old.t.backup);
    std::vector<Json> rows = prune_after_commit(current.journal);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(outcome(rows, old.t), "retained:" + c.reason);
    EXPECT_EQ(tree_hash(old.t.backup), before) << "nothing is deleted";
    if (c.planned) {
      Json cleanup = cleanup_of(old.t);
      EXPECT_EQ(cleanup["state"], "failed");
      EXPECT_EQ(cleanup["error"], "ValidationError: " + c.reason);
    } else {
      EXPECT_FALSE(member_object(parse_json(read_file(old.t.work / "recovery.json")), "record").contains("cleanup"));
    }
  }
}

// Another file system mounted inside an old backup, holding a file the receipt lists with its
// very bytes, is never entered: whether it is there before the pruning or appears after the
// inventory, nothing of the backup and nothing on the mounted file system is deleted.
TEST(BackupPrune, MountedFileSystemsAreNeverEntered) {
  {
    TempDir probe_dir;
    kivo::testing::ScopedMount probe(probe_dir.path());
    if (!probe.mounted()) GTEST_SKIP() << probe.why_not();
  }
  for (const bool planned : {false, true}) {
    SCOPED_TRACE(planned ? "mounted after the inventory" : "mounted before the pruning");
    TempDir dir;
    Committed old = commit_update(dir.path());
    Committed current = commit_update(dir.path());
    if (planned) {
      old.journal.data["cleanup"] = detail::cleanup_inventory(old.journal);
      old.journal.save();
    }
    const fs::path sub = old.t.backup / "_internal" / "sub";
    const std::string bytes = read_file(sub / "old.dat");
    kivo::testing::ScopedMount mount(sub);
    ASSERT_TRUE(mount.mounted()) << mount.why_not();
    write_file(sub / "old.dat", bytes);
    std::vector<Json> rows = prune_after_commit(current.journal);
    EXPECT_EQ(outcome(rows, old.t), "retained:更新目录不能是链接或重定向目录");
    EXPECT_EQ(read_file(sub / "old.dat"), bytes);
    EXPECT_TRUE(present(old.t.backup / u8path("栗栗助手.exe")));
    EXPECT_TRUE(present(old.t.backup / "_internal" / "core.dll"));
  }
}

TEST(BackupPrune, PortableInstallationsAreNeverPruned) {
  TempDir dir;
  Committed a = commit_update(dir.path(), false);
  Committed b = commit_update(dir.path(), false);
  std::vector<Json> rows = prune_after_commit(b.journal);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(present(a.t.backup / u8path("栗栗助手.exe")));
  EXPECT_TRUE(present(a.t.backup / "_internal" / "core.dll"));
}

TEST(BackupPrune, InterruptedPruningIsFinishedLater) {
  TempDir dir;
  Committed a = commit_update(dir.path());
  Committed b = commit_update(dir.path());
  // A crash after the inventory and some deletions: the backup no longer verifies.
  a.journal.data["cleanup"] = detail::cleanup_inventory(a.journal);
  a.journal.save();
  pf::remove_file(a.t.backup / u8path("栗栗助手.exe"));
  pf::remove_file(a.t.backup / "_internal" / "sub" / "old.dat");
  std::vector<Json> rows = prune_after_commit(b.journal);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(outcome(rows, a.t), kRemoved);
  EXPECT_EQ(outcome(rows, b.t), kKept);
  EXPECT_FALSE(present(a.t.backup / "_internal"));
  EXPECT_EQ(cleanup_of(a.t)["state"], "removed");
}

TEST(BackupPrune, DamagedJournalsAndUnprovenCommits) {
  TempDir dir;
  Committed a = commit_update(dir.path());
  Committed b = commit_update(dir.path());
  // An older journal damaged by hand: discovery marks it invalid, so it is not even looked at.
  std::string bytes = read_file(a.t.work / "recovery.json");
  bytes.replace(bytes.find("\"installed\""), 11, "\"restored\" ");
  write_file(a.t.work / "recovery.json", bytes);
  std::vector<Json> rows = prune_after_commit(b.journal);
  EXPECT_EQ(states(rows), (std::vector<std::string>{kKept}));
  EXPECT_TRUE(present(a.t.backup / u8path("栗栗助手.exe")));

  // An acknowledgement that no longer matches: the commit is not proven, nothing happens.
  kivo::testing::write_ack(b.t, Json{{"version", "2.0.0"}, {"pid", kBackupChildPid + 1}, {"ready", true}});
  rows = prune_after_commit(b.journal);
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(parse_json(read_file(b.t.work / "backup-cleanup.json"))["results"], Json::array());
}

}  // namespace
}  // namespace kivo::update_recovery
