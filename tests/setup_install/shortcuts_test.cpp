#include "core/setup_install/shortcuts.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "core/installation_store/shortcut_selection.h"
#include "core/installation_store/shortcuts.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/shell.h"
#include "tests/setup_install/link_properties.h"
#include "tests/setup_install/shell_sandbox.h"
#include "tests/support/test_support.h"

namespace kivo::setup_install {
namespace {

using kivo::testing::u8path;
using kivo::testing::write_file;
using platform::path_text;

class ShortcutsTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir dir;
  kivo::testing::ShellSandbox shell{dir.path() / "profile"};
  fs::path install = dir / "安装";
  fs::path exe = install / u8path("栗栗助手.exe");
  fs::path other_exe = dir / "Other" / u8path("栗栗助手.exe");

  void SetUp() override {
    write_file(exe, "new");
    write_file(other_exe, "other");
  }

  static void link_to(const fs::path& link, const std::string& target) {
#ifdef _WIN32
    if (target.empty()) {
      // A shell link with nothing but its header: no item list, no path (a link to nothing on
      // disk). Setting an empty path instead would point it at the current directory.
      std::string header(76, '\0');
      header[0] = 0x4C;
      const unsigned char clsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
      for (int i = 0; i < 16; ++i) header[4 + i] = static_cast<char>(clsid[i]);
      write_file(link, header);
      return;
    }
#endif
    platform::write_link(link, target, path_text(fs::path(u8path(target)).parent_path()), target, 0);
  }
  static std::string target_of(const fs::path& link) { return platform::read_link_target(link); }

  Json make(const Json& expected = nullptr, std::function<void(std::string_view)> between = {}) {
    ShortcutOptions options;
    options.expected_targets = expected;
    options.between_looks = std::move(between);
    options.register_installation = [this](const fs::path& directory) { registered.push_back(directory); };
    return create_shortcuts(exe, options);
  }

