/*
 * Drives a setup from the installer's side. assess_target classifies the chosen folder as a new
 * install, repair, upgrade, recovery or refusal, with a message for the user. install_and_wait
 * makes sure no copy of the application runs and then spawns a preparing child, which runs
 * preparing_child_main. That child prepares the plan, starts the updater and prints the plan path
 * and the updater's pid and stamp on one stdout line. The parent waits for the child and then for
 * the updater, and reads the status record from the plan's work directory. The slot helpers turn
 * the shortcut inventory and the user's slot list into the selection handed to the child.
 * recover_unfinished runs the updater with --recover for each transaction that can be recovered.
 */
#include "core/setup_install/installer.h"

#include <cstdio>
#include <sstream>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "core/setup_install/prepare_setup.h"
#include "core/update_install/helper_start.h"
#include "core/update_recovery/discovery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/processes.h"

namespace kivo::setup_install {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
namespace store = kivo::installation_store;

namespace {

// Upper bounds far above what the preparation and the updater take by their own limits.
constexpr double kPrepareSeconds = 1800;
constexpr double kUpdaterSeconds = 3600;
// One mebibyte bounds every record read here: the descriptor, the status record and the helper's
// error record.
constexpr std::uint64_t kRecordBytes = 1 << 20;

// The updater's flag for a run without its window and dialogs.
constexpr const char* kUpdaterQuiet = "--quiet";

// Only these two names are shortcut slots; parse_slot_list rejects any other name.
bool is_slot(const std::string& name) { return name == "Desktop" || name == "Programs"; }

}  // namespace

std::string new_install_message(const std::string& version, bool empty_folder) {
  // `empty_folder` picks the message for an existing empty folder over the one for a folder that
  // will be created.
  return empty_folder ? "将把 " + version + " 版安装到这个空文件夹。" : "将新建这个文件夹并安装 " + version + " 版。";
}

std::string repair_message(const std::string& version) {
  return "这里已安装同一版本 " + version + "，将修复安装；设置和记录保留。";
}

std::string upgrade_message(const std::string& installed, const std::string& version) {
  return "这里已安装 " + installed + " 版，将升级到 " + version + " 版；设置和记录保留。";
}

TargetAssessment assess_target(const std::string& text, const std::string& release_version) {
  TargetAssessment result;
  try {
    const fs::path target = store::validate_target(text);
    result.directory = target;
    // Work directories live beside the target: without its parent there can be none.
    if (pf::status_nofollow(target.parent_path()).exists)
      for (Json& row : update_recovery::discover_transactions(target))
        if (!update_recovery::row_finished(row)) result.unfinished.push_back(std::move(row));
    result.state = store::directory_state(target);
    if (!result.unfinished.empty()) {
      // An unreadable record cannot be recovered by the updater: it needs a person, not a button.
      const Json& first = result.unfinished.front();
      // Recovery is offered only if at least one unfinished row has a plan digest (see
      // recoverable). The message comes from the first unfinished row either way.
      result.action = recoverable(result.unfinished).empty() ? SetupAction::kRefused : SetupAction::kRecover;
      result.message = first["message"].get<std::string>();
      return result;
    }
    if (result.state == store::STATE_FOREIGN) {
      // A foreign folder gets only a message; the action stays as the result was constructed.
      result.message = std::string(kForeignDirectory);
      return result;
    }
    // Any state other than managed or foreign counts as a new install, and only STATE_EMPTY gets
    // the empty-folder wording.
    if (result.state != store::STATE_MANAGED) {
      result.action = SetupAction::kNewInstall;
      result.message = new_install_message(release_version, result.state == store::STATE_EMPTY);
      return result;
    }
    Json marker = store::read_install_marker(target);
    Json installed = marker.is_object() && marker.contains("version") ? marker["version"] : Json(nullptr);
    const auto have = detail::version_tuple(installed);
    const auto want = detail::version_tuple(Json(release_version));
    result.installed_version = installed.get<std::string>();
    // The version tuples are compared in order: if they were (1,2,0) installed against (1,3,0)
    // released, this is an upgrade. An equal pair is a repair, and a newer installed version
    // leaves the action unset.
    if (have > want) {
      result.message = std::string(kNewerInstalled);
    } else if (have == want) {
      result.action = SetupAction::kRepair;
      result.message = repair_message(release_version);
    } else {
      result.action = SetupAction::kUpgrade;
      result.message = upgrade_message(*result.installed_version, release_version);
    }
  } catch (const Error& error) {
    // Validation refusals, and a folder that cannot be read, are shown as what they say.
    result.action = SetupAction::kRefused;
    result.message = error.what();
  }
  return result;
}

std::vector<SlotView> slot_views(const Json& inventory, const fs::path& directory) {
  std::vector<SlotView> views;
  for (const Json& row : inventory) {
    SlotView view;
    view.slot = member_string(row, "slot");
    view.link = member_string(row, "link");
    view.target = member_string(row, "target");
    if (row.contains("warning") && row["warning"].is_string()) view.warning = row["warning"].get<std::string>();
    // A row that carries a warning is kept whatever its target.
    if (!view.warning.empty()) {
      view.holder = SlotHolder::kKept;
    } else if (view.target.empty()) {
      // A link without a file-system target names nothing a selection could name: it stays.
      view.holder = pf::status_nofollow(pf::path_from_text(view.link)).exists ? SlotHolder::kKept : SlotHolder::kNone;
    } else {
      const fs::path target = pf::path_from_text(view.target);
      // A link counts as this installation's only when its target is the application executable
      // inside `directory` itself.
      const bool ours = upd::same_path(target.parent_path(), directory) &&
                        upd::is_app_exe(pf::path_text(target.filename()));
      view.holder = ours ? SlotHolder::kThis : SlotHolder::kOther;
    }
    views.push_back(std::move(view));
  }
  return views;
}

std::optional<std::vector<std::string>> parse_slot_list(const std::string& text) {
  std::vector<std::string> slots;
  std::stringstream list(text);
  // "Desktop,Programs" gives both slots and "Desktop," gives only Desktop, because getline yields
  // no empty last field. ",Desktop" fails on its empty first field, and an empty text fails as an
  // empty list.
  for (std::string slot; std::getline(list, slot, ',');) {
    if (!is_slot(slot)) return std::nullopt;
    for (const auto& s : slots)
      if (s == slot) return std::nullopt;
    slots.push_back(slot);
  }
  if (slots.empty()) return std::nullopt;
  return slots;
}

Json take_over_selection(const std::vector<SlotView>& views, const std::vector<std::string>& slots) {
  Json selection = Json::object();
  for (const SlotView& view : views) {
    bool wanted = false;
    for (const auto& slot : slots) wanted = wanted || slot == view.slot;
    // The selection maps each wanted slot to the link's current target, and only for views that
    // offer a take-over.
    if (wanted && view.offers_take_over()) selection[view.slot] = view.target;
  }
  return selection;
}

// Tests replace the process list (tasklist, which Wine only imitates, or the machine's whole
// process list, which other tests share) by a program of their own: a JSON array of the program
// and its arguments.
#ifndef KIVO_NO_TEST_HOOKS
namespace {
constexpr const char* kTestListerVariable = "KIVO_TEST_PROCESS_LISTER";
}  // namespace
#endif

AssistantCheckOptions installer_assistant_check() {
  AssistantCheckOptions options;
#ifndef KIVO_NO_TEST_HOOKS
  if (auto lister = pf::get_environment(kTestListerVariable); lister && !lister->empty()) {
    // The variable holds a JSON array such as ["/opt/lister","--csv"]: its first element is the
    // program and the rest are its arguments.
    Json command = parse_json(*lister);
    pf::SpawnOptions spawn;
    spawn.program = pf::path_from_text(command.at(0).get<std::string>());
    for (std::size_t i = 1; i < command.size(); ++i) spawn.arguments.push_back(command[i].get<std::string>());
    options.lister = spawn;
  }
#endif
  return options;
}

StartedUpdater prepare_and_start(const InstallRequest& request) {
  Json release = parse_json(upd::read_bytes(request.descriptor, kRecordBytes));
  SetupOptions options;
  options.shortcut_targets = request.selection;
  const fs::path plan = prepare_setup(request.archive, release, request.directory, std::nullopt, options);
  upd::StartHelperOptions start;
  if (request.quiet_updater)
    start.spawn = [](const pf::SpawnOptions& spawn) {
      pf::SpawnOptions quiet = spawn;
      quiet.arguments.insert(quiet.arguments.begin(), kUpdaterQuiet);
      return pf::spawn(quiet);
    };
  pf::Child updater = upd::start_helper(plan, start);
  // The process stamp lets a later waiter tell this updater apart from another process that reuses
  // its pid.
  return StartedUpdater{plan, updater.pid(), upd::process_stamp(updater.pid())};
}

int preparing_child_main(const std::vector<std::string>& args) {
  // The child takes exactly four arguments, or five when the fifth is "quiet".
  if (args.size() != 4 && !(args.size() == 5 && args[4] == "quiet")) {
    std::fprintf(stderr, "expected ARCHIVE DESCRIPTOR DIRECTORY SELECTION\n");
    return 2;
  }
  try {
    InstallRequest request{pf::path_from_text(args[0]), pf::path_from_text(args[1]), pf::path_from_text(args[2]),
                           parse_json(args[3]), args.size() == 5};
    StartedUpdater started = prepare_and_start(request);
    // The parent parses this single line as the child's whole report.
    const std::string line = dump_line(Json{{"plan", pf::path_text(started.plan)},
                                            {"updater_pid", started.pid},
                                            {"updater_stamp", started.stamp ? Json(*started.stamp) : Json(nullptr)}}) +
                             "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const ValidationError& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 2;
  }
}

bool wait_for_process(std::uint32_t pid, std::uint64_t stamp, double limit_seconds, double every_seconds,
                      const std::function<void(double)>& progress) {
  auto handle = pf::ProcessHandle::open(pid, pf::ProcessHandle::Access::kQuery);
  // A process that cannot be opened, or whose creation stamp differs or cannot be read, is taken
  // as already ended: the pid is gone or reused.
  if (!handle) return true;
  try {
    if (handle->creation_stamp() != stamp) return true;
  } catch (const OsError&) {
    return true;
  }
  // The status record is not read while the updater runs: on Windows an open reader makes the
  // updater's replacing write of that record fail, which would fail the installation.
  const double start = monotonic_seconds();
  // The loop polls every `every_seconds` and returns false only once the wait passes
  // `limit_seconds`, with the process still running.
  while (!handle->wait(every_seconds)) {
    const double waited = monotonic_seconds() - start;
    if (waited > limit_seconds) return false;
    if (progress) progress(waited);
  }
  return true;
}

Json install_and_wait(const InstallRequest& request, const InstallOptions& options) {
  // Every copy shares the user's data and the emulator connection: none may run during a setup.
  ensure_no_assistant(options.assistant);

  std::vector<std::string> args{pf::path_text(request.archive), pf::path_text(request.descriptor),
                                pf::path_text(request.directory), dump_line(request.selection)};
  if (request.quiet_updater) args.push_back("quiet");
  // preparing_child turns the argument list into the spawn options of the preparing child.
  pf::SpawnOptions child = options.preparing_child(args);
  child.stdin_mode = pf::Stdio::kNull;
  child.stdout_mode = pf::Stdio::kPipe;
  child.stderr_mode = pf::Stdio::kPipe;
  child.hidden_window = true;
  pf::Child preparing = pf::spawn(child);
  // The child is followed by its process, and its report is what the pipes hold once it has
  // ended: the pipes close only when every process that inherited them has ended too, which a
  // process started on the child's behalf can put off for as long as it lives.
  const double start = monotonic_seconds();
  double next = start + options.progress_every_seconds;
  std::optional<int> code;
  std::string out, err;
  // On each round the callback reports progress once the next mark is due, with marks at 2, 4, 6
  // seconds and so on for an interval of 2. It then polls for the child's exit, and a seen exit
  // code lets collection stop.
  const bool read = preparing.collect_output(out, err, kPrepareSeconds, [&] {
    if (options.progress && monotonic_seconds() >= next) {
      options.progress(InstallPhase::kPreparing, monotonic_seconds() - start);
      next += options.progress_every_seconds;
    }
    return (code = preparing.wait(0)).has_value();
  });
  // If collection ended without an exit code, the child gets up to 30 more seconds, but only when
  // the output was read completely.
  if (!code) code = preparing.wait(read ? 30 : 0);
  if (!code) {
    preparing.kill();
    throw RuntimeError("the preparation did not finish; nothing was installed");
  }
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  if (*code == 1) throw ValidationError(err);
  if (*code != 0) throw RuntimeError(err.empty() ? "the preparation failed" : err);

  const Json started = parse_json(out);
  // The work directory is the plan file's folder, where the updater writes its records.
  const fs::path work = pf::path_from_text(member_string(started, "plan")).parent_path();
  // Without a stamp from the child there is no waiting, and the status record is read at once.
  if (!started["updater_stamp"].is_null())
    wait_for_process(static_cast<std::uint32_t>(member_uint(started, "updater_pid")),
                     member_uint(started, "updater_stamp"), kUpdaterSeconds, options.progress_every_seconds,
                     [&](double waited) {
                       if (options.progress) options.progress(InstallPhase::kInstalling, waited);
                     });
  try {
    // Any failure to read or parse the status record falls through to the fallback status built
    // below.
    return parse_json(upd::read_bytes(upd::work_file(work, upd::STATUS_NAME), kRecordBytes));
  } catch (const std::exception&) {
  }
  // The fallback reports a failure; the helper's error record, when it is readable and has a
  // message, replaces the generic message.
  Json status{{"state", "failed"}, {"message", "the updater wrote no status record"}};
  try {
    Json error = parse_json(upd::read_bytes(upd::work_file(work, upd::HELPER_ERROR_NAME), kRecordBytes));
    if (error.contains("message")) status["message"] = error["message"];
  } catch (const std::exception&) {
  }
  return status;
}

std::vector<Json> recoverable(const std::vector<Json>& rows) {
  std::vector<Json> result;
  for (const Json& row : rows)
    if (!update_recovery::row_finished(row) && row["plan_sha256"].is_string()) result.push_back(row);
  return result;
}

bool all_finished(const std::vector<Json>& rows) {
  for (const Json& row : rows)
    if (!update_recovery::row_finished(row)) return false;
  return true;
}

std::vector<Json> recover_unfinished(const fs::path& directory, const std::function<void(InstallPhase, double)>& progress,
                                     bool quiet_updater) {
  for (const Json& row : recoverable(update_recovery::discover_transactions(directory))) {
    const fs::path plan = pf::path_from_text(member_string(row, "plan_path"));
    pf::SpawnOptions updater;
    // The updater is run from the plan's own work directory.
    updater.program = upd::work_file(plan.parent_path(), upd::UPDATER_NAME);
    updater.arguments = {"--recover", pf::path_text(plan), member_string(row, "plan_sha256")};
    if (quiet_updater) updater.arguments.insert(updater.arguments.begin(), kUpdaterQuiet);
    updater.working_directory = plan.parent_path();
    updater.stdin_mode = pf::Stdio::kNull;
    updater.stdout_mode = pf::Stdio::kNull;
    updater.stderr_mode = pf::Stdio::kNull;
    updater.hidden_window = true;
    pf::Child child = pf::spawn(updater);
    // The wait follows the stamp when one is known; child.wait(60) then collects the process in
    // any case.
    if (auto stamp = upd::process_stamp(child.pid()))
      wait_for_process(child.pid(), *stamp, kUpdaterSeconds, 3, [&](double waited) {
        if (progress) progress(InstallPhase::kRecovering, waited);
      });
    child.wait(60);
  }
  // The transactions are discovered again, so the caller sees what is still unfinished after every
  // run.
  return update_recovery::discover_transactions(directory);
}

}  // namespace kivo::setup_install
