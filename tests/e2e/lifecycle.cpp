// The whole life of one installation of the demo application, end to end, with the real kivo
// tool, setup program, updater and demo application in a sandboxed user profile: first-time setup
// by the setup program that `kivo pack-setup` makes, run in its silent mode, an update that the
// running program finds in a signed feed served from 127.0.0.1, downloads and prepares itself, an
// update whose new version fails its probe, an update killed in the middle of its swap and then
// recovered, the installation's overview and the uninstall that keeps the user's own file.
//
//   lifecycle_test [--sandbox DIR]
//
// DIR (emptied first and kept afterwards) holds the profile, the releases, the installation and
// the logs; without it a temporary folder is used and removed. Prints one line per step with its
// outcome and timing and a summary; exits 0 when every step ended as expected, 1 otherwise. The
// same program is the lifecycle test of both builds and what scripts/demo.sh runs.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "core/release_feed/publish.h"
#include "platform/processes.h"
#include "platform/signature.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/e2e/update_fixture.h"
#include "tests/http_server/http_server.h"
#include "tests/setup_install/shell_sandbox.h"
#include "tests/support/test_support.h"

namespace kivo::e2e {
namespace {

namespace pf = kivo::platform;
using kivo::testing::read_file;
using kivo::testing::u8path;
using kivo::testing::write_file;

const char* const kExeName = "栗栗助手.exe";

void sleep_for(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// Every line of `text`, indented, for the output of a command shown under its step.
void show(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::printf("       %s\n", line.c_str());
  }
  std::fflush(stdout);
}

class Lifecycle {
 public:
  // `keep`: the sandbox stays after the run, so its logs can be named.
  Lifecycle(fs::path root, bool keep) : root_(std::move(root)), keep_(keep) {}

  int run() {
    make_profile();
    std::printf("=== The life of one installation (sandbox: %s)\n", pf::path_text(root_).c_str());
    for (const char* version : {"1.0.0", "2.0.0", "2.1.0", "3.0.0"}) release(version);
    std::printf("     releases 1.0.0, 2.0.0, 2.1.0 (its probe fails) and 3.0.0 packed with kivo pack-release\n");
    // The releases carry the feed's public key, as a real release carries its publisher's.
    kivo::release_feed::publish_release(releases_ / "feed", archive("2.0.0"), descriptor("2.0.0"), feed_key_);
    server_ = std::make_unique<kivo::test::HttpServer>(releases_);
    feed_url_ = server_->url("feed");
    std::printf("     release 2.0.0 published to the signed feed %s\n", feed_url_.c_str());
    std::fflush(stdout);

    step("setup of 1.0.0 (setup program, --quiet)", [&] { return setup(); });
    write_file(installation_ / "data" / "notes.txt", "my own notes\n");
    step("update to 2.0.0 (from the feed)", [&] { return update_to_2(); });
    step("update to 2.1.0 (probe fails)", [&] { return update_to_2_1(); });
    step("update to 3.0.0 killed in its swap", [&] { return killed_update(); });
    step("kivo info", [&] { return info(); });
    close_programs();
    step("kivo uninstall --yes", [&] { return uninstall(); });
    close_programs();

    std::printf("\n=== Summary\n");
    bool failed = false;
    for (const auto& r : results_) {
      std::printf("  %-40s %6.1f s  %s\n", r.name.c_str(), r.seconds, r.ok ? "ok" : "FAIL");
      failed |= !r.ok;
    }
    std::printf("%s", failed ? "Some steps did not end as expected." : "Every step ended as expected.");
    if (keep_) std::printf(" Logs: %s.", pf::path_text(logs_).c_str());
    std::printf("\n");
    std::fflush(stdout);
    return failed ? 1 : 0;
  }

