/*
 * Tests for the updater helper. `failure_message` and `completion_warning` turn a status.json
 * record into dialog text. `record_helper_error` writes helper-error.json beside a plan only when
 * the plan sits in a `.kivo-update-<hex>` work directory. `run` picks the update, recovery, quiet
 * or uninstall role from its arguments and program name and acts through an `Operations` table of
 * callbacks. `Fakes` fills that table with callbacks that log events and dialog texts into one
 * ordered list, so each test checks the exit code and the order of plan load, progress window,
 * install, dialog and close.
 */
#include "updater/update_helper.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo::update_helper {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;
using platform::DialogIcon;

// Tail that follows the message for the failed and restored states; the record path is appended
// after it, while recovery_required uses its own tail naming the files to keep.
constexpr const char* kKeep = "\n\n本次更新未成功；原程序和记录已保留。\n故障记录：";

// Expected messages embed paths in this text form, so comparisons match however the platform
// spells the path.
std::string text(const fs::path& path) { return platform::path_text(path); }

// A present, non-empty message is used as is, and a missing or empty one falls back to the default
// advice; unparsable JSON throws ValidationError, while a file that cannot be read at all throws
// OsError.
TEST(FailureMessage, ComposesMessageAdviceAndRecordPath) {
  TempDir dir;
  fs::path status = dir / "status.json";
  struct Case {
    std::string record;
    std::string start;
  };
  const std::vector<Case> cases = {
      {R"({"state": "failed", "message": "新版程序核验失败"})", "新版程序核验失败" + std::string(kKeep)},
      {R"({"state": "restored", "message": "已恢复"})", "已恢复" + std::string(kKeep)},
      {R"({"state": "failed"})", "安装未完成，请重新运行安装器。" + std::string(kKeep)},
      {R"({"state": "failed", "message": ""})", "安装未完成，请重新运行安装器。" + std::string(kKeep)},
      {R"({"state": "recovery_required", "message": "文件被占用"})",
       "文件被占用\n\n文件恢复尚未完成，请保留整个故障目录，包括 previous、plan.json、recovery.json 和 "
       "program-swap.json。\n故障记录："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_file(status, c.record);
    // Every expected string ends with the status file's own path, appended to the case's start.
    EXPECT_EQ(failure_message(status), c.start + text(status));
  }
  write_file(status, "{broken");
  EXPECT_THROW(failure_message(status), ValidationError);
  // Removing the file turns the next call into a read failure rather than a parse failure.
  fs::remove(status);
  EXPECT_THROW(failure_message(status), OsError);
}

// Only state "installed" with a non-empty shortcut_warning yields text; a missing version or
// executable leaves a blank in the text instead of suppressing it, as the second case shows.
TEST(CompletionWarning, OnlyAfterAnInstallWithAShortcutWarning) {
  TempDir dir;
  fs::path status = dir / "status.json";
  const std::string path = text(status);
  struct Case {
    std::string record;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {R"({"state": "installed", "version": "2.0.1", "executable": "D:\\栗栗助手\\栗栗助手.exe", )"
       R"("shortcut_warning": "桌面入口指向其它目录"})",
       "已安装 2.0.1。\n实际程序：D:\\栗栗助手\\栗栗助手.exe\n\n桌面入口指向其它目录\n\n本次记录：" + path},
      {R"({"state": "installed", "shortcut_warning": "入口失败"})",
       "已安装 。\n实际程序：\n\n入口失败\n\n本次记录：" + path},
      {R"({"state": "installed", "version": "2.0.1"})", ""},
      {R"({"state": "installed", "shortcut_warning": ""})", ""},
      {R"({"state": "failed", "shortcut_warning": "入口失败"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    write_file(status, c.record);
    EXPECT_EQ(completion_warning(status), c.warning);
  }
}

// A record of exactly `size` bytes that would warn.
std::string warning_record(std::size_t size) {
  // Pads the "pad" member so head plus padding plus tail is exactly `size` bytes, all ASCII; for
  // 32768 the padding is 32768 minus the two fixed parts, so `size` must be at least their total.
  std::string head = R"({"state": "installed", "shortcut_warning": "x", "pad": ")";
  std::string tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'p') + tail;
}

// The size limit is inclusive: a 32768-byte record is read and warns, and one byte more throws
// ValidationError with its own text before any member is looked at.
TEST(CompletionWarning, RecordAboveLimitIsRefused) {
  TempDir dir;
  fs::path status = dir / "status.json";
  write_file(status, warning_record(32768));
  EXPECT_FALSE(completion_warning(status).empty());
  write_file(status, warning_record(32769));
  try {
    completion_warning(status);
    ADD_FAILURE() << "an oversized record was read";
  } catch (const ValidationError& error) {
    EXPECT_STREQ(error.what(), "更新状态过大");
  }
}

