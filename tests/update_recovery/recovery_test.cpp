// Discovery of the transactions beside an installation, and explicit recovery of one of them.
#include "core/update_recovery/recovery.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_processes/locks.h"
#include "core/update_recovery/discovery.h"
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
using kivo::testing::validation_message;
using kivo::testing::write_file;

// The child pid that started() records in the "startup" journal state and that acknowledge()
// repeats in started.json, so the acknowledgement names the same child the journal recorded.
constexpr std::uint32_t kChildPid = 4242;

// Nothing of the installation runs, unless a test says otherwise.
RecoverOptions quiet(int* prunes = nullptr) {
  // Options under which recovery sees no running process of the installation and prunes nothing; a
  // test that needs a process or a failing listing replaces `processes` afterwards.
  RecoverOptions options;
  // An empty listing means no program of the installation runs, so recovery is not refused as
  // "blocked" (contrast the one-row listing in RefusalsBeforeTheWorkChangeNothing).
  options.processes = [](const fs::path&) { return std::vector<update_processes::ProcessRow>{}; };
  // The pointer is captured by value and may be null; when given, each prune call adds one, which
  // lets AcknowledgedTransactionIsCommittedAndPruned check for exactly one prune across two
  // recoveries.
  options.prune = [prunes](MoveJournal&) {
    if (prunes) ++*prunes;
  };
  return options;
}

// A journal with no moves recorded yet; UnacknowledgedTransactionIsRolledBack uses it as the
// "journal just begun" case.
MoveJournal begin(const Transaction& t) { return MoveJournal::begin(t.plan_path, t.plan, t.digest); }

// The update as the driver leaves it once the new program was started: both trees moved.
MoveJournal started(const Transaction& t) {
  // The installation goes to the backup before the stage takes its place, and the "startup" state
  // is written only after both moves are recorded.
  MoveJournal journal = begin(t);
  journal.move(t.installation, t.backup);
  journal.move(t.stage, t.installation);
  journal.state("startup", Json{{"child", Json{{"pid", kChildPid}}}});
  return journal;
}

void acknowledge(const Transaction& t) {
  // The version equals the plan's "2.0.0" and the pid equals kChildPid, so this acknowledgement
  // matches what started() recorded.
  kivo::testing::write_ack(t, Json{{"version", "2.0.0"}, {"pid", kChildPid}, {"ready", true}});
}

std::string journal_state(const Transaction& t) {
  // The state sits inside the journal's "record" object, not at the top level of recovery.json.
  return member_string(member_object(parse_json(read_file(t.work / "recovery.json")), "record"), "state");
}

// The row of the work directory that holds `plan_path`; null when there is none.
Json row_of(const std::vector<Json>& rows, const fs::path& plan_path) {
  // Plan paths are compared in pf::path_text form, the form discovery puts in its rows, so
  // non-ASCII paths compare alike.
  for (const Json& row : rows)
    if (row["plan_path"] == pf::path_text(plan_path)) return row;
  // A null row makes the EXPECT_EQ against the expected object fail visibly instead of indexing a
  // missing element.
  return nullptr;
}

using pf::present;

// The installation and the work directory with its trees and records (the install lock file beside
// them is created by the first taking and left in place by design).
std::string snapshot(const Transaction& t) {
  // "none" marks an absent tree, so a tree appearing or vanishing changes the snapshot just as a
  // changed file does.
  return tree_hash(t.installation).value_or("none") + tree_hash(t.work).value_or("none");
}

// ---- discovery -------------------------------------------------------------------------------

