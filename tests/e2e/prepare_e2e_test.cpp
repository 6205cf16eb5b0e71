// Updates prepared as in production: the demo application prepares its own update through the C
// interface (--update-from) and exits; `kivo update` does the same from the command line.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "core/update_install/prepare.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
using kivo::testing::read_file;
using kivo::testing::u8path;
using kivo::testing::write_file;

// An installation of the demo application at version 2.0.0 and a release of another version,
// packed with the kivo tool; both versions end by themselves after a while.
struct Installed {
  kivo::testing::TempDir sandbox;
  fs::path apps = sandbox / "apps";
  fs::path installation = apps / "Demo";
  fs::path old_events = sandbox / "old-events.jsonl";
  fs::path new_events = sandbox / "new-events.jsonl";
  fs::path archive;
  fs::path descriptor = sandbox / "release.json";
  fs::path dialogs = sandbox / "dialogs.log";
  Json release;
  std::string initial;

  Installed(bool managed, const std::string& new_version = "2.1.0", Json new_extra = Json::object()) {
    make_program(installation, {{"version", "2.0.0"}, {"exit_after", 20}, {"events", pf::path_text(old_events)}},
                 "栗栗助手.exe");
    if (managed) write_file(installation / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "2.0.0"})");
    write_file(installation / "data" / "notes.txt", "user notes");
    Json config = {{"version", new_version}, {"exit_after", 20}, {"events", pf::path_text(new_events)}};
    for (auto& [key, value] : new_extra.items()) config[key] = value;
    make_program(sandbox / "release-src", config, "栗栗助手.exe");
    archive = sandbox / ("KivoAssistant-" + new_version + "-pc-beta.zip");
    release = pack_release(sandbox / "release-src", new_version, archive);
    write_file(descriptor, dump_line(release));
    initial = *update_recovery::tree_hash(installation);
  }

  pf::SpawnOptions command(const fs::path& program, std::vector<std::string> arguments) const {
    pf::SpawnOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.stdin_mode = pf::Stdio::kNull;
    // Outcome dialogs go to a file instead of a message box that nobody would answer.
    options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(dialogs);
    return options;
  }

  std::vector<Json> events(const fs::path& file) const {
    std::vector<Json> out;
    if (!fs::exists(file)) return out;
    std::string text = read_file(file);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) out.push_back(parse_json(text.substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }

  // The final status record of the work directory of `plan`, waiting at most `seconds`.
  std::optional<Json> final_status(const fs::path& plan, double seconds) const {
    const fs::path status = plan.parent_path() / "status.json";
    const double deadline = monotonic_seconds() + seconds;
    while (monotonic_seconds() < deadline) {
      try {
        Json record = parse_json(read_file(status));
        std::string state = record.value("state", "");
        if (state == "installed" || state == "failed" || state == "restored" || state == "unconfirmed" ||
            state == "recovery_required")
          return record;
      } catch (...) {
      }
      sleep_seconds(0.2);
    }
    return std::nullopt;
  }
};

// The demo application run from its installation with --update-from; returns the plan path it
// printed, or "" when it refused.
std::string update_from(const Installed& f, std::string* error_text = nullptr) {
  pf::SpawnOptions options =
      f.command(f.installation / u8path("栗栗助手.exe"),
                {"--update-from", pf::path_text(f.archive), pf::path_text(f.descriptor)});
  options.working_directory = f.installation;
  // Captured through files: the updater it starts may open the session's first window.
  pf::RunResult run = pf::run_capture(options, 120);
  if (error_text) *error_text = run.err;
  if (run.exit_code != 0) return "";
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PreparedByTheApplication, ManagedInstallationUpdatesItself) {
  Installed f(true);
  std::string err;
  const std::string plan = update_from(f, &err);
  ASSERT_FALSE(plan.empty()) << err;
  auto status = f.final_status(pf::path_from_text(plan), 240);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "installed") << dump_line(*status);
  // The new version runs and has acknowledged; the old tree is whole in previous.
  bool acknowledged = false;
  for (const Json& e : f.events(f.new_events)) acknowledged = acknowledged || e.value("event", "") == "ack";
  EXPECT_TRUE(acknowledged);
  EXPECT_EQ(parse_json(read_file(f.installation / "_internal" / "kivo-install.json"))["version"], "2.1.0");
  EXPECT_TRUE(fs::exists(f.installation / ".kivo-installation.json"));
  EXPECT_EQ(read_file(f.installation / "data" / "notes.txt"), "user notes");
  EXPECT_EQ(update_recovery::tree_hash(pf::path_from_text(plan).parent_path() / "previous"), f.initial);
}

TEST(PreparedByTheApplication, FailedProbeRestartsTheOldVersion) {
  Installed f(true, "2.1.0", {{"probe_exit", 3}});
  const std::string plan = update_from(f);
  ASSERT_FALSE(plan.empty());
  auto status = f.final_status(pf::path_from_text(plan), 240);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "failed") << dump_line(*status);
  EXPECT_EQ(update_recovery::tree_hash(f.installation), f.initial);
  // The process that prepared the update opened nothing; an "open" is the restarted old version.
  bool restarted = false;
  for (int i = 0; i < 100 && !restarted; ++i, sleep_seconds(0.1))
    for (const Json& e : f.events(f.old_events)) restarted = restarted || e.value("event", "") == "open";
  EXPECT_TRUE(restarted);
}

pf::RunResult kivo_update(const Installed& f, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"update"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(),
                   {pf::path_text(f.installation), pf::path_text(f.archive), pf::path_text(f.descriptor)});
  return pf::run_capture(f.command(kivo_tool(), arguments), 300);
}

TEST(KivoUpdate, PrintsEveryPhaseAndTheOutcome) {
  Installed f(false);
  pf::RunResult run = kivo_update(f, {"--current-version", "2.0.0"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* line : {"phase ready", "phase probe: 正在核验新版程序", "phase replace_old", "phase startup",
                           "phase installed", "outcome: installed"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_NE(read_file(f.installation / "_internal" / "demo-app.json").find("2.1.0"), std::string::npos);
}

TEST(KivoUpdate, RefusalsLeaveTheInstallationUntouched) {
  struct Case {
    std::string name, message;
  };
  {
    Installed f(true, "1.9.0");
    pf::RunResult run = kivo_update(f);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("不能重复安装或降级"), std::string::npos) << run.err;
    EXPECT_EQ(update_recovery::tree_hash(f.installation), f.initial);
  }
  Installed f(true);
  Json altered = f.release;
  altered["sha256"] = std::string(64, '0');
  write_file(f.descriptor, dump_line(altered));
  pf::RunResult run = kivo_update(f);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("安装前校验未通过，原程序未改变"), std::string::npos) << run.err;

  // An unfinished transaction: a plan prepared by this process and never run.
  write_file(f.descriptor, dump_line(f.release));
  update_install::prepare_update(f.archive, f.release, f.installation, f.installation / u8path("栗栗助手.exe"),
                                 "2.0.0");
  run = kivo_update(f);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("存在未完成的更新"), std::string::npos) << run.err;
  EXPECT_EQ(update_recovery::tree_hash(f.installation), f.initial);

  run = kivo_update(f, {"--timeout"});
  EXPECT_EQ(run.exit_code, 2);
}

}  // namespace
}  // namespace kivo::e2e
