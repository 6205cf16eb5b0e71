/*
 * Checks how update and setup plans are built and loaded. make_update_plan and make_setup_plan are
 * tested for member order and derived paths. load_plan is tested for what it accepts, its one-hour
 * age window and the exact message for each rule a plan can break, and recheck_plan for repeating
 * that check on a plan already read. Each case builds its own PlanFixture and writes the plan
 * through it, so the digest matches unless the case edits the file afterwards; refusals are
 * followed by a byte comparison showing nothing was written.
 */
#include "core/update_install/plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "tests/update_install/plan_fixture.h"

namespace kivo::update_install {
namespace {

using kivo::testing::load_error;
using kivo::testing::PlanFixture;
using kivo::testing::write_file;

// Member names in iteration order; the expected lists below are not alphabetical, so they pass
// only because Json keeps insertion order.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(MakePlan, MembersInFileOrder) {
  PlanFixture f;
  UpdatePlanFields update = f.update_fields();
  EXPECT_EQ(keys(make_update_plan(update)),
            (std::vector<std::string>{"schema", "id", "created", "installation", "stage", "backup", "executable",
                                      "version", "owner_pid", "owner_stamp", "files", "shutdown_assistant",
                                      "producer_build", "current_version"}));
  // Optional members are absent from the first plan and, once set, are appended after
  // current_version in this order.
  update.wait_owner_handoff = true;
  update.download_cache_archive = f.root / "KivoAssistant-1.2.3-pc-beta.zip";
  auto full = keys(make_update_plan(update));
  EXPECT_EQ(std::vector<std::string>(full.end() - 2, full.end()),
            (std::vector<std::string>{"wait_owner_handoff", "download_cache_archive"}));

