// The uninstaller's entry, the worker plan and its checks, the wait for the entry process and
// the clean-up of the worker directory.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/uninstall_install/worker.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/uninstall_install/uninstall_fixture.h"

namespace kivo::uninstall_install {
namespace {

using namespace kivo::testing;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() {
    // The folder and file names are non-ASCII, so the install, the plan and the worker copy all go
    // through u8path and path text conversion with characters outside ASCII.
    target = box.root() / "apps" / u8path("栗栗助手");
    // box.install returns the receipt JSON; its "id" is what the plan must carry and what the
    // receipt identity check compares against.
    receipt = box.install(target, program_files());
    uninstaller = pf::absolute_path(target / u8path("卸载栗栗助手.exe"));
  }

  // Names in the sandbox's temporary directory that start with "kivo-uninstall-" (rfind at 0 is a
  // prefix test); the tests use this to prove that a refusal or a cancelled prompt left no worker
  // directory behind.
  std::vector<std::string> worker_dirs() const {
    std::vector<std::string> names;
    for (const std::string& name : pf::list_directory(box.temp()))
      if (name.rfind("kivo-uninstall-", 0) == 0) names.push_back(name);
    return names;
  }

  UninstallSandbox box;
  fs::path target;
  Json receipt;
  fs::path uninstaller;
};

TEST_F(WorkerTest, PreparationWritesThePlanAndTheCopy) {
  const double now = wall_seconds();
  fs::path plan_path = prepare_uninstall(target, true, uninstaller);
  const fs::path work = plan_path.parent_path();
  EXPECT_TRUE(upd::same_path(work.parent_path(), pf::absolute_path(box.temp())));
  EXPECT_EQ(text(plan_path.filename()), "plan.json");
  EXPECT_EQ(read_file(work / "uninstall.exe"), read_file(uninstaller));
  Json plan = parse_json(read_file(plan_path));
  std::vector<std::string> keys;
  // The expected key order is not alphabetical, so the Json type keeps insertion order and this
  // test pins the plan's member order as part of its format.
  for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "product", "target", "id", "clear_data", "created", "owner_pid",
                                            "owner_stamp"}));
  EXPECT_EQ(plan["target"], text(pf::absolute_path(target)));
  EXPECT_EQ(plan["id"], receipt["id"]);
  EXPECT_EQ(plan["clear_data"], true);
  // "created" is wall-clock seconds; the 5-second tolerance allows for a slow run between reading
  // the clock and preparing.
  EXPECT_NEAR(plan["created"].get<double>(), now, 5);
  EXPECT_EQ(plan["owner_pid"], pf::current_pid());
  // owner_stamp goes with owner_pid so a later process that reuses the same id can be told apart;
  // the wait test ends its wait on a different stamp.
  EXPECT_EQ(plan["owner_stamp"].get<std::uint64_t>(), *pf::process_stamp(pf::current_pid()));
  // Loading with the file's own SHA-256 gives back exactly the JSON on disk.
  EXPECT_EQ(load_uninstall_plan(plan_path, upd::sha256(plan_path)), plan);

  // A second preparation never reuses a directory.
  fs::path second = prepare_uninstall(target, false, uninstaller);
  EXPECT_NE(text(second.parent_path()), text(work));
}

