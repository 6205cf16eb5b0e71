// Real child processes for the process and lock tests. Every process a test starts is recorded
// here and ended when the test ends; no test signals or ends a process it did not start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/spawn.h"

namespace kivo::testing {

namespace fs = std::filesystem;

// tests/update_processes/process_child.cpp (the lock holder), built beside the test programs.
fs::path process_child_path();

// Waits (bounded, 60 s) until `path` exists; returns whether it does.
bool wait_for_file(const fs::path& path);

// The children of one test.
class Children {
 public:
  Children() = default;
  Children(const Children&) = delete;
  Children& operator=(const Children&) = delete;
  // Ends every child that still runs and reaps them all.
  ~Children();

  // Starts `program` with `arguments` and returns its pid.
  std::uint32_t start(const fs::path& program, const std::vector<std::string>& arguments);

  // Waits up to `seconds` for the child with `pid` to exit; returns its exit code or nullopt.
  std::optional<int> wait(std::uint32_t pid, double seconds);
  bool running(std::uint32_t pid) { return !wait(pid, 0); }
  // Ends the child with `pid` (one of ours) and reaps it.
  void kill(std::uint32_t pid);

 private:
  platform::Child& find(std::uint32_t pid);
  std::vector<platform::Child> children_;
};

}  // namespace kivo::testing
