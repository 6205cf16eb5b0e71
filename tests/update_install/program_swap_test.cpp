/*
 * Tests ProgramSwap, which moves the installation's program entries into a backup directory and
 * the stage's program entries into the installation, leaving user data such as data and
 * config.json in place, and records its progress in program-swap.json in the transaction's work
 * directory. Each test builds a transaction with make_transaction and hashes the installation,
 * stage and user data in SetUp. It then drives replace() through a Renames hook that can refuse
 * chosen moves. After a failure the tests compare the hashes again and read the record's state and
 * its old and new lists to see how far the put-back got.
 */
#include "core/update_install/program_swap.h"

#include <gtest/gtest.h>

#include <exception>
#include <functional>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"
#include "tests/support/faults.h"
#include "tests/support/test_support.h"
#include "tests/update_recovery/transaction_fixture.h"

namespace kivo::update_install {
namespace {

namespace fs = std::filesystem;
using kivo::testing::make_transaction;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::Transaction;
using kivo::testing::u8path;
using kivo::testing::write_file;
using update_recovery::tree_hash;

// Renames for real unless `refuse` picks the call, which then fails as a held file would.
struct Renames {
  // Chooses per call whether to refuse. It gets both source and destination, so a test can target
  // one entry in one direction, such as leaving the backup.
  std::function<bool(const fs::path& source, const fs::path& destination)> refuse;
  // Counts every attempt, refused ones included, because the increment comes before the refusal.
  int calls = 0;

  // The returned function captures this, so the Renames must outlive any ProgramSwap built from
  // it.
  ProgramSwap::RenameFn fn() {
    return [this](const fs::path& source, const fs::path& destination) {
      ++calls;
      if (refuse && refuse(source, destination))
        throw OsError("held open: " + platform::path_text(source), kErrorSharingViolation, 13);
      rename_released(source, destination);
    };
  }
};

// Compares only the last component, so it can match an entry by name or a directory such as the
// backup by its own name.
bool named(const fs::path& path, const char* name) { return platform::path_text(path.filename()) == name; }

Json swap_record(const Transaction& t) { return parse_json(read_file(t.work / "program-swap.json")); }

class ProgramSwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh transaction in its own temporary directory. These hashes are the
    // reference every restore is checked against.
    t = make_transaction(dir.path());
    installation = tree_hash(t.installation);
    stage = tree_hash(t.stage);
    user_data = tree_hash(t.installation / "data");
  }
  ProgramSwap swap(Renames& renames) { return ProgramSwap(t.installation, t.stage, t.backup, renames.fn()); }

  TempDir dir;
  Transaction t;
  std::optional<std::string> installation, stage, user_data;
};

TEST_F(ProgramSwapTest, ReplaceMovesProgramEntriesOnly) {
  Renames renames;
  ProgramSwap s = swap(renames);
  s.replace();

  EXPECT_EQ(read_file(t.installation / u8path("栗栗助手.exe")), "new program");
  EXPECT_EQ(read_file(t.installation / "_internal" / "core.dll"), "new core");
  EXPECT_TRUE(fs::exists(t.installation / u8path("本次更新.txt")));
  EXPECT_FALSE(fs::exists(t.installation / u8path("先看这里.txt")));
  EXPECT_FALSE(fs::exists(t.installation / "_internal" / "sub"));
  EXPECT_EQ(tree_hash(t.installation / "data"), user_data);
  EXPECT_EQ(read_file(t.installation / "config.json"), "{\"user\": true}");

  std::vector<std::string> in_backup;
  for (const auto& entry : fs::directory_iterator(t.backup)) in_backup.push_back(platform::path_text(entry.path().filename()));
  std::sort(in_backup.begin(), in_backup.end());
  EXPECT_EQ(in_backup, (std::vector<std::string>{"_internal", "先看这里.txt", "栗栗助手.exe"}));
  // The user's copies stay behind in the stage.
  EXPECT_TRUE(fs::exists(t.stage / "data" / "save.db"));
  EXPECT_TRUE(fs::exists(t.stage / "config.json"));

  // The record is compared byte for byte, so field order and the dump_line format are checked too.
  // The old list matches the sorted backup listing.
  const std::string text = read_file(t.work / "program-swap.json");
  EXPECT_EQ(text, dump_line(Json{{"schema", 1},
                                 {"state", "replaced"},
                                 {"old", {"_internal", "先看这里.txt", "栗栗助手.exe"}},
                                 {"new", {"_internal", "本次更新.txt", "栗栗助手.exe"}},
                                 {"installation", platform::path_text(t.installation)},
                                 {"backup", platform::path_text(t.backup)}}));
  // Three entries out to the backup plus three in from the stage make 6. The user data costs no
  // renames.
  EXPECT_EQ(renames.calls, 6);
}

