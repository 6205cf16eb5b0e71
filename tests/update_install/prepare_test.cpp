/*
 * Tests prepare_update, which checks a release archive against its descriptor, stages the new
 * files in a fresh work directory beside the installation and writes a plan that load_plan
 * accepts. Refusals fall into two groups: those raised before any work directory exists, and those
 * raised after it, which leave the directory without a plan.json so it blocks no later
 * preparation. Managed installations also get their install marker, receipt and uninstaller
 * staged, and an archive recorded in the download cache is pinned to the plan in its sidecar
 * record.
 */
#include "core/update_install/prepare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/update_install/plan.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tools/kivo/release_pack.h"

namespace kivo::update_install {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::u8path;
using kivo::testing::validation_message;
using kivo::testing::write_file;

// An installation beside which preparations create their work directories, and a release archive
// of the new version outside any download cache.
struct PrepareFixture {
  TempDir root;
  fs::path installation = root / "栗栗助手";
  // The archive is named for 2.10.0 whatever version the constructor packs.
  fs::path archive = root / "KivoAssistant-2.10.0-pc-beta.zip";
  // The descriptor pack_release_folder returns; tests copy and alter it to present archives that
  // do not match.
  Json release;

  explicit PrepareFixture(const std::string& new_version = "2.10.0") {
    // The installation gets an _internal directory because a program folder without one is refused
    // as a development run.
    fs::create_directories(installation / "_internal");
    write_file(installation / u8path("栗栗助手.exe"), "old program");
    write_file(installation / "_internal" / "old.dll", "old runtime");
    fs::path folder = root / "release";
    fs::create_directories(folder / "_internal" / "assets");
    write_file(folder / u8path("栗栗助手.exe"), "new program " + new_version);
    write_file(folder / "_internal" / "kivo-updater.exe", "new updater");
    write_file(folder / "_internal" / "cloud-probe-profile.json", "{}");
    write_file(folder / "_internal" / "assets" / "release-public.hex", "00");
    // The release holds four files, which is why the portable manifest below has five entries once
    // the alias copy is added.
    release = tools::pack_release_folder(folder, new_version, archive);
  }

  fs::path exe(const std::string& name = "栗栗助手.exe") const { return installation / u8path(name); }

  fs::path prepare(const std::string& current, const std::string& name = "栗栗助手.exe",
                   PrepareOptions options = {}) const {
    return prepare_update(archive, release, installation, exe(name), current, options);
  }

  std::vector<std::string> work_dirs() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root.path()))
      if (entry.path().filename().string().rfind(WORK_PREFIX, 0) == 0) names.push_back(entry.path().filename().string());
    return names;
  }

  // Every file of the installation with its content, to show that preparation changed nothing.
  std::vector<std::string> installation_snapshot() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(installation))
      out.push_back(platform::path_text(entry.path()) + (entry.is_regular_file() ? "=" + read_file(entry.path()) : "/"));
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(PrepareUpdate, RefusalsBeforeAnythingIsCreated) {
  PrepareFixture f;
  const auto before = f.installation_snapshot();
  struct Case {
    std::string release_version, current, executable, message;
    // Defaults to a boolean; the first two rows pass an integer and a string, both refused.
    Json handoff = false;
  };
  // Versions compare by number, not as text: 2.10.0 over 2.9.9 is an upgrade, 2.9.9 over 2.10.0 a
  // downgrade, and 2.2.4 over 2.02.4 counts as a repeat because 02 and 2 are equal.
  const std::vector<Case> cases = {
      {"2.10.0", "2.9.9", "栗栗助手.exe", "无效的更新交接选项", 1},
      {"2.10.0", "2.9.9", "栗栗助手.exe", "无效的更新交接选项", "true"},
      {"2.10.0", "dev", "栗栗助手.exe", "无效版本号"},
      {"2.02", "2.02.4", "栗栗助手.exe", "无效版本号"},
      {"2.10.0", "2.10.0.1", "栗栗助手.exe", "无效版本号"},
      {"1000.0.0", "2.9.9", "栗栗助手.exe", "无效版本号"},
      {"2.2.4", "2.02.4", "栗栗助手.exe", "不能重复安装或降级"},
      {"2.10.0", "2.10.0", "栗栗助手.exe", "不能重复安装或降级"},
      {"2.9.9", "2.10.0", "栗栗助手.exe", "不能重复安装或降级"},
      {"2.10.0", "2.9.9", "python.exe", "请在正式联网版中更新，开发入口不能安装更新"},
      {"2.10.0", "2.9.9", "栗栗助手2.9.9.exe", "请在正式联网版中更新，开发入口不能安装更新"},  // missing file
  };
  // python.exe exists so that its refusal comes from the name; the versioned name in the last row
  // has no file at all.
  write_file(f.exe("python.exe"), "interpreter");
  for (const auto& c : cases) {
    Json release = f.release;
    release["version"] = c.release_version;
    PrepareOptions options;
    options.wait_owner_handoff = c.handoff;
    EXPECT_EQ(validation_message([&] {
                prepare_update(f.archive, release, f.installation, f.exe(c.executable), c.current, options);
              }),
              c.message)
        << c.release_version << " over " << c.current << " from " << c.executable;
  }
  fs::remove(f.exe("python.exe"));
  // Every row was refused before a work directory was made and before the installation was
  // touched.
  EXPECT_TRUE(f.work_dirs().empty());
  EXPECT_EQ(f.installation_snapshot(), before);
}

