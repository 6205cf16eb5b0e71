// The setup program's entry, the release it carries and its silent mode.
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/installation_store/shortcuts.h"
#include "core/installation_store/targets.h"
#include "core/setup_install/installer.h"
#include "core/update_recovery/discovery.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "tools/setup/setup_program.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace kivo::setup_program {

namespace pf = kivo::platform;
namespace store = kivo::installation_store;
namespace si = kivo::setup_install;

// Fills `error` and returns nullopt on the first bad argument; a repeated --dir or --take-over
// keeps the last value.
std::optional<Arguments> parse_arguments(const std::vector<std::string>& args, std::string& error) {
  Arguments result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--quiet") {
      result.quiet = true;
    } else if (arg == "--recover") {
      result.recover = true;
    } else if (arg == "--dir" || arg == "--take-over") {
      if (i + 1 >= args.size()) {
        error = arg + " 后面缺少值";
        return std::nullopt;
      }
      const std::string& value = args[++i];
      if (arg == "--dir") {
        result.directory = value;
      } else {
        auto slots = si::parse_slot_list(value);
        if (!slots) {
          error = "--take-over 只接受 Desktop、Programs 或两者（逗号分隔）";
          return std::nullopt;
        }
        result.take_over = *slots;
      }
    } else {
      error = "不认识的参数：" + arg;
      return std::nullopt;
    }
  }
  // --dir, --take-over and --recover only make sense in silent mode; "--dir X" without --quiet is
  // refused.
  if (!result.quiet && (result.directory || result.recover || !result.take_over.empty())) {
    error = "--dir、--take-over 和 --recover 只用于 --quiet";
    return std::nullopt;
  }
  return result;
}

// Reads the payload from the program file. Any descriptor that fails to parse, is not an object or
// lacks a string "version" is reported as the same damaged-setup error.
CarriedRelease::CarriedRelease(const fs::path& program, const std::function<void(std::uint64_t, std::uint64_t)>& progress)
    : program_(program), payload_(si::read_setup_payload(program, progress)) {
  Json descriptor;
  try {
    descriptor = parse_json(payload_.descriptor);
  } catch (const std::exception&) {
    throw ValidationError(std::string(si::kSetupDamaged));
  }
  if (!descriptor.is_object() || !descriptor.contains("version") || !descriptor["version"].is_string())
    throw ValidationError(std::string(si::kSetupDamaged));
  version_ = descriptor["version"].get<std::string>();
}

// Removes the extracted folder if files() created one; errors are ignored so the destructor cannot
// throw.
CarriedRelease::~CarriedRelease() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

// Extracts on first call only, into a unique temp folder. The recursive call recomputes the paths,
// because `archive` and `descriptor` were built while folder_ was still empty and are only bare
// file names.
std::pair<fs::path, fs::path> CarriedRelease::files() {
  const fs::path archive = folder_ / "release.zip", descriptor = folder_ / "release.json";
  if (folder_.empty()) {
    folder_ = pf::temp_directory() / pf::path_from_text("kivo-setup-" + uuid4_hex());
    pf::create_directory(folder_);
    si::copy_setup_archive(program_, payload_, folder_ / "release.zip");
    // Exclusive creation fails if the file already exists in the fresh folder instead of
    // overwriting it.
    pf::File file = pf::File::open(folder_ / "release.json", pf::File::Mode::kCreateExclusive);
    file.write_all(payload_.descriptor.data(), payload_.descriptor.size());
    file.close();
    return files();
  }
  return {archive, descriptor};
}

// Builds options that rerun this program with --prepare-child first; run() sends exactly that
// first argument to preparing_child_main.
pf::SpawnOptions preparing_child(const std::vector<std::string>& args) {
  pf::SpawnOptions child;
  child.program = pf::current_executable();
  child.arguments = {"--prepare-child"};
  child.arguments.insert(child.arguments.end(), args.begin(), args.end());
  return child;
}

namespace {

// The silent mode's log: kept in memory and appended to its file whenever the run ends, so that a
// refusal before the installation's parent exists still leaves its reasons where they belong.
class Log {
 public:
  // Each line gets a UTC stamp in the buffer but goes to stderr without one.
  void line(const std::string& text) {
    const std::time_t now = static_cast<std::time_t>(wall_seconds());
    char stamp[32] = "";
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &now);
#else
    gmtime_r(&now, &utc);
#endif
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%SZ", &utc);
    text_ += std::string(stamp) + " " + text + "\n";
    std::fprintf(stderr, "%s\n", text.c_str());
  }
  void beside(const std::optional<fs::path>& directory) { directory_ = directory; }
  // Appends what was logged; a log that cannot be written is not worth failing the setup for.
  fs::path write() const {
    // Written beside the installation's parent when that parent is an existing directory,
    // otherwise to the temp fallback; append mode keeps earlier runs, and write failures are not
    // checked.
    fs::path path = pf::temp_directory() / kFallbackLogName;
    if (directory_ && pf::status_nofollow(directory_->parent_path()).is_directory)
      path = directory_->parent_path() / kLogName;
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << text_;
    return path;
  }

 private:
  std::string text_;
  std::optional<fs::path> directory_;
};

// Every slot other than "Desktop" is named as the Start-menu entry.
std::string slot_name(const std::string& slot) { return slot == "Desktop" ? "桌面入口" : "开始菜单入口"; }