// An uninstaller that the user made read-only: the worker's copy of it is the system's own file,
// which the clean-up deletes as a plain file (Windows refuses that while the attribute is set).
TEST_F(WorkerTest, TheCopyOfAReadOnlyUninstallerCanBeDeleted) {
  // Clearing every write bit makes the installed uninstaller read-only, as a user could.
  fs::permissions(uninstaller, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  const fs::path copy = prepare_uninstall(target, false, uninstaller).parent_path() / "uninstall.exe";
  // The copy must come out writable although its source is not; the next check shows the source
  // itself was left read-only.
  EXPECT_NE(fs::status(copy).permissions() & fs::perms::owner_write, fs::perms::none);
  EXPECT_EQ(fs::status(uninstaller).permissions() & fs::perms::owner_write, fs::perms::none);
  // Write permission is restored so the sandbox can delete the installation when the test ends.
  fs::permissions(uninstaller, fs::perms::owner_write, fs::perm_options::add);
}

// Two refusals with kMismatchMessage: identical bytes at another path, and the right path with
// different bytes; neither may leave a worker directory.
TEST_F(WorkerTest, PreparationRefusesAnotherUninstaller) {
  fs::path elsewhere = box.root() / "copy" / u8path("卸载栗栗助手.exe");
  fs::create_directories(elsewhere.parent_path());
  fs::copy_file(uninstaller, elsewhere);
  EXPECT_EQ(validation_message([&] { prepare_uninstall(target, false, elsewhere); }), kMismatchMessage);
  write_file(uninstaller, "other bytes");
  EXPECT_EQ(validation_message([&] { prepare_uninstall(target, false, uninstaller); }), kMismatchMessage);
  EXPECT_TRUE(worker_dirs().empty());
}

// Each case prepares a fresh plan at a fixed "now", disturbs it, then loads it with a chosen clock
// and expects one message. Integrity and location faults give kInvalidPlan, age and content faults
// kStalePlan, and a changed receipt kTargetChanged.
TEST_F(WorkerTest, PlanChecksInOrder) {
  const double now = wall_seconds();
  struct Case {
    const char* what;
    // arrange returns the plan path to load and the digest to present with it, which may no longer
    // match the file.
    std::function<std::pair<fs::path, std::string>(const fs::path& plan)> arrange;
    ClockFn clock;
    std::string message;
  };
  // rewrite edits the JSON and returns the new file's digest, so the digest check passes and the
  // content checks behind it are the ones reached.
  auto rewrite = [](const fs::path& plan, const std::function<void(Json&)>& change) {
    Json value = parse_json(read_file(plan));
    change(value);
    write_file(plan, dump_line(value));
    return std::make_pair(plan, upd::sha256(plan));
  };
  std::vector<Case> cases = {
      {"one byte altered", [](const fs::path& plan) {
         // The digest is taken before one bit of the middle byte is flipped, so the load sees
         // bytes that no longer match it.
         std::string digest = upd::sha256(plan);
         std::string bytes = read_file(plan);
         bytes[bytes.size() / 2] ^= 1;
         write_file(plan, bytes);
         return std::make_pair(plan, digest);
       }, nullptr, kInvalidPlan},
      {"placed outside the temporary directory", [&](const fs::path& plan) {
         fs::path moved = box.root() / "kivo-uninstall-moved" / "plan.json";
         fs::create_directories(moved.parent_path());
         fs::copy_file(plan, moved);
         return std::make_pair(moved, upd::sha256(moved));
       }, nullptr, kInvalidPlan},
      {"directory without the prefix", [&](const fs::path& plan) {
         fs::path moved = box.temp() / "other" / "plan.json";
         fs::create_directories(moved.parent_path());
         fs::copy_file(plan, moved);
         return std::make_pair(moved, upd::sha256(moved));
       }, nullptr, kInvalidPlan},
      {"an hour old", [](const fs::path& plan) { return std::make_pair(plan, upd::sha256(plan)); },
       [now] { return now + 3600.5; }, kStalePlan},
      {"from the future", [](const fs::path& plan) { return std::make_pair(plan, upd::sha256(plan)); },
       [now] { return now - 60; }, kStalePlan},
      {"choice not a boolean", [&](const fs::path& plan) { return rewrite(plan, [](Json& p) { p["clear_data"] = 1; }); },
       nullptr, kStalePlan},
      {"other product", [&](const fs::path& plan) { return rewrite(plan, [](Json& p) { p["product"] = "X"; }); },
       nullptr, kStalePlan},
      {"receipt with another identity", [&](const fs::path& plan) {
         box.install(target, program_files(), std::nullopt, std::string(32, 'f'));
         return std::make_pair(plan, upd::sha256(plan));
       }, nullptr, kTargetChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case reinstalls with a known id of 32 'a' characters, so the identity case can swap it
    // for another.
    receipt = box.install(target, program_files(), std::nullopt, std::string(32, 'a'));
    fs::path plan = prepare_uninstall(target, false, uninstaller, [now] { return now; });
    auto [path, digest] = c.arrange(plan);
    // Without an override the clock reads one second after creation, well inside the allowed age.
    // The age cases use now + 3600.5, just over an hour, and now - 60, which is before creation.
    ClockFn clock = c.clock ? c.clock : ClockFn([now] { return now + 1; });
    EXPECT_EQ(validation_message([&] { load_uninstall_plan(path, digest, clock); }), c.message);
  }
}

// A fake clock and a fake sleep advance virtual time, so the 30-second wait runs instantly.
TEST_F(WorkerTest, WorkerWaitsForTheEntryProcessByIdentity) {
  fs::path plan = prepare_uninstall(target, false, uninstaller);
  const std::string digest = upd::sha256(plan);
  const std::uint64_t owner = parse_json(read_file(plan))["owner_stamp"].get<std::uint64_t>();
  double now = 0;
  WorkerOptions options;
  options.clock = [&] { return now; };
  options.sleep = [&](double s) { now += s; };
  bool uninstalled = false;
  // The uninstall callback checks that it gets the prepared target and clear_data false, then
  // returns one warning, which must reach the result.
  options.uninstall = [&](const fs::path& t, const Json& clear_data) {
    EXPECT_TRUE(upd::same_path(t, pf::absolute_path(target)));
    EXPECT_EQ(clear_data, false);
    uninstalled = true;
    UninstallResult result;
    result.warnings = {"w"};
    return result;
  };

  // Returning the owner's stamp for any pid stands for an entry process that never ends. The
  // worker must then give up with TimeoutError after between 30 and 30.5 virtual seconds, without
  // uninstalling.
  options.stamp = [&](std::uint32_t) { return std::optional<std::uint64_t>(owner); };
  try {
    run_uninstall_worker(plan, digest, options);
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutError& error) {
    EXPECT_STREQ(error.what(), kEntryStillRunning);
  }
  EXPECT_GE(now, 30);
  EXPECT_LT(now, 30.5);
  EXPECT_FALSE(uninstalled);

  // Ended, vanished, or the id taken by another process: each ends the wait.
  for (std::optional<std::uint64_t> seen : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(owner + 1)}) {
    now = 0;
    int polls = 0;
    // The first two polls still see the owner. The third sees no process (empty optional) or a
    // different stamp, meaning the id now belongs to another process; either lets the uninstall
    // run.
    options.stamp = [&](std::uint32_t) { return ++polls < 3 ? std::optional<std::uint64_t>(owner) : seen; };
    // The worker returns the result JSON and also writes it as result.json beside the plan.
    Json result = run_uninstall_worker(plan, digest, options);
    EXPECT_TRUE(uninstalled);
    EXPECT_EQ(result["warnings"], Json::array({"w"}));
    EXPECT_EQ(parse_json(read_file(plan.parent_path() / "result.json")), result);
  }
}

// The ask callback records "title|question" and returns the chosen answer. Cancel must return no
// plan, make no worker directory and start nothing.
TEST_F(WorkerTest, EntryAsksOnlyAfterTheReceiptAndStartsTheWorker) {
  std::vector<std::string> asked;
  std::vector<pf::SpawnOptions> started;
  EntryOptions options;
  options.executable = [&] { return uninstaller; };
  options.start = [&](const pf::SpawnOptions& o) { started.push_back(o); };
  pf::Answer answer = pf::Answer::kCancel;
  options.ask = [&](const std::string& title, const std::string& question) {
    asked.push_back(title + "|" + question);
    return answer;
  };

  EXPECT_FALSE(entry(options).has_value());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::string("栗栗助手 · 卸载|") + prompt_text());
  EXPECT_TRUE(worker_dirs().empty());
  EXPECT_TRUE(started.empty());

  // Yes and No both prepare a plan, with clear_data true only for Yes. Both start the copied
  // uninstall.exe, hidden, from the plan's directory, with "--uninstall-worker", the plan path and
  // its digest.
  for (pf::Answer a : {pf::Answer::kYes, pf::Answer::kNo}) {
    answer = a;
    std::optional<fs::path> plan = entry(options);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(parse_json(read_file(*plan))["clear_data"], a == pf::Answer::kYes);
    const pf::SpawnOptions& spawn = started.back();
    EXPECT_EQ(text(spawn.program), text(plan->parent_path() / "uninstall.exe"));
    EXPECT_EQ(spawn.arguments, (std::vector<std::string>{"--uninstall-worker", text(*plan), upd::sha256(*plan)}));
    EXPECT_EQ(text(*spawn.working_directory), text(plan->parent_path()));
    EXPECT_TRUE(spawn.hidden_window);
  }

  // A copy elsewhere fails at its (missing) receipt, before anyone is asked.
  asked.clear();
  // A copy outside the installation has no receipt beside it, so entry throws OsError before any
  // question is asked.
  fs::path copy = box.root() / "copy" / u8path("卸载栗栗助手.exe");
  fs::create_directories(copy.parent_path());
  fs::copy_file(uninstaller, copy);
  options.executable = [&] { return copy; };
  EXPECT_THROW(entry(options), OsError);
  EXPECT_TRUE(asked.empty());
}

