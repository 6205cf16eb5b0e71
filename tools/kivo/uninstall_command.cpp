#include "tools/kivo/uninstall_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "core/uninstall_install/worker.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/spawn.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace un = kivo::uninstall_install;
namespace upd = kivo::update_install;

namespace {

constexpr const char* kUninstallHelp =
    "usage: kivo uninstall INSTALLATION [--clear-data] [--yes] [--json]\n"
    "\n"
    "Removes the managed installation INSTALLATION through the same entry and worker as its\n"
    "uninstaller 卸载栗栗助手.exe: only files listed in its receipt are removed, with its update\n"
    "backups, the shortcuts that point into it and its uninstall registry entry. Files of your own\n"
    "in the directory, and the directory holding them, stay.\n"
    "\n"
    "  --clear-data  also remove the installation's data and, when no other copy of the\n"
    "                application is registered or running, the shared settings and records\n"
    "  --yes         do not ask for confirmation on standard input\n"
    "  --json        print the uninstall result record instead of text\n"
    "\n"
    "Exit status: 0 when uninstalled, 1 when not (nothing or only part removed; the reason is\n"
    "printed), 2 on a usage error.\n";

// The longest wait for the hand-off and the worker together.
constexpr double kWaitSeconds = 900;

int uninstall_usage(const std::string& message) { return usage("uninstall", message, kUninstallHelp); }

bool confirmed(const std::string& target, bool clear_data) {
  std::fprintf(stderr, "Uninstall %s%s? [y/N] ", target.c_str(), clear_data ? " and clear its data" : "");
  std::fflush(stderr);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line == "y" || line == "Y" || line == "yes";
}

// The last line of `out` that is a JSON object with the member `key`, or null.
Json report_line(const std::string& out, const char* key) {
  Json found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      Json value = parse_json(line);
      if (value.is_object() && value.contains(key)) found = value;
    } catch (const std::exception&) {
    }
    start = end + 1;
  }
  return found;
}

// Whether the worker that the hand-off reported has ended: an id that names no process, or
// another process, counts as ended.
std::function<bool()> ended(const Json& started) {
  const auto pid = static_cast<std::uint32_t>(member_uint(started, "worker_pid"));
  const Json& stamp_value = member(started, "worker_stamp");
  if (!stamp_value.is_number_unsigned()) return [] { return true; };  // it had ended before its stamp was read
  const std::uint64_t stamp = stamp_value.get<std::uint64_t>();
  try {
    auto handle = std::make_shared<std::optional<pf::ProcessHandle>>(
        pf::ProcessHandle::open(pid, pf::ProcessHandle::Access::kQuery));
    if (!*handle || (*handle)->creation_stamp() != stamp) return [] { return true; };
    return [handle] { return (*handle)->wait(0); };
  } catch (const OsError&) {
    // Not ours to open (or gone between the two looks): its stamp is looked at instead.
    return [pid, stamp] { return pf::process_stamp(pid) != stamp; };
  }
}

}  // namespace

