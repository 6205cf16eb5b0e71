// Power losses at every recorded change of five transactions, over a bounded sample of the disk
// states each may leave (the bench program power_loss_bench runs longer samples).
#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "tests/power_loss/scenarios.h"
#include "tests/power_loss/simulator.h"
#include "tests/support/test_support.h"

namespace kivo::power_loss {
namespace {

namespace pf = kivo::platform;
using kivo::testing::TempDir;
using kivo::testing::read_file;

// The simulation models durability itself, so its disk states live in memory where one is
// mounted: every check forces records to the disk, which a real disk makes slow.
class MemorySandbox {
 public:
  MemorySandbox() {
    if (fs::is_directory("/dev/shm")) {
      path_ = fs::path("/dev/shm") / ("kivo-power-loss-" + uuid4_hex());
      fs::create_directories(path_);
    } else {
      fallback_.emplace();
      path_ = fallback_->path();
    }
  }
  ~MemorySandbox() {
    std::error_code ignored;
    if (!fallback_) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::optional<TempDir> fallback_;
};

// The model itself: what a flush and a directory sync keep, and what they do not.
TEST(DiskModel, LosesOnlyWhatWasNotForcedToTheDisk) {
  TempDir dir;
  const fs::path root = dir / "disk";
  fs::create_directories(root / "d");
  kivo::testing::write_file(root / "old.json", "old");
  DiskModel model(root);
  {
    Recording recording;
    {
      pf::File file = pf::File::open(root / "d" / "plain.tmp", pf::File::Mode::kCreateExclusive);
      file.write_all("x", 1);  // never flushed, and its directory never synced
    }
    pf::rename_no_replace(root / "d" / "plain.tmp", root / "d" / "plain.json");
    pf::File file = pf::File::open(root / "flushed.tmp", pf::File::Mode::kCreateExclusive);
    file.write_all("new", 3);
    file.sync();
    file.close();
    pf::replace_durably(root / "flushed.tmp", root / "old.json");
    recording.stop();
    for (const auto& change : recording.log) model.apply(change);
  }
  std::mt19937_64 random(1);
  std::set<std::string> plain;
  for (const auto& choice : model.states(1000, 0, random)) {
    model.materialise(choice);
    std::string seen;
    for (const auto& entry : fs::directory_iterator(root / "d"))
      seen += entry.path().filename().string() + "=" + read_file(entry.path());
    plain.insert(seen);
    EXPECT_EQ(read_file(root / "old.json"), "new");
    EXPECT_FALSE(fs::exists(root / "flushed.tmp"));
  }
  // Both operations of d and the data may each be lost, the rename only after the creation.
  EXPECT_EQ(plain, (std::set<std::string>{"", "plain.tmp=", "plain.tmp=x", "plain.json=", "plain.json=x"}));
}

class PowerLoss : public ::testing::TestWithParam<Scenario> {};

TEST_P(PowerLoss, RecoveryEndsInTheOldOrTheNewTree) {
  MemorySandbox dir;
  SimulationOptions options;
  options.seed = 20261216;
  options.enumerate_limit = 8;
  options.samples = 4;
  SimulationResult result = simulate(GetParam(), dir.path(), options);
  std::cout << scenario_name(GetParam()) << ": " << result.crash_points << " crash points, " << result.states
            << " disk states checked, " << result.violations << " violations\n";
  RecordProperty("crash_points", result.crash_points);
  RecordProperty("disk_states", static_cast<int>(result.states));
  EXPECT_GT(result.crash_points, 10);
  EXPECT_EQ(result.violations, 0u);
  for (const auto& message : result.messages) ADD_FAILURE() << message;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, PowerLoss, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& param) { return scenario_name(param.param); });

// The disk states in which sampling found violations, each reproduced on its own.
struct FoundCase {
  const char* name;
  Scenario scenario;
  std::function<std::function<bool(const pf::FsChange&)>()> after;  // a fresh matcher per run
  std::vector<std::string> lost_entries;
  std::vector<std::string> lost_data;
};

bool named(const pf::FsChange& change, const std::string& name) {
  return change.path.filename() == name || change.destination.filename() == name;
}

std::function<bool(const pf::FsChange&)> nth_journal_save(int n) {
  return [n, seen = 0](const pf::FsChange& c) mutable {
    return c.kind == pf::FsChange::Kind::kReplace && c.destination.filename() == "recovery.json" && ++seen == n;
  };
}

std::function<bool(const pf::FsChange&)> at_end() { return nullptr; }

const FoundCase kFound[] = {
    // The plan was renamed into place but its data never flushed: an empty plan.json beside a
    // journal, which neither discovery nor recovery can read.
    {"EmptyPlanBesideJournal", Scenario::kUpdate, [] { return nth_journal_save(1); }, {}, {"plan.json"}},
    // A committed update whose stage was never flushed: the new program's files and the user's
    // copied save file come back empty while the journal says "installed".
    {"CommittedUpdateWithEmptyFiles", Scenario::kUpdate, at_end, {}, {"core.dll", "save.db"}},
    // The work directory's own entry beside the installation was never synced: with it go the
    // journal and the backup of every old program entry the swap had moved out.
    {"WorkDirectoryLostAfterSwap", Scenario::kSwap, at_end, {".kivo-update-*"}, {}},
    // An entry move recorded as applied whose rename the disk lost: the undo finds nothing to
    // move back and recovery stops.
    {"EntryMoveLostAfterItsRecord", Scenario::kSwap,
     [] {
       return [moved = false](const pf::FsChange& c) mutable {
         if (c.kind == pf::FsChange::Kind::kRename && named(c, "先看这里.txt")) moved = true;
         return moved && c.kind == pf::FsChange::Kind::kReplace && c.destination.filename() == "recovery.json";
       };
     },
     {"先看这里.txt"},
     {}},
};

void PrintTo(const FoundCase& c, std::ostream* out) { *out << c.name; }

class FoundViolation : public ::testing::TestWithParam<FoundCase> {};

TEST_P(FoundViolation, DiskStateRecovers) {
  MemorySandbox dir;
  const FoundCase& c = GetParam();
  EXPECT_EQ(check_disk_state(c.scenario, dir.path(), DiskState{c.after(), c.lost_entries, c.lost_data}), "");
}

INSTANTIATE_TEST_SUITE_P(Sampling, FoundViolation, ::testing::ValuesIn(kFound),
                         [](const ::testing::TestParamInfo<FoundCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kivo::power_loss
