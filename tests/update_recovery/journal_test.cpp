/*
 * Exercises MoveJournal and the plan check beneath it on a transaction built by make_transaction.
 * That transaction has a plan file in a work directory naming the installation, stage and backup
 * directories. begin writes recovery.json as an envelope whose digest covers the record. move
 * saves a pending entry, renames, then settles that entry into operations. state, rollback and
 * commit carry the record through prepared, starting, startup, installed or restored. Most
 * refusals are checked by their exact validation message and by the journal bytes or tree hash
 * staying as they were.
 */
#include "core/update_recovery/journal.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"
#include "tests/update_recovery/transaction_fixture.h"

namespace kivo::update_recovery {
namespace {

namespace fs = std::filesystem;
using kivo::testing::make_transaction;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::Transaction;
using kivo::testing::u8path;
using kivo::testing::validation_message;
using kivo::testing::write_file;

// A null rename leaves MoveJournal::begin to rename by its own means; tests pass a lambda only to
// count or fail renames.
MoveJournal begin(const Transaction& t, RenameFn rename = nullptr) {
  return MoveJournal::begin(t.plan_path, t.plan, t.digest, std::move(rename));
}

// Journal begun, old program moved to the backup, stage moved in, state "starting".
MoveJournal run_update(const Transaction& t) {
  MoveJournal journal = begin(t);
  journal.move(t.installation, t.backup);
  journal.move(t.stage, t.installation);
  journal.state("starting");
  return journal;
}

// Tests read and overwrite this file byte for byte to tamper with the saved record.
fs::path journal_path(const Transaction& t) { return t.work / "recovery.json"; }

// ---------------------------------------------------------------------------------------------
// The plan check

TEST(CheckPlan, AcceptsAnOldPlanWhoseBackupExists) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  Json plan = t.plan;
  // Makes the plan one day older (created is in seconds) to show that an old plan with an existing
  // backup is still accepted.
  plan["created"] = plan["created"].get<double>() - 86400;
  kivo::testing::rewrite_plan(t, plan);
  fs::create_directory(t.backup);
  CheckedPlan checked = detail::plan(t.plan_path, t.digest);
  EXPECT_EQ(checked.digest, t.digest);
  EXPECT_EQ(checked.plan["id"], t.id);
  // Without an expected digest the check still returns the digest it computed.
  EXPECT_EQ(detail::plan(t.plan_path).digest, t.digest);
}

TEST(CheckPlan, RefusesEveryInconsistentMember) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  const Json original = t.plan;
  // A valid digest taken from the plan, so the unsafe-name case fails on the name alone.
  const std::string digest = original["files"]["栗栗助手.exe"];
  const std::string text_of_parent = platform::path_text(t.parent);
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;
  };
  // The message for members that parse but disagree with the transaction's own layout.
  const char* inconsistent = "恢复目录与原安装不一致，未修改任何文件";
  const Case cases[] = {
      {"not an object", [](Json& p) { p = Json::array({1}); }, "恢复计划格式无效"},
      {"relative installation", [](Json& p) { p["installation"] = "app"; }, "恢复路径格式无效"},
      {"numeric stage", [](Json& p) { p["stage"] = 5; }, "恢复路径格式无效"},
      {"missing backup", [](Json& p) { p.erase("backup"); }, "恢复路径格式无效"},
      {"schema 2", [](Json& p) { p["schema"] = 2; }, inconsistent},
      {"schema missing", [](Json& p) { p.erase("schema"); }, inconsistent},
      {"another id", [](Json& p) { p["id"] = uuid4_hex(); }, inconsistent},
      {"installation elsewhere",
       [&](Json& p) { p["installation"] = platform::path_text(t.parent / "deeper" / "app"); }, inconsistent},
      {"installation named like ours",
       [&](Json& p) { p["installation"] = platform::path_text(t.parent / ".kivo-app"); }, inconsistent},
      {"installation at the root",
       [&](Json& p) { p["installation"] = platform::path_text(t.parent.root_path()); }, inconsistent},
      {"stage elsewhere", [&](Json& p) { p["stage"] = platform::path_text(t.work / "stage"); }, inconsistent},
      {"backup elsewhere", [&](Json& p) { p["backup"] = platform::path_text(t.parent / "previous"); }, inconsistent},
      {"executable not an application", [](Json& p) { p["executable"] = "栗栗助手.EXE"; }, inconsistent},
      {"files not an object", [](Json& p) { p["files"] = Json::array(); }, inconsistent},
      {"unsafe file name", [&](Json& p) { p["files"]["../x"] = digest; }, "恢复文件指纹无效"},
      {"upper-case digest", [](Json& p) { p["files"]["本次更新.txt"] = std::string(64, 'A'); }, "恢复文件指纹无效"},
      {"numeric digest", [](Json& p) { p["files"]["本次更新.txt"] = 7; }, "恢复文件指纹无效"},
      {"executable not staged", [](Json& p) { p["executable"] = "栗栗助手2.0.0.exe"; }, "恢复计划缺少启动入口"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the original plan, so exactly one member differs from a valid plan.
    Json plan = original;
    c.change(plan);
    kivo::testing::rewrite_plan(t, plan);
    EXPECT_EQ(validation_message([&] { detail::plan(t.plan_path); }), c.message);
  }
}

