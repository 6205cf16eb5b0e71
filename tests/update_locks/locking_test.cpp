/*
 * Checks locking_processes, which collects the files below an installation directory, registers
 * them with a Restart Manager in batches and turns the processes it reports into JSON rows with
 * pid, name, service and stamp. FakeRm records each call and answers from a script. The tests
 * check batch sizes, the room offered to each list call, the error raised on each failure and
 * whether the session was ended. The last test uses the real system calls against a running demo
 * application.
 */
#include "core/update_locks/locking.h"

#include <gtest/gtest.h>

#include <iostream>

#include "common/clock.h"
#include "common/errors.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::update_locks {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;
using kivo::testing::u8path;
using kivo::testing::write_file;
using platform::RmProcess;

// A Restart Manager that records the calls and answers from a script.
struct FakeRm {
  int starts = 0;
  int ends = 0;
  // Codes returned by start_session and register_files; a nonzero one is expected back as the
  // OsError's code.
  std::uint32_t start_result = 0;
  std::uint32_t register_result = 0;
  std::vector<std::size_t> batches;
  // Room offered to each get_list call, read before the script runs; its length is the number of
  // list calls.
  std::vector<std::size_t> list_capacities;
  // Answers the Nth RmGetList call (0-based) given the room offered.
  std::function<std::uint32_t(int call, std::uint32_t& needed, std::vector<RmProcess>& entries)> list =
      [](int, std::uint32_t& needed, std::vector<RmProcess>&) {
        needed = 0;
        return 0u;
      };

  // The lambdas capture this, so the FakeRm must outlive the returned RestartManager; the session
  // is always 7, and register_files and end_session check that it comes back unchanged.
  RestartManager api() {
    RestartManager rm;
    rm.start_session = [this](std::uint32_t& session) {
      ++starts;
      session = 7;
      return start_result;
    };
    rm.register_files = [this](std::uint32_t session, const std::vector<std::string>& files) {
      EXPECT_EQ(session, 7u);
      batches.push_back(files.size());
      return register_result;
    };
    rm.get_list = [this](std::uint32_t, std::uint32_t& needed, std::vector<RmProcess>& entries) {
      int call = static_cast<int>(list_capacities.size());
      list_capacities.push_back(entries.size());
      return list(call, needed, entries);
    };
    rm.end_session = [this](std::uint32_t session) {
      EXPECT_EQ(session, 7u);
      ++ends;
    };
    return rm;
  }
};

RmProcess holder(std::uint32_t pid, const std::string& name, const std::string& service = "") {
  // The stamp is derived from the pid, so each row's expected stamp can be rebuilt in the
  // assertions.
  return RmProcess{pid, 0x01DA000012345678ULL + pid, name, service};
}

// Holders that are all there from the first call on.
std::function<std::uint32_t(int, std::uint32_t&, std::vector<RmProcess>&)> holders(std::vector<RmProcess> rows) {
  // Answers more-data with the needed count until the offered room holds every row, then fills the
  // entries.
  return [rows](int, std::uint32_t& needed, std::vector<RmProcess>& entries) {
    needed = static_cast<std::uint32_t>(rows.size());
    if (entries.size() < rows.size()) return platform::RM_ERROR_MORE_DATA;
    entries = rows;
    return 0u;
  };
}

void make_files(const fs::path& directory, int count) {
  fs::create_directories(directory);
  for (int i = 0; i < count; ++i) write_file(directory / ("f" + std::to_string(i)), "");
}

TEST(LockingProcesses, EmptyDirectoryStartsNoSession) {
  TempDir dir;
  fs::create_directories(dir / "app" / "_internal" / "empty");
  FakeRm rm;
  EXPECT_EQ(locking_processes(dir / "app", rm.api()), Json::array());
  // Directories alone hold no file, so locking_processes returns before opening a session.
  EXPECT_EQ(rm.starts, 0);
  // And for real: no file, no question to the system.
  EXPECT_EQ(locking_processes(dir / "app"), Json::array());
}

TEST(LockingProcesses, ExaminesTwentyThousandFilesAndRefusesOneMore) {
  TempDir dir;
  // Small directories: creating a file costs time in proportion to its directory's size on some
  // file systems (Wine searches a whole directory for a name in any letter case).
  for (int d = 0; d < 200; ++d) make_files(dir / "app" / ("d" + std::to_string(d)), 100);
  FakeRm rm;
  EXPECT_EQ(locking_processes(dir / "app", rm.api()), Json::array());
  // 20000 files in batches of 256: 78 full batches cover 19968 files, leaving 32 for the 79th.
  ASSERT_EQ(rm.batches.size(), 79u);  // 78 batches of 256 and one of 32
  EXPECT_EQ(rm.batches.front(), 256u);
  EXPECT_EQ(rm.batches.back(), 32u);
  EXPECT_EQ(rm.ends, 1);

  // The 20001st file goes over the limit, and the walk refuses before any session starts.
  write_file(dir / "app" / "d199" / "one-more", "");
  FakeRm refused;
  try {
    locking_processes(dir / "app", refused.api());
    FAIL() << "more than 20000 files must be refused";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "占用检查文件过多");
  }
  EXPECT_EQ(refused.starts, 0);
}

