// STAND-IN for the shell layer (see shell.h): links in the form used on systems other than
// Windows, in $HOME/Desktop and $XDG_DATA_HOME/applications; the shortcuts mutex taken with
// polling.
#include <string>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/uninstall_install/shell.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace kivo::uninstall_install::shell {

namespace pf = kivo::platform;

// HOME is used when set, even if empty, and USERPROFILE only when it is missing; a missing or
// empty result raises code 2.
std::filesystem::path shortcut_link(std::string_view slot) {
  auto home = pf::get_environment("HOME");
  if (!home) home = pf::get_environment("USERPROFILE");
  if (!home || home->empty()) throw OsError("the home folder is not known", std::nullopt, 2);
  std::filesystem::path folder;
  if (slot == "Desktop") {
    folder = pf::path_from_text(*home) / "Desktop";
  } else {
    auto data = pf::get_environment("XDG_DATA_HOME");
    folder = (data && !data->empty() ? pf::path_from_text(*data) : pf::path_from_text(*home) / ".local" / "share") /
             "applications";
  }
  return folder / pf::path_from_text("栗栗助手.lnk");
}

std::string read_link_target(const std::filesystem::path& link) {
  Json record;
  try {
    // Reading is capped at 64 KiB.
    record = parse_json(update_install::read_bytes(link, 64 * 1024));
  } catch (const ValidationError& error) {
    // Parse failures are raised again as OsError code 22, so a caller sees one error kind for any
    // unreadable link.
    throw OsError("the link " + pf::path_text(link) + " cannot be loaded: " + error.what(), std::nullopt, 22);
  }
  if (!record.is_object() || !record.contains("target") || !record["target"].is_string())
    throw OsError("the link " + pf::path_text(link) + " cannot be loaded", std::nullopt, 22);
  return record["target"].get<std::string>();
}

std::optional<platform::NamedMutex> shortcuts_mutex() {
  const double start = monotonic_seconds();
  for (;;) {
    auto mutex = platform::NamedMutex::try_acquire("Local\\KivoAssistant-Shortcuts-v1");
    // The time is checked after each try, so one last attempt happens at or after 15 s before the
    // empty result is returned.
    if (mutex || monotonic_seconds() - start >= 15) return mutex;
    sleep_seconds(0.1);
  }
}

}  // namespace kivo::uninstall_install::shell