TEST(PromptText, SevenLines) {
  std::string prompt = prompt_text();
  // Six newline characters make seven lines; the two checks pin the opening text and the block
  // that ends the prompt.
  EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 6);
  EXPECT_EQ(prompt.rfind("即将卸载栗栗助手，关闭这份助手并移除程序、快捷方式和更新备份。\n\n是：", 0), 0u);
  EXPECT_NE(prompt.find("\n否：卸载程序，保留设置和记录，便于重装。\n取消：不卸载。\n\n不会卸载模拟器。"), std::string::npos);
}

// cleanup_directory returns 0 when the directory is gone, 1 when it gives up because files remain,
// and 2 when it refuses the path. The extra arguments are the temp root, 60 attempts, a 0.5-second
// delay, the sleep function and a busy predicate.
TEST(CleanupDirectory, Decisions) {
  TempDir temp;
  auto make = [&](const std::string& name, bool foreign) {
    fs::path dir = temp / name;
    fs::create_directories(dir);
    for (const char* file : {"uninstall.exe", "plan.json", "result.json"}) write_file(dir / file, "x");
    if (foreign) write_file(dir / "foreign.txt", "keep");
    return dir;
  };
  int sleeps = 0;
  SleepFn sleep = [&](double) { ++sleeps; };

  fs::path plain = make("kivo-uninstall-a", false);
  // A directory with only the three known files is removed at once, without sleeping; sleeps is
  // still 0 here, which the next count relies on.
  EXPECT_EQ(detail::cleanup_directory(plain, temp.path(), 60, 0.5, sleep), 0);
  EXPECT_FALSE(present(plain));

  fs::path busy = make("kivo-uninstall-busy", false);
  int polls = 0;
  // The busy predicate answers true for the first three polls, so three sleeps come before the
  // removal.
  EXPECT_EQ(detail::cleanup_directory(busy, temp.path(), 60, 0.5, sleep, [&] { return ++polls < 4; }), 0);
  EXPECT_EQ(sleeps, 3);
  EXPECT_FALSE(present(busy));

  fs::path foreign = make("kivo-uninstall-b", true);
  sleeps = 0;
  // With a foreign file present, the known files go but the directory cannot. All 60 attempts are
  // used before it returns 1, leaving only foreign.txt.
  EXPECT_EQ(detail::cleanup_directory(foreign, temp.path(), 60, 0.5, sleep), 1);
  EXPECT_EQ(sleeps, 60);
  EXPECT_EQ(pf::list_directory(foreign), std::vector<std::string>{"foreign.txt"});

  fs::path nested = make("sub/kivo-uninstall-c", false);
  fs::path unprefixed = make("uninstall-d", false);
  // A prefixed directory one level too deep and an unprefixed one directly under temp are both
  // refused with 2, and all three files stay.
  EXPECT_EQ(detail::cleanup_directory(nested, temp.path()), 2);
  EXPECT_EQ(detail::cleanup_directory(unprefixed, temp.path()), 2);
  EXPECT_EQ(pf::list_directory(nested).size(), 3u);
  EXPECT_EQ(pf::list_directory(unprefixed).size(), 3u);
}

