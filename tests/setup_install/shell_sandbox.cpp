/*
 * Builds the shell sandbox. On Windows it writes a .reg file that redirects the current user's
 * Desktop and Programs shell folders and imports it with reg.exe. Elsewhere it sets HOME and
 * XDG_DATA_HOME through the scoped environment. The constructor then creates both folders and
 * reads them back through platform::shell_folder, throwing if either differs.
 */
#include "tests/setup_install/shell_sandbox.h"

#include <stdexcept>

#include "common/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

namespace {

#ifdef _WIN32
// One reg.exe run for both values: each Wine process start costs about a second.
void set_shell_folders(const std::filesystem::path& desktop, const std::filesystem::path& programs,
                       const std::filesystem::path& scratch) {
  auto quoted = [](const std::filesystem::path& path) {
    std::string text;
    for (char c : platform::path_text(path)) {
      // .reg string values escape backslashes and double quotes with a backslash.
      if (c == '\\' || c == '"') text.push_back('\\');
      text.push_back(c);
    }
    return "\"" + text + "\"";
  };
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n"
                     "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders]\r\n"
                     "\"Desktop\"=" + quoted(desktop) + "\r\n\"Programs\"=" + quoted(programs) + "\r\n";
  std::u16string wide = utf8_to_utf16(text);
  // A "Version 5.00" .reg file is UTF-16LE with a BOM, so each code unit is written low byte
  // first.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  std::filesystem::path file = scratch / "shell-folders.reg";
  write_file(file, bytes);
  // SystemRoot, not WINDIR: tests of install targets point WINDIR into their sandbox.
  auto windir = platform::get_environment("SystemRoot");
  platform::SpawnOptions options;
  // If SystemRoot is unset, the default Windows directory is used.
  options.program = platform::path_from_text(windir ? *windir : std::string("C:\\windows")) / "system32" / "reg.exe";
  options.arguments = {"import", platform::path_text(file)};
  options.stdin_mode = platform::Stdio::kNull;
  auto result = platform::run_capture(options, 60);
  // A failed import stops the sandbox and reports reg.exe's error output.
  if (result.exit_code != 0) throw std::runtime_error("reg import failed: " + result.err);
}
#endif

}  // namespace

ShellSandbox::ShellSandbox(const std::filesystem::path& root) {
#ifdef _WIN32
  desktop_ = root / "Desktop";
  programs_ = root / "Programs";
  std::filesystem::create_directories(root);
  set_shell_folders(desktop_, programs_, root);
#else
  // HOME decides the Desktop path and XDG_DATA_HOME decides the applications folder used for
  // Programs.
  environment_.set("HOME", root / "home").set("XDG_DATA_HOME", root / "data");
  desktop_ = root / "home" / "Desktop";
  programs_ = root / "data" / "applications";
#endif
  std::filesystem::create_directories(desktop_);
  std::filesystem::create_directories(programs_);
  // If the platform resolves either folder elsewhere, this throws, so no test writes shortcuts
  // into the real profile.
  if (platform::shell_folder(platform::ShellFolder::kDesktop) != desktop_ ||
      platform::shell_folder(platform::ShellFolder::kPrograms) != programs_)
    throw std::runtime_error("the shell folders do not follow the sandbox");
}

// Both slots use the same link file name, each in its own folder.
std::filesystem::path ShellSandbox::desktop_link() const { return desktop_ / u8path("栗栗助手.lnk"); }
std::filesystem::path ShellSandbox::programs_link() const { return programs_ / u8path("栗栗助手.lnk"); }

}  // namespace kivo::testing
