/*
 * Starts demo application copies for the process tests and waits until each one reports that its
 * interface is open. Every copy logs to the shared events file, and the first copy without a
 * window turns windows() false for the whole fixture.
 */
#include "tests/update_processes/installation_fixture.h"

#include <stdexcept>

#include "common/errors.h"
#include "platform/fs.h"
#include "tests/update_install/demo_app_fixture.h"

namespace kivo::testing {

InstallationWithProcesses::InstallationWithProcesses()
    : install(dir / "inst"), other(dir / "other"), events(dir / "events.jsonl") {
  fs::create_directories(install);
  fs::create_directories(other);
}

std::uint32_t InstallationWithProcesses::start(const fs::path& root, const std::string& relative, bool ignore_close) {
  fs::path program = root / u8path(relative);
  // A program already at that path is started again without being reinstalled.
  if (!fs::exists(program)) {
    Json config{{"version", "1.0.0"}, {"start", "no-ack"}, {"events", platform::path_text(events)}};
    install_demo_app(program.parent_path(), config, platform::path_text(program.filename()));
  }
  std::uint32_t pid =
      children.start(program, ignore_close ? std::vector<std::string>{"--ignore-close"} : std::vector<std::string>{});
  std::optional<bool> window;
  bool opened = eventually([&] {
    try {
      for (const Json& e : demo_events(events))
        if (e.value("event", "") == "open" && e.value("pid", 0u) == pid) window = e.value("window", false);
    } catch (const ValidationError&) {
      // A line still being written; read again at the next poll.
    }
    // A child that exits stops the wait early; with no open event recorded, start then throws.
    return window.has_value() || !children.running(pid);
  });
  if (!opened || !window) throw std::runtime_error("the demo application did not open");
  if (!*window) windows_ = false;
  return pid;
}

}  // namespace kivo::testing
