/*
 * Implements "kivo setup". setup_command routes to one of three paths: the hidden --prepare-child
 * entry, recovery of a directory's unfinished transactions, or an installation. run_setup resolves
 * the target directory and lists each shortcut slot with its current holder. It collects the slots
 * to take over from --take-over or from yes/no questions on a terminal, then hands the request to
 * install_and_wait. That call gets a callback which spawns this same executable as the preparing
 * child. The final status record sets the exit status, which is 0 only for state "installed".
 */
#include "tools/kivo/setup_command.h"

#include <cstdio>
#include <iostream>
#include <optional>

#include "common/errors.h"
#include "common/json.h"
#include "core/installation_store/shortcuts.h"
#include "core/installation_store/targets.h"
#include "core/setup_install/installer.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tools/kivo/output.h"

#ifdef _WIN32
#include <io.h>
// The macro hides the platform spelling of the terminal check; it is only applied to descriptor 0,
// to decide whether questions may be asked.
#define KIVO_ISATTY(fd) _isatty(fd)
#else
#include <unistd.h>
#define KIVO_ISATTY(fd) isatty(fd)
#endif

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace store = kivo::installation_store;

constexpr const char* kSetupHelp =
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

int setup_usage(const std::string& message) { return usage("setup", message, kSetupHelp); }

// Only "y", "Y" or "yes" exactly count as yes; an empty line, end of input or "yes " with a
// trailing space all answer no. print flushes, so the prompt is visible before getline blocks.
bool ask(const std::string& question) {
  print(question + " [y/N] ");
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "y" || answer == "Y" || answer == "yes";
}

// When the state is not "installed", only the state and message are shown. Missing members of the
// top-level record print as empty strings through value(), but shortcut rows are read with get and
// must hold strings.
void print_outcome(const Json& status) {
  const std::string state = status.value("state", std::string());
  if (state != "installed") {
    print("Setup ended \"" + state + "\": " + status.value("message", std::string("(no message)")) + "\n");
    return;
  }
  print("Installed version " + status.value("version", std::string()) + " in " +
      status.value("installation", std::string()) + ".\n");
  if (status.contains("shortcuts"))
    for (const Json& row : status["shortcuts"]["entries"])
      print("  " + row["slot"].get<std::string>() + ": " + row["state"].get<std::string>() + " -> " +
          row["target"].get<std::string>() + "\n");
  if (status.contains("shortcut_warning")) print("Warning: " + status["shortcut_warning"].get<std::string>() + "\n");
}

