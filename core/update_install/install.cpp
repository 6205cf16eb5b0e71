#include "core/update_install/install.h"

#include <memory>

#include "common/errors.h"
#include "core/update_install/launch.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "core/update_install/program_swap.h"
#include "core/update_install/release.h"
#include "core/update_locks/locking.h"
#include "core/update_processes/locks.h"
#include "core/update_processes/processes.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace pf = kivo::platform;
using update_recovery::MoveJournal;

namespace {

constexpr double kPollSeconds = 0.15;
constexpr const char* kCancelled = "更新已取消，原程序未改变";
constexpr const char* kOwnerStillRunning = "旧助手尚未退出，原程序未改变";
constexpr const char* kExitedEarly = "新版启动后退出";
constexpr const char* kConflict = "用户文件与更新文件冲突";
constexpr const char* kRecoveryRequired = "文件被占用，旧版保存在 previous 目录";
constexpr const char* kShortcutAdvice = "\n请从本次安装目录打开“栗栗助手.exe”，或重新运行安装器明确选择入口迁移。";

fs::path plan_path_member(const Json& plan, const char* key) { return pf::path_from_text(member_string(plan, key)); }

bool plan_flag(const Json& plan, const char* key) {
  auto it = plan.find(key);
  return it != plan.end() && it->is_boolean() && it->get<bool>();
}

struct StatusWriter {
  fs::path path;
  const std::function<void(const Json&)>& observer;
  void operator()(const Json& record) const {
    write_json(path, record);
    if (observer) observer(record);
  }
  void progress(std::string_view state) const {
    Json record = {{"state", state}};
    if (state != "ready") record["message"] = progress_message(state);
    (*this)(record);
  }
};

bool present(const fs::path& path) { return pf::status_nofollow(path).exists; }

// The acknowledgement must be exactly {version, pid, ready: true}, in any member order.
bool acknowledged(const fs::path& started, const std::string& version, std::uint32_t pid) {
  pf::FileStatus status = pf::status_nofollow(started);
  if (!status.is_regular) return false;
  Json ack = parse_json(read_bytes(started));
  if (!ack.is_object() || ack.size() != 3) return false;
  auto v = ack.find("version"), p = ack.find("pid"), r = ack.find("ready");
  return v != ack.end() && v->is_string() && *v == version && p != ack.end() && is_integer(*p) &&
         p->get<std::int64_t>() == static_cast<std::int64_t>(pid) && r != ack.end() && r->is_boolean() &&
         r->get<bool>();
}

LaunchedProgram default_launch(const fs::path& exe, const fs::path& work, const std::optional<std::string>& version) {
  auto child = std::make_shared<pf::Child>(start_program(exe, work, version.value_or("")));
  return {child->pid(), [child] { return child->wait(0.0).has_value(); }};
}

std::string label_of(const Json& row) {
  std::string name = row.contains("name") && row["name"].is_string() ? row["name"].get<std::string>() : "";
  if (!name.empty()) return name;
  return "进程 " + (row.contains("pid") ? dump_line(row["pid"]) : std::string("?"));
}

void copy_tree(const fs::path& source, const fs::path& destination) {
  pf::FileStatus status = pf::status_nofollow(source);
  if (status.is_directory) {
    pf::create_directory(destination);
    for (const std::string& name : pf::list_directory(source))
      copy_tree(source / pf::path_from_text(name), destination / pf::path_from_text(name));
  } else {
    pf::copy_file_keep_times(source, destination);
  }
}

// Forces every file and directory below `directory`, and the directory itself, to the disk.
void force_to_disk(const fs::path& directory) {
  for (const std::string& name : pf::list_directory(directory)) {
    const fs::path child = directory / pf::path_from_text(name);
    pf::FileStatus status = pf::status_nofollow(child);
    if (status.is_directory) force_to_disk(child);
    else if (status.is_regular) pf::sync_file(child);
  }
  pf::sync_directory(directory);
}

// Every entry below `directory` must pass the link check before anything is copied.
void check_tree(const fs::path& directory) {
  for (const std::string& name : pf::list_directory(directory)) {
    fs::path child = plain_path(directory / pf::path_from_text(name));
    if (pf::status_nofollow(child).is_directory) check_tree(child);
  }
}

}  // namespace

