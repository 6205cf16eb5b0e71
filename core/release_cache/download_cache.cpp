/*
 * Ties download copies to the cache's ownership records. registered_archive confirms that a copy
 * is registered. record_verified writes or refreshes a copy's sidecar record. pin_transaction adds
 * a work plan as a pin row. The two writers hold the cache lock and check the owner marker before
 * touching the sidecar, validate against the archive on disk before writing, and report every
 * failure as false.
 */
#include "core/release_cache/download_cache.h"

#include <exception>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/release_cache/cache_records.h"
#include "platform/fs.h"

namespace kivo::release_cache {

namespace pf = kivo::platform;
using update_install::plain_path;

namespace {

fs::path marker_path(const fs::path& directory) { return directory / pf::path_from_text(std::string(MARKER_NAME)); }

// A row matches only with exactly these two members, both equal to the wanted row's; any extra
// member makes it count as different.
bool same_row(const Json& row, const Json& wanted) {
  return row.is_object() && row.size() == 2 && row.contains("plan") && row.contains("sha256") &&
         row["plan"] == wanted["plan"] && row["sha256"] == wanted["sha256"];
}

}  // namespace

bool registered_archive(const fs::path& archive) {
  try {
    fs::path safe = plain_path(archive);
    fs::path marker = plain_path(marker_path(safe.parent_path()));
    fs::path sidecar = plain_path(sidecar_path(safe));
    const bool has_marker = pf::status_nofollow(marker).exists;
    const bool has_sidecar = pf::status_nofollow(sidecar).exists;
    // No marker and no sidecar means a plain archive, not the cache's; exactly one of the two
    // present is refused.
    if (!has_marker && !has_sidecar) return false;
    if (has_marker != has_sidecar) throw ValidationError("partial cache ownership");
    detail::owned(safe.parent_path());
    detail::validated(safe, detail::read(sidecar), false);
    return true;
  } catch (const std::exception&) {
    // Every failure, the partial-ownership refusal included, reaches the caller as
    // REGISTRATION_UNCONFIRMED with its cause nested.
    std::throw_with_nested(ValidationError(REGISTRATION_UNCONFIRMED));
  }
}

bool record_verified(const fs::path& archive, const Json& descriptor, const Json& newly_created) noexcept {
  try {
    fs::path safe = plain_path(archive);
    const std::string name = pf::path_text(safe.filename());
    if (!copy_version(name) || !descriptor.is_object() || !descriptor.contains("filename") ||
        descriptor["filename"] != name)
      return false;
    if (!newly_created.is_boolean()) return false;
    const bool created = newly_created.get<bool>();

    detail::Locked lock(safe.parent_path());
    detail::owned(lock.directory(), created);
    fs::path sidecar = sidecar_path(safe);
    std::optional<Json> old;
    if (pf::status_nofollow(plain_path(sidecar)).exists) {
      old = detail::read(sidecar);
    } else if (!created) {
      return false;
    }
    Json record = Json::object();
    record["schema"] = 1;
    record["owner"] = OWNER;
    record["filename"] = name;
    record["version"] = member(descriptor, "version");
    record["size"] = member(descriptor, "size");
    record["sha256"] = member(descriptor, "sha256");
    record["verified_at"] = wall_seconds();
    record["transactions"] = Json::array();
    if (old) {
      // A record that no longer matches the archive stays as it is; its pins are never dropped.
      detail::validated(safe, *old, true);
      record["transactions"] = member_array(*old, "transactions");
    }
    // The new record passes a full digest check before it replaces the old one; a descriptor that
    // disagrees with the archive writes nothing.
    detail::validated(safe, record, true);
    detail::write(sidecar, record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool pin_transaction(const fs::path& archive, const fs::path& plan_path) noexcept {
  try {
    fs::path safe = plain_path(archive);
    fs::path plan_file = plain_path(plan_path);
    detail::owned(safe.parent_path());
    detail::Locked lock(safe.parent_path());
    fs::path sidecar = sidecar_path(safe);
    Json record = detail::read(sidecar);
    detail::validated(safe, record, true);
    Json plan = detail::read(plan_file, PLAN_LIMIT);
    const std::string id = plan.contains("id") ? member_string(plan, "id") : std::string();
    // The plan must be PLAN_NAME inside a folder named WORK_PREFIX plus the plan's own id; without
    // an id member, that folder name is WORK_PREFIX alone.
    if (pf::path_text(plan_file.filename()) != update_install::PLAN_NAME ||
        pf::path_text(plan_file.parent_path().filename()) != std::string(update_install::WORK_PREFIX) + id)
      return false;
    Json row = Json{{"plan", pf::path_text(plan_file)}, {"sha256", update_install::sha256(plan_file)}};
    Json& rows = record["transactions"];
    // An identical row already present is success without a write; a new row beyond MAX_PINS is
    // refused.
    for (const Json& existing : rows)
      if (same_row(existing, row)) return true;
    if (rows.size() >= MAX_PINS) return false;
    rows.push_back(row);
    detail::write(sidecar, record);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace kivo::release_cache