// Work-directory layout that `run` and `record_helper_error` accept; only the directory is
// created, and plan.json and status.json exist only when a test writes them.
struct WorkDir {
  TempDir root;
  // Members initialize in declaration order, so `root` exists before `dir` is derived from it, and
  // `plan`, `status` and `record` follow from `dir`.
  fs::path dir = root / (".kivo-update-" + uuid4_hex());
  fs::path plan = dir / "plan.json";
  fs::path status = dir / "status.json";
  fs::path record = dir / "helper-error.json";
  WorkDir() { fs::create_directories(dir); }
};

// An earlier record is replaced. The OsError's 32 lands in "winerror" and 13 in "errno", and the
// exception's own text is left out. The message is fixed advice chosen by phase, and "traceback"
// is always written empty.
TEST(RecordHelperError, WritesTheRecordOnlyIntoAWorkDirectory) {
  WorkDir w;
  write_file(w.record, "earlier");
  auto path = record_helper_error(w.plan, OsError("拒绝访问 secret", 32u, 13), "install");
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(update_install::same_path(*path, w.record));
  std::string bytes = read_file(w.record);
  EXPECT_EQ(bytes, R"({"schema": 1, "phase": "install", "exception_type": "OSError", "winerror": 32, "errno": 13, )"
                   R"("message": "更新执行失败，请保留本地诊断记录；不要反复点击更新。", "traceback": []})");

  // A ValidationError carries no codes, so both code members are null, and the load_plan phase
  // selects different advice from install.
  record_helper_error(w.plan, ValidationError("无效的更新事务"), "load_plan");
  Json record = parse_json(read_file(w.record));
  EXPECT_EQ(record["phase"], "load_plan");
  EXPECT_EQ(record["exception_type"], "ValidationError");
  EXPECT_TRUE(record["winerror"].is_null());
  EXPECT_TRUE(record["errno"].is_null());
  EXPECT_EQ(record["message"], "更新计划检查失败，请保留本地诊断记录；不要反复点击更新。");

  // Refused, with no record: a plan not named plan.json, a work directory whose suffix is not a
  // uuid, a well-named work directory that does not exist, and a bare option string.
  TempDir other;
  fs::create_directories(other / ".kivo-update-short");
  for (const fs::path& plan : {w.dir / "plan.tmp", other / ".kivo-update-short" / "plan.json",
                               other / (".kivo-update-" + uuid4_hex()) / "plan.json", fs::path("--recover")}) {
    SCOPED_TRACE(text(plan));
    EXPECT_FALSE(record_helper_error(plan, RuntimeError("x"), "install").has_value());
  }
}

// Collaborators that record what the updater did, in order.
struct Fakes {
  // One list shared by every fake and by the `View`, so events from different callbacks appear in
  // the order they happened.
  std::vector<std::string> events;
  std::vector<std::string> dialogs;  // dialog_text of each dialog
  Operations ops;

  // Logs "close" into the owning `Fakes`' list through a raw pointer, so a `View` must not outlive
  // the `Fakes` that made it.
  class View : public ProgressView {
   public:
    explicit View(std::vector<std::string>* events) : events_(events) {}
    void close() override { events_->push_back("close"); }

   private:
    std::vector<std::string>* events_;
  };

  // `install_result` is what the install callback returns and what `run` maps to an exit code; it
  // is captured by value.
  explicit Fakes(std::string install_result = "installed") {
    // The callbacks capture `this`, so a `Fakes` must stay where it was built; a copy would keep
    // logging into the original.
    ops.load_plan = [this](const fs::path&, const std::string&) { events.push_back("load"); };
    ops.start_progress = [this](const fs::path&) -> std::unique_ptr<ProgressView> {
      events.push_back("progress");
      return std::make_unique<View>(&events);
    };
    ops.install = [this, install_result](const fs::path&, const std::string&) {
      events.push_back("install");
      return install_result;
    };
    // Stores the whole rendered dialog, so tests compare title, body and icon in one string.
    ops.show_dialog = [this](const std::string& title, const std::string& body, DialogIcon icon) {
      events.push_back("dialog");
      dialogs.push_back(platform::dialog_text(title, body, icon));
    };
  }
};