TEST(CheckPlan, RefusesAPlanOutsideItsWorkDirectoryOrWithAnotherDigest) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  // A digest unlike the plan's is refused before any member is looked at.
  EXPECT_EQ(validation_message([&] { detail::plan(t.plan_path, std::string(64, '0')); }), "更新计划指纹已变化，未恢复");

  // Only the plan in its own work directory counts: a copy under another name is refused.
  fs::copy_file(t.plan_path, t.work / "plan2.json");
  EXPECT_EQ(validation_message([&] { detail::plan(t.work / "plan2.json"); }), "不是有效的更新恢复目录");

  // A directory named like a work directory but ending in 'g' is not accepted as one, even holding
  // a valid plan.
  fs::path other = t.parent / (".kivo-update-" + std::string(31, 'a') + "g");
  fs::create_directory(other);
  fs::copy_file(t.plan_path, other / "plan.json");
  EXPECT_EQ(validation_message([&] { detail::plan(other / "plan.json"); }), "不是有效的更新恢复目录");
}

// ---------------------------------------------------------------------------------------------
// Beginning and opening

TEST(MoveJournal, BeginSavesTheCanonicalEnvelopeOnceOnly) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);

  const std::string bytes = read_file(journal_path(t));
  Json envelope = parse_json(bytes);
  // The file is the canonical dump of what it parses to, so its digest can be recomputed from the
  // parsed record.
  EXPECT_EQ(bytes, detail::canonical(envelope));
  const Json& record = envelope["record"];
  EXPECT_EQ(record["schema"], 1);
  EXPECT_EQ(record["id"], t.id);
  EXPECT_EQ(record["plan_sha256"], t.digest);
  EXPECT_EQ(record["state"], "prepared");
  // initial is the tree hash of the installation before any move; rollback restores it.
  EXPECT_EQ(record["initial"], *tree_hash(t.installation));
  EXPECT_EQ(record["operations"], Json::array());
  EXPECT_TRUE(record["pending"].is_null());
  EXPECT_TRUE(record["child"].is_null());
  EXPECT_TRUE(record["updated"].is_number_float());
  EXPECT_EQ(journal.work, platform::absolute_path(t.work));

  // A second begin is refused while a journal exists, and the existing file is left byte for byte.
  EXPECT_EQ(validation_message([&] { begin(t); }), "已有更新恢复记录，请先在安装器中点击“恢复未完成更新”");
  EXPECT_EQ(read_file(journal_path(t)), bytes);
  // A plan handed over rather than copied is the caller's again when the journal refuses it.
  Json handed = t.plan;
  EXPECT_THROW(MoveJournal::begin(t.plan_path, std::move(handed), t.digest), ValidationError);
  // Checks that the refused begin left the handed-over plan intact, equal to the original.
  EXPECT_EQ(handed, t.plan);
}

