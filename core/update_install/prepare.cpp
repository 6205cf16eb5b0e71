#include "core/update_install/prepare.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/plan.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "core/installation_store/receipt.h"
#include "core/release_cache/download_cache.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {

constexpr std::string_view kEntryName = "栗栗助手.exe";
// An install marker is two short members; anything longer is not one.
constexpr std::uint64_t kMarkerLimit = 65536;

using pf::child;

std::string version_member(const Json& record) {
  auto it = record.find("version");
  if (it == record.end() || !it->is_string() || !detail::is_version(it->get_ref<const std::string&>()))
    throw ValidationError("无效版本号");
  return it->get<std::string>();
}

// Steps that create nothing: the proof that this running program may update this installation
// with this archive.
void check_archive(const fs::path& archive, const Json& release) {
  const std::uint64_t size = member_uint(release, "size");
  const std::string& digest = member_string(release, "sha256");
  const pf::FileStatus status = pf::status_nofollow(archive);
  if (!status.is_regular || status.size != size || sha256(archive) != digest)
    throw ValidationError("安装前校验未通过，原程序未改变");
}

bool proper_entry(const fs::path& installation, const fs::path& executable) {
  return installation != installation.parent_path() && same_path(executable.parent_path(), installation) &&
         is_app_exe(pf::path_text(executable.filename())) && pf::status_nofollow(executable).is_regular &&
         pf::status_nofollow(child(installation, "_internal")).is_directory;
}

// Every executable name through which the old installation could be started: the running one,
// the fixed entry name and each versioned name at the installation's top level.
std::vector<std::string> alias_names(const fs::path& installation, const std::string& running) {
  std::vector<std::string> names = {running, std::string(kEntryName)};
  std::vector<std::string> entries = pf::list_directory(installation);
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries)
    if (is_app_exe(entry) && std::find(names.begin(), names.end(), entry) == names.end()) names.push_back(entry);
  return names;
}

// Checks of a managed installation's marks against the running version.
void check_managed(const fs::path& installation, const fs::path& marker, std::string_view current_version) {
  Json content;
  try {
    content = parse_json(read_bytes(plain_path(marker), kMarkerLimit));
  } catch (const ValidationError&) {
    throw ValidationError("原安装标记无效，原文件未改变");
  }
  auto schema = content.is_object() ? content.find("schema") : content.end();
  auto version = content.is_object() ? content.find("version") : content.end();
  bool valid = schema != content.end() && is_integer(*schema) && *schema == 1 && version != content.end() &&
               version->is_string() && detail::is_version(version->get_ref<const std::string&>());
  if (!valid) throw ValidationError("原安装标记无效，原文件未改变");
  if (version->get_ref<const std::string&>() != current_version)
    throw ValidationError("运行版本与安装标记不一致，请保留目录并使用安装器修复后再更新。");

  if (pf::status_nofollow(child(installation, RECEIPT_NAME)).is_regular) {
    Json receipt = installation_store::read_receipt(installation);
    auto it = receipt.find("version");
    if (it == receipt.end() || !it->is_string() || it->get_ref<const std::string&>() != current_version)
      throw ValidationError("运行版本与安装登记不一致，请保留目录并使用安装器修复后再更新。");
  }
}

}  // namespace

namespace detail {

bool is_version(std::string_view text) {
  int digits = 0, dots = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (++digits > 3) return false;
    } else if (c == '.' && digits > 0 && dots < 2) {
      digits = 0;
      ++dots;
    } else {
      return false;
    }
  }
  return dots == 2 && digits > 0;
}

