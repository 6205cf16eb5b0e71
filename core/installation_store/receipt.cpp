/*
 * Reads, checks and writes the installation receipt and the install marker. read_receipt validates
 * the target, then bounds and parses the file. It accepts the receipt only when receipt_valid
 * passes for its shape and recorded location and program_file passes for every listed file.
 * stage_maintenance copies the updater into the stage as the uninstaller, filters the manifest
 * down to program files, keeps an existing receipt's id, writes the new receipt and returns the
 * digests the plan's manifest needs.
 */
#include "core/installation_store/receipt.h"

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/targets.h"
#include "platform/fs.h"

namespace kivo::installation_store {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

namespace {

// Only lowercase digits pass, so a digest or id has one spelling and can be compared as text.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_lower_hex_json(const Json& value, std::size_t length) {
  return value.is_string() && is_lower_hex(value.get_ref<const std::string&>(), length);
}

fs::path relative(std::string_view name) { return pf::path_from_text(std::string(name)); }

// The receipt's own checks of its shape and binding to `target`; false for anything broken.
bool receipt_valid(const Json& receipt, const fs::path& target) {
  if (!receipt.is_object()) return false;
  auto has = [&](const char* key) { return receipt.contains(key); };
  if (!has("schema") || !is_integer(receipt["schema"]) || receipt["schema"] != 1) return false;
  if (!has("product") || receipt["product"] != PRODUCT) return false;
  if (!has("id") || !is_lower_hex_json(receipt["id"], 32)) return false;
  if (!has("installation") || !receipt["installation"].is_string()) return false;
  // A link or another refusal of the recorded location means it does not name this directory.
  try {
    fs::path recorded = upd::plain_path(pf::path_from_text(receipt["installation"].get<std::string>()));
    // The receipt is bound to the directory it names; a receipt carried along to another location
    // still names the old one and fails here.
    if (!upd::same_path(recorded, target)) return false;
  } catch (const ValidationError&) {
    return false;
  }
  if (!has("files") || !receipt["files"].is_object()) return false;
  const Json& files = receipt["files"];
  // Both the uninstaller entry and at least one key accepted by is_app_exe are required; the other
  // keys are checked later in read_receipt.
  if (!files.contains(std::string(UNINSTALLER))) return false;
  for (auto it = files.begin(); it != files.end(); ++it)
    if (upd::is_app_exe(it.key())) return true;
  return false;
}

}  // namespace

bool is_version(std::string_view text) {
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    std::size_t start = pos;
    while (pos < text.size() && pos - start < 4 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start || pos - start > 3) return false;
  }
  // Trailing text such as "1.2.3-beta" fails here.
  return pos == text.size();
}

bool program_file(std::string_view name) {
  auto parts = upd::relative_name(name);
  const std::string& first = parts.front();
  if (first == "_internal") return true;
  for (auto doc : upd::DOCUMENTS)
    if (first == doc) return true;
  // Anything under "_internal" or a documentation entry passes at any depth; otherwise only a
  // single-part name that is an executable or the uninstaller passes.
  return parts.size() == 1 && (upd::is_app_exe(first) || first == UNINSTALLER);
}

Json marker_record(const std::string& version) { return Json{{"schema", 1}, {"version", version}}; }

std::string write_install_marker(const fs::path& stage, const std::string& version) {
  fs::path root = upd::plain_path(stage);
  fs::path internal = upd::plain_path(root / "_internal");
  if (!pf::status_nofollow(internal).exists) pf::create_directory(internal);
  fs::path marker = upd::plain_path(root / relative(MARKER));
  upd::write_json(marker, marker_record(version));
  return upd::sha256(marker);
}

Json read_install_marker(const fs::path& directory) {
  fs::path marker = upd::plain_path(directory / relative(MARKER));
  std::optional<std::string> bytes = upd::read_record(marker, MAX_MARKER_BYTES);
  if (!bytes) throw ValidationError("安装标记大小异常");
  return parse_json(*bytes);
}

std::optional<std::string> marker_version(const Json& marker) {
  if (!marker.is_object() || !marker.contains("version") || !marker["version"].is_string()) return std::nullopt;
  const auto& version = marker["version"].get_ref<const std::string&>();
  if (!is_version(version)) return std::nullopt;
  return version;
}

Json read_receipt(const fs::path& target) {
  fs::path directory = validate_target(target);
  fs::path path = upd::plain_path(directory / relative(RECEIPT));
  // Bounded before parsing: a receipt that large was not written by a release.
  std::optional<std::string> bytes = upd::read_record(path, MAX_RECEIPT_BYTES);
  if (!bytes) throw ValidationError(std::string(kReceiptInvalid));
  Json receipt = parse_json(*bytes);
  if (!receipt_valid(receipt, directory)) throw ValidationError(std::string(kReceiptInvalid));
  // Every listed name must pass program_file and carry a 64-digit lowercase digest, so a file
  // outside the program cannot appear in an accepted list.
  for (const auto& [name, digest] : receipt["files"].items()) {
    if (!program_file(name)) throw ValidationError(std::string(kReceiptFilesInvalid));
    if (!is_lower_hex_json(digest, 64)) throw ValidationError(std::string(kReceiptFilesInvalid));
  }
  return receipt;
}

Json stage_maintenance(const fs::path& stage, const fs::path& target, const std::string& version,
                       const Json& manifest, const std::optional<fs::path>& updater) {
  fs::path root = upd::plain_path(stage);
  fs::path directory = validate_target(target);
  if (!manifest.is_object()) throw MalformedRecord("files");

  fs::path source = upd::plain_path(updater ? *updater : root / relative(upd::RELEASE_UPDATER_NAME));
  fs::path uninstaller = upd::plain_path(root / relative(UNINSTALLER));
  // A release that carries a file of this name has it replaced by the copy of its updater.
  if (pf::status_nofollow(uninstaller).is_regular) pf::remove_file(uninstaller);
  pf::copy_file_keep_times(source, uninstaller);
  std::string uninstaller_digest = upd::sha256(uninstaller);

  Json files = Json::object();
  for (auto it = manifest.begin(); it != manifest.end(); ++it)
    if (program_file(it.key())) files[it.key()] = it.value();
  files[std::string(UNINSTALLER)] = uninstaller_digest;

  // The identity outlives every update and repair: it is what the uninstaller and the registry
  // entry recognise the installation by.
  std::string id;
  // The existing receipt is read from the target, not the stage: the id of the installation being
  // replaced carries over, and a fresh id is made only when the target has no receipt.
  if (pf::status_nofollow(upd::plain_path(directory / relative(RECEIPT))).exists)
    id = member_string(read_receipt(directory), "id");
  else
    id = uuid4_hex();

  Json receipt = Json::object();
  receipt["schema"] = 1;
  receipt["product"] = PRODUCT;
  receipt["id"] = id;
  receipt["installation"] = pf::path_text(directory);
  receipt["version"] = version;
  receipt["files"] = std::move(files);
  fs::path receipt_path = upd::plain_path(root / relative(RECEIPT));
  upd::write_json(receipt_path, receipt);

  Json result = Json::object();
  result[std::string(UNINSTALLER)] = uninstaller_digest;
  result[std::string(RECEIPT)] = upd::sha256(receipt_path);
  return result;
}

}  // namespace kivo::installation_store
