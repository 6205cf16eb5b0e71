#include "tools/kivo/setup_command.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/shortcuts.h"
#include "core/installation_store/targets.h"
#include "core/setup_install/assistant_check.h"
#include "core/setup_install/prepare_setup.h"
#include "core/update_install/helper_start.h"
#include "core/update_recovery/discovery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/processes.h"
#include "platform/spawn.h"

#ifdef _WIN32
#include <io.h>
#define KIVO_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define KIVO_ISATTY(fd) isatty(fd)
#endif

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;
namespace store = kivo::installation_store;

constexpr const char* kHelp =
    "usage: kivo setup [--json] [--take-over SLOTS] ARCHIVE DESCRIPTOR [DIRECTORY]\n"
    "       kivo setup --recover [--json] DIRECTORY\n"
    "\n"
    "Install the release ARCHIVE, checked against the release descriptor file DESCRIPTOR, into\n"
    "DIRECTORY: a missing or empty directory (first-time setup) or a managed installation of the\n"
    "same or an older version (repair, upgrade). Without DIRECTORY the proposed default is used.\n"
    "The command shows the Desktop and Start-menu entries and which of them another copy holds,\n"
    "prepares the setup in a short-lived child process, starts the updater and waits for it.\n"
    "\n"
    "  --take-over SLOTS  repoint these entries (Desktop, Programs or both, comma-separated) even\n"
    "                     where another copy holds them; without it a terminal asks, otherwise\n"
    "                     entries of other copies are kept\n"
    "  --recover          run the updater's recovery on the unfinished transactions of DIRECTORY\n"
    "  --json             print the final status record (or the recovery rows) as JSON\n"
    "\n"
    "Exit status: 0 when the installation ends \"installed\" (or every transaction is finished\n"
    "after --recover), 1 otherwise, 2 on a usage error.\n";

// Longest wait for the preparing child and for the updater; each is bounded by its own limits
// well below these.
constexpr double kPrepareSeconds = 1800;
constexpr double kUpdaterSeconds = 3600;
constexpr double kProgressEvery = 3;