TEST(CleanupScript, EncodedAsBase64OfUtf16) {
  // PowerShell's -EncodedCommand takes base64 of UTF-16LE. "ab" is the bytes 61 00 62 00, giving
  // "YQBiAA=="; 栗 is U+6817, the bytes 17 68, giving "F2g=".
  EXPECT_EQ(detail::base64_utf16le("ab"), "YQBiAA==");
  EXPECT_EQ(detail::base64_utf16le("a"), "YQA=");
  EXPECT_EQ(detail::base64_utf16le("栗"), "F2g=");
  std::vector<std::string> args = cleanup_arguments();
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-EncodedCommand"}));
  EXPECT_EQ(args[3], detail::base64_utf16le(cleanup_script()));
  // What the script decides on, in its own words.
  for (const char* piece : {"OrdinalIgnoreCase", "'kivo-uninstall-'", "exit 2", "$attempt -lt 60",
                            "-Milliseconds 500", "'uninstall.exe', 'plan.json', 'result.json'",
                            "[System.IO.Directory]::Delete($directory, $false)", "ReparsePoint"})
    EXPECT_NE(cleanup_script().find(piece), std::string::npos) << piece;
}

// A prefixed directory outside temp and an unprefixed one inside it are both refused, with custom
// and with default options. The interpreter path does not exist, so the refusal must come before
// any start.
TEST_F(WorkerTest, CleanupRefusesAnythingButAWorkerDirectory) {
  fs::path outside = box.root() / "kivo-uninstall-x";
  fs::create_directories(outside);
  fs::path unprefixed = box.temp() / "x";
  fs::create_directories(unprefixed);
  for (const fs::path& dir : {outside, unprefixed}) {
    CleanupOptions options;
    options.interpreter = box.root() / "never-started.exe";
    EXPECT_EQ(validation_message([&] { cleanup_worker_later(dir, options); }), kBadCleanupDirectory);
    EXPECT_EQ(validation_message([&] { cleanup_worker_later(dir); }), kBadCleanupDirectory);
  }
}

