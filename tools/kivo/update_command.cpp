/*
 * Implements `kivo update` in two processes. The command checks its arguments, works out which
 * program and version the installation runs, and starts a hidden copy of itself with the internal
 * child command. That child prepares the plan, starts the updater and writes a JSON result file.
 * The command waits for the child to end, then polls the updater's status record in the plan's
 * directory and prints each phase. It stops when the updater process is gone or the timeout
 * passes, and the last state read becomes the exit status. A process counts as the updater only
 * while both its pid and its start stamp match, so a reused pid is not mistaken for it.
 */
#include "tools/kivo/update_command.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/helper_start.h"
#include "core/update_install/prepare.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/spawn.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace upd = kivo::update_install;

// Interval between status polls, 50 ms; at this rate a short phase can be overwritten between two
// reads, which is why gaps are filled from the table below.
constexpr double kPollSeconds = 0.05;

// The progress records an update writes, in the order it writes them, with their messages. A
// short phase can be replaced before a poll sees it; a later record proves it happened.
constexpr std::pair<const char*, const char*> kProgress[] = {
    {"ready", ""},
    {"probe", "正在核验新版程序"},
    {"preserve", "正在保留本机设置与运行记录"},
    {"replace_old", "正在保存原版并替换程序"},
    {"replace_new", "正在安装已核验的新程序"},
    {"startup", "正在等待新版界面打开"},
    {"installed", ""},
};

// Gives the position of a state in kProgress, or -1 for any state the table does not list.
// follow() still prints such a record but does not move its progress mark.
int progress_index(const std::string& state) {
  for (int i = 0; i < static_cast<int>(std::size(kProgress)); ++i)
    if (state == kProgress[i].first) return i;
  return -1;
}
// After 5 s without a printed line, follow() writes a waiting note to stderr so a long phase does
// not look hung.
constexpr double kProgressSeconds = 5;
// The default timeout is 1800 s (30 minutes). The same value bounds both the wait for the
// preparing child and the following of the updater.
constexpr double kDefaultTimeout = 1800;

int update_usage(const std::string& message) { return usage("update", message, kUpdateUsage); }

// Options collected by update_command. Empty strings mean "resolve from the installation" before
// the child is started.
struct Arguments {
  bool json = false;
  double timeout = kDefaultTimeout;
  std::string executable;       // file name in the installation; "" picks one
  std::string current_version;  // "" reads the install marker
  // Expected in order: INSTALLATION, ARCHIVE, DESCRIPTOR; any other count is a usage error.
  std::vector<std::string> positional;
};

// The running program the update is prepared for: the fixed entry name when present, otherwise
// the one versioned program at the top of the installation.
std::string pick_executable(const fs::path& installation) {
  // The fixed entry name is checked without following links, so a link with that name does not
  // count and the versioned-program scan decides instead.
  if (pf::status_nofollow(installation / pf::path_from_text("栗栗助手.exe")).is_regular) return "栗栗助手.exe";
  std::vector<std::string> found;
  for (const auto& name : pf::list_directory(installation))
    if (upd::is_app_exe(name)) found.push_back(name);
  // With none or with two versioned programs at the top level, the choice is ambiguous and the
  // caller must name one.
  if (found.size() != 1)
    throw ValidationError("cannot tell which program of the installation runs; give --executable NAME");
  return found.front();
}

// The running version of a managed installation, from its install marker.
std::string marker_version(const fs::path& installation) {
  const fs::path marker = installation / pf::path_from_text(std::string(upd::INSTALL_MARKER_NAME));
  if (!pf::status_nofollow(marker).is_regular)
    throw ValidationError("the installation has no install marker; give --current-version VERSION");
  // Reads at most 65536 bytes of the marker; a marker that is not a JSON object is treated as
  // naming no version.
  Json content = parse_json(upd::read_bytes(upd::plain_path(marker), 65536));
  auto it = content.is_object() ? content.find("version") : content.end();
  if (it == content.end() || !it->is_string())
    throw ValidationError("the install marker names no version; give --current-version VERSION");
  return it->get<std::string>();
}

