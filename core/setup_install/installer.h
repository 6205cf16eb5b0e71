// The installer's decisions, shared by every face of setup: the setup program's window, its silent
// mode and `kivo setup`. Each face only shows what these say and passes on what the user chose, so
// that a directory, a shortcut slot or an unfinished transaction is judged the same way by all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "core/setup_install/assistant_check.h"
#include "platform/spawn.h"

namespace kivo::setup_install {

namespace fs = std::filesystem;

// What a setup into a chosen directory would do.
enum class SetupAction {
  kNewInstall,  // nothing there, or an empty folder
  kRepair,      // a managed installation of the same version
  kUpgrade,     // a managed installation of an older version
  kRecover,     // an unfinished transaction of the directory must be recovered first
  kRefused,     // the directory cannot take this release; `message` says why
};

struct TargetAssessment {
  std::optional<fs::path> directory;  // normalised, once the directory passed validation
  std::string state;                  // directory_state(), "" when validation refused it
  std::optional<std::string> installed_version;
  SetupAction action = SetupAction::kRefused;
  std::string message;            // what will happen, or why not, for the user
  std::vector<Json> unfinished;   // unfinished transactions beside it (discovery rows), in order

  bool can_install() const {
    return action == SetupAction::kNewInstall || action == SetupAction::kRepair || action == SetupAction::kUpgrade;
  }
};

// Judges the directory `text` for a setup of `release_version`, reading only and in the order the
// preparation checks: the target's validation, an unfinished transaction beside it, its state, a
// foreign folder, a newer version. Never raises for the directory's sake: every refusal is the
// returned action with its message.
TargetAssessment assess_target(const std::string& text, const std::string& release_version);

// The plain-language texts of the assessment (the refusals carry the library's own messages).
std::string new_install_message(const std::string& version, bool empty_folder);
std::string repair_message(const std::string& version);
std::string upgrade_message(const std::string& installed, const std::string& version);

// Who a shortcut slot serves today, seen from one installation directory.
enum class SlotHolder {
  kNone,        // no link in the slot
  kThis,        // a link to an application executable directly in the directory
  kOther,       // a link to anything else: another copy, or a program the user put there
  kKept,        // an entry kept whatever is chosen: one that cannot be read as a link, or a
                // link without a file-system target
};

struct SlotView {
  std::string slot;  // "Desktop" or "Programs"
  std::string link;
  std::string target;
  std::string warning;  // the inventory's warning, if any
  SlotHolder holder = SlotHolder::kNone;
  // Only a slot that another copy holds is offered for taking over: one of this directory is
  // rewritten anyway, an empty one is simply made, a kept one is never touched.
  bool offers_take_over() const { return holder == SlotHolder::kOther; }
};

// The inventory rows seen from `directory`.
std::vector<SlotView> slot_views(const Json& inventory, const fs::path& directory);

// The slot names of a "Desktop,Programs" list, each at most once; nullopt for an empty list or
// a name that is not a slot.
std::optional<std::vector<std::string>> parse_slot_list(const std::string& text);

// The shortcut selection for taking over `slots`: the exact current target of each of those
// slots that offers a take-over. Nothing is taken over unasked, and a slot that offers none adds
// nothing.
Json take_over_selection(const std::vector<SlotView>& views, const std::vector<std::string>& slots);

// What the setup installs: the release and where.
struct InstallRequest {
  fs::path archive;
  fs::path descriptor;  // the release descriptor file
  fs::path directory;
  Json selection = Json::object();  // the shortcut selection
  // The updater shows no progress window and no dialog (its --quiet), for a face that shows no
  // window and reports the outcome itself.
  bool quiet_updater = false;
};

struct StartedUpdater {
  fs::path plan;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> stamp;
};

// Prepares the setup in this process, which so becomes the plan's owner, and starts the updater
// on the plan. The updater changes nothing until this process has exited. Raises what the
// preparation raises (its refusals are ValidationError) and the start's OsError.
StartedUpdater prepare_and_start(const InstallRequest& request);

// The body of a preparing child: prepare_and_start() on its arguments (ARCHIVE DESCRIPTOR
// DIRECTORY SELECTION-JSON, then "quiet" for a quiet updater), the report {plan, updater_pid, updater_stamp} as one line on standard
// output, exit 0. A refusal writes its message on standard error and exits 1, any other failure
// exits 2 the same way.
int preparing_child_main(const std::vector<std::string>& args);

// The options of the running-copy check of an installer. Test builds take the process list from
// a program named in the environment instead (see installer.cpp); a release build has no such
// hook.
AssistantCheckOptions installer_assistant_check();

// The phases a waiting face may show progress for.
enum class InstallPhase { kPreparing, kInstalling, kRecovering };

struct InstallOptions {
  // The spawn options of a child that runs preparing_child_main() with these arguments.
  std::function<platform::SpawnOptions(const std::vector<std::string>& args)> preparing_child;
  // Called every few seconds while the face waits, with the seconds waited in the phase.
  std::function<void(InstallPhase, double)> progress;
  AssistantCheckOptions assistant;
  double progress_every_seconds = 3;
};

// The whole setup for a face that waits for the outcome: the running-copy refusal, the
// preparation in a child process (the plan's owner must exit before the updater changes
// anything), the updater followed to its end, and its final status record returned. Refusals of
// the checks and of the preparation raise ValidationError with their message; a preparation that
// failed otherwise raises RuntimeError. An updater that left no status record gives
// {"state": "failed", "message": ...} from its error record.
Json install_and_wait(const InstallRequest& request, const InstallOptions& options);

// The unfinished transactions of `rows` that the updater can recover (those with a plan digest).
std::vector<Json> recoverable(const std::vector<Json>& rows);

// Runs the updater's --recover on each recoverable unfinished transaction of `directory`, in the
// order of discovery, waiting for each, and returns discovery's rows afterwards. `progress` as in
// InstallOptions.
std::vector<Json> recover_unfinished(const fs::path& directory,
                                     const std::function<void(InstallPhase, double)>& progress = nullptr,
                                     bool quiet_updater = false);

// True iff every row is finished.
bool all_finished(const std::vector<Json>& rows);

// Waits for the process `pid` created at `stamp` to end (bounded by `limit_seconds`), calling
// `progress` every `every_seconds`. A process that is gone, or whose id now names another, has
// ended. Returns false at the limit.
bool wait_for_process(std::uint32_t pid, std::uint64_t stamp, double limit_seconds, double every_seconds,
                      const std::function<void(double)>& progress);

}  // namespace kivo::setup_install
