/*
 * Tests the installation receipt and the install marker. It covers which relative names count as
 * program files and how read_receipt validates the JSON record kept in .kivo-installation.json,
 * including its size limit and the error types it raises. It also checks the marker's fixed byte
 * form and how stage_maintenance writes an uninstaller copy and a receipt into a staging folder.
 * Every test works inside a UserSandbox, so its files and registry keys stay under that sandbox's
 * temporary root.
 */
#include "core/installation_store/receipt.h"

#include <functional>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "tests/installation_store/store_fixture.h"

namespace kivo::installation_store {
namespace {

using testing::read_file;
using testing::u8path;
using testing::validation_message;
using testing::write_file;
namespace pf = kivo::platform;

// app_ is declared after box_ and is built from box_.apps(), so the member order matters. The
// directory itself is not created here; each test makes what it needs.
class ReceiptTest : public ::testing::Test {
 protected:
  testing::UserSandbox box_;
  fs::path app_ = box_.apps() / "app";
};

// Program files are the _internal tree, the top-level read-me and licence entries, and top-level
// executables named for the program, with or without a version. A nested copy of the executable,
// the receipt itself, data files and a differently cased _internal all count as user files.
TEST_F(ReceiptTest, ProgramFile_KnowsProgramFromUserFiles) {
  const struct {
    const char* name;
    bool program;
  } cases[] = {{"_internal/kivo-install.json", true}, {"_internal/a/b.dll", true},  {"先看这里.txt", true},
               {"第三方许可/x.txt", true},            {"栗栗助手.exe", true},        {"栗栗助手1.2.3.exe", true},
               {"卸载栗栗助手.exe", true},            {".kivo-installation.json", false}, {"data/save.db", false},
               {"sub/栗栗助手.exe", false},          {"config.json", false},         {"_Internal/x", false}};
  // The streamed name labels whichever case fails.
  for (const auto& c : cases) EXPECT_EQ(program_file(c.name), c.program) << c.name;
  // A name that climbs with .. is not classified at all; it raises the unsafe-path validation
  // error.
  EXPECT_EQ(validation_message([] { program_file("../x"); }), "更新包路径不安全");
}

// Faults in the record's shape or header give kReceiptInvalid, and a bad entry inside files gives
// kReceiptFilesInvalid. A climbing file name fails the path check first. The id must be exactly 32
// characters and lowercase, and the files map must keep both the application and the uninstaller.
TEST_F(ReceiptTest, ReadReceipt_EnforcesEveryRuleOfTheRecord) {
  using Edit = std::function<void(Json&)>;
  const std::string invalid(kReceiptInvalid);
  const std::string list(kReceiptFilesInvalid);
  const struct {
    const char* what;
    Edit edit;
    std::string message;
  } cases[] = {
      {"not an object", [](Json& r) { r = Json::array(); }, invalid},
      {"schema 2", [](Json& r) { r["schema"] = 2; }, invalid},
      {"schema as text", [](Json& r) { r["schema"] = "1"; }, invalid},
      {"no schema", [](Json& r) { r.erase("schema"); }, invalid},
      {"other product", [](Json& r) { r["product"] = "Other"; }, invalid},
      {"uppercase id", [](Json& r) { r["id"] = std::string(32, 'A'); }, invalid},
      {"short id", [](Json& r) { r["id"] = std::string(31, 'a'); }, invalid},
      {"another directory", [this](Json& r) { r["installation"] = pf::path_text(box_.apps() / "copy"); }, invalid},
      {"no installation", [](Json& r) { r.erase("installation"); }, invalid},
      {"files not an object", [](Json& r) { r["files"] = Json::array(); }, invalid},
      {"no uninstaller", [](Json& r) { r["files"].erase("卸载栗栗助手.exe"); }, invalid},
      {"no application", [](Json& r) { r["files"].erase("栗栗助手.exe"); }, invalid},
      {"a user file", [](Json& r) { r["files"]["data/save.db"] = std::string(64, 'd'); }, list},
      {"uppercase digest", [](Json& r) { r["files"]["栗栗助手.exe"] = std::string(64, 'A'); }, list},
      {"digest as number", [](Json& r) { r["files"]["_internal/x"] = 1; }, list},
      {"climbing name", [](Json& r) { r["files"]["_internal/../../x"] = std::string(64, 'd'); }, "更新包路径不安全"},
  };
  for (const auto& c : cases) {
    // A fresh valid receipt is built for every case, so each edit is tested alone rather than
    // piling up on the previous ones.
    Json receipt = testing::receipt_for(app_);
    c.edit(receipt);
    testing::write_receipt(app_, receipt);
    EXPECT_EQ(validation_message([&] { read_receipt(app_); }), c.message) << c.what;
  }

  Json valid = testing::receipt_for(app_);
  // A numeric version passes, so read_receipt leaves that field to other code and returns the
  // record exactly as stored.
  valid["version"] = 7;  // not checked here
  testing::write_receipt(app_, valid);
  EXPECT_EQ(read_receipt(app_), valid);
}

// Size is checked before parsing. For example, a 300-byte record is padded with MAX_RECEIPT_BYTES
// - 300 spaces and is accepted. One more space gets kReceiptInvalid, even though the content is
// still valid JSON.
TEST_F(ReceiptTest, ReadReceipt_RefusesOversizedAndBrokenFilesBeforeLookingInside) {
  Json receipt = testing::receipt_for(app_);
  std::string text = dump_line(receipt);
  // Valid content padded to exactly the limit is read; one byte more is refused unparsed.
  write_file(app_ / ".kivo-installation.json", text + std::string(MAX_RECEIPT_BYTES - text.size(), ' '));
  EXPECT_NO_THROW(read_receipt(app_));
  write_file(app_ / ".kivo-installation.json", text + std::string(MAX_RECEIPT_BYTES + 1 - text.size(), ' '));
  EXPECT_EQ(validation_message([&] { read_receipt(app_); }), kReceiptInvalid);

  // Broken JSON raises ValidationError, while a missing file raises OsError, so callers can tell a
  // damaged receipt from an absent one.
  write_file(app_ / ".kivo-installation.json", "{not json");
  EXPECT_THROW(read_receipt(app_), ValidationError);
  fs::remove(app_ / ".kivo-installation.json");
  EXPECT_THROW(read_receipt(app_), OsError);
  // The home folder is refused by the target rules before any receipt is looked for.
  EXPECT_EQ(validation_message([&] { read_receipt(box_.home()); }), "请使用独立的软件文件夹，不要直接安装到磁盘根目录、桌面或系统目录。");
}

TEST_F(ReceiptTest, ReadReceipt_MatchesTheDirectoryAsWindowsDoes) {
#ifndef _WIN32
  GTEST_SKIP() << "letter case and slashes only name the same directory on Windows";
#else
  Json receipt = testing::receipt_for(app_);
  std::string upper = pf::path_text(app_);
  // Each byte is cast to unsigned char before std::toupper, because passing a negative char, such
  // as a UTF-8 byte, is undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : upper)
    if (c == '\\') c = '/';
  receipt["installation"] = upper;
  testing::write_receipt(app_, receipt);
  EXPECT_NO_THROW(read_receipt(app_));
#endif
}

// The marker is written as exactly these bytes. The returned value is that file's SHA-256, ready
// to be listed as a digest.
TEST_F(ReceiptTest, Marker_IsWrittenInItsFixedForm) {
  fs::path stage = box_.root() / "stage";
  fs::create_directories(stage);
  std::string digest = write_install_marker(stage, "2.0.1");
  std::string bytes = read_file(stage / "_internal" / "kivo-install.json");
  EXPECT_EQ(bytes, R"({"schema": 1, "version": "2.0.1"})");
  EXPECT_EQ(digest, update_install::sha256(stage / "_internal" / "kivo-install.json"));
  EXPECT_EQ(marker_version(read_install_marker(stage)), "2.0.1");
  // A two-part version is not a marker version, so marker_version gives nullopt rather than a
  // string.
  EXPECT_EQ(marker_version(Json{{"version", "1.2"}}), std::nullopt);
}

// SetUp stages the updater and the program. manifest_ adds a data/defaults.json entry that is a
// user file and must stay out of the receipt.
class StageMaintenanceTest : public ReceiptTest {
 protected:
  fs::path stage_ = box_.root() / "work" / "new";
  Json manifest_ = Json::object();

