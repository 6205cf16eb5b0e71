/*
 * Tests the status channel and its reader against real files in a private temporary directory. A
 * publish is expected to write status.json, or status-fallback.json when that slot cannot be
 * replaced, and to stamp a rising status_sequence into the caller's record. Slots are blocked by
 * putting a directory where the file would go. The reader must pick one valid record from the
 * status and summary slots: by sequence, then heartbeat, then the terminal flag, then the fixed
 * slot order. Further tests cover reading while a writer replaces the file, and the choice of
 * runtime data folder.
 */
#include "core/status_io/status_io.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/env.h"
#include "tests/support/test_support.h"

namespace kivo::status_io {
namespace {

using kivo::testing::TempDir;
using kivo::testing::read_file;
using kivo::testing::write_file;

// A directory where a slot file should be: replacing it fails on every system, like a slot
// that another program holds open without delete sharing.
void block_slot(const fs::path& directory, const char* slot) { fs::create_directories(directory / slot); }

// Sorted so that comparisons do not depend on directory iteration order; used to prove that no
// temporary or probe files were left behind.
std::vector<std::string> names_in(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The channel writes the sequence into the caller's Json, so `first` carries 1 after the call.
TEST(StatusChannel, FallsBackWhenTheFirstSlotIsHeldAndTheReaderPrefersTheNewer) {
  TempDir dir;
  StatusChannel channel(dir.path());
  Json first = {{"message", "one"}, {"heartbeat", 1}};
  ASSERT_TRUE(channel.publish(first));
  EXPECT_EQ(first["status_sequence"], 1);
  // The good record is moved aside rather than deleted, so it can be put back later as an older
  // rival of the fallback record.
  fs::rename(dir / "status.json", dir / "old-status.json");
  block_slot(dir.path(), "status.json");
  Json second = {{"message", "two"}, {"heartbeat", 2}};
  EXPECT_TRUE(channel.publish(second));
  EXPECT_EQ(read_run_status(dir.path())["message"], "two");
  // Key order is kept, status_sequence is appended last, the indent is two spaces and there is no
  // trailing newline.
  EXPECT_EQ(read_file(dir / "status-fallback.json"),
            "{\n  \"message\": \"two\",\n  \"heartbeat\": 2,\n  \"status_sequence\": 2\n}");
  // A stale first slot loses to the newer fallback record.
  fs::remove(dir / "status.json");
  // status.json now holds sequence 1 again, while the fallback holds sequence 2; the reader must
  // still choose the fallback.
  fs::rename(dir / "old-status.json", dir / "status.json");
  EXPECT_EQ(read_run_status(dir.path())["message"], "two");
}

// The clock is a lambda over `now`, so the test moves time by hand: the last success happens at
// 50.
TEST(StatusChannel, StallsAfterThreeSecondsOfFailuresUnlessTerminal) {
  TempDir dir;
  double now = 50;
  StatusChannel channel(dir.path(), [&] { return now; });
  Json ok = {{"message", "ok"}, {"heartbeat", 1}};
  ASSERT_TRUE(channel.publish(ok));
  fs::remove(dir / "status.json");
  block_slot(dir.path(), "status.json");
  block_slot(dir.path(), "status-fallback.json");
  Json record = {{"message", "x"}, {"heartbeat", 2}};
  // 2.9 seconds after the last success, a failed publish only returns false.
  now = 52.9;
  EXPECT_FALSE(channel.publish(record));
  // At exactly 3.0 seconds a terminal record still gets false rather than an exception.
  now = 53.0;
  Json terminal = {{"message", "end"}, {"heartbeat", 3}, {"terminal", true}};
  EXPECT_FALSE(channel.publish(terminal));
  // The same non-terminal record at 3.0 seconds must throw RuntimeError instead.
  try {
    channel.publish(record);
    FAIL();
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "运行记录连续无法写入，已停止；请重新解压到可写目录后重试。");
  }
  // Failed publishes used up their numbers.
  EXPECT_EQ(channel.sequence(), 4);
  // Removing the empty directory frees the first slot; the fallback slot stays blocked, yet the
  // publish succeeds with number 5.
  fs::remove(dir / "status.json");
  Json again = {{"message", "again"}, {"heartbeat", 4}};
  EXPECT_TRUE(channel.publish(again));
  EXPECT_EQ(again["status_sequence"], 5);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"status-fallback.json", "status.json"}));
  EXPECT_TRUE(fs::is_regular_file(dir / "status.json"));
}

// finish leaves the publish sequence at 0, and its summary is still what read_run_status returns.
TEST(StatusChannel, FinishWritesTheSummaryOrReportsFalse) {
  TempDir dir;
  StatusChannel channel(dir.path());
  EXPECT_TRUE(channel.finish({{"message", "done"}, {"heartbeat", 9}, {"terminal", true}}));
  EXPECT_EQ(channel.sequence(), 0);
  EXPECT_EQ(read_run_status(dir.path())["message"], "done");
  // With both summary slots blocked, finish reports false instead of throwing.
  TempDir blocked;
  block_slot(blocked.path(), "summary.json");
  block_slot(blocked.path(), "summary-fallback.json");
  EXPECT_FALSE(StatusChannel(blocked.path()).finish({{"message", "done"}, {"heartbeat", 1}}));
}

