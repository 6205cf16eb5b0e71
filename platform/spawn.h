// Child processes of the platform layer: start with arguments, environment changes, working
// directory, a hidden window and standard streams; wait with a limit; kill; capture output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kivo::platform {

enum class Stdio { kInherit, kNull, kPipe };

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name; UTF-8
  std::optional<std::filesystem::path> working_directory;
  std::map<std::string, std::string> set_environment;  // added to or replacing the caller's
  std::vector<std::string> remove_environment;         // taken out of the caller's
  // No console window for the child (CREATE_NO_WINDOW on Windows; nothing to hide elsewhere).
  bool hidden_window = false;
  // Windows: the child, and whatever it starts, ends as soon as this Child object is destroyed or
  // this process ends, killed included. For helpers that are worthless without their starter (a
  // probe run). Elsewhere ignored: a child there ends by itself.
  bool end_with_owner = false;
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
};

// A started child. Destroying the object neither waits for nor ends the child (unless it was
// started with `end_with_owner`).
class Child {
 public:
  Child();
  ~Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;

  std::uint32_t pid() const;
  // Waits up to `timeout_seconds` (forever when nullopt) and returns the exit code, or nullopt
  // when the child still runs at the limit. On POSIX a child killed by signal N exits with 128+N.
  std::optional<int> wait(std::optional<double> timeout_seconds = std::nullopt);
  // Ends the child at once (TerminateProcess / SIGKILL); no error if it has already exited.
  void kill();
  // Writes `data` to the child's standard input pipe and closes it.
  void write_stdin_and_close(const std::string& data);
  // Reads the output pipes until both close or `timeout_seconds` passes; returns false on the
  // time-out. Only for children started with Stdio::kPipe on those streams.
  // With `done`, asked between reads (at least ten times a second): ends as well, returning true,
  // once it says that every writer the caller waits for has ended, after reading what the pipes
  // hold at that moment. Any process that inherited a pipe (a grandchild, or a process the system
  // starts on a child's behalf) keeps it open for as long as it lives, so a caller that knows
  // whom it waits for must not wait for the pipes to close.
  bool collect_output(std::string& out, std::string& err, double timeout_seconds,
                      const std::function<bool()>& done = nullptr);

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend Child spawn(const SpawnOptions& options);
};

// Starts a child; raises OsError when it cannot be started (a missing program included). On
// Windows a child never outlives a starter that dies while it is being created: it is ended with
// the starter instead of staying suspended for good (see the Windows backend).
Child spawn(const SpawnOptions& options);

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;  // the child was killed at the limit
  std::string out;
  std::string err;
};

// Starts a child with captured output, feeds `input` to its standard input, waits at most
// `timeout_seconds` (killing it at the limit) and returns what it wrote.
RunResult run_capture(SpawnOptions options, double timeout_seconds, const std::string& input = "");

// Systems other than Windows: runs `task` in a detached process of its own (a new session,
// standard streams on the null device, reparented to the system when the caller exits) and
// returns at once; the process ends with the task's return value. The caller must have no other
// thread running, since the task runs in a copy of it. On Windows, where a process cannot be
// copied, raises OsError: programs are started with spawn() there.
void run_detached(const std::function<int()>& task);

// The path of the running executable.
std::filesystem::path current_executable();

}  // namespace kivo::platform
