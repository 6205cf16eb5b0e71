/*
 * Turns the updater's command line into one of its roles (a quiet wrapper, an explicit recovery,
 * the uninstaller entry, the uninstall worker, or applying a prepared update) and returns the exit
 * code for it. Every side effect goes through the std::function members of Operations, which the
 * constructor binds to the real library calls. Quiet mode copies those operations, replaces the
 * progress window with none and turns dialogs into lines on stderr. An update loads and checks its
 * plan, opens a progress window if it can, installs, and then reads the status record in the
 * plan's work directory to decide which dialog to show.
 */
#include "updater/update_helper.h"

#include <cstdint>
#include <cstdio>

#include "common/errors.h"
#include "core/update_install/install.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "core/release_cache/pruning.h"
#include "core/uninstall_install/worker.h"
#include "core/foundation/work_dir.h"
#include "core/setup_install/assistant_check.h"
#include "core/setup_install/shortcuts.h"
#include "core/update_recovery/backup_prune.h"
#include "core/update_recovery/recovery.h"
#include "platform/fs.h"
#include "updater/update_progress.h"

namespace kivo::update_helper {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using platform::DialogIcon;

namespace {

// Byte limit passed to read_record; a record larger than this comes back as nullopt and is
// reported as "too large" rather than parsed.
constexpr std::uint64_t kStatusLimit = 32768;

constexpr const char* kRecoveryTitle = "栗栗助手 · 安装修复";
constexpr const char* kEntryErrorTitle = "栗栗助手 · 卸载未完成";
constexpr const char* kWorkerTitle = "栗栗助手";
constexpr const char* kWarningTitle = "栗栗助手 · 已安装，入口需确认";
constexpr const char* kUpdateFailedTitle = "栗栗助手 · 更新未完成";

constexpr const char* kNoRecord = "\n诊断记录也未能保存；请勿删除本次更新目录。";

// Adapts the progress window to ProgressView and owns it; close() is the only call it passes on.
class WindowView : public ProgressView {
 public:
  explicit WindowView(std::unique_ptr<update_progress::ProgressWindow> window) : window_(std::move(window)) {}
  void close() override { window_->close(); }

