/*
 * Runs an uninstall in two processes joined by a plan file. The entry asks the user, checks that
 * it is the installation's own uninstaller by its receipt hash, copies itself into a new work
 * directory directly in the temporary directory, writes the plan there and starts the copy as the
 * worker with the plan path and the plan's SHA-256. The worker checks the plan, waits for the
 * entry process (pid plus stamp) to end, checks it again, runs uninstall() and writes the result
 * beside the plan. cleanup_worker_later then deletes that work directory, either through a
 * PowerShell script or, with no interpreter, through a detached task, both retrying until the
 * files come free.
 */
#include "core/uninstall_install/worker.h"

#include <array>
#include <system_error>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "platform/crypto.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::uninstall_install {

namespace upd = kivo::update_install;
namespace pf = kivo::platform;

namespace {

// Seconds a plan stays usable after its "created" time: created 1000 and now 4599 gives age 3599,
// still fresh; now 4600 is stale.
constexpr double kPlanLifetime = 3600;

using pf::child;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty prefix
// always matches.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// True iff `directory` lies directly in the temporary directory and carries the worker prefix.
bool worker_place(const fs::path& directory, const fs::path& temp) {
  // Only the direct parent counts, so a prefixed directory nested deeper under the temporary
  // directory is refused.
  return upd::same_path(directory.parent_path(), temp) && starts_with(pf::path_text(directory.filename()), WORKER_PREFIX);
}

fs::path checked_temp() { return upd::plain_path(pf::temp_directory()); }

// Every condition must hold: schema exactly the integer 1, the product name, a numeric "created",
// an age in [0, kPlanLifetime) and a boolean clear_data. A "created" in the future gives a
// negative age and is stale.
bool fresh(const Json& plan, double now) {
  auto value = [&](const char* key) -> const Json* {
    auto it = plan.find(key);
    return it == plan.end() ? nullptr : &*it;
  };
  const Json* schema = value("schema");
  const Json* product = value("product");
  const Json* created = value("created");
  const Json* clear_data = value("clear_data");
  if (!schema || !is_integer(*schema) || *schema != 1) return false;
  if (!product || *product != "KivoAssistant") return false;
  if (!created || !created->is_number()) return false;
  const double age = now - created->get<double>();
  return age >= 0 && age < kPlanLifetime && clear_data && clear_data->is_boolean();
}

}  // namespace

std::string prompt_text() {
  return "即将卸载栗栗助手，关闭这份助手并移除程序、快捷方式和更新备份。\n"
         "\n"
         "是：同时清除本机的设置、运行记录和缓存。\n"
         "否：卸载程序，保留设置和记录，便于重装。\n"
         "取消：不卸载。\n"
         "\n"
         "不会卸载模拟器。";
}

pf::SpawnOptions worker_command(const fs::path& plan, const std::vector<std::string>& extra_arguments) {
  const fs::path work = plan.parent_path();
  pf::SpawnOptions spawn;
  spawn.program = child(work, WORKER_EXE_NAME);
  // The hash is taken from the plan file as written now; load_uninstall_plan compares it with the
  // bytes it reads, so any later change to the plan stops the worker.
  spawn.arguments = {std::string(WORKER_FLAG), pf::path_text(plan), upd::sha256(plan)};
  spawn.arguments.insert(spawn.arguments.end(), extra_arguments.begin(), extra_arguments.end());
  spawn.working_directory = work;
  spawn.hidden_window = true;
  spawn.stdin_mode = pf::Stdio::kNull;
  // The worker's output is shown only when extra arguments are passed; a plain run discards it.
  spawn.stdout_mode = extra_arguments.empty() ? pf::Stdio::kNull : pf::Stdio::kInherit;
  spawn.stderr_mode = extra_arguments.empty() ? pf::Stdio::kNull : pf::Stdio::kInherit;
  return spawn;
}