int run_setup(const std::vector<std::string>& positional, const std::optional<std::string>& take_over, bool json) {
  setup_install::InstallRequest request;
  request.archive = pf::absolute_path(pf::path_from_text(positional[0]));
  request.descriptor = pf::absolute_path(pf::path_from_text(positional[1]));
  // A third positional is checked by validate_target. Without one, default_target's proposal is
  // used, and when it offers no directory the command ends with 1 rather than 2, because the
  // arguments themselves were valid.
  if (positional.size() == 3) {
    request.directory = store::validate_target(positional[2]);
  } else {
    store::DefaultTarget proposal = store::default_target();
    if (!proposal.directory) {
      std::fprintf(stderr, "kivo setup: %s\nName the DIRECTORY to install into.\n", proposal.message.c_str());
      return 1;
    }
    request.directory = *proposal.directory;
    if (!json) print("Proposed directory: " + pf::path_text(request.directory) + "\n  " + proposal.message + "\n");
  }
  std::vector<std::string> wanted;
  if (take_over) {
    auto slots = setup_install::parse_slot_list(*take_over);
    // An unreadable SLOTS list is a usage error with status 2, even though it is only detected
    // after the directory has been resolved.
    if (!slots) return setup_usage("--take-over takes Desktop, Programs or both");
    wanted = *slots;
  }

  // The entries as they are now, and which of them another copy holds.
  Json inventory = Json::array();
  // A failure to read the inventory is not fatal: the empty array is kept and a note goes to
  // standard error.
  try {
    inventory = store::shortcut_inventory();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo setup: the entries cannot be read (%s); entries of other copies are kept\n", error.what());
  }
  const auto views = setup_install::slot_views(inventory, request.directory);
  // Questions are asked only when there is no --take-over, no --json, and standard input is a
  // terminal; otherwise `wanted` is exactly the --take-over list, or empty.
  const bool interactive = !take_over && !json && KIVO_ISATTY(0);
  for (const auto& view : views) {
    if (!json && !view.warning.empty())
      print("Entry " + view.slot + ": " + view.warning + "\n");
    else if (!json)
      print("Entry " + view.slot + ": " + (view.target.empty() ? std::string("(none)") : view.target) +
          (view.offers_take_over() ? "  [another copy]" : "") + "\n");
    // Each "yes" appends that slot to `wanted`, which take_over_selection combines with the views
    // into the request's selection.
    if (interactive && view.offers_take_over() &&
        ask("  Point the " + view.slot + " entry at this installation instead?"))
      wanted.push_back(view.slot);
  }
  request.selection = setup_install::take_over_selection(views, wanted);

  setup_install::InstallOptions options;
  options.assistant = setup_install::installer_assistant_check();
  // The owner of the plan must exit before the updater changes anything, so a child prepares.
  options.preparing_child = [](const std::vector<std::string>& args) {
    pf::SpawnOptions child;
    child.program = pf::current_executable();
    child.arguments = {"setup", "--prepare-child"};
    child.arguments.insert(child.arguments.end(), args.begin(), args.end());
    return child;
  };
  // Progress stays silent under --json so that standard output holds only the final record; the
  // waited time is truncated, so 12.8 prints as "12 s".
  options.progress = [json](setup_install::InstallPhase phase, double waited) {
    if (json) return;
    if (phase == setup_install::InstallPhase::kPreparing)
      print("  still preparing (extracting and checking the release) ...\n");
    else
      print("  the updater is installing (" + std::to_string(static_cast<int>(waited)) + " s) ...\n");
  };
  if (!json) print("Preparing the setup of " + pf::path_text(request.directory) + " ...\n");
  Json status;
  // Only kivo's Error is turned into exit status 1 here; any other exception leaves the function.
  try {
    status = setup_install::install_and_wait(request, options);
  } catch (const Error& error) {
    std::fprintf(stderr, "kivo setup: %s\n", error.what());
    return 1;
  }
  if (json) print(dump_indented(status) + "\n");
  else print_outcome(status);
  return status.value("state", std::string()) == "installed" ? 0 : 1;
}

int run_recover(const std::string& directory_text, bool json) {
  const fs::path directory = store::validate_target(directory_text);
  // This discovery only decides which header line to print; the rows shown and the exit status
  // come from recover_unfinished.
  const bool any = !setup_install::recoverable(update_recovery::discover_transactions(directory)).empty();
  if (!json && any) print("Recovering the unfinished transactions beside " + pf::path_text(directory) + " ...\n");
  const std::vector<Json> rows = setup_install::recover_unfinished(directory);
  if (json) {
    print(dump_indented(Json(rows)) + "\n");
  } else {
    if (!any) print("No unfinished transaction beside " + pf::path_text(directory) + ".\n");
    // Each row is labelled by the folder that holds its plan, e.g. plan_path
    // ".../work-1/plan.json" prints "work-1".
    for (const Json& row : rows)
      print("  " + pf::path_text(pf::path_from_text(row["plan_path"].get<std::string>()).parent_path().filename()) + ": " +
          row["state"].get<std::string>() + " - " + row["message"].get<std::string>() + "\n");
  }
  return setup_install::all_finished(rows) ? 0 : 1;
}

}  // namespace

int setup_command(const std::vector<std::string>& args) {
  // --prepare-child is recognised only as the very first argument, and everything after it goes
  // unparsed to preparing_child_main, so the child's arguments are never read as setup options.
  if (!args.empty() && args[0] == "--prepare-child")
    return setup_install::preparing_child_main(std::vector<std::string>(args.begin() + 1, args.end()));
  bool json = false, recover = false;
  std::optional<std::string> take_over;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print(kSetupHelp);
      return 0;
    }
    if (arg == "--json") json = true;
    else if (arg == "--recover") recover = true;
    else if (arg == "--take-over") {
      if (i + 1 >= args.size()) return setup_usage("--take-over needs SLOTS");
      take_over = args[++i];
    } else if (arg.size() > 1 && arg[0] == '-') return setup_usage("unknown option '" + arg + "'");
    else positional.push_back(arg);
  }
  if (recover) {
    // --recover accepts --json but not --take-over, and takes exactly one positional.
    if (positional.size() != 1 || take_over) return setup_usage("--recover takes exactly one DIRECTORY");
    return run_recover(positional[0], json);
  }
  if (positional.size() < 2 || positional.size() > 3) return setup_usage("expected ARCHIVE DESCRIPTOR [DIRECTORY]");
  return run_setup(positional, take_over, json);
}

}  // namespace kivo::tools