TEST_F(ProgramSwapTest, ReplaceRefusesAnIncompleteStageBeforeWritingAnything) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"without _internal", [&] { fs::rename(t.stage / "_internal", t.parent / "aside"); }},
      {"without an application", [&] { fs::rename(t.stage / u8path("栗栗助手.exe"), t.stage / u8path("栗栗助手.exe.bak")); }},
  };
  // Each case damages its own fresh transaction. t is reassigned so that swap() builds on it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir fresh;
    t = make_transaction(fresh.path());
    c.damage();
    // Hashing the parent covers installation, stage, backup and work directory, so even a record
    // file written before the refusal would show up.
    const auto before = tree_hash(t.parent);
    Renames renames;
    ProgramSwap s = swap(renames);
    try {
      s.replace();
      ADD_FAILURE() << "an incomplete stage must be refused";
    } catch (const ValidationError& error) {
      EXPECT_STREQ(error.what(), "待安装程序文件不完整，原程序未改变");
    }
    EXPECT_EQ(tree_hash(t.parent), before);
    // No rename was attempted: the stage is checked before any move.
    EXPECT_EQ(renames.calls, 0);
  }
}

TEST_F(ProgramSwapTest, FailureOnTheThirdOldEntryPutsTheFirstTwoBack) {
  Renames renames;
  // Refuses by name alone. The third old entry in sorted order is the application, so two entries
  // have already moved out when this refusal hits.
  renames.refuse = [](const fs::path& source, const fs::path&) { return named(source, "栗栗助手.exe"); };
  ProgramSwap s = swap(renames);
  try {
    s.replace();
    FAIL() << "the swap must fail";
  } catch (const ProgramRecoveryError&) {
    FAIL() << "the restore succeeded";
  } catch (const OsError& error) {
    EXPECT_EQ(error.winerror(), kErrorSharingViolation);
    EXPECT_NE(std::string(error.what()).find("held open"), std::string::npos);
  }
  EXPECT_EQ(renames.calls, 5);  // two moved, the third refused, two put back
  EXPECT_EQ(tree_hash(t.installation), installation);
  EXPECT_EQ(tree_hash(t.stage), stage);
  Json record = swap_record(t);
  EXPECT_EQ(record["state"], "restored");
  // After a complete restore both lists are empty, and the backup stays behind as an empty
  // directory.
  EXPECT_EQ(record["old"], Json::array());
  EXPECT_EQ(record["new"], Json::array());
  ASSERT_TRUE(fs::is_directory(t.backup));
  EXPECT_TRUE(fs::is_empty(t.backup));
}

TEST_F(ProgramSwapTest, FailureWhilePlacingNewEntriesRestoresBothSides) {
  Renames renames;
  renames.refuse = [&](const fs::path& source, const fs::path&) {
    // Refuses only the move of the new text file out of the stage. By then all old entries sit in
    // the backup, so both sides must be restored.
    return named(source, "本次更新.txt") && source.parent_path() == platform::absolute_path(t.stage);
  };
  ProgramSwap s = swap(renames);
  EXPECT_THROW(s.replace(), OsError);
  EXPECT_EQ(tree_hash(t.installation), installation);
  EXPECT_EQ(tree_hash(t.stage), stage);
  EXPECT_EQ(swap_record(t)["state"], "restored");
}

