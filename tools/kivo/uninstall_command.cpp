#include "tools/kivo/uninstall_command.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "core/uninstall_install/worker.h"
#include "platform/fs.h"
#include "platform/spawn.h"

namespace kivo::tools {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace un = kivo::uninstall_install;
namespace upd = kivo::update_install;

namespace {

constexpr const char* kHelp =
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

int usage(const std::string& message) {
  std::fprintf(stderr, "kivo uninstall: %s\n\n%s", message.c_str(), kHelp);
  return 2;
}

bool confirmed(const std::string& target, bool clear_data) {
  std::fprintf(stderr, "Uninstall %s%s? [y/N] ", target.c_str(), clear_data ? " and clear its data" : "");
  std::fflush(stderr);
  std::string line;
  if (!std::getline(std::cin, line)) return false;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line == "y" || line == "Y" || line == "yes";
}

// The last line of `out` that is a JSON object, or null.
Json result_line(const std::string& out) {
  Json found;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    try {
      Json value = parse_json(line);
      if (value.is_object() && value.contains("state")) found = value;
    } catch (const std::exception&) {
    }
    start = end + 1;
  }
  return found;
}

}  // namespace

int uninstall_command(const std::vector<std::string>& args) {
  std::string target;
  bool clear_data = false, yes = false, json = false;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (arg == "--clear-data") clear_data = true;
    else if (arg == "--yes") yes = true;
    else if (arg == "--json") json = true;
    else if (!arg.empty() && arg[0] == '-') return usage("unknown option '" + arg + "'");
    else if (target.empty()) target = arg;
    else return usage("only one INSTALLATION may be given");
  }
  if (target.empty()) return usage("INSTALLATION is missing");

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

  // The pipes close when the hand-off and the worker it started have both ended.
  std::string out, err;
  std::atomic<bool> done{false};
  bool complete = false;
  std::thread reader([&] {
    complete = child.collect_output(out, err, 900);
    done = true;
  });
  const double start = monotonic_seconds();
  double next = start + 3;
  while (!done) {
    sleep_seconds(0.1);
    if (!done && monotonic_seconds() >= next) {
      std::fprintf(stderr, "kivo uninstall: waiting for the uninstall worker (%.0f s)\n", monotonic_seconds() - start);
      std::fflush(stderr);
      next += 3;
    }
  }
  reader.join();
  std::optional<int> handoff_code = child.wait(complete ? 30 : 0);
  if (!handoff_code) child.kill();

  Json result = result_line(out);
  if (result.is_null()) {
    std::string reason = err.empty() ? std::string("the uninstall worker ended without a result") : err;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::fprintf(stderr, "kivo uninstall: %s\n", reason.c_str());
    if (handoff_code && *handoff_code == 0)
      std::fprintf(stderr, "kivo uninstall: the worker directory in the temporary directory is kept for diagnosis\n");
    return 1;
  }
  if (json) {
    std::string line = dump_line(result) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    std::string text = "uninstalled " + pf::path_text(installation) + "\n";
    text += std::string("shared data cleared: ") + (result.value("shared_data_cleared", false) ? "yes" : "no") + "\n";
    for (const Json& warning : result.value("warnings", Json::array()))
      if (warning.is_string()) text += "warning: " + warning.get<std::string>() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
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
    // The worker reports on the streams it inherits from here, which lead to the command.
    options.extra_arguments = {"quiet"};
    un::entry(options);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

}  // namespace kivo::tools
