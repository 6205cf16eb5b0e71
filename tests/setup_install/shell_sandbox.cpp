#include "tests/setup_install/shell_sandbox.h"

#include <stdexcept>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

namespace {

#ifdef _WIN32
void set_shell_folder(const std::string& name, const std::filesystem::path& folder) {
  auto windir = platform::get_environment("WINDIR");
  platform::SpawnOptions options;
  options.program = platform::path_from_text(windir ? *windir : std::string("C:\\windows")) / "system32" / "reg.exe";
  options.arguments = {"add", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                       "/v", name, "/t", "REG_EXPAND_SZ", "/d", platform::path_text(folder), "/f"};
  options.stdin_mode = platform::Stdio::kNull;
  auto result = platform::run_capture(options, 60);
  if (result.exit_code != 0) throw std::runtime_error("reg add " + name + " failed: " + result.err);
}
#endif

}  // namespace

ShellSandbox::ShellSandbox(const std::filesystem::path& root) {
#ifdef _WIN32
  desktop_ = root / "Desktop";
  programs_ = root / "Programs";
  set_shell_folder("Desktop", desktop_);
  set_shell_folder("Programs", programs_);
#else
  platform::set_environment("HOME", platform::path_text(root / "home"));
  platform::set_environment("XDG_DATA_HOME", platform::path_text(root / "data"));
  desktop_ = root / "home" / "Desktop";
  programs_ = root / "data" / "applications";
#endif
  std::filesystem::create_directories(desktop_);
  std::filesystem::create_directories(programs_);
  if (platform::shell_folder(platform::ShellFolder::kDesktop) != desktop_ ||
      platform::shell_folder(platform::ShellFolder::kPrograms) != programs_)
    throw std::runtime_error("the shell folders do not follow the sandbox");
}

std::filesystem::path ShellSandbox::desktop_link() const { return desktop_ / u8path("栗栗助手.lnk"); }
std::filesystem::path ShellSandbox::programs_link() const { return programs_ / u8path("栗栗助手.lnk"); }

}  // namespace kivo::testing