std::optional<fs::path> entry(const EntryOptions& options) {
  const fs::path executable = pf::absolute_path(options.executable());
  const fs::path target = executable.parent_path();
  // A copy of the uninstaller anywhere else has no receipt beside it and stops here, unasked.
  installation_store::read_receipt(target);
  pf::Answer answer = options.ask(kPromptTitle, prompt_text());
  // Cancel, a closed dialog or any other answer leaves without writing anything; Yes means
  // clear_data true, No means false.
  if (answer != pf::Answer::kYes && answer != pf::Answer::kNo) return std::nullopt;
  const fs::path plan = prepare_uninstall(target, Json(answer == pf::Answer::kYes), executable);
  options.start(worker_command(plan, options.extra_arguments));
  return plan;
}

fs::path prepare_uninstall(const fs::path& target_path, const Json& clear_data, const fs::path& executable,
                           const ClockFn& clock) {
  const fs::path target = installation_store::validate_target(target_path);
  const Json receipt = installation_store::read_receipt(target);
  const fs::path exe = upd::plain_path(executable);
  const std::string uninstaller(upd::UNINSTALLER_NAME);
  const Json& files = receipt["files"];
  // The running file must be the uninstaller inside the installation and its SHA-256 must equal
  // the receipt's entry for it, so a copy from elsewhere or a changed file is refused.
  if (!upd::same_path(exe, child(target, upd::UNINSTALLER_NAME)) || !files.contains(uninstaller) ||
      upd::sha256(exe) != files[uninstaller].get<std::string>())
    throw ValidationError(kMismatchMessage);

  // A fresh random name carries the worker prefix, which worker_place and both clean-ups require
  // before they touch the directory.
  const fs::path work = checked_temp() / pf::path_from_text(std::string(WORKER_PREFIX) + uuid4_hex());
  pf::create_directory(work);  // exclusive: an existing directory is never reused
  const fs::path copy = child(work, WORKER_EXE_NAME);
  pf::copy_file_keep_times(exe, copy);
  // The copy keeps a read-only attribute that the user gave the uninstaller, and the clean-up
  // deletes it as a plain file, which Windows refuses while the attribute is set. The copy is this
  // system's own, so it loses the attribute here; failing that, only the clean-up stops short.
  std::error_code ignored;
  fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add, ignored);

  const std::uint32_t pid = pf::current_pid();
  // The stamp pairs with the pid so that the worker can tell the entry process from a later one
  // that reuses its id.
  const std::optional<std::uint64_t> stamp = pf::process_stamp(pid);
  if (!stamp) throw OsError("the stamp of the running process cannot be read", std::nullopt, 3);
  Json plan = Json::object();
  plan["schema"] = 1;
  plan["product"] = "KivoAssistant";
  plan["target"] = pf::path_text(target);
  plan["id"] = receipt["id"];
  plan["clear_data"] = clear_data;
  plan["created"] = clock();
  plan["owner_pid"] = pid;
  plan["owner_stamp"] = *stamp;
  const fs::path path = child(work, WORKER_PLAN_NAME);
  upd::write_json(path, plan);
  return path;
}

// Checks run in order: location and name of the plan (kInvalidPlan), the digest (kInvalidPlan),
// parsing and freshness (kStalePlan), then the receipt id at the target (kTargetChanged).
Json load_uninstall_plan(const fs::path& path_value, std::string_view digest, const ClockFn& clock) {
  const fs::path path = upd::plain_path(path_value);
  const fs::path work = path.parent_path();
  if (!worker_place(work, checked_temp()) || pf::path_text(path.filename()) != WORKER_PLAN_NAME ||
      !pf::status_nofollow(path).is_regular)
    throw ValidationError(kInvalidPlan);
  // Hashed and parsed from the same bytes, so what is checked is what is used.
  const std::string bytes = upd::read_bytes(path, upd::PLAN_SIZE_LIMIT);
  if (pf::sha256_hex(bytes) != digest) throw ValidationError(kInvalidPlan);
  Json plan;
  try {
    plan = parse_json(bytes);
  } catch (const ValidationError&) {
    throw ValidationError(kStalePlan);
  }
  if (!plan.is_object() || !fresh(plan, clock())) throw ValidationError(kStalePlan);
  // read_receipt also fails when the target no longer holds a receipt.
  const Json receipt = installation_store::read_receipt(pf::path_from_text(member_string(plan, "target")));
  if (receipt["id"] != member(plan, "id")) throw ValidationError(kTargetChanged);
  return plan;
}