// Returns the record only when it is a regular file holding a JSON object, read up to 1 MiB. A
// missing, non-object or half-written file gives nullopt, and the caller simply tries again on the
// next poll.
std::optional<Json> read_record(const fs::path& path) {
  try {
    if (!pf::status_nofollow(path).is_regular) return std::nullopt;
    Json record = parse_json(upd::read_bytes(path, 1 << 20));
    if (record.is_object()) return record;
  } catch (const Error&) {
    // Written atomically, so an unreadable record is one being replaced right now.
  }
  return std::nullopt;
}

// A pid whose current start stamp differs from the recorded one, or cannot be read, counts as
// ended. This keeps a reused pid from being followed as the updater.
bool alive(std::uint32_t pid, std::uint64_t stamp) {
  auto now = pf::process_stamp(pid);
  return now && *now == stamp;
}

// Yields "" for a record without a string "state". The caller treats that "" as an unknown
// outcome.
std::string state_of(const Json& record) {
  auto it = record.find("state");
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

// Formats "state: message", or just the state when the record carries no string message.
std::string describe_record(const Json& record) {
  std::string line = state_of(record);
  auto it = record.find("message");
  if (it != record.end() && it->is_string()) return line + ": " + it->get<std::string>();
  return line;
}

// Follows the status record of `work` until the updater has ended; returns the last record.
std::optional<Json> follow(const fs::path& work, std::uint32_t pid, std::uint64_t stamp, const Arguments& args) {
  const fs::path status_path = upd::work_file(work, upd::STATUS_NAME);
  std::optional<Json> last;
  int reached = -1;  // index in kProgress of the last progress record printed
  const double start = monotonic_seconds();
  double last_line = start;
  for (;;) {
    // Liveness is sampled before the record is read. On the pass that finds the updater gone, the
    // record it wrote just before exiting is still read and printed.
    const bool running = alive(pid, stamp);
    // Only a record that differs from the last one is printed; the same file seen on many polls
    // produces one line.
    if (auto record = read_record(status_path); record && record != last) {
      last = record;
      const int index = progress_index(state_of(*record));
      // Text mode fills in phases that were skipped. Example: reached is 1 (probe) and the record
      // now says replace_new (4), so the table lines for preserve (2) and replace_old (3) are
      // printed first. JSON mode prints only the exact records.
      if (!args.json && index > reached + 1)
        for (int i = reached + 1; i < index; ++i)
          print(std::string("phase ") + kProgress[i].first + ": " + kProgress[i].second + "\n");
      // A state outside the table (-1) leaves reached unchanged, so a later table state still
      // fills in from the last known phase.
      if (index >= 0) reached = index;
      print(args.json ? dump_line(*record) + "\n" : "phase " + describe_record(*record) + "\n");
      last_line = monotonic_seconds();
    }
    if (!running) return last;
    const double now = monotonic_seconds();
    // On timeout the command stops following and returns what it has, without stopping the
    // updater.
    if (now - start > args.timeout) {
      std::fprintf(stderr, "kivo update: the updater (pid %u) is still running after %.0f s; stopped following it\n",
                   pid, args.timeout);
      return last;
    }
    if (now - last_line >= kProgressSeconds) {
      std::fprintf(stderr, "kivo update: waiting for the updater (%s, %.0f s)\n",
                   last ? state_of(*last).c_str() : "starting", now - start);
      last_line = now;
    }
    sleep_seconds(kPollSeconds);
  }
}

}  // namespace