TEST(MoveJournal, OpenFailsOnAnyChangedCharacterUntilSavedAgain) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  const std::string bytes = read_file(journal_path(t));
  // The untouched file opens.
  MoveJournal::open(t.plan_path, t.digest);

  // Changing any character of the record without rewriting the digest breaks the envelope check.
  for (auto [from, to] : {std::pair{"\"prepared\"", "\"prepbred\""}, std::pair{"\"schema\":1", "\"schema\":2"}}) {
    std::string changed = bytes;
    changed.replace(changed.find(from), std::string(from).size(), to);
    write_file(journal_path(t), changed);
    EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录校验失败，未修改任何文件");
  }
  std::string changed_digest = bytes;
  // The envelope's last string is its digest, so the character before the last quote is its final
  // hex digit; swapping 0 and 1 always changes it.
  std::size_t last_hex = changed_digest.rfind('"') - 1;
  changed_digest[last_hex] = changed_digest[last_hex] == '0' ? '1' : '0';
  write_file(journal_path(t), changed_digest);
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录校验失败，未修改任何文件");

  // save rewrites the envelope from the unchanged in-memory record, so the file opens again.
  journal.save();
  EXPECT_EQ(MoveJournal::open(t.plan_path, t.digest).data["state"], "prepared");
}

TEST(MoveJournal, OpenChecksEveryRecordMember) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  const Json original = journal.data;
  // The whole-directory move from installation to backup; an empty entry names the directory
  // itself.
  const Json op = {{"source", {{"slot", "installation"}, {"entry", ""}}},
                   {"destination", {{"slot", "backup"}, {"entry", ""}}},
                   {"hash", std::string(64, 'a')},
                   {"undo", false}};
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    const char* message;  // nullptr: opens
  };
  // Each case is saved with a fresh digest, so record-member checks also report this checksum
  // message.
  const char* checksum = "恢复记录校验失败，未修改任何文件";
  const Case cases[] = {
      {"schema 2", [](Json& r) { r["schema"] = 2; }, checksum},
      {"another id", [](Json& r) { r["id"] = uuid4_hex(); }, checksum},
      {"another plan digest", [](Json& r) { r["plan_sha256"] = std::string(64, 'b'); }, checksum},
      {"unknown state", [](Json& r) { r["state"] = "moving"; }, checksum},
      {"initial not a digest", [](Json& r) { r["initial"] = "abc"; }, checksum},
      {"initial absent", [](Json& r) { r.erase("initial"); }, nullptr},
      {"initial null", [](Json& r) { r["initial"] = nullptr; }, nullptr},
      {"operations not an array", [](Json& r) { r["operations"] = Json::object(); }, checksum},
      {"operation not an object", [](Json& r) { r["operations"] = Json::array({1}); }, "恢复移动记录无效"},
      {"undo element", [&](Json& r) { r["operations"] = Json::array({op}); r["operations"][0]["undo"] = true; },
       "恢复历史顺序无效"},
      {"operation without undo", [&](Json& r) { r["operations"] = Json::array({op}); r["operations"][0].erase("undo"); },
       "恢复历史顺序无效"},
      {"valid operation", [&](Json& r) { r["operations"] = Json::array({op}); }, nullptr},
      {"operation of a user folder",
       [&](Json& r) {
         r["operations"] = Json::array({op});
         // A user folder is not a program entry, so even a well-formed move of it is refused.
         r["operations"][0]["source"]["entry"] = "data";
         r["operations"][0]["destination"]["entry"] = "data";
       },
       "恢复记录包含非程序路径"},
      {"pending in a forbidden direction",
       [&](Json& r) {
         // Backup to stage is not an allowed direction, for a pending move as well as an applied
         // one.
         r["pending"] = op;
         r["pending"]["source"]["slot"] = "backup";
         r["pending"]["destination"]["slot"] = "stage";
       },
       "恢复移动方向无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset so that each case changes a single member of the begun record.
    journal.data = original;
    c.change(journal.data);
    journal.save();
    if (c.message) EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), c.message);
    else EXPECT_NO_THROW(MoveJournal::open(t.plan_path));
  }

  // An envelope whose record is not an object, or that is not an object at all, is refused before
  // any digest check.
  write_file(journal_path(t), "{\"sha256\":\"\",\"record\":[]}");
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录格式无效，未修改任何文件");
  write_file(journal_path(t), "[]");
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录格式无效，未修改任何文件");
  platform::remove_file(journal_path(t));
  // A missing journal raises the file error itself rather than a validation refusal.
  EXPECT_THROW(MoveJournal::open(t.plan_path), OsError);
}