// An install of "installed" exits 0 even when the status record is missing, oversized, unparsable
// or holds a non-string warning; the warning dialog is then simply skipped. "unconfirmed" exits 1
// with no dialog, and the failure states exit 1 with the failure dialog. None of these writes
// helper-error.json.
TEST(UpdateRun, OutcomesGiveTheirDialogAndExitCode) {
  struct Case {
    std::string result;
    std::optional<std::string> status;  // status.json content
    int code;
    std::string dialog_title;  // "" for no dialog
  };
  const std::string warn = "栗栗助手 · 已安装，入口需确认 [warning]";
  const std::string failed = "栗栗助手 · 更新未完成 [warning]";
  const std::vector<Case> cases = {
      {"installed", R"({"state": "installed", "version": "2.0.1"})", 0, ""},
      {"installed", R"({"state": "installed", "shortcut_warning": "入口失败"})", 0, warn},
      {"installed", warning_record(32769), 0, ""},
      {"installed", "{broken", 0, ""},
      {"installed", R"({"state": "installed", "shortcut_warning": 7})", 0, ""},
      {"installed", std::nullopt, 0, ""},
      {"unconfirmed", std::nullopt, 1, ""},
      {"failed", R"({"state": "failed", "message": "M"})", 1, failed},
      {"restored", R"({"state": "restored", "message": "M"})", 1, failed},
      {"recovery_required", R"({"state": "recovery_required", "message": "M"})", 1, failed},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters so the 32769-byte case does not flood the trace.
    SCOPED_TRACE(c.result + " " + c.status.value_or("(none)").substr(0, 80));
    WorkDir w;
    if (c.status) write_file(w.status, *c.status);
    Fakes fakes(c.result);
    EXPECT_EQ(run({text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops), c.code);
    if (c.dialog_title.empty()) {
      EXPECT_TRUE(fakes.dialogs.empty());
      EXPECT_EQ(fakes.events, (std::vector<std::string>{"load", "progress", "install", "close"}));
    } else {
      ASSERT_EQ(fakes.dialogs.size(), 1u);
      EXPECT_EQ(fakes.dialogs[0].substr(0, c.dialog_title.size() + 1), c.dialog_title + "\n");
      // The window closes only after the dialog has been dismissed.
      EXPECT_EQ(fakes.events, (std::vector<std::string>{"load", "progress", "install", "dialog", "close"}));
    }
    EXPECT_FALSE(platform::status_nofollow(w.record).exists);
  }
  // The failure dialog's body is exactly `failure_message` of the same status file, under the
  // warning icon.
  WorkDir w;
  write_file(w.status, R"({"state": "failed", "message": "M"})");
  Fakes fakes("failed");
  run({text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops);
  EXPECT_EQ(fakes.dialogs, (std::vector<std::string>{platform::dialog_text(
                               "栗栗助手 · 更新未完成", failure_message(w.status), DialogIcon::kWarning)}));
}

// A plan named relative to the updater's working directory reaches every operation absolute, so
// the journal and the progress window name a path that means something outside this process.
TEST(UpdateRun, RelativePlanPathIsMadeAbsoluteAtTheEntry) {
  // Working from the work directory's parent, "dir/plan.json" is relative; the working directory
  // is restored before the checks so a failed ASSERT cannot leave it changed.
  WorkDir w;
  const fs::path before = fs::current_path();
  fs::current_path(w.plan.parent_path().parent_path());
  Fakes fakes;
  std::vector<fs::path> seen;
  fakes.ops.load_plan = [&](const fs::path& plan, const std::string&) { seen.push_back(plan); };
  fakes.ops.install = [&](const fs::path& plan, const std::string&) {
    seen.push_back(plan);
    return std::string("installed");
  };
  const int code = run({text(w.plan.parent_path().filename() / w.plan.filename()), "digest"}, "kivo-updater.exe", fakes.ops);
  fs::current_path(before);
  EXPECT_EQ(code, 0);
  ASSERT_EQ(seen.size(), 2u);
  // Both load and install must see the absolute form naming the same file.
  for (const auto& plan : seen) EXPECT_TRUE(plan.is_absolute() && kivo::update_install::same_path(plan, w.plan)) << plan;
}

// Expected dialog for an error that escapes `run`; `tail` either names the saved record or says
// none could be saved.
std::string unexpected_dialog(const std::string& tail) {
  return platform::dialog_text("栗栗助手 · 更新未完成", "更新器未能完成，请保留原目录并重新打开助手。" + tail,
                               DialogIcon::kWarning);
}

// Errors that escape any phase end with exit code 2 and the unexpected-error dialog, with a record
// of the phase where the work directory allows one.
TEST(UpdateRun, UnexpectedErrorsLeaveARecordOfTheirPhase) {
  {  // the first plan load: no window, no install
    // A throwing first load stops before the progress window, so the only event is the dialog,
    // which names the record path.
    WorkDir w;
    Fakes fakes;
    fakes.ops.load_plan = [](const fs::path&, const std::string&) { throw ValidationError("更新事务校验失败"); };
    EXPECT_EQ(run({text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops), 2);
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"dialog"}));
    EXPECT_EQ(fakes.dialogs, (std::vector<std::string>{unexpected_dialog("\n诊断记录：" + text(w.record))}));
    EXPECT_EQ(parse_json(read_file(w.record))["phase"], "load_plan");
  }
  {  // an error that escapes the install driver
    // The window was open, so it closes after the dialog; an OsError without a Windows code
    // records null there.
    WorkDir w;
    Fakes fakes;
    fakes.ops.install = [](const fs::path&, const std::string&) -> std::string {
      throw OsError("locked", std::nullopt, 11);
    };
    EXPECT_EQ(run({text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops), 2);
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"load", "progress", "dialog", "close"}));
    Json record = parse_json(read_file(w.record));
    EXPECT_EQ(record["phase"], "install");
    EXPECT_TRUE(record["winerror"].is_null());
    EXPECT_EQ(record["errno"], 11);
  }
  {  // a failure whose status record cannot be read; no window because it could not start
    // A window that cannot start does not stop the install, but with the result "failed" and no
    // status.json the run still exits 2 and writes an OSError record.
    WorkDir w;
    Fakes fakes("failed");
    fakes.ops.start_progress = [](const fs::path&) -> std::unique_ptr<ProgressView> {
      throw OsError("no window", 1400u, 22);
    };
    EXPECT_EQ(run({text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops), 2);
    EXPECT_EQ(fakes.events, (std::vector<std::string>{"load", "install", "dialog"}));
    EXPECT_EQ(parse_json(read_file(w.record))["exception_type"], "OSError");
  }
  {  // no work directory to hold the record; a dialog that fails is not fatal
    // Two arguments make an update, so "--recover" is taken as the plan path. That is no work
    // directory, so no record is kept, and the dialog says so. A dialog that itself throws still
    // yields exit code 2.
    Fakes fakes;
    fakes.ops.load_plan = [](const fs::path&, const std::string&) { throw ValidationError("x"); };
    EXPECT_EQ(run({"--recover", "plan"}, "kivo-updater.exe", fakes.ops), 2);
    EXPECT_EQ(fakes.dialogs,
              (std::vector<std::string>{unexpected_dialog("\n诊断记录也未能保存；请勿删除本次更新目录。")}));
    fakes.ops.show_dialog = [](const std::string&, const std::string&, DialogIcon) { throw OsError("x", 5u, 13); };
    EXPECT_EQ(run({"--recover", "plan"}, "kivo-updater.exe", fakes.ops), 2);
  }
}