TEST(PrepareUpdate, DevelopmentRunAndForeignArchiveRefused) {
  PrepareFixture f;
  // A program elsewhere than directly in the installation directory.
  fs::create_directories(f.installation / "sub");
  write_file(f.installation / "sub" / u8path("栗栗助手.exe"), "copy");
  // A program one level down in the installation is refused just like a development run.
  EXPECT_EQ(validation_message([&] { f.prepare("2.9.9", "sub/栗栗助手.exe"); }),
            "请在正式联网版中更新，开发入口不能安装更新");
  // A program folder without "_internal" (a development run).
  fs::remove_all(f.installation / "_internal");
  EXPECT_EQ(validation_message([&] { f.prepare("2.9.9"); }), "请在正式联网版中更新，开发入口不能安装更新");
  fs::create_directories(f.installation / "_internal");
  // An archive that is not the one the descriptor names.
  Json other = f.release;
  // A wrong digest and a size one byte too large are refused with the same message, so the archive
  // is checked against both.
  other["sha256"] = std::string(64, 'a');
  EXPECT_EQ(validation_message([&] { prepare_update(f.archive, other, f.installation, f.exe(), "2.9.9"); }),
            "安装前校验未通过，原程序未改变");
  other = f.release;
  other["size"] = member_uint(f.release, "size") + 1;
  EXPECT_EQ(validation_message([&] { prepare_update(f.archive, other, f.installation, f.exe(), "2.9.9"); }),
            "安装前校验未通过，原程序未改变");
  EXPECT_TRUE(f.work_dirs().empty());
}

TEST(PrepareUpdate, PortableWithVersionedExecutable) {
  PrepareFixture f;
  // The running program carries an older version in its name; the plan keeps that name as
  // executable rather than renaming it to 2.10.0.
  write_file(f.exe("栗栗助手2.01.0.exe"), "old versioned program");
  const auto before = f.installation_snapshot();
  const double now = wall_seconds();
  PrepareOptions options;
  // A fixed clock lets the test compare created exactly.
  options.clock = [now] { return now; };
  const fs::path plan_path = f.prepare("2.9.9", "栗栗助手2.01.0.exe", options);

  const Json plan = load_plan(plan_path, sha256(plan_path));
  const fs::path work = plan_path.parent_path();
  EXPECT_EQ(work.parent_path(), f.root.path());
  // The work directory sits directly in the root, and its name is the prefix followed by the
  // plan's id.
  EXPECT_EQ(platform::path_text(work.filename()), std::string(WORK_PREFIX) + member_string(plan, "id"));
  EXPECT_EQ(keys(plan), (std::vector<std::string>{"schema", "id", "created", "installation", "stage", "backup",
                                                   "executable", "version", "owner_pid", "owner_stamp", "files",
                                                   "shutdown_assistant", "producer_build", "current_version"}));
  EXPECT_EQ(plan["executable"], "栗栗助手2.01.0.exe");
  EXPECT_EQ(plan["version"], "2.10.0");
  EXPECT_EQ(plan["current_version"], "2.9.9");
  EXPECT_EQ(plan["created"].get<double>(), now);
  EXPECT_EQ(plan["owner_pid"].get<std::uint32_t>(), platform::current_pid());
  EXPECT_EQ(plan["owner_stamp"].get<std::uint64_t>(), *platform::process_stamp(platform::current_pid()));

  // The program under the entry name (moved to the manifest's end), then its alias copy.
  const Json& files = plan["files"];
  // Four release files plus the alias: the plain program name is second to last and the versioned
  // alias last, both with the same digest.
  const std::vector<std::string> names = keys(files);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[names.size() - 2], "栗栗助手.exe");
  EXPECT_EQ(names.back(), "栗栗助手2.01.0.exe");
  EXPECT_FALSE(files.contains("栗栗助手2.10.0.exe"));
  EXPECT_FALSE(files.contains("_internal/kivo-install.json"));
  EXPECT_EQ(files["栗栗助手2.01.0.exe"], files["栗栗助手.exe"]);
  const fs::path stage = work / "new";
  EXPECT_EQ(read_file(stage / u8path("栗栗助手2.01.0.exe")), "new program 2.10.0");
  // The alias keeps the program's modification time as well as its bytes.
  EXPECT_EQ(fs::last_write_time(stage / u8path("栗栗助手2.01.0.exe")),
            fs::last_write_time(stage / u8path("栗栗助手.exe")));
  EXPECT_FALSE(fs::exists(stage / u8path("栗栗助手2.10.0.exe")));
  verify_stage(plan);
  // The new updater is also copied into the work directory itself, outside the stage.
  EXPECT_EQ(read_file(work / "kivo-updater.exe"), "new updater");
  // Preparing read the installation but left it byte for byte as it was.
  EXPECT_EQ(f.installation_snapshot(), before);

  // The prepared transaction blocks the next preparation.
  EXPECT_EQ(validation_message([&] { f.prepare("2.9.9"); }),
            "存在未完成的更新，请先在安装器中点击“恢复未完成更新”；原文件未改变");
}

