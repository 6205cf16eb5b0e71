#include "core/update_processes/locks.h"

#include "common/errors.h"
#include "common/text.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_processes {
// Full case folding, not lower-casing: a path spelled with the sharp s and one spelled with "ss"
// name the same directory to Windows, so they must share one lock file.
std::string install_lock_name(const fs::path& installation) {
  return ".kivo-install-" + platform::sha256_hex(casefold(platform::path_text(installation))).substr(0, 20) + ".lock";
}

fs::path install_lock_path(const fs::path& installation) {
  return installation.parent_path() / install_lock_name(installation);
}

InstallLock::InstallLock(const fs::path& installation)
    : lock_(platform::ByteLock::acquire(install_lock_path(installation))) {}

UpdateGuard::UpdateGuard(const fs::path& installation) {
  std::optional<platform::NamedMutex> mutex = platform::NamedMutex::try_acquire(detail::mutex(installation));
  if (!mutex) throw ValidationError(kUpdatingMessage);
  mutex_ = std::move(*mutex);
}

bool installation_is_updating(const fs::path& installation) {
  return platform::NamedMutex::exists(detail::mutex(installation));
}

std::string detail::key(const fs::path& installation) {
  std::string text = platform::path_text(platform::absolute_path(installation));
  for (char& c : text)
    if (c == '/') c = '\\';
  return platform::invariant_lower(text);
}

std::string detail::mutex(const fs::path& installation) { return "Local\\KivoUpdate-" + platform::sha256_hex(key(installation)); }

}  // namespace kivo::update_processes
