#include "core/setup_install/prepare_setup.h"

#include <system_error>

#include "common/clock.h"
#include "common/errors.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/shortcut_selection.h"
#include "core/installation_store/targets.h"
#include "core/release_cache/download_cache.h"
#include "core/update_install/plan.h"
#include "core/update_install/release.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::setup_install {

namespace upd = update_install;
namespace store = installation_store;

namespace detail {

std::array<int, 3> version_tuple(const Json& version) {
  if (!version.is_string() || !store::is_version(version.get_ref<const std::string&>()))
    throw ValidationError(std::string(kInvalidVersion));
  const std::string& text = version.get_ref<const std::string&>();
  std::array<int, 3> parts{};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    std::size_t end = text.find('.', start);
    parts[i] = std::stoi(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace detail

namespace {

// The parent and every missing ancestor; an existing one is fine.
void create_parents(const fs::path& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error)
    throw OsError("cannot create the directory " + platform::path_text(directory) + ": " + error.message(),
                  std::nullopt, error.value());
}

// `manifest` with the entry `from` renamed to `to` in its place, same digest.
Json rename_entry(const Json& manifest, const std::string& from, const std::string& to) {
  Json renamed = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it) renamed[it.key() == from ? to : it.key()] = it.value();
  return renamed;
}

}  // namespace

fs::path prepare_setup(const fs::path& archive, const Json& release, const fs::path& installation,
                       const std::optional<fs::path>& /*unused_updater*/, const SetupOptions& options) {
  // Checks: nothing exists yet that a refusal would have to undo.
  const fs::path target = store::validate_target(installation);
  const Json selection =
      store::validate_shortcut_selection(options.shortcut_targets.is_null() ? Json::object() : options.shortcut_targets);
  // Work directories live beside the target: without its parent there can be none to wait for.
  if (platform::status_nofollow(target.parent_path()).exists) update_recovery::require_no_pending(target);
  const std::string state = store::directory_state(target);
  if (state == store::STATE_FOREIGN) throw ValidationError(std::string(kForeignDirectory));
  const std::string version = member_string(release, "version");
  std::optional<std::string> source_version;
  if (state == store::STATE_MANAGED) {
    Json marker = store::read_install_marker(target);
    Json installed = marker.is_object() && marker.contains("version") ? marker["version"] : Json(nullptr);
    if (detail::version_tuple(installed) > detail::version_tuple(Json(version)))
      throw ValidationError(std::string(kNewerInstalled));
    source_version = installed.get<std::string>();
  }

  // From here on a failure leaves what was made: at worst a work directory without a plan, which
  // discovery passes over and which blocks no later preparation.
  create_parents(target.parent_path());
  const std::string id = uuid4_hex();
  const fs::path work = upd::work_dir_for(target, id);
  platform::create_directory(work);
  const fs::path stage = upd::work_file(work, upd::STAGE_NAME);
  platform::create_directory(stage);

  Json manifest = upd::extract_release(archive, release, stage);
  const fs::path updater = upd::plain_path(upd::work_file(stage, upd::RELEASE_UPDATER_NAME));

  // One fixed entry name, so that shortcuts and the uninstall entry never name a version.
  const std::string versioned = upd::release_executable_name(version);
  const std::string fixed = "栗栗助手.exe";
  platform::rename_no_replace(upd::work_file(stage, versioned), upd::work_file(stage, fixed));
  manifest = rename_entry(manifest, versioned, fixed);

  manifest[std::string(store::MARKER)] = store::write_install_marker(stage, version);
  Json maintenance = store::stage_maintenance(stage, target, version, manifest, updater);
  for (auto it = maintenance.begin(); it != maintenance.end(); ++it) manifest[it.key()] = it.value();

  platform::copy_file_keep_times(updater, upd::work_file(work, upd::UPDATER_NAME));

  upd::SetupPlanFields fields;
  fields.id = id;
  fields.created = wall_seconds();
  fields.installation = target;
  fields.executable = fixed;
  fields.version = version;
  fields.owner_pid = platform::current_pid();
  auto stamp = upd::process_stamp(fields.owner_pid);
  if (!stamp) throw OsError("the process stamp of this process cannot be read", std::nullopt, 3);
  fields.owner_stamp = *stamp;
  fields.files = manifest;
  fields.producer_build = diagnostic_identity::current_producer();
  fields.new_install = state == store::STATE_MISSING;
  fields.empty_install = state == store::STATE_EMPTY;
  fields.source_version = source_version;
  fields.shortcut_targets = selection;
  if (release_cache::registered_archive(archive)) fields.download_cache_archive = upd::plain_path(archive);
  const Json plan = upd::make_setup_plan(fields);

  const fs::path plan_path = upd::work_file(work, upd::PLAN_NAME);
  upd::write_json(plan_path, plan);
  if (fields.download_cache_archive && !release_cache::pin_transaction(archive, plan_path)) {
    // Retired, so that the prepared stage stays for inspection without blocking a new attempt.
    platform::rename_no_replace(plan_path, upd::work_file(work, upd::CANCELLED_PLAN_NAME));
    throw ValidationError(std::string(kPinFailed) + platform::path_text(work));
  }
  return plan_path;
}

}  // namespace kivo::setup_install