void say(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

int usage(const std::string& message) {
  std::fprintf(stderr, "kivo setup: %s\n\n%s", message.c_str(), kHelp);
  return 2;
}

// Waits for the process `pid` with creation stamp `stamp` to end, printing a progress line every
// few seconds. A process that is already gone, or whose id now names another process, has ended.
bool wait_for_process(std::uint32_t pid, std::uint64_t stamp, const fs::path& work, bool quiet) {
  auto handle = pf::ProcessHandle::open(pid, pf::ProcessHandle::Access::kQuery);
  if (!handle) return true;
  try {
    if (handle->creation_stamp() != stamp) return true;
  } catch (const OsError&) {
    return true;
  }
  // The status record is not read while the updater runs: on Windows an open reader makes the
  // updater's replacing write of that record fail, which would fail the installation.
  (void)work;
  double start = monotonic_seconds();
  while (!handle->wait(kProgressEvery)) {
    double waited = monotonic_seconds() - start;
    if (waited > kUpdaterSeconds) return false;
    if (!quiet) say("  the updater is installing (" + std::to_string(static_cast<int>(waited)) + " s) ...\n");
  }
  return true;
}

bool same_installation(const std::string& target, const fs::path& directory) {
  if (target.empty()) return false;
  fs::path path = pf::path_from_text(target);
  return upd::same_path(path.parent_path(), directory) && upd::is_app_exe(pf::path_text(path.filename()));
}

bool ask(const std::string& question) {
  say(question + " [y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// The child: prepares the setup (it is the plan's owner) and starts the updater, then reports
// {plan, updater_pid, updater_stamp} on standard output and exits, which lets the updater go on.
int prepare_child(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  try {
    Json release = parse_json(upd::read_bytes(pf::path_from_text(args[1]), 1 << 20));
    setup_install::SetupOptions options;
    options.shortcut_targets = parse_json(args[3]);
    fs::path plan = setup_install::prepare_setup(pf::path_from_text(args[0]), release, pf::path_from_text(args[2]),
                                                 std::nullopt, options);
    pf::Child updater = upd::start_helper(plan);
    auto stamp = upd::process_stamp(updater.pid());
    say(dump_line(Json{{"plan", pf::path_text(plan)},
                       {"updater_pid", updater.pid()},
                       {"updater_stamp", stamp ? Json(*stamp) : Json(nullptr)}}) +
        "\n");
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

void print_outcome(const Json& status) {
  const std::string state = status.value("state", std::string());
  if (state != "installed") {
    say("Setup ended \"" + state + "\": " + status.value("message", std::string("(no message)")) + "\n");
    return;
  }
  say("Installed version " + status.value("version", std::string()) + " in " +
      status.value("installation", std::string()) + ".\n");
  if (status.contains("shortcuts"))
    for (const Json& row : status["shortcuts"]["entries"])
      say("  " + row["slot"].get<std::string>() + ": " + row["state"].get<std::string>() + " -> " +
          row["target"].get<std::string>() + "\n");
  if (status.contains("shortcut_warning")) say("Warning: " + status["shortcut_warning"].get<std::string>() + "\n");
}

// Tests replace the process list (tasklist, which Wine only imitates, or the machine's whole
// process list, which other tests share) by a program of their own: a JSON array of the program
// and its arguments. A release build has no such hook.
#ifndef KIVO_NO_TEST_HOOKS
constexpr const char* kTestListerVariable = "KIVO_TEST_PROCESS_LISTER";
#endif

void ensure_no_assistant() {
  setup_install::AssistantCheckOptions options;
#ifndef KIVO_NO_TEST_HOOKS
  if (auto lister = pf::get_environment(kTestListerVariable); lister && !lister->empty()) {
    Json command = parse_json(*lister);
    pf::SpawnOptions spawn;
    spawn.program = pf::path_from_text(command.at(0).get<std::string>());
    for (std::size_t i = 1; i < command.size(); ++i) spawn.arguments.push_back(command[i].get<std::string>());
    options.lister = spawn;
  }
#endif
  setup_install::ensure_no_assistant(options);
}

int run_setup(const std::vector<std::string>& positional, const std::optional<std::string>& take_over, bool json) {
  const fs::path archive = pf::absolute_path(pf::path_from_text(positional[0]));
  const fs::path descriptor = pf::absolute_path(pf::path_from_text(positional[1]));
  fs::path directory;
  if (positional.size() == 3) {
    directory = store::validate_target(positional[2]);
  } else {
    store::DefaultTarget proposal = store::default_target();
    if (!proposal.directory) {
      std::fprintf(stderr, "kivo setup: %s\nName the DIRECTORY to install into.\n", proposal.message.c_str());
      return 1;
    }
    directory = *proposal.directory;
    if (!json) say("Proposed directory: " + pf::path_text(directory) + "\n  " + proposal.message + "\n");
  }

  // The entries as they are now, and which of them another copy holds.
  Json inventory = Json::array();
  try {
    inventory = store::shortcut_inventory();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo setup: the entries cannot be read (%s); entries of other copies are kept\n", error.what());
  }
  Json selection = Json::object();
  std::vector<std::string> wanted;
  if (take_over) {
    std::stringstream list(*take_over);
    for (std::string slot; std::getline(list, slot, ',');) {
      if (slot != "Desktop" && slot != "Programs") return usage("--take-over takes Desktop, Programs or both");
      wanted.push_back(slot);
    }
  }
  bool interactive = !take_over && !json && KIVO_ISATTY(0);
  for (const Json& row : inventory) {
    const std::string slot = row["slot"], target = row["target"];
    bool foreign = !target.empty() && !same_installation(target, directory);
    if (!json && row.contains("warning"))
      say("Entry " + slot + ": " + row["warning"].get<std::string>() + "\n");
    else if (!json)
      say("Entry " + slot + ": " + (target.empty() ? std::string("(none)") : target) +
          (foreign ? "  [another copy]" : "") + "\n");
    bool take = false;
    for (const auto& w : wanted) take = take || w == slot;
    if (!take && foreign && interactive) take = ask("  Point the " + slot + " entry at this installation instead?");
    if (take && !target.empty()) selection[slot] = target;
  }

  // Every copy shares the user's data and the emulator connection: none may run during a setup.
  ensure_no_assistant();

  // The owner of the plan must exit before the updater changes anything, so a child prepares.
  if (!json) say("Preparing the setup of " + pf::path_text(directory) + " ...\n");
  pf::SpawnOptions child;
  child.program = pf::current_executable();
  child.arguments = {"setup", "--prepare-child", pf::path_text(archive), pf::path_text(descriptor),
                     pf::path_text(directory), dump_line(selection)};
  child.stdin_mode = pf::Stdio::kNull;
  child.stdout_mode = pf::Stdio::kPipe;
  child.stderr_mode = pf::Stdio::kPipe;
  child.hidden_window = true;
  pf::Child preparing = pf::spawn(child);
  // The child is followed by its process, and its report is what the pipes hold once it has
  // ended: the pipes close only when every process that inherited them has ended too, which a
  // process started on the child's behalf can put off for as long as it lives.
  double next = monotonic_seconds() + kProgressEvery;
  std::optional<int> code;
  std::string out, err;
  const bool read = preparing.collect_output(out, err, kPrepareSeconds, [&] {
    if (!json && monotonic_seconds() >= next) {
      say("  still preparing (extracting and checking the release) ...\n");
      next += kProgressEvery;
    }
    return (code = preparing.wait(0)).has_value();
  });
  if (!code) code = preparing.wait(read ? 30 : 0);
  if (!code) {
    preparing.kill();
    std::fprintf(stderr, "kivo setup: the preparation did not finish; nothing was installed\n");
    return 1;
  }
  if (*code != 0) {
    while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
    std::fprintf(stderr, "kivo setup: %s\n", err.empty() ? "the preparation failed" : err.c_str());
    return 1;
  }
  Json started = parse_json(out);
  const fs::path plan = pf::path_from_text(member_string(started, "plan"));
  const fs::path work = plan.parent_path();
  if (!json) say("Updater started on " + pf::path_text(plan) + "\n");
  if (!started["updater_stamp"].is_null())
    wait_for_process(static_cast<std::uint32_t>(member_uint(started, "updater_pid")), member_uint(started, "updater_stamp"),
                     work, json);

  Json status;
  try {
    status = parse_json(upd::read_bytes(upd::work_file(work, upd::STATUS_NAME), 1 << 20));
  } catch (const std::exception&) {
    status = Json{{"state", "failed"}, {"message", "the updater wrote no status record"}};
    try {
      Json error = parse_json(upd::read_bytes(upd::work_file(work, upd::HELPER_ERROR_NAME), 1 << 20));
      if (error.contains("message")) status["message"] = error["message"];
    } catch (const std::exception&) {
    }
  }
  if (json) say(dump_indented(status) + "\n");
  else print_outcome(status);
  return status.value("state", std::string()) == "installed" ? 0 : 1;
}

int run_recover(const std::string& directory_text, bool json) {
  const fs::path directory = store::validate_target(directory_text);
  std::vector<Json> rows = update_recovery::discover_transactions(directory);
  bool any = false;
  for (const Json& row : rows) {
    if (update_recovery::row_finished(row) || row["plan_sha256"].is_null()) continue;
    any = true;
    const fs::path plan = pf::path_from_text(member_string(row, "plan_path"));
    if (!json) say("Recovering " + pf::path_text(plan.parent_path().filename()) + " (" + member_string(row, "state") + ") ...\n");
    pf::SpawnOptions updater;
    updater.program = upd::work_file(plan.parent_path(), upd::UPDATER_NAME);
    updater.arguments = {"--recover", pf::path_text(plan), member_string(row, "plan_sha256")};
    updater.working_directory = plan.parent_path();
    updater.stdin_mode = pf::Stdio::kNull;
    updater.stdout_mode = pf::Stdio::kNull;
    updater.stderr_mode = pf::Stdio::kNull;
    updater.hidden_window = true;
    pf::Child child = pf::spawn(updater);
    auto stamp = upd::process_stamp(child.pid());
    if (stamp) wait_for_process(child.pid(), *stamp, plan.parent_path(), json);
    child.wait(60);
  }
  rows = update_recovery::discover_transactions(directory);
  bool finished = true;
  for (const Json& row : rows) finished = finished && update_recovery::row_finished(row);
  if (json) {
    say(dump_indented(Json(rows)) + "\n");
  } else {
    if (!any) say("No unfinished transaction beside " + pf::path_text(directory) + ".\n");
    for (const Json& row : rows)
      say("  " + pf::path_text(pf::path_from_text(row["plan_path"].get<std::string>()).parent_path().filename()) + ": " +
          row["state"].get<std::string>() + " - " + row["message"].get<std::string>() + "\n");
  }
  return finished ? 0 : 1;
}

}  // namespace

int setup_command(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "--prepare-child")
    return prepare_child(std::vector<std::string>(args.begin() + 1, args.end()));
  bool json = false, recover = false;
  std::optional<std::string> take_over;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      say(kHelp);
      return 0;
    }
    if (arg == "--json") json = true;
    else if (arg == "--recover") recover = true;
    else if (arg == "--take-over") {
      if (i + 1 >= args.size()) return usage("--take-over needs SLOTS");
      take_over = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') return usage("unknown option '" + arg + "'");
    else positional.push_back(arg);
  }
  if (recover) {
    if (positional.size() != 1 || take_over) return usage("--recover takes exactly one DIRECTORY");
    return run_recover(positional[0], json);
  }
  if (positional.size() < 2 || positional.size() > 3) return usage("expected ARCHIVE DESCRIPTOR [DIRECTORY]");
  return run_setup(positional, take_over, json);
}

}  // namespace kivo::tools
