/*
 * Tests `ensure_no_assistant`, which runs a process lister, reads the first CSV field of each row
 * and refuses with a fixed message when a row names the application's program. Most cases replace
 * the lister with the test child program, which writes given bytes and exits with a given code, so
 * each case controls the exact output bytes and the exit status. The cases cover the CSV splitting
 * itself, which rows count as a match, a failing or slow lister, and, outside Windows, the real
 * process list.
 */
#include "core/setup_install/assistant_check.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

namespace kivo::setup_install {
namespace {

using kivo::testing::validation_message;
namespace fs = std::filesystem;

// "栗栗助手" as console output: in the OEM code page on Windows, UTF-8 elsewhere. Empty when the
// code page cannot write the name at all.
std::string app_name_hex() {
  switch (platform::oem_code_page()) {
    case 0: return "E6A097E6A097E58AA9E6898B";
    case 936: return "C0F5C0F5D6FACAD6";
    default: return "";
  }
}

// Writes each byte as two upper-case hex digits, e.g. "A," (0x41, 0x2C) gives "412C", so ASCII
// pieces can be joined with the bytes from app_name_hex into one hex string.
std::string hex(const std::string& ascii) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : ascii) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A stand-in lister that writes `output_hex` and exits with `code`, called like tasklist.
AssistantCheckOptions lister(const std::string& output_hex, int code = 0) {
  AssistantCheckOptions options;
  platform::SpawnOptions spawn;
  spawn.program = kivo::testing::test_child_path();
  // The output goes over as hex so the child writes raw bytes in whatever code page the name uses.
  spawn.arguments = {"hexout", output_hex, "exit", std::to_string(code)};
  options.lister = spawn;
  return options;
}

TEST(CsvFirstFields, QuotedAndPlainRows) {
  // The blank line between rows gives no entry, doubled quotes inside a quoted field become one
  // quote, and a comma inside quotes stays in the field, so the four rows give exactly four names.
  EXPECT_EQ(detail::csv_first_fields("\"a.exe\",\"1\"\r\n\r\n\"b \"\"x\"\".exe\",\"2\"\nplain.exe,3\n\"c,d.exe\",\"4\""),
            (std::vector<std::string>{"a.exe", "b \"x\".exe", "plain.exe", "c,d.exe"}));
}

TEST(EnsureNoAssistant, ReadsTheListerOutput) {
  std::string app = app_name_hex();
  if (app.empty()) GTEST_SKIP() << "the OEM code page " << platform::oem_code_page() << " cannot write the name";
  const std::string running = "请先在旧助手中停止任务并关闭助手，再点“安装并打开”。无需关闭模拟器。";
  struct Case {
    std::string name;
    std::string output_hex;
    std::string message;
  };
  const std::string others = hex("\"System\",\"4\",\"Services\",\"0\",\"1,024 K\"\r\n\"explorer.exe\",\"88\",\"Console\",\"1\",\"9 K\"\r\n");
  // Only a first field that is the name plus ".exe", or the name, a version and ".exe", counts as
  // the program; a suffix after ".exe", a prefix before the name, or the name in a later field
  // does not.
  const std::vector<Case> cases = {
      {"only other processes", others, ""},
      {"nothing listed", "", ""},
      {"the program", others + hex("\"") + app + hex(".exe\",\"120\",\"Console\",\"1\",\"80 K\"\r\n"), running},
      {"a versioned copy", hex("\"") + app + hex("2.1.3.exe\",\"7\"\r\n") + others, running},
      {"unquoted row", app + hex(".exe,7\n"), running},
      {"another program of a similar name", hex("\"") + app + hex(".exe.bak\",\"7\"\r\n\"x") + app + hex(".exe\",\"8\"\r\n"), ""},
      {"the name in a later field", hex("\"cmd.exe\",\"") + app + hex(".exe\"\r\n"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty expected message means the check must pass without throwing.
    if (c.message.empty())
      EXPECT_NO_THROW(ensure_no_assistant(lister(c.output_hex)));
    else
      EXPECT_EQ(validation_message([&] { ensure_no_assistant(lister(c.output_hex)); }), c.message);
  }
}

TEST(EnsureNoAssistant, ListerFailures) {
  // Exit code 3 makes the lister a failure even though its output would parse.
  EXPECT_THROW(ensure_no_assistant(lister(hex("\"a.exe\"\r\n"), 3)), ChildProcessError);
  AssistantCheckOptions slow;
  platform::SpawnOptions spawn;
  spawn.program = kivo::testing::test_child_path();
  spawn.arguments = {"sleep", "30"};
  slow.lister = spawn;
  // Half a second against a child that sleeps 30 seconds, so the wait must end by the timeout.
  slow.timeout_seconds = 0.5;
  EXPECT_THROW(ensure_no_assistant(slow), TimeoutError);
}

#ifndef _WIN32
// The real process list: a copy of a program running under the application's name anywhere.
TEST(EnsureNoAssistant, SeesARunningCopyAnywhere) {
  kivo::testing::TempDir dir;
  // The copy sits in an unrelated directory, so a match here shows the check goes by process name
  // and not by install location.
  fs::path copy = dir / "别处" / kivo::testing::u8path("栗栗助手.exe");
  fs::create_directories(copy.parent_path());
  fs::copy_file(kivo::testing::test_child_path(), copy);
  platform::SpawnOptions spawn;
  spawn.program = copy;
  spawn.arguments = {"sleep", "30"};
  spawn.stdin_mode = platform::Stdio::kNull;
  platform::Child child = platform::spawn(spawn);
  // Default options use the real lister; the message is taken before the child is killed, and the
  // kill comes before the assertion so a failure does not leave the child running.
  std::string message = validation_message([] { ensure_no_assistant(); });
  child.kill();
  child.wait(10);
  EXPECT_EQ(message, "请先在旧助手中停止任务并关闭助手，再点“安装并打开”。无需关闭模拟器。");
}
#endif

}  // namespace
}  // namespace kivo::setup_install