// The real clean-up call, with the interpreter replaced by a stand-in that records what it was
// given and then makes the script's decisions (there is no script interpreter here).
TEST_F(WorkerTest, CleanupStartsTheInterpreterWithTheScript) {
  fs::path plan = prepare_uninstall(target, false, uninstaller);
  const fs::path work = plan.parent_path();
  write_file(work / "result.json", "{}");
  const fs::path record = box.root() / "interpreter.json";
  CleanupOptions options;
  options.interpreter = pf::absolute_path(pf::path_from_text(KIVO_CLEANUP_STANDIN));
  {
    // The variable is set only around the call; the started interpreter takes it from the
    // environment it inherits at start.
    ScopedEnvironment environment;
    environment.set("KIVO_STANDIN_RECORD", record);
    cleanup_worker_later(work, options);
  }
  // The clean-up runs on its own after the call returns, so the test polls for up to 30 seconds
  // until the directory is gone and the record exists.
  const double start = monotonic_seconds();
  while ((present(work) || !present(record)) && monotonic_seconds() - start < 30) sleep_seconds(0.1);
  EXPECT_FALSE(present(work));
  ASSERT_TRUE(present(record));
  Json seen = parse_json(read_file(record));
  EXPECT_EQ(seen["script"], cleanup_script());
  EXPECT_EQ(seen["arguments"][0], "-NoProfile");
  // The directory to delete reaches the interpreter as JSON in its input, not on the command line.
  EXPECT_EQ(parse_json(seen["input"].get<std::string>())["directory"], text(work));
  // The interpreter runs from the temporary directory, not from the worker directory it deletes.
  EXPECT_TRUE(upd::same_path(pf::path_from_text(seen["cwd"].get<std::string>()), pf::absolute_path(box.temp())));
  EXPECT_EQ(seen["exit"], 0);
}


}  // namespace
}  // namespace kivo::uninstall_install
