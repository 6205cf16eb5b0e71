/*
 * Builds sandboxed end-to-end setups: a demo installation with user files, and a newer release
 * folder packed into an archive plus descriptor by the build's packing tool. An update then goes
 * through prepare() or prepare_in_this_process(), which pass the new plan file to adopt(). adopt()
 * fills plan_path, work, digest, id and manifest, which the updater launches, status() and
 * expected_new_fingerprint() all read, so one of those must run first. The demo programs append
 * JSON lines to the two events files that the configs name; events() and wait_event() read those
 * files back.
 */
#include "tests/e2e/update_fixture.h"

#include <thread>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "core/update_install/prepare.h"
#include "core/update_install/release.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace kivo::e2e {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using kivo::testing::write_file;

// Each path comes from a macro the build defines and is turned into a path by path_from_text.
fs::path demo_app() { return pf::path_from_text(KIVO_DEMO_APP_PATH); }
fs::path kivo_tool() { return pf::path_from_text(KIVO_TOOL_PATH); }
fs::path updater() { return pf::path_from_text(KIVO_UPDATER_PATH); }

namespace {

// Creates missing parent folders and overwrites an existing target, then adds owner read, write
// and execute bits to whatever the source carried, so the copy can be run and a later call can
// replace it.
void copy_program_file(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
}

}  // namespace

// The readme text carries the config's version, so the old and new trees also differ in that file:
// version "2.1.0" writes "readme 2.1.0".
void make_program(const fs::path& dir, const Json& config, const std::string& exe_name) {
  copy_program_file(demo_app(), dir / kivo::testing::u8path(exe_name));
  write_file(dir / "_internal" / "demo-app.json", dump_line(config));
  copy_program_file(updater(), dir / "_internal" / "kivo-updater.exe");
  write_file(dir / "_internal" / "cloud-probe-profile.json", "{}");
  write_file(dir / "_internal" / "assets" / "release-public.hex", "00");
  write_file(dir / kivo::testing::u8path("先看这里.txt"), "readme " + member_string(config, "version"));
}

Json old_config() { return {{"version", "2.0.0"}, {"exit_after", 20}}; }

// Keys of `extra` replace or add to the defaults: new_config({{"probe_exit", 3}}) yields version
// 2.1.0, the default exit_after and probe_exit 3, and an `extra` holding "version" replaces it.
Json new_config(Json extra) {
  Json config = {{"version", "2.1.0"}, {"exit_after", 20}};
  for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
  return config;
}

// The tool gets 120 seconds. A nonzero exit throws with its standard error text, and its standard
// output is parsed as the descriptor JSON.
Json pack_release(const fs::path& program, const std::string& version, const fs::path& archive) {
  pf::SpawnOptions pack;
  pack.program = kivo_tool();
  pack.arguments = {"pack-release", pf::path_text(program), version, pf::path_text(archive)};
  pf::RunResult packed = pf::run_capture(pack, 120);
  if (packed.exit_code != 0) throw std::runtime_error("pack-release failed: " + packed.err);
  return parse_json(packed.out);
}

namespace {

// Same merge as new_config, but `config` is taken by value, so the caller's config (a pair's
// shared one) is left unchanged.
Json merged(Json config, const Json& extra) {
  for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
  return config;
}

// The user's own files that every fixture's installation holds beside the program.
void add_user_files(const fs::path& installation) {
  write_file(installation / "data" / "notes.txt", "user notes");
  write_file(installation / "settings.ini", "theme=dark");
}

}  // namespace

// The "events" entries are set before make_program writes the data files, so each program writes
// its events to its own file in the sandbox. The archive name is built from the version, e.g.
// KivoAssistant-2.1.0-pc-beta.zip.
UpdateFixture::UpdateFixture(Json old_config, Json new_config) {
  apps = sandbox / "apps";
  installation = apps / "Demo";
  old_events = sandbox / "old-events.jsonl";
  new_events = sandbox / "new-events.jsonl";
  old_config["events"] = pf::path_text(old_events);
  new_config["events"] = pf::path_text(new_events);
  old_version = member_string(old_config, "version");
  new_version = member_string(new_config, "version");

  // The installation: the old program and the user's own files.
  make_program(installation, old_config, "栗栗助手.exe");
  add_user_files(installation);
  // The fingerprint is taken after the user files are added, so comparisons against it cover them
  // too; dereferencing assumes tree_hash produced a value.
  initial_fingerprint = *update_recovery::tree_hash(installation);

  // The release, packed as release engineering does.
  fs::path program = sandbox / "release-src";
  make_program(program, new_config, "栗栗助手.exe");
  archive = sandbox / ("KivoAssistant-" + new_version + "-pc-beta.zip");
  descriptor = pack_release(program, new_version, archive);
  descriptor_path = sandbox / "release.json";
  write_file(descriptor_path, dump_line(descriptor));
}