TEST(ReadRunStatus, AcceptsOnlyValidRecordsAndOrdersThem) {
  // Example of the ordering: in "sequence first, then heartbeat", a has heartbeat 9 but sequence
  // 1, so it loses. b and c both have sequence 2, and c wins with heartbeat 2 over 1. Records that
  // fail validation, or exceed RUN_STATUS_LIMIT, drop out before any comparison.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> slots;
    std::string expected;  // message of the chosen record, or "" for not found
  } cases[] = {
      {"sequence true ignored",
       {{"status.json", R"({"message":"a","heartbeat":1,"status_sequence":true})"},
        {"summary.json", R"({"message":"b","heartbeat":0})"}},
       "b"},
      {"fractional sequence ignored",
       {{"status.json", R"({"message":"a","heartbeat":1,"status_sequence":2.5})"}},
       ""},
      {"missing heartbeat ignored", {{"status.json", R"({"message":"a"})"}}, ""},
      {"bad utf-8 and bad json ignored",
       {{"status.json", "{\"message\":\"\xff\",\"heartbeat\":1}"}, {"status-fallback.json", "{nope"},
        {"summary-fallback.json", R"({"message":"s","heartbeat":true})"}},
       "s"},
      {"sequence first, then heartbeat",
       {{"status.json", R"({"message":"a","heartbeat":9,"status_sequence":1})"},
        {"status-fallback.json", R"({"message":"b","heartbeat":1,"status_sequence":2})"},
        {"summary.json", R"({"message":"c","heartbeat":2,"status_sequence":2})"}},
       "c"},
      {"terminal wins a tie",
       {{"status.json", R"({"message":"a","heartbeat":1,"status_sequence":3})"},
        {"summary.json", R"({"message":"b","heartbeat":1,"status_sequence":3,"terminal":1})"}},
       "b"},
      {"full tie keeps slot order",
       {{"status-fallback.json", R"({"message":"f","heartbeat":1})"},
        {"status.json", R"({"message":"s","heartbeat":1})"},
        {"summary.json", R"({"message":"m","heartbeat":1})"}},
       "s"},
      {"not an object", {{"status.json", "[1]"}}, ""},
      {"a slot over the size limit is not read",
       {{"status.json", R"({"message":"big","heartbeat":9,"pad":")" + std::string(RUN_STATUS_LIMIT, 'x') + "\"}"},
        {"summary.json", R"({"message":"small","heartbeat":1})"}},
       "small"},
  };
  // A fresh directory per case, so slots from one case never leak into the next.
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [slot, text] : c.slots) write_file(dir / slot, text);
    // An empty expectation means no slot qualified, and the reader must raise OsError with its
    // not-found message.
    if (c.expected.empty()) {
      try {
        read_run_status(dir.path());
        ADD_FAILURE() << c.name;
      } catch (const OsError& e) {
        EXPECT_STREQ(e.what(), "还没有可读取的运行状态") << c.name;
      }
    } else {
      EXPECT_EQ(read_run_status(dir.path())["message"], c.expected) << c.name;
    }
  }
}

// A handle opened by open_shared_read keeps reading the old contents after atomic_json replaces
// the file.
TEST(SharedRead, AWriterCanReplaceAndDeleteWhileTheFileIsOpen) {
  TempDir dir;
  atomic_json(dir / "status.json", {{"n", 1}});
  platform::File reader = open_shared_read(dir / "status.json");
  // Windows lets a replace through an open handle that shares deletion; Wine refuses it.
  if (kivo::testing::under_wine()) GTEST_SKIP() << "Wine refuses to replace a file that is open";
  atomic_json(dir / "status.json", {{"n", 2}});
  char buffer[64];
  // The old record is 12 bytes, well within the 64-byte buffer, so a single read returns all of
  // it.
  std::size_t n = reader.read(buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n), "{\n  \"n\": 1\n}");
  fs::remove(dir / "status.json");
  // Nothing is left behind: neither the replaced file nor a temporary one.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Restores one variable when the test ends: its saved value, or its absence.
class EnvironmentGuard {
 public:
  // saved_ is read through name_, which works because name_ is declared first and so is
  // initialised first.
  explicit EnvironmentGuard(std::string name) : name_(std::move(name)), saved_(platform::get_environment(name_)) {}
  ~EnvironmentGuard() {
    if (saved_) platform::set_environment(name_, *saved_);
    else platform::unset_environment(name_);
  }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

TEST(RuntimeDataDir, PrefersLocalAppDataThenTheInstallationAndLeavesNoProbe) {
  TempDir dir;
  EnvironmentGuard guard("LOCALAPPDATA");
  // The folder under LOCALAPPDATA does not exist yet; names_in would throw if runtime_data_dir had
  // not created the chosen directory.
  platform::set_environment("LOCALAPPDATA", platform::path_text(dir / "local"));
  fs::path chosen = runtime_data_dir(dir / "install");
  EXPECT_EQ(chosen, dir.path() / "local" / "KivoFishing" / "runtime");
  // Empty, so the probe used to check writability was removed.
  EXPECT_TRUE(names_in(chosen).empty());

  // An empty value is treated like an unset one: the installation's data folder is chosen.
  platform::set_environment("LOCALAPPDATA", "");
  chosen = runtime_data_dir(dir / "install");
  EXPECT_EQ(chosen, dir.path() / "install" / "data");
  EXPECT_TRUE(names_in(chosen).empty());

  // The installation's data folder blocked by a file: the temporary directory is next.
  platform::unset_environment("LOCALAPPDATA");
  // A file named data makes the installation's folder unusable, so the system temporary directory
  // is the last choice.
  write_file(dir / "blocked" / "data", "not a directory");
  EXPECT_EQ(runtime_data_dir(dir / "blocked"), platform::temp_directory() / "KivoFishing-runtime");
}

}  // namespace
}  // namespace kivo::status_io
