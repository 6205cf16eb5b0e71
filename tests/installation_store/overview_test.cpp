/*
 * These tests cover client_installation_info, which gives the overview of the running copy: its
 * mode (source, portable or managed), the registered installations it lists, its message with
 * suffixes, and latest_update, taken from the status record of the newest work directory of this
 * installation. Each test gets a sandbox user with a program under apps/app. transaction builds a
 * work directory whose plan names an installation, optionally with a status record, and registered
 * makes and registers a managed installation. Each test first lays out files and then reads the
 * overview.
 */
#include "core/installation_store/overview.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "core/installation_store/targets.h"
#include "platform/fs.h"
#include "tests/installation_store/store_fixture.h"

namespace kivo::installation_store {
namespace {

using testing::u8path;
using testing::write_file;
namespace pf = kivo::platform;

class OverviewTest : public ::testing::Test {
 protected:
  testing::UserSandbox box_;
  fs::path app_ = box_.apps() / "app";
  fs::path exe_ = app_ / u8path("栗栗助手.exe");

  void SetUp() override { write_file(exe_, "program"); }

  // The copy is read as a built copy (the first flag true, unlike the source run) with build id
  // "b1".
  Json info(const std::string& version = "1.2.3") { return client_installation_info(exe_, {true, version, "b1"}); }

  // A work directory beside `installation` whose plan names it; returns the work directory.
  fs::path transaction(const fs::path& installation, std::optional<double> created, const std::optional<std::string>& status) {
    // The directory name and the plan's id share one fresh identifier. The file digest is 64
    // characters, the length of a SHA-256 hex digest.
    std::string id = uuid4_hex();
    fs::path work = installation.parent_path() / (".kivo-update-" + id);
    Json plan = {{"schema", 1},
                 {"id", id},
                 {"installation", pf::path_text(installation)},
                 {"stage", pf::path_text(work / "new")},
                 {"backup", pf::path_text(work / "previous")},
                 {"executable", "栗栗助手.exe"},
                 {"files", {{"栗栗助手.exe", std::string(64, 'a')}}}};
    // With no created time the plan has no "created" field, a case the newest-transaction test
    // uses.
    if (created) plan["created"] = *created;
    write_file(work / "plan.json", dump_line(plan));
    if (status) write_file(work / "status.json", *status);
    return work;
  }