TEST(LockingProcesses, RegistersInBatchesOf256) {
  TempDir dir;
  // 256 files at the top and one two levels down make 257: one full batch and one of a single
  // file, which also shows that subdirectories are walked.
  make_files(dir / "app", 256);
  write_file(dir / "app" / "_internal" / "deep" / "last.dll", "");
  FakeRm rm;
  rm.list = holders({holder(11, "栗栗助手.exe"), holder(12, ""), holder(13, "Search", "WSearch")});
  Json rows = locking_processes(dir / "app", rm.api());
  EXPECT_EQ(rm.batches, (std::vector<std::size_t>{256, 1}));
  // The first list call offers no room, holders answers that three are needed, and the second call
  // offers exactly three.
  EXPECT_EQ(rm.list_capacities, (std::vector<std::size_t>{0, 3}));
  EXPECT_EQ(rows.dump(), Json::array({
                             {{"pid", 11}, {"name", "栗栗助手.exe"}, {"service", ""}, {"stamp", 0x01DA000012345678ULL + 11}},
                             {{"pid", 12}, {"name", ""}, {"service", ""}, {"stamp", 0x01DA000012345678ULL + 12}},
                             {{"pid", 13}, {"name", "Search"}, {"service", "WSearch"}, {"stamp", 0x01DA000012345678ULL + 13}},
                         }).dump());
  EXPECT_EQ(rm.ends, 1);
}

TEST(LockingProcesses, RestartManagerAnswersAndFailures) {
  TempDir dir;
  make_files(dir / "app", 1);
  struct Case {
    const char* name;
    std::function<void(FakeRm&)> script;
    std::optional<std::uint32_t> winerror;  // the OsError expected; nullopt with `message` for none
    const char* message;                      // expected text of an error without code, or nullptr
    std::size_t rows;                         // when it succeeds
    int list_calls;
    int ends;
  };
  // Needs 2, 3, 4, ... so every offer is one short; the expected trace is four list calls and then
  // an OsError without a code.
  auto growing = [](int call, std::uint32_t& needed, std::vector<RmProcess>&) {
    needed = 2 + static_cast<std::uint32_t>(call);
    return platform::RM_ERROR_MORE_DATA;
  };
  // Asks for one more than HOLDER_LIMIT, which the caller refuses after a single call instead of
  // offering that much room.
  auto too_many = [](int, std::uint32_t& needed, std::vector<RmProcess>&) {
    needed = HOLDER_LIMIT + 1;
    return platform::RM_ERROR_MORE_DATA;
  };
  // Exactly HOLDER_LIMIT still fits: an empty offer, then one of 1024 entries that succeeds.
  auto exactly_limit = [](int, std::uint32_t& needed, std::vector<RmProcess>& entries) {
    needed = HOLDER_LIMIT;
    if (entries.size() < HOLDER_LIMIT) return platform::RM_ERROR_MORE_DATA;
    return 0u;
  };
  // Trace: call 0 offers 0 and needs 2, call 1 offers 2 but a third holder now needs 3, and call 2
  // offers 3 and succeeds, giving three calls and three rows.
  auto grows_once = [](int call, std::uint32_t& needed, std::vector<RmProcess>& entries) {
    std::vector<RmProcess> rows = {holder(1, "a"), holder(2, "b")};
    if (call >= 1) rows.push_back(holder(3, "c"));  // a third holder appears after the first answer
    needed = static_cast<std::uint32_t>(rows.size());
    if (entries.size() < rows.size()) return platform::RM_ERROR_MORE_DATA;
    entries = rows;
    return 0u;
  };
  // A code other than more-data ends the listing at once and comes back as the OsError's code.
  auto denied = [](int, std::uint32_t& needed, std::vector<RmProcess>&) {
    needed = 0;
    return 5u;
  };
  // A session that failed to start is never ended, while one whose registration or listing failed
  // still is.
  const Case cases[] = {
      {"nobody holds a file", [](FakeRm&) {}, std::nullopt, nullptr, 0, 1, 1},
      {"the list grows once", [&](FakeRm& rm) { rm.list = grows_once; }, std::nullopt, nullptr, 3, 3, 1},
      {"exactly 1024 holders", [&](FakeRm& rm) { rm.list = exactly_limit; }, std::nullopt, nullptr, 1024, 2, 1},
      {"the list keeps growing", [&](FakeRm& rm) { rm.list = growing; }, std::nullopt, "文件占用状态持续变化，请稍后重试", 0, 4, 1},
      {"more than 1024 holders", [&](FakeRm& rm) { rm.list = too_many; }, 234u, nullptr, 0, 1, 1},
      {"the list is refused", [&](FakeRm& rm) { rm.list = denied; }, 5u, nullptr, 0, 1, 1},
      {"the session cannot start", [](FakeRm& rm) { rm.start_result = 5; }, 5u, nullptr, 0, 0, 0},
      {"registration fails", [](FakeRm& rm) { rm.register_result = 87; }, 87u, nullptr, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRm rm;
    c.script(rm);
    try {
      Json rows = locking_processes(dir / "app", rm.api());
      EXPECT_FALSE(c.winerror || c.message) << "succeeded";
      EXPECT_EQ(rows.size(), c.rows);
    } catch (const OsError& error) {
      EXPECT_EQ(error.winerror(), c.winerror) << error.what();
      if (c.message) EXPECT_STREQ(error.what(), c.message);
      else EXPECT_TRUE(c.winerror) << error.what();
    }
    EXPECT_EQ(static_cast<int>(rm.list_capacities.size()), c.list_calls);
    EXPECT_EQ(rm.ends, c.ends);
  }
}

TEST(LockingProcesses, RefusesALinkBelowTheDirectory) {
  TempDir dir;
  make_files(dir / "app" / "_internal", 2);
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  // The link points back at the temporary directory, so following it would loop; the walk rejects
  // it before registering any file.
  fs::create_directory_symlink(dir.path(), dir / "app" / "_internal" / "loop");
  FakeRm rm;
  try {
    locking_processes(dir / "app", rm.api());
    FAIL() << "a link must be refused";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "更新目录不能是链接或重定向目录");
  }
  EXPECT_EQ(rm.starts, 0);
}

