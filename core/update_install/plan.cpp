/*
 * Builds the two kinds of plan object and loads a plan file back under checks. load_plan reads the
 * file once, hashes exactly those bytes with SHA-256, compares the hex text with the expected
 * digest and only then parses and runs check_plan. recheck_plan repeats the digest comparison and
 * check_plan on a plan already parsed, so checks that depend on the clock or the disk are
 * evaluated afresh. Both builders go through common_head, which derives stage and backup from the
 * same work directory that check_locations later demands.
 */
#include "core/update_install/plan.h"

#include <regex>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "core/installation_store/shortcut_selection.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {


// The download-copy names of the cache: "KivoAssistant-<version>-pc-beta.zip".
const std::regex kDownloadCopyName{R"(KivoAssistant-(\d{1,3}\.\d{1,3}\.\d{1,3})-pc-beta\.zip)"};

std::string name_of(const fs::path& path) { return pf::path_text(path.filename()); }

// The file's bytes and their digest from one read, so the plan that is parsed is exactly the
// plan whose digest was compared.
std::string read_digested(const fs::path& path, std::string& digest) {
  std::string bytes = read_bytes(path, PLAN_SIZE_LIMIT);
  pf::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  auto sum = hash.finish();
  // The digest is hex text compared by plain string equality, so the expected digest must be in
  // the same form that to_hex produces.
  digest = to_hex(sum.data(), sum.size());
  return bytes;
}

fs::path path_member(const Json& plan, std::string_view key) { return pf::path_from_text(member_string(plan, key)); }

void check_identity_and_age(const Json& plan, const fs::path& path, const ClockFn& clock) {
  const ValidationError invalid("无效的更新事务");
  const Json& schema = member(plan, "schema");
  // The type test comes first, so only an integer 1 passes, not merely a value that compares equal
  // to 1.
  if (!is_integer(schema) || schema != 1) throw invalid;
  const std::string& id = member_string(plan, "id");
  if (!is_transaction_id(id)) throw invalid;
  // The plan must lie at <WORK_PREFIX><id>/PLAN_NAME, which ties the file's location to its own
  // id.
  if (name_of(path.parent_path()) != std::string(WORK_PREFIX) + id) throw invalid;
  if (name_of(path) != PLAN_NAME) throw invalid;
  double age = clock() - member_number(plan, "created");
  // Written as a negation so a NaN age also fails; with created 1000, a clock of 1500 passes,
  // while 999 (negative age) or 4600 (exactly the lifetime) fails.
  if (!(age >= 0 && age < PLAN_LIFETIME_SECONDS)) throw invalid;
  if (!is_app_exe(member_string(plan, "executable"))) throw invalid;
}

void check_optional_members(const Json& plan) {
  if (plan.contains("shortcut_targets")) {
    installation_store::validate_shortcut_selection(plan["shortcut_targets"]);
    // The selection is validated before the setup test, so a malformed selection raises its own
    // error even in an update plan.
    if (!is_setup_plan(plan)) throw ValidationError("只有安装器可明确迁移其他目录入口");
  }
  if (plan.contains("download_cache_archive")) {
    const Json& archive = plan["download_cache_archive"];
    if (!archive.is_string()) throw ValidationError("下载缓存引用无效");
    fs::path checked = plain_path(pf::path_from_text(archive.get_ref<const std::string&>()));
    // regex_match must cover the whole file name: "KivoAssistant-1.2.3-pc-beta.zip" passes, while
    // a four-part version or any other suffix fails.
    if (!std::regex_match(name_of(checked), kDownloadCopyName)) throw ValidationError("下载缓存引用无效");
  }
  if (plan.contains("shutdown_assistant") && !plan["shutdown_assistant"].is_boolean())
    throw ValidationError("无效的更新退出规则");
  if (plan.contains("wait_owner_handoff") && !plan["wait_owner_handoff"].is_boolean())
    throw ValidationError("无效的更新交接选项");
}

void check_locations(const Json& plan, const fs::path& work_dir, const fs::path& installation) {
  fs::path stage = plain_path(path_member(plan, "stage"));
  fs::path backup = plain_path(path_member(plan, "backup"));
  const fs::path parent = installation.parent_path();
  // Requires the installation and work directory to be siblings, the installation not to be a root
  // or a work-prefixed name, stage and backup to be exactly the derived paths, and no backup entry
  // to exist yet.
  bool beside = same_path(parent, work_dir.parent_path()) && !same_path(installation, work_dir) &&
                name_of(installation).rfind(WORK_PREFIX, 0) != 0 && !same_path(installation, parent) &&
                same_path(stage, work_file(work_dir, STAGE_NAME)) &&
                same_path(backup, work_file(work_dir, BACKUP_NAME)) && !pf::status_nofollow(backup).exists;
  if (!beside) throw ValidationError("更新路径不在指定安装目录");
}

