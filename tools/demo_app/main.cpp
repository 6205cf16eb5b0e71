// kivo_demo_app: a stand-in for the main application in tests, demonstrations and benchmarks.
//
// One binary serves every version: what it does is read from "_internal/demo-app.json" beside
// the executable (the executable itself may carry any name, usually "栗栗助手.exe" or
// "栗栗助手2.02.4.exe"). Every member except `version` is optional:
//
//   "version":      version text, e.g. "2.02.4" or "2.02.4 build 17" (required). The probe
//                   answers with its first word; startup_ack() receives it whole.
//   "probe_exit":   exit code of the probe run (default 0).
//   "probe_answer": JSON value written to the probe file instead of {"version", "ready": true};
//                   null writes no probe file at all.
//   "probe_text":   raw text written to the probe file instead of any JSON (broken answers).
//   "probe_delay":  seconds to wait before answering the probe (default 0).
//   "start":        what a normal start does once the window is open:
//                     "ack"       acknowledge with startup_ack(), then run until closed (default)
//                     "no-ack"    run until closed without ever acknowledging
//                     "exit"      exit with `start_exit` before acknowledging
//                     "child-ack" start a second copy of itself that acknowledges and exits; this
//                                 process runs on without acknowledging, so the pid never matches
//   "start_exit":   exit code for "start": "exit" (default 1).
//   "ack_delay":    seconds between opening and acknowledging (default 0).
//   "ignore_close": true to ignore close requests, so that only termination ends the process.
//   "exit_after":   seconds after opening at which the process exits by itself with code 0.
//   "step_aside":   true to behave as a second copy started while an update runs must: a normal
//                   start first asks kivo_installation_is_updating() and, while it answers yes,
//                   exits 0 at once without opening (event "stepped-aside").
//   "helper":       path of a helper program relative to the installation (a copy of this
//                   binary, e.g. the bundled debug bridge) that a normal start starts once the
//                   window is open, as --helper with the events file; event "helper-started" with
//                   its "helper_pid". The helper is not waited for and outlives this process.
//   "events":       absolute path of a JSON-lines file to which every process appends what it
//                   did: {"event", "pid", "ack_variable" (value or null), "arguments"}; events are
//                   "probe", "open" (with "window": whether the window exists and "notice": the
//                   start-up notice, "" when there is none), "ack", "close", "exit" and those of
//                   --update-from.
//
// The demo talks to the library only through the C interface (kivo.h), as a production main
// application in any language would: the probe answer, the start-up acknowledgement, the start-up
// notice and its own update.
//
// Command line:
//   --update-probe PATH   probe run: write the answer to PATH and exit (no window, no ack)
//   --update-from ARCHIVE DESCRIPTOR
//                         prepare the update of this installation to the release ARCHIVE whose
//                         descriptor is the JSON file DESCRIPTOR, start the updater and exit 0
//                         (event "update" with "plan" and "updater_pid"); on a refusal, print it
//                         and exit 1 (event "update-refused" with "kind" and "message")
//   --update-from-feed FEED
//                         check the signed release feed FEED (URL or folder) with the public key
//                         in _internal/assets/release-public.hex; when it offers a newer release,
//                         download it into "download-cache" of the shared data folder ("KivoFishing" under LOCALAPPDATA) with progress
//                         on standard error (event "downloaded"), then go on as --update-from; with
//                         nothing newer print "no update" and exit 0 (event "no-update")
//   --prepare-only        with --update-from: prepare and print the plan path, but start no
//                         updater (tests start it themselves once this owner has exited)
//   --stay-until FILE     with --update-from: ask the updater to wait for this process to exit
//                         by itself ("wait_owner_handoff"), and stay until FILE exists, at most
//                         120 seconds
//   --ignore-close        as "ignore_close": true
//   --no-ack              as "start": "no-ack"
//   --ack-child           internal: acknowledge with this process's id and exit
//   --helper EVENTS SECONDS [HOLD]
//                         a helper that needs no data file: ignores close requests (as a debug
//                         bridge does) and exits by itself after SECONDS; with HOLD it first opens
//                         that file for shared reading only (no shared writing or deleting, as a
//                         scanner does), or makes that directory its current directory. Appends
//                         the event "helper" to EVENTS once it holds what it holds.
//
// A close request is WM_CLOSE to the process's top-level window on Windows (the window is hidden)
// and SIGTERM elsewhere; the process then exits with code 0. Under Wine without a display, windows
// exist only when the prefix uses the null graphics driver (HKCU\Software\Wine\Drivers,
// "Graphics" = "null"); otherwise the "open" event says "window": false. A missing or unreadable data file
// makes every run exit with code 2.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/update_install/launch.h"
#include "kivo.h"
#include "core/foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "tools/demo_app/close_wait.h"