  // Registers `dir` as a managed installation by hand.
  void registered(const fs::path& dir, const std::string& version = "1.0.0") {
    testing::make_managed(dir, version);
    // The registry entry name is the installation's key without REGISTRY_BASE and the separator
    // after it.
    testing::write_entry(box_, registry_key(dir).substr(REGISTRY_BASE.size() + 1), dir);
  }
};

TEST_F(OverviewTest, SourceRun_TouchesNothing) {
  // The path does not exist; a source run still reports it and takes its parent as the
  // installation.
  fs::path nowhere = box_.root() / "missing" / "run.exe";
  Json got = client_installation_info(nowhere, {false, "9.9.9", "dev"});
  EXPECT_EQ(got, (Json{{"mode", "source"},
                       {"version", "9.9.9"},
                       {"build_id", "dev"},
                       {"executable", pf::path_text(nowhere)},
                       {"installation", pf::path_text(nowhere.parent_path())},
                       {"installation_id", nullptr},
                       {"registered_installations", Json::array()},
                       {"message", "源码候选；尚未安装或发布"},
                       {"latest_update", Json::object()}}));
}

TEST_F(OverviewTest, PortableCopy_ListsOtherInstallationsAndItsOwnNewestTransaction) {
  registered(box_.apps() / "managed", "2.0.0");
  // Fields other than state, version and message are dropped, and an installed record without a
  // message gets "更新完成".
  transaction(app_, 100, R"({"state": "installed", "version": "1.2.3", "other": 1})");
  Json got = info();
  EXPECT_EQ(got["mode"], "portable");
  EXPECT_EQ(got["executable"], pf::path_text(exe_));
  EXPECT_EQ(got["installation"], pf::path_text(app_));
  EXPECT_EQ(got["installation_id"], nullptr);
  EXPECT_EQ(got["message"], kModePortableMessage);
  EXPECT_EQ(got["registered_installations"],
            (Json::array({{{"path", pf::path_text(box_.apps() / "managed")}, {"version", "2.0.0"}, {"mode", "managed"}}})));
  EXPECT_EQ(got["latest_update"], (Json{{"state", "installed"}, {"version", "1.2.3"}, {"message", "更新完成"}}));
}

// A copy run from a place where no installation may be made is a portable copy like any other:
// the rest of the overview is still read.
TEST_F(OverviewTest, CopyInARefusedPlace_IsPortableAndTheOverviewGoesOn) {
  registered(box_.apps() / "managed", "2.0.0");
  const struct {
    const char* name;
    fs::path directory;
    bool beside;  // whether a transaction of it can lie beside it
  } cases[] = {
      {"drive root", box_.root().root_path(), false},
      {"home folder", box_.home(), true},
      {"Desktop", box_.home() / "Desktop", true},
      {"Downloads", box_.home() / "Downloads", true},
      {"Documents", box_.home() / "Documents", true},
      {"local application data", box_.local(), true},
      {"shared data folder", box_.local() / std::string(SHARED_DATA_NAME), true},
      {"program files", box_.program_files(), true},
      {"inside the Windows folder", box_.windows() / "app", true},
      {"too deep", box_.apps() / std::string(MAX_TARGET_UNITS, 'd'), true},
      {"named like a work directory", box_.apps() / ".kivo-copy", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path exe = c.directory / u8path("栗栗助手.exe");
    std::optional<fs::path> work;
    if (c.beside) {
      write_file(exe, "program");
      work = transaction(c.directory, 7, R"({"state": "installed"})");
    }
    Json got = client_installation_info(exe, {true, "1.2.3", "b1"});
    EXPECT_EQ(got["mode"], "portable");
    EXPECT_EQ(got["installation"], pf::path_text(pf::absolute_path(c.directory)));
    EXPECT_EQ(got["message"], kModePortableMessage);
    EXPECT_EQ(got["registered_installations"].size(), 1u);
    Json shown = c.beside ? Json{{"state", "installed"}, {"message", "更新完成"}} : Json::object();
    EXPECT_EQ(got["latest_update"], shown);
    // Several cases share a parent folder (home holds the work directories of Desktop, Downloads
    // and Documents), so each case removes its work directory before the next case runs.
    if (work) fs::remove_all(*work);
  }
}

TEST_F(OverviewTest, ManagedInstallation_ShowsItsIdentityAndAVersionMismatch) {
  testing::make_managed(app_);
  Json receipt = testing::receipt_for(app_, "1.2.3");
  testing::write_receipt(app_, receipt);
  Json got = info("1.2.3");
  EXPECT_EQ(got["mode"], "managed");
  EXPECT_EQ(got["installation_id"], receipt["id"]);
  EXPECT_EQ(got["message"], kModeManagedMessage);
  EXPECT_EQ(info("1.2.4")["message"], kModeVersionMismatch);

  // A broken receipt beside a valid marker stops the reading as a portable copy.
  receipt["installation"] = pf::path_text(box_.apps() / "copy");
  testing::write_receipt(app_, receipt);
  got = info();
  EXPECT_EQ(got["mode"], "portable");
  EXPECT_EQ(got["message"], std::string(kModePortableMessage) + incomplete_suffix("ValidationError"));
}

TEST_F(OverviewTest, SeveralRegistered_ShowsTwentyRowsAndSaysSo) {
  // Registering 25 installations goes past MAX_SHOWN_INSTALLATIONS, so only that many rows are
  // listed and kSuffixSeveral is added.
  for (int i = 0; i < 25; ++i) registered(box_.apps() / ("m" + std::to_string(i)));
  Json got = info();
  EXPECT_EQ(got["registered_installations"].size(), MAX_SHOWN_INSTALLATIONS);
  EXPECT_EQ(got["message"], std::string(kModePortableMessage) + std::string(kSuffixSeveral));
}

TEST_F(OverviewTest, NewestTransaction_IsChosenByCreationAmongThisInstallationsOnly) {
  // Records are ordered by their created time: 200 wins over 150 and over the undated one. The
  // transaction with 999 names another installation and is passed over, and the plan that is not
  // JSON does not change the choice.
  transaction(app_, std::nullopt, R"({"state": "failed"})");
  transaction(app_, 200, R"({"state": "restored", "message": "自定义"})");
  transaction(app_, 150, R"({"state": "failed", "message": "older"})");
  transaction(box_.apps() / "other", 999, R"({"state": "installed"})");
  write_file(box_.apps() / ".kivo-update-broken" / "plan.json", "{");
  EXPECT_EQ(info()["latest_update"], (Json{{"state", "restored"}, {"message", "自定义"}}));
}

TEST_F(OverviewTest, StatusRecord_LabelsUnknownAndOversizedCases) {
  // padded builds a record of exactly `total` bytes: the head, then spaces, then the closing
  // "\"}". 32768 bytes are still read, and one byte more shows nothing.
  auto padded = [](std::size_t total) {
    std::string head = R"({"state": "installed", "pad": ")";
    return head + std::string(total - head.size() - 2, ' ') + "\"}";
  };
  const struct {
    std::string status;
    Json expected;
  } cases[] = {
      {R"({"state": "failed", "message": ""})", Json{{"state", "failed"}, {"message", "更新未完成，原文件保留"}}},
      {R"({"state": "mystery"})", Json{{"state", "mystery"}, {"message", std::string(kUnknownOutcome)}}},
      {padded(32768), Json{{"state", "installed"}, {"message", "更新完成"}}},
      {padded(32769), Json::object()},
  };
  for (const auto& c : cases) {
    fs::path work = transaction(app_, 1, c.status);
    EXPECT_EQ(info()["latest_update"], c.expected) << c.status.substr(0, 40);
    fs::remove_all(work);
  }
  // No status record at all: nothing shown, nothing wrong.
  fs::path work = transaction(app_, 1, std::nullopt);
  EXPECT_EQ(info()["latest_update"], Json::object());
  EXPECT_EQ(info()["message"], kModePortableMessage);
}

TEST_F(OverviewTest, WorkDirectories_AreExaminedUpToTheirBound) {
  fs::path newest;
  // The 64 transactions have created times 0 to 63, so the last one is newest. Rewriting its
  // record to failed proves that this one was chosen.
  for (int i = 0; i < 64; ++i) newest = transaction(app_, i, R"({"state": "installed"})");
  write_file(newest / "status.json", R"({"state": "failed"})");
  EXPECT_EQ(info()["latest_update"]["state"], "failed");

  // One more directory named like a work directory, even without a plan, goes past the bound. The
  // overview then shows no update and adds kSuffixTooManyRecords.
  fs::create_directories(box_.apps() / ".kivo-update-extra");
  Json got = info();
  EXPECT_EQ(got["latest_update"], Json::object());
  EXPECT_EQ(got["message"], std::string(kModePortableMessage) + std::string(kSuffixTooManyRecords));
}

TEST_F(OverviewTest, BrokenRecords_EndTheReadingWithWhatWasRead) {
  registered(box_.apps() / "m1");
  registered(box_.apps() / "m2");
  // A status record that is not JSON ends the reading. The two installations already listed stay,
  // latest_update is empty, and the message carries both the several suffix and the
  // ValidationError suffix.
  transaction(app_, 1, "{not json");
  Json got = info();
  EXPECT_EQ(got["registered_installations"].size(), 2u);
  EXPECT_EQ(got["latest_update"], Json::object());
  EXPECT_EQ(got["message"],
            std::string(kModePortableMessage) + std::string(kSuffixSeveral) + incomplete_suffix("ValidationError"));
}

}  // namespace
}  // namespace kivo::installation_store
