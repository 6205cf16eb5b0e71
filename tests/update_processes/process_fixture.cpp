/*
 * Starts and tracks the child processes of one test, finds the lock-holder program beside the test
 * program, and polls for signal files with a 60 s limit.
 */
#include "tests/update_processes/process_fixture.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/fs.h"

namespace kivo::testing {

fs::path process_child_path() {
  fs::path self = platform::current_executable();
  return self.parent_path() / (std::string("kivo_process_child") + self.extension().string());
}

bool wait_for_file(const fs::path& path) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    // The deadline is checked only while the file is missing, so a file that appears at the last
    // poll still counts.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Children::~Children() {
  for (auto& child : children_) {
    // A child still running after a zero wait is killed; every child is then waited on for up to
    // 30 s to reap it.
    if (!child.wait(0)) child.kill();
    child.wait(30);
  }
}

std::uint32_t Children::start(const fs::path& program, const std::vector<std::string>& arguments) {
  platform::SpawnOptions options;
  options.program = program;
  options.arguments = arguments;
  options.stdin_mode = platform::Stdio::kNull;
  children_.push_back(platform::spawn(options));
  return children_.back().pid();
}

std::optional<int> Children::wait(std::uint32_t pid, double seconds) { return find(pid).wait(seconds); }

void Children::kill(std::uint32_t pid) {
  platform::Child& child = find(pid);
  child.kill();
  child.wait(30);
}

platform::Child& Children::find(std::uint32_t pid) {
  for (auto& child : children_)
    if (child.pid() == pid) return child;
  throw std::logic_error("not a child of this test");
}

}  // namespace kivo::testing