namespace {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::Json;

struct Demo {
  Json config;
  std::vector<std::string> arguments;

  double number(const char* key, double fallback) const {
    auto it = config.find(key);
    return it != config.end() && it->is_number() ? it->get<double>() : fallback;
  }
  int integer(const char* key, int fallback) const {
    auto it = config.find(key);
    return it != config.end() && it->is_number_integer() ? it->get<int>() : fallback;
  }
  std::string text(const char* key, const std::string& fallback) const {
    auto it = config.find(key);
    return it != config.end() && it->is_string() ? it->get<std::string>() : fallback;
  }
  bool flag(const char* key) const {
    auto it = config.find(key);
    return it != config.end() && it->is_boolean() && it->get<bool>();
  }

  // Appends one line to the events file, if the data file names one. Never fails the run.
  void event(const std::string& name, const std::optional<std::string>& ack_variable, Json extra = Json::object()) const {
    std::string path = text("events", "");
    if (path.empty()) return;
    Json line;
    line["event"] = name;
    line["pid"] = pf::current_pid();
    line["ack_variable"] = ack_variable ? Json(*ack_variable) : Json(nullptr);
    line["arguments"] = arguments;
    for (auto& [key, value] : extra.items()) line[key] = value;
    kivo::best_effort([&] {
      std::ofstream out(pf::path_from_text(path), std::ios::binary | std::ios::app);
      out << kivo::dump_line(line) << '\n';
    });
  }
};

// Read without taking it out: only startup_ack() may remove it.
std::optional<std::string> ack_variable() { return pf::get_environment(std::string(upd::ACK_VARIABLE)); }

std::optional<Json> load_config() {
  try {
    pf::fs::path file = pf::current_executable().parent_path() / "_internal" / "demo-app.json";
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json config = kivo::parse_json(text);
    if (!config.is_object() || !config.contains("version") || !config["version"].is_string()) return std::nullopt;
    return config;
  } catch (...) {
    return std::nullopt;
  }
}

int probe(const Demo& demo, const std::string& answer_path) {
  demo.event("probe", ack_variable());
  kivo::sleep_seconds(demo.number("probe_delay", 0));
  Json answer;
  answer["version"] = upd::detail::first_word(demo.text("version", ""));
  answer["ready"] = true;
  if (auto it = demo.config.find("probe_answer"); it != demo.config.end()) answer = *it;
  if (auto it = demo.config.find("probe_text"); it != demo.config.end() && it->is_string()) {
    pf::File out = pf::File::open(pf::path_from_text(answer_path), pf::File::Mode::kCreateTruncate);
    out.write_all(it->get_ref<const std::string&>().data(), it->get_ref<const std::string&>().size());
  } else if (demo.config.contains("probe_answer")) {
    if (!answer.is_null()) upd::write_json(pf::path_from_text(answer_path), answer);
  } else {
    kivo_error* error = nullptr;
    if (kivo_answer_probe(answer_path.c_str(), demo.text("version", "").c_str(), &error) != KIVO_OK) {
      std::fprintf(stderr, "kivo_demo_app: %s\n", kivo_error_message(error));
      kivo_free(error);
      return 3;
    }
  }
  return demo.integer("probe_exit", 0);
}

// The text of the start-up notice for this installation ("" when there is nothing to say); a
// real application shows it to the user.
std::string startup_notice() {
  std::string installation = pf::path_text(pf::current_executable().parent_path());
  char* notice = nullptr;
  kivo_error* error = nullptr;
  if (kivo_startup_notice(installation.c_str(), &notice, &error) != KIVO_OK) {
    std::string text = std::string("(notice unavailable: ") + kivo_error_message(error) + ")";
    kivo_free(error);
    return text;
  }
  std::string text = notice;
  kivo_free(notice);
  if (!text.empty()) std::fprintf(stderr, "%s\n", text.c_str());
  return text;
}

// Whether an update, recovery or uninstall is changing this installation; an answer that cannot
// be had counts as no, so that the program still starts.
bool update_running() {
  const std::string installation = pf::path_text(pf::current_executable().parent_path());
  int updating = 0;
  kivo_error* error = nullptr;
  if (kivo_installation_is_updating(installation.c_str(), &updating, &error) != KIVO_OK) {
    kivo_free(error);
    return false;
  }
  return updating != 0;
}

// Prepares this installation's update to `archive` and hands it to the updater, which waits for
// this process to exit before it changes anything.
int update_with(const Demo& demo, const std::string& archive, const std::string& release, bool start,
                const std::optional<std::string>& stay_until = std::nullopt) {
  const std::string executable = pf::path_text(pf::current_executable());
  const std::string installation = pf::path_text(pf::current_executable().parent_path());
  const std::string version = upd::detail::first_word(demo.text("version", ""));
  char* plan = nullptr;
  kivo_error* error = nullptr;
  std::uint32_t updater = 0;
  kivo_status status = kivo_prepare_update(archive.c_str(), release.c_str(), installation.c_str(),
                                           executable.c_str(), version.c_str(),
                                           stay_until ? "{\"wait_owner_handoff\": true}" : nullptr, &plan, &error);
  if (status == KIVO_OK && start) status = kivo_start_helper(plan, &updater, &error);
  if (status != KIVO_OK) {
    std::string kind = error ? kivo_error_kind(error) : "OutOfMemory";
    std::string message = error ? kivo_error_message(error) : "";
    kivo_free(error);
    kivo_free(plan);
    demo.event("update-refused", ack_variable(), Json{{"kind", kind}, {"message", message}});
    std::fprintf(stderr, "kivo_demo_app: update not started: %s: %s\n", kind.c_str(), message.c_str());
    return 1;
  }
  demo.event("update", ack_variable(), Json{{"plan", plan}, {"updater_pid", updater}});
  std::printf("%s\n", plan);
  std::fflush(stdout);
  kivo_free(plan);
  const double limit = kivo::monotonic_seconds() + 120;
  while (stay_until && !pf::status_nofollow(pf::path_from_text(*stay_until)).exists && kivo::monotonic_seconds() < limit)
    kivo::sleep_seconds(0.05);
  return 0;
}

int update_from(const Demo& demo, const std::string& archive, const std::string& descriptor, bool start,
                const std::optional<std::string>& stay_until) {
  std::string release;
  try {
    release = kivo::update_install::read_bytes(pf::path_from_text(descriptor), kivo::update_install::SMALL_RECORD_LIMIT);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo_demo_app: cannot read the release descriptor: %s\n", error.what());
    return 1;
  }
  return update_with(demo, archive, release, start, stay_until);
}

// The whole path of a main application that updates itself from a feed: check the feed with the
// public key the release carries, download the offered release into the download cache in the
// shared data folder ("KivoFishing" under LOCALAPPDATA) with progress, then prepare and hand over as --update-from does.
int update_from_feed(const Demo& demo, const std::string& feed, bool start) {
  const pf::fs::path installation = pf::current_executable().parent_path();
  const std::string version = upd::detail::first_word(demo.text("version", ""));
  kivo_error* error = nullptr;
  char* release = nullptr;
  char* result = nullptr;
  auto refused = [&](const char* step) {
    std::string kind = error ? kivo_error_kind(error) : "OutOfMemory";
    std::string message = error ? kivo_error_message(error) : "";
    kivo_free(error);
    kivo_free(release);
    kivo_free(result);
    demo.event("update-refused", ack_variable(), Json{{"kind", kind}, {"message", message}, {"step", step}});
    std::fprintf(stderr, "kivo_demo_app: %s failed: %s: %s\n", step, kind.c_str(), message.c_str());
    return 1;
  };
  std::string key;
  try {
    key = kivo::update_install::read_bytes(installation / "_internal" / "assets" / "release-public.hex", 65536);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivo_demo_app: cannot read the release public key: %s\n", e.what());
    return 1;
  }
  if (kivo_check_update(feed.c_str(), key.c_str(), version.c_str(), nullptr, &release, &error) != KIVO_OK)
    return refused("check");
  if (release == nullptr) {
    demo.event("no-update", ack_variable());
    std::printf("no update\n");
    return 0;
  }
  // The cache lies outside the installation, which an update moves aside.
  const auto local = pf::get_environment("LOCALAPPDATA");
  const std::string cache = pf::path_text(local && !local->empty()
                                              ? pf::path_from_text(*local) / "KivoFishing" / "download-cache"
                                              : pf::temp_directory() / "KivoFishing-download-cache");
  int shown = -1;
  auto progress = [](std::uint64_t done, std::uint64_t total, void* context) {
    int& last = *static_cast<int*>(context);
    const int percent = total ? static_cast<int>(done * 100 / total) : 100;
    if (percent / 10 != last / 10) {
      last = percent;
      std::fprintf(stderr, "download %d %%\n", percent);
    }
    return 1;
  };
  if (kivo_download_release(release, cache.c_str(), progress, &shown, &result, &error) != KIVO_OK)
    return refused("download");
  const Json downloaded = kivo::parse_json(result);
  demo.event("downloaded", ack_variable(),
             Json{{"archive", downloaded["archive"]}, {"version", downloaded["version"]}, {"reused", downloaded["reused"]}});
  kivo_free(release);
  kivo_free(result);
  return update_with(demo, downloaded["archive"].get<std::string>(), downloaded["descriptor"].get<std::string>(), start);
}

// A helper program of the application: it ignores close requests, so only termination or its own
// time limit ends it.
int helper(const std::vector<std::string>& args) {
  Demo demo{Json{{"events", args[1]}}, args};
  std::optional<pf::File> held;
  if (args.size() == 4) {
    const pf::fs::path hold = pf::path_from_text(args[3]);
    if (pf::status_nofollow(hold).is_directory)
      pf::fs::current_path(hold);
    else
      held = pf::File::open_read_deny_writers(hold);
  }
  demo_app::Window window(true);
  demo.event("helper", ack_variable(), Json{{"exe", pf::path_text(pf::current_executable())}});
  window.wait(std::atof(args[2].c_str()));
  demo.event("exit", ack_variable());
  return 0;
}

void start_helper(const Demo& demo) {
  pf::SpawnOptions child;
  child.program = pf::current_executable().parent_path() / pf::path_from_text(demo.text("helper", ""));
  child.arguments = {"--helper", demo.text("events", ""), "60"};
  child.stdin_mode = child.stdout_mode = child.stderr_mode = pf::Stdio::kNull;
  pf::Child started = pf::spawn(child);
  demo.event("helper-started", ack_variable(), Json{{"helper_pid", started.pid()}});
}

int run(const std::vector<std::string>& args) {
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--helper") return helper(args);
  auto config = load_config();
  if (!config) {
    std::fputs("kivo_demo_app: _internal/demo-app.json is missing or invalid\n", stderr);
    return 2;
  }
  Demo demo{*config, args};
  const std::string version = demo.text("version", "");
  std::string start = demo.text("start", "ack");
  bool ignore_close = demo.flag("ignore_close");
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == std::string(upd::PROBE_ARGUMENT) && i + 1 < args.size()) return probe(demo, args[i + 1]);
    if (args[i] == "--ack-child") {
      demo.event("ack", ack_variable());
      kivo_startup_ack(version.c_str(), nullptr);
      return 0;
    }
    if (args[i] == "--update-from-feed" && i + 1 < args.size()) {
      bool hand_over = std::find(args.begin(), args.end(), "--prepare-only") == args.end();
      return update_from_feed(demo, args[i + 1], hand_over);
    }
    if (args[i] == "--update-from" && i + 2 < args.size()) {
      bool hand_over = std::find(args.begin(), args.end(), "--prepare-only") == args.end();
      auto stay = std::find(args.begin(), args.end(), "--stay-until");
      std::optional<std::string> stay_until;
      if (stay != args.end() && stay + 1 != args.end()) stay_until = *(stay + 1);
      return update_from(demo, args[i + 1], args[i + 2], hand_over, stay_until);
    }
    if (args[i] == "--ignore-close") ignore_close = true;
    if (args[i] == "--no-ack") start = "no-ack";
  }

  if (demo.flag("step_aside") && update_running()) {
    demo.event("stepped-aside", ack_variable());
    return 0;
  }
  demo_app::Window window(ignore_close);
  demo.event("open", ack_variable(),
             Json{{"window", window.is_open()}, {"notice", startup_notice()},
                  {"exe", pf::path_text(pf::current_executable())}});
  if (!demo.text("helper", "").empty()) start_helper(demo);
  if (start == "exit") {
    demo.event("exit", ack_variable());
    return demo.integer("start_exit", 1);
  }
  double ack_delay = demo.number("ack_delay", 0);
  if (ack_delay > 0 && window.wait(ack_delay)) {
    demo.event("close", ack_variable());
    return 0;
  }
  if (start == "ack") {
    demo.event("ack", ack_variable());
    kivo_startup_ack(version.c_str(), nullptr);
  } else if (start == "child-ack") {
    pf::SpawnOptions child;
    child.program = pf::current_executable();
    child.arguments = {"--ack-child"};
    child.stdin_mode = child.stdout_mode = child.stderr_mode = pf::Stdio::kNull;
    pf::spawn(child).wait(30);
  }
  double exit_after = demo.number("exit_after", -1);
  bool closed = window.wait(exit_after >= 0 ? std::optional<double>(exit_after) : std::nullopt);
  demo.event(closed ? "close" : "exit", ack_variable());
  return 0;
}

int guarded(const std::vector<std::string>& args) {
  try {
    return run(args);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo_demo_app: %s\n", error.what());
    return 3;
  }
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return guarded(kivo::platform::utf8_arguments(argc, argv));
}
#else
int main(int argc, char** argv) { return guarded(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