// States installed, restored and failed exit 0 with the information icon, and blocked and
// recovery_required exit 1 with the warning icon. The plan path reaches `recover_transaction` as
// given, not made absolute. An error it throws propagates out of `run` with no dialog.
TEST(RecoveryRun, ShowsTheResultAndExitsByState) {
  struct Case {
    std::string state;
    DialogIcon icon;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"installed", DialogIcon::kInformation, 0},
                                         {"restored", DialogIcon::kInformation, 0},
                                         {"failed", DialogIcon::kInformation, 0},
                                         {"blocked", DialogIcon::kWarning, 1},
                                         {"recovery_required", DialogIcon::kWarning, 1}}) {
    SCOPED_TRACE(c.state);
    Fakes fakes;
    std::vector<std::string> seen;
    fakes.ops.recover_transaction = [&](const fs::path& plan, const std::string& digest) {
      seen = {text(plan), digest};
      return Json{{"plan_path", text(plan)}, {"state", c.state}, {"message", "结果"}};
    };
    EXPECT_EQ(run({"--recover", "p/plan.json", "d"}, "kivo-updater.exe", fakes.ops), c.code);
    EXPECT_EQ(seen, (std::vector<std::string>{text(fs::path("p/plan.json")), "d"}));
    EXPECT_EQ(fakes.dialogs, (std::vector<std::string>{platform::dialog_text("栗栗助手 · 安装修复", "结果", c.icon)}));
  }
  Fakes fakes;
  fakes.ops.recover_transaction = [](const fs::path&, const std::string&) -> Json {
    throw ValidationError("无效的更新事务");
  };
  EXPECT_THROW(run({"--recover", "plan.json", "d"}, "kivo-updater.exe", fakes.ops), ValidationError);
  EXPECT_TRUE(fakes.dialogs.empty());
}