// Returns 1 for every refusal it logs; exceptions other than the ValidationErrors caught here
// reach run_quiet.
int quiet(const Arguments& arguments, Log& log) {
  // A script that starts the next setup as soon as one ended may find it still leaving.
  auto instance = pf::NamedMutex::acquire_within(kInstanceMutex, kInstanceWaitSeconds);
  if (!instance) {
    log.line(kAlreadyRunning);
    return 1;
  }
  std::optional<CarriedRelease> release;
  try {
    release.emplace(pf::current_executable());
  } catch (const ValidationError& error) {
    // With --dir given, even a damaged setup writes its log beside the intended installation.
    if (arguments.directory) log.beside(pf::absolute_path(pf::path_from_text(*arguments.directory)));
    log.line(error.what());
    return 1;
  }
  log.line("安装程序带有版本 " + release->version() + "。");

  std::string text;
  if (arguments.directory) {
    text = *arguments.directory;
  } else {
    store::DefaultTarget proposal = store::default_target();
    if (!proposal.directory) {
      log.line(proposal.message + "（请用 --dir 指定目录）");
      return 1;
    }
    text = pf::path_text(*proposal.directory);
  }
  si::TargetAssessment assessment = si::assess_target(text, release->version());
  log.beside(assessment.directory);
  log.line("安装目录：" + (assessment.directory ? pf::path_text(*assessment.directory) : text));
  // Recovery runs only when the target needs it and --recover was given. The target is assessed
  // again afterwards because recovery changes its state.
  if (assessment.action == si::SetupAction::kRecover && arguments.recover) {
    log.line(assessment.message);
    log.line("正在恢复未完成更新……");
    std::vector<Json> rows = si::recover_unfinished(*assessment.directory, nullptr, true);
    for (const Json& row : rows)
      log.line("  " + member_string(row, "state") + "：" + member_string(row, "message") + "（" +
               member_string(row, "plan_path") + "）");
    // If any row is unfinished, the setup stops with 1 and installs nothing.
    if (!si::all_finished(rows)) return 1;
    assessment = si::assess_target(text, release->version());
  }
  log.line(assessment.message);
  if (!assessment.can_install()) {
    if (assessment.action == si::SetupAction::kRecover) log.line("加上 --recover 可先恢复未完成更新，再安装。");
    return 1;
  }

  // If the entries cannot be read, the inventory stays empty, so no other copy's entries are
  // offered for take-over and none are changed.
  Json inventory = Json::array();
  try {
    inventory = store::shortcut_inventory();
  } catch (const std::exception& error) {
    log.line(std::string("入口信息无法读取，其他副本的入口保留：") + error.what());
  }
  const auto views = si::slot_views(inventory, *assessment.directory);
  si::InstallRequest request;
  request.directory = *assessment.directory;
  request.selection = si::take_over_selection(views, arguments.take_over);
  // No window at all: the updater reports to this program, which reports to the log.
  request.quiet_updater = true;
  for (const auto& view : views) {
    if (view.offers_take_over())
      log.line(slot_name(view.slot) + "目前指向另一份：" + view.target +
               (request.selection.contains(view.slot) ? "；将改为指向本次安装。" : "；保留不动。"));
    else if (!view.warning.empty())
      log.line(slot_name(view.slot) + "：" + view.warning);
  }

  // The release is extracted only here, after every refusal above, so refused runs never unpack
  // it.
  std::tie(request.archive, request.descriptor) = release->files();
  si::InstallOptions options;
  options.assistant = si::installer_assistant_check();
  options.preparing_child = preparing_child;
  Json status;
  try {
    status = si::install_and_wait(request, options);
  } catch (const ValidationError& error) {
    log.line(error.what());
    return 1;
  }
  const std::string state = status.value("state", std::string());
  log.line("结果：" + state + "，" + status.value("message", std::string()));
  if (status.contains("shortcut_warning") && status["shortcut_warning"].is_string())
    log.line(status["shortcut_warning"].get<std::string>());
  // Only a final state of "installed" gives 0.
  return state == "installed" ? 0 : 1;
}

}  // namespace

// Unexpected exceptions give 2. The exit code is logged and the log written on every path,
// including after an exception.
int run_quiet(const Arguments& arguments) {
  Log log;
  int code = 2;
  try {
    code = quiet(arguments, log);
  } catch (const std::exception& error) {
    log.line(std::string("意外错误（") + error_kind(error) + "）：" + error.what());
    code = 2;
  }
  log.line("退出码 " + std::to_string(code));
  log.write();
  return code;
}

}  // namespace kivo::setup_program

namespace {

int run(const std::vector<std::string>& args) {
  namespace sp = kivo::setup_program;
  // Checked before all other parsing, and only as the first argument.
  if (!args.empty() && args[0] == "--prepare-child")
    return kivo::setup_install::preparing_child_main({args.begin() + 1, args.end()});
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "/?")) {
    std::fputs(sp::kUsage, stdout);
    return 0;
  }
  std::string error;
  auto arguments = sp::parse_arguments(args, error);
  if (!arguments) {
    std::fprintf(stderr, "%s\n\n%s", error.c_str(), sp::kUsage);
    return 2;
  }
  if (arguments->quiet) return sp::run_quiet(*arguments);
#ifdef _WIN32
  return sp::run_window(*arguments);
#else
  std::fprintf(stderr, "这个系统上没有安装窗口，请用 --quiet。\n\n%s", sp::kUsage);
  return 2;
#endif
}

}  // namespace

#ifdef _WIN32
// Converts the UTF-16 arguments to UTF-8. Standard output, when it exists, is switched to binary
// mode so printed text is not translated.
int wmain(int argc, wchar_t** argv) {
  // A windowed program has a standard output only when its starter gave it one.
  if (_fileno(stdout) >= 0) _setmode(_fileno(stdout), _O_BINARY);
  return run(kivo::platform::utf8_arguments(argc, argv));
}
#else
// Skips argv[0] so the argument list matches the Windows entry.
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
