/*
 * Tests the update launch helpers against the demo application installed in a stage below a work
 * directory named like an update work directory. probe_program runs the stage program with
 * --update-probe and an answer path, and accepts only an exact answer. start_program starts it
 * with the acknowledgement variable pointing at started.json, so that startup_ack inside the
 * started program can record its version and pid there. Each test learns what the program
 * received, such as arguments and whether the variable was set, from the demo application's shared
 * events file. The fixture clears the variable from this process after every test.
 */
#include "core/update_install/launch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/startup_answers.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/test_support.h"
#include "tests/update_install/demo_app_fixture.h"

namespace kivo::update_install {
namespace {

namespace fs = std::filesystem;
using kivo::testing::demo_events;
using kivo::testing::eventually;
using kivo::testing::install_demo_app;
using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::validation_message;
using kivo::testing::write_file;

// The name of the acknowledgement variable, shared by this process and the programs it launches.
const std::string kAck(ACK_VARIABLE);

class LaunchTest : public ::testing::Test {
 protected:
  // Several tests set the variable in this process to show that a launched program does not
  // inherit it; clearing it here keeps one test's value from reaching the next.
  ~LaunchTest() override { platform::unset_environment(kAck); }

  // A prefix followed by 32 lower-case hex digits; StartupAck expects this exact shape, since the
  // same id in upper case is refused.
  fs::path work() const { return dir_ / ".kivo-update-0123456789abcdef0123456789abcdef"; }
  fs::path events() const { return dir_ / "events.jsonl"; }
  // The probe's answer file and the acknowledgement file both sit directly in the work directory,
  // the only place startup_ack writes.
  fs::path probe_file() const { return work() / "probe.json"; }
  fs::path started() const { return work() / "started.json"; }

  // The demo application in the stage, configured with `config` plus an events file.
  fs::path app(Json config) {
    // Tests that give a version with a suffix, such as "2.02.4 build 17", show that only the first
    // word is compared with the expected "2.02.4".
    if (!config.contains("version")) config["version"] = "2.02.4";
    // Every launch appends to one events file, so a loop that starts the program again sees the
    // events of earlier rounds as well.
    config["events"] = platform::path_text(events());
    fs::create_directories(work());
    // Installs over the stage work()/new, from which probe and start run the program.
    return install_demo_app(work() / "new", config);
  }

  // Returns the events with this name in file order, which lets a test count or index the
  // launches.
  std::vector<Json> events_named(const std::string& name) {
    std::vector<Json> out;
    for (auto& e : demo_events(events()))
      if (e["event"] == name) out.push_back(e);
    return out;
  }

