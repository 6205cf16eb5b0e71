#include "core/update_install/install.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/startup_answers.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/launch.h"
#include "core/update_install/plan.h"
#include "core/update_install/program_swap.h"
#include "core/update_install/release.h"
#include "core/update_locks/locking.h"
#include "core/update_processes/locks.h"
#include "core/update_processes/processes.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_install {

namespace pf = kivo::platform;
using update_recovery::MoveJournal;

namespace {

// Waits on another process poll, first briefly and then less often: an answer that comes at once
// (an owner already gone, a program that opens fast) costs the user no poll interval, and a long
// wait still polls only every kPollSeconds.
constexpr double kPollSeconds = 0.15;
constexpr double kFirstPollSeconds = 0.01;

struct Backoff {
  double next = kFirstPollSeconds;
  double operator()() {
    double now = next;
    next = std::min(next * 2, kPollSeconds);
    return now;
  }
};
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
  std::function<void(const Json&)> observer;
  void operator()(const Json& record) const {
    write_json(path, record);
    if (observer) observer(record);
  }
  static Json record(std::string_view state) {
    Json record = {{"state", state}};
    if (state != "ready") record["message"] = progress_message(state);
    return record;
  }
  void progress(std::string_view state) const { (*this)(record(state)); }
};

using pf::present;