const char* const kUpdateUsage =
    "usage: kivo update [--json] [--executable NAME] [--current-version VERSION] [--timeout SECONDS]\n"
    "                   INSTALLATION ARCHIVE DESCRIPTOR\n"
    "\n"
    "Applies the release ARCHIVE, whose release descriptor is the JSON file DESCRIPTOR, to the\n"
    "installation directory INSTALLATION: a child process prepares the update as the installed\n"
    "program would and starts the updater; this command prints every phase of the updater and the\n"
    "outcome. The running version is read from the install marker of a managed installation;\n"
    "give --current-version for a portable one. --executable names the installation's program\n"
    "(default 栗栗助手.exe, or its one versioned program). --json prints the exact records, one per\n"
    "line. Waits at most --timeout seconds (default 1800) for the updater.\n"
    "\n"
    "Exit status: 0 when the update was installed, 1 for any other outcome or a refused\n"
    "preparation, 2 on a usage error.\n";

// Parses the options in any order; the first --help or -h ends the command with status 0, even if
// invalid arguments follow it.
int update_command(const std::vector<std::string>& raw) {
  Arguments args;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    // Consumes the next argument as the option's value by advancing i, so the value is never taken
    // as a positional; returns nullopt when the option is last.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= raw.size()) return std::nullopt;
      return raw[++i];
    };
    if (a == "--help" || a == "-h") {
      print(kUpdateUsage);
      return 0;
    } else if (a == "--json") {
      args.json = true;
    } else if (a == "--executable" || a == "--current-version" || a == "--timeout") {
      auto v = value();
      if (!v) return update_usage(a + " needs a value");
      if (a == "--executable") args.executable = *v;
      if (a == "--current-version") args.current_version = *v;
      if (a == "--timeout") {
        try {
          args.timeout = std::stod(*v);
        } catch (const std::exception&) {
          return update_usage("--timeout takes a number of seconds");
        }
        // The negated comparison also rejects NaN, which std::stod accepts from "nan".
        if (!(args.timeout > 0)) return update_usage("--timeout takes a positive number of seconds");
      }
    } else if (a.size() > 1 && a[0] == '-' && a[1] == '-') {
      return update_usage("unknown option " + a);
    } else {
      args.positional.push_back(a);
    }
  }
  if (args.positional.size() != 3) return update_usage("update takes INSTALLATION ARCHIVE DESCRIPTOR");

  const fs::path installation = upd::plain_path(pf::path_from_text(args.positional[0]));
  if (!pf::status_nofollow(installation).is_directory)
    throw ValidationError("the installation directory does not exist: " + pf::path_text(installation));
  // Resolved here, before any child exists, so a missing marker or an ambiguous program is
  // reported without starting anything.
  if (args.executable.empty()) args.executable = pick_executable(installation);
  if (args.current_version.empty()) args.current_version = marker_version(installation);

  // The child writes its result here: a file rather than a pipe, because a process that opens the
  // first window of a Windows session can hand inherited pipes to a desktop process that
  // outlives it.
  const fs::path result = pf::temp_directory() / pf::path_from_text("kivo-update-" + uuid4_hex() + ".json");
  pf::SpawnOptions child;
  child.program = pf::current_executable();
  // The order must match update_child_command: result, installation, archive, descriptor,
  // executable, version. Archive and descriptor are made absolute, so the child does not depend on
  // how a relative path would resolve in its working directory.
  child.arguments = {kUpdateChildCommand,
                     pf::path_text(result),
                     pf::path_text(installation),
                     pf::path_text(pf::absolute_path(pf::path_from_text(args.positional[1]))),
                     pf::path_text(pf::absolute_path(pf::path_from_text(args.positional[2]))),
                     args.executable,
                     args.current_version};
  // The child gets no stdin or stdout handle at all, so no pipe to this command is inherited.
  child.stdin_mode = pf::Stdio::kNull;
  child.stdout_mode = pf::Stdio::kNull;
  child.hidden_window = true;
  if (!args.json) print("preparing the update of " + pf::path_text(installation) + "\n");
  pf::Child preparing = pf::spawn(child);
  // Waited for (and so reaped) before following: the updater waits for this child to be gone.
  auto code = preparing.wait(args.timeout);
  // On timeout the child is killed and reaped before throwing, so it is not left running with a
  // half-prepared plan.
  if (!code) {
    preparing.kill();
    preparing.wait();
    throw RuntimeError("the preparation did not end within " + std::to_string(static_cast<int>(args.timeout)) + " s");
  }
  // The result is read before the temp file is deleted; a deletion error is ignored because it
  // does not change the outcome.
  std::optional<Json> prepared = read_record(result);
  try {
    if (pf::status_nofollow(result).exists) pf::remove_file(result);
  } catch (const Error&) {
  }
  // A child that ended without writing a result, for example after a wrong argument count or a
  // crash, is reported with its exit code.
  if (!prepared) throw RuntimeError("the preparing process ended with code " + std::to_string(*code) + " and no result");
  // A refused preparation exits 1; in JSON mode the error record is also printed to stdout before
  // the message goes to stderr.
  if (prepared->contains("error")) {
    const Json& error = (*prepared)["error"];
    if (args.json) print(dump_line(*prepared) + "\n");
    std::fprintf(stderr, "kivo update: %s: %s\n", error.value("kind", "").c_str(), error.value("message", "").c_str());
    return 1;
  }
  if (args.json)
    print(dump_line(*prepared) + "\n");
  else
    print("prepared " + member_string(*prepared, "plan") + "\nupdater started (pid " +
        std::to_string(member_uint(*prepared, "updater_pid")) + ")\n");

  // The updater's status record sits in the plan's directory, which follow() uses as the work
  // directory.
  const fs::path plan = pf::path_from_text(member_string(*prepared, "plan"));
  auto last = follow(plan.parent_path(), static_cast<std::uint32_t>(member_uint(*prepared, "updater_pid")),
                     member_uint(*prepared, "updater_stamp"), args);
  const std::string outcome = last ? state_of(*last) : "";
  if (args.json) {
    // With no status record ever read, JSON mode reports a null outcome instead of an empty
    // string.
    print(dump_line(Json{{"outcome", outcome.empty() ? Json(nullptr) : Json(outcome)}}) + "\n");
  } else if (outcome.empty()) {
    print("outcome: unknown (the updater wrote no status record; see " + pf::path_text(plan.parent_path()) + ")\n");
  } else {
    print("outcome: " + outcome + "\n");
  }
  // Only the final state "installed" yields 0; every other or unknown state yields 1.
  return outcome == "installed" ? 0 : 1;
}