fs::path demo_app() {
  fs::path self = platform::current_executable();
  // The demo program sits in a tools directory beside the test program's directory and takes the
  // test program's extension.
  return self.parent_path().parent_path() / "tools" / ("kivo_demo_app" + self.extension().string());
}

// What the system's calls answer for one file, for the record when they report no holder.
std::string raw_restart_manager(const fs::path& file) {
  // Calls the real functions with no room for entries, recording each result code and the needed
  // count; the session is ended whatever they returned.
  std::uint32_t session = 0;
  std::string text = "RmStartSession=" + std::to_string(platform::rm_start_session(session));
  text += " RmRegisterResources=" + std::to_string(platform::rm_register_files(session, {platform::path_text(file)}));
  std::uint32_t needed = 0;
  std::vector<RmProcess> none;
  text += " RmGetList=" + std::to_string(platform::rm_get_list(session, needed, none));
  text += " needed=" + std::to_string(needed);
  platform::rm_end_session(session);
  return text;
}

TEST(LockingProcesses, NamesTheRunningDemoApplication) {
  TempDir dir;
  const fs::path app = dir / "app";
  fs::create_directories(app / "_internal");
  fs::copy_file(demo_app(), app / u8path("栗栗助手.exe"));
  write_file(app / "_internal" / "demo-app.json", "{\"version\": \"1.0.0\", \"start\": \"no-ack\"}");
  write_file(app / "data" / "notes.txt", "user data");

  // Nobody uses the files yet.
  EXPECT_EQ(locking_processes(app), Json::array());

  // This process holds a user file open meanwhile.
  platform::File held = platform::File::open(app / "data" / "notes.txt", platform::File::Mode::kRead);

  platform::SpawnOptions options;
  options.program = app / u8path("栗栗助手.exe");
  options.working_directory = app;
  platform::Child child = platform::spawn(options);
  const auto stamp = platform::process_stamp(child.pid());
  ASSERT_TRUE(stamp);

  // The program is running once the system reports it; a system that never does keeps the
  // contract by answering with an empty list.
  Json rows = Json::array();
  // Polls every 0.2 s: up to 50 times normally, 5 times under Wine.
  const double limit = kivo::testing::under_wine() ? 1 : 10;
  for (double waited = 0; waited < limit && rows.empty(); waited += 0.2) {
    rows = locking_processes(app);
    if (rows.empty()) sleep_seconds(0.2);
  }
  // The raw answers are gathered only when no row came back, for the printed record and the skip
  // message.
  const std::string raw_answers = rows.empty() ? raw_restart_manager(app / u8path("栗栗助手.exe")) : "";
  child.kill();
  child.wait(30);
  std::cout << "locking_processes while the demo application runs: " << rows.dump() << " " << raw_answers << std::endl;
  ::testing::Test::RecordProperty("rows", rows.dump());

  ASSERT_TRUE(rows.is_array());
  bool named = false;
  [[maybe_unused]] bool self_listed = false;
  for (const Json& row : rows) {
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row.size(), 4u);
    if (row["pid"] == platform::current_pid()) self_listed = true;
    if (row["pid"] == child.pid()) {
      named = true;
      EXPECT_EQ(row["stamp"], *stamp);
      EXPECT_EQ(row["service"], "");
      EXPECT_FALSE(row["name"].get<std::string>().empty());
    }
  }
  // Under Wine a Restart Manager may report nobody, and the test skips; everywhere else the child
  // must be named.
  if (!named && kivo::testing::under_wine()) GTEST_SKIP() << "this Restart Manager reports no holders: " << raw_answers;
  EXPECT_TRUE(named);
#ifndef _WIN32
  // An open descriptor counts as much as a running image.
  EXPECT_TRUE(self_listed);
#endif
}

}  // namespace
}  // namespace kivo::update_locks