  SetupPlanFields setup = f.setup_fields();
  setup.shortcut_targets = Json{{"Desktop", platform::path_text(f.root / "x" / kivo::testing::u8path("栗栗助手.exe"))}};
  setup.download_cache_archive = f.root / "KivoAssistant-1.2.3-pc-beta.zip";
  Json plan = make_setup_plan(setup);
  EXPECT_EQ(keys(plan),
            (std::vector<std::string>{"schema", "id", "created", "installation", "stage", "backup", "executable",
                                      "version", "owner_pid", "owner_stamp", "files", "setup", "new_install",
                                      "empty_install", "shutdown_assistant", "producer_build", "source_version",
                                      "shortcut_targets", "download_cache_archive"}));
  // The setup fields are not given a source version, so the member is written as null rather than
  // left out.
  EXPECT_TRUE(plan["source_version"].is_null());
  // The stage and backup paths are derived from the work directory, not taken from the fields.
  EXPECT_EQ(plan["stage"], platform::path_text(f.work_dir / "new"));
  EXPECT_EQ(plan["backup"], platform::path_text(f.work_dir / "previous"));
}

TEST(LoadPlan, ValidPlansLoad) {
  PlanFixture f;
  UpdatePlanFields update = f.update_fields();
  // 2^53 + 1 = 9007199254740993 is the first integer a double cannot hold, so this checks that the
  // stamp survives writing and reading as an exact integer.
  update.owner_stamp = (std::uint64_t{1} << 53) + 1;  // not representable as a double
  update.wait_owner_handoff = true;
  update.download_cache_archive = f.root / "cache" / kivo::testing::u8path("KivoAssistant-1.2.3-pc-beta.zip");
  std::string digest = f.write(make_update_plan(update));
  Json plan = load_plan(f.plan_path, digest);
  EXPECT_EQ(plan["owner_stamp"].get<std::uint64_t>(), 9007199254740993u);
  EXPECT_EQ(plan, make_update_plan(update));

  // The age limit: 3599 seconds loads.
  EXPECT_EQ(load_error(f.plan_path, digest, f.created + 3599), "");
}

// The check again after a wait runs on the plan already read: the same file passes, a plan that
// has grown too old or whose file changed by one byte is refused, and nothing is written.
TEST(LoadPlan, RecheckRefusesAnAgedOrChangedPlan) {
  PlanFixture f;
  const std::string digest = f.write(make_update_plan(f.update_fields()));
  // The plan is read once at creation time; recheck_plan then gets that parsed plan, the path and
  // the digest, and only the clock changes between calls.
  const Json plan = load_plan(f.plan_path, digest, [&] { return f.created; });
  // Returns the refusal message, or empty when the recheck passes; only ValidationError is caught,
  // so any other exception fails the test.
  auto recheck = [&](double now) {
    try {
      recheck_plan(f.plan_path, digest, plan, [now] { return now; });
      return std::string();
    } catch (const ValidationError& error) {
      return std::string(error.what());
    }
  };
  EXPECT_EQ(recheck(f.created + 3599), "");
  // At 3601 seconds the recheck refuses with the same message load_plan gives for that age.
  EXPECT_EQ(recheck(f.created + 3601), load_error(f.plan_path, digest, f.created + 3601));
  EXPECT_NE(recheck(f.created + 3601), "");
  std::string bytes = kivo::testing::read_file(f.plan_path);
  // The last byte becomes a newline if it was a space and a space otherwise, so the file differs
  // by exactly one byte.
  bytes.back() = bytes.back() == ' ' ? '\n' : ' ';
  kivo::testing::write_file(f.plan_path, bytes);
  EXPECT_EQ(recheck(f.created), "更新事务校验失败");
  EXPECT_EQ(kivo::testing::read_file(f.plan_path), bytes);
}

// Each block makes the installation match one state a setup plan can claim: absent with
// new_install, empty with empty_install, or holding the install marker with neither.
TEST(LoadPlan, SetupPlansLoadForEachDirectoryState) {
  {
    PlanFixture f;  // a directory that does not exist yet
    fs::remove_all(f.installation);
    SetupPlanFields setup = f.setup_fields();
    // Programs is a second accepted slot, and a versioned program name in another directory is
    // allowed as a target.
    setup.shortcut_targets =
        Json{{"Programs", platform::path_text(f.root / "other" / kivo::testing::u8path("栗栗助手2.0.1.exe"))}};
    EXPECT_EQ(load_error(f.plan_path, f.write(make_setup_plan(setup)), f.created), "");
  }
  {
    PlanFixture f;  // an empty directory
    fs::remove(f.installation / kivo::testing::u8path("栗栗助手.exe"));
    SetupPlanFields setup = f.setup_fields();
    setup.new_install = false;
    setup.empty_install = true;
    EXPECT_EQ(load_error(f.plan_path, f.write(make_setup_plan(setup)), f.created), "");
  }
  {
    PlanFixture f;  // a managed installation
    // The marker file under _internal is what makes an existing directory count as managed;
    // without it the table below expects a refusal.
    write_file(f.installation / "_internal" / "kivo-install.json", "{}");
    SetupPlanFields setup = f.setup_fields();
    setup.new_install = false;
    EXPECT_EQ(load_error(f.plan_path, f.write(make_setup_plan(setup)), f.created), "");
  }
}

// One attempt to load: the path and digest given to load_plan and the time it runs at.
struct Attempt {
  fs::path path;
  std::string digest;
  double now;
};

// One row of the refusal table: name labels failures through SCOPED_TRACE, prepare builds the
// files in a fresh fixture, and message is the exact text expected.
struct Refusal {
  const char* name;
  std::function<Attempt(PlanFixture&)> prepare;
  std::string message;
};

// Writes the update plan changed by `change` and tries it ten seconds later.
std::function<Attempt(PlanFixture&)> update_with(std::function<void(Json&, PlanFixture&)> change) {
  // The plan is written after the change, so its digest matches and ten seconds keep it inside the
  // age window; the refusal must come from the changed content.
  return [change](PlanFixture& f) {
    Json plan = make_update_plan(f.update_fields());
    change(plan, f);
    return Attempt{f.plan_path, f.write(plan), f.created + 10};
  };
}

std::function<Attempt(PlanFixture&)> setup_with(std::function<void(Json&, PlanFixture&)> change) {
  return [change](PlanFixture& f) {
    Json plan = make_setup_plan(f.setup_fields());
    change(plan, f);
    return Attempt{f.plan_path, f.write(plan), f.created + 10};
  };
}

std::string text(const fs::path& path) { return platform::path_text(path); }

TEST(LoadPlan, RefusesEachBrokenRuleWithItsMessage) {
  // Messages shared by several rows: the general refusal, and the one for paths that do not sit
  // where the work directory expects them.
  const std::string invalid = "无效的更新事务";
  const std::string outside = "更新路径不在指定安装目录";
  const std::vector<Refusal> cases = {
      {"one changed byte",
       [](PlanFixture& f) {
         // The digest is taken before the edit, so the edited file, still valid JSON, fails only
         // the digest check.
         std::string digest = f.write_update();
         std::string bytes = kivo::testing::read_file(f.plan_path);
         bytes.replace(bytes.find("1.2.3"), 5, "1.2.4");  // still valid JSON
         write_file(f.plan_path, bytes);
         return Attempt{f.plan_path, digest, f.created};
       },
       "更新事务校验失败"},
      {"schema", update_with([](Json& p, PlanFixture&) { p["schema"] = 2; }), invalid},
      {"schema as text", update_with([](Json& p, PlanFixture&) { p["schema"] = "1"; }), invalid},
      {"id in capitals",
       [](PlanFixture& f) {
         Json plan = make_update_plan(f.update_fields());
         std::string upper = f.id;
         for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         plan["id"] = upper;
         // A work directory named after the uppercase id, so the refusal comes from the id's case
         // and not from a name mismatch.
         fs::path dir = f.root / (".kivo-update-" + upper);
         fs::create_directories(dir);
         return Attempt{dir / "plan.json", f.write(plan, dir / "plan.json"), f.created};
       },
       invalid},
      {"directory of another id", update_with([](Json& p, PlanFixture&) { p["id"] = std::string(32, '0'); }), invalid},
      {"plan copied into another work directory",
       [](PlanFixture& f) {
         // The copy is byte-identical and passes the digest, but its directory name carries
         // another id.
         fs::path other = f.root / (".kivo-update-" + std::string(32, 'f')) / "plan.json";
         fs::create_directories(other.parent_path());
         std::string digest = f.write_update();
         fs::copy_file(f.plan_path, other);
         return Attempt{other, digest, f.created};
       },
       invalid},
      {"plan under another file name",
       [](PlanFixture& f) {
         // Right directory and matching digest, yet a file name other than the plan's own is
         // refused.
         fs::path other = f.work_dir / "plan-copy.json";
         return Attempt{other, f.write(make_update_plan(f.update_fields()), other), f.created};
       },
       invalid},
      {"3600 seconds old",
       [](PlanFixture& f) {
         // With 3599 accepted, exactly 3600 seconds is the first refused age; a creation time one
         // second in the future is refused as well.
         return Attempt{f.plan_path, f.write_update(), f.created + 3600};
       },
       invalid},
      {"dated one second ahead",
       [](PlanFixture& f) {
         return Attempt{f.plan_path, f.write_update(), f.created - 1};
       },
       invalid},
      {"executable not a program name", update_with([](Json& p, PlanFixture&) {
         // Only the extension's case differs, and the manifest lists the new name so the refusal
         // is about the name itself.
         p["executable"] = "栗栗助手.EXE";
         p["files"]["栗栗助手.EXE"] = std::string(64, 'a');
       }),
       invalid},
      {"expired plan with a backup directory: age comes first",
       [](PlanFixture& f) {
         // A leftover backup directory alone gives the outside message, but here the invalid
         // message shows that the age check runs first.
         fs::create_directories(f.work_dir / "previous");
         return Attempt{f.plan_path, f.write_update(), f.created + 4000};
       },
       invalid},
      {"shortcut selection in an update plan", update_with([](Json& p, PlanFixture& f) {
         p["shortcut_targets"] = Json{{"Desktop", text(f.root / "a" / kivo::testing::u8path("栗栗助手.exe"))}};
       }),
       "只有安装器可明确迁移其他目录入口"},
      {"shortcut selection with another slot", setup_with([](Json& p, PlanFixture& f) {
         // Startup is not among the accepted slots, which the plans above show to include Desktop
         // and Programs.
         p["shortcut_targets"] = Json{{"Startup", text(f.root / "a" / kivo::testing::u8path("栗栗助手.exe"))}};
       }),
       "入口迁移选择无效"},
      {"shortcut selection naming another program", setup_with([](Json& p, PlanFixture& f) {
         p["shortcut_targets"] = Json{{"Desktop", text(f.root / "a" / kivo::testing::u8path("x.exe"))}};
       }),
       "只允许迁移明确选中的助手入口"},
      {"download copy of another name", update_with([](Json& p, PlanFixture& f) {
         // The accepted cache name carries the -pc-beta suffix; this one lacks it.
         p["download_cache_archive"] = text(f.root / "KivoAssistant-1.2.3.zip");
       }),
       "下载缓存引用无效"},
      {"shutdown rule not a boolean", update_with([](Json& p, PlanFixture&) { p["shutdown_assistant"] = "yes"; }),
       "无效的更新退出规则"},
      {"hand-off option not a boolean", update_with([](Json& p, PlanFixture&) { p["wait_owner_handoff"] = 1; }),
       "无效的更新交接选项"},
      {"backup directory exists",
       [](PlanFixture& f) {
         // A backup directory present before the update starts is refused, even though the plan's
         // own paths are unchanged.
         fs::create_directories(f.work_dir / "previous");
         return Attempt{f.plan_path, f.write_update(), f.created};
       },
       outside},
      {"stage elsewhere", update_with([](Json& p, PlanFixture& f) { p["stage"] = text(f.root / "new"); }), outside},
      {"backup elsewhere", update_with([](Json& p, PlanFixture& f) { p["backup"] = text(f.work_dir / "old"); }),
       outside},
      {"installation in another directory", update_with([](Json& p, PlanFixture& f) {
         // The installation must sit directly beside the work directory; one level deeper is
         // refused.
         p["installation"] = text(f.root / "sub" / kivo::testing::u8path("栗栗助手"));
       }),
       outside},
      {"installation is the work directory",
       update_with([](Json& p, PlanFixture& f) { p["installation"] = text(f.work_dir); }), outside},
      {"installation named like a work directory",
       update_with([](Json& p, PlanFixture& f) { p["installation"] = text(f.root / ".kivo-update-x"); }), outside},
      {"setup flag without a boolean new_install", setup_with([](Json& p, PlanFixture&) { p["new_install"] = 1; }),
       "无效安装事务"},
      {"setup of a versioned program", setup_with([](Json& p, PlanFixture&) {
         // An update plan may keep a versioned executable name, but a setup plan with one is
         // refused.
         p["executable"] = "栗栗助手1.2.3.exe";
         p["files"]["栗栗助手1.2.3.exe"] = std::string(64, 'a');
       }),
       "无效安装事务"},
      {"new directory that someone created meanwhile", setup_with([](Json&, PlanFixture&) {}), "安装目录状态已改变"},
      {"existing directory that has gone", setup_with([](Json& p, PlanFixture& f) {
         p["new_install"] = false;
         fs::remove_all(f.installation);
       }),
       "安装目录状态已改变"},
      {"empty-directory flag not a boolean", setup_with([](Json& p, PlanFixture&) {
         p["new_install"] = false;
         p["empty_install"] = "no";
       }),
       "无效空目录安装事务"},
      {"empty directory that is no longer empty", setup_with([](Json& p, PlanFixture&) {
         p["new_install"] = false;
         // The fixture's program still sits in the directory, so the empty claim is false.
         p["empty_install"] = true;
       }),
       "原空目录已出现新文件，请重新选择安装目录"},
      {"existing directory without the install marker",
       setup_with([](Json& p, PlanFixture&) { p["new_install"] = false; }), "不是由本安装器管理的目录"},
      {"unsafe manifest name", update_with([](Json& p, PlanFixture&) { p["files"]["../escape.dll"] = "00"; }),
       "更新包路径不安全"},
      {"program missing from the manifest",
       update_with([](Json& p, PlanFixture&) { p["files"].erase("栗栗助手.exe"); }), "缺少启动入口"},
  };
  // Each row gets a fresh fixture, and the file is read before and after loading to show that a
  // refusal writes nothing to it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlanFixture f;
    Attempt attempt = c.prepare(f);
    std::string before = kivo::testing::read_file(attempt.path);
    EXPECT_EQ(load_error(attempt.path, attempt.digest, attempt.now), c.message);
    EXPECT_EQ(kivo::testing::read_file(attempt.path), before);
  }
}