// Returns 2 without writing a result when the argument count is wrong; the parent then reports
// that no result was written.
int update_child_command(const std::vector<std::string>& args) {
  if (args.size() != 6) return 2;
  const fs::path result = pf::path_from_text(args[0]);
  Json record;
  int code = 0;
  try {
    const fs::path installation = pf::path_from_text(args[1]);
    // The descriptor is read up to 1 MiB. Any failure here, in preparation or in starting the
    // helper is caught below.
    const Json release = parse_json(upd::read_bytes(pf::path_from_text(args[3]), 1 << 20));
    const fs::path plan = upd::prepare_update(pf::path_from_text(args[2]), release, installation,
                                             installation / pf::path_from_text(args[4]), args[5]);
    pf::Child updater = upd::start_helper(plan);
    record["plan"] = pf::path_text(plan);
    record["updater_pid"] = updater.pid();
    // Stores 0 when the updater's start stamp cannot be read.
    record["updater_stamp"] = pf::process_stamp(updater.pid()).value_or(0);
  } catch (const std::exception& error) {
    // Any std::exception becomes an error record with its kind and message, and the child exits 1.
    record = Json{{"error", {{"kind", error_kind(error)}, {"message", error.what()}}}};
    code = 1;
  }
  // Written on both the success and the failure path, so the parent finds either a plan or an
  // error.
  upd::write_json(result, record);
  return code;
}

}  // namespace kivo::tools