std::string_view progress_message(std::string_view state) {
  static const std::pair<std::string_view, std::string_view> kMessages[] = {
      {"probe", "正在核验新版程序"},
      {"preserve", "正在保留本机设置与运行记录"},
      {"replace_old", "正在保存原版并替换程序"},
      {"replace_new", "正在安装已核验的新程序"},
      {"startup", "正在等待新版界面打开"},
      {"rollback", "正在恢复原安装"},
      {"unconfirmed", "新版仍在运行；已保留旧版备份"},
      {"recovery_required", kRecoveryRequired},
  };
  for (const auto& [name, message] : kMessages)
    if (name == state) return message;
  return {};
}

Json failure_status(const std::exception& error, bool moved_out, std::string_view phase) {
  std::optional<std::uint32_t> code;
  if (auto* os = dynamic_cast<const OsError*>(&error)) code = os->winerror();
  std::string message = error.what();
  if (code == kErrorSharingViolation || code == kErrorLockViolation)
    message = "安装文件仍被其它程序占用，更新未完成。请关闭占用该目录的窗口或程序后重试；不要反复点击更新。";
  else if (code == kErrorAccessDenied)
    message = "更新未完成：文件仍被占用，或当前用户缺少替换权限。请关闭其它助手窗口后重试；仍失败可将官网完整版解压到新的文件夹使用。";
  return Json{{"state", moved_out ? "restored" : "failed"},
              {"phase", phase},
              {"winerror", code ? Json(*code) : Json(nullptr)},
              {"message", message},
              {"detail", error.what()}};
}

void preserve_local_files(const Json& plan) {
  const fs::path installation = plan_path_member(plan, "installation");
  const fs::path stage = plan_path_member(plan, "stage");
  const Json& files = member_object(plan, "files");
  for (const std::string& name : pf::list_directory(installation)) {
    fs::path entry = plain_path(installation / pf::path_from_text(name));
    bool release_entry = name == "_internal" || is_app_exe(name);
    for (auto doc : DOCUMENTS) release_entry = release_entry || name == doc;
    if (release_entry) continue;
    // A managed update brings its own receipt and uninstaller; otherwise they are the user's.
    if ((name == RECEIPT_NAME || name == UNINSTALLER_NAME) && files.contains(name)) continue;
    fs::path target = stage / pf::path_from_text(name);
    if (present(target)) throw ValidationError(kConflict);
    if (pf::status_nofollow(entry).is_directory) check_tree(entry);
    copy_tree(entry, target);
  }
}

