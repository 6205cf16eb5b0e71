#include "tests/e2e/kill_round.h"

#include <thread>

#include "common/clock.h"
#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/update_processes/locks.h"
#include "core/update_processes/processes.h"
#include "core/update_recovery/discovery.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/recovery.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "platform/ui.h"
#include "tests/e2e/update_fixture.h"

namespace kivo::e2e {

namespace pf = kivo::platform;
namespace ur = kivo::update_recovery;
using kivo::testing::read_file;

namespace {

constexpr double kUpdateLimit = 120;

// The journal's record as it stands on the disk, or null while there is none.
Json journal_record(const UpdateFixture& f) {
  try {
    return member_object(parse_json(read_file(f.work / "recovery.json")), "record");
  } catch (...) {
    return nullptr;
  }
}

using pf::present;

struct Recovery {
  int code = -1;
  std::string dialog;
};

// The real updater's recovery route, as the installer starts it.
Recovery recover(const UpdateFixture& f, int attempt) {
  const fs::path log = f.sandbox / ("recover-" + std::to_string(attempt) + ".log");
  pf::SpawnOptions options;
  options.program = updater();
  options.arguments = {"--recover", pf::path_text(f.plan_path), f.digest};
  // Dialogs go to the log file on Windows and to standard error elsewhere.
  options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(log);
  pf::RunResult run = pf::run_capture(options, kUpdateLimit);
  Recovery out{run.timed_out ? -1 : run.exit_code, run.err};
  try {
    out.dialog = read_file(log);
  } catch (...) {
  }
  return out;
}

std::string dialog_for(const std::string& message, bool information) {
  return pf::dialog_text("栗栗助手 · 安装修复", message,
                         information ? pf::DialogIcon::kInformation : pf::DialogIcon::kWarning);
}

// The demo application's processes that still run from this round's folders (the installation and
// the work directory with its staged program).
std::vector<std::string> programs_left(const UpdateFixture& f) {
  std::vector<std::string> left;
  try {
    for (const update_processes::ProcessRow& row : update_processes::installation_processes(std::nullopt))
      if (update_install::path_within(row.exe, f.apps)) left.push_back(pf::path_text(row.exe));
  } catch (const OsError& error) {
    left.push_back(std::string("(the process list failed: ") + error.what() + ")");
  }
  return left;
}

}  // namespace

RoundResult kill_and_recover(const KillPoint& point, double new_program_seconds) {
  RoundResult result;
  auto fault = [&](const std::string& text) { result.faults.push_back(text); };

  UpdateFixture f(Json{{"version", "2.0.0"}, {"exit_after", 20}},
                  Json{{"version", "2.1.0"}, {"exit_after", new_program_seconds}});
  f.prepare();
  const std::string new_tree = f.expected_new_fingerprint();

  const double started = monotonic_seconds();
  pf::Child updater_process = f.start_updater();
  std::optional<int> ended;
  if (point.state) {
    while (!(ended = updater_process.wait(0)) && monotonic_seconds() - started < kUpdateLimit) {
      const Json record = journal_record(f);
      if (record.is_object() && record.value("state", "") == *point.state &&
          (!point.pending || !record.value("pending", Json()).is_null()))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } else {
    ended = updater_process.wait(point.delay);
  }
  result.update_seconds = monotonic_seconds() - started;
  if (!ended) {
    updater_process.kill();
    updater_process.wait();
    result.killed = true;
  }

  // Recovery, as an installer retries it: it refuses while the new program still runs from the
  // installation ("blocked"), and fails at once while the install lock file is still held, which
  // a child of the killed updater does until it has finished starting (the lock's descriptor is
  // closed only when the child's program replaces the updater's image).
  Recovery first;
  int attempt = 0;
  const double recover_started = monotonic_seconds();
  for (;;) {
    first = recover(f, ++attempt);
    const bool blocked = first.code == 1 && first.dialog == dialog_for(std::string(ur::kBlockedMessage), false);
    const bool locked = first.code == 3 && first.dialog.find("install lock") != std::string::npos;
    if (!(blocked || locked) || monotonic_seconds() - recover_started > 60) break;
    result.refused_blocked += blocked;
    result.refused_locked += locked;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  const Json journal = journal_record(f);
  const std::string journal_state = journal.is_object() ? journal.value("state", "") : "";
  const auto installed = ur::tree_hash(f.installation);
  result.outcome = installed == f.initial_fingerprint ? "old" : installed == new_tree ? "new" : "other";

  if (first.code != 0) fault("recovery exited " + std::to_string(first.code) + ": " + first.dialog);
  static const std::vector<std::string> kEndings = {
      std::string(ur::kCancelledMessage), std::string(ur::kAlreadyFinishedMessage),
      std::string(ur::kCommittedMessage), std::string(ur::kRestoredMessage)};
  bool known = false;
  for (const std::string& message : kEndings) known = known || first.dialog == dialog_for(message, true);
  if (!known) fault("unexpected recovery dialog: " + first.dialog);
  for (const std::string& message : kEndings)
    if (first.dialog == dialog_for(message, true)) result.recovered_state = message;

  if (journal.is_object() && !ur::is_final(journal_state)) fault("journal left in state " + journal_state);
  if ((result.outcome == "new") != (journal_state == "installed"))
    fault("outcome " + result.outcome + " with journal state '" + journal_state + "'");
  if (journal_state == "installed") {
    // Installed only when the very process that was started acknowledged over verified files.
    const Json ack = parse_json(read_file(f.work / "started.json"));
    const Json child = journal.value("child", Json());
    const Json pid = child.is_object() ? child.value("pid", Json()) : Json();
    const bool matches = pid.is_number() && ack == Json{{"version", "2.1.0"}, {"pid", pid}, {"ready", true}};
    bool acknowledged = false;
    for (const Json& e : f.events(true))
      acknowledged = acknowledged || (e.value("event", "") == "ack" && pid.is_number() && e.value("pid", Json()) == pid);
    if (!matches || !acknowledged) fault("installed without the started program's acknowledgement");
  }

  try {
    update_processes::InstallLock lock(f.installation);
    update_processes::UpdateGuard guard(f.installation);
  } catch (const std::exception& error) {
    fault(std::string("a lock cannot be taken again: ") + error.what());
  }
  try {
    ur::require_no_pending(f.installation);
  } catch (const std::exception& error) {
    fault(std::string("still pending: ") + error.what());
  }

  // A second recovery moves nothing; for a journalled transaction it says so. Children of the
  // killed updater may still write their own answers (probe.json, started.json) meanwhile, so the
  // trees and the transaction's records are compared, not every file of the work directory.
  auto snapshot = [&] {
    std::string text;
    for (const fs::path& tree : {f.installation, f.work / "new", f.work / "previous"})
      text += ur::tree_hash(tree).value_or("-");
    for (const char* record : {"recovery.json", "status.json"})
      text += present(f.work / record) ? read_file(f.work / record) : "-";
    return text;
  };
  const std::string before = snapshot();
  Recovery second = recover(f, ++attempt);
  if (second.code != 0) fault("second recovery exited " + std::to_string(second.code));
  if (journal.is_object() && second.dialog != dialog_for(std::string(ur::kAlreadyFinishedMessage), true))
    fault("second recovery said: " + second.dialog);
  if (snapshot() != before) fault("the second recovery changed files");
  if (!present(f.installation / kivo::testing::u8path("栗栗助手.exe"))) fault("no program left in the installation");

  // Nothing the killed updater started may stay behind for good: its probe run ends with it, and a
  // started program ends by itself. (A starter killed while the system was still creating a child
  // once left that child suspended for ever, holding the installation "in use".)
  const double settle_started = monotonic_seconds();
  std::vector<std::string> left;
  while (!(left = programs_left(f)).empty() && monotonic_seconds() - settle_started < 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const std::string& exe : left) fault("still running after the round: " + exe);

  return result;
}

}  // namespace kivo::e2e