// A silent setup shows no window: with --quiet an update and a recovery end as they would, by
// their exit code and records, without the progress window or a dialog.
TEST(QuietRun, NoWindowNoDialogSameExitCode) {
  // With --quiet the failed update logs only load and install, with no window and no dialog, yet
  // keeps exit code 1; a quiet recovery keeps its 0.
  WorkDir w;
  write_file(w.status, R"({"state": "failed", "message": "M"})");
  Fakes fakes("failed");
  EXPECT_EQ(run({"--quiet", text(w.plan), "digest"}, "kivo-updater.exe", fakes.ops), 1);
  EXPECT_EQ(fakes.events, (std::vector<std::string>{"load", "install"}));
  fakes.ops.recover_transaction = [&](const fs::path& plan, const std::string&) {
    return Json{{"plan_path", text(plan)}, {"state", "restored"}, {"message", "结果"}};
  };
  EXPECT_EQ(run({"--quiet", "--recover", "p/plan.json", "d"}, "kivo-updater.exe", fakes.ops), 0);
  EXPECT_TRUE(fakes.dialogs.empty());
  // Only those two take it; no other role runs quietly.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--quiet"}, {"--quiet", "--quiet", "p"}, {"--quiet", "--uninstall-worker", "p", "d"}, {"--quiet", "p"}})
    EXPECT_EQ(run(args, "kivo-updater.exe", fakes.ops), 2) << args.size();
  EXPECT_TRUE(fakes.dialogs.empty());
}

// The uninstaller is chosen by program name with no arguments; its error becomes a warning dialog
// but it still exits 0. For the worker, any fourth argument suppresses dialogs without changing
// exit codes, and the clean-up is scheduled for the plan's parent directory.
TEST(UninstallRun, EntryAndWorkerDialogs) {
  {  // the entry reports its error and still exits 0
    Fakes fakes;
    fakes.ops.uninstall_entry = [] { throw ValidationError("卸载信息无效"); };
    EXPECT_EQ(run({}, "卸载栗栗助手.exe", fakes.ops), 0);
    EXPECT_EQ(fakes.dialogs, (std::vector<std::string>{platform::dialog_text("栗栗助手 · 卸载未完成", "卸载信息无效",
                                                                             DialogIcon::kWarning)}));
  }
  TempDir dir;
  const std::string plan = text(dir / "kivo-uninstall-1" / "plan.json");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "with a fourth argument" : "without a fourth argument");
    std::vector<std::string> args = {"--uninstall-worker", plan, "d"};
    if (quiet) args.push_back("anything");
    {  // finished, with warnings
      Fakes fakes;
      std::vector<std::string> cleaned;
      fakes.ops.run_uninstall_worker = [](const fs::path&, const std::string&) {
        return Json{{"state", "uninstalled"}, {"warnings", {"警告一", "警告二"}}};
      };
      fakes.ops.cleanup_worker_later = [&](const fs::path& worker) { cleaned.push_back(text(worker)); };
      EXPECT_EQ(run(args, "kivo-updater.exe", fakes.ops), 0);
      EXPECT_EQ(cleaned, (std::vector<std::string>{text(dir / "kivo-uninstall-1")}));
      std::vector<std::string> expected;
      if (!quiet)
        expected.push_back(
            platform::dialog_text("栗栗助手", "栗栗助手已卸载。\n\n警告一\n警告二", DialogIcon::kInformation));
      EXPECT_EQ(fakes.dialogs, expected);
    }
    {  // the clean-up cannot be scheduled after a completed uninstall
      Fakes fakes;
      fakes.ops.run_uninstall_worker = [](const fs::path&, const std::string&) {
        return Json{{"state", "uninstalled"}, {"warnings", Json::array()}};
      };
      fakes.ops.cleanup_worker_later = [](const fs::path&) { throw ValidationError("清理目录异常"); };
      // A clean-up that cannot be scheduled turns a finished uninstall into exit 1 and adds a
      // warning dialog after the success one.
      EXPECT_EQ(run(args, "kivo-updater.exe", fakes.ops), 1);
      std::vector<std::string> expected;
      if (!quiet) {
        expected.push_back(platform::dialog_text("栗栗助手", "栗栗助手已卸载。", DialogIcon::kInformation));
        expected.push_back(
            platform::dialog_text("栗栗助手", "卸载未完成：清理目录异常\n请保留原目录并重试。", DialogIcon::kWarning));
      }
      EXPECT_EQ(fakes.dialogs, expected);
    }
  }
}

}  // namespace
}  // namespace kivo::update_helper
