// Updates prepared as in production: the demo application prepares its own update through the C
// interface (--update-from) and exits; `kivo update` does the same from the command line.
#include <gtest/gtest.h>

#include "common/clock.h"
#include "core/foundation/paths.h"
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

// Both versions end by themselves after a while, so that no test leaves a program behind.
Json version(const std::string& text, Json extra = Json::object()) {
  Json config = {{"version", text}, {"exit_after", 20}};
  for (auto& [key, value] : extra.items()) config[key] = value;
  return config;
}

// The installation of the fixture made a managed one (an install marker of its version).
void make_managed(UpdateFixture& f) {
  write_file(f.installation / "_internal" / "kivo-install.json", R"({"schema": 1, "version": "2.0.0"})");
  f.initial_fingerprint = *update_recovery::tree_hash(f.installation);
}

pf::SpawnOptions command(const UpdateFixture& f, const fs::path& program, std::vector<std::string> arguments) {
  pf::SpawnOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  options.stdin_mode = pf::Stdio::kNull;
  // Outcome dialogs go to a file instead of a message box that nobody would answer.
  options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(f.sandbox / "dialogs.log");
  return options;
}

// The status record of the work directory of `plan` once the updater has ended its run, waiting
// at most `seconds`.
std::optional<Json> final_status(const fs::path& plan, double seconds) {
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

// The demo application run from its installation with --update-from; returns the plan path it
// printed, or "" when it refused.
std::string update_from(const UpdateFixture& f, std::string* error_text = nullptr) {
  pf::SpawnOptions options =
      command(f, f.installation / u8path("栗栗助手.exe"),
              {"--update-from", pf::path_text(f.archive), pf::path_text(f.descriptor_path)});
  options.working_directory = f.installation;
  pf::RunResult run = pf::run_capture(options, 120);
  if (error_text) *error_text = run.err;
  if (run.exit_code != 0) return "";
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(PreparedByTheApplication, ManagedInstallationUpdatesItself) {
  UpdateFixture f(version("2.0.0"), version("2.1.0"));
  make_managed(f);
  std::string err;
  const std::string plan = update_from(f, &err);
  ASSERT_FALSE(plan.empty()) << err;
  auto status = final_status(pf::path_from_text(plan), 240);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "installed") << dump_line(*status);
  // The new version runs and has acknowledged; the old tree is whole in previous.
  EXPECT_TRUE(f.wait_event(true, "ack", 5));
  EXPECT_EQ(parse_json(read_file(f.installation / "_internal" / "kivo-install.json"))["version"], "2.1.0");
  EXPECT_TRUE(fs::exists(f.installation / ".kivo-installation.json"));
  EXPECT_EQ(read_file(f.installation / "data" / "notes.txt"), "user notes");
  EXPECT_EQ(f.fingerprint(pf::path_from_text(plan).parent_path() / "previous"), f.initial_fingerprint);
}

TEST(PreparedByTheApplication, FailedProbeRestartsTheOldVersion) {
  UpdateFixture f(version("2.0.0"), version("2.1.0", {{"probe_exit", 3}}));
  make_managed(f);
  const std::string plan = update_from(f);
  ASSERT_FALSE(plan.empty());
  auto status = final_status(pf::path_from_text(plan), 240);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "failed") << dump_line(*status);
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
  // The process that prepared the update opened nothing; an "open" is the restarted old version.
  EXPECT_TRUE(f.wait_event(false, "open", 10));
}

pf::RunResult kivo_update(const UpdateFixture& f, std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = {"update"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(),
                   {pf::path_text(f.installation), pf::path_text(f.archive), pf::path_text(f.descriptor_path)});
  return pf::run_capture(command(f, kivo_tool(), arguments), 300);
}

TEST(KivoUpdate, PrintsEveryPhaseAndTheOutcome) {
  UpdateFixture f(version("2.0.0"), version("2.1.0"));
  pf::RunResult run = kivo_update(f, {"--current-version", "2.0.0"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* line : {"phase ready", "phase probe: 正在核验新版程序", "phase replace_old", "phase startup",
                           "phase installed", "outcome: installed"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  EXPECT_NE(read_file(f.installation / "_internal" / "demo-app.json").find("2.1.0"), std::string::npos);
}

TEST(KivoUpdate, RefusalsLeaveTheInstallationUntouched) {
  {
    UpdateFixture f(version("2.0.0"), version("1.9.0"));
    make_managed(f);
    pf::RunResult run = kivo_update(f);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("不能重复安装或降级"), std::string::npos) << run.err;
    EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);
  }
  UpdateFixture f(version("2.0.0"), version("2.1.0"));
  make_managed(f);
  Json altered = f.descriptor;
  altered["sha256"] = std::string(64, '0');
  write_file(f.descriptor_path, dump_line(altered));
  pf::RunResult run = kivo_update(f);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("安装前校验未通过，原程序未改变"), std::string::npos) << run.err;

  // An unfinished transaction: a plan prepared by this process and never run.
  write_file(f.descriptor_path, dump_line(f.descriptor));
  f.prepare_in_this_process(false);
  run = kivo_update(f);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("存在未完成的更新"), std::string::npos) << run.err;
  EXPECT_EQ(f.fingerprint(f.installation), f.initial_fingerprint);

  run = kivo_update(f, {"--timeout"});
  EXPECT_EQ(run.exit_code, 2);
}

}  // namespace
}  // namespace kivo::e2e
