/*
 * Gives each test a fresh directory under the system temporary folder, named with a random hex id
 * and made absolute. Destroying it first ends the processes whose program image lies inside, then
 * removes the tree, retrying while files are still held. Small helpers read and write exact bytes,
 * find the child program, detect Wine, probe for symlink support and capture validation messages.
 * ScopedMount mounts a tmpfs or a bind mount for one scope, and eventually() polls a condition
 * until a deadline.
 */
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/processes.h"
#include "platform/spawn.h"

namespace kivo::testing {

TempDir::TempDir() {
  path_ = fs::temp_directory_path() / ("kivo-test-" + uuid4_hex());
  fs::create_directories(path_);
  // Tests compare against absolute, normalised paths.
  path_ = platform::absolute_path(path_);
}

TempDir::~TempDir() {
  end_processes_below(path_);
  remove_test_tree(path_);
}

// If the process list cannot be read, nothing is ended. All processes are asked to close before
// any waiting, so their grace periods overlap.
void end_processes_below(const fs::path& root) {
  std::vector<platform::ProcessEntry> entries;
  try {
    entries = platform::process_snapshot();
  } catch (const std::exception&) {
    return;
  }
  const std::uint32_t self = platform::current_pid();
  std::vector<platform::ProcessHandle> closing;
  for (const platform::ProcessEntry& entry : entries) {
    // Never this test process, nor pid 0.
    if (entry.pid == self || entry.pid == 0) continue;
    try {
      auto handle = platform::ProcessHandle::open(entry.pid, platform::ProcessHandle::Access::kTerminate);
      // No handle (access refused or process gone), or a process that has already exited, means
      // there is nothing to end.
      if (!handle || handle->wait(0)) continue;
      if (!update_install::path_within(handle->image_path(), root)) continue;
      handle->request_close();
      closing.push_back(std::move(*handle));
    } catch (const std::exception&) {
    }
  }
  for (auto& handle : closing) {
    try {
      // Five seconds to close after the request, then forced termination; up to ten more for it to
      // end.
      if (!handle.wait(5)) handle.terminate();
      handle.wait(10);
    } catch (const std::exception&) {
    }
  }
}

void remove_test_tree(const fs::path& root) {
  std::error_code error;
  // Up to 50 tries, 200 ms apart, which is about 10 seconds in all. Success needs both no error
  // and the root gone.
  for (int attempt = 0; attempt < 50; ++attempt) {
    error.clear();
    fs::remove_all(root, error);
    if (!error && !fs::exists(root, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Reports the last error and returns, so cleanup never fails a test.
  std::fprintf(stderr, "test directory %s could not be removed: %s\n", root.string().c_str(), error.message().c_str());
}

fs::path TempDir::operator/(const std::string& utf8) const { return path_ / u8path(utf8); }

fs::path u8path(const std::string& utf8) { return platform::path_from_text(utf8); }

void write_file(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Binary and truncating, so the file holds exactly `bytes`, with no newline translation on
  // Windows.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write test file");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read test file");
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

fs::path test_child_path() {
  fs::path self = platform::current_executable();
  // The same extension as this executable, so ".exe" on Windows and none elsewhere.
  return self.parent_path() / (std::string("kivo_test_child") + self.extension().string());
}

// Wine's system folder carries its own configuration program; Windows has none of that name.
bool under_wine() {
  std::error_code ignored;
  // A colon at index 1 means a drive-letter path such as "C:\..." and so the Windows build.
  return platform::path_text(platform::current_executable()).find(':') == 1 &&
         fs::exists("C:\\windows\\system32\\winecfg.exe", ignored);
}

bool can_create_symlinks(const fs::path& directory) {
  std::error_code error;
  fs::path link = directory / ("probe-link-" + uuid4_hex());
  // The target is left missing on purpose: creating a link does not need it, and the probe then
  // removes only the link.
  fs::create_symlink(directory / "missing-target", link, error);
  if (error) return false;
  fs::remove(link, error);
  return true;
}

std::string validation_message(const std::function<void()>& action) {
  // Only ValidationError is caught; any other exception propagates to the test.
  try {
    action();
  } catch (const ValidationError& error) {
    return error.what();
  }
  ADD_FAILURE() << "no validation error";
  return "(no error)";
}

}  // namespace kivo::testing

namespace kivo::testing {

ScopedMount::ScopedMount(const fs::path& directory, const fs::path& source) : directory_(directory) {
#ifdef _WIN32
  (void)source;
  why_not_ = "the Windows build has no POSIX mounts; its mount points are reparse points";
#else
  // With no source: a 4 MiB tmpfs, nosuid and nodev. Otherwise `source` is bind-mounted onto
  // `directory`.
  const int rc = source.empty()
                     ? ::mount("kivo-test", directory.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0755")
                     : ::mount(source.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr);
  if (rc == 0) mounted_ = true;
  else why_not_ = std::string("cannot mount a file system here (root or CAP_SYS_ADMIN needed): ") + std::strerror(errno);
#endif
}

ScopedMount::~ScopedMount() {
#ifndef _WIN32
  // Detached, so a test that left something open there cannot keep it mounted.
  if (mounted_ && ::umount2(directory_.c_str(), MNT_DETACH) != 0)
    ADD_FAILURE() << "could not unmount " << directory_ << ": " << std::strerror(errno);
#endif
}

bool eventually(const std::function<bool()>& condition, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // The condition is checked before the deadline, so a condition that already holds succeeds
    // even with zero seconds; it is then rechecked every 20 ms.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace kivo::testing