TEST(MoveJournal, OpensUpToTheSizeAndOperationLimits) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);

  // Whitespace after the envelope is still JSON and leaves the record's digest alone.
  const std::string bytes = read_file(journal_path(t));
  // Pads the file to exactly the size limit, which opens; one more byte is refused.
  write_file(journal_path(t), bytes + std::string(JOURNAL_SIZE_LIMIT - bytes.size(), ' '));
  EXPECT_NO_THROW(MoveJournal::open(t.plan_path));
  write_file(journal_path(t), bytes + std::string(JOURNAL_SIZE_LIMIT + 1 - bytes.size(), ' '));
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录大小异常");

  const Json op = {{"source", {{"slot", "installation"}, {"entry", "_internal"}}},
                   {"destination", {{"slot", "backup"}, {"entry", "_internal"}}},
                   {"hash", std::string(64, 'c')},
                   {"undo", false}};
  // Cleared first so the count is exactly the limit; one operation over is refused like a bad
  // record.
  journal.data["operations"] = Json::array();
  for (std::size_t i = 0; i < JOURNAL_OPERATIONS_LIMIT; ++i) journal.data["operations"].push_back(op);
  journal.save();
  EXPECT_EQ(MoveJournal::open(t.plan_path).data["operations"].size(), JOURNAL_OPERATIONS_LIMIT);
  journal.data["operations"].push_back(op);
  journal.save();
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path); }), "恢复记录校验失败，未修改任何文件");
}

// ---------------------------------------------------------------------------------------------
// References and operations

TEST(MoveJournal, ReferencesOnlySlotDirectoriesAndTheirProgramEntries) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  auto ref = [](const char* slot, const std::string& entry) { return Json{{"slot", slot}, {"entry", entry}}; };
  // A slot directory maps to an empty entry and a direct child to its single name; resolve maps a
  // reference back to an absolute path.
  EXPECT_EQ(journal.reference(t.installation), ref("installation", ""));
  EXPECT_EQ(journal.reference(t.installation / "_internal"), ref("installation", "_internal"));
  EXPECT_EQ(journal.reference(t.stage / u8path("本次更新.txt")), ref("stage", "本次更新.txt"));
  EXPECT_EQ(journal.reference(t.backup / u8path("栗栗助手.exe")), ref("backup", "栗栗助手.exe"));
  // work/failed is a slot of its own.
  EXPECT_EQ(journal.reference(t.work / "failed"), ref("failed", ""));
  EXPECT_EQ(journal.resolve(ref("backup", "_internal")), platform::absolute_path(t.backup / "_internal"));

  // User data, files inside a program entry, the work directory itself and anything outside the
  // slots cannot be referenced.
  for (const fs::path& outside : {t.installation / "data", t.installation / "config.json",
                                  t.installation / "_internal" / "core.dll", t.work, t.parent / "elsewhere",
                                  t.stage / "data"}) {
    SCOPED_TRACE(platform::path_text(outside));
    EXPECT_EQ(validation_message([&] { journal.reference(outside); }), "拒绝移动更新范围以外的文件");
  }
}