// Like the two-config constructor but without user files: old_program is a template that each
// fixture built from the pair copies.
ReleasePair::ReleasePair() {
  old_events = dir / "old-events.jsonl";
  new_events = dir / "new-events.jsonl";
  old_config = e2e::old_config();
  Json new_config = e2e::new_config();
  old_config["events"] = pf::path_text(old_events);
  new_config["events"] = pf::path_text(new_events);
  new_version = member_string(new_config, "version");
  old_program = dir / "old-program";
  make_program(old_program, old_config, "栗栗助手.exe");
  const fs::path program = dir / "release-src";
  make_program(program, new_config, "栗栗助手.exe");
  archive = dir / ("KivoAssistant-" + new_version + "-pc-beta.zip");
  descriptor = pack_release(program, new_version, archive);
  descriptor_path = dir / "release.json";
  write_file(descriptor_path, dump_line(descriptor));
}

UpdateFixture::UpdateFixture(const ReleasePair& pair, Json old_extra, std::optional<fs::path> apps_dir) {
  apps = apps_dir ? *apps_dir : sandbox / "apps";
  installation = apps / "Demo";
  old_events = pair.old_events;
  new_events = pair.new_events;
  // The events files are shared by every fixture of the pair, so lines left by an earlier fixture
  // would otherwise satisfy this one's wait_event; removing a missing file is not an error.
  for (const fs::path& events : {old_events, new_events}) fs::remove(events);
  const Json config = merged(pair.old_config, old_extra);
  old_version = member_string(config, "version");
  new_version = pair.new_version;
  fs::create_directories(apps);
  fs::copy(pair.old_program, installation, fs::copy_options::recursive);
  // The copied data file is rewritten with `old_extra` merged in, so the change applies to this
  // installation only and the pair's template stays as it was.
  write_file(installation / "_internal" / "demo-app.json", dump_line(config));
  add_user_files(installation);
  initial_fingerprint = *update_recovery::tree_hash(installation);
  archive = pair.archive;
  descriptor = pair.descriptor;
  descriptor_path = pair.descriptor_path;
}

std::string UpdateFixture::prepare() {
  // The installed program prepares its own update and exits, as in production, so the plan's
  // owner has gone before any updater waits for it.
  pf::SpawnOptions options;
  options.program = installation / kivo::testing::u8path("栗栗助手.exe");
  options.arguments = {"--update-from", pf::path_text(archive), pf::path_text(descriptor_path), "--prepare-only"};
  options.working_directory = installation;
  options.stdin_mode = pf::Stdio::kNull;
  pf::RunResult run = pf::run_capture(options, 120);
  if (run.exit_code != 0) throw std::runtime_error("preparation refused: " + run.err);
  // The program prints the plan path on standard output; trailing CR and LF are stripped before it
  // is turned into a path.
  std::string printed = run.out;
  while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r')) printed.pop_back();
  return adopt(pf::path_from_text(printed));
}

// The test process itself calls prepare_update, with old_version as the installed version, and so
// remains the plan's owner.
std::string UpdateFixture::prepare_in_this_process(bool wait_owner_handoff) {
  upd::PrepareOptions options;
  options.wait_owner_handoff = wait_owner_handoff;
  return adopt(upd::prepare_update(archive, descriptor, installation,
                                  installation / kivo::testing::u8path("栗栗助手.exe"), old_version, options));
}

// The work directory is taken to be the plan's parent folder. The digest is the plan file's
// SHA-256 and is also what the updater receives beside the plan path.
std::string UpdateFixture::adopt(const fs::path& plan) {
  plan_path = plan;
  work = plan.parent_path();
  digest = upd::sha256(plan_path);
  Json record = upd::load_plan(plan_path, digest);
  id = member_string(record, "id");
  manifest = record["files"];
  return digest;
}

// On timeout the child is killed and then waited for, so no process is left behind, and -1 is
// returned.
int UpdateFixture::run_updater(double timeout) {
  pf::Child child = start_updater();
  auto code = child.wait(timeout);
  if (!code) {
    child.kill();
    child.wait();
    return -1;
  }
  return *code;
}

