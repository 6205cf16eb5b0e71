// The crash matrix: a child process runs a transaction and dies at every point around its renames
// and journal saves; opening the journal, settling and rolling back must then leave the
// installation exactly as it was before the transaction began.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"
#include "tests/update_recovery/transaction_fixture.h"

namespace kivo::update_recovery {
namespace {

namespace fs = std::filesystem;
using kivo::testing::make_transaction;
using kivo::testing::TempDir;
using kivo::testing::Transaction;

constexpr int kDied = 70;
constexpr int kNoJournal = -1;

struct CrashCase {
  std::string name;
  std::string scenario;  // see journal_crash_child.cpp
  std::string crash;
  int operations;        // applied operations once the pending move is settled; kNoJournal: none
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.scenario << " " << c.crash; }

// The points around one journalled move: its pending save torn, before and after its rename, its
// settling save torn, and after it settled.
void add_move(std::vector<CrashCase>& cases, const std::string& scenario, const std::string& label, int& save,
              int number, int& operations, bool rename_succeeds = true) {
  const std::string n = std::to_string(number);
  cases.push_back({label + "_PendingSaveTorn", scenario, "save:" + std::to_string(++save), operations});
  cases.push_back({label + "_BeforeRename", scenario, "at:rename" + n + "-before", operations});
  if (rename_succeeds) cases.push_back({label + "_AfterRename", scenario, "at:rename" + n + "-after", ++operations});
  cases.push_back({label + "_SettleSaveTorn", scenario, "save:" + std::to_string(++save), operations});
  cases.push_back({label + "_Settled", scenario, "at:move" + n + "-done", operations});
}

std::vector<CrashCase> update_cases() {
  std::vector<CrashCase> cases = {{"Begin_SaveTorn", "update", "save:1", kNoJournal},
                                  {"Begin_Saved", "update", "at:begun", 0}};
  int save = 1, operations = 0;
  add_move(cases, "update", "MoveOld", save, 1, operations);
  add_move(cases, "update", "MoveNew", save, 2, operations);
  cases.push_back({"Starting_SaveTorn", "update", "save:" + std::to_string(++save), operations});
  cases.push_back({"Starting_Saved", "update", "at:starting", operations});
  return cases;
}

std::vector<CrashCase> swap_cases() {
  std::vector<CrashCase> cases = {{"Begin_SaveTorn", "swap", "save:1", kNoJournal},
                                  {"Begin_Saved", "swap", "at:begun", 0}};
  int save = 1, operations = 0;
  add_move(cases, "swap", "WholeMoveRefused", save, 1, operations, false);
  // Three old entries leave, then three new entries come in (see transaction_fixture.h).
  for (int i = 1; i <= 3; ++i) add_move(cases, "swap", "Old" + std::to_string(i), save, 1 + i, operations);
  for (int i = 1; i <= 3; ++i) add_move(cases, "swap", "New" + std::to_string(i), save, 4 + i, operations);
  cases.push_back({"Starting_SaveTorn", "swap", "save:" + std::to_string(++save), operations});
  cases.push_back({"Starting_Saved", "swap", "at:starting", operations});
  return cases;
}

// A recovery that dies while rolling back a finished update is itself recovered.
std::vector<CrashCase> rollback_cases() {
  return {
      {"UndoNew_PendingSaveTorn", "rollback", "save:1", 2},
      {"UndoNew_BeforeRename", "rollback", "at:rename1-before", 2},
      {"UndoNew_AfterRename", "rollback", "at:rename1-after", 1},
      {"UndoNew_SettleSaveTorn", "rollback", "save:2", 1},
      {"UndoOld_PendingSaveTorn", "rollback", "save:3", 1},
      {"UndoOld_BeforeRename", "rollback", "at:rename2-before", 1},
      {"UndoOld_AfterRename", "rollback", "at:rename2-after", 0},
      {"UndoOld_SettleSaveTorn", "rollback", "save:4", 0},
      {"Restored_SaveTorn", "rollback", "save:5", 0},
      {"Restored", "rollback", "at:rolled-back", 0},
  };
}

fs::path crash_child() {
  fs::path self = platform::current_executable();
  return self.parent_path() / ("kivo_journal_crash_child" + self.extension().string());
}

int temporary_journals(const fs::path& work) {
  int count = 0;
  for (const std::string& name : platform::list_directory(work))
    if (name.rfind("recovery.json.", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".tmp") ++count;
  return count;
}

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashMatrix, RollbackRestoresTheInitialTree) {
  const CrashCase& c = GetParam();
  TempDir dir;
  Transaction t = make_transaction(dir.path());
  const auto installation = tree_hash(t.installation);
  const auto stage = tree_hash(t.stage);
  if (c.scenario == "rollback") {
    MoveJournal journal = MoveJournal::begin(t.plan_path, t.plan, t.digest);
    journal.move(t.installation, t.backup);
    journal.move(t.stage, t.installation);
    journal.state("starting");
  }

  platform::SpawnOptions options;
  options.program = crash_child();
  options.arguments = {c.scenario, platform::path_text(t.plan_path), t.digest, c.crash};
  platform::Child child = platform::spawn(options);
  auto code = child.wait(120);
  if (!code) child.kill();
  ASSERT_EQ(code, kDied) << "the child did not die at " << c.crash;
  EXPECT_EQ(temporary_journals(t.work), c.crash.rfind("save:", 0) == 0 ? 1 : 0);

  if (c.operations == kNoJournal) {
    EXPECT_FALSE(fs::exists(t.work / "recovery.json"));
    EXPECT_THROW(MoveJournal::open(t.plan_path, t.digest), OsError);
    EXPECT_EQ(tree_hash(t.installation), installation);
    return;
  }
  MoveJournal journal = MoveJournal::open(t.plan_path, t.digest);
  journal.settle();
  EXPECT_TRUE(journal.data["pending"].is_null());
  EXPECT_EQ(journal.data["operations"].size(), static_cast<std::size_t>(c.operations));
  journal.rollback();

  EXPECT_EQ(tree_hash(t.installation), installation);
  EXPECT_EQ(tree_hash(t.stage), stage);
  EXPECT_EQ(MoveJournal::open(t.plan_path, t.digest).data["state"], "restored");
}

std::string case_name(const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Update, CrashMatrix, ::testing::ValuesIn(update_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(ProgramSwap, CrashMatrix, ::testing::ValuesIn(swap_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Rollback, CrashMatrix, ::testing::ValuesIn(rollback_cases()), case_name);

}  // namespace
}  // namespace kivo::update_recovery