  // Closes every copy of the demo application this run started, as a user closes its window;
  // a copy that does not close within 20 s is ended. Only processes whose image lies in this
  // sandbox are touched.
  void close_programs() {
    std::set<std::uint32_t> pids;
    for (const char* version : {"1.0.0", "2.0.0", "2.1.0", "3.0.0"})
      for (const Json& e : events(version))
        if (e.value("event", "") == "open" && e.contains("pid") && e["pid"].is_number_unsigned())
          pids.insert(e["pid"].get<std::uint32_t>());
    std::vector<pf::ProcessHandle> closing;
    for (std::uint32_t pid : pids) {
      try {
        auto handle = pf::ProcessHandle::open(pid, pf::ProcessHandle::Access::kTerminate);
        if (!handle || handle->wait(0)) continue;
        if (!inside_sandbox(handle->image_path())) continue;
        handle->request_close();
        closing.push_back(std::move(*handle));
      } catch (const std::exception&) {
      }
    }
    for (auto& handle : closing) {
      try {
        if (!handle.wait(20)) handle.terminate();
        handle.wait(10);
      } catch (const std::exception&) {
      }
    }
  }

 private:
  struct Outcome {
    bool ok = false;
    std::string text;
    std::string shown;  // command output printed under the step's line
  };
  struct Result {
    std::string name;
    bool ok;
    double seconds;
  };

  fs::path root_;
  bool keep_;
  fs::path profile_ = root_ / "profile";
  fs::path releases_ = root_ / "releases";
  fs::path logs_ = root_ / "logs";
  fs::path installation_ = root_ / "apps" / u8path("栗栗助手");
  fs::path exe_ = installation_ / u8path(kExeName);
  fs::path work_;
  std::unique_ptr<kivo::testing::ShellSandbox> shell_;
  pf::PrivateKey feed_key_ = pf::generate_private_key();
  std::unique_ptr<kivo::test::HttpServer> server_;
  std::string feed_url_;
  std::vector<Result> results_;

  // Whether a program image lies in this sandbox (the system may spell the path differently).
  bool inside_sandbox(const fs::path& image) const {
    std::error_code ignored;
    for (fs::path dir = image.parent_path(); !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path())
      if (fs::equivalent(dir, root_, ignored)) return true;
    return false;
  }

  void step(const std::string& name, const std::function<Outcome()>& body) {
    const double start = monotonic_seconds();
    Outcome outcome;
    try {
      outcome = body();
    } catch (const std::exception& error) {
      outcome = {false, std::string("raised: ") + error.what(), ""};
    }
    const double took = monotonic_seconds() - start;
    results_.push_back({name, outcome.ok, took});
    std::printf("%-4s %-40s %s (%.1f s)\n", outcome.ok ? "ok" : "FAIL", name.c_str(), outcome.text.c_str(), took);
    show(outcome.shown);
    std::fflush(stdout);
  }

  // A user profile of its own, so that nothing of the real user is read or changed: the profile
  // folders, the temporary folder and the Desktop and Start-menu folders point into the sandbox.
  void make_profile() {
    const fs::path home = profile_ / "home";
    for (const fs::path& dir : {home / "AppData" / "Local", home / "AppData" / "Roaming", profile_ / "config",
                                profile_ / "tmp", releases_, logs_, root_ / "apps"})
      fs::create_directories(dir);
    shell_ = std::make_unique<kivo::testing::ShellSandbox>(profile_ / "shell");
    pf::set_environment("USERPROFILE", pf::path_text(home));
    pf::set_environment("LOCALAPPDATA", pf::path_text(home / "AppData" / "Local"));
    pf::set_environment("APPDATA", pf::path_text(home / "AppData" / "Roaming"));
    pf::set_environment("XDG_CONFIG_HOME", pf::path_text(profile_ / "config"));
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) pf::set_environment(name, pf::path_text(profile_ / "tmp"));
    // Outcome dialogs go to a file instead of a message box that nobody would answer.
    pf::set_environment(pf::DIALOG_LOG_VARIABLE, pf::path_text(logs_ / "dialogs.log"));
    // The setup refuses while any copy of the application runs on the machine. Copies that other
    // profiles run are not this sandbox's concern, so the process list the setup sees is empty;
    // every copy this run starts has been closed before it.
    pf::set_environment("KIVO_TEST_PROCESS_LISTER",
                        dump_line(Json::array({pf::path_text(kivo::testing::test_child_path()), "hexout", ""})));
  }