  TempDir dir_;
};

// A stale probe.json with ready false is left in place and the variable is set here; the probe
// passes only if the program wrote a fresh answer, ran without the variable, and got exactly the
// probe flag and the answer path.
TEST_F(LaunchTest, Probe_AcceptsExactAnswerWithoutAckVariable) {
  fs::path exe = app({{"version", "2.02.4 build 17"}});
  write_file(probe_file(), "{\"version\": \"2.02.4\", \"ready\": false}");  // left by an earlier attempt
  platform::set_environment(kAck, platform::path_text(started()));
  probe_program(exe, work(), "2.02.4");
  auto probes = events_named("probe");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(probes[0]["ack_variable"].is_null());
  EXPECT_EQ(probes[0]["arguments"], Json::array({"--update-probe", platform::path_text(probe_file())}));
  EXPECT_TRUE(platform::get_environment(kAck).has_value());  // the updater's own is untouched
}

// Each refused case first writes a correct leftover answer, so a pass would mean the leftover was
// taken for the program's own answer.
TEST_F(LaunchTest, Probe_RefusesEveryOtherAnswer) {
  struct Case {
    const char* what;
    Json config;
    // With no message given, any error is accepted except none at all and the version-check
    // message, because the text comes from the JSON parser.
    std::string message;  // empty: the parser's validation error
  };
  const std::vector<Case> cases = {
      {"non-zero exit", {{"probe_exit", 3}}, "新版启动检查失败"},
      {"no answer, leftover present", {{"probe_answer", nullptr}}, "新版启动检查失败"},
      {"previous version", {{"probe_answer", {{"version", "2.02.3"}, {"ready", true}}}}, "新版版本检查失败"},
      {"extra member", {{"probe_answer", {{"version", "2.02.4"}, {"ready", true}, {"pid", 1}}}}, "新版版本检查失败"},
      {"ready missing", {{"probe_answer", {{"version", "2.02.4"}}}}, "新版版本检查失败"},
      {"ready not a boolean", {{"probe_answer", {{"version", "2.02.4"}, {"ready", 1}}}}, "新版版本检查失败"},
      {"not an object", {{"probe_answer", Json::array({"2.02.4", true})}}, "新版版本检查失败"},
      {"broken JSON", {{"probe_text", "{\"version\": \"2.02.4\", "}}, ""},
      // Refused by its size before it is read whole or parsed.
      {"oversized answer",
       {{"probe_text", "{\"version\": \"2.02.4\", \"ready\": true, \"pad\": \"" + std::string(ANSWER_LIMIT, 'x') + "\"}"}},
       "应答文件大小异常"},
  };
  for (const auto& c : cases) {
    fs::path exe = app(c.config);
    write_file(probe_file(), "{\"version\": \"2.02.4\", \"ready\": true}");  // a leftover right answer
    // The check below expects validation_message to return the error text, or "(no error)" when
    // the call throws nothing.
    std::string message = validation_message([&] { probe_program(exe, work(), "2.02.4"); });
    if (c.message.empty()) {
      EXPECT_NE(message, "(no error)") << c.what;
      EXPECT_NE(message, "新版版本检查失败") << c.what;
    } else {
      EXPECT_EQ(message, c.message) << c.what;
    }
  }
}

// The program delays for 120 seconds against a 1.5-second limit; the error must name the probe
// flag and the limit.
TEST_F(LaunchTest, Probe_TimeOutKillsTheProgram) {
  fs::path exe = app({{"probe_delay", 120}});
  try {
    probe_program(exe, work(), "2.02.4", ProbeOptions{1.5});
    FAIL() << "no time-out";
  } catch (const TimeoutError& e) {
    EXPECT_NE(std::string(e.what()).find("--update-probe"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("1.5 seconds"), std::string::npos);
  }
  auto probes = events_named("probe");
  ASSERT_EQ(probes.size(), 1u);
  // The probe's pid has no process stamp afterwards, so the time-out killed the program rather
  // than leaving it running.
  EXPECT_FALSE(platform::process_stamp(probes[0]["pid"].get<std::uint32_t>()).has_value());
}

TEST_F(LaunchTest, Probe_MissingProgramIsAnOsError) {
  fs::create_directories(work());
  // A missing program fails when it is started, as an OsError rather than a validation message.
  EXPECT_THROW(probe_program(work() / "new" / "missing.exe", work(), "2.02.4"), OsError);
}

TEST_F(LaunchTest, Start_AcknowledgedByTheStartedProcess) {
  fs::path exe = app({{"version", "2.02.4 build 17"}});
  // The stale acknowledgement carries pid 1; the check below expects it replaced by one carrying
  // the child's real pid.
  write_file(started(), "{\"version\": \"2.02.4\", \"pid\": 1, \"ready\": true}");  // stale
  platform::Child child = start_program(exe, work(), "2.02.4");
  ASSERT_TRUE(eventually([&] { return fs::exists(started()); }));
  EXPECT_EQ(read_file(started()),
            "{\"version\": \"2.02.4\", \"pid\": " + std::to_string(child.pid()) + ", \"ready\": true}");
  auto opens = events_named("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["ack_variable"], platform::path_text(started()));
  // A normal start passes no arguments; only the variable tells the program where to acknowledge.
  EXPECT_EQ(opens[0]["arguments"], Json::array());
  // startup_ack took the variable out of the application's environment.
  ASSERT_TRUE(eventually([&] { return !events_named("ack").empty(); }));
  // The child keeps running after it acknowledges; killing and waiting for it lets the temporary
  // directory be removed.
  child.kill();
  child.wait();
}

// With child-ack the started program has another process write the acknowledgement, so the pid in
// started.json differs from the started child's pid.
TEST_F(LaunchTest, Start_AcknowledgementOfASecondProcessNeverMatches) {
  fs::path exe = app({{"start", "child-ack"}});
  platform::Child child = start_program(exe, work(), "2.02.4");
  ASSERT_TRUE(eventually([&] { return fs::exists(started()); }));
  Json ack = parse_json(read_file(started()));
  EXPECT_NE(ack["pid"].get<std::uint32_t>(), child.pid());
  // wait(0) returns no value while the process is still running.
  EXPECT_FALSE(child.wait(0).has_value());  // the started process runs on without acknowledging
  child.kill();
  child.wait();
}

// Without a version, start_program removes the stale acknowledgement and hides this process's
// variable from the program, so nothing can be written to started.json.
TEST_F(LaunchTest, Start_WithoutVersionAsksForNoAcknowledgement) {
  fs::path exe = app({});
  write_file(started(), "{\"version\": \"2.02.4\", \"pid\": 1, \"ready\": true}");  // stale
  platform::set_environment(kAck, platform::path_text(started()));
  platform::Child child = start_program(exe, work());
  EXPECT_FALSE(fs::exists(started()));
  ASSERT_TRUE(eventually([&] { return !events_named("ack").empty(); }));
  EXPECT_TRUE(events_named("open")[0]["ack_variable"].is_null());
  EXPECT_FALSE(fs::exists(started()));
  child.kill();
  child.wait();
}

TEST_F(LaunchTest, Start_ProgramThatExitsBeforeAcknowledging) {
  // The program exits with code 4 before acknowledging; wait reports that code and no
  // acknowledgement file appears.
  fs::path exe = app({{"start", "exit"}, {"start_exit", 4}});
  platform::Child child = start_program(exe, work(), "2.02.4");
  EXPECT_EQ(child.wait(30), 4);
  EXPECT_FALSE(fs::exists(started()));
}

// Only "started.json" directly inside an existing work directory with a lower-case id is written,
// and only the first word of the version is recorded.
TEST_F(LaunchTest, StartupAck_WritesOnlyIntoAWorkDirectory) {
  fs::create_directories(work());
  fs::create_directories(dir_ / ".kivo-update-0123456789ABCDEF0123456789ABCDEF");
  fs::create_directories(dir_ / "tmp");
  struct Case {
    const char* what;
    fs::path target;  // KIVO_UPDATE_ACK
    std::string version;
    std::string written;  // expected `version` member; empty: nothing written at `target`
  };
  const std::vector<Case> cases = {
      {"plain version", started(), "2.02.4", "2.02.4"},
      {"first word only", started(), "2.02.4 build 17", "2.02.4"},
      {"leading blanks", started(), " \t2.02.5\tbeta", "2.02.5"},
      {"no word", started(), "   ", ""},
      {"empty version", started(), "", ""},
      {"other file name", work() / "other.json", "2.02.4", ""},
      {"not a work directory", dir_ / "tmp" / "started.json", "2.02.4", ""},
      {"upper-case id", dir_ / ".kivo-update-0123456789ABCDEF0123456789ABCDEF" / "started.json", "2.02.4", ""},
      {"below a work directory", work() / "new" / "started.json", "2.02.4", ""},
      {"missing work directory", dir_ / ".kivo-update-ffffffffffffffffffffffffffffffff" / "started.json", "2.02.4", ""},
  };
  for (const auto& c : cases) {
    // Recreated in every round so that the "below a work directory" target is refused for its
    // depth, not because its parent is missing.
    fs::create_directories(work() / "new");
    std::error_code ignored;
    // Clears the file from an earlier round; the error code is ignored when the file is absent.
    fs::remove(c.target, ignored);
    platform::set_environment(kAck, platform::path_text(c.target));
    startup_ack(c.version);
    // startup_ack clears the variable whether or not it writes.
    EXPECT_FALSE(platform::get_environment(kAck).has_value()) << c.what;
    if (c.written.empty()) {
      EXPECT_FALSE(fs::exists(c.target)) << c.what;
    } else {
      ASSERT_TRUE(fs::exists(c.target)) << c.what;
      EXPECT_EQ(read_file(c.target), "{\"version\": \"" + c.written + "\", \"pid\": " +
                                         std::to_string(platform::current_pid()) + ", \"ready\": true}")
          << c.what;
    }
  }
  // An empty value is cleared without writing anything, and a call made once the variable is
  // absent must not fail.
  platform::set_environment(kAck, "");
  startup_ack("2.02.4");
  EXPECT_FALSE(platform::get_environment(kAck).has_value());
  startup_ack("2.02.4");  // absent: nothing to do
}

TEST_F(LaunchTest, StartupAck_RefusesLinkedWorkDirectory) {
  if (!kivo::testing::can_create_symlinks(dir_.path())) GTEST_SKIP() << "no symbolic links here";
  fs::create_directories(dir_ / "real");
  // The work-directory name is a link to a real directory, and the check below expects nothing to
  // be written through it.
  fs::create_directory_symlink(dir_ / "real", dir_ / ".kivo-update-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  platform::set_environment(kAck, platform::path_text(dir_ / ".kivo-update-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/started.json"));
  startup_ack("2.02.4");
  EXPECT_FALSE(fs::exists(dir_ / "real" / "started.json"));
}

// The demo application ends on a close request unless told to ignore it.
TEST_F(LaunchTest, DemoApp_ClosesOnRequestUnlessIgnoring) {
  // The first round expects the close request to end the program with code 0; the second expects
  // it still running after 2 seconds. The open count is 2 in the second round because events
  // accumulate.
  for (bool ignore : {false, true}) {
    fs::path exe = app({{"ignore_close", ignore}});
    platform::Child child = start_program(exe, work());
    ASSERT_TRUE(eventually([&] { return events_named("open").size() == (ignore ? 2u : 1u); }));
    Json open = events_named("open").back();
    // The demo reports window false when it could not create a window, in which case a close
    // request cannot be tested.
    if (open.contains("window") && !open["window"].get<bool>()) {
      child.kill();
      GTEST_SKIP() << "no window system here (Wine without a graphics driver)";
    }
    platform::SpawnOptions request;
#ifdef _WIN32
    // taskkill without /F asks the process to close instead of ending it by force; on POSIX, kill
    // -TERM sends the termination signal.
    request.program = "C:\\windows\\system32\\taskkill.exe";
#else
    request.program = "/bin/kill";
    request.arguments = {"-TERM"};
#endif
    request.arguments.push_back(std::to_string(child.pid()));
#ifdef _WIN32
    // taskkill takes the pid after /PID, so the flag goes in front of the pid that was already
    // appended.
    request.arguments.insert(request.arguments.begin(), "/PID");
#endif
    request.stdout_mode = request.stderr_mode = platform::Stdio::kNull;
    platform::spawn(request).wait(30);
    // Two seconds is enough to show that an ignoring program did not exit; a closing one gets up
    // to 30.
    std::optional<int> code = child.wait(ignore ? 2 : 30);
    if (ignore) {
      EXPECT_FALSE(code.has_value());
      child.kill();
      child.wait();
    } else {
      EXPECT_EQ(code, 0);
    }
  }
}

}  // namespace
}  // namespace kivo::update_install
