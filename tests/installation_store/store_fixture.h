// A sandboxed user for the installation-store tests: every folder the store reads from the
// environment (profile, local and roaming application data, program folders, the Windows folder)
// and the POSIX registry store point into a private directory, restored afterwards. Registry
// entries that a test makes are removed again, so nothing outlives the test on either target.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

namespace fs = std::filesystem;

class UserSandbox {
 public:
  UserSandbox();
  ~UserSandbox();
  UserSandbox(const UserSandbox&) = delete;
  UserSandbox& operator=(const UserSandbox&) = delete;

  const fs::path& root() const { return dir_.path(); }
  // Short names: under Wine the temporary folder alone takes 60 of the 90 units a parent may have.
  fs::path home() const { return root() / "h"; }
  fs::path local() const { return home() / "A" / "L"; }
  fs::path roaming() const { return home() / "A" / "R"; }
  fs::path program_files() const { return root() / "pf"; }
  fs::path program_files_x86() const { return root() / "pf86"; }
  fs::path windows() const { return root() / "windows"; }
  // A folder where tests put installations.
  fs::path apps() const { return root() / "apps"; }

  // Sets or removes one variable for the rest of the test (restored afterwards).
  void set(const std::string& name, const std::optional<std::string>& value);

  // Remembers a registry key to delete when the test ends.
  void forget_key(const std::string& key) { keys_.push_back(key); }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::vector<std::string> keys_;
};

// Makes `directory` a managed installation: the install marker with `version` and `exe`.
void make_managed(const fs::path& directory, const std::string& version = "1.2.3",
                  const std::string& exe = "栗栗助手.exe");

// A valid receipt record for `directory` (which must already be normalised).
Json receipt_for(const fs::path& directory, const std::string& version = "1.2.3");
// Writes `receipt` as the receipt of `directory`.
void write_receipt(const fs::path& directory, const Json& receipt);

// Writes a registry entry by hand under the uninstall base: `name` with "InstallLocation".
void write_entry(UserSandbox& sandbox, const std::string& name, const std::optional<fs::path>& location);

// Whether the uninstall registry entry of `directory` exists, read through the registry layer
// and, on Windows, also as a user or support engineer would (reg.exe query); a test failure
// when the two disagree.
bool registry_entry_exists(const fs::path& directory);

}  // namespace kivo::testing
