// The shared test helpers that every test program relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/environment.h"
#include "tests/support/profile_sandbox.h"
#include "tests/support/test_support.h"

namespace kivo::testing {
namespace {

namespace pf = kivo::platform;

// Only the POSIX build adds HOME and the XDG variables, matching what ProfileSandbox::SetUp sets
// there.
std::vector<std::string> profile_variables() {
#ifdef _WIN32
  return {"USERPROFILE", "LOCALAPPDATA", "APPDATA"};
#else
  return {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
          "XDG_CACHE_HOME", "XDG_STATE_HOME"};
#endif
}

// Every user folder of this program, and of the programs it starts, is inside the sandbox.
TEST(ProfileSandbox, CoversEveryUserFolderOfTheProgramAndItsChildren) {
  const fs::path root = ProfileSandbox::root();
  ASSERT_FALSE(root.empty());
  for (const std::string& name : profile_variables()) {
    SCOPED_TRACE(name);
    auto value = pf::get_environment(name);
    ASSERT_TRUE(value.has_value());
    const std::string prefix = pf::path_text(root);
    // rfind with position 0 matches only at the start, so this is a prefix test on the sandbox
    // root's text.
    EXPECT_EQ(value->rfind(prefix, 0), 0u) << *value;

    // The child program prints the variable as it inherited it, which shows that started processes
    // also see the sandbox.
    pf::SpawnOptions child;
    child.program = test_child_path();
    child.arguments = {"env", name};
    pf::RunResult seen = pf::run_capture(child, 60);
    EXPECT_EQ(seen.out.substr(0, prefix.size()), prefix) << seen.out;
  }
}

TEST(ScopedEnvironment, GivesBackEachVariableAsItWasWhateverHappenedInTheScope) {
  const std::string was_set = "KIVO_SUPPORT_WAS_SET", was_unset = "KIVO_SUPPORT_WAS_UNSET";
  pf::set_environment(was_set, "before");
  pf::unset_environment(was_unset);
  {
    ScopedEnvironment environment;
    // Saved entries become "before", "first" and "second"; restoring newest first ends at
    // "before".
    environment.set(was_set, "first").set(was_set, "second").unset(was_set);
    // The first save records absence, so the variable must be unset again after the scope, despite
    // the final set.
    environment.set(was_unset, fs::path("x")).unset(was_unset).set(was_unset, "again");
    EXPECT_FALSE(pf::get_environment(was_set).has_value());
    EXPECT_EQ(pf::get_environment(was_unset), "again");
  }
  EXPECT_EQ(pf::get_environment(was_set), "before");
  EXPECT_FALSE(pf::get_environment(was_unset).has_value());
  pf::unset_environment(was_set);
}

}  // namespace
}  // namespace kivo::testing
