/*
 * Loads an installation's receipt and returns it unchanged only if it passes two rounds of checks.
 * The header fields come first and raise ValidationError kInvalid; every listed file name and
 * digest follows and raises kBadList. Errors from read_bytes and parse_json are not caught here.
 */
#include "core/release_cache/receipt_reader.h"

#include <algorithm>
#include <string>
#include <vector>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "platform/fs.h"

namespace kivo::release_cache::detail {

namespace ui = kivo::update_install;
namespace pf = kivo::platform;

namespace {

constexpr const char* kInvalid = "卸载信息无效，未删除任何文件。请重新安装后卸载。";
constexpr const char* kBadList = "卸载文件清单异常，未删除任何文件。";

// Exact length and lowercase hex only, so "AB" or a 63-digit string is refused.
bool hex_of(const Json& value, std::size_t length) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() == length &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A first part of "_internal" or a document name allows any depth. Otherwise only a single
// top-level program executable or the uninstaller passes, so "_internal/a/b.dll" is accepted and a
// nested path with any other first part is not.
bool program_file(const std::vector<std::string>& parts) {
  const std::string& first = parts.front();
  if (first == "_internal") return true;
  for (auto document : ui::DOCUMENTS)
    if (first == document) return true;
  return parts.size() == 1 && (ui::is_app_exe(first) || first == ui::UNINSTALLER_NAME);
}

}  // namespace

Json read_installation_receipt(const std::filesystem::path& installation) {
  std::filesystem::path target = ui::plain_path(installation);
  std::filesystem::path path = ui::plain_path(target / pf::path_from_text(std::string(ui::RECEIPT_NAME)));
  Json receipt = parse_json(ui::read_bytes(path));
  auto text_is = [&](const char* key, const char* wanted) {
    return receipt.contains(key) && receipt[key].is_string() && receipt[key].get_ref<const std::string&>() == wanted;
  };
  // The installation member must resolve to the very directory being read, so a receipt copied
  // from another installation is refused.
  bool valid = receipt.is_object() && receipt.contains("schema") && is_integer(receipt["schema"]) &&
               receipt["schema"] == 1 && text_is("product", "KivoAssistant") && receipt.contains("id") &&
               hex_of(receipt["id"], 32) && receipt.contains("installation") && receipt["installation"].is_string() &&
               ui::same_path(ui::plain_path(pf::path_from_text(receipt["installation"].get<std::string>())), target) &&
               receipt.contains("files") && receipt["files"].is_object() &&
               receipt["files"].contains(std::string(ui::UNINSTALLER_NAME));
  if (valid) {
    // Beyond the uninstaller, at least one listed name must be a program executable.
    valid = false;
    for (const auto& [name, digest] : receipt["files"].items())
      if (ui::is_app_exe(name)) valid = true;
  }
  if (!valid) throw ValidationError(kInvalid);
  for (const auto& [name, digest] : receipt["files"].items()) {
    std::vector<std::string> parts = ui::relative_name(name);
    if (!program_file(parts) || !hex_of(digest, 64)) throw ValidationError(kBadList);
  }
  return receipt;
}

}  // namespace kivo::release_cache::detail
