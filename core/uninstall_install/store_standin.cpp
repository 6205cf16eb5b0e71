// STAND-IN for the installation store (see store.h). It keeps the receipt checks that decide
// what the uninstall may delete, in full, and leaves out what only the real store can do:
// validate_target checks only that the path is absolute, link-free and not a file (no forbidden
// folders, no length limits); there is no registry, so no installation is registered and
// unregistering changes nothing.
#include <regex>
#include <string>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/uninstall_install/store.h"
#include "platform/fs.h"

namespace kivo::uninstall_install::store {

namespace ui = kivo::update_install;
namespace pf = kivo::platform;

namespace {

constexpr const char* kInvalidReceipt = "卸载信息无效，未删除任何文件。请重新安装后卸载。";
constexpr const char* kBadFileList = "卸载文件清单异常，未删除任何文件。";

bool program_file(const std::string& name) {
  std::vector<std::string> parts = ui::relative_name(name);
  const std::string& first = parts.front();
  for (auto document : ui::DOCUMENTS)
    if (first == document) return true;
  if (first == "_internal") return true;
  return parts.size() == 1 && (ui::is_app_exe(first) || first == ui::UNINSTALLER_NAME);
}

bool hex_text(const Json& value, std::size_t length) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

fs::path validate_target(const fs::path& target) {
  if (!target.is_absolute() || pf::path_text(target).find_first_not_of(" \t\r\n") == std::string::npos)
    throw ValidationError("请选择完整的安装目录。");
  fs::path normalised = ui::plain_path(target);
  pf::FileStatus status = pf::status_nofollow(normalised);
  if (status.exists && !status.is_directory) throw ValidationError("所选路径是文件，请另选文件夹。");
  return normalised;
}

Json read_receipt(const fs::path& target) {
  const fs::path directory = validate_target(target);
  Json receipt = parse_json(ui::read_bytes(ui::plain_path(directory / pf::path_from_text(std::string(ui::RECEIPT_NAME)))));
  auto text = [&](const char* key) -> const std::string* {
    auto it = receipt.find(key);
    return it != receipt.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  bool valid = receipt.is_object() && receipt.contains("schema") && is_integer(receipt["schema"]) &&
               receipt["schema"] == 1 && text("product") && *text("product") == "KivoAssistant" &&
               receipt.contains("id") && hex_text(receipt["id"], 32) && text("installation") &&
               receipt.contains("files") && receipt["files"].is_object();
  if (valid) valid = ui::same_path(ui::plain_path(pf::path_from_text(*text("installation"))), directory);
  if (valid) {
    const Json& files = receipt["files"];
    bool has_app = false;
    for (auto it = files.begin(); it != files.end(); ++it) has_app = has_app || ui::is_app_exe(it.key());
    valid = has_app && files.contains(std::string(ui::UNINSTALLER_NAME));
  }
  if (!valid) throw ValidationError(kInvalidReceipt);
  const Json& files = receipt["files"];
  for (auto it = files.begin(); it != files.end(); ++it)
    if (!program_file(it.key()) || !hex_text(it.value(), 64)) throw ValidationError(kBadFileList);
  return receipt;
}

std::vector<fs::path> registered_targets() { return {}; }

void unregister_installation(const fs::path&) {}

}  // namespace kivo::uninstall_install::store
