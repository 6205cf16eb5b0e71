#include "core/update_install/standins.h"

#include <algorithm>
#include <regex>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/fs.h"
#include "platform/spawn.h"

namespace kivo::update_install::standin {

namespace pf = kivo::platform;

namespace {

bool present(const fs::path& path) { return pf::status_nofollow(path).exists; }

bool is_final(const std::string& state) { return state == "failed" || state == "restored" || state == "installed"; }

// Plan paths of the unfinished transactions of `installation`, in name order.
std::vector<fs::path> unfinished(const fs::path& installation) {
  const fs::path target = plain_path(installation);
  std::vector<std::string> names = pf::list_directory(target.parent_path());
  std::sort(names.begin(), names.end());
  std::vector<fs::path> rows;
  for (const auto& name : names) {
    if (name.rfind(WORK_PREFIX, 0) != 0) continue;
    const fs::path work = target.parent_path() / pf::path_from_text(name);
    const fs::path plan_path = work_file(work, PLAN_NAME);
    try {
      if (!pf::status_nofollow(plan_path).is_regular) {
        if (present(work_file(work, BACKUP_NAME)) || present(work_file(work, RECOVERY_NAME)))
          rows.push_back(plan_path);
        continue;
      }
      Json plan = parse_json(read_bytes(plain_path(plan_path)));
      if (!same_path(plain_path(pf::path_from_text(member_string(plan, "installation"))), target)) continue;
      std::string state = "prepared";
      if (present(work_file(work, RECOVERY_NAME))) {
        state = "journal";
      } else if (present(work_file(work, STATUS_NAME))) {
        Json status = parse_json(read_bytes(work_file(work, STATUS_NAME)));
        if (status.is_object() && status.contains("state") && status["state"].is_string())
          state = status["state"].get<std::string>();
      }
      if (!is_final(state)) rows.push_back(plan_path);
    } catch (const Error&) {
      rows.push_back(plan_path);
    }
  }
  return rows;
}

}  // namespace

void require_no_pending(const fs::path& installation) {
  if (!unfinished(installation).empty())
    throw ValidationError("存在未完成的更新，请先在安装器中点击“恢复未完成更新”；原文件未改变");
}

std::string startup_notice(const fs::path& installation) {
  auto rows = unfinished(installation);
  if (rows.empty()) return "";
  return "发现尚未完成或无法核验的更新。请正常关闭助手后，在安装器中点击“恢复未完成更新”。原文件和备份已保留；本次未"
         "自动恢复。\n更新记录：" +
         pf::path_text(rows.front());
}

Json current_producer() { return Json{{"version", "2.02.4"}}; }

Json runtime_identity() {
  Json identity{{"version", "2.02.4"}, {"build_id", "unbuilt-stability-source"}};
  identity["frozen"] = false;
  identity["executable"] = pf::path_text(pf::current_executable());
  identity["entry"] = pf::path_text(pf::current_executable());
  identity["automatic_display_prepare"] = false;
  identity["delta_updates"] = true;
  return identity;
}

bool registered_archive(const fs::path& archive) {
  const fs::path checked = plain_path(archive);
  fs::path sidecar = checked;
  sidecar.replace_extension(".cache.json");
  bool marker = present(checked.parent_path() / ".kivo-download-cache.json");
  if (!marker && !present(sidecar)) return false;
  throw ValidationError("下载缓存登记暂时无法确认，未准备安装；请保留原目录并稍后重试。");
}

bool pin_transaction(const fs::path&, const fs::path&) { return false; }

bool record_verified(const fs::path&, const Json&, bool) { return false; }

Json read_receipt(const fs::path& target) {
  const fs::path directory = plain_path(target);
  Json receipt = parse_json(read_bytes(plain_path(directory / pf::path_from_text(std::string(RECEIPT_NAME)))));
  static const std::regex kId("[0-9a-f]{32}");
  bool valid = receipt.is_object() && receipt.value("schema", Json()) == Json(1) &&
               receipt.value("product", Json()) == Json("KivoAssistant") && receipt.contains("id") &&
               receipt["id"].is_string() && std::regex_match(receipt["id"].get<std::string>(), kId) &&
               receipt.contains("files") && receipt["files"].is_object();
  if (!valid) throw ValidationError("卸载信息无效，未删除任何文件。请重新安装后卸载。");
  return receipt;
}

Json stage_maintenance(const fs::path& stage, const fs::path& installation, const std::string& version,
                       const Json& manifest) {
  const fs::path root = plain_path(stage);
  const fs::path uninstaller = root / pf::path_from_text(std::string(UNINSTALLER_NAME));
  pf::copy_file_keep_times(root / pf::path_from_text(std::string(RELEASE_UPDATER_NAME)), uninstaller);
  Json files = Json::object();
  for (auto& [name, digest] : manifest.items()) {
    auto parts = relative_name(name);
    if (parts.front() == "_internal" || (parts.size() == 1 && is_app_exe(parts.front())) ||
        std::find(DOCUMENTS.begin(), DOCUMENTS.end(), parts.front()) != DOCUMENTS.end())
      files[name] = digest;
  }
  files[std::string(UNINSTALLER_NAME)] = sha256(uninstaller);
  const fs::path target = plain_path(installation);
  std::string id = present(target / pf::path_from_text(std::string(RECEIPT_NAME)))
                       ? member_string(read_receipt(target), "id")
                       : uuid4_hex();
  Json receipt;
  receipt["schema"] = 1;
  receipt["product"] = "KivoAssistant";
  receipt["id"] = id;
  receipt["installation"] = pf::path_text(target);
  receipt["version"] = version;
  receipt["files"] = files;
  const fs::path receipt_path = root / pf::path_from_text(std::string(RECEIPT_NAME));
  write_json(receipt_path, receipt);
  Json entries = Json::object();
  entries[std::string(UNINSTALLER_NAME)] = files[std::string(UNINSTALLER_NAME)];
  entries[std::string(RECEIPT_NAME)] = sha256(receipt_path);
  return entries;
}

Json client_installation_info(const fs::path& executable, bool frozen, const std::string& version,
                              const std::string& build_id) {
  Json overview;
  overview["mode"] = "source";
  overview["version"] = version;
  overview["build_id"] = build_id;
  overview["executable"] = pf::path_text(executable);
  overview["installation"] = pf::path_text(executable.parent_path());
  overview["installation_id"] = nullptr;
  overview["registered_installations"] = Json::array();
  overview["message"] = "源码候选；尚未安装或发布";
  overview["latest_update"] = Json::object();
  if (!frozen) return overview;
  try {
    const fs::path checked = plain_path(executable);
    overview["mode"] = "portable";
    overview["executable"] = pf::path_text(checked);
    overview["installation"] = pf::path_text(checked.parent_path());
    overview["message"] = "便携目录；请固定使用此目录入口，更新不会合并其他副本。";
    if (pf::status_nofollow(checked.parent_path() / pf::path_from_text(std::string(INSTALL_MARKER_NAME))).is_regular &&
        present(checked.parent_path() / pf::path_from_text(std::string(RECEIPT_NAME)))) {
      Json receipt = read_receipt(checked.parent_path());
      overview["mode"] = "managed";
      overview["installation_id"] = receipt["id"];
      overview["message"] = receipt.value("version", Json()) == Json(version)
                                ? "受管安装；日常使用固定入口与客户端内更新。"
                                : "安装登记版本与运行版本不一致；请保留原目录并使用安装器修复。";
    }
  } catch (const std::exception& error) {
    overview["message"] = overview["message"].get<std::string>() + " 安装或更新记录未能完整读取：" + error_kind(error) +
                          "；未改动任何文件。";
  }
  return overview;
}

}  // namespace kivo::update_install::standin
