/*
 * Builds the read-only overview record of the running program. client_installation_info fills
 * defaults for a source run. For a frozen build it lets read_installation add the mode from the
 * receipt, the registered installations and the newest work directory of this installation, whose
 * status record latest_update trims to the shown members. Any OS, validation or JSON error stops
 * that reading where it happened and becomes a suffix of the message, so members filled before the
 * error stay in the record.
 */
#include "core/installation_store/overview.h"

#include <exception>
#include <optional>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "core/installation_store/targets.h"
#include "core/update_install/state_labels.h"
#include "core/update_recovery/journal_plan.h"
#include "platform/fs.h"

namespace kivo::installation_store {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

namespace {

// The members of a status record shown, in this order.
constexpr std::string_view kStatusMembers[] = {"state",     "version",          "installation",  "executable",
                                              "exe_sha256", "shortcut_warning", "cache_cleanup", "message"};

// created stays 0 when the plan has no "created" member, so such a plan loses to any dated one.
struct Candidate {
  fs::path work_dir;
  double created = 0;
};

// The plan of one work-directory entry when it belongs to `installation`; nullopt otherwise,
// whatever is wrong with the entry.
std::optional<Candidate> candidate(const fs::path& parent, const std::string& name, const fs::path& installation) {
  try {
    fs::path work_dir = upd::plain_path(parent / pf::path_from_text(name));
    fs::path plan_path = upd::plain_path(work_dir / pf::path_from_text(std::string(upd::PLAN_NAME)));
    auto status = pf::status_nofollow(plan_path);
    // The size and kind are checked without following a link before parsing, so an oversized or
    // non-regular plan is never read.
    if (!status.is_regular || status.size > MAX_OVERVIEW_PLAN_BYTES) return std::nullopt;
    auto checked = update_recovery::detail::plan(plan_path);
    fs::path planned = upd::plain_path(pf::path_from_text(member_string(checked.plan, "installation")));
    // A work directory under the same parent may belong to another installation there; only plans
    // naming this one count.
    if (!upd::same_path(planned, installation)) return std::nullopt;
    Candidate found{work_dir, 0};
    if (checked.plan.contains("created")) found.created = member_number(checked.plan, "created");
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `directory` holds a managed installation. A directory that no installation may be made
// in (a drive root, the Desktop, Downloads, a folder too deep) cannot hold one: a portable copy
// run from there is just that, and the rest of the overview still has something to show.
bool managed_directory(const fs::path& directory) {
  try {
    validate_target(directory);
  } catch (const ValidationError&) {
    return false;
  }
  return directory_state(directory) == STATE_MANAGED;
}

// Fills `info` past the point where reading can fail; the caller turns a failure into the suffix.
void read_installation(Json& info, const fs::path& executable, const InfoOptions& options) {
  fs::path exe = upd::plain_path(executable);
  fs::path directory = exe.parent_path();
  // Portable is the default and is replaced only after the receipt has been read, so a receipt
  // error leaves the portable mode in place with the error suffix added.
  info["mode"] = "portable";
  info["executable"] = pf::path_text(exe);
  info["installation"] = pf::path_text(directory);
  info["message"] = std::string(kModePortableMessage);

  if (managed_directory(directory)) {
    Json receipt = read_receipt(directory);
    info["mode"] = "managed";
    info["installation_id"] = receipt["id"];
    // A receipt without a text version counts as a version mismatch.
    bool same_version = receipt.contains("version") && receipt["version"].is_string() &&
                        receipt["version"].get<std::string>() == options.version;
    info["message"] = std::string(same_version ? kModeManagedMessage : kModeVersionMismatch);
  }

  auto registered = registered_targets();
  // At most MAX_SHOWN_INSTALLATIONS entries are listed, but the several-installations suffix is
  // decided on the full count.
  for (std::size_t i = 0; i < registered.size() && i < MAX_SHOWN_INSTALLATIONS; ++i) {
    Json marker = read_install_marker(registered[i]);
    // A marker that is JSON but not an object ends the whole reading with MalformedRecord; a
    // version that is not text is shown as null.
    if (!marker.is_object()) throw MalformedRecord("安装标记不是对象");
    Json version = nullptr;
    if (marker.contains("version") && marker["version"].is_string()) version = marker["version"];
    info["registered_installations"].push_back(
        Json{{"path", pf::path_text(registered[i])}, {"version", version}, {"mode", "managed"}});
  }
  if (registered.size() > 1) info["message"] = info["message"].get<std::string>() + std::string(kSuffixSeveral);

  fs::path parent = directory.parent_path();
  std::vector<std::string> entries;
  for (const auto& name : pf::list_directory(parent)) {
    if (name.rfind(upd::WORK_PREFIX, 0) != 0) continue;
    entries.push_back(name);
    // Collecting stops at MAX_WORK_ENTRIES + 1 names: one past the bound is enough to know the
    // bound is exceeded, without listing the rest.
    if (entries.size() > MAX_WORK_ENTRIES) break;
  }
  if (entries.size() > MAX_WORK_ENTRIES) {
    info["message"] = info["message"].get<std::string>() + std::string(kSuffixTooManyRecords);
    // With too many entries no newest transaction is chosen, since a skipped one might be the
    // newest; latest_update keeps its empty object.
    return;
  }

  std::optional<Candidate> newest;
  for (const auto& name : entries) {
    auto found = candidate(parent, name, directory);
    // The comparison is strictly greater, so on equal created times the entry listed first is
    // kept.
    if (found && (!newest || found->created > newest->created)) newest = found;
  }
  if (newest) info["latest_update"] = detail::latest_update(newest->work_dir);
}

}  // namespace

Json detail::latest_update(const fs::path& work_dir) {
  fs::path path = upd::plain_path(work_dir / pf::path_from_text(std::string(upd::STATUS_NAME)));
  // A status that is missing, a link or not a regular file shows as no update rather than as an
  // error.
  if (!pf::status_nofollow(path).is_regular) return Json::object();
  std::optional<std::string> bytes = upd::read_record(path, MAX_OVERVIEW_STATUS_BYTES);
  if (!bytes) return Json::object();
  Json record = parse_json(*bytes);
  if (!record.is_object()) throw MalformedRecord("状态记录不是对象");
  Json shown = Json::object();
  for (auto member : kStatusMembers) {
    std::string key(member);
    if (record.contains(key)) shown[key] = record[key];
  }
  // A missing message, or one that truthy() rejects, is replaced by the state's label, or by
  // kUnknownOutcome when the state is not text or has no label.
  if (!shown.contains("message") || !truthy(shown["message"])) {
    std::optional<std::string_view> label;
    if (shown.contains("state") && shown["state"].is_string()) label = upd::state_label(shown["state"].get<std::string>());
    shown["message"] = std::string(label ? *label : kUnknownOutcome);
  }
  return shown;
}

std::string incomplete_suffix(std::string_view kind) {
  return " 安装或更新记录未能完整读取：" + std::string(kind) + "；未改动任何文件。";
}

Json client_installation_info(const fs::path& executable, const InfoOptions& options) {
  Json info = Json::object();
  info["mode"] = "source";
  info["version"] = options.version;
  info["build_id"] = options.build_id;
  info["executable"] = pf::path_text(executable);
  info["installation"] = pf::path_text(executable.parent_path());
  info["installation_id"] = nullptr;
  info["registered_installations"] = Json::array();
  info["message"] = std::string(kModeSourceMessage);
  info["latest_update"] = Json::object();
  // Only a frozen build reads anything; a source run returns these defaults as they are.
  if (!options.frozen) return info;

  // What could not be read is reported, never raised: the caller only displays this record.
  try {
    read_installation(info, executable, options);
  } catch (const Error& error) {
    info["message"] = info["message"].get<std::string>() + incomplete_suffix(error_kind(error));
  } catch (const std::filesystem::filesystem_error& error) {
    info["message"] = info["message"].get<std::string>() + incomplete_suffix(error_kind(error));
  } catch (const nlohmann::json::exception& error) {
    info["message"] = info["message"].get<std::string>() + incomplete_suffix(error_kind(error));
  }
  return info;
}

}  // namespace kivo::installation_store
