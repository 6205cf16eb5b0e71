/*
 * Tests target-folder rules. validate_target refuses forbidden user and system places, paths that
 * are not absolute, paths over the UTF-16 length limits, files and links, and returns the
 * normalised path otherwise. directory_state sorts a folder into missing, empty, foreign or
 * managed. default_target proposes a folder with a message: a registered installation first, then
 * the default under LOCALAPPDATA, then a free sibling.
 */
#include "core/installation_store/targets.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "core/installation_store/registration.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "tests/installation_store/store_fixture.h"

namespace kivo::installation_store {
namespace {

using testing::u8path;
using testing::validation_message;
using testing::write_file;
namespace pf = kivo::platform;

constexpr const char* kLinkMessage = "更新目录不能是链接或重定向目录";

class TargetsTest : public ::testing::Test {
 protected:
  testing::UserSandbox box_;

  // Returns the validation message for path, or an empty string when the path is accepted.
  std::string refusal(const fs::path& path) {
    return validation_message([&] { validate_target(path); });
  }
};

// These exact folders are refused themselves. A path below the Windows folder gets its own
// message. The shared data folder, anything inside it, and its ancestor are all refused because
// they would hold that data. The .kivo-update- prefix is matched with its letter case.
TEST_F(TargetsTest, ValidateTarget_RefusesEachForbiddenPlaceWithItsMessage) {
  const fs::path shared = box_.local() / "KivoFishing";
  const struct {
    fs::path path;
    std::string_view message;
  } cases[] = {
      {box_.root().root_path(), kTargetForbidden},
      {box_.home(), kTargetForbidden},
      {box_.home() / "Desktop", kTargetForbidden},
      {box_.home() / "Documents", kTargetForbidden},
      {box_.home() / "Downloads", kTargetForbidden},
      {box_.local(), kTargetForbidden},
      {box_.roaming(), kTargetForbidden},
      {box_.program_files(), kTargetForbidden},
      {box_.program_files_x86(), kTargetForbidden},
      {box_.windows(), kTargetForbidden},
      {box_.apps() / ".kivo-update-0123", kTargetForbidden},
      {box_.windows() / "System32", kTargetInWindows},
      {shared, kTargetSharedData},
      {shared / "app", kTargetSharedData},
      // Not forbidden itself, but an ancestor of the shared data folder.
      {box_.local().parent_path(), kTargetSharedData},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path), c.message) << pf::path_text(c.path);
}

// Places inside allowed folders pass, whether missing or holding files. The prefix check is
// case-sensitive, so .KIVO-update-0123 passes.
TEST_F(TargetsTest, ValidateTarget_AcceptsFoldersBelowAllowedPlaces) {
  write_file(box_.apps() / "existing" / "a.txt", "x");
  for (const fs::path& path : {box_.home() / "Desktop" / u8path("栗栗助手"),
                               box_.local() / "Programs" / u8path("栗栗助手"), box_.program_files() / "App",
                               box_.apps() / ".KIVO-update-0123", box_.apps() / "missing", box_.apps() / "existing"})
    EXPECT_EQ(validate_target(path), path) << pf::path_text(path);
  // The normalised form comes back.
  EXPECT_EQ(validate_target(box_.apps() / "x" / ".." / "app"), box_.apps() / "app");
}

// On Windows, drive-relative paths, rooted paths without a drive and a bare UNC server are also
// not full paths.
TEST_F(TargetsTest, ValidateTarget_RefusesWhatIsNotAFullPath) {
  std::vector<std::string> values = {"", "   ", "relative\\dir", "relative/dir"};
#ifdef _WIN32
  values.push_back("C:relative");
  values.push_back("\\rooted-without-drive");
  values.push_back("\\\\server");
#endif
  for (const auto& value : values)
    EXPECT_EQ(validation_message([&] { validate_target(value); }), kTargetNotAbsolute) << value;
  // Surrounding white space is not trimmed off an otherwise absolute path.
  EXPECT_EQ(validation_message([&] { validate_target(" " + pf::path_text(box_.apps() / "app")); }),
            kTargetNotAbsolute);
}

// Lengths count UTF-16 code units. The astral character is four UTF-8 bytes but two units, so its
// name uses fill - 2 letters. For example, with base 40 and a target of 90, fill is 49: either 49
// letters or the character plus 47. A parent of 90 units passes and 91 is refused.
TEST_F(TargetsTest, ValidateTarget_CountsUtf16UnitsAgainstBothLengthLimits) {
  const std::size_t base = utf8_to_utf16(pf::path_text(box_.apps())).size();
  // This leaves room in the parent for the separator and the two-unit character.
  ASSERT_LT(base + 2, MAX_PARENT_UNITS);
  auto parent_of = [&](std::size_t units, bool astral) {
    // One separator plus a name that brings the parent to exactly `units` code units.
    std::size_t fill = units - base - 1;
    std::string name = astral ? "\xF0\x9F\x98\x80" + std::string(fill - 2, 'p') : std::string(fill, 'p');
    return box_.apps() / u8path(name);
  };
  for (bool astral : {false, true}) {
    EXPECT_NO_THROW(validate_target(parent_of(90, astral) / "x"));
    EXPECT_EQ(refusal(parent_of(91, astral) / "x"), kTargetTooDeep);
  }
  fs::path parent = parent_of(90, false);
  // With the parent at 90 units plus one separator, a name of MAX_TARGET_UNITS - MAX_PARENT_UNITS
  // - 1 units passes. One more unit is refused.
  EXPECT_NO_THROW(validate_target(parent / std::string(MAX_TARGET_UNITS - MAX_PARENT_UNITS - 1, 't')));
  EXPECT_EQ(refusal(parent / std::string(MAX_TARGET_UNITS - MAX_PARENT_UNITS, 't')), kTargetTooDeep);
}

TEST_F(TargetsTest, ValidateTarget_RefusesAFile) {
  write_file(box_.apps() / "file", "x");
  EXPECT_EQ(refusal(box_.apps() / "file"), kTargetIsFile);
}

TEST_F(TargetsTest, ValidateTarget_RefusesLinksOnThePathAndAmongTheUserFolders) {
  if (!testing::can_create_symlinks(box_.root())) GTEST_SKIP() << "symbolic links unavailable here";
  fs::create_directories(box_.root() / "real");
  fs::create_directory_symlink(box_.root() / "real", box_.apps() / "link");
  // A link anywhere on the path is refused, while a plain folder beside it still passes.
  EXPECT_EQ(refusal(box_.apps() / "link" / "app"), kLinkMessage);
  EXPECT_NO_THROW(validate_target(box_.apps() / "plain"));

  // A linked user folder poisons every validation, not only targets below it.
  fs::create_directory_symlink(box_.roaming(), box_.root() / "roaming-link");
  // Once APPDATA points through a link, even the unrelated plain folder is refused.
  box_.set("APPDATA", pf::path_text(box_.root() / "roaming-link"));
  EXPECT_EQ(refusal(box_.apps() / "plain"), kLinkMessage);
}

// The same through a link made by the host (host_link_test.cmake), which Wine shows as a reparse
// point: the check of the Windows build meets a real redirected directory there.
TEST_F(TargetsTest, ValidateTarget_RefusesAHostLink) {
  auto link = pf::get_environment("KIVO_TEST_LINK");
  if (!link) GTEST_SKIP() << "run by host_link_test.cmake, which makes the link";
  // The host-made link is refused on the path, and, through APPDATA, for every target.
  EXPECT_EQ(refusal(pf::path_from_text(*link) / "app"), kLinkMessage);
  box_.set("APPDATA", *link);
  EXPECT_EQ(refusal(box_.apps() / "plain"), kLinkMessage);
}

// Managed needs a marker whose version is a three-part string, plus the program executable as a
// file, which may carry a version in its name. A hidden file, a broken, array, numeric or
// oversized marker, a missing executable, or an executable that is a directory all make the folder
// foreign. None of them raises an error.
TEST_F(TargetsTest, DirectoryState_TellsTheFourStatesApart) {
  const fs::path apps = box_.apps();
  fs::create_directories(apps / "empty");
  write_file(apps / "hidden" / ".hidden", "");
  testing::make_managed(apps / "managed");
  testing::make_managed(apps / "versioned-exe", "10.0.1", "栗栗助手2.02.4.exe");
  write_file(apps / "no-exe" / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "1.2.3"})");
  testing::make_managed(apps / "two-part", "1.2");
  testing::make_managed(apps / "four-digit", "1.2.3456");
  testing::make_managed(apps / "not-json");
  write_file(apps / "not-json" / "_internal" / "kivo-install.json", "{broken");
  testing::make_managed(apps / "array");
  write_file(apps / "array" / "_internal" / "kivo-install.json", "[1]");
  testing::make_managed(apps / "number-version");
  write_file(apps / "number-version" / "_internal" / "kivo-install.json", R"({"version": 1})");
  write_file(apps / "exe-is-dir" / "_internal" / "kivo-install.json", R"({"version": "1.2.3"})");
  fs::create_directories(apps / "exe-is-dir" / u8path("栗栗助手.exe"));
  write_file(apps / "oversized" / "_internal" / "kivo-install.json",
             R"({"version": "1.2.3", "pad": ")" + std::string(70000, ' ') + "\"}");
  write_file(apps / "oversized" / u8path("栗栗助手.exe"), "program");

  const struct {
    const char* name;
    std::string_view state;
  } cases[] = {{"missing", STATE_MISSING},     {"empty", STATE_EMPTY},        {"hidden", STATE_FOREIGN},
               {"managed", STATE_MANAGED},     {"versioned-exe", STATE_MANAGED}, {"no-exe", STATE_FOREIGN},
               {"two-part", STATE_FOREIGN},    {"four-digit", STATE_FOREIGN}, {"not-json", STATE_FOREIGN},
               {"array", STATE_FOREIGN},       {"number-version", STATE_FOREIGN}, {"exe-is-dir", STATE_FOREIGN},
               {"oversized", STATE_FOREIGN}};
  for (const auto& c : cases) EXPECT_EQ(directory_state(apps / c.name), c.state) << c.name;
  // directory_state applies the target rules first, so the home folder raises instead of returning
  // a state.
  EXPECT_EQ(validation_message([&] { directory_state(box_.home()); }), kTargetForbidden);
}