WorkerOptions::WorkerOptions()
    : stamp(pf::process_stamp),
      uninstall([](const fs::path& target, const Json& clear_data) {
        return uninstall_install::uninstall(target, clear_data);
      }) {}

Json run_uninstall_worker(const fs::path& path, std::string_view digest, const WorkerOptions& options) {
  Json plan = load_uninstall_plan(path, digest, options.wall);
  const auto pid = static_cast<std::uint32_t>(member_uint(plan, "owner_pid"));
  const std::uint64_t owner = member_uint(plan, "owner_stamp");
  // The entry's uninstaller file stays in use until that very process has ended; an id that now
  // names another process ends the wait as well.
  const double start = options.clock();
  // The loop ends once the stamp differs, which includes an ended process or a stamp that cannot
  // be read, since an empty optional never equals a value.
  while (options.stamp(pid) == owner) {
    // With a five-second wait_seconds, for example, about fifty polls of 0.1 s run before the
    // TimeoutError.
    if (options.clock() - start >= options.wait_seconds) throw TimeoutError(kEntryStillRunning);
    options.sleep(0.1);
  }
  // The wait may take long, so freshness and the receipt id are checked again right before
  // anything is removed.
  plan = load_uninstall_plan(path, digest, options.wall);
  UninstallResult result = options.uninstall(pf::path_from_text(member_string(plan, "target")), member(plan, "clear_data"));
  Json record = result.to_json();
  // The result goes into the work directory, under the name both clean-ups delete.
  upd::write_json(child(upd::plain_path(path).parent_path(), WORKER_RESULT_NAME), record);
  return record;
}

std::optional<fs::path> default_interpreter() {
#ifdef _WIN32
  // By its full path: a program name alone would be looked up in the current directory first.
  auto windows = pf::get_environment("WINDIR");
  // With WINDIR unset or empty the conventional Windows folder is assumed.
  return pf::path_from_text(windows && !windows->empty() ? *windows : std::string("C:\\Windows")) / "System32" /
         "WindowsPowerShell" / "v1.0" / "powershell.exe";
#else
  return std::nullopt;
#endif
}