TEST(MoveJournal, ValidateOperationRefusesMalformedOperationsAndDirections) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  // Builds an operation with the same entry on both sides and a well-formed hash.
  auto op = [](const char* from, const char* to, const std::string& entry, bool undo) {
    return Json{{"source", {{"slot", from}, {"entry", entry}}},
                {"destination", {{"slot", to}, {"entry", entry}}},
                {"hash", std::string(64, 'd')},
                {"undo", undo}};
  };
  struct Case {
    const char* name;
    Json operation;
    const char* message;  // nullptr: valid
  };
  Json extra = op("stage", "installation", "", false);
  extra["note"] = 1;
  Json other_entries = op("installation", "backup", "_internal", false);
  other_entries["destination"]["entry"] = "先看这里.txt";
  Json bad_hash = op("installation", "backup", "", false);
  bad_hash["hash"] = "0";
  Json text_undo = op("installation", "backup", "", false);
  text_undo["undo"] = "false";
  Json extra_reference_member = op("installation", "backup", "", false);
  extra_reference_member["source"]["path"] = "/";
  Json numeric_entry = op("installation", "backup", "", false);
  numeric_entry["source"]["entry"] = 0;
  // Forward moves may bring stage or backup into installation or take installation out to stage,
  // backup or failed. Undo may bring failed or stage back to installation; every other pairing is
  // a direction error.
  const Case cases[] = {
      {"stage to installation", op("stage", "installation", "", false), nullptr},
      {"backup to installation", op("backup", "installation", "_internal", false), nullptr},
      {"installation to stage", op("installation", "stage", "_internal", false), nullptr},
      {"installation to backup", op("installation", "backup", "", false), nullptr},
      {"installation to failed", op("installation", "failed", "", false), nullptr},
      {"failed to installation as undo", op("failed", "installation", "", true), nullptr},
      {"stage to installation as undo", op("stage", "installation", "", true), nullptr},
      {"failed to installation forward", op("failed", "installation", "", false), "恢复移动方向无效"},
      {"backup to stage", op("backup", "stage", "", false), "恢复移动方向无效"},
      {"backup to stage as undo", op("backup", "stage", "", true), "恢复移动方向无效"},
      {"installation to installation", op("installation", "installation", "_internal", false), "恢复移动方向无效"},
      {"unknown slot", op("elsewhere", "installation", "", false), "恢复路径类型无效"},
      {"extra reference member", extra_reference_member, "恢复路径类型无效"},
      {"numeric entry", numeric_entry, "恢复路径类型无效"},
      {"user folder", op("installation", "backup", "data", false), "恢复记录包含非程序路径"},
      {"two components", op("installation", "backup", "_internal/core.dll", false), "恢复记录包含非程序路径"},
      {"parent directory", op("installation", "backup", "..", false), "恢复记录包含非程序路径"},
      {"extra member", extra, "恢复移动记录无效"},
      {"different entries", other_entries, "恢复移动记录无效"},
      {"bad hash", bad_hash, "恢复移动记录无效"},
      {"undo as text", text_undo, "恢复移动记录无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message) EXPECT_EQ(validation_message([&] { journal.validate_operation(c.operation); }), c.message);
    else EXPECT_NO_THROW(journal.validate_operation(c.operation));
  }
}

// ---------------------------------------------------------------------------------------------
// Moving and settling

TEST(MoveJournal, MoveRefusesBeforeRecordingAnything) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  // Counts renames to prove that no refused move reached the rename step.
  int renames = 0;
  MoveJournal journal = begin(t, [&](const fs::path& s, const fs::path& d) {
    ++renames;
    update_install::rename_released(s, d);
  });
  const std::string bytes = read_file(journal_path(t));
  const auto tree = tree_hash(t.parent);

  EXPECT_EQ(validation_message([&] { journal.move(t.installation / "data", t.backup / "data"); }),
            "拒绝移动更新范围以外的文件");
  EXPECT_EQ(validation_message([&] { journal.move(t.installation, t.parent / "elsewhere"); }),
            "拒绝移动更新范围以外的文件");
  EXPECT_EQ(validation_message([&] { journal.move(t.installation / "missing.txt", t.backup / "missing.txt"); }),
            "拒绝移动更新范围以外的文件");
  // The expected fingerprint passed in does not match the source, so the move is refused.
  EXPECT_EQ(validation_message([&] { journal.move(t.installation, t.backup, false, std::string(64, 'e')); }),
            "文件已变化或目标存在未知文件，未覆盖");
  EXPECT_EQ(validation_message([&] { journal.move(t.installation / "_internal", t.stage / "_internal"); }),
            "文件已变化或目标存在未知文件，未覆盖");
  EXPECT_EQ(validation_message([&] { journal.move(t.installation / u8path("本次更新.txt"), t.backup / u8path("本次更新.txt")); }),
            "文件已变化或目标存在未知文件，未覆盖");
  EXPECT_EQ(validation_message([&] { journal.move(t.backup, t.stage); }), "文件已变化或目标存在未知文件，未覆盖");
  // An existing destination, even an empty directory, is refused rather than overwritten.
  fs::create_directory(t.backup);
  const auto with_backup = tree_hash(t.parent);
  EXPECT_EQ(validation_message([&] { journal.move(t.installation, t.backup); }), "文件已变化或目标存在未知文件，未覆盖");

  // No rename ran, the journal file is unchanged, and the tree differs only by the backup made
  // here.
  EXPECT_EQ(renames, 0);
  EXPECT_EQ(read_file(journal_path(t)), bytes);
  EXPECT_EQ(tree_hash(t.parent), with_backup);
  EXPECT_NE(tree, with_backup);
}