  // Named as a download copy is, so that a release can be published to a feed as it is.
  fs::path archive(const std::string& version) const {
    return releases_ / ("KivoAssistant-" + version + "-pc-beta.zip");
  }
  fs::path descriptor(const std::string& version) const { return releases_ / ("release-" + version + ".json"); }
  fs::path events_file(const std::string& version) const { return root_ / ("events-" + version + ".jsonl"); }

  // A release of the demo application as release engineering packs it with the kivo tool.
  void release(const std::string& version) {
    Json config{{"version", version}, {"events", pf::path_text(events_file(version))}, {"exit_after", 600}};
    if (version == "2.1.0") config["probe_exit"] = 3;
    const fs::path src = releases_ / ("src-" + version);
    make_program(src, config, kExeName);
    write_file(src / "_internal" / "assets" / "release-public.hex", pf::public_key_text(feed_key_.public_key));
    write_file(descriptor(version), dump_line(pack_release(src, version, archive(version))));
  }

  std::vector<Json> events(const std::string& version) const {
    std::vector<Json> out;
    std::string text;
    try {
      text = read_file(events_file(version));
    } catch (...) {
      return out;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      try {
        if (!trimmed(line).empty()) out.push_back(parse_json(line));
      } catch (...) {
      }
    }
    return out;
  }
  std::size_t count(const std::string& version, const std::string& name) const {
    std::size_t n = 0;
    for (const Json& e : events(version)) n += e.value("event", "") == name;
    return n;
  }
  bool wait_count(const std::string& version, const std::string& name, std::size_t at_least, double seconds) const {
    const double deadline = monotonic_seconds() + seconds;
    while (count(version, name) < at_least) {
      if (monotonic_seconds() > deadline) return false;
      sleep_for(0.05);
    }
    return true;
  }
  std::uint32_t last_pid(const std::string& version, const std::string& name) const {
    std::uint32_t pid = 0;
    for (const Json& e : events(version))
      if (e.value("event", "") == name && e.contains("pid") && e["pid"].is_number_unsigned())
        pid = e["pid"].get<std::uint32_t>();
    return pid;
  }

  static std::string json_text(const fs::path& file, const char* key) {
    try {
      Json record = parse_json(read_file(file));
      return record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
    } catch (...) {
      return "";
    }
  }
  std::string installed_version() const { return json_text(installation_ / "_internal" / "demo-app.json", "version"); }
  bool notes_kept() const {
    try {
      return read_file(installation_ / "data" / "notes.txt") == "my own notes\n";
    } catch (...) {
      return false;
    }
  }

  // Runs the kivo tool; its output is also kept in logs/<log>.
  pf::RunResult kivo(const std::vector<std::string>& arguments, const std::string& log) {
    pf::SpawnOptions options;
    options.program = kivo_tool();
    options.arguments = arguments;
    options.stdin_mode = pf::Stdio::kNull;
    pf::RunResult result = pf::run_capture(options, 300);
    write_file(logs_ / (log + ".txt"), result.out + result.err);
    return result;
  }

  // The installed program prepares its own update to `version`, as a running application does,
  // and (unless `prepare_only`) starts the updater; returns the plan path ("" when refused).
  // With `from_feed`, the program finds the release in the feed and downloads it first.
  std::string program_update(const std::string& version, bool prepare_only, bool from_feed = false) {
    pf::SpawnOptions options;
    options.program = exe_;
    options.arguments = {"--update-from", pf::path_text(archive(version)), pf::path_text(descriptor(version))};
    if (from_feed) options.arguments = {"--update-from-feed", feed_url_};
    if (prepare_only) options.arguments.push_back("--prepare-only");
    options.working_directory = installation_;
    options.stdin_mode = pf::Stdio::kNull;
    pf::RunResult run = pf::run_capture(options, 120);
    write_file(logs_ / ("update-from-" + version + ".txt"), run.out + run.err);
    if (run.exit_code != 0) return "";
    std::string plan = trimmed(run.out);
    work_ = pf::path_from_text(plan).parent_path();
    return plan;
  }

