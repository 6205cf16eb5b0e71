// A managed installation in a sandboxed profile: program files with a receipt that lists them,
// and every per-user folder (home, LOCALAPPDATA, temporary directory, shortcut folders) pointed
// into the sandbox for the lifetime of the fixture.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/fs.h"
#include "tests/setup_install/shell_sandbox.h"
#include "tests/support/environment.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

class UninstallSandbox {
 public:
  UninstallSandbox();
  ~UninstallSandbox();
  UninstallSandbox(const UninstallSandbox&) = delete;
  UninstallSandbox& operator=(const UninstallSandbox&) = delete;

  fs::path root() const { return dir_.path(); }
  fs::path temp() const;
  fs::path local() const;
  fs::path home() const;

  // Writes the program files (relative name -> bytes) into `target`, and a receipt listing them
  // together with the uninstaller, whose bytes are `uninstaller` (the real updater for the
  // end-to-end tests). Returns the receipt.
  Json install(const fs::path& target, const std::map<std::string, std::string>& files,
               const std::optional<fs::path>& uninstaller = std::nullopt, const std::string& id = {});

  // A work directory beside `target` whose plan names `installation` and `backup`.
  fs::path work_dir(const fs::path& target, const std::string& id, const std::string& installation,
                    const std::string& backup);

  // The link file of the slot ("Desktop", "Programs"), made to point at `target_path`.
  fs::path link(const std::string& slot, const std::string& target_path);

  // Every path below the sandbox with its content ("<dir>" for directories, "-> x" for links),
  // apart from install lock files, which taking a lock may create.
  std::map<std::string, std::string> snapshot() const;

 private:
  TempDir dir_;
  ScopedEnvironment environment_;
  std::optional<ShellSandbox> shell_;

 public:
  const ShellSandbox& shell() const { return *shell_; }
};

// The name of the installation directory in tests. Wine's shell links keep only the ANSI form of
// their target path, so a link into a directory with a Chinese name reads back with "?" in its
// place there; under Wine the tests that look at links use a plain name instead.
std::string installation_name();

// The default program files of an installation.
std::map<std::string, std::string> program_files();

std::string text(const fs::path& path);
using platform::present;

}  // namespace kivo::testing
