// The two halves of the start-up contract between the updater and a new main application.
//
// The updater never trusts a program it has not seen run: probe_program() runs the staged
// program once with "--update-probe" and demands an exact answer file; start_program() starts the
// installed program for real and, when asked, names the file in which that very process must
// acknowledge its start. startup_ack() is the main application's side: it writes that file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"
#include "core/foundation/work_dir.h"
#include "platform/spawn.h"

namespace kivo::update_install {

namespace fs = std::filesystem;

// Environment variable carrying the full path of a work directory's started.json to the new
// program whose acknowledgement is awaited.
inline constexpr std::string_view ACK_VARIABLE = "KIVO_UPDATE_ACK";
inline constexpr std::string_view PROBE_ARGUMENT = "--update-probe";
// Limit of one probe run, in seconds.
inline constexpr double PROBE_SECONDS = 75;

struct ProbeOptions {
  double seconds = PROBE_SECONDS;  // shortened by tests only
};

// Runs `executable` as "<executable> --update-probe <work>/probe.json" with KIVO_UPDATE_ACK
// removed, after removing a leftover probe.json, and requires exit code 0 and a probe.json equal
// to {"version": version, "ready": true}. Raises TimeoutError (child killed) at the limit,
// ValidationError "新版启动检查失败" for a non-zero exit or a missing answer, the parser's
// ValidationError for a broken answer and "新版版本检查失败" for a wrong one; OsError when the
// program cannot be started.
void probe_program(const fs::path& executable, const fs::path& work, const std::string& version,
                   const ProbeOptions& options = {});

// Removes <work>/started.json, then starts `executable` without arguments and without waiting.
// A non-empty `version` requests an acknowledgement: KIVO_UPDATE_ACK names <work>/started.json;
// otherwise the variable is removed from the child's environment. Raises OsError when the program
// cannot be started.
platform::Child start_program(const fs::path& executable, const fs::path& work, const std::string& version = "");

// Called by the main application once its interface is open. Takes KIVO_UPDATE_ACK out of this
// process's environment and, when it names "started.json" directly inside a work directory,
// writes {"version": first word of `version`, "pid": this process, "ready": true} there
// atomically. Never raises.
void startup_ack(std::string_view version) noexcept;

namespace detail {
// The first blank-separated word of `text`, or "" when it has none.
std::string first_word(std::string_view text);
// Removes `name` from this process's environment and returns its former value, or "" if unset.
std::string take_environment(std::string_view name);
}  // namespace detail

}  // namespace kivo::update_install