TEST(LoadPlan, MissingOrMistypedMembersAreMalformed) {
  // Removing any one of these members gives MalformedRecord rather than a validation message.
  for (const char* key : {"created", "installation", "files", "stage"}) {
    SCOPED_TRACE(key);
    PlanFixture f;
    Json plan = make_update_plan(f.update_fields());
    plan.erase(key);
    std::string digest = f.write(plan);
    EXPECT_THROW(load_plan(f.plan_path, digest), MalformedRecord);
  }
  PlanFixture f;
  // A top-level array is well-formed JSON but not an object, and is reported as malformed.
  std::string digest = f.write(Json::array({1, 2}));
  EXPECT_THROW(load_plan(f.plan_path, digest), MalformedRecord);
  write_file(f.plan_path, "{not json");
  // Text that does not parse is a ValidationError; the digest is recomputed so only parsing can
  // fail.
  EXPECT_THROW(load_plan(f.plan_path, sha256(f.plan_path)), ValidationError);
}

TEST(LoadPlan, RefusesALinkOnTheWay) {
  PlanFixture f;
  // Creating symbolic links can need rights the test may lack, so the case is skipped then.
  if (!kivo::testing::can_create_symlinks(f.root.path())) GTEST_SKIP() << "no symbolic links here";
  std::string digest = f.write_update();
  fs::path linked_root = f.root / "linked";
  // The plan is reached through a directory link to the root; the file and digest are unchanged,
  // so only the link causes the refusal.
  fs::create_directory_symlink(f.root.path(), linked_root);
  EXPECT_EQ(load_error(linked_root / f.work_dir.filename() / "plan.json", digest, f.created),
            "更新目录不能是链接或重定向目录");
}

}  // namespace
}  // namespace kivo::update_install