TEST_F(ProgramSwapTest, AFailingPutBackRaisesProgramRecoveryError) {
  Renames renames;
  renames.refuse = [&](const fs::path& source, const fs::path& destination) {
    // The backup directory is named previous, so third_old refuses the third move out. first_back
    // then refuses the later put-back of _internal from the backup.
    const bool third_old = named(source, "栗栗助手.exe") && named(destination.parent_path(), "previous");
    const bool first_back = named(source, "_internal") && source.parent_path() == platform::absolute_path(t.backup);
    return third_old || first_back;
  };
  ProgramSwap s = swap(renames);
  try {
    s.replace();
    FAIL() << "the swap must fail";
  } catch (const ProgramRecoveryError& error) {
    EXPECT_STREQ(error.what(), "程序文件恢复未完成；请保留故障目录中的 previous 和 program-swap.json。");
    // The recovery error carries no OS codes of its own. The restore's OsError is nested inside it
    // as the cause.
    EXPECT_FALSE(error.winerror());
    EXPECT_FALSE(error.errnum());
    try {
      std::rethrow_if_nested(error);
      ADD_FAILURE() << "the restore's error must be the cause";
    } catch (const OsError& cause) {
      EXPECT_EQ(cause.winerror(), kErrorSharingViolation);
      EXPECT_NE(std::string(cause.what()).find("_internal"), std::string::npos);
    }
  }
  Json record = swap_record(t);
  EXPECT_EQ(record["state"], "restoring");
  // Put-back runs in reverse: 先看这里.txt went back first, so only _internal is still listed in old
  // and still sits in the backup.
  EXPECT_EQ(record["old"], Json::array({"_internal"}));
  EXPECT_EQ(record["new"], Json::array());
  EXPECT_TRUE(fs::exists(t.backup / "_internal" / "core.dll"));
  EXPECT_TRUE(fs::exists(t.installation / u8path("先看这里.txt")));
}

TEST_F(ProgramSwapTest, RecordAndBackupFailuresBeforeTheFirstMoveAreRaisedUnchanged) {
  Renames renames;
  {
    ProgramSwap s = swap(renames);
    kivo::testing::ArmedFaults faults;
    // The first replace-type write is the prepared record. Failing it stops the swap before the
    // backup directory exists.
    faults.arm(platform::FsOp::kReplace, 1, kivo::testing::fault::kNoSpace);
    EXPECT_THROW(s.replace(), OsError);
    faults.disarm();
    EXPECT_FALSE(fs::exists(t.backup));
  }
  // A backup directory that already exists makes replace() fail after the prepared record is
  // written but before any rename.
  fs::create_directory(t.backup);
  {
    ProgramSwap s = swap(renames);
    EXPECT_THROW(s.replace(), OsError);
    EXPECT_EQ(swap_record(t)["state"], "prepared");
  }
  EXPECT_EQ(renames.calls, 0);
  EXPECT_EQ(tree_hash(t.installation), installation);
}

TEST_F(ProgramSwapTest, AFailingRecordWriteDuringTheSwapRestoresAndRaisesIt) {
  Renames renames;
  ProgramSwap s = swap(renames);
  // The first write is "prepared", the second the "saving_old" after the first entry moved.
  kivo::testing::ArmedFaults faults;
  faults.arm(platform::FsOp::kReplace, 2, kivo::testing::fault::kNoSpace);
  try {
    s.replace();
    ADD_FAILURE() << "the record write must fail the swap";
  } catch (const ProgramRecoveryError&) {
    ADD_FAILURE() << "the restore succeeded";
  } catch (const OsError& error) {
    // The ENOSPC from the record write is raised, not a ProgramRecoveryError, because the put-back
    // itself succeeded.
    EXPECT_EQ(error.errnum(), ENOSPC);
  }
  faults.disarm();
  EXPECT_EQ(tree_hash(t.installation), installation);
  EXPECT_EQ(swap_record(t)["state"], "restored");
}

TEST_F(ProgramSwapTest, ThroughTheJournalARestoredSwapNeedsNoRollbackMoves) {
  Renames renames;
  renames.refuse = [](const fs::path& source, const fs::path&) { return named(source, "栗栗助手.exe"); };
  // The journal performs each move with the refusing Renames, so it records every move ProgramSwap
  // makes.
  auto journal = update_recovery::MoveJournal::begin(t.plan_path, t.plan, t.digest, renames.fn());
  ProgramSwap s(t.installation, t.stage, t.backup,
                [&](const fs::path& source, const fs::path& destination) { journal.move(source, destination); });
  EXPECT_THROW(s.replace(), OsError);
  // Two entries out, the same two back, each journalled as a forward move.
  EXPECT_EQ(journal.data["operations"].size(), 4u);
  const int calls = renames.calls;
  journal.rollback();
  // The rename count is unchanged: the two put-back moves already cancel the two moves out, so
  // rollback has nothing left to move.
  EXPECT_EQ(renames.calls, calls);
  // Saving the restored state through the swap is expected to appear as the journal's state.
  s.save("restored");
  EXPECT_EQ(journal.data["state"], "restored");
  EXPECT_EQ(tree_hash(t.installation), installation);
}

}  // namespace
}  // namespace kivo::update_install