// The default is the program folder under LOCALAPPDATA\Programs, and an unregistered managed
// installation there is still proposed. Foreign files move the proposal to the numbered siblings.
// A file already holding the unnumbered name is skipped, so the first proposal is number 2.
TEST_F(TargetsTest, DefaultTarget_ProposesTheDefaultOrAFreeSibling) {
  const fs::path programs = box_.local() / "Programs";
  const fs::path default_dir = programs / u8path("栗栗助手");
  auto proposal = default_target();
  EXPECT_EQ(proposal.directory, default_dir);
  EXPECT_EQ(proposal.message, "可更改安装目录；安装后创建桌面入口和卸载程序。");

  // An unregistered managed installation there is still proposed.
  testing::make_managed(default_dir);
  EXPECT_EQ(default_target().directory, default_dir);

  // Foreign files there: the first free sibling, skipping a file that holds the first name.
  fs::remove(default_dir / "_internal" / "kivo-install.json");
  write_file(programs / u8path("栗栗助手-新安装"), "x");
  proposal = default_target();
  EXPECT_EQ(proposal.directory, programs / u8path("栗栗助手-新安装2"));
  EXPECT_EQ(proposal.message, "原目录有旧文件且缺少安装标记，已改用新目录；原文件保留，公共设置和记录沿用。");

  // Once every sibling from 2 to 99 is taken, the user is asked to browse for a folder.
  for (int n = 2; n <= 99; ++n) write_file(programs / u8path("栗栗助手-新安装" + std::to_string(n)), "x");
  EXPECT_EQ(validation_message([] { default_target(); }), "请点击浏览，选择一个新的安装文件夹。");

  box_.set("LOCALAPPDATA", std::nullopt);
  // Without LOCALAPPDATA there is no default to propose, and the call raises.
  EXPECT_THROW(default_target(), ValidationError);
}

// One registered managed installation is proposed with the reinstall message. Two give no
// directory, so the user must choose and nothing is overwritten by default.
TEST_F(TargetsTest, DefaultTarget_PrefersRegisteredInstallations) {
  const fs::path one = box_.apps() / "one";
  const fs::path two = box_.apps() / "two";
  testing::make_managed(one);
  testing::make_managed(two);
  testing::write_entry(box_, std::string(REGISTRY_PREFIX) + "test-one", one);
  auto proposal = default_target();
  EXPECT_EQ(proposal.directory, one);
  EXPECT_EQ(proposal.message, "已找到现有安装，重新安装会保留设置和记录。");

  testing::write_entry(box_, std::string(REGISTRY_PREFIX) + "test-two", two);
  proposal = default_target();
  EXPECT_EQ(proposal.directory, std::nullopt);
  EXPECT_EQ(proposal.message, "发现多份已登记安装，请选择要修复或更新的那一份；不会自动覆盖其他目录。");
}

}  // namespace
}  // namespace kivo::installation_store