  std::vector<fs::path> registered;
};

TEST_F(ShortcutsTest, CreateShortcuts_NoLinksMakesBoth) {
  Json result = make();
  ASSERT_EQ(result["entries"].size(), 2u);
  EXPECT_EQ(result["warnings"], Json::array());
  const fs::path links[] = {shell.desktop_link(), shell.programs_link()};
  for (int i = 0; i < 2; ++i) {
    const Json& row = result["entries"][i];
    EXPECT_EQ(row["slot"], i == 0 ? "Desktop" : "Programs");
    EXPECT_EQ(row["state"], "updated");
    EXPECT_EQ(row["target"], path_text(exe));
    EXPECT_EQ(row["link"], path_text(links[i]));
    EXPECT_EQ(target_of(links[i]), path_text(exe));
  }
  // Exact member order of a row, as callers store it.
  EXPECT_EQ(dump_line(result["entries"][0]).substr(0, 10), "{\"slot\": \"");
  // A portable copy (no receipt) is never registered.
  EXPECT_TRUE(registered.empty());
}

// One Desktop link under each rule of the decision table; Programs starts empty every time.
TEST_F(ShortcutsTest, CreateShortcuts_DecisionPerExistingLink) {
  std::string other = path_text(other_exe);
  std::string other_case = path_text(dir.path()) + "/OTHER/栗栗助手.exe";
#ifdef _WIN32
  other_case = path_text(dir.path()) + "\\OTHER\\栗栗助手.exe";
#endif
  write_file(install / u8path("栗栗助手2.1.3.exe"), "versioned");
  write_file(install / "notes.txt", "n");
  struct Case {
    std::string name;
    std::string old_target;
    Json selection;
    std::string state;
  };
  // A selection in other letter case names the same program only where the file system ignores
  // case: elsewhere it names another directory.
#ifdef _WIN32
  const char* other_case_state = "updated";
#else
  const char* other_case_state = "preserved";
#endif
  const std::vector<Case> cases = {
      {"foreign, no selection", other, nullptr, "preserved"},
      {"foreign, chosen in other case", other, Json{{"Desktop", other_case}}, other_case_state},
      {"foreign, other path chosen", other, Json{{"Desktop", path_text(dir / "X" / u8path("栗栗助手.exe"))}},
       "preserved"},
      {"foreign, chosen for the other slot only", other, Json{{"Programs", other}}, "preserved"},
      {"versioned program in own directory", path_text(install / u8path("栗栗助手2.1.3.exe")), nullptr, "updated"},
      {"same program", path_text(exe), nullptr, "updated"},
      {"other file in own directory", path_text(install / "notes.txt"), nullptr, "preserved"},
      {"link without a target", "", Json{{"Desktop", other}}, "preserved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shell.desktop_link());
    fs::remove(shell.programs_link());
    link_to(shell.desktop_link(), c.old_target);
    Json result = make(c.selection);
    const Json& desktop = result["entries"][0];
    EXPECT_EQ(desktop["state"], c.state);
    EXPECT_EQ(result["entries"][1]["state"], "updated");
    if (c.state == "updated") {
      EXPECT_EQ(desktop["target"], path_text(exe));
      EXPECT_EQ(target_of(shell.desktop_link()), path_text(exe));
      EXPECT_EQ(result["warnings"], Json::array());
    } else {
      EXPECT_EQ(desktop["target"], c.old_target);
      EXPECT_EQ(target_of(shell.desktop_link()), c.old_target);
      EXPECT_EQ(result["warnings"], Json::array({"旧入口保留：Desktop → " + c.old_target}));
    }
  }
}

// Two copies whose directories differ only in letter case are two copies where the file system
// tells them apart (POSIX) and one directory where it does not (Windows): the other copy's link
// changes hands only by an exact choice.
TEST_F(ShortcutsTest, CreateShortcuts_DirectoriesCompareAsTheFileSystemDoes) {
  const fs::path lower = dir / "apps" / "demo" / u8path("栗栗助手.exe");
  const fs::path upper = dir / "apps" / "Demo" / u8path("栗栗助手.exe");
  write_file(lower, "demo");
  write_file(upper, "Demo");
#ifdef _WIN32
  const bool one_directory = true;
#else
  const bool one_directory = false;
#endif
  struct Case {
    std::string name;
    Json selection;
    bool updated;
  };
  const std::vector<Case> cases = {
      {"no selection", nullptr, one_directory},
      {"the other copy's target chosen in other case",
       Json{{"Desktop", path_text(dir / "apps" / "DEMO" / u8path("栗栗助手.exe"))}}, one_directory},
      {"the other copy's exact target chosen", Json{{"Desktop", path_text(upper)}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shell.desktop_link());
    fs::remove(shell.programs_link());
    link_to(shell.desktop_link(), path_text(upper));
    ShortcutOptions options;
    options.expected_targets = c.selection;
    options.register_installation = [](const fs::path&) {};
    Json result = create_shortcuts(lower, options);
    EXPECT_EQ(result["entries"][0]["state"], c.updated ? "updated" : "preserved");
    EXPECT_EQ(target_of(shell.desktop_link()), path_text(c.updated ? lower : upper));
    EXPECT_EQ(result["entries"][1]["state"], "updated");
  }
}

// An entry in a slot that cannot be read as a link (a folder, a file of the user's, a damaged
// link, a link to a link file elsewhere) belongs to no installation: it is kept as it is, with
// target "" and a warning, and the other slot is still made. Nothing outside the slots changes,
// and the inventory reports such an entry instead of failing.
TEST_F(ShortcutsTest, CreateShortcuts_KeepsAnEntryThatIsNoLink) {
  const fs::path outside = dir / "outside";
  // Followed, this link file would count as this installation's own and be saved over.
  const fs::path own_link = outside / u8path("栗栗助手.lnk");
  fs::create_directories(outside);
  link_to(own_link, path_text(exe));
  const std::string own_link_bytes = kivo::testing::read_file(own_link);
  const bool links = kivo::testing::can_create_symlinks(dir.path());
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    bool needs_links = false;
  };
  const std::vector<Case> cases = {
      {"folder", [](const fs::path& link) { write_file(link / "inside.txt", "kept"); }},
      {"file of the user's", [](const fs::path& link) { write_file(link, "my notes"); }},
      {"damaged link", [&](const fs::path& link) { write_file(link, own_link_bytes.substr(0, 30)); }},
      {"link to a link file elsewhere", [&](const fs::path& link) { fs::create_symlink(own_link, link); }, true},
  };
  auto look = [](const fs::path& path) {
    if (fs::is_symlink(path)) return "-> " + path_text(fs::read_symlink(path));
    if (fs::is_directory(path)) return "<dir> " + kivo::testing::read_file(path / "inside.txt");
    return kivo::testing::read_file(path);
  };
  for (std::size_t slot = 0; slot < 2; ++slot) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(installation_store::SHORTCUT_SLOTS[slot]) + ": " + c.name);
      if (c.needs_links && !links) continue;
      const fs::path links_of[] = {shell.desktop_link(), shell.programs_link()};
      for (const auto& link : links_of) fs::remove_all(link);
      c.plant(links_of[slot]);
      const std::string before = look(links_of[slot]);

      Json rows = installation_store::shortcut_inventory();
      EXPECT_EQ(rows[slot]["target"], "");
      EXPECT_EQ(rows[slot]["warning"],
                std::string(installation_store::SHORTCUT_KEPT_PREFIX) + path_text(links_of[slot]));
      EXPECT_FALSE(rows[1 - slot].contains("warning"));

      Json result = make(Json{{std::string(installation_store::SHORTCUT_SLOTS[slot]), path_text(exe)}});
      EXPECT_EQ(result["entries"][slot]["state"], "preserved");
      EXPECT_EQ(result["entries"][slot]["target"], "");
      EXPECT_EQ(result["entries"][1 - slot]["state"], "updated");
      EXPECT_EQ(result["warnings"],
                Json::array({"旧入口保留：" + std::string(installation_store::SHORTCUT_SLOTS[slot]) + " → "}));
      EXPECT_EQ(look(links_of[slot]), before);
      EXPECT_EQ(kivo::testing::read_file(own_link), own_link_bytes);
      EXPECT_EQ(target_of(links_of[1 - slot]), path_text(exe));
    }
  }
}

