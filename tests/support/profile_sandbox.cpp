#include "tests/support/profile_sandbox.h"

#include <system_error>

#include "common/clock.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

namespace fs = std::filesystem;

namespace {
fs::path g_root;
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
  end_processes_below(g_root);
  environment_.reset();
  remove_test_tree(g_root);
  g_root.clear();
}

}  // namespace kivo::testing
