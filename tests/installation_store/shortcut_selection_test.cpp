/*
 * Checks validate_shortcut_selection. It accepts an object whose keys are Desktop or Programs,
 * each mapped to an absolute path of a top-level program executable, and returns an equal copy.
 * Any other shape gets one message, and any other target gets another.
 */
#include "core/installation_store/shortcut_selection.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo::installation_store {
namespace {

// Returns an empty string on success. It also checks that the returned copy equals the input.
std::string selection_error(const Json& value) {
  try {
    Json copy = validate_shortcut_selection(value);
    EXPECT_EQ(copy, value);
    return "";
  } catch (const ValidationError& error) {
    return error.what();
  }
}

TEST(ValidateShortcutSelection, AcceptsOnlyChosenProgramTargets) {
  kivo::testing::TempDir dir;
  auto abs = [&](const std::string& name) { return platform::path_text(dir / "旧目录" / kivo::testing::u8path(name)); };
  const std::string shape = "入口迁移选择无效";
  const std::string target = "只允许迁移明确选中的助手入口";
  struct Case {
    Json value;
    std::string message;
  };
  // Keys are case-sensitive, and Startup is not an allowed key. Targets must be absolute,
  // top-level and lowercase .exe. They must not name the uninstaller or end in a slash; a
  // versioned executable name is allowed.
  const std::vector<Case> cases = {
      {Json::object(), ""},
      {Json{{"Desktop", abs("栗栗助手.exe")}, {"Programs", abs("栗栗助手2.02.4.exe")}}, ""},
      {Json::array(), shape},
      {Json(abs("栗栗助手.exe")), shape},
      {Json(nullptr), shape},
      {Json{{"desktop", abs("栗栗助手.exe")}}, shape},
      {Json{{"Desktop", abs("栗栗助手.exe")}, {"Startup", abs("栗栗助手.exe")}}, shape},
      {Json{{"Desktop", 1}}, target},
      {Json{{"Desktop", "栗栗助手.exe"}}, target},
      {Json{{"Programs", "sub/栗栗助手.exe"}}, target},
      {Json{{"Desktop", abs("栗栗助手.EXE")}}, target},
      {Json{{"Desktop", abs("卸载栗栗助手.exe")}}, target},
      {Json{{"Desktop", abs("栗栗助手.exe") + "/"}}, target},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(selection_error(c.value), c.message);
  }
}

}  // namespace
}  // namespace kivo::installation_store