bool acknowledged(const fs::path& started, const std::string& version, std::uint32_t pid) {
  pf::FileStatus status = pf::status_nofollow(started);
  if (!status.is_regular) return false;
  return acknowledgement_matches(read_answer(started), version, pid);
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

// Copies without following links on its own account: the earlier link check cannot stop a link
// planted since, so a link here is refused and each file is opened as itself by the copy.
void copy_tree(const fs::path& source, const fs::path& destination) {
  pf::FileStatus status = pf::status_nofollow(source);
  if (detail::is_redirect(status)) throw ValidationError("更新目录不能是链接或重定向目录");
  if (status.is_directory) {
    pf::create_directory(destination);
    for (const std::string& name : pf::list_directory(source))
      copy_tree(source / pf::path_from_text(name), destination / pf::path_from_text(name));
  } else {
    pf::copy_file_keep_times(source, destination);
  }
}

// A path kept in a long list as its native text: an fs::path also keeps its parsed components,
// several times the memory for the 40,000 files of a large release.
using PathText = fs::path::string_type;

// Runs `work` on every path on a few threads and raises the error of the first path, in the order
// given, that failed: the outcome does not depend on thread timing.
void for_each_parallel(const std::vector<PathText>& paths, unsigned threads,
                       const std::function<void(const fs::path&)>& work) {
  std::vector<std::exception_ptr> errors(paths.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < paths.size(); i = next++) {
      try {
        work(fs::path(paths[i]));
      } catch (...) {
        errors[i] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < paths.size(); ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // the threads already running and this one finish the work
    }
  }
  worker();
  for (auto& t : pool) t.join();
  for (const auto& error : errors)
    if (error) std::rethrow_exception(error);
}

// Hands each file below `directory` to `file` as it is found and lists the directories, each after
// everything below it.
void walk_tree(const fs::path& directory, const std::function<void(PathText)>& file,
               std::vector<PathText>& directories) {
  for (const pf::DirectoryEntry& entry : pf::list_directory_entries(directory)) {
    const pf::EntryKind kind = detail::entry_kind(directory, entry);
    const fs::path child = directory / pf::path_from_text(entry.name);
    if (kind == pf::EntryKind::kDirectory)
      walk_tree(child, file, directories);
    else if (kind == pf::EntryKind::kRegular)
      file(child.native());
  }
  directories.push_back(directory.native());
}

// Forces every file and directory below `directory`, and the directory itself, to the disk. Each
// file and directory still gets its own sync, all done before this returns; they are issued from
// several threads at once, because a sync mostly waits for the disk and the file system can commit
// concurrent syncs together.
void force_to_disk(const fs::path& directory) {
  constexpr unsigned kSyncThreads = 8;
  // Files are synced in batches as the walk finds them: a list of every path of a 40,000-file
  // release was the largest thing the updater held. A failing batch ends the walk, so the error
  // raised is still that of the first failing file in walk order.
  constexpr std::size_t kBatch = 1024;
  auto sync_files = [](const std::vector<PathText>& files) {
    for_each_parallel(files, kSyncThreads, [](const fs::path& file) { pf::sync_file(file); });
  };
  std::vector<PathText> batch, directories;
  walk_tree(
      directory,
      [&](PathText file) {
        batch.push_back(std::move(file));
        if (batch.size() < kBatch) return;
        sync_files(batch);
        batch.clear();
      },
      directories);
  sync_files(batch);
  for_each_parallel(directories, kSyncThreads, [](const fs::path& dir) { pf::sync_directory(dir); });
}

// Walks the tree and starts each file's writeback as it is found, keeping no list.
void write_out(const fs::path& directory) {
  for (const pf::DirectoryEntry& entry : pf::list_directory_entries(directory)) {
    const pf::EntryKind kind = detail::entry_kind(directory, entry);
    const fs::path child = directory / pf::path_from_text(entry.name);
    if (kind == pf::EntryKind::kDirectory)
      write_out(child);
    else if (kind == pf::EntryKind::kRegular)
      pf::start_writeback(child);
  }
}

// Starts writing the files below `directory` out to the disk on a thread of its own, where the
// system can do that without waiting. Only a head start for force_to_disk(), so it gives up
// silently on any error.
std::future<void> start_writing_out(const fs::path& directory) {
  if (!pf::writeback_starts()) return {};
  try {
    return std::async(std::launch::async, [directory] {
      try {
        write_out(directory);
      } catch (const std::exception&) {
      }
    });
  } catch (const std::system_error&) {
    return {};
  }
}

// Every entry below `directory` must pass the link check before anything is copied.
void check_tree(const fs::path& directory) {
  for (const std::string& name : pf::list_directory(directory)) {
    fs::path child = plain_path(directory / pf::path_from_text(name));
    const pf::FileStatus status = pf::status_nofollow(child);
    if (detail::is_redirect(status)) throw ValidationError("更新目录不能是链接或重定向目录");
    if (status.is_directory) check_tree(child);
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

namespace {

// Where a run stands, as failure records name it. Entering a phase that has a progress state
// writes that state's record first thing; the order of the enumerators is the order of a run.
enum class Phase { verify, handoff, shutdown, probe, preserve, replace_old, replace_new, startup };

struct PhaseInfo {
  std::string_view name;
  std::string_view progress;  // empty: entering writes no record
};

constexpr PhaseInfo info(Phase phase) {
  switch (phase) {
    case Phase::verify: return {"verify", ""};
    case Phase::handoff: return {"handoff", ""};
    case Phase::shutdown: return {"shutdown", ""};
    case Phase::probe: return {"probe", "probe"};
    case Phase::preserve: return {"preserve", "preserve"};
    case Phase::replace_old: return {"replace_old", "replace_old"};
    case Phase::replace_new: return {"replace_new", "replace_new"};
    case Phase::startup: return {"startup", "startup"};
  }
  return {};
}

bool lock_error(const std::exception& error) {
  auto* os = dynamic_cast<const OsError*>(&error);
  return os && os->has_winerror({kErrorAccessDenied, kErrorSharingViolation, kErrorLockViolation});
}

// One run of the transaction. Each stage is one method, called in order by run(); every failure
// before the commit goes through fail().
class InstallRun {
 public:
  InstallRun(const fs::path& plan_path, const std::string& digest, const InstallOptions& options);
  std::string run();

 private:
  void verify_and_wait();
  void probe_and_preserve();
  void swap_in();
  bool start_confirmed();
  Json installed_record();
  std::string after_commit(Json installed);
  std::string fail(const std::exception& error);

  void enter(Phase phase);
  // The program is out of place from the swap's second half on: failures then end in a rollback.
  bool moved_out() const { return phase_ >= Phase::replace_new; }
  bool owner_running() const;
  bool cancelled() const { return present(work_file(work_, CANCEL_NAME)); }
  void wait_for_owner() const;
  void stop_installation_processes();
  void add_blockers(Json& record) const;
  // Writes `record`, gives the update mutex back and returns the record's state as the outcome.
  std::string settle(const Json& record);
  std::string settle_progress(std::string_view state) { return settle(StatusWriter::record(state)); }
  void journal_state_if_begun(std::string_view state);
  void release_guard() {
    if (guard_) guard_->release();
  }

  const fs::path plan_path_;
  const std::string digest_;
  const InstallOptions& options_;
  // Collaborators, defaulting to the real operations.
  std::function<void(const fs::path&, const fs::path&, const std::string&)> probe_;
  std::function<LaunchedProgram(const fs::path&, const fs::path&, const std::optional<std::string>&)> launch_;
  std::function<std::optional<std::uint64_t>(std::uint32_t)> stamp_;
  std::function<void(const fs::path&, const fs::path&)> rename_;
  std::function<Json(const fs::path&)> locking_;

  // Loaded before anything is written: a bad plan leaves no record. Once the journal has begun it
  // holds the same plan, and this copy is dropped: a plan of 40,000 files is megabytes.
  Json plan_;
  const Json& plan() const { return journal_ ? journal_->plan : plan_; }
  const fs::path work_;
  const fs::path installation_;
  const fs::path stage_;
  const fs::path backup_;
  const std::string version_;
  const std::string executable_;
  const bool setup_;
  const bool new_install_;
  const StatusWriter status_;
  Phase phase_ = Phase::verify;

  std::optional<LaunchedProgram> child_;
  // Declared in the order of taking, so that leaving by any path gives the update mutex back
  // before the install lock file.
  std::optional<update_processes::InstallLock> install_lock_;
  std::optional<update_processes::UpdateGuard> guard_;
  std::optional<ProgramSwap> swap_;
  std::unique_ptr<MoveJournal> journal_;
  std::future<void> writing_out_;  // the stage written out while it is verified
};

InstallRun::InstallRun(const fs::path& plan_path, const std::string& digest, const InstallOptions& options)
    : plan_path_(plan_path),
      digest_(digest),
      options_(options),
      probe_(options.probe ? options.probe
                           : [](const fs::path& exe, const fs::path& work, const std::string& v) { probe_program(exe, work, v); }),
      launch_(options.launch ? options.launch : default_launch),
      stamp_(options.stamp ? options.stamp : process_stamp),
      rename_(options.rename ? options.rename : [](const fs::path& s, const fs::path& d) { rename_released(s, d); }),
      locking_(options.locking_processes ? options.locking_processes
                                         : [](const fs::path& dir) { return update_locks::locking_processes(dir); }),
      plan_(load_plan(plan_path, digest)),
      work_(plan_path.parent_path()),
      installation_(plan_path_member(plan_, "installation")),
      stage_(plan_path_member(plan_, "stage")),
      backup_(plan_path_member(plan_, "backup")),
      version_(member_string(plan_, "version")),
      executable_(member_string(plan_, "executable")),
      setup_(plan_flag(plan_, "setup")),
      new_install_(plan_flag(plan_, "new_install")),
      status_{work_file(work_, STATUS_NAME), options.on_status} {}

std::string InstallRun::run() {
  // A busy install lock file goes to the caller; no record is written.
  install_lock_.emplace(installation_);
  try {
    Json installed;
    try {
      verify_and_wait();
      probe_and_preserve();
      swap_in();
      if (!start_confirmed()) {
        journal_->state("unconfirmed");
        return settle_progress("unconfirmed");
      }
      installed = installed_record();
      journal_->commit();
    } catch (const std::exception& error) {
      return fail(error);
    }
    // ---- The point of no return: the journal says "installed". Nothing below rolls back. ----
    return after_commit(std::move(installed));
  } catch (...) {
    // An error of the failure handling or past the commit: the locks still go back in order.
    release_guard();
    throw;
  }
}

void InstallRun::enter(Phase phase) {
  phase_ = phase;
  if (!info(phase).progress.empty()) status_.progress(info(phase).progress);
}

// Stage 1: verify the stage under the update mutex, stop the installation's processes, wait for
// the owner to exit, then check plan and stage again, since time has passed.
void InstallRun::verify_and_wait() {
  enter(Phase::verify);
  // Reading and checking a large plan leaves freed memory behind; none of it is needed again.
  pf::release_free_memory();
  guard_.emplace(installation_);
  // The stage was just extracted; its data can go to the disk while it is verified, so that the
  // flush before the first move, which the user waits for, has little left to do.
  writing_out_ = start_writing_out(stage_);
  verify_stage(plan_);
  status_.progress("ready");
  if (plan_flag(plan_, "wait_owner_handoff")) {
    enter(Phase::handoff);
    wait_for_owner();
  }
  if (plan_flag(plan_, "shutdown_assistant")) {
    enter(Phase::shutdown);
    stop_installation_processes();
  }
  wait_for_owner();
  recheck_plan(plan_path_, digest_, plan_);
  verify_stage(plan_);
}

// Stage 2: the staged program must answer its probe run; the user's own entries are copied into
// the stage so they move in with the new program.
void InstallRun::probe_and_preserve() {
  enter(Phase::probe);
  probe_(stage_ / pf::path_from_text(executable_), work_, version_);
  if (setup_ && !plan_flag(plan_, "shutdown_assistant") && options_.ensure_no_assistant) options_.ensure_no_assistant();
  if (!new_install_) {
    enter(Phase::preserve);
    preserve_local_files(plan_);
  }
}

// Stage 3: every move is journalled. A locked directory cannot move as a whole; its program
// entries still can, one by one.
void InstallRun::swap_in() {
  // The journal fingerprints the stage before moving it and decides after a power loss by those
  // fingerprints alone: extraction and the preserved copies were never flushed, so the stage must
  // be on the disk before the first move is recorded. The backup will live in the work directory:
  // its own entry beside the installation must survive whatever survives of the moves into it.
  //
  // The flush waits on the disk and the journal's first fingerprint on the processors, so they run
  // side by side; the journal records nothing before both are done, and a flush error comes first.
  auto flush = [this] {
    if (writing_out_.valid()) writing_out_.wait();
    force_to_disk(stage_);
    pf::sync_directory(work_.parent_path());
  };
  auto fingerprint_while_flushing = [&]() -> std::optional<std::string> {
    std::future<void> flushed;
    try {
      flushed = std::async(std::launch::async, flush);
    } catch (const std::system_error&) {
      flush();
    }
    std::optional<std::string> hash;
    std::exception_ptr hash_error;
    try {
      hash = update_recovery::tree_hash(installation_);
    } catch (...) {
      hash_error = std::current_exception();
    }
    if (flushed.valid()) flushed.get();
    if (hash_error) std::rethrow_exception(hash_error);
    return hash;
  };
  // Fingerprinted before the journal begins, so that the hashing's lists are gone before the
  // journal builds its first record.
  const std::optional<std::string> initial = fingerprint_while_flushing();
  // The journal takes the plan over; the driver reads it through plan() from here on.
  journal_ = std::make_unique<MoveJournal>(
      MoveJournal::begin(plan_path_, std::move(plan_), digest_, rename_, [&](const fs::path&) { return initial; }));
  pf::release_free_memory();  // what the flush and the fingerprint held
  enter(Phase::replace_old);
  if (!new_install_) {
    try {
      // The installation was fingerprinted for the journal a moment ago, with nothing moved since.
      journal_->move(installation_, backup_, false, std::nullopt, initial);
    } catch (const std::exception& error) {
      if (!lock_error(error)) throw;
      swap_.emplace(installation_, stage_, backup_, [this](const fs::path& s, const fs::path& d) { journal_->move(s, d); });
      swap_->replace();
    }
  }
  enter(Phase::replace_new);
  if (!swap_) journal_->move(stage_, installation_);
  journal_->state("starting");
}

// Stage 4: start the installed program and wait for that very process to acknowledge.
bool InstallRun::start_confirmed() {
  enter(Phase::startup);
  release_guard();  // the main application may ask whether an update runs
  child_ = launch_(installation_ / pf::path_from_text(executable_), work_, version_);
  journal_->state("startup", Json{{"child", Json{{"pid", child_->pid}}}});
  const double started = options_.clock();
  Backoff interval;
  while (options_.clock() - started < options_.start_seconds) {
    if (child_->exited()) throw RuntimeError(kExitedEarly);
    if (acknowledged(work_file(work_, STARTED_NAME), version_, child_->pid)) return true;
    options_.sleep(interval());
  }
  return false;
}

// Stage 5, before the commit: the installed record, with the shortcuts of a managed installation.
Json InstallRun::installed_record() {
  const fs::path program = installation_ / pf::path_from_text(executable_);
  Json installed = {{"state", "installed"},
                    {"version", version_},
                    {"installation", member_string(plan(), "installation")},
                    {"executable", pf::path_text(program)},
                    {"exe_sha256", member_string(member_object(plan(), "files"), executable_)}};
  if (swap_) installed["replacement_mode"] = "program_entries";
  const bool has_receipt = pf::status_nofollow(installation_ / pf::path_from_text(std::string(RECEIPT_NAME))).is_regular;
  if (!(setup_ || has_receipt) || !options_.create_shortcuts) return installed;
  Json expected = nullptr;
  if (plan().contains("shortcut_targets") && !plan()["shortcut_targets"].empty()) expected = plan()["shortcut_targets"];
  try {
    Json shortcuts = options_.create_shortcuts(program, expected);
    installed["shortcuts"] = shortcuts;
    const Json& warnings = member_array(shortcuts, "warnings");
    if (!warnings.empty()) {
      std::string text;
      for (const auto& w : warnings) text += (text.empty() ? "" : "\n") + w.get<std::string>();
      installed["shortcut_warning"] = text + kShortcutAdvice;
    }
  } catch (const std::exception& error) {
    installed.erase("shortcuts");
    installed["shortcut_warning"] =
        "助手已安装；入口登记未完成（" + error_kind(error) + "）。请从本次安装目录打开“栗栗助手.exe”，原入口保留。";
  }
  return installed;
}

// Stage 5, after the commit. An error writing the first installed record goes to the caller,
// which records it; recovery finds the journal already "installed". Maintenance cannot turn a
// committed installation into a failure.
std::string InstallRun::after_commit(Json installed) {
  status_(installed);
  // Nothing reads the committed plan's file list again, and pruning reads the plans of earlier
  // transactions: a list of 40,000 files is better gone first.
  journal_->plan.erase("files");
  pf::release_free_memory();
  if (options_.prune_after_commit) best_effort<std::exception>([&] { options_.prune_after_commit(*journal_); });
  if (options_.after_commit) {
    try {
      installed["cache_cleanup"] = options_.after_commit(plan());
    } catch (const std::exception&) {
      installed["cache_cleanup"] = Json{{"state", "deferred"}, {"reason", "noncritical_maintenance_error"}};
    }
  }
  best_effort<OsError>([&] { status_(installed); });
  return "installed";
}

// The one failure path. In order: a swap that could not be restored needs explicit recovery; a
// lock error names who holds the files; a running new program is never rolled away under its
// feet; otherwise the journal rolls back, and the old program is started again once its owner has
// gone.
std::string InstallRun::fail(const std::exception& error) {
  Json record = failure_status(error, moved_out(), info(phase_).name);
  if (dynamic_cast<const ProgramRecoveryError*>(&error)) {
    journal_state_if_begun("recovery_required");
    record["state"] = "recovery_required";
    record["recovery_journal"] = pf::path_text(work_file(work_, RECOVERY_NAME));
    return settle(record);
  }
  if (lock_error(error) && pf::status_nofollow(installation_).is_directory) add_blockers(record);
  if (child_ && !child_->exited()) {
    journal_state_if_begun("unconfirmed");
    return settle_progress("unconfirmed");
  }
  if (journal_) {
    try {
      status_.progress("rollback");
      journal_->rollback();
      if (swap_) swap_->save("restored");
    } catch (const OsError&) {
      return settle_progress("recovery_required");
    } catch (const ValidationError&) {
      return settle_progress("recovery_required");
    }
  }
  // The old program is in place here (nothing moved, or the rollback put it back), so the user gets
  // it back even when the record cannot be written, as when a cleaning tool has taken the work
  // directory; the write's error still goes to the caller.
  auto restart_old_program = [&] {
    if (!setup_ && !owner_running())
      best_effort<OsError>([&] { launch_(installation_ / pf::path_from_text(executable_), work_, std::nullopt); });
  };
  std::string outcome;
  try {
    outcome = settle(record);
  } catch (...) {
    release_guard();
    best_effort<std::exception>(restart_old_program);
    throw;
  }
  restart_old_program();
  return outcome;
}

std::string InstallRun::settle(const Json& record) {
  status_(record);
  release_guard();
  return record["state"].get<std::string>();
}

void InstallRun::journal_state_if_begun(std::string_view state) {
  if (journal_) best_effort<OsError>([&] { journal_->state(std::string(state)); });
}

bool InstallRun::owner_running() const {
  return stamp_(static_cast<std::uint32_t>(member_uint(plan(), "owner_pid"))) == member_uint(plan(), "owner_stamp");
}

void InstallRun::wait_for_owner() const {
  const double started = options_.clock();
  Backoff interval;
  while (owner_running()) {
    if (cancelled()) throw ValidationError(kCancelled);
    if (options_.clock() - started >= options_.wait_seconds) throw TimeoutError(kOwnerStillRunning);
    options_.sleep(interval());
  }
  if (cancelled()) throw ValidationError(kCancelled);
}

void InstallRun::stop_installation_processes() {
  std::vector<std::uint32_t> forced;
  auto is_cancelled = [this] { return cancelled(); };
  if (options_.shutdown) {
    forced = options_.shutdown(installation_, is_cancelled);
  } else {
    Json rows = Json::array();
    for (const auto& row : update_processes::installation_processes(installation_))
      rows.push_back(update_processes::row_json(row));
    write_json(work_file(work_, SHUTDOWN_BEFORE_NAME), Json{{"processes", rows}});
    update_processes::StopOptions stop;
    stop.cancelled = is_cancelled;
    forced = update_processes::stop_installation(installation_, stop);
  }
  write_json(work_file(work_, SHUTDOWN_NAME), Json{{"forced_pids", forced}, {"confirmed_closed", true}});
}

void InstallRun::add_blockers(Json& record) const {
  try {
    Json rows = locking_(installation_);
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

}  // namespace

std::string install(const fs::path& plan_path, const std::string& digest, const InstallOptions& options) {
  return InstallRun(plan_path, digest, options).run();
}

}  // namespace kivo::update_install