// Exit codes match cleanup_directory: 2 refuses a directory outside the temporary directory,
// without the prefix or a reparse point, 0 means removed or already gone, 1 follows 60 failed
// attempts 500 ms apart, about 30 s. The prefix and the three file names are written into the
// script itself, separate from the C++ constants. Delete with $false is not recursive, so any
// other entry makes the attempt fail.
std::string cleanup_script() {
  return R"PS($ErrorActionPreference = 'Stop'
[Console]::InputEncoding = [System.Text.Encoding]::UTF8
$request = [Console]::In.ReadToEnd() | ConvertFrom-Json
$directory = [System.IO.Path]::GetFullPath([string]$request.directory).TrimEnd('\')
$temp = [System.IO.Path]::GetFullPath([System.IO.Path]::GetTempPath()).TrimEnd('\')
$parent = [System.IO.Path]::GetDirectoryName($directory)
$name = [System.IO.Path]::GetFileName($directory)
if (-not [string]::Equals($parent, $temp, [System.StringComparison]::OrdinalIgnoreCase) -or
    -not $name.StartsWith('kivo-uninstall-', [System.StringComparison]::Ordinal)) {
  exit 2
}
for ($attempt = 0; $attempt -lt 60; $attempt++) {
  try {
    if ([System.IO.Directory]::Exists($directory)) {
      $attributes = [System.IO.File]::GetAttributes($directory)
      if (($attributes -band [System.IO.FileAttributes]::ReparsePoint) -ne 0) { exit 2 }
      foreach ($file in @('uninstall.exe', 'plan.json', 'result.json')) {
        $path = [System.IO.Path]::Combine($directory, $file)
        if ([System.IO.File]::Exists($path)) { [System.IO.File]::Delete($path) }
      }
      [System.IO.Directory]::Delete($directory, $false)
    }
    exit 0
  } catch {
    Start-Sleep -Milliseconds 500
  }
}
exit 1
)PS";
}

std::vector<std::string> cleanup_arguments() {
  // -EncodedCommand takes base64 of UTF-16LE text, which avoids quoting the script on the command
  // line.
  return {"-NoProfile", "-NonInteractive", "-EncodedCommand", detail::base64_utf16le(cleanup_script())};
}

void cleanup_worker_later(const fs::path& work_value, const CleanupOptions& options) {
  const fs::path work = upd::plain_path(work_value);
  const fs::path temp = checked_temp();
  // The place is checked before either way of deleting starts, so a wrong path raises here and
  // nothing is launched.
  if (!worker_place(work, temp)) throw ValidationError(kBadCleanupDirectory);
  if (!options.interpreter) {
    // The worker's own executable can be deleted while it runs here, so the clean-up waits for
    // the worker to end the way the script on Windows waits for its file to come free.
    const std::uint32_t worker = pf::current_pid();
    const std::optional<std::uint64_t> stamp = pf::process_stamp(worker);
    // The task holds copies of the values; busy is true while a process with the worker's pid and
    // stamp runs, and false when the stamp could not be read.
    pf::run_detached([work, temp, worker, stamp] {
      return detail::cleanup_directory(work, temp, 60, 0.5, sleep_seconds,
                                       [&] { return stamp && pf::process_stamp(worker) == stamp; });
    });
    return;
  }
  pf::SpawnOptions spawn;
  spawn.program = *options.interpreter;
  spawn.arguments = cleanup_arguments();
  spawn.working_directory = temp;
  spawn.hidden_window = true;
  // The directory reaches the script as one JSON line on stdin; the script reads to the end, so
  // stdin must be closed after writing.
  spawn.stdin_mode = pf::Stdio::kPipe;
  spawn.stdout_mode = pf::Stdio::kNull;
  spawn.stderr_mode = pf::Stdio::kNull;
  pf::Child script = pf::spawn(spawn);
  Json input = Json::object();
  input["directory"] = pf::path_text(work);
  script.write_stdin_and_close(dump_line(input));
}

// Any std::exception during an attempt, including a busy worker, causes one pause and another
// attempt. Only the three worker files are deleted; any other entry makes the directory removal
// fail on each attempt and finally returns 1.
int detail::cleanup_directory(const fs::path& directory_value, const fs::path& temp_value, int attempts, double pause,
                              const SleepFn& sleep, const std::function<bool()>& busy) {
  const fs::path directory = pf::absolute_path(directory_value);
  const fs::path temp = pf::absolute_path(temp_value);
  if (!worker_place(directory, temp)) return 2;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    try {
      if (busy && busy()) throw RuntimeError("the worker still runs");
      pf::FileStatus status = pf::status_nofollow(directory);
      if (status.exists) {
        if (upd::detail::is_redirect(status)) return 2;
        for (std::string_view name : {WORKER_EXE_NAME, WORKER_PLAN_NAME, WORKER_RESULT_NAME}) {
          const fs::path file = child(directory, name);
          if (pf::status_nofollow(file).exists) pf::remove_file(file);
        }
        pf::remove_empty_directory(directory);
      }
      return 0;
    } catch (const std::exception&) {
      sleep(pause);
    }
  }
  return 1;
}

// Each UTF-16 unit becomes two bytes, low byte first; every three bytes give four characters, and
// '=' pads a short last group. "A" gives bytes 41 00, chunk 0x410000, hence "QQA=".
std::string detail::base64_utf16le(const std::string& utf8) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (char16_t unit : utf8_to_utf16(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t chunk = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) chunk |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(chunk >> 18) & 63]);
    out.push_back(kAlphabet[(chunk >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(chunk >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[chunk & 63] : '=');
  }
  return out;
}

}  // namespace kivo::uninstall_install
