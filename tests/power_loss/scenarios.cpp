/*
 * Builds each simulated transaction and the check that runs in every disk state. run_install
 * writes the old installation (none for setup), prepares a stage and plan with the installer's own
 * operations, and records all of it plus the install under stubbed process, clock and launch
 * hooks. run_recovery instead records a recovery started from a point inside a recorded update.
 * Each Run keeps the initial model, the log, the tree fingerprints before and after, and every
 * complete version of the records recovery reads. simulate replays the log point by point and runs
 * check_state on each disk state; check_disk_state replays up to one chosen point and loss.
 */
#include "tests/power_loss/scenarios.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/install.h"
#include "core/update_install/launch.h"
#include "core/update_install/plan.h"
#include "core/update_recovery/durable.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/power_loss/recovery_call.h"
#include "tests/power_loss/simulator.h"

namespace kivo::power_loss {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
namespace ur = kivo::update_recovery;
using Kind = pf::FsChange::Kind;

namespace {

// Caps only the messages simulate keeps; the violation count keeps growing past it.
constexpr std::size_t kMessages = 5;
// Work-directory records that check_state requires to match, byte for byte, a complete version
// seen during the run.
const char* const kRecords[] = {"plan.json", "recovery.json", "started.json"};

// Used only for the old installation, before any Recording exists in run_install, so nothing it
// writes appears in a log.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Writes a file the way extraction does: created exclusively, written, never flushed.
void stage_file(const fs::path& stage, const std::string& name, const std::string& bytes, Json& files) {
  fs::path target = stage;
  std::string rest = name;
  // Each slash-separated component but the last becomes a directory, created only when missing.
  // For example, "_internal/core.dll" creates stage/_internal, and the next file under _internal
  // finds it already there.
  for (std::size_t slash; (slash = rest.find('/')) != std::string::npos; rest = rest.substr(slash + 1)) {
    target /= pf::path_from_text(rest.substr(0, slash));
    if (!pf::status_nofollow(target).exists) pf::create_directory(target);
  }
  target /= pf::path_from_text(rest);
  pf::File file = pf::File::open(target, pf::File::Mode::kCreateExclusive);
  file.write_all(bytes.data(), bytes.size());
  file.close();
  // The digest is taken from the file as written and becomes the plan's expected content for that
  // name.
  files[name] = upd::sha256(target);
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kCreate: return "create";
    case Kind::kWrite: return "write";
    case Kind::kSync: return "sync";
    case Kind::kRename: return "rename";
    case Kind::kReplace: return "replace";
    case Kind::kRemoveFile: return "remove";
    case Kind::kCreateDirectory: return "mkdir";
    case Kind::kRemoveDirectory: return "rmdir";
    case Kind::kSyncDirectory: return "sync-dir";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// One transaction, recorded: the tree before it, its log and what a correct end may look like.
struct Run {
  fs::path root;
  fs::path installation;
  fs::path work;
  fs::path plan_path;
  std::string digest;
  // The disk just before recording began; each replay starts from a copy of it.
  std::optional<DiskModel> initial;
  std::vector<pf::FsChange> log;
  std::optional<std::string> old_tree;  // fingerprint before the transaction
  std::optional<std::string> new_tree;  // after a successful one; unset when none may result
  std::string outcome;                  // what the uninterrupted run returned
  std::string expected;                 // what it must return
  // Every complete version of each record that recovery reads, by name.
  std::map<std::string, std::set<std::string>> versions;
};

// Notes each complete version a record takes: what is renamed into place under its name.
void collect_versions(DiskModel model, const std::vector<pf::FsChange>& log,
                      std::map<std::string, std::set<std::string>>& versions) {
  // The model is a copy advanced one change at a time. At each rename, the source's volatile
  // content is therefore exactly what the run had written by then, flushed or not.
  for (const pf::FsChange& change : log) {
    if (change.kind == Kind::kRename || change.kind == Kind::kReplace) {
      const std::string name = change.destination.filename().string();
      for (const char* record : kRecords)
        if (name == record)
          if (const std::string* bytes = model.volatile_file(change.path)) versions[name].insert(*bytes);
    }
    model.apply(change);
  }
}

// The old installation, as the initial tree, written outside the log.
void write_old_installation(const fs::path& installation) {
  put(installation / pf::path_from_text("栗栗助手.exe"), "old program");
  put(installation / "_internal" / "core.dll", "old core");
  put(installation / "_internal" / "sub" / "old.dat", "old data");
  put(installation / pf::path_from_text("先看这里.txt"), "old readme");
  put(installation / "data" / "save.db", "user data");
  put(installation / "config.json", "{\"user\": true}");
}

// Every run starts from an emptied `disk` directory under the sandbox, so repeated runs in one
// sandbox never see each other's files.
Run run_install(Scenario scenario, const fs::path& sandbox) {
  Run run;
  run.root = sandbox / "disk";
  fs::remove_all(run.root);
  fs::create_directories(run.root);
  run.root = pf::absolute_path(run.root);
  run.installation = run.root / pf::path_from_text("栗栗助手");
  const bool setup = scenario == Scenario::kSetup;
  if (!setup) write_old_installation(run.installation);
  // Fingerprint taken before any work directory exists; for setup no installation has been written
  // yet.
  run.old_tree = ur::tree_hash(run.installation);
  // The model is read from disk now, so the work directory and everything after it enter the model
  // only through the log.
  run.initial.emplace(run.root);

  const std::string id = uuid4_hex();
  run.work = upd::work_dir_for(run.installation, id);
  run.plan_path = upd::work_file(run.work, upd::PLAN_NAME);
  const fs::path stage = upd::work_file(run.work, upd::STAGE_NAME);
  const fs::path backup = upd::work_file(run.work, upd::BACKUP_NAME);

  // Everything from the creation of the work directory through the end of install falls inside
  // this recording.
  Recording recording;
  // Preparation, with the same operations as the real one: nothing of it is flushed.
  pf::create_directory(run.work);
  pf::create_directory(stage);
  Json files = Json::object();
  stage_file(stage, "栗栗助手.exe", "new program", files);
  stage_file(stage, "_internal/core.dll", "new core", files);
  stage_file(stage, "_internal/kivo-updater.exe", "new updater", files);
  stage_file(stage, "本次更新.txt", "what is new", files);
  upd::PlanCommon common;
  common.id = id;
  common.created = wall_seconds();
  common.installation = run.installation;
  common.executable = "栗栗助手.exe";
  common.version = "2.0.0";
  common.owner_pid = 1;
  common.owner_stamp = 1;
  common.files = files;
  Json plan;
  if (setup) {
    upd::SetupPlanFields fields;
    // Copies the shared fields into the base part of the derived field set; its own fields are set
    // next.
    static_cast<upd::PlanCommon&>(fields) = common;
    fields.new_install = true;
    plan = upd::make_setup_plan(fields);
  } else {
    upd::UpdatePlanFields fields;
    static_cast<upd::PlanCommon&>(fields) = common;
    fields.current_version = "1.0.0";
    plan = upd::make_update_plan(fields);
  }
  upd::write_json(run.plan_path, plan);
  run.digest = upd::sha256(run.plan_path);

  upd::InstallOptions options;
  // These hooks remove other processes and real time: no probe, no stamps, nothing to shut down,
  // no waiting.
  options.probe = [](const fs::path&, const fs::path&, const std::string&) {};
  options.stamp = [](std::uint32_t) { return std::optional<std::uint64_t>{}; };
  options.shutdown = [](const fs::path&, const std::function<bool()>&) { return std::vector<std::uint32_t>{}; };
  options.sleep = [](double) {};
  auto now = std::make_shared<double>(0);
  // Each reading advances a shared counter by half a second, so time passes only as install reads
  // it; the third reading is 1.5.
  options.clock = [now] { return *now += 0.5; };
  const bool exits_early = scenario == Scenario::kRollback;
  const fs::path work = run.work;
  options.launch = [exits_early, work](const fs::path&, const fs::path&, const std::optional<std::string>& version) {
    // For rollback the launched program never acknowledges and its check returns true; the
    // expected outcome is "restored".
    if (exits_early) return upd::LaunchedProgram{999999, [] { return true; }};
    // The new program acknowledges as the main application does.
    if (version) {
      ::setenv(std::string(upd::ACK_VARIABLE).c_str(), pf::path_text(upd::work_file(work, upd::STARTED_NAME)).c_str(), 1);
      upd::startup_ack(*version);
    }
    return upd::LaunchedProgram{pf::current_pid(), [] { return false; }};
  };
  if (scenario == Scenario::kSwap) {
    const fs::path installation = run.installation;
    // A window holding the installation directory: the whole move is refused, entries still move.
    options.rename = [installation, backup](const fs::path& source, const fs::path& destination) {
      // Only the move of the whole installation into the backup fails, with EACCES, so install has
      // to move entries one by one; every other rename goes through.
      if (source == installation && destination == backup) throw OsError("directory held open", 5, EACCES);
      upd::rename_released(source, destination);
    };
  }
  run.expected = scenario == Scenario::kRollback ? "restored" : "installed";
  run.outcome = upd::install(run.plan_path, run.digest, options);
  recording.stop();
  run.log = std::move(recording.log);
  // Versions are collected after the run by replaying the finished log over a copy of the initial
  // model.
  collect_versions(*run.initial, run.log, run.versions);
  // new_tree stays unset when the run did not install, so any later "installed" state counts as a
  // violation.
  if (run.outcome == "installed") run.new_tree = ur::tree_hash(run.installation);
  return run;
}

// Returns the index of the first matching change at or after `from`. A missing change means the
// run no longer does what the scenario expects, so it throws.
std::size_t find_change(const std::vector<pf::FsChange>& log, const std::function<bool(const pf::FsChange&)>& match,
                        std::size_t from = 0) {
  for (std::size_t i = from; i < log.size(); ++i)
    if (match(log[i])) return i;
  throw std::logic_error("the recorded run lacks an expected change");
}

// A recovery of the update that a power loss interrupted at a chosen point, recorded from the disk
// state that point leaves when nothing is lost. `acknowledged` chooses a point after the
// acknowledgement and its journal record (recovery commits) instead of one before it (recovery
// rolls back).
Run run_recovery(const fs::path& sandbox, bool acknowledged) {
  // The update is recorded first; the disk is then set back to a point within it, and recovery is
  // recorded from there.
  Run update = run_install(Scenario::kUpdate, sandbox);
  auto named = [](const char* name) {
    return [name](const pf::FsChange& c) { return c.path.filename() == name || c.destination.filename() == name; };
  };
  std::size_t point;
  if (!acknowledged) {
    // Not acknowledged: the crash point is the first change naming started.tmp, and the replay
    // loop below stops before applying it.
    point = find_change(update.log, named("started.tmp"));
  } else {
    std::size_t ack = find_change(update.log, named("started.json"));
    // Acknowledged: the crash comes after the first directory sync at or after the first change
    // naming started.json; the +1 includes that sync.
    point = find_change(update.log, [](const pf::FsChange& c) { return c.kind == Kind::kSyncDirectory; }, ack) + 1;
  }
  DiskModel model = *update.initial;
  for (std::size_t i = 0; i < point; ++i) model.apply(update.log[i]);
  std::mt19937_64 random(0);
  // combinations() is at least 1, so a limit of 0 always samples. The first sample is the state
  // that loses nothing, so the disk becomes exactly what the update had written up to the point.
  model.materialise(model.states(0, 1, random).front());

  // The recovery run reuses the update's paths and digest and keeps its versions; the recovery's
  // own versions are added below. Its model is read from the disk just materialised.
  Run run = update;
  run.initial.emplace(run.root);
  Recording recording;
  Json result = recover(run.installation, run.plan_path, run.digest);
  recording.stop();
  run.outcome = result.value("state", "");
  run.expected = acknowledged ? "installed" : "restored";
  run.log = std::move(recording.log);
  collect_versions(*run.initial, run.log, run.versions);
  return run;
}

std::string describe(const pf::FsChange& change) {
  std::string text = kind_name(change.kind) + std::string(" ") + change.path.filename().string();
  if (!change.destination.empty()) text += " -> " + change.destination.filename().string();
  return text;
}

// The violation in the current disk state, or "".
std::string check_state(const Run& run) {
  const fs::path started = upd::work_file(run.work, upd::STARTED_NAME);
  // A record that is present must equal a complete version seen during the recorded run. A record
  // that was never renamed into place has no versions, so it fails whenever it is present.
  for (const char* name : kRecords) {
    const fs::path record = run.work / name;
    if (!fs::is_regular_file(record)) continue;
    auto versions = run.versions.find(name);
    if (versions == run.versions.end() || !versions->second.count(read_all(record)))
      return std::string("incomplete record ") + name + " (" + std::to_string(fs::file_size(record)) + " bytes)";
  }
  bool committed = false;
  // The transaction counts as acknowledged if the journal already says "installed" or the started
  // record survived; only then may recovery end installed.
  if (fs::is_regular_file(run.work / "recovery.json")) {
    Json envelope = parse_json(read_all(run.work / "recovery.json"));
    committed = envelope["record"]["state"] == "installed";
  }
  const bool acknowledged = committed || fs::is_regular_file(started);

  std::string state = "none";
  std::string message;
  try {
    // With no plan there is nothing to recover, and the state stays "none", which must leave the
    // old tree.
    if (fs::is_regular_file(run.plan_path)) {
      Json result = recover(run.installation, run.plan_path, run.digest);
      state = result.value("state", "");
      message = result.value("message", "");
    }
  } catch (const std::exception& error) {
    // Any exception from discovery or recovery is itself a violation.
    return std::string("recovery raised ") + error_kind(error) + ": " + error.what();
  }
  std::optional<std::string> tree;
  try {
    tree = ur::tree_hash(run.installation);
  } catch (const std::exception& error) {
    return std::string("the installation cannot be fingerprinted: ") + error.what();
  }
  if (state == "installed") {
    if (!run.new_tree) return "installed although no new program could have acknowledged";
    if (!acknowledged) return "installed without a durable acknowledgement";
    if (tree != run.new_tree) return "installed but the installation is not the new tree";
  } else if (state == "restored" || state == "failed" || state == "none") {
    // Restored, failed and no recovery all require the installation's fingerprint to equal the old
    // tree's.
    if (tree != run.old_tree) return "ended " + state + " but the installation is not the old tree";
  } else {
    // Any other state is a violation, reported with recovery's message.
    return "recovery ended " + state + ": " + message;
  }
  // Even a correct tree fails when discovery still lists an unfinished transaction afterwards.
  return finished_check(run.installation);
}

}  // namespace

const char* scenario_name(Scenario scenario) {
  switch (scenario) {
    case Scenario::kUpdate: return "update";
    case Scenario::kRollback: return "rollback";
    case Scenario::kSwap: return "program_swap";
    case Scenario::kInterruptedRecovery: return "interrupted_recovery";
    case Scenario::kSetup: return "setup";
  }
  return "?";
}

// Interrupted recovery checks two recorded recoveries, one rolling back and one committing; every
// other scenario checks its one install.
SimulationResult simulate(Scenario scenario, const fs::path& sandbox, const SimulationOptions& options) {
  std::vector<Run> runs;
  if (scenario == Scenario::kInterruptedRecovery) {
    runs.push_back(run_recovery(sandbox, false));
    runs.push_back(run_recovery(sandbox, true));
  } else {
    runs.push_back(run_install(scenario, sandbox));
  }
  SimulationResult result;
  // One random stream serves all runs and points, so the sampled states depend only on the seed
  // and on the order of the points.
  std::mt19937_64 random(options.seed);
  for (const Run& run : runs) {
    // A run that ends wrong even without interruption makes its crash points meaningless, so it
    // counts one violation and is skipped.
    if (run.outcome != run.expected) {
      result.violations++;
      result.messages.push_back("the uninterrupted run ended " + run.outcome);
      continue;
    }
    DiskModel model = *run.initial;
    const std::size_t count = run.log.size();
    // Point p is a crash after the first p changes: point 0 comes before any change and point
    // count after all of them. The model advances by one change per point.
    for (std::size_t point = 0; point <= count; ++point) {
      if (point > 0) model.apply(run.log[point - 1]);
      // With point_stride 3 and 10 changes, points 0, 3, 6, 9 and 10 are checked.
      if (point % options.point_stride != 0 && point != count) continue;
      result.crash_points++;
      for (const DiskModel::Choice& choice : model.states(options.enumerate_limit, options.samples, random)) {
        // materialise rewrites the root but leaves the model unchanged, so the next point
        // continues from it.
        model.materialise(choice);
        result.states++;
        std::string violation = check_state(run);
        if (violation.empty()) continue;
        result.violations++;
        if (result.messages.size() < kMessages) {
          std::ostringstream text;
          text << scenario_name(scenario) << ": crash after change " << point << "/" << count;
          if (point > 0) text << " (" << describe(run.log[point - 1]) << ")";
          text << "; lost: " << model.describe(choice) << "; " << violation;
          result.messages.push_back(text.str());
        }
      }
    }
  }
  return result;
}

std::string check_disk_state(Scenario scenario, const fs::path& sandbox, const DiskState& state) {
  // For interrupted recovery, only the rolled-back recovery is reproduced.
  Run run = scenario == Scenario::kInterruptedRecovery ? run_recovery(sandbox, false) : run_install(scenario, sandbox);
  if (run.outcome != run.expected) return "the uninterrupted run ended " + run.outcome;
  DiskModel model = *run.initial;
  std::size_t point = 0;
  // Applies changes up to and including the first one `after` matches; with no matcher, the whole
  // log.
  for (; point < run.log.size(); ++point) {
    model.apply(run.log[point]);
    if (state.after && state.after(run.log[point])) break;
  }
  // A matcher that never fires would otherwise test the end state without notice.
  if (state.after && point == run.log.size()) return "the crash point is not in the log";
  const DiskModel::Choice choice = model.losing(state.lost_entries, state.lost_data);
  model.materialise(choice);
  const std::string violation = check_state(run);
  return violation.empty() ? "" : "lost: " + model.describe(choice) + "; " + violation;
}

}  // namespace kivo::power_loss