  // Waits for the updater that the running `version` started for its last update.
  bool wait_updater(const std::string& version) {
    std::uint32_t pid = 0;
    for (const Json& e : events(version))
      if (e.value("event", "") == "update" && e.contains("updater_pid")) pid = e["updater_pid"].get<std::uint32_t>();
    if (pid == 0) return false;
    auto handle = pf::ProcessHandle::open(pid, pf::ProcessHandle::Access::kQuery);
    return !handle || handle->wait(240);
  }

  std::string status(const char* key) const { return json_text(work_ / "status.json", key); }

  // The setup program that people double-click, packed with `kivo pack-setup` and run as an
  // administrator's script runs it.
  Outcome setup() {
    const fs::path program = releases_ / "setup-1.0.0.exe";
    auto packed = kivo({"pack-setup", pf::path_text(archive("1.0.0")), pf::path_text(descriptor("1.0.0")),
                        pf::path_text(program)},
                       "pack-setup");
    if (packed.exit_code != 0) return {false, "kivo pack-setup exit " + std::to_string(packed.exit_code), packed.err};
    pf::SpawnOptions options;
    options.program = program;
    options.arguments = {"--quiet", "--dir", pf::path_text(installation_)};
    options.stdin_mode = pf::Stdio::kNull;
    pf::RunResult run = pf::run_capture(options, 300);
    const fs::path log = installation_.parent_path() / ".kivo-setup.log";
    const std::string logged = fs::exists(log) ? read_file(log) : "";
    write_file(logs_ / "setup.txt", run.out + run.err + logged);
    if (run.exit_code == 0 && wait_count("1.0.0", "ack", 1, 30))
      return {true, "installed by the setup program in silent mode; 1.0.0 runs and acknowledged (pid " +
                        std::to_string(last_pid("1.0.0", "ack")) + ")",
              ""};
    return {false, "exit " + std::to_string(run.exit_code), logged};
  }

  Outcome update_to_2() {
    if (program_update("2.0.0", false, true).empty())
      return {false, "the program did not download and prepare", read_file(logs_ / "update-from-2.0.0.txt")};
    if (!wait_updater("1.0.0")) return {false, "the updater did not end within 240 s", ""};
    const std::string state = status("state");
    const fs::path copy = profile_ / "home" / "AppData" / "Local" / "KivoFishing" / "download-cache" /
                          archive("2.0.0").filename();
    const bool recorded = pf::status_nofollow(kivo::release_cache::sidecar_path(copy)).exists;
    if (state == "installed" && recorded && count("1.0.0", "close") > 0 && wait_count("2.0.0", "ack", 1, 30) &&
        notes_kept())
      return {true, "downloaded and recorded, installed; 1.0.0 closed, 2.0.0 acknowledged, notes kept", ""};
    return {false, "state '" + state + "'", read_file(work_ / "status.json")};
  }

  Outcome update_to_2_1() {
    const std::size_t opened = count("2.0.0", "open");
    if (program_update("2.1.0", false).empty()) return {false, "the program refused to prepare", ""};
    if (!wait_updater("2.0.0")) return {false, "the updater did not end within 240 s", ""};
    const std::string state = status("state"), phase = status("phase"), message = status("message");
    if (state == "failed" && phase == "probe" && wait_count("2.0.0", "open", opened + 1, 10) &&
        installed_version() == "2.0.0")
      return {true, "failed at the probe (\"" + message + "\"); 2.0.0 kept and started again", ""};
    return {false, "state '" + state + "', phase '" + phase + "'", read_file(work_ / "status.json")};
  }

