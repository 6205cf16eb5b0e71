/*
 * Tests prepare_setup, which takes a packed release archive and its descriptor and prepares a work
 * directory beside the target directory. That work directory holds a plan, a staged "new" tree and
 * a copy of the updater, and the installation directory itself is left as it was. SetUp packs a
 * small program folder into a release for each sandboxed user. The tests then check the plan for
 * each kind of target directory, the refusals that must leave no work directory behind, and how a
 * shortcut selection is carried into the plan. A separate test checks that version_tuple compares
 * versions as numbers and refuses malformed ones.
 */
#include "core/setup_install/prepare_setup.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/update_install/plan.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "tests/installation_store/store_fixture.h"
#include "tests/support/test_support.h"
#include "tools/kivo/release_pack.h"

namespace kivo::setup_install {
namespace {

using kivo::testing::u8path;
using kivo::testing::validation_message;
using kivo::testing::write_file;
namespace upd = update_install;

class PrepareSetupTest : public ::testing::Test {
 protected:
  kivo::testing::UserSandbox user;
  // The target sits directly under apps(), so any work directory made beside it is a sibling that
  // work_dirs() can find.
  fs::path target = user.apps() / u8path("栗栗助手");
  fs::path archive;
  Json release;

  void SetUp() override {
    fs::path program = user.root() / "program";
    write_file(program / u8path("栗栗助手.exe"), "program 2.1.0");
    write_file(program / "_internal" / "kivo-updater.exe", "the release's updater");
    write_file(program / "_internal" / "cloud-probe-profile.json", "{}");
    write_file(program / "_internal" / "assets" / "release-public.hex", "00");
    write_file(program / u8path("先看这里.txt"), "readme");
    fs::create_directories(user.root() / "downloads");
    archive = user.root() / "downloads" / "release.zip";
    // The returned descriptor and the archive are always passed to prepare_setup together.
    release = tools::pack_release_folder(program, "2.1.0", archive);
  }

  // Work directories beside the target.
  std::vector<fs::path> work_dirs() const {
    std::vector<fs::path> dirs;
    // Each case removes apps() entirely, so it can be missing here; returning early keeps
    // directory_iterator from throwing.
    if (!fs::exists(user.apps())) return dirs;
    for (const auto& entry : fs::directory_iterator(user.apps()))
      if (upd::is_work_dir_name(platform::path_text(entry.path().filename()))) dirs.push_back(entry.path());
    return dirs;
  }
};

TEST_F(PrepareSetupTest, PrepareSetup_PlanPerDirectoryState) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // new_install is expected true only when the target is absent, and empty_install only when the
    // target exists with no entries.
    bool new_install, empty_install;
    Json source_version;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, true, false, nullptr},
      {"empty", [&] { fs::create_directories(target); }, false, true, nullptr},
      {"upgrade", [&] { kivo::testing::make_managed(target, "2.0.9"); }, false, false, "2.0.9"},
      {"repair", [&] { kivo::testing::make_managed(target, "2.1.0", "栗栗助手2.1.0.exe"); }, false, false, "2.1.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This clears the previous case's target and work directory; a leftover prepared work
    // directory would make the next prepare_setup refuse, as the second test shows.
    fs::remove_all(user.apps());
    c.arrange();
    // Only the entry count is recorded, or nullopt if the target is absent, so the end of the case
    // can check that preparation neither created nor changed the target.
    std::optional<std::string> before =
        fs::exists(target) ? std::optional<std::string>(std::to_string(std::distance(fs::directory_iterator(target), {})))
                           : std::nullopt;
    // A foreign updater path as the fourth argument changes nothing.
    fs::path other_updater = user.root() / "other-updater.exe";
    write_file(other_updater, "someone else's program");
    fs::path plan_path = prepare_setup(archive, release, target, other_updater);

    // The plan is loaded against the digest of its own file, so this checks that it parses rather
    // than that it matches an expected digest.
    Json plan = upd::load_plan(plan_path, upd::sha256(plan_path));
    fs::path work = plan_path.parent_path();
    // The plan id is the work directory's name with WORK_PREFIX removed.
    EXPECT_EQ(plan["id"], platform::path_text(work.filename()).substr(upd::WORK_PREFIX.size()));
    EXPECT_EQ(plan["installation"], platform::path_text(platform::absolute_path(target)));
    EXPECT_EQ(plan["executable"], "栗栗助手.exe");
    EXPECT_EQ(plan["version"], "2.1.0");
    EXPECT_EQ(plan["setup"], true);
    EXPECT_EQ(plan["shutdown_assistant"], true);
    EXPECT_EQ(plan["new_install"], c.new_install);
    EXPECT_EQ(plan["empty_install"], c.empty_install);
    EXPECT_EQ(plan["source_version"], c.source_version);
    EXPECT_FALSE(plan.contains("shortcut_targets"));
    EXPECT_FALSE(plan.contains("download_cache_archive"));
    EXPECT_FALSE(plan.contains("current_version"));

    // The final manifest: the program under its fixed name, the marker, uninstaller and receipt.
    const Json& files = plan["files"];
    fs::path stage = work / "new";
    // In the repair case the installed program carries a versioned name; the staged tree must hold
    // it only under the fixed name.
    EXPECT_FALSE(files.contains("栗栗助手2.1.0.exe"));
    EXPECT_FALSE(fs::exists(stage / u8path("栗栗助手2.1.0.exe")));
    for (const char* name : {"栗栗助手.exe", "_internal/kivo-install.json", "卸载栗栗助手.exe", ".kivo-installation.json",
                             "_internal/kivo-updater.exe", "先看这里.txt"}) {
      ASSERT_TRUE(files.contains(name)) << name;
      EXPECT_EQ(files[name], upd::sha256(stage / u8path(name))) << name;
    }
    // Both the uninstaller and the work directory's updater come from the release's own updater,
    // never from the fourth argument.
    EXPECT_EQ(kivo::testing::read_file(stage / u8path("卸载栗栗助手.exe")), "the release's updater");
    EXPECT_EQ(kivo::testing::read_file(work / "kivo-updater.exe"), "the release's updater");
    EXPECT_EQ(parse_json(kivo::testing::read_file(stage / "_internal" / "kivo-install.json")),
              (Json{{"schema", 1}, {"version", "2.1.0"}}));

    // The installation directory is untouched.
    if (!before) EXPECT_FALSE(fs::exists(target));
    else EXPECT_EQ(std::to_string(std::distance(fs::directory_iterator(target), {})), *before);
  }
}

