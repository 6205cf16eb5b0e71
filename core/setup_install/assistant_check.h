// The machine-wide test that no copy of the main application runs, which a setup needs before it
// replaces anything: every copy shares the user's data and the emulator connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn.h"

namespace kivo::setup_install {

inline constexpr std::string_view ASSISTANT_RUNNING_MESSAGE =
    "请先在旧助手中停止任务并关闭助手，再点“安装并打开”。无需关闭模拟器。";
inline constexpr double ASSISTANT_LIST_SECONDS = 10.0;

struct AssistantCheckOptions {
  // The program that lists every running process, one CSV row each with the image name first, as
  // "tasklist /FO CSV /NH" does. Unset: that tasklist, from the system folder, on Windows; the
  // system's process list elsewhere.
  std::optional<platform::SpawnOptions> lister;
  double timeout_seconds = ASSISTANT_LIST_SECONDS;
};

// Returns when no process whose image name is a full match of APP_EXE runs, whichever directory
// it runs from. Raises ValidationError ASSISTANT_RUNNING_MESSAGE when one does; TimeoutError when
// the lister runs longer than the limit (it is killed); ChildProcessError when it exits with a
// code other than 0; OsError when it cannot be started.
void ensure_no_assistant(const AssistantCheckOptions& options = {});

namespace detail {
// The first field of every non-empty CSV row of `text` (quoted fields with doubled quotes).
std::vector<std::string> csv_first_fields(std::string_view text);
}  // namespace detail

}  // namespace kivo::setup_install
