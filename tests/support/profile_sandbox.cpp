#include "tests/support/profile_sandbox.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/processes.h"

namespace kivo::testing {

namespace fs = std::filesystem;

namespace {
fs::path g_root;

// Ends what the tests of this program started and left running: every process whose image lies
// in the sandbox (the demo programs and updaters that end-to-end tests copy there) is asked to
// close as a user would close it, and ended when it has not closed in a few seconds. Nothing
// outside the sandbox is touched, and the test program itself never lies in it.
void end_sandbox_processes(const fs::path& root) {
  std::vector<platform::ProcessHandle> closing;
  std::vector<platform::ProcessEntry> entries;
  try {
    entries = platform::process_snapshot();
  } catch (const std::exception&) {
    return;
  }
  const std::uint32_t self = platform::current_pid();
  for (const platform::ProcessEntry& entry : entries) {
    if (entry.pid == self || entry.pid == 0) continue;
    try {
      auto handle = platform::ProcessHandle::open(entry.pid, platform::ProcessHandle::Access::kTerminate);
      if (!handle || handle->wait(0)) continue;
      if (!update_install::path_within(handle->image_path(), root)) continue;
      handle->request_close();
      closing.push_back(std::move(*handle));
    } catch (const std::exception&) {
    }
  }
  for (auto& handle : closing) {
    try {
      if (!handle.wait(5)) handle.terminate();
      handle.wait(10);
    } catch (const std::exception&) {
    }
  }
}

// Windows releases a program's image a moment after the program has ended, and a directory
// holding it cannot be removed until then.
void remove_sandbox(const fs::path& root) {
  std::error_code error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    error.clear();
    fs::remove_all(root, error);
    if (!error && !fs::exists(root, error)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::fprintf(stderr, "test sandbox %s could not be removed: %s\n", root.string().c_str(), error.message().c_str());
}
}  // namespace

const fs::path& ProfileSandbox::root() { return g_root; }

void ProfileSandbox::SetUp() {
  // The temporary directory stays where it is: it is not the user's profile (under Wine it is the
  // test prefix's), and the tests' own directories below it are within the path-length budget
  // that installation targets have, which one more level would exceed.
  g_root = platform::absolute_path(fs::temp_directory_path() / ("kivo-profile-" + uuid4_hex()));
  const fs::path home = g_root / "home";
  const fs::path local = home / "AppData" / "Local";
  const fs::path roaming = home / "AppData" / "Roaming";
  for (const fs::path& dir : {local, roaming}) fs::create_directories(dir);

  environment_ = std::make_unique<ScopedEnvironment>();
  environment_->set("USERPROFILE", home).set("LOCALAPPDATA", local).set("APPDATA", roaming);
#ifndef _WIN32
  // The POSIX backend keeps the registry stand-in, the shell links and the named mutexes below
  // these; the runtime directory must be private to the user.
  const fs::path runtime = g_root / "runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  environment_->set("HOME", home).set("XDG_RUNTIME_DIR", runtime);
  environment_->set("XDG_CONFIG_HOME", home / ".config").set("XDG_DATA_HOME", home / ".local" / "share");
  environment_->set("XDG_CACHE_HOME", home / ".cache").set("XDG_STATE_HOME", home / ".local" / "state");
#endif
}

void ProfileSandbox::TearDown() {
  end_sandbox_processes(g_root);
  environment_.reset();
  remove_sandbox(g_root);
  g_root.clear();
}

}  // namespace kivo::testing