TEST(MoveJournal, FailedRenameLeavesNoPendingAndRaisesTheRenameError) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  // The rename always fails, as a directory held open would.
  MoveJournal journal = begin(t, [](const fs::path& s, const fs::path&) {
    throw OsError("held: " + platform::path_text(s), kErrorSharingViolation, 13);
  });
  try {
    journal.move(t.installation, t.backup);
    FAIL() << "the rename's error must reach the caller";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), kErrorSharingViolation);
  }
  // The pending entry saved before the rename was cleared again, and the saved and in-memory
  // records agree.
  MoveJournal reopened = MoveJournal::open(t.plan_path, t.digest);
  EXPECT_TRUE(reopened.data["pending"].is_null());
  EXPECT_EQ(reopened.data["operations"], Json::array());
  EXPECT_EQ(detail::canonical(reopened.data), detail::canonical(journal.data));
}

// A fingerprint the caller has just taken stands in for hashing the source again; the settle
// still fingerprints the moved tree, so a stale one is caught there and the move stays pending.
TEST(MoveJournal, ATakenFingerprintIsRecordedAndStillCheckedWhenSettling) {
  for (const bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "stale" : "fresh");
    TempDir dir;
    Transaction t = make_transaction(dir.path());
    MoveJournal journal = begin(t);
    const std::string taken = *tree_hash(t.installation);
    // Stale: the installation changes after the fingerprint was taken, so the moved tree no longer
    // matches it.
    if (stale) write_file(t.installation / "config.json", "{\"changed\": true}");
    const std::string moved = *tree_hash(t.installation);
    if (!stale) {
      journal.move(t.installation, t.backup, false, std::nullopt, taken);
      ASSERT_EQ(journal.data["operations"].size(), 1u);
      EXPECT_EQ(journal.data["operations"][0]["hash"], taken);
      EXPECT_TRUE(journal.data["pending"].is_null());
    } else {
      // The rename has happened, but settling finds a mismatch, refuses, and leaves the move
      // pending with the taken fingerprint.
      EXPECT_EQ(validation_message([&] { journal.move(t.installation, t.backup, false, std::nullopt, taken); }),
                "移动结果与记录不一致或有未知文件，请保留现场后修复");
      MoveJournal reopened = MoveJournal::open(t.plan_path, t.digest);
      EXPECT_EQ(reopened.data["pending"]["hash"], taken);
    }
    // Both fresh and stale cases moved the tree.
    EXPECT_EQ(tree_hash(t.backup), moved);
    EXPECT_FALSE(fs::exists(t.installation));
  }
  // A source that is gone is refused before anything is recorded, fingerprint or not.
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  const std::string taken = *tree_hash(t.installation);
  // Moving the installation away before the call makes the source missing when move checks it.
  fs::rename(t.installation, t.parent / "moved-away");
  EXPECT_EQ(validation_message([&] { journal.move(t.installation, t.backup, false, std::nullopt, taken); }),
            "文件已变化或目标存在未知文件，未覆盖");
  EXPECT_TRUE(journal.data["pending"].is_null());
}

TEST(MoveJournal, SettleRefusesContentThatMatchesNeitherSide) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  // A pending installation-to-backup move carrying the installation's real fingerprint, before
  // anything is renamed.
  journal.data["pending"] = {{"source", {{"slot", "installation"}, {"entry", ""}}},
                             {"destination", {{"slot", "backup"}, {"entry", ""}}},
                             {"hash", *tree_hash(t.installation)},
                             {"undo", false}};
  journal.save();
  const std::string bytes = read_file(journal_path(t));
  const char* message = "移动结果与记录不一致或有未知文件，请保留现场后修复";

  // Settling needs exactly one side present with matching content; both present, both absent and a
  // differing destination all fail.
  fs::create_directory(t.backup);  // both present
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path).settle(); }), message);
  fs::remove(t.backup);
  fs::rename(t.installation, t.parent / "moved-away");  // both absent
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path).settle(); }), message);
  fs::create_directory(t.backup);
  write_file(t.backup / "x", "partly copied");  // destination differs
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path).settle(); }), message);
  // Failed settles write nothing.
  EXPECT_EQ(read_file(journal_path(t)), bytes);
}