  // The update to 3.0.0 is prepared by the program, its updater started as the program would
  // start it and killed as soon as the journal shows the swap under way; then the installer's
  // recovery.
  Outcome killed_update() {
    const std::string plan = program_update("3.0.0", true);
    if (plan.empty()) return {false, "the program refused to prepare", ""};
    const std::string digest = update_install::sha256(pf::path_from_text(plan));
    pf::SpawnOptions options;
    options.program = work_ / "kivo-updater.exe";
    options.arguments = {plan, digest};
    options.working_directory = work_;
    options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
    pf::Child updater = pf::spawn(options);
    std::string killed_at;
    const double deadline = monotonic_seconds() + 240;
    while (monotonic_seconds() < deadline && !updater.wait(0)) {
      Json record;
      try {
        record = parse_json(read_file(work_ / "recovery.json"))["record"];
      } catch (...) {
      }
      const std::string state = record.is_object() ? record.value("state", "") : "";
      if (state == "replacing" || state == "starting" || state == "startup") {
        updater.kill();
        updater.wait(60);
        killed_at = state + (record.contains("pending") && !record["pending"].is_null() ? " with a move pending" : "");
        break;
      }
      sleep_for(0.001);
    }
    if (killed_at.empty()) {
      updater.kill();
      updater.wait(60);
      return {false, "the updater ended before its swap could be interrupted", ""};
    }

    auto before = kivo({"transactions", pf::path_text(installation_)}, "transactions");
    // The recovery refuses while a program the killed updater had started still runs, until the
    // user closes it; an installer retries.
    pf::RunResult recover;
    for (int i = 0; i < 40; ++i) {
      recover = kivo({"setup", "--recover", pf::path_text(installation_)}, "recover");
      if (recover.exit_code == 0) break;
      close_programs();
      sleep_for(0.5);
    }
    auto after = kivo({"transactions", pf::path_text(installation_)}, "transactions-after");
    const std::string version = installed_version();
    std::string text = "killed at journal state '" + killed_at + "'; kivo transactions exit " +
                       std::to_string(before.exit_code);
    std::string shown = "kivo transactions before the recovery:\n" + before.out + before.err +
                        "kivo setup --recover:\n" + recover.out + recover.err;
    if (before.exit_code == 1 && recover.exit_code == 0 && after.exit_code == 0 &&
        (version == "2.0.0" || version == "3.0.0") && notes_kept())
      return {true, text + "; recovered to " + version + ", notes kept", shown};
    return {false, text + "; recovery exit " + std::to_string(recover.exit_code) + ", transactions after exit " +
                       std::to_string(after.exit_code) + ", version '" + version + "'",
            shown + after.out + after.err};
  }

  Outcome info() {
    auto run = kivo({"info", pf::path_text(installation_)}, "info");
    return {run.exit_code == 0, run.exit_code == 0 ? "read every record" : "exit " + std::to_string(run.exit_code),
            run.out + run.err};
  }

  Outcome uninstall() {
    auto run = kivo({"uninstall", pf::path_text(installation_), "--yes"}, "uninstall");
    std::error_code ignored;
    if (run.exit_code == 0 && !fs::exists(exe_, ignored) && notes_kept())
      return {true, "program removed; data/notes.txt stays", run.out + run.err};
    return {false, "exit " + std::to_string(run.exit_code), run.out + run.err};
  }
};

int lifecycle(const std::vector<std::string>& args) {
  std::unique_ptr<kivo::testing::TempDir> temporary;
  fs::path root;
  if (args.size() == 2 && args[0] == "--sandbox") {
    root = pf::absolute_path(pf::path_from_text(args[1]));
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directories(root);
  } else if (args.empty()) {
    temporary = std::make_unique<kivo::testing::TempDir>();
    root = temporary->path();
  } else {
    std::fprintf(stderr, "usage: lifecycle_test [--sandbox DIR]\n");
    return 2;
  }
  Lifecycle run(root, !temporary);
  try {
    int code = run.run();
    run.close_programs();
    return code;
  } catch (const std::exception& error) {
    std::printf("FAIL the run stopped: %s\n", error.what());
    run.close_programs();
    return 1;
  }
}

}  // namespace
}  // namespace kivo::e2e

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return kivo::e2e::lifecycle(kivo::platform::utf8_arguments(argc, argv)); }
#else
int main(int argc, char** argv) { return kivo::e2e::lifecycle(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