// The POSIX link writer saves through a temporary name beside the slot: whatever stands there is
// replaced as itself, and a link there is not followed (its target is not written) nor moved
// into the slot.
TEST_F(ShortcutsTest, CreateShortcuts_TemporaryNameIsNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "the shell object saves the link itself, without a temporary name of ours";
#else
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "no symbolic links here";
  const fs::path victim = dir / "outside" / "victim.txt";
  write_file(victim, "mine");
  fs::path desktop_temp = shell.desktop_link();
  desktop_temp += ".kivo-tmp";
  fs::path programs_temp = shell.programs_link();
  programs_temp += ".kivo-tmp";
  fs::create_symlink(victim, desktop_temp);
  write_file(programs_temp, "a leftover of a failed save");

  Json result = make();
  EXPECT_EQ(result["entries"][0]["state"], "updated");
  EXPECT_EQ(result["entries"][1]["state"], "updated");
  EXPECT_EQ(kivo::testing::read_file(victim), "mine");
  for (const fs::path& link : {shell.desktop_link(), shell.programs_link()}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << link;
    EXPECT_EQ(target_of(link), path_text(exe));
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(desktop_temp)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(programs_temp)));
#endif
}

// A link that changes between the first look and the re-read under the mutex is left as the
// other writer made it, and the row reports what it points at now.
TEST_F(ShortcutsTest, CreateShortcuts_LinkChangedBeforeRereadIsLeftAlone) {
  std::string other = path_text(other_exe);
  // Own link replaced by a foreign one; absent Programs link appearing meanwhile.
  link_to(shell.desktop_link(), path_text(exe));
  Json result = make(nullptr, [&](std::string_view slot) {
    link_to(slot == "Desktop" ? shell.desktop_link() : shell.programs_link(), other);
  });
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(result["entries"][i]["state"], "preserved");
    EXPECT_EQ(result["entries"][i]["target"], other);
  }
  EXPECT_EQ(target_of(shell.desktop_link()), other);
  EXPECT_EQ(target_of(shell.programs_link()), other);
  EXPECT_EQ(result["warnings"].size(), 2u);

  // A chosen link removed meanwhile stays removed.
  fs::remove(shell.programs_link());
  result = make(Json{{"Desktop", other}}, [&](std::string_view slot) {
    if (slot == "Desktop") fs::remove(shell.desktop_link());
  });
  EXPECT_EQ(result["entries"][0]["state"], "preserved");
  EXPECT_EQ(result["entries"][0]["target"], "");
  EXPECT_FALSE(fs::exists(shell.desktop_link()));
  EXPECT_EQ(result["warnings"][0], "旧入口保留：Desktop → ");
}