TEST(MoveJournal, SettleRefusesAnUndoThatDoesNotMirrorTheLastOperation) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  const std::string old_tree = *tree_hash(t.installation);
  journal.move(t.installation, t.backup);
  journal.move(t.stage, t.installation);
  // An undo of the first operation while the second is still applied, made on the disk.
  journal.data["pending"] = {{"source", {{"slot", "backup"}, {"entry", ""}}},
                             {"destination", {{"slot", "installation"}, {"entry", ""}}},
                             {"hash", old_tree},
                             {"undo", true}};
  journal.save();
  // The disk is made to match that pending destination, so only the ordering rule can refuse it.
  fs::rename(t.installation, t.parent / "new-aside");
  fs::rename(t.backup, t.installation);
  const std::string bytes = read_file(journal_path(t));
  EXPECT_EQ(validation_message([&] { MoveJournal::open(t.plan_path).settle(); }), "恢复顺序不一致");
  EXPECT_EQ(read_file(journal_path(t)), bytes);
}

// ---------------------------------------------------------------------------------------------
// Rolling back

TEST(MoveJournal, RollbackPutsTheNewTreeBackAndTheOldTreeInPlace) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  const auto installation = tree_hash(t.installation);
  const auto stage = tree_hash(t.stage);
  MoveJournal journal = run_update(t);
  // Both moves are recorded: installation to backup, then stage to installation.
  EXPECT_EQ(journal.data["operations"].size(), 2u);

  MoveJournal reopened = MoveJournal::open(t.plan_path, t.digest);
  // Each settled undo cancels the latest operation, so the list ends empty and both trees are back
  // where they began.
  reopened.rollback();
  EXPECT_EQ(tree_hash(t.installation), installation);
  EXPECT_EQ(tree_hash(t.stage), stage);
  EXPECT_FALSE(fs::exists(t.backup));
  EXPECT_EQ(MoveJournal::open(t.plan_path).data["state"], "restored");
  EXPECT_EQ(reopened.data["operations"], Json::array());
}

TEST(MoveJournal, RollbackStopsAtAFileAddedAfterTheNewTreeWentIn) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = run_update(t);
  // A file the new program added makes the installed tree differ from the recorded one.
  write_file(t.installation / "_internal" / "cache.bin", "written by the new program");
  const auto tree = tree_hash(t.parent);

  // The first undo is refused before any rename, so the tree, the two operations and the starting
  // state all stay.
  EXPECT_EQ(validation_message([&] { journal.rollback(); }), "文件已变化或目标存在未知文件，未覆盖");
  EXPECT_EQ(tree_hash(t.parent), tree);
  MoveJournal reopened = MoveJournal::open(t.plan_path);
  EXPECT_EQ(reopened.data["operations"].size(), 2u);
  EXPECT_TRUE(reopened.data["pending"].is_null());
  EXPECT_EQ(reopened.data["state"], "starting");
}

TEST(MoveJournal, RollbackOfAFirstSetupLeavesNoInstallation) {
  TempDir dir;
  Transaction t = make_transaction(dir.path(), {.new_install = true});
  const auto stage = tree_hash(t.stage);
  MoveJournal journal = begin(t);
  // A first setup records no initial tree, so rolling back leaves no installation at all.
  EXPECT_TRUE(journal.data["initial"].is_null());
  journal.move(t.stage, t.installation);
  journal.rollback();
  EXPECT_FALSE(fs::exists(t.installation));
  EXPECT_EQ(tree_hash(t.stage), stage);
  EXPECT_EQ(journal.data["state"], "restored");
}

TEST(MoveJournal, RollbackMovesNothingWhenTheInstallationIsAlreadyRestored) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  fs::create_directory(t.backup);
  // What the program-entry swap leaves after putting an entry back by itself.
  journal.move(t.installation / u8path("先看这里.txt"), t.backup / u8path("先看这里.txt"));
  journal.move(t.backup / u8path("先看这里.txt"), t.installation / u8path("先看这里.txt"));
  // Rollback finds the initial tree in place and only marks it restored, keeping both recorded
  // operations.
  journal.rollback();
  EXPECT_EQ(journal.data["state"], "restored");
  EXPECT_EQ(journal.data["operations"].size(), 2u);
}

TEST(MoveJournal, RollbackRefusesAnInstallationChangedOutsideTheJournal) {
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  MoveJournal journal = begin(t);
  // The change is made outside the journal, so the installation no longer matches initial and
  // nothing can be undone to reach it.
  write_file(t.installation / "config.json", "{\"user\": false}");
  EXPECT_EQ(validation_message([&] { journal.rollback(); }), "旧版完整性未能确认，保留全部恢复文件");
  // The refusal saves nothing: the state is still prepared.
  EXPECT_EQ(MoveJournal::open(t.plan_path).data["state"], "prepared");
}