TEST(PrepareUpdate, ManagedInstallationStagesItsMarks) {
  PrepareFixture f;
  // A marker naming the running version, so preparation goes ahead and stages its managed files.
  write_file(f.installation / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "2.9.9"})");
  PrepareOptions options;
  options.wait_owner_handoff = true;
  const fs::path plan_path = f.prepare("2.9.9", "栗栗助手.exe", options);
  const Json plan = load_plan(plan_path, sha256(plan_path));
  EXPECT_EQ(plan["executable"], "栗栗助手.exe");
  EXPECT_EQ(plan["wait_owner_handoff"], true);
  const Json& files = plan["files"];
  for (const char* name : {"_internal/kivo-install.json", "卸载栗栗助手.exe", ".kivo-installation.json"})
    EXPECT_TRUE(files.contains(name)) << name;
  const fs::path stage = plan_path.parent_path() / "new";
  // The staged marker keeps its schema and moves to the new version; the staged uninstaller is a
  // copy of the new updater.
  EXPECT_EQ(parse_json(read_file(stage / "_internal" / "kivo-install.json")), (Json{{"schema", 1}, {"version", "2.10.0"}}));
  EXPECT_EQ(read_file(stage / u8path("卸载栗栗助手.exe")), "new updater");
  verify_stage(plan);
}

TEST(PrepareUpdate, ManagedReceiptMustNameTheRunningVersion) {
  PrepareFixture f;
  write_file(f.installation / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "2.9.9"})");
  // A receipt as an earlier install left it, made in a scratch stage.
  const fs::path scratch = f.root / "scratch";
  write_file(scratch / "_internal" / "kivo-updater.exe", "old updater");
  // Writes a receipt naming version through stage_maintenance in the scratch folder, copies it
  // into the installation and returns the receipt's id.
  auto install_receipt = [&](const std::string& version) {
    fs::remove_all(scratch / u8path("卸载栗栗助手.exe"));
    installation_store::stage_maintenance(scratch, f.installation, version, Json{{"栗栗助手.exe", sha256(f.exe())}});
    // Replaced by removing first: the Windows runtime's overwriting copy fails under Wine.
    fs::remove(f.installation / ".kivo-installation.json");
    fs::copy_file(scratch / ".kivo-installation.json", f.installation / ".kivo-installation.json");
    return member_string(parse_json(read_file(f.installation / ".kivo-installation.json")), "id");
  };
  install_receipt("2.01.0");
  // A receipt naming 2.01.0 while 2.9.9 runs is refused even though the marker agrees with the
  // running version.
  EXPECT_EQ(validation_message([&] { f.prepare("2.9.9"); }),
            "运行版本与安装登记不一致，请保留目录并使用安装器修复后再更新。");
  // With the running version the staged receipt keeps the installation's identity.
  const std::string id = install_receipt("2.9.9");
  const fs::path plan_path = f.prepare("2.9.9");
  const Json staged = parse_json(read_file(plan_path.parent_path() / "new" / ".kivo-installation.json"));
  // The id is carried into the staged receipt while its version moves to 2.10.0.
  EXPECT_EQ(staged["id"], id);
  EXPECT_EQ(staged["version"], "2.10.0");
}

