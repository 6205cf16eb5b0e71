// Other processes seen from the platform layer: the system's process list, a handle that pins
// one process while its identity is read and an action is taken on it, and close requests.
//
// A handle pins the process it was opened on: on Windows the pid cannot be reused while the
// handle is open, and on Linux the handle is a pidfd, so ending or signalling through it can never
// reach a newer process that happens to carry the same pid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

// One entry of the system's process list: its id and the file name of its image (UTF-8), as the
// list itself reports it without opening the process. On Linux the name is that of the
// executable when it can be read, else that of the program's first argument.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
};

// The system's process list in its own order (Toolhelp snapshot; a walk of /proc elsewhere).
// Raises OsError when the list cannot be taken or walked to its end.
std::vector<ProcessEntry> process_snapshot();

class ProcessHandle {
 public:
  enum class Access {
    kQuery,      // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
    kTerminate,  // the same and PROCESS_TERMINATE
  };

  // Opens the process `pid`. Returns nullopt when no such process exists any more
  // (ERROR_INVALID_PARAMETER; ESRCH). Raises OsError with the system's code for every other
  // failure: on Windows typically access denied for a process with higher rights; on Linux
  // when the caller may not read the process's image (another user's process).
  static std::optional<ProcessHandle> open(std::uint32_t pid, Access access);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  std::uint32_t pid() const { return pid_; }

  // Waits up to `seconds` (0: just looks) and returns true iff the process has ended.
  bool wait(double seconds) const;

  // Full path of the process image in the system's own form (QueryFullProcessImageNameW with
  // flags 0; the target of /proc/<pid>/exe). Raises OsError on failure.
  std::filesystem::path image_path() const;

  // Creation time in 100-ns units since 1601-01-01 UTC (the process stamp). Raises OsError on
  // failure, including when the process has ended (Linux).
  std::uint64_t creation_stamp() const;

  // Ends the process with exit code 0 (TerminateProcess; SIGKILL elsewhere). Raises OsError with
  // the system's code on failure, also when the process has already ended.
  void terminate() const;

  // Asks the process to close: WM_CLOSE posted to each of its top-level windows, visible or not
  // (SIGTERM elsewhere). Failures are ignored and nothing waits for the process.
  void request_close() const;

 private:
  ProcessHandle(std::intptr_t handle, std::uint32_t pid) : handle_(handle), pid_(pid) {}
  void reset();
  std::intptr_t handle_ = -1;
  std::uint32_t pid_ = 0;
};

}  // namespace kivo::platform