int uninstall_command(const std::vector<std::string>& args) {
  std::string target;
  bool clear_data = false, yes = false, json = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUninstallHelp, stdout);
      return 0;
    }
    if (arg == "--clear-data") clear_data = true;
    else if (arg == "--yes") yes = true;
    else if (arg == "--json") json = true;
    else if (!arg.empty() && arg[0] == '-') return uninstall_usage("unknown option '" + arg + "'");
    else if (target.empty()) target = arg;
    else return uninstall_usage("only one INSTALLATION may be given");
  }
  if (target.empty()) return uninstall_usage("INSTALLATION is missing");

  // Refusals that need no worker come first, with their own messages.
  const fs::path installation = installation_store::validate_target(pf::path_from_text(target));
  installation_store::read_receipt(installation);
  if (!yes && !confirmed(pf::path_text(installation), clear_data)) {
    std::fprintf(stderr, "kivo uninstall: not confirmed; nothing was changed\n");
    return 1;
  }

  pf::SpawnOptions handoff;
  handoff.program = pf::current_executable();
  handoff.arguments = {kHandoffCommand, pf::path_text(installation), clear_data ? "clear-data" : "keep-data"};
  handoff.stdin_mode = pf::Stdio::kNull;
  handoff.stdout_mode = pf::Stdio::kPipe;
  handoff.stderr_mode = pf::Stdio::kPipe;
  pf::Child child = pf::spawn(handoff);

  // The hand-off and then the worker are followed by their process identity, and their output is
  // what the pipes hold once each has ended: the pipes themselves stay open for as long as any
  // process that inherited them lives (under Wine, the desktop process that the first window of
  // a session starts gets that process's standard handles, and runs on after it).
  std::string out, err;
  const double start = monotonic_seconds();
  double next = start + 3;
  auto progress = [&] {
    if (monotonic_seconds() < next) return;
    std::fprintf(stderr, "kivo uninstall: waiting for the uninstall worker (%.0f s)\n", monotonic_seconds() - start);
    std::fflush(stderr);
    next += 3;
  };
  std::optional<int> handoff_code;
  const bool read = child.collect_output(out, err, kWaitSeconds, [&] {
    progress();
    return (handoff_code = child.wait(0)).has_value();
  });
  // Pipes that closed before the hand-off was seen to end: it is ending.
  if (!handoff_code) handoff_code = child.wait(read ? 30 : 0);
  if (!handoff_code) {
    child.kill();
    std::fprintf(stderr, "kivo uninstall: the uninstall hand-off did not end within %.0f s\n", kWaitSeconds);
    return 1;
  }
  const Json started = *handoff_code == 0 ? report_line(out, "worker_pid") : Json();
  if (!started.is_null()) {
    const std::function<bool()> worker_ended = ended(started);
    const double left = kWaitSeconds - (monotonic_seconds() - start);
    if (!child.collect_output(out, err, std::max(0.0, left), [&] {
          progress();
          return worker_ended();
        })) {
      std::fprintf(stderr, "kivo uninstall: the uninstall worker (pid %llu) still runs after %.0f s; stopped waiting\n",
                   static_cast<unsigned long long>(member_uint(started, "worker_pid")), kWaitSeconds);
      return 1;
    }
  }

  Json result = report_line(out, "state");
  if (result.is_null()) {
    std::string reason = err.empty() ? std::string("the uninstall worker ended without a result") : err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::fprintf(stderr, "kivo uninstall: %s\n", reason.c_str());
    if (handoff_code && *handoff_code == 0)
      std::fprintf(stderr, "kivo uninstall: the worker directory in the temporary directory is kept for diagnosis\n");
    return 1;
  }
  if (json) {
    print(dump_line(result) + "\n");
  } else {
    std::string text = "uninstalled " + pf::path_text(installation) + "\n";
    text += std::string("shared data cleared: ") + (result.value("shared_data_cleared", false) ? "yes" : "no") + "\n";
    for (const Json& warning : result.value("warnings", Json::array()))
      if (warning.is_string()) text += "warning: " + warning.get<std::string>() + "\n";
    print(text);
  }
  return 0;
}

int uninstall_handoff(const std::vector<std::string>& args) {
  if (args.size() != 2 || (args[1] != "clear-data" && args[1] != "keep-data")) return 2;
  try {
    const fs::path installation = installation_store::validate_target(pf::path_from_text(args[0]));
    un::EntryOptions options;
    options.executable = [&] { return installation / pf::path_from_text(std::string(upd::UNINSTALLER_NAME)); };
    const pf::Answer answer = args[1] == "clear-data" ? pf::Answer::kYes : pf::Answer::kNo;
    options.ask = [answer](const std::string&, const std::string&) { return answer; };
    // The worker reports on the streams it inherits from here, which lead to the command; the
    // command learns from here which process it is.
    options.extra_arguments = {"quiet"};
    Json started = Json::object();
    options.start = [&](const pf::SpawnOptions& command) {
      pf::Child worker = pf::spawn(command);
      const std::optional<std::uint64_t> stamp = pf::process_stamp(worker.pid());
      started["worker_pid"] = worker.pid();
      started["worker_stamp"] = stamp ? Json(*stamp) : Json(nullptr);
    };
    if (!un::entry(options)) return 1;
    print(dump_line(started) + "\n");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace kivo::tools
