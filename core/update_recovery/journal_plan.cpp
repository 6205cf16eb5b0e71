/*
 * Checks a plan.json found on disk before a move journal or recovery uses it: the file must be the
 * plan inside a work directory, its bytes are read once and both hashed and parsed, and its
 * members must agree with that directory's layout. The helpers above test digests, read absolute
 * path members and compare integers. The first failing check raises; nothing is written.
 */
#include "core/update_recovery/journal_plan.h"

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
using update_install::plain_path;
using update_install::same_path;

namespace {


bool is_lower_hex(std::string_view text) {
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The directory named by a path member: a string holding an absolute path, after the link check.
fs::path directory_member(const Json& plan, const char* key) {
  auto it = plan.find(key);
  if (it == plan.end() || !it->is_string()) throw ValidationError("恢复路径格式无效");
  fs::path path = pf::path_from_text(it->get<std::string>());
  if (!path.is_absolute()) throw ValidationError("恢复路径格式无效");
  return plain_path(path);
}

// Compares in whichever integer type the JSON holds, so a large unsigned value is never read as a
// negative signed one; a missing or non-integer member answers false.
bool has_integer_value(const Json& plan, const char* key, std::int64_t value) {
  auto it = plan.find(key);
  if (it == plan.end() || !is_integer(*it)) return false;
  return it->is_number_unsigned() ? it->get<std::uint64_t>() == static_cast<std::uint64_t>(value)
                                  : it->get<std::int64_t>() == value;
}

}  // namespace

bool is_digest(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

bool is_digest_json(const Json& value) { return value.is_string() && is_digest(std::string_view(value.get_ref<const std::string&>())); }

CheckedPlan detail::plan(const fs::path& path, const std::optional<std::string>& expected) {
  const fs::path file = plain_path(path);
  const fs::path work = file.parent_path();
  const std::string work_name = pf::path_text(work.filename());
  if (pf::path_text(file.filename()) != update_install::PLAN_NAME || !update_install::is_work_dir_name(work_name))
    throw ValidationError("不是有效的更新恢复目录");

  // Read once, so that the digest and the parsed plan describe the same content.
  const std::string bytes = update_install::read_bytes(file, update_install::PLAN_SIZE_LIMIT);
  CheckedPlan checked{Json(), pf::sha256_hex(bytes)};
  // The digest is compared before parsing, so a changed plan is refused with this message even
  // when it is no longer valid JSON.
  if (expected && *expected != checked.digest) throw ValidationError("更新计划指纹已变化，未恢复");

  checked.plan = parse_json(bytes);
  const Json& plan = checked.plan;
  if (!plan.is_object()) throw ValidationError("恢复计划格式无效");

  const fs::path installation = directory_member(plan, "installation");
  const fs::path stage = directory_member(plan, "stage");
  const fs::path backup = directory_member(plan, "backup");

  // A member of the wrong JSON type fails the comparison it takes part in, under the same message.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = plan.find(key);
    if (it == plan.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto id = text("id");
  const auto executable = text("executable");
  const std::string installation_name = pf::path_text(installation.filename());
  auto files = plan.find("files");
  // The && chain short-circuits, so *id and *executable are read only after their presence is
  // checked. The work directory must be WORK_PREFIX plus id and sit beside the installation. The
  // installation must not be a root nor carry a .kivo- name. Stage and backup must be the fixed
  // names inside the work directory.
  const bool consistent =
      has_integer_value(plan, "schema", 1) && id && work_name == std::string(update_install::WORK_PREFIX) + *id &&
      same_path(installation.parent_path(), work.parent_path()) && installation.parent_path() != installation &&
      !installation_name.empty() && installation_name.rfind(".kivo-", 0) != 0 && same_path(stage, update_install::work_file(work, update_install::STAGE_NAME)) &&
      same_path(backup, update_install::work_file(work, update_install::BACKUP_NAME)) && executable && update_install::is_app_exe(*executable) &&
      files != plan.end() && files->is_object();
  if (!consistent) throw ValidationError("恢复目录与原安装不一致，未修改任何文件");

  // Each name must pass relative_name(), whose own message is replaced by the recovery dialog's,
  // and each value must be a digest string.
  for (const auto& [name, digest] : files->items()) {
    try {
      update_install::relative_name(name);
    } catch (const ValidationError&) {
      throw ValidationError("恢复文件指纹无效");
    }
    if (!is_digest_json(digest)) throw ValidationError("恢复文件指纹无效");
  }
  // The entry already passed is_app_exe(), and it must also be one of the listed files.
  if (!files->contains(*executable)) throw ValidationError("恢复计划缺少启动入口");
  return checked;
}

}  // namespace kivo::update_recovery
