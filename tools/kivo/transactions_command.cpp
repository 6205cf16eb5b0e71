/*
 * Implements "kivo transactions". It parses --json and one installation path, then reads the rows
 * from discover_transactions. The rows are printed either as a JSON array or as a three-column
 * table, and nothing on disk is changed. The exit status is 0 only when row_finished holds for
 * every row, so an empty list also gives 0.
 */
#include "tools/kivo/transactions_command.h"

#include <algorithm>
#include <cstdio>

#include "common/json.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

constexpr const char* kTransactionsHelp =
    "usage: kivo transactions [--json] INSTALLATION\n"
    "\n"
    "List the update transactions beside the installation directory INSTALLATION: each work\n"
    "directory with its state and the message for the user. Nothing is changed.\n"
    "\n"
    "  --json   print the exact records as one JSON array\n"
    "\n"
    "A transaction that is not finished (any state but failed, restored or installed) blocks new\n"
    "updates of the installation until the installer's recovery has run for it.\n"
    "\n"
    "Exit status: 0 when every transaction is finished (or there is none), 1 when one is not,\n"
    "2 on a usage error.\n";

std::string work_directory(const Json& row) {
  // get_ref needs plan_path to be a string; the label is the name of the folder holding the plan
  // file.
  const std::string& plan = row["plan_path"].get_ref<const std::string&>();
  return platform::path_text(platform::path_from_text(plan).parent_path().filename());
}

}  // namespace

int transactions_command(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> positional;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print(kTransactionsHelp);
      return 0;
    }
    if (arg == "--json") json = true;
    else if (arg.size() > 1 && arg[0] == '-') positional.push_back("");  // an unknown option
    else positional.push_back(arg);
  }
  if (positional.size() != 1 || positional[0].empty()) {
    std::fprintf(stderr, "kivo transactions: expected exactly one INSTALLATION directory\n\n%s", kTransactionsHelp);
    return 2;
  }

  const std::vector<Json> rows = update_recovery::discover_transactions(platform::path_from_text(positional[0]));
  bool all_finished = true;
  for (const Json& row : rows) all_finished = all_finished && update_recovery::row_finished(row);

  if (json) {
    print(dump_indented(Json(rows)) + "\n");
  } else if (rows.empty()) {
    print("No update transactions beside " + positional[0] + ".\n");
  } else {
    // Each column is as wide as its longest cell, header included, plus two spaces: for work
    // directories "a" and "tx-0001" the header "WORK DIRECTORY" (14) sets the width, so "a" is
    // followed by 15 spaces.
    std::size_t width = std::string("WORK DIRECTORY").size();
    for (const Json& row : rows) width = std::max(width, work_directory(row).size());
    std::size_t state_width = std::string("STATE").size();
    // The state must be a string here as well; get_ref throws for any other type.
    for (const Json& row : rows) state_width = std::max(state_width, row["state"].get_ref<const std::string&>().size());
    auto line = [&](const std::string& a, const std::string& b, const std::string& c) {
      return a + std::string(width - a.size() + 2, ' ') + b + std::string(state_width - b.size() + 2, ' ') + c + "\n";
    };
    std::string out = line("WORK DIRECTORY", "STATE", "MESSAGE");
    for (const Json& row : rows) out += line(work_directory(row), row["state"].get<std::string>(), row["message"].get<std::string>());
    // The hint appears only when at least one row is unfinished, which matches exit status 1.
    if (!all_finished)
      out += "\nUnfinished transactions block new updates: run the installer's recovery for each of them.\n";
    print(out);
  }
  return all_finished ? 0 : 1;
}

}  // namespace kivo::tools