TEST(Discovery, RowsFollowTheDecisionTable) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  const fs::path parent = dir.path();
  // Entries that are no transaction of this installation.
  fs::create_directories(parent / ".kivo-update-0123456789abcdef0123456789abcdef");  // empty
  // A directory holding only a cancelled-plan file and no plan.json produces no row either.
  fs::path cancelled = parent / ".kivo-update-11111111111111111111111111111111";
  write_file(cancelled / "prepare-cancelled-plan.json", "{}");
  // A plan naming a different installation belongs to another program and is left out.
  Json foreign = t.plan;
  foreign["installation"] = pf::path_text(parent / "other-app");
  fs::path foreign_work = parent / ".kivo-update-22222222222222222222222222222222";
  write_file(foreign_work / "plan.json", dump_line(foreign));
  // Entries that are, or might be.
  fs::path orphan = parent / ".kivo-update-33333333333333333333333333333333";
  fs::create_directories(orphan / "previous");

  std::vector<Json> rows = discover_transactions(t.installation);
  // Two rows: the orphan and the real transaction; the three entries above are skipped.
  ASSERT_EQ(rows.size(), 2u);
  // Rows come back ordered by plan path text.
  EXPECT_LT(rows[0]["plan_path"].get<std::string>(), rows[1]["plan_path"].get<std::string>());
  EXPECT_EQ(row_of(rows, orphan / "plan.json"),
            (Json{{"plan_path", pf::path_text(orphan / "plan.json")},
                  {"plan_sha256", nullptr},
                  {"state", "invalid"},
                  {"target", pf::path_text(t.installation)},
                  {"message", std::string(kUnownedMessage)}}));
  // An untouched transaction is "prepared", carries its digest and gets the pending message.
  EXPECT_EQ(row_of(rows, t.plan_path),
            (Json{{"plan_path", pf::path_text(t.plan_path)},
                  {"plan_sha256", t.digest},
                  {"state", "prepared"},
                  {"target", pf::path_text(t.installation)},
                  {"message", std::string(kPendingMessage)}}));
}

TEST(Discovery, StatusJournalAndBackupDecideTheState) {
  struct Case {
    const char* name;
    std::function<void(const Transaction&)> arrange;
    const char* state;
  };
  // The state comes from status.json when it has one; a status without a state or one that is not
  // JSON falls back to "prepared"; a backup with an unfinished status becomes
  // "legacy_recovery_required"; a journal's state is used when present.
  const std::vector<Case> cases = {
      {"status record", [](const Transaction& t) { write_file(t.work / "status.json", R"({"state":"probe"})"); },
       "probe"},
      {"status without state", [](const Transaction& t) { write_file(t.work / "status.json", R"({"x":1})"); },
       "prepared"},
      {"status not JSON", [](const Transaction& t) { write_file(t.work / "status.json", "{"); }, "prepared"},
      {"backup, unfinished status",
       [](const Transaction& t) {
         fs::create_directories(t.backup);
         write_file(t.work / "status.json", R"({"state":"startup"})");
       },
       "legacy_recovery_required"},
      {"backup, failed status",
       [](const Transaction& t) {
         fs::create_directories(t.backup);
         write_file(t.work / "status.json", R"({"state":"failed"})");
       },
       "failed"},
      {"journal", [](const Transaction& t) { started(t); }, "startup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Transaction t = make_transaction(dir.path());
    c.arrange(t);
    std::vector<Json> rows = discover_transactions(t.installation);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["state"], c.state);
    // The message follows the state: final states get kFinishedMessage, all others
    // kPendingMessage.
    EXPECT_EQ(rows[0]["message"], is_final(c.state) ? kFinishedMessage : kPendingMessage);
  }
}