pf::Child UpdateFixture::start_updater() {
  // Null standard streams: under Wine the first window of a session starts a desktop process that
  // would inherit captured pipes and keep them open after the updater has ended.
  pf::SpawnOptions options;
  options.program = work / "kivo-updater.exe";
  options.arguments = {pf::path_text(plan_path), digest};
  options.working_directory = work;
  options.stdin_mode = pf::Stdio::kNull;
  options.stdout_mode = pf::Stdio::kNull;
  options.stderr_mode = pf::Stdio::kNull;
  // Outcome dialogs go to a file instead of a message box that nobody would answer.
  options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(sandbox / "dialogs.log");
  return pf::spawn(options);
}

UpdateFixture::Reported UpdateFixture::run_updater_reporting(double timeout) {
  // Dialogs go to the log on Windows and to standard error elsewhere; only the POSIX updater's
  // standard error is captured, for the reason start_updater() gives.
  const fs::path log = sandbox / "dialogs.log";
  // The log is removed first so that only this run's dialogs are read back.
  fs::remove(log);
  pf::SpawnOptions options;
  options.program = work / "kivo-updater.exe";
  options.arguments = {pf::path_text(plan_path), digest};
  options.working_directory = work;
  options.set_environment[std::string(pf::DIALOG_LOG_VARIABLE)] = pf::path_text(log);
  Reported out;
#ifdef _WIN32
  options.stdin_mode = options.stdout_mode = options.stderr_mode = pf::Stdio::kNull;
  pf::Child child = pf::spawn(options);
  auto code = child.wait(timeout);
  if (!code) {
    child.kill();
    child.wait();
  }
  // After a timeout `code` is empty, so the reported code is -1.
  out.code = code.value_or(-1);
#else
  pf::RunResult run = pf::run_capture(options, timeout);
  out.code = run.timed_out ? -1 : run.exit_code;
  out.dialog = run.err;
#endif
  // Dialog log text is appended after any captured standard error.
  if (pf::status_nofollow(log).exists) out.dialog += kivo::testing::read_file(log);
  return out;
}

// A missing or unreadable file gives an empty list. Lines are split on '\n', and empty or
// unparsable lines, such as one still being written, are skipped: "a\n\nb" is read as "a" and "b".
std::vector<Json> UpdateFixture::events(bool new_program) const {
  std::vector<Json> out;
  std::string text;
  try {
    text = kivo::testing::read_file(new_program ? new_events : old_events);
  } catch (...) {
    return out;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty()) {
      try {
        out.push_back(parse_json(line));
      } catch (...) {
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<Json> UpdateFixture::wait_event(bool new_program, const std::string& event, double seconds) const {
  const double deadline = monotonic_seconds() + seconds;
  // do-while reads at least once even when `seconds` is 0. The first matching event in file order
  // is returned, including ones written before this call.
  do {
    for (const Json& e : events(new_program))
      if (e.value("event", "") == event) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (monotonic_seconds() < deadline);
  return std::nullopt;
}

pf::Child UpdateFixture::start_installed(std::vector<std::string> arguments) const {
  pf::SpawnOptions options;
  options.program = installation / kivo::testing::u8path("栗栗助手.exe");
  options.arguments = std::move(arguments);
  options.working_directory = installation;
  options.stdin_mode = pf::Stdio::kNull;
  options.stdout_mode = pf::Stdio::kNull;
  options.stderr_mode = pf::Stdio::kNull;
  return pf::spawn(options);
}

// Builds a scratch tree from the staged release in work/new plus the installation's data folder
// and settings.ini, hashes it and removes it. The user files are read from the installation, so
// this must run while they still hold their pre-update content.
std::string UpdateFixture::expected_new_fingerprint() const {
  const fs::path tree = sandbox / "expected-new";
  fs::remove_all(tree);
  fs::copy(work / "new", tree, fs::copy_options::recursive);
  fs::copy(installation / "data", tree / "data", fs::copy_options::recursive);
  fs::copy_file(installation / "settings.ini", tree / "settings.ini");
  std::string fingerprint = *update_recovery::tree_hash(tree);
  fs::remove_all(tree);
  return fingerprint;
}

// Reads work/status.json, so a plan must have been adopted first.
Json UpdateFixture::status() const { return parse_json(kivo::testing::read_file(work / "status.json")); }

std::optional<std::string> UpdateFixture::fingerprint(const fs::path& path) const {
  return update_recovery::tree_hash(path);
}

}  // namespace kivo::e2e
