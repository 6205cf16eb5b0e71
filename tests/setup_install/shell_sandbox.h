// Points the current user's Desktop and Start-menu programs folders into a test's own directory,
// so that no test ever reads or writes the real user's shortcuts.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/environment.h"

namespace kivo::testing {

// Creates `root`/Desktop and `root`/Programs and makes them the shell folders of this process
// and of the programs it starts: on Windows through the user's shell-folder settings (the
// registry values Desktop and Programs of the User Shell Folders key, written with reg.exe),
// elsewhere through HOME and XDG_DATA_HOME. The Windows settings are left in place afterwards
// (every sandbox sets them afresh); the variables are restored when the sandbox goes away.
class ShellSandbox {
 public:
  explicit ShellSandbox(const std::filesystem::path& root);
  const std::filesystem::path& desktop() const { return desktop_; }
  const std::filesystem::path& programs() const { return programs_; }
  std::filesystem::path desktop_link() const;
  std::filesystem::path programs_link() const;

 private:
  std::filesystem::path desktop_;
  std::filesystem::path programs_;
  ScopedEnvironment environment_;
};

}  // namespace kivo::testing