TEST(Discovery, DamagedJournalOrLinkedEntryIsInvalid) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  started(t);
  std::string journal = read_file(t.work / "recovery.json");
  // The 9 characters replaced are "startup" with its quotes; the edited journal then fails
  // verification, so the row is "invalid" and has no digest.
  journal.replace(journal.find("\"startup\""), 9, "\"unconfirmed\"");
  write_file(t.work / "recovery.json", journal);
  std::vector<Json> rows = discover_transactions(t.installation);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["state"], "invalid");
  EXPECT_EQ(rows[0]["plan_sha256"], nullptr);
  EXPECT_EQ(rows[0]["message"], kDamagedMessage);

  // Symbolic links need privileges on some systems, so the rest of the test is skipped there.
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "no symbolic links here";
  const fs::path link = dir.path() / ".kivo-update-44444444444444444444444444444444";
  // The link leads to the same work directory under another name; discovery still lists the real
  // directory and reports the linked entry as unowned, giving two rows.
  fs::create_directory_symlink(t.work, link);
  rows = discover_transactions(t.installation);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(row_of(rows, link / "plan.json")["message"], kUnownedMessage);
}

TEST(Discovery, NoticeAndRefusalNameTheFirstUnfinished) {
  TempDir dir;
  Transaction a = make_transaction(dir.path());
  Transaction b = make_transaction(dir.path());
  // While both transactions are "prepared", preparing a new update is refused.
  EXPECT_EQ(validation_message([&] { require_no_pending(a.installation); }), kNoPendingRefusal);
  // Ids are random, so which transaction sorts first is only known at run time; discovery lists
  // work directories in name order.
  const Transaction& first = a.work.filename() < b.work.filename() ? a : b;
  const Transaction& second = &first == &a ? b : a;
  // Finishing the first one makes the notice name the second, the first one still unfinished.
  write_file(first.work / "status.json", R"({"state":"restored"})");
  EXPECT_EQ(startup_notice(a.installation),
            "发现尚未完成或无法核验的更新。请正常关闭助手后，在安装器中点击“恢复未完成更新”。原文件和备份已保留；本次未自动恢复。\n"
            "更新记录：" +
                pf::path_text(second.plan_path));
  // With both transactions final, there is no notice and no refusal.
  write_file(second.work / "status.json", R"({"state":"installed"})");
  EXPECT_EQ(startup_notice(a.installation), "");
  EXPECT_NO_THROW(require_no_pending(a.installation));
}

// ---- recovery --------------------------------------------------------------------------------

TEST(Recovery, PreparedPlanIsCancelledAndUnblocksPreparation) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  const auto before = tree_hash(t.installation);
  // Without a journal, nothing was moved yet, so recovery cancels the plan as "failed" and leaves
  // the installation untouched.
  Json result = recover_transaction(t.plan_path, t.digest, quiet());
  EXPECT_EQ(result["state"], "failed");
  EXPECT_EQ(result["message"], kCancelledMessage);
  EXPECT_EQ(result["plan_sha256"], t.digest);
  EXPECT_EQ(parse_json(read_file(t.work / "status.json")),
            (Json{{"state", "failed"}, {"message", "未开始替换的准备事务已取消，原文件未改变"}}));
  EXPECT_EQ(tree_hash(t.installation), before);
  // A cancelled transaction no longer blocks preparation.
  EXPECT_NO_THROW(require_no_pending(t.installation));
}

TEST(Recovery, AcknowledgedTransactionIsCommittedAndPruned) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  started(t);
  acknowledge(t);  // the driver died between the acknowledgement and its commit
  int prunes = 0;
  // An acknowledged "startup" journal is committed forward rather than rolled back.
  Json result = recover_transaction(t.plan_path, t.digest, quiet(&prunes));
  EXPECT_EQ(result["state"], "installed");
  EXPECT_EQ(result["message"], kCommittedMessage);
  EXPECT_EQ(prunes, 1);
  EXPECT_EQ(journal_state(t), "installed");
  EXPECT_EQ(parse_json(read_file(t.work / "status.json")),
            (Json{{"state", "installed"}, {"recovered", true}, {"message", std::string(kCommittedMessage)}}));
  // The staged program now stands in the installation.
  EXPECT_EQ(read_file(t.installation / kivo::testing::u8path("栗栗助手.exe")), "new program");

  // Idempotent: a second recovery moves and writes nothing.
  const std::string before = snapshot(t);
  // The journal already reads "installed", so this run reports kAlreadyFinishedMessage without
  // pruning again or touching any tree.
  result = recover_transaction(t.plan_path, t.digest, quiet(&prunes));
  EXPECT_EQ(result["state"], "installed");
  EXPECT_EQ(result["message"], kAlreadyFinishedMessage);
  EXPECT_EQ(prunes, 1);
  EXPECT_EQ(snapshot(t), before);
}