// Rewriting a link sets its target, working directory and icon, and keeps what the user or
// another installer gave it: arguments, description, hot key and window style.
TEST_F(ShortcutsTest, CreateShortcuts_RewriteKeepsTheLinksOwnProperties) {
  const std::string other = path_text(other_exe);
  link_to(shell.desktop_link(), other);
  kivo::testing::LinkProperties kept;
  kept.arguments = "--minimized --profile \"工作\"";
  kept.description = "我的助手";
  kept.hot_key = 0x0641;   // Ctrl+Alt+A
  kept.window_style = 3;   // maximised
  kivo::testing::set_kept_properties(shell.desktop_link(), kept);
  // Wine's shell does not keep a link's window style through a save and a load; where the test's
  // own round trip loses it, the product cannot be judged on it.
  const bool style_round_trips =
      kivo::testing::link_properties(shell.desktop_link()).window_style == kept.window_style;

  Json result = make(Json{{"Desktop", other}});
  ASSERT_EQ(result["entries"][0]["state"], "updated");
  EXPECT_EQ(target_of(shell.desktop_link()), path_text(exe));
  kivo::testing::LinkProperties expected = kept;
  expected.working_directory = path_text(install);
  expected.icon = path_text(exe) + ",0";
  kivo::testing::LinkProperties now = kivo::testing::link_properties(shell.desktop_link());
  EXPECT_EQ(now.arguments, expected.arguments);
  EXPECT_EQ(now.description, expected.description);
  EXPECT_EQ(now.hot_key, expected.hot_key);
  if (style_round_trips) {
    EXPECT_EQ(now.window_style, expected.window_style);
  }
  EXPECT_EQ(now.working_directory, expected.working_directory);
  EXPECT_EQ(now.icon, expected.icon);
}

TEST_F(ShortcutsTest, CreateShortcuts_BusyMutexTouchesNoLink) {
  link_to(shell.desktop_link(), path_text(exe));
  std::atomic<bool> held{false}, done{false};
  // Another writer, on a thread of its own: a Windows mutex is re-entrant for its owning thread.
  std::thread writer([&] {
    auto mutex = platform::NamedMutex::try_acquire(std::string(installation_store::SHORTCUTS_MUTEX));
    held = mutex.has_value();
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ShortcutOptions options;
  options.mutex_wait_seconds = 0.5;
  options.register_installation = [](const fs::path&) {};
  try {
    create_shortcuts(exe, options);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), "固定入口正在被其他安装更新，请稍后重试。");
  }
  done = true;
  writer.join();
  EXPECT_FALSE(fs::exists(shell.programs_link()));
  EXPECT_EQ(target_of(shell.desktop_link()), path_text(exe));
  // Once the other writer is gone the mutex is free again.
  EXPECT_EQ(make()["entries"][1]["state"], "updated");
}

TEST_F(ShortcutsTest, CreateShortcuts_ManagedInstallationIsRegisteredFirst) {
  write_file(install / ".kivo-installation.json", "{}");
  make();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0], install);

  // A failed registration ends the call before any link is touched.
  fs::remove(shell.desktop_link());
  fs::remove(shell.programs_link());
  ShortcutOptions options;
  options.register_installation = [](const fs::path&) { throw ValidationError("卸载信息无效，未删除任何文件。请重新安装后卸载。"); };
  EXPECT_EQ(kivo::testing::validation_message([&] { create_shortcuts(exe, options); }),
            "卸载信息无效，未删除任何文件。请重新安装后卸载。");
  EXPECT_FALSE(fs::exists(shell.desktop_link()));
  EXPECT_FALSE(fs::exists(shell.programs_link()));
}

TEST_F(ShortcutsTest, CreateShortcuts_InvalidSelectionTouchesNothing) {
  EXPECT_EQ(kivo::testing::validation_message([&] { make(Json{{"Startup", path_text(other_exe)}}); }),
            "入口迁移选择无效");
  EXPECT_EQ(kivo::testing::validation_message([&] { make(Json{{"Desktop", "栗栗助手.exe"}}); }),
            "只允许迁移明确选中的助手入口");
  EXPECT_FALSE(fs::exists(shell.desktop_link()));
  EXPECT_TRUE(registered.empty());
}

TEST_F(ShortcutsTest, ShortcutInventory_ReportsBothSlots) {
  link_to(shell.programs_link(), path_text(other_exe));
  Json rows = installation_store::shortcut_inventory();
  EXPECT_EQ(rows, (Json{{{"slot", "Desktop"}, {"link", path_text(shell.desktop_link())}, {"target", ""}},
                        {{"slot", "Programs"}, {"link", path_text(shell.programs_link())},
                         {"target", path_text(other_exe)}}}));
  const std::string malformed = "固定入口信息无法确认；原快捷方式保留。";
  for (const Json& bad : {Json::array(), Json{rows[1], rows[0]}, Json{rows[0]}, Json::object()}) {
    EXPECT_EQ(kivo::testing::validation_message([&] { installation_store::checked_inventory(bad); }), malformed);
  }
}

}  // namespace
}  // namespace kivo::setup_install
