/*
 * Tests starting and cancelling a prepared update, using PlanFixture, which writes an update plan
 * into its work directory. start_helper must remove old status.json and cancel records before it
 * spawns kivo-updater.exe from the work directory, with the plan path and its digest and all
 * standard streams set to null. An expired plan must throw and change nothing.
 * cancel_prepared_update retires a hand-off plan owned by this process by moving it to
 * prepare-cancelled-plan.json and writing a cancel marker. It refuses when any owner field differs
 * or any updater record shows the hand-off already began, and a refusal keeps the plan and writes
 * no marker.
 */
#include "core/update_install/helper_start.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "tests/update_install/plan_fixture.h"

namespace kivo::update_install {
namespace {

using kivo::testing::PlanFixture;
using kivo::testing::read_file;
using kivo::testing::write_file;

// status_nofollow does not follow links, so a dangling link still counts as present.
bool present(const fs::path& path) { return platform::status_nofollow(path).exists; }

TEST(StartHelper, RemovesOldRecordsAndStartsTheWorkDirectoryUpdater) {
  PlanFixture f;
  std::string digest = f.write_update();
  write_file(f.work_dir / "status.json", R"({"state": "failed"})");
  write_file(f.work_dir / "cancel", "");
  std::vector<platform::SpawnOptions> started;
  StartHelperOptions options;
  // The checks inside the spawn callback prove the old records were removed before the updater
  // starts, not after.
  options.spawn = [&](const platform::SpawnOptions& o) {
    // The old records are gone before the updater starts.
    EXPECT_FALSE(present(f.work_dir / "status.json"));
    EXPECT_FALSE(present(f.work_dir / "cancel"));
    started.push_back(o);
    return platform::Child();
  };
  start_helper(f.plan_path, options);
  ASSERT_EQ(started.size(), 1u);
  const auto& o = started[0];
  EXPECT_TRUE(same_path(o.program, f.work_dir / "kivo-updater.exe"));
  EXPECT_EQ(o.arguments, (std::vector<std::string>{platform::path_text(f.plan_path), digest}));
  ASSERT_TRUE(o.working_directory.has_value());
  EXPECT_TRUE(same_path(*o.working_directory, f.work_dir));
  EXPECT_TRUE(o.hidden_window);
  EXPECT_EQ(o.stdin_mode, platform::Stdio::kNull);
  EXPECT_EQ(o.stdout_mode, platform::Stdio::kNull);
  EXPECT_EQ(o.stderr_mode, platform::Stdio::kNull);
}

TEST(StartHelper, ExpiredPlanChangesNothing) {
  PlanFixture f;
  UpdatePlanFields fields = f.update_fields();
  // Moving "created" back 3601 seconds puts it just past one hour, so validation fails and neither
  // old record is removed.
  fields.created -= 3601;
  f.write(make_update_plan(fields));
  write_file(f.work_dir / "status.json", R"({"state": "failed"})");
  write_file(f.work_dir / "cancel", "");
  StartHelperOptions options;
  bool spawned = false;
  options.spawn = [&](const platform::SpawnOptions&) {
    spawned = true;
    return platform::Child();
  };
  try {
    start_helper(f.plan_path, options);
    ADD_FAILURE() << "an expired plan started";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "无效的更新事务");
  }
  EXPECT_FALSE(spawned);
  EXPECT_TRUE(present(f.work_dir / "status.json"));
  EXPECT_TRUE(present(f.work_dir / "cancel"));
}

// A plan prepared by this process for an automatic hand-off.
Json handoff_plan(const PlanFixture& f) {
  UpdatePlanFields fields = f.update_fields();
  // Only plans marked wait_owner_handoff can be cancelled; the "no hand-off" case erases this
  // member.
  fields.wait_owner_handoff = true;
  return make_update_plan(fields);
}

TEST(CancelPreparedUpdate, RetiresOwnPlanOnce) {
  PlanFixture f;
  f.write(handoff_plan(f));
  std::string bytes = read_file(f.plan_path);
  // The retired file holds the plan's original bytes. A second call throws OsError because the
  // plan file is gone, and it leaves the retired copy as it was.
  fs::path retired = cancel_prepared_update(f.plan_path, f.installation, "1.2.3");
  EXPECT_TRUE(same_path(retired, f.work_dir / "prepare-cancelled-plan.json"));
  EXPECT_EQ(read_file(retired), bytes);
  EXPECT_FALSE(present(f.plan_path));
  EXPECT_TRUE(present(f.work_dir / "cancel"));
  // The second call finds no plan.
  EXPECT_THROW(cancel_prepared_update(f.plan_path, f.installation, "1.2.3"), OsError);
  EXPECT_EQ(read_file(retired), bytes);
}

struct CancelRefusal {
  const char* name;
  std::function<void(Json&, PlanFixture&)> change;  // applied to the plan before it is written
  std::function<void(PlanFixture&)> disturb;        // applied to the work directory afterwards
  std::string message;
};

// Each case changes one plan member or adds one item to the work directory. Owner pid, owner
// stamp, version and installation must match the caller. A status, owner-ready, journal or swap
// record means the hand-off already began. A backup directory and an existing retired plan each
// give their own message.
TEST(CancelPreparedUpdate, RefusesWhatIsNotThisProcessesPendingHandOff) {
  const std::string foreign = "自动更新取消记录不属于本次待交接事务，已保留原计划";
  auto none = [](Json&, PlanFixture&) {};
  auto nothing = [](PlanFixture&) {};
  auto file = [](const char* name) { return [name](PlanFixture& f) { write_file(f.work_dir / name, "{}"); }; };
  const std::vector<CancelRefusal> cases = {
      {"another process", [](Json& p, PlanFixture&) { p["owner_pid"] = p["owner_pid"].get<std::uint32_t>() + 1; },
       nothing, foreign},
      {"a later process with the same id",
       [](Json& p, PlanFixture&) { p["owner_stamp"] = p["owner_stamp"].get<std::uint64_t>() + 1; }, nothing, foreign},
      {"another version", [](Json& p, PlanFixture&) { p["version"] = "1.2.4"; }, nothing, foreign},
      {"another installation",
       [](Json& p, PlanFixture& f) { p["installation"] = platform::path_text(f.root / "其它"); }, nothing, foreign},
      {"no hand-off", [](Json& p, PlanFixture&) { p.erase("wait_owner_handoff"); }, nothing, foreign},
      {"status record written", none, file("status.json"), foreign},
      {"owner-ready marker", none, file("owner-ready"), foreign},
      {"move journal", none, file("recovery.json"), foreign},
      {"swap record", none, file("program-swap.json"), foreign},
      {"backup directory", none, [](PlanFixture& f) { fs::create_directories(f.work_dir / "previous"); },
       "更新路径不在指定安装目录"},
      {"retired plan already there", none, file("prepare-cancelled-plan.json"), "已有取消计划，未覆盖任何更新记录"},
  };
  // A fresh fixture per case keeps files written by one case from affecting the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    Json plan = handoff_plan(f);
    c.change(plan, f);
    f.write(plan);
    c.disturb(f);
    try {
      cancel_prepared_update(f.plan_path, f.installation, "1.2.3");
      ADD_FAILURE() << "cancelled";
    } catch (const ValidationError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
    // Every refusal must keep the plan in place and write no cancel marker.
    EXPECT_TRUE(present(f.plan_path));
    EXPECT_FALSE(present(f.work_dir / "cancel"));
  }
}

}  // namespace
}  // namespace kivo::update_install