TEST(Recovery, UnacknowledgedTransactionIsRolledBack) {
  // Rollback has to restore the original tree both when both trees were already moved and when no
  // move happened at all.
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "both trees moved" : "journal just begun");
    TempDir dir;
    Transaction t = make_transaction(dir.path());
    const auto initial = tree_hash(t.installation);
    if (moved) started(t);
    else begin(t);
    Json result = recover_transaction(t.plan_path, t.digest, quiet());
    EXPECT_EQ(result["state"], "restored");
    EXPECT_EQ(result["message"], kRestoredMessage);
    EXPECT_EQ(tree_hash(t.installation), initial);
    EXPECT_EQ(journal_state(t), "restored");
    EXPECT_EQ(member_bool(parse_json(read_file(t.work / "status.json")), "recovered"), true);
    EXPECT_NO_THROW(require_no_pending(t.installation));
  }
}

TEST(Recovery, FailuresAfterTheLocksBecomeRecoveryRequired) {
  struct Case {
    const char* name;
    std::function<void(const Transaction&)> arrange;
    std::string message;
  };
  // Each case passes the process and lock checks and fails afterwards: a legacy backup without a
  // journal, an installation whose file set differs from the manifest, and a journal whose state
  // was edited.
  const std::vector<Case> cases = {
      {"backup without journal",
       [](const Transaction& t) {
         fs::create_directories(t.backup);
         write_file(t.work / "status.json", R"({"state":"startup"})");
       },
       "旧事务缺少可核验的移动前记录，请保留备份人工检查"},
      {"acknowledged over an extra file",
       [](const Transaction& t) {
         started(t);
         acknowledge(t);
         write_file(t.installation / "_internal" / "extra.dll", "x");
       },
       "新版文件集合已变化，无法确认更新成功"},
      {"journal edited by hand",
       [](const Transaction& t) {
         started(t);
         std::string journal = read_file(t.work / "recovery.json");
         journal.replace(journal.find("\"startup\""), 9, "\"starting\"");
         write_file(t.work / "recovery.json", journal);
       },
       "恢复记录校验失败，未修改任何文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Transaction t = make_transaction(dir.path());
    c.arrange(t);
    const auto installation = tree_hash(t.installation);
    const auto backup = tree_hash(t.backup);
    // The journal cases have no status.json, so its presence is recorded and compared separately
    // from its content.
    const bool had_status = present(t.work / "status.json");
    const std::string status = had_status ? read_file(t.work / "status.json") : "";
    Json result = recover_transaction(t.plan_path, t.digest, quiet());
    EXPECT_EQ(result["state"], "recovery_required");
    EXPECT_EQ(result["message"], std::string(kRecoveryRequiredPrefix) + c.message);
    // recovery-error.json holds the returned result plus exception_type; once that key is removed,
    // canonical forms compare equal regardless of key order.
    Json written = parse_json(read_file(t.work / "recovery-error.json"));
    EXPECT_EQ(written["exception_type"], "ValidationError");
    written.erase("exception_type");
    EXPECT_EQ(canonical_json(written), canonical_json(result));
    // A failure after the locks are taken still moves no tree and leaves the status record as it
    // was.
    EXPECT_EQ(tree_hash(t.installation), installation);
    EXPECT_EQ(tree_hash(t.backup), backup);
    EXPECT_EQ(had_status ? read_file(t.work / "status.json") : "", status);
  }
}

TEST(Recovery, RefusalsBeforeTheWorkChangeNothing) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  started(t);
  const std::string before = snapshot(t);

  // A process of the installation runs: "blocked", not even the status record is written.
  RecoverOptions running = quiet();
  // One process row under the installation is enough for recovery to return "blocked" before
  // taking any lock.
  running.processes = [](const fs::path& installation) {
    return std::vector<update_processes::ProcessRow>{{77, installation / "x.exe", 1}};
  };
  Json result = recover_transaction(t.plan_path, t.digest, running);
  EXPECT_EQ(result["state"], "blocked");
  EXPECT_EQ(result["message"], kBlockedMessage);
  EXPECT_EQ(snapshot(t), before);

  // The process listing fails: its error reaches the caller.
  RecoverOptions unlisted = quiet();
  // A listing that throws is not read as "nothing runs"; the OsError reaches the caller.
  unlisted.processes = [](const fs::path&) -> std::vector<update_processes::ProcessRow> {
    throw OsError("无法核对助手进程身份，请关闭其它权限运行的助手后重试", std::nullopt, 13);
  };
  EXPECT_THROW(recover_transaction(t.plan_path, t.digest, unlisted), OsError);

  // Another holder of the install lock file.
  {
    // The lock is taken on the installation path as the plan spells it, and it is released when
    // this block ends.
    update_processes::InstallLock held(pf::path_from_text(member_string(t.plan, "installation")));
    EXPECT_THROW(recover_transaction(t.plan_path, t.digest, quiet()), OsError);
  }
  // A plan changed since its digest was taken, or a digest that is not the plan's.
  EXPECT_EQ(validation_message([&] { recover_transaction(t.plan_path, std::string(64, '0'), quiet()); }),
            "更新计划指纹已变化，未恢复");
  // None of the refusals above changed the installation or the work directory.
  EXPECT_EQ(snapshot(t), before);
}