std::string install(const fs::path& plan_path, const std::string& digest, const InstallOptions& options) {
  // Collaborators default to the real operations.
  auto probe = options.probe ? options.probe : [](const fs::path& exe, const fs::path& work, const std::string& v) {
    probe_program(exe, work, v);
  };
  auto launch = options.launch ? options.launch : default_launch;
  auto stamp = options.stamp ? options.stamp : process_stamp;
  auto rename = options.rename ? options.rename : [](const fs::path& s, const fs::path& d) { rename_released(s, d); };
  auto locking = options.locking_processes ? options.locking_processes
                                           : [](const fs::path& dir) { return update_locks::locking_processes(dir); };

  // 1. Nothing is written when the plan fails its first load.
  const Json plan = load_plan(plan_path, digest);
  const fs::path work = plan_path.parent_path();
  const fs::path installation = plan_path_member(plan, "installation");
  const fs::path stage = plan_path_member(plan, "stage");
  const fs::path backup = plan_path_member(plan, "backup");
  const std::string version = member_string(plan, "version");
  const std::string executable = member_string(plan, "executable");
  const bool setup = plan_flag(plan, "setup");
  const bool new_install = plan_flag(plan, "new_install");

  const StatusWriter status{work / "status.json", options.on_status};
  bool moved_out = false;
  std::optional<LaunchedProgram> child;
  // Declared in the order of taking, so that leaving by any path gives the update mutex back
  // before the install lock file.
  std::optional<update_processes::InstallLock> install_lock;
  std::optional<update_processes::UpdateGuard> guard;
  std::optional<ProgramSwap> swap;
  std::unique_ptr<MoveJournal> journal;
  bool committed = false;
  std::string phase = "verify";

  auto owner_running = [&] {
    return stamp(static_cast<std::uint32_t>(member_uint(plan, "owner_pid"))) == member_uint(plan, "owner_stamp");
  };
  auto cancelled = [&] { return present(work / "cancel"); };
  auto owner_wait = [&] {
    const double started = options.clock();
    while (owner_running()) {
      if (cancelled()) throw ValidationError(kCancelled);
      if (options.clock() - started >= options.wait_seconds) throw TimeoutError(kOwnerStillRunning);
      options.sleep(kPollSeconds);
    }
    if (cancelled()) throw ValidationError(kCancelled);
  };
  auto release_guard = [&] {
    if (guard) guard->release();
  };

  // 3. A busy install lock file is raised to the caller; no record is written.
  install_lock.emplace(installation);
  try {
    try {
      guard.emplace(installation);  // 4.
      verify_stage(plan);           // 5.
      status.progress("ready");
      if (plan_flag(plan, "wait_owner_handoff")) {
        phase = "handoff";
        owner_wait();
      }
      if (plan_flag(plan, "shutdown_assistant")) {
        phase = "shutdown";
        std::vector<std::uint32_t> forced;
        if (options.shutdown) {
          forced = options.shutdown(installation, cancelled);
        } else {
          Json rows = Json::array();
          for (const auto& row : update_processes::installation_processes(installation))
            rows.push_back(update_processes::row_json(row));
          write_json(work / "shutdown-before.json", Json{{"processes", rows}});
          update_processes::StopOptions stop;
          stop.cancelled = cancelled;
          forced = update_processes::stop_installation(installation, stop);
        }
        write_json(work / "shutdown.json", Json{{"forced_pids", forced}, {"confirmed_closed", true}});
      }
      owner_wait();  // 9.
      load_plan(plan_path, digest);
      verify_stage(plan);

      phase = "probe";
      status.progress("probe");
      probe(stage / pf::path_from_text(executable), work, version);
      if (setup && !plan_flag(plan, "shutdown_assistant") && options.ensure_no_assistant) options.ensure_no_assistant();

      if (!new_install) {
        phase = "preserve";
        status.progress("preserve");
        preserve_local_files(plan);
      }
      // The journal fingerprints the stage before moving it and decides after a power loss by
      // those fingerprints alone: extraction and the copies above were never flushed, so the
      // stage must be on the disk before the first move is recorded.
      force_to_disk(stage);
      // The backup will live in the work directory: its own entry beside the installation must
      // survive whatever survives of the moves into it.
      pf::sync_directory(work.parent_path());
      journal = std::make_unique<MoveJournal>(MoveJournal::begin(plan_path, plan, digest, rename));
      status.progress("replace_old");
      if (!new_install) {
        phase = "replace_old";
        try {
          journal->move(installation, backup);
        } catch (const OsError& error) {
          // A locked directory cannot move as a whole; its program entries still can, one by one.
          if (!error.has_winerror({kErrorAccessDenied, kErrorSharingViolation, kErrorLockViolation})) throw;
          swap.emplace(installation, stage, backup,
                       [&journal](const fs::path& s, const fs::path& d) { journal->move(s, d); });
          swap->replace();
        }
      }
      // Past this point the old program is out of place: every failure ends in a rollback.
      moved_out = true;
      phase = "replace_new";
      status.progress("replace_new");
      if (!swap) journal->move(stage, installation);
      journal->state("starting");
      status.progress("startup");
      release_guard();  // the main application may ask whether an update runs
      phase = "startup";

      const fs::path program = installation / pf::path_from_text(executable);
      child = launch(program, work, version);
      journal->state("startup", Json{{"child", Json{{"pid", child->pid}}}});
      const double loop_started = options.clock();
      bool confirmed = false;
      while (options.clock() - loop_started < options.start_seconds) {
        if (child->exited()) throw RuntimeError(kExitedEarly);
        if (acknowledged(work / pf::path_from_text(std::string(STARTED_NAME)), version, child->pid)) {
          confirmed = true;
          break;
        }
        options.sleep(kPollSeconds);
      }
      if (!confirmed) {
        journal->state("unconfirmed");
        status.progress("unconfirmed");
        return "unconfirmed";
      }

      Json installed = {{"state", "installed"},
                        {"version", version},
                        {"installation", member_string(plan, "installation")},
                        {"executable", pf::path_text(program)},
                        {"exe_sha256", member_string(member_object(plan, "files"), executable)}};
      if (swap) installed["replacement_mode"] = "program_entries";
      bool has_receipt = pf::status_nofollow(installation / pf::path_from_text(std::string(RECEIPT_NAME))).is_regular;
      if ((setup || has_receipt) && options.create_shortcuts) {
        Json expected = nullptr;
        if (plan.contains("shortcut_targets") && !plan["shortcut_targets"].empty()) expected = plan["shortcut_targets"];
        try {
          Json shortcuts = options.create_shortcuts(program, expected);
          installed["shortcuts"] = shortcuts;
          const Json& warnings = member_array(shortcuts, "warnings");
          if (!warnings.empty()) {
            std::string text;
            for (const auto& w : warnings) text += (text.empty() ? "" : "\n") + w.get<std::string>();
            installed["shortcut_warning"] = text + kShortcutAdvice;
          }
        } catch (const std::exception& error) {
          installed.erase("shortcuts");
          installed["shortcut_warning"] = "助手已安装；入口登记未完成（" + error_kind(error) +
                                          "）。请从本次安装目录打开“栗栗助手.exe”，原入口保留。";
        }
      }
      journal->commit();
      committed = true;
      status(installed);  // the point of no return has passed
      // Maintenance cannot turn a committed installation into a failure.
      if (options.prune_after_commit) {
        try {
          options.prune_after_commit(*journal);
        } catch (const std::exception&) {
        }
      }
      if (options.after_commit) {
        try {
          installed["cache_cleanup"] = options.after_commit(plan);
        } catch (const std::exception&) {
          installed["cache_cleanup"] = Json{{"state", "deferred"}, {"reason", "noncritical_maintenance_error"}};
        }
      }
      try {
        status(installed);
      } catch (const OsError&) {
      }
      return "installed";
    } catch (const std::exception& error) {
      // Past the commit the acknowledged program stays and the journal keeps its final state: an
      // error writing the installed record neither rolls it away nor marks it unconfirmed again.
      // It goes to the caller, which records it; recovery finds the journal already "installed".
      if (committed) throw;
      // 1.
      Json record = failure_status(error, moved_out, phase);
      // 2.
      if (dynamic_cast<const ProgramRecoveryError*>(&error)) {
        if (journal) {
          try {
            journal->state("recovery_required");
          } catch (const OsError&) {
          }
        }
        record["state"] = "recovery_required";
        record["recovery_journal"] = pf::path_text(work / "recovery.json");
        status(record);
        release_guard();
        return "recovery_required";
      }
      // 3.
      auto* os = dynamic_cast<const OsError*>(&error);
      if (os && os->has_winerror({kErrorAccessDenied, kErrorSharingViolation, kErrorLockViolation}) &&
          pf::status_nofollow(installation).is_directory) {
        try {
          Json rows = locking(installation);
          record["blockers"] = rows;
          if (!rows.empty()) {
            std::string labels;
            for (std::size_t i = 0; i < rows.size() && i < 5; ++i) labels += (i ? "、" : "") + label_of(rows[i]);
            record["message"] = "更新未完成，仍在占用文件：" + labels + "。请关闭这些程序后重试，旧版和记录已保留。";
          }
        } catch (const OsError& diag) {
          record["blocker_check_error"] = error_kind(diag);
        } catch (const ValidationError& diag) {
          record["blocker_check_error"] = error_kind(diag);
        }
      }
      // 4. A running new program is never rolled away under its feet.
      if (child && !child->exited()) {
        if (journal) {
          try {
            journal->state("unconfirmed");
          } catch (const OsError&) {
          }
        }
        status.progress("unconfirmed");
        release_guard();
        return "unconfirmed";
      }
      // 5.
      if (journal) {
        try {
          status.progress("rollback");
          journal->rollback();
          if (swap) swap->save("restored");
        } catch (const OsError&) {
          status.progress("recovery_required");
          release_guard();
          return "recovery_required";
        } catch (const ValidationError&) {
          status.progress("recovery_required");
          release_guard();
          return "recovery_required";
        }
      }
      status(record);  // 6.
      release_guard();                           // 7.
      // 8. Give the user the old program back once its owner has gone.
      if (!setup && !owner_running()) {
        try {
          launch(installation / pf::path_from_text(executable), work, std::nullopt);
        } catch (const OsError&) {
        }
      }
      return moved_out ? "restored" : "failed";
    }
  } catch (...) {
    // An error of the failure handling itself: the locks still go back in order.
    release_guard();
    throw;
  }
}

}  // namespace kivo::update_install
