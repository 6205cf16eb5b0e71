#include "updater/update_progress.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/json.h"
#include "core/foundation/paths.h"
#include "platform/progress_ui.h"
#include "tests/support/test_support.h"

namespace kivo::update_progress {
namespace {

using kivo::testing::eventually;
using kivo::testing::TempDir;
using kivo::testing::write_file;

TEST(ProgressText, ComposesLabelMessageVersionInstallationAndWarning) {
  TempDir dir;
  auto plan = dir / "plan.json";
  struct Case {
    const char* name;
    std::string status;  // "" = no status.json
    std::string expected;
  } cases[] = {
      {"no record yet", "", "正在检查已验证的更新计划"},
      {"example", R"({"state":"installed","message":"M","version":"2.1.0","installation":"D:\\Apps"})",
       "更新完成\nM · 2.1.0\n安装目录：D:\\Apps"},
      {"unknown state", R"({"state":"weird","message":"m"})", "正在处理更新\nm"},
      {"missing state, empty message", R"({"message":"","version":"1.0.0"})", "正在处理更新 · 1.0.0"},
      {"members that do not count", R"({"state":"probe","message":null,"version":0,"installation":false})",
       "正在验证新程序"},
      {"shortcut warning", R"({"state":"installed","shortcut_warning":"W"})", "更新完成\n入口提醒：W"},
      {"not an object", "[1,2]", "正在检查已验证的更新计划"},
      {"not json", "{", "正在检查已验证的更新计划"},
      {"bad utf-8", "{\"state\":\"\xff\"}", "正在检查已验证的更新计划"},
      {"member of another type", R"({"state":"probe","message":42})", "正在检查已验证的更新计划"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "status.json");
    if (!c.status.empty()) write_file(dir / "status.json", c.status);
    EXPECT_EQ(progress_text(plan), c.expected) << c.name;
  }
}

TEST(ProgressText, CutsLongTextsByCharactersAndRefusesOversizeRecords) {
  TempDir dir;
  auto plan = dir / "plan.json";
  std::string message, warning;
  for (int i = 0; i < 501; ++i) message += "栗";
  for (int i = 0; i < 1201; ++i) warning += "w";
  update_install::write_json(dir / "status.json",
                             Json::object({{"state", "failed"}, {"message", message}, {"shortcut_warning", warning}}));
  std::string text = progress_text(plan);
  std::string cut_message = message.substr(0, 500 * 3);
  EXPECT_EQ(text, "更新未完成，原文件保留\n" + cut_message + "\n入口提醒：" + warning.substr(0, 1200));

  // 16384 bytes is read; one byte more is not.
  std::string prefix = R"({"state":"ready","pad":")";
  std::string suffix = "\"}";
  std::string pad(16384 - prefix.size() - suffix.size(), 'x');
  write_file(dir / "status.json", prefix + pad + suffix);
  EXPECT_EQ(progress_text(plan), "更新器已就绪，等待原助手关闭");
  write_file(dir / "status.json", prefix + pad + "x" + suffix);
  EXPECT_EQ(progress_text(plan), "正在检查已验证的更新计划");
}

TEST(TextTracker, SetsTheSameTextOnlyOnce) {
  detail::TextTracker tracker("正在检查更新…");
  EXPECT_EQ(tracker.update("A"), "A");
  EXPECT_EQ(tracker.update("A"), std::nullopt);
  EXPECT_EQ(tracker.update("B"), "B");
  EXPECT_EQ(tracker.update("正在检查更新…"), "正在检查更新…");
}

// The window that a progress window's thread has made, once it exists; 0 if none came.
std::uintptr_t window_of(const auto& window) {
  std::uintptr_t handle = 0;
  eventually([&] { return window.thread_id() && (handle = platform::progress_window_handle(window.thread_id())) != 0; });
  return handle;
}

TEST(ProgressWindow, StartsAndClosesOnEveryPlatform) {
  TempDir dir;
  update_install::write_json(dir / "status.json", Json::object({{"state", "probe"}}));
  auto window = start_progress(dir / "plan.json");
  EXPECT_EQ(window->has_thread(), platform::progress_window_supported());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto started = std::chrono::steady_clock::now();
  window->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(window->error(), std::nullopt);
  window->close();  // a second close is harmless
}

// The close button only hides the window; the thread polls on until close().
TEST(ProgressWindow, CloseButtonHidesTheWindowWithoutEndingIt) {
  if (!platform::progress_window_supported()) GTEST_SKIP() << "no progress window on this system";
  TempDir dir;
  update_install::write_json(dir / "status.json", Json::object({{"state", "startup"}}));
  auto window = start_progress(dir / "plan.json");
  const std::uintptr_t handle = window_of(*window);
  ASSERT_NE(handle, 0u) << (window->error() ? *window->error() : std::string("no window"));
  EXPECT_TRUE(platform::window_visible(handle));
  platform::post_window_close(handle);
  EXPECT_TRUE(eventually([&] { return !platform::window_visible(handle); }));
  EXPECT_EQ(platform::progress_window_handle(window->thread_id()), handle);  // still there, hidden
  window->close();
  EXPECT_EQ(platform::progress_window_handle(window->thread_id()), 0u);
  EXPECT_EQ(window->error(), std::nullopt);
}

// Logging off or shutting down waits while program files are out of place: from the old program's
// move out until the new one is in, and through a rollback, the window answers the end-session
// query with no (its reason registered with the system); before and after, with yes. A session
// that is ended all the same leaves the journal, which the next start and --recover finish (the
// kill-and-recover rounds).
TEST(ProgressWindow, HoldsTheSessionWhileTheProgramIsOutOfPlace) {
  if (!platform::progress_window_supported()) GTEST_SKIP() << "no progress window on this system";
  TempDir dir;
  update_install::write_json(dir / "status.json", Json::object({{"state", "ready"}}));
  auto window = start_progress(dir / "plan.json");
  const std::uintptr_t handle = window_of(*window);
  ASSERT_NE(handle, 0u) << (window->error() ? *window->error() : std::string("no window"));
  const std::pair<const char*, bool> states[] = {{"ready", true},        {"preserve", true}, {"replace_old", false},
                                                 {"replace_new", false}, {"startup", true},  {"rollback", false},
                                                 {"restored", true}};
  for (const auto& [state, may_end] : states) {
    update_install::write_json(dir / "status.json", Json::object({{"state", state}}));
    // The window reads the record at its next poll.
    std::optional<bool> answer;
    for (int i = 0; i < 100 && answer != may_end; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      answer = platform::ask_end_session(handle);
    }
    EXPECT_TRUE(answer == may_end) << state << ": " << (answer ? (*answer ? "yes" : "no") : "no answer");
  }
  window->close();
  EXPECT_EQ(window->error(), std::nullopt);
}

}  // namespace
}  // namespace kivo::update_progress
