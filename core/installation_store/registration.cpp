#include "core/installation_store/registration.h"

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/locks.h"
#include "platform/registry.h"

namespace kivo::installation_store {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

namespace {

constexpr std::size_t kTokenDigits = 24;

}  // namespace

std::string registry_key(const fs::path& target) {
  // The same case-normal form as the update mutex: a directory named in other letter case or with
  // forward slashes is still one installation with one entry. Where names differing only in case
  // are two directories (POSIX), they are two installations with an entry each.
  std::string text = pf::path_text(upd::plain_path(target));
  for (char& c : text)
    if (c == '/') c = '\\';
#ifdef _WIN32
  text = pf::invariant_lower(text);
#endif
  std::string token = pf::sha256_hex(text).substr(0, kTokenDigits);
  return std::string(REGISTRY_BASE) + "\\" + std::string(REGISTRY_PREFIX) + token;
}

std::vector<fs::path> detail::registered_targets(std::size_t max_subkeys, std::size_t max_directories) {
  std::vector<fs::path> found;
  std::optional<pf::RegistryKey> base;
  try {
    base = pf::RegistryKey::open(std::string(REGISTRY_BASE));
  } catch (const OsError& error) {
    if (pf::registry_missing(error)) return found;
    throw;
  }
  std::size_t count = std::min<std::size_t>(base->subkey_count(), max_subkeys);
  for (std::size_t index = 0; index < count && found.size() < max_directories; ++index) {
    // One unusable entry (a name that is no text, no location, a link, a directory gone or no
    // longer ours) is skipped.
    try {
      auto name = base->subkey_name(static_cast<std::uint32_t>(index));
      if (!name) break;
      if (name->rfind(REGISTRY_PREFIX, 0) != 0) continue;
      auto entry = pf::RegistryKey::open(std::string(REGISTRY_BASE) + "\\" + *name);
      fs::path location = upd::plain_path(pf::path_from_text(entry.get_string("InstallLocation")));
      if (directory_state(location) == STATE_MANAGED) found.push_back(location);
    } catch (const OsError&) {
    } catch (const ValidationError&) {
    }
  }
  return found;
}

std::vector<fs::path> registered_targets() {
  return detail::registered_targets(MAX_REGISTRY_SUBKEYS, MAX_REGISTERED);
}

void register_installation(const fs::path& target, const std::string& version) {
  fs::path directory = validate_target(target);
  read_receipt(directory);
  auto key = pf::RegistryKey::create(registry_key(directory));
  key.set_string("DisplayName", std::string(DISPLAY_NAME));
  key.set_string("DisplayVersion", version);
  key.set_string("InstallLocation", pf::path_text(directory));
  key.set_string("DisplayIcon", pf::path_text(directory / pf::path_from_text("栗栗助手.exe")));
  key.set_string("UninstallString", "\"" + pf::path_text(directory / pf::path_from_text(std::string(UNINSTALLER))) + "\"");
  key.set_dword("NoModify", 1);
  key.set_dword("NoRepair", 1);
}

void unregister_installation(const fs::path& target) {
  fs::path directory = upd::plain_path(target);
  std::string path = registry_key(directory);
  std::string location;
  try {
    location = pf::RegistryKey::open(path).get_string("InstallLocation");
  } catch (const OsError& error) {
    if (pf::registry_missing(error)) return;
    throw;
  }
  // The entry of a copy or of a moved directory is not this directory's to remove.
  if (!upd::same_path(upd::plain_path(pf::path_from_text(location)), directory))
    throw ValidationError(std::string(kRegistrationMismatch));
  try {
    pf::delete_registry_key(path);
  } catch (const OsError& error) {
    if (!pf::registry_missing(error)) throw;
  }
}

}  // namespace kivo::installation_store