int compare_versions(std::string_view a, std::string_view b) {
  auto triple = [](std::string_view text) {
    std::array<int, 3> parts{};
    std::size_t index = 0;
    for (char c : text) {
      if (c == '.')
        ++index;
      else
        parts[index] = parts[index] * 10 + (c - '0');
    }
    return parts;
  };
  auto x = triple(a), y = triple(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace detail

fs::path prepare_update(const fs::path& archive, const Json& release, const fs::path& installation_path,
                        const fs::path& executable_path, std::string_view current_version,
                        const PrepareOptions& options) {
  if (!options.wait_owner_handoff.is_boolean()) throw ValidationError("无效的更新交接选项");
  const bool handoff = options.wait_owner_handoff.get<bool>();

  if (!release.is_object()) throw ValidationError("无效版本号");
  const std::string version = version_member(release);
  if (!detail::is_version(current_version)) throw ValidationError("无效版本号");
  if (detail::compare_versions(version, current_version) <= 0) throw ValidationError("不能重复安装或降级");

  const fs::path installation = plain_path(installation_path);
  const fs::path executable = plain_path(executable_path);
  if (!proper_entry(installation, executable))
    throw ValidationError("请在正式联网版中更新，开发入口不能安装更新");

  update_recovery::require_no_pending(installation);

  const fs::path source = plain_path(archive);
  check_archive(source, release);

  // From here on the work directory exists; a failure leaves it as it stands, without plan.json,
  // and nothing ever removes it. The installation directory is only read.
  const std::string id = uuid4_hex();
  const fs::path work = plain_path(work_dir_for(installation, id));
  pf::create_directory(work);
  const fs::path stage = work_file(work, STAGE_NAME);
  pf::create_directory(stage);

  Json manifest = extract_release(source, release, stage, options.extract);

  const std::string running = pf::path_text(executable.filename());
  const std::vector<std::string> aliases = alias_names(installation, running);

  // The program takes the fixed entry name and moves to the manifest's end.
  const std::string versioned = release_executable_name(version);
  const fs::path entry = child(stage, kEntryName);
  pf::rename_no_replace(child(stage, versioned), entry);
  const Json entry_digest = manifest.at(versioned);
  manifest.erase(versioned);
  manifest[std::string(kEntryName)] = entry_digest;

  // Every other name the old program could be started by (and every shortcut pointing at one)
  // starts the new program.
  for (const auto& alias : aliases) {
    if (alias == kEntryName) continue;
    pf::copy_file_keep_times(entry, child(stage, alias));
    manifest[alias] = entry_digest;
  }

  UpdatePlanFields fields;
  fields.executable = running;

  const fs::path marker = child(installation, INSTALL_MARKER_NAME);
  if (pf::status_nofollow(plain_path(marker)).is_regular) {
    check_managed(installation, marker, current_version);
    fields.executable = std::string(kEntryName);
    manifest[std::string(INSTALL_MARKER_NAME)] = installation_store::write_install_marker(stage, version);
    Json added = installation_store::stage_maintenance(stage, installation, version, manifest);
    for (auto& [name, digest] : added.items()) manifest[name] = digest;
  }

  // The transaction is applied by the updater of the new release.
  pf::copy_file_keep_times(child(stage, RELEASE_UPDATER_NAME), work_file(work, UPDATER_NAME));

  const std::uint32_t pid = pf::current_pid();
  const auto stamp = pf::process_stamp(pid);
  if (!stamp) throw OsError("the stamp of this process cannot be read", std::nullopt, std::nullopt);
  fields.id = id;
  fields.created = options.clock();
  fields.installation = installation;
  fields.version = version;
  fields.owner_pid = pid;
  fields.owner_stamp = *stamp;
  fields.files = manifest;
  fields.producer_build = diagnostic_identity::current_producer();
  fields.current_version = std::string(current_version);
  fields.wait_owner_handoff = handoff;
  if (release_cache::registered_archive(source)) fields.download_cache_archive = source;
  const Json plan = make_update_plan(fields);

  const fs::path plan_path = work_file(work, PLAN_NAME);
  write_json(plan_path, plan);

  if (fields.download_cache_archive && !release_cache::pin_transaction(source, plan_path)) {
    // A plan whose download copy is not pinned could lose its archive to pruning; it is retired
    // and kept for diagnosis.
    pf::rename_no_replace(plan_path, work_file(work, CANCELLED_PLAN_NAME));
    throw ValidationError("下载缓存事务登记未完成，原程序未改变；已保留准备资料，请稍后重试。记录：" +
                          pf::path_text(work));
  }
  return plan_path;
}

}  // namespace kivo::update_install