void check_setup_state(const Json& plan, const fs::path& installation) {
  const Json& new_install = member(plan, "new_install");
  if (!new_install.is_boolean() || member_string(plan, "executable") != "栗栗助手.exe")
    throw ValidationError("无效安装事务");
  pf::FileStatus target = pf::status_nofollow(installation);
  // new_install true needs an absent installation and false needs a present one; a mismatch means
  // the disk changed after preparation.
  if (new_install.get<bool>() == target.exists) throw ValidationError("安装目录状态已改变");
  bool empty_install = false;
  if (plan.contains("empty_install")) {
    if (!plan["empty_install"].is_boolean()) throw ValidationError("无效空目录安装事务");
    empty_install = plan["empty_install"].get<bool>();
  }
  // An empty-directory install is refused once anything has appeared in that directory.
  if (empty_install && !(target.is_directory && pf::list_directory(installation).empty()))
    throw ValidationError("原空目录已出现新文件，请重新选择安装目录");
  // An existing, non-empty target must carry the install marker as a regular file.
  if (!new_install.get<bool>() && !empty_install &&
      !pf::status_nofollow(work_file(installation, INSTALL_MARKER_NAME)).is_regular)
    throw ValidationError("不是由本安装器管理的目录");
}

void check_manifest(const Json& plan) {
  const Json& files = member_object(plan, "files");
  // relative_name is called only so that it raises on a rejected name; its result is discarded.
  for (auto it = files.begin(); it != files.end(); ++it) relative_name(it.key());
  if (!files.contains(member_string(plan, "executable"))) throw ValidationError("缺少启动入口");
}

// Uses work_dir_for(installation, id), so the stage and backup written here are the ones
// check_locations accepts.
Json common_head(const PlanCommon& fields) {
  fs::path work_dir = work_dir_for(fields.installation, fields.id);
  Json plan = Json::object();
  plan["schema"] = 1;
  plan["id"] = fields.id;
  plan["created"] = fields.created;
  plan["installation"] = pf::path_text(fields.installation);
  plan["stage"] = pf::path_text(work_file(work_dir, STAGE_NAME));
  plan["backup"] = pf::path_text(work_file(work_dir, BACKUP_NAME));
  plan["executable"] = fields.executable;
  plan["version"] = fields.version;
  plan["owner_pid"] = fields.owner_pid;
  plan["owner_stamp"] = fields.owner_stamp;
  plan["files"] = fields.files;
  return plan;
}

}  // namespace

Json make_update_plan(const UpdatePlanFields& fields) {
  Json plan = common_head(fields);
  plan["shutdown_assistant"] = true;
  plan["producer_build"] = fields.producer_build;
  plan["current_version"] = fields.current_version;
  // Left out when false; check_optional_members accepts the member being absent.
  if (fields.wait_owner_handoff) plan["wait_owner_handoff"] = true;
  if (fields.download_cache_archive) plan["download_cache_archive"] = pf::path_text(*fields.download_cache_archive);
  return plan;
}

Json make_setup_plan(const SetupPlanFields& fields) {
  Json plan = common_head(fields);
  plan["setup"] = true;
  plan["new_install"] = fields.new_install;
  plan["empty_install"] = fields.empty_install;
  plan["shutdown_assistant"] = true;
  plan["producer_build"] = fields.producer_build;
  plan["source_version"] = fields.source_version ? Json(*fields.source_version) : Json(nullptr);
  // Only setup plans may carry this member, since check_optional_members rejects it in any other
  // plan.
  if (fields.shortcut_targets.is_object() && !fields.shortcut_targets.empty())
    plan["shortcut_targets"] = fields.shortcut_targets;
  if (fields.download_cache_archive) plan["download_cache_archive"] = pf::path_text(*fields.download_cache_archive);
  return plan;
}

bool is_setup_plan(const Json& plan) {
  // Only JSON true counts; a missing member, false, 1 or "true" makes it an update plan.
  auto it = plan.find("setup");
  return it != plan.end() && it->is_boolean() && it->get<bool>();
}

namespace {

void check_plan(const Json& plan, const fs::path& checked, const ClockFn& clock) {
  check_identity_and_age(plan, checked, clock);
  const fs::path installation = plain_path(path_member(plan, "installation"));
  check_optional_members(plan);
  check_locations(plan, checked.parent_path(), installation);
  // Setup state is looked at only for setup plans; update plans skip it entirely.
  if (is_setup_plan(plan)) check_setup_state(plan, installation);
  check_manifest(plan);
}

}  // namespace

Json load_plan(const fs::path& path, std::string_view digest, const ClockFn& clock) {
  const fs::path checked = plain_path(path);
  std::string actual;
  std::string bytes = read_digested(checked, actual);
  // The digest is compared before parsing, so bytes with a wrong digest never reach the parser.
  if (actual != digest) throw ValidationError("更新事务校验失败");
  Json plan = parse_json(bytes);
  bytes = {};
  check_plan(plan, checked, clock);
  return plan;
}

void recheck_plan(const fs::path& path, std::string_view digest, const Json& plan, const ClockFn& clock) {
  const fs::path checked = plain_path(path);
  std::string actual;
  // The bytes are read only for their digest and then discarded, because the already parsed plan
  // stands for them.
  read_digested(checked, actual);
  if (actual != digest) throw ValidationError("更新事务校验失败");
  // The same bytes parse to the same plan; only the checks that look at the time and the disk can
  // come out differently now.
  check_plan(plan, checked, clock);
}

}  // namespace kivo::update_install