// ---------------------------------------------------------------------------------------------
// Acknowledgement and commit

class Acknowledged : public ::testing::Test {
 protected:
  void SetUp() override {
    t = make_transaction(dir.path());
    // Held in an optional because the journal can only be begun once the transaction exists.
    journal.emplace(run_update(t));
  }
  // An acknowledgement that passes once child pid 4242 is recorded; the tests vary one member at a
  // time.
  static Json ack(std::int64_t pid = 4242) { return Json{{"version", "2.0.0"}, {"pid", pid}, {"ready", true}}; }

  TempDir dir;
  Transaction t;
  std::optional<MoveJournal> journal;  // the journal of a transaction in state "starting"
};

TEST_F(Acknowledged, AnswersFalseWithoutAMatchingAcknowledgement) {
  kivo::testing::write_ack(t, ack());
  // verified_ack needs a recorded child pid to compare the acknowledgement with.
  EXPECT_FALSE(journal->verified_ack());  // no child recorded yet
  journal->state("startup", {{"child", {{"pid", 4242}}}});

  Json no_ready = ack();
  no_ready["ready"] = false;
  Json extra = ack();
  extra["build"] = "17";
  Json text_pid = ack();
  text_pid["pid"] = "4242";
  Json other_version = ack();
  other_version["version"] = "1.0.0";
  // Another pid, not ready, an extra member, a pid given as text, another version or a non-object
  // all answer false.
  for (const Json& wrong : {ack(4243), no_ready, extra, text_pid, other_version, Json::array()}) {
    SCOPED_TRACE(dump_line(wrong));
    kivo::testing::write_ack(t, wrong);
    EXPECT_FALSE(journal->verified_ack());
  }
  // Truncated JSON and a missing file also answer false rather than raising.
  write_file(t.work / "started.json", "{\"version\": ");
  EXPECT_FALSE(journal->verified_ack());
  fs::remove(t.work / "started.json");
  EXPECT_FALSE(journal->verified_ack());

  kivo::testing::write_ack(t, ack());
  EXPECT_TRUE(journal->verified_ack());
  // Files in the user data folder do not affect the check.
  write_file(t.installation / "data" / "new-user-file", "users may add files");
  EXPECT_TRUE(journal->verified_ack());
}

TEST_F(Acknowledged, RaisesWhenTheInstalledFilesDifferFromTheManifest) {
  journal->state("startup", {{"child", {{"pid", 4242}}}});
  kivo::testing::write_ack(t, ack());
  // An extra file in a program entry raises the file-set refusal; once it is removed, changed
  // content raises the fingerprint refusal.
  write_file(t.installation / "_internal" / "extra.dll", "x");
  EXPECT_EQ(validation_message([&] { journal->verified_ack(); }), "新版文件集合已变化，无法确认更新成功");
  fs::remove(t.installation / "_internal" / "extra.dll");

  write_file(t.installation / "_internal" / "core.dll", "new corE");
  EXPECT_EQ(validation_message([&] { journal->verified_ack(); }), "新版文件指纹不一致，未执行恢复");
}

TEST_F(Acknowledged, CommitRecordsTheAcknowledgementItVerified) {
  // Committing before any child is recorded is refused.
  EXPECT_EQ(validation_message([&] { journal->commit(); }), "尚未收到新版启动回执，保留原版备份");
  journal->state("startup", {{"child", {{"pid", 4242}}}});
  kivo::testing::write_ack(t, ack(1));
  EXPECT_EQ(validation_message([&] { journal->commit(); }), "尚未收到新版启动回执，保留原版备份");
  // A refused commit leaves the saved state at startup.
  EXPECT_EQ(MoveJournal::open(t.plan_path).data["state"], "startup");

  kivo::testing::write_ack(t, ack());
  journal->commit();
  Json record = MoveJournal::open(t.plan_path, t.digest).data;
  EXPECT_EQ(record["state"], "installed");
  EXPECT_EQ(record["installed_program_verified"], true);
  // commit stores the digest of the acknowledgement it accepted, its time and the recorded child.
  EXPECT_EQ(record["ack_sha256"], update_install::sha256(t.work / "started.json"));
  EXPECT_TRUE(record["committed_at"].is_number_float());
  EXPECT_EQ(record["child"]["pid"], 4242);
}

}  // namespace
}  // namespace kivo::update_recovery