  void SetUp() override {
    write_file(stage_ / "_internal" / "kivo-updater.exe", "updater bytes");
    write_file(stage_ / u8path("栗栗助手.exe"), "program");
    manifest_["栗栗助手.exe"] = std::string(64, '1');
    manifest_["data/defaults.json"] = std::string(64, '2');
    manifest_["_internal/kivo-updater.exe"] = std::string(64, '3');
    manifest_["先看这里.txt"] = std::string(64, '4');
  }
};

// The uninstaller is a byte copy of _internal/kivo-updater.exe. The receipt keys come out in a
// fixed order. Files keeps the manifest's program entries in insertion order, drops
// data/defaults.json and appends the uninstaller with its real digest. The returned object holds
// only the digests of the two files stage_maintenance creates.
TEST_F(StageMaintenanceTest, WritesUninstallerAndReceiptWithProgramFilesInOrder) {
  Json digests = stage_maintenance(stage_, app_, "3.1.4", manifest_);
  EXPECT_EQ(read_file(stage_ / u8path("卸载栗栗助手.exe")), "updater bytes");

  Json receipt = parse_json(read_file(stage_ / ".kivo-installation.json"));
  std::vector<std::string> keys;
  for (auto it = receipt.begin(); it != receipt.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "id", "installation", "version", "files"}));
  EXPECT_EQ(receipt["installation"], pf::path_text(app_));
  EXPECT_EQ(receipt["version"], "3.1.4");
  std::vector<std::string> files;
  for (auto it = receipt["files"].begin(); it != receipt["files"].end(); ++it) files.push_back(it.key());
  EXPECT_EQ(files, (std::vector<std::string>{"栗栗助手.exe", "_internal/kivo-updater.exe", "先看这里.txt", "卸载栗栗助手.exe"}));