TEST(Recovery, PlansThatDoNotBelongAreRefused) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  started(t);
  // A work directory of the right shape that holds the plan of another transaction.
  fs::path misplaced = dir.path() / ".kivo-update-55555555555555555555555555555555";
  fs::create_directories(misplaced);
  fs::copy_file(t.plan_path, misplaced / "plan.json");
  const std::string before = snapshot(t);
  EXPECT_EQ(validation_message([&] { recover_transaction(misplaced / "plan.json", std::nullopt, quiet()); }),
            "恢复目录与原安装不一致，未修改任何文件");
  // A plan that names an installation in another directory than its work directory's parent.
  const std::string id(32, '6');
  fs::path foreign = dir.path() / (".kivo-update-" + id);
  Json plan = t.plan;
  plan["id"] = id;
  plan["installation"] = pf::path_text(dir.path() / "elsewhere" / "app");
  plan["stage"] = pf::path_text(foreign / "new");
  plan["backup"] = pf::path_text(foreign / "previous");
  write_file(foreign / "plan.json", dump_line(plan));
  EXPECT_EQ(validation_message([&] { recover_transaction(foreign / "plan.json", std::nullopt, quiet()); }),
            "恢复目录与原安装不一致，未修改任何文件");
  // The refused plans are removed, and the snapshot shows that refusing them left the real
  // transaction intact.
  fs::remove_all(misplaced);
  fs::remove_all(foreign);
  EXPECT_EQ(snapshot(t), before);

  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "no symbolic links here";
  // A backup that is a link.
  fs::rename(t.backup, dir.path() / "moved-backup");
  fs::create_directory_symlink(dir.path() / "moved-backup", t.backup);
  EXPECT_EQ(validation_message([&] { recover_transaction(t.plan_path, t.digest, quiet()); }),
            "更新目录不能是链接或重定向目录");
  // The refusal neither moved nor emptied the link's target.
  EXPECT_TRUE(present(dir.path() / "moved-backup" / kivo::testing::u8path("栗栗助手.exe")));
}

}  // namespace
}  // namespace kivo::update_recovery