 private:
  std::unique_ptr<update_progress::ProgressWindow> window_;
};


// Throws on an oversized record, on unparsable JSON (through parse_json), and on valid JSON that
// is not an object, so callers can use find() on the result without further checks.
Json read_status(const fs::path& status_path) {
  std::optional<std::string> bytes = upd::read_record(status_path, kStatusLimit);
  if (!bytes) throw ValidationError("更新状态过大");
  Json status = parse_json(*bytes);
  if (!status.is_object()) throw MalformedRecord("更新状态不是 JSON 对象");
  return status;
}

// A text member, or the empty text when it is absent or null.
std::string optional_text(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return member_string(record, key);
}

// Only these three states count as finished; any other state gets a warning icon and
// EXIT_NOT_DONE.
bool final_recovery_state(const std::string& state) {
  return state == "installed" || state == "restored" || state == "failed";
}

int run_recovery(const std::string& plan, const std::string& digest, const Operations& ops) {
  Json result = ops.recover_transaction(pf::path_from_text(plan), digest);
  const std::string& state = member_string(result, "state");
  bool ended = final_recovery_state(state);
  ops.show_dialog(kRecoveryTitle, member_string(result, "message"),
                  ended ? DialogIcon::kInformation : DialogIcon::kWarning);
  return ended ? EXIT_DONE : EXIT_NOT_DONE;
}

// A failed entry is reported by its own dialog but still exits with EXIT_DONE; if even that dialog
// fails, best_effort keeps the failure from escaping.
int run_entry(const Operations& ops) {
  try {
    ops.uninstall_entry();
  } catch (const std::exception& error) {
    best_effort([&] { ops.show_dialog(kEntryErrorTitle, error.what(), DialogIcon::kWarning); });
  }
  return EXIT_DONE;
}

// Without dialogs the outcome goes to the standard streams, for a caller that reports it itself
// (they are the null device when the uninstaller starts the worker).
void print_line(std::FILE* stream, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// The arguments are the worker flag, the plan and the digest, plus an optional fourth one whose
// value is never read; it only makes the run quiet, so the result goes to stdout as a single JSON
// line instead of a dialog.
int run_worker(const std::vector<std::string>& args, const Operations& ops) {
  const bool quiet = args.size() == 4;
  try {
    fs::path plan = pf::path_from_text(args[1]);
    Json result = ops.run_uninstall_worker(plan, args[2]);
    if (quiet) {
      print_line(stdout, dump_line(result));
    } else {
      std::string text = "栗栗助手已卸载。";
      // The first warning follows a blank line after the sentence, and each later one goes on its
      // own line.
      const Json& warnings = member_array(result, "warnings");
      for (std::size_t i = 0; i < warnings.size(); ++i)
        text += (i == 0 ? "\n\n" : "\n") + warnings[i].get<std::string>();
      ops.show_dialog(kWorkerTitle, text, DialogIcon::kInformation);
    }
    // Cleanup of the plan's directory is scheduled only after a successful uninstall; after a
    // failure the directory stays.
    ops.cleanup_worker_later(pf::absolute_path(plan).parent_path());
    return EXIT_DONE;
  } catch (const std::exception& error) {
    if (quiet) {
      print_line(stderr, std::string("卸载未完成：") + error.what());
    } else {
      best_effort([&] {
        ops.show_dialog(kWorkerTitle, std::string("卸载未完成：") + error.what() + "\n请保留原目录并重试。",
                        DialogIcon::kWarning);
      });
    }
    return EXIT_NOT_DONE;
  }
}

// Shows the completion warning of an installed update. A status record that cannot be read or
// understood, and a dialog that cannot be shown, leave the installed update as it is.
void warn_after_install(const fs::path& status_path, const Operations& ops) {
  // Only the listed error kinds are passed to best_effort here, so that reading the status record
  // and showing the dialog after a finished install cannot turn it into an error exit.
  best_effort<OsError, ValidationError, Json::type_error>([&] {
    std::string warning = completion_warning(status_path);
    if (!warning.empty()) ops.show_dialog(kWarningTitle, warning, DialogIcon::kWarning);
  });
}

void show_unexpected(const fs::path& plan, const std::exception& error, const std::string& phase,
                     const Operations& ops) {
  // The dialog names the diagnostic record when one was written, and otherwise asks the user to
  // keep the update directory.
  auto record = record_helper_error(plan, error, phase);
  std::string text = "更新器未能完成，请保留原目录并重新打开助手。";
  text += record ? "\n诊断记录：" + pf::path_text(*record) : kNoRecord;
  best_effort([&] { ops.show_dialog(kUpdateFailedTitle, text, DialogIcon::kWarning); });
}

int run_update(const std::string& plan_text, const std::string& digest, const Operations& ops) {
  // Absolute from the start: the progress window, the records and the journal all name it.
  const fs::path plan = pf::absolute_path(pf::path_from_text(plan_text));
  // Stays "load_plan" until the plan has been checked, so a later error is recorded under
  // "install"; a failure to start the progress window is swallowed and does not change it.
  std::string phase = "load_plan";
  std::unique_ptr<ProgressView> progress;
  int code = EXIT_UNEXPECTED;
  try {
    ops.load_plan(plan, digest);
    best_effort([&] { progress = ops.start_progress(plan); });  // the update runs on without a window
    phase = "install";
    std::string result = ops.install(plan, digest);
    // The status record lies in the plan's work directory. "installed" gives at most a shortcut
    // warning, "unconfirmed" gives no dialog but still EXIT_NOT_DONE, and any other result shows
    // the failure text taken from that record.
    const fs::path status = upd::work_file(pf::absolute_path(plan).parent_path(), upd::STATUS_NAME);
    if (result == "installed") {
      warn_after_install(status, ops);
    } else if (result != "unconfirmed") {
      ops.show_dialog(kUpdateFailedTitle, failure_message(status), DialogIcon::kWarning);
    }
    code = result == "installed" ? EXIT_DONE : EXIT_NOT_DONE;
  } catch (const std::exception& error) {
    show_unexpected(plan, error, phase, ops);
    code = EXIT_UNEXPECTED;
  } catch (...) {
    show_unexpected(plan, RuntimeError("unknown error"), phase, ops);
    code = EXIT_UNEXPECTED;
  }
  // Only now, after the user has dismissed any dialog.
  if (progress) best_effort([&] { progress->close(); });
  return code;
}

}  // namespace

// The default operations call straight into the update, recovery and uninstall libraries; callers
// can replace single members, as the quiet mode does.
Operations::Operations() {
  Operations& ops = *this;
  ops.recover_transaction = [](const fs::path& plan, const std::string& digest) {
    return update_recovery::recover_transaction(plan, digest);
  };
  ops.uninstall_entry = [] { uninstall_install::entry(); };
  ops.run_uninstall_worker = [](const fs::path& plan, const std::string& digest) {
    return uninstall_install::run_uninstall_worker(plan, digest);
  };
  ops.cleanup_worker_later = [](const fs::path& work) { uninstall_install::cleanup_worker_later(work); };
  ops.load_plan = [](const fs::path& plan, const std::string& digest) { upd::load_plan(plan, digest); };
  ops.start_progress = [](const fs::path& plan) -> std::unique_ptr<ProgressView> {
    return std::make_unique<WindowView>(update_progress::start_progress(plan));
  };
  ops.install = [](const fs::path& plan, const std::string& digest) { return upd::install(plan, digest, install_options()); };
  ops.show_dialog = platform::show_message;
}

// The hooks upd::install calls at fixed points: creating shortcuts that are checked against the
// expected targets, refusing while the assistant runs, pruning backups after the commit, and
// tidying the release cache.
upd::InstallOptions install_options() {
  upd::InstallOptions options;
  options.create_shortcuts = [](const fs::path& program, const Json& expected) {
    setup_install::ShortcutOptions shortcuts;
    shortcuts.expected_targets = expected;
    return setup_install::create_shortcuts(program, shortcuts);
  };
  options.ensure_no_assistant = [] { setup_install::ensure_no_assistant(); };
  options.prune_after_commit = [](update_recovery::MoveJournal& journal) { update_recovery::prune_after_commit(journal); };
  options.after_commit = [](const Json& plan) { return release_cache::after_commit(plan); };
  return options;
}

int run(const std::vector<std::string>& args, const std::string& program_name, const Operations& operations) {
  // With the quiet prefix only two shapes are accepted: two more arguments (an update) or the
  // recover flag with two more. For example, [quiet, "w/plan.json", "abc"] leaves rest =
  // ["w/plan.json", "abc"] and runs the update with no window. The rest can never start with the
  // quiet flag again, so this recurses just once, and the uninstall roles are not reachable
  // quietly.
  if (!args.empty() && args[0] == QUIET_FLAG) {
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (!(rest.size() == 2 && rest[0] != QUIET_FLAG) && !(rest.size() == 3 && rest[0] == RECOVER_FLAG))
      return EXIT_UNEXPECTED;
    Operations quiet = operations;
    quiet.start_progress = [](const fs::path&) -> std::unique_ptr<ProgressView> { return nullptr; };
    quiet.show_dialog = [](const std::string& title, const std::string& text, DialogIcon icon) {
      print_line(stderr, platform::dialog_text(title, text, icon));
    };
    return run(rest, program_name, quiet);
  }
  const std::size_t n = args.size();
  if (n == 3 && args[0] == RECOVER_FLAG) return run_recovery(args[1], args[2], operations);
  // The file name decides only when there are no arguments; in every other case the number of
  // arguments and the first one choose the role.
  if (n == 0 && program_name == upd::UNINSTALLER_NAME) return run_entry(operations);
  if ((n == 3 || n == 4) && args[0] == WORKER_FLAG) return run_worker(args, operations);
  if (n != 2) return EXIT_UNEXPECTED;
  return run_update(args[0], args[1], operations);
}

std::string failure_message(const fs::path& status_path) {
  Json status = read_status(status_path);
  auto message = status.find("message");
  // A message that is missing, not text, or empty is replaced by the generic text; the status
  // record's path is always added so the user can find it.
  std::string text = message != status.end() && message->is_string() && !message->get_ref<const std::string&>().empty()
                         ? message->get<std::string>()
                         : "安装未完成，请重新运行安装器。";
  auto state = status.find("state");
  // Only "recovery_required" asks the user to keep the whole failed directory; every other state
  // says that the old program and its records were kept.
  if (state != status.end() && *state == "recovery_required")
    text += "\n\n文件恢复尚未完成，请保留整个故障目录，包括 previous、plan.json、recovery.json 和 program-swap.json。";
  else
    text += "\n\n本次更新未成功；原程序和记录已保留。";
  return text + "\n故障记录：" + pf::path_text(pf::absolute_path(status_path));
}

std::string completion_warning(const fs::path& status_path) {
  Json status = read_status(status_path);
  auto state = status.find("state");
  // Returns empty unless the state is "installed" and shortcut_warning holds text, so a clean
  // install shows no dialog.
  if (state == status.end() || *state != "installed") return {};
  std::string warning = optional_text(status, "shortcut_warning");
  if (warning.empty()) return {};
  return "已安装 " + optional_text(status, "version") + "。\n实际程序：" + optional_text(status, "executable") +
         "\n\n" + warning + "\n\n本次记录：" + pf::path_text(pf::absolute_path(status_path));
}

// Writes the record only when the path names a plan file (PLAN_NAME) inside an existing directory,
// checked without following links, whose name is a work-directory name; otherwise, or if anything
// throws, it returns nullopt, which keeps it usable from inside a catch block.
std::optional<fs::path> record_helper_error(const fs::path& plan_path, const std::exception& error,
                                            std::string_view phase) noexcept {
  try {
    const fs::path plan = upd::plain_path(plan_path);
    const fs::path work_dir = plan.parent_path();
    if (pf::path_text(plan.filename()) != upd::PLAN_NAME || !pf::status_nofollow(work_dir).is_directory ||
        !upd::is_work_dir_name(pf::path_text(work_dir.filename())))
      return std::nullopt;
    Json winerror = nullptr, errnum = nullptr;
    // winerror and errno stay null unless the error is an OsError that carries them.
    if (auto* os = dynamic_cast<const OsError*>(&error)) {
      if (os->winerror()) winerror = *os->winerror();
      if (os->errnum()) errnum = *os->errnum();
    }
    Json record = Json::object();
    record["schema"] = 1;
    record["phase"] = phase;
    record["exception_type"] = error_kind(error);
    record["winerror"] = winerror;
    record["errno"] = errnum;
    record["message"] = std::string(phase == "load_plan" ? "更新计划检查" : "更新执行") +
                        "失败，请保留本地诊断记录；不要反复点击更新。";
    // C++ exceptions carry no call frames, so the record has none to give.
    record["traceback"] = Json::array();
    const fs::path path = upd::work_file(work_dir, upd::HELPER_ERROR_NAME);
    upd::write_json(path, record);
    return path;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace kivo::update_helper