  std::string uninstaller = update_install::sha256(stage_ / u8path("卸载栗栗助手.exe"));
  EXPECT_EQ(receipt["files"]["卸载栗栗助手.exe"], uninstaller);
  EXPECT_EQ(digests, (Json{{"卸载栗栗助手.exe", uninstaller},
                           {".kivo-installation.json", update_install::sha256(stage_ / ".kivo-installation.json")}}));

  // Installed, the staged receipt is valid for its directory.
  fs::create_directories(app_);
  // Read from the real directory, the staged receipt passes. This shows its installation field
  // already names app_, not the staging folder.
  fs::copy_file(stage_ / ".kivo-installation.json", app_ / ".kivo-installation.json");
  EXPECT_EQ(read_receipt(app_)["id"], receipt["id"]);
}

// A valid receipt already in app_ keeps its id in the new receipt. The fifth argument replaces the
// staged updater as the source of the uninstaller copy.
TEST_F(StageMaintenanceTest, KeepsAnExistingIdentityAndRefusesAnInvalidReceipt) {
  Json existing = testing::receipt_for(app_);
  testing::write_receipt(app_, existing);
  fs::path other_updater = box_.root() / "other-updater.exe";
  write_file(other_updater, "other");
  stage_maintenance(stage_, app_, "3.1.4", manifest_, other_updater);
  EXPECT_EQ(parse_json(read_file(stage_ / ".kivo-installation.json"))["id"], existing["id"]);
  EXPECT_EQ(read_file(stage_ / u8path("卸载栗栗助手.exe")), "other");

  existing["product"] = "Other";
  testing::write_receipt(app_, existing);
  // An invalid receipt in the target stops staging with kReceiptInvalid instead of being replaced
  // by a new identity.
  EXPECT_EQ(validation_message([&] { stage_maintenance(stage_, app_, "3.1.4", manifest_); }), kReceiptInvalid);

  // Without a receipt each directory gets a fresh identity.
  fs::remove(app_ / ".kivo-installation.json");
  stage_maintenance(stage_, app_, "3.1.4", manifest_);
  std::string first = parse_json(read_file(stage_ / ".kivo-installation.json"))["id"];
  stage_maintenance(stage_, app_, "3.1.4", manifest_);
  std::string second = parse_json(read_file(stage_ / ".kivo-installation.json"))["id"];
  EXPECT_NE(first, second);
  // A fresh id has the same 32-character form that read_receipt demands.
  EXPECT_EQ(first.size(), 32u);
}

}  // namespace
}  // namespace kivo::installation_store