TEST(PrepareUpdate, ManagedRefusalsKeepTheWorkDirectoryWithoutPlan) {
  struct Case {
    std::string marker, message;
  };
  const std::vector<Case> cases = {
      {R"({"schema": 1, "version": "2.01.0"})", "运行版本与安装标记不一致，请保留目录并使用安装器修复后再更新。"},
      {R"({"schema": 2, "version": "2.9.9"})", "原安装标记无效，原文件未改变"},
      {R"({"schema": true, "version": "2.9.9"})", "原安装标记无效，原文件未改变"},
      {R"({"schema": 1, "version": "2.9"})", "原安装标记无效，原文件未改变"},
      {"not json", "原安装标记无效，原文件未改变"},
  };
  for (const auto& c : cases) {
    PrepareFixture f;
    write_file(f.installation / "_internal" / "kivo-install.json", c.marker);
    EXPECT_EQ(validation_message([&] { f.prepare("2.9.9"); }), c.message) << c.marker;
    auto dirs = f.work_dirs();
    ASSERT_EQ(dirs.size(), 1u) << c.marker;
    EXPECT_FALSE(fs::exists(f.root / dirs[0] / "plan.json"));
    EXPECT_TRUE(fs::exists(f.root / dirs[0] / "new"));
    // A work directory without a plan blocks nothing.
    write_file(f.installation / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "2.9.9"})");
    EXPECT_NO_THROW(f.prepare("2.9.9")) << c.marker;
  }
}

TEST(PrepareUpdate, DownloadCopyIsPinnedToThePlan) {
  PrepareFixture f;
  // Recording the archive as verified in the download cache makes the plan name it and pin itself
  // in the sidecar.
  ASSERT_TRUE(release_cache::record_verified(f.archive, f.release, true));
  const fs::path plan_path = f.prepare("2.9.9");
  const Json plan = load_plan(plan_path, sha256(plan_path));
  EXPECT_EQ(keys(plan).back(), "download_cache_archive");
  EXPECT_EQ(plan["download_cache_archive"], platform::path_text(f.archive));
  const Json record = parse_json(read_file(release_cache::sidecar_path(f.archive)));
  // The pin holds the plan's path and the digest of its file.
  EXPECT_EQ(record["transactions"],
            (Json::array({{{"plan", platform::path_text(plan_path)}, {"sha256", sha256(plan_path)}}})));
}

TEST(PrepareUpdate, FailedPinRetiresThePlanAndNamesTheWorkDirectory) {
  PrepareFixture f;
  ASSERT_TRUE(release_cache::record_verified(f.archive, f.release, true));
  // A record that already holds as many pins as it may.
  const fs::path sidecar = release_cache::sidecar_path(f.archive);
  Json record = parse_json(read_file(sidecar));
  // 64 extra pins leave no room, so pinning fails after the plan has been written.
  for (int i = 0; i < 64; ++i)
    record["transactions"].push_back({{"plan", "p" + std::to_string(i)}, {"sha256", std::string(64, 'a')}});
  write_file(sidecar, dump_line(record));
  const std::string message = validation_message([&] { f.prepare("2.9.9"); });
  auto dirs = f.work_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  const fs::path work = f.root / dirs[0];
  // The message ends with the work directory's path, and the plan survives only under the
  // cancelled name.
  EXPECT_EQ(message, "下载缓存事务登记未完成，原程序未改变；已保留准备资料，请稍后重试。记录：" + platform::path_text(work));
  EXPECT_FALSE(fs::exists(work / "plan.json"));
  EXPECT_TRUE(fs::exists(work / "prepare-cancelled-plan.json"));
  // The retired plan blocks nothing.
  record["transactions"] = Json::array();
  write_file(sidecar, dump_line(record));
  EXPECT_NO_THROW(f.prepare("2.9.9"));
}

TEST(PrepareUpdate, UnconfirmableCacheRecordsWriteNoPlan) {
  PrepareFixture f;
  // A sidecar record without the cache's owner marker.
  write_file(release_cache::sidecar_path(f.archive), "{}");
  EXPECT_EQ(validation_message([&] { f.prepare("2.9.9"); }),
            "下载缓存登记暂时无法确认，未准备安装；请保留原目录并稍后重试。");
  auto dirs = f.work_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_FALSE(fs::exists(f.root / dirs[0] / "plan.json"));
}

}  // namespace
}  // namespace kivo::update_install