TEST_F(PrepareSetupTest, PrepareSetup_RefusesBeforeCreatingAnything) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"foreign", [&] { write_file(target / "notes.txt", "mine"); }, std::string(kForeignDirectory)},
      {"damaged marker", [&] { write_file(target / "_internal" / "kivo-install.json", "{");
                               write_file(target / u8path("栗栗助手.exe"), "x"); }, std::string(kForeignDirectory)},
      // 2.10.0 is newer than 2.1.0 as numbers, though not as text.
      {"newer installed", [&] { kivo::testing::make_managed(target, "2.10.0"); }, std::string(kNewerInstalled)},
      {"invalid selection", [] {}, "入口迁移选择无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user.apps());
    c.arrange();
    SetupOptions options;
    // Only this case passes a selection, and "Startup" is not one of the shortcut slots.
    if (c.name == "invalid selection") options.shortcut_targets = Json{{"Startup", "x"}};
    EXPECT_EQ(validation_message([&] { prepare_setup(archive, release, target, std::nullopt, options); }), c.message);
    // Every refusal happens before a work directory exists.
    EXPECT_TRUE(work_dirs().empty());
  }

  // A prepared setup blocks the next preparation of the same directory.
  fs::remove_all(user.apps());
  // A successful preparation leaves exactly one work directory, so the repeated call must refuse
  // without adding a second.
  prepare_setup(archive, release, target);
  EXPECT_EQ(validation_message([&] { prepare_setup(archive, release, target); }),
            std::string(update_recovery::kNoPendingRefusal));
  EXPECT_EQ(work_dirs().size(), 1u);
}

TEST_F(PrepareSetupTest, PrepareSetup_KeepsOnlyANonEmptySelection) {
  fs::path other = user.root() / "old" / u8path("栗栗助手.exe");
  SetupOptions options;
  options.shortcut_targets = Json{{"Programs", platform::path_text(other)}};
  fs::path plan_path = prepare_setup(archive, release, target, std::nullopt, options);
  // The plan is read as raw JSON here, so the test depends only on the stored selection.
  Json plan = parse_json(kivo::testing::read_file(plan_path));
  EXPECT_EQ(plan["shortcut_targets"], options.shortcut_targets);
}

TEST(VersionTuple, NumericTriples) {
  // "1.10.0" becomes {1, 10, 0}, and the arrays compare element by element, so 10 > 9 decides the
  // next check.
  EXPECT_EQ(detail::version_tuple("1.10.0"), (std::array<int, 3>{1, 10, 0}));
  EXPECT_GT(detail::version_tuple("1.10.0"), detail::version_tuple("1.9.9"));
  // The refused inputs are: too few or too many parts, a part of 1000, a number, null, and a
  // leading "v".
  for (const Json& bad : {Json("1.2"), Json("1.2.3.4"), Json("1.2.1000"), Json(123), Json(nullptr), Json("v1.2.3")})
    EXPECT_EQ(validation_message([&] { detail::version_tuple(bad); }), std::string(kInvalidVersion)) << bad.dump();
}

}  // namespace
}  // namespace kivo::setup_install
