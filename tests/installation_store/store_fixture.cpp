#include "tests/installation_store/store_fixture.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/errors.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/spawn.h"

namespace kivo::testing {

namespace is = kivo::installation_store;

namespace {

// On Windows the registry is the test prefix's own, and the end-to-end programs register the
// installations they make in test folders and leave them there; such an entry would change what
// the listings here count. Entries that point into a test folder are dropped (the Windows tests
// run one program at a time, so none of them belongs to a test still running).
void drop_entries_of_test_folders() {
#ifdef _WIN32
  const std::string base(installation_store::REGISTRY_BASE);
  std::vector<std::string> stale;
  try {
    platform::RegistryKey uninstall = platform::RegistryKey::open(base);
    for (std::uint32_t i = 0;; ++i) {
      std::optional<std::string> name;
      try {
        name = uninstall.subkey_name(i);
      } catch (const ValidationError&) {
        continue;  // a name that is no text is no test's entry
      }
      if (!name) break;
      if (name->rfind(std::string(installation_store::REGISTRY_PREFIX), 0) != 0) continue;
      try {
        std::string location = platform::RegistryKey::open(base + "\\" + *name).get_string("InstallLocation");
        if (location.find("\\kivo-test-") != std::string::npos)
          stale.push_back(base + "\\" + *name);
      } catch (const OsError&) {
      }
    }
  } catch (const OsError&) {
  }
  for (const std::string& key : stale) {
    try {
      platform::delete_registry_key(key);
    } catch (const OsError&) {
    }
  }
#endif
}

}  // namespace

UserSandbox::UserSandbox() {
  drop_entries_of_test_folders();
  for (const auto& dir : {home(), local(), roaming(), program_files(), program_files_x86(), windows(), apps()})
    fs::create_directories(dir);
  set("USERPROFILE", platform::path_text(home()));
  set("HOME", platform::path_text(home()));
  set("LOCALAPPDATA", platform::path_text(local()));
  set("APPDATA", platform::path_text(roaming()));
  set("ProgramFiles", platform::path_text(program_files()));
  set("ProgramFiles(x86)", platform::path_text(program_files_x86()));
  set("WINDIR", platform::path_text(windows()));
  // The POSIX registry store follows XDG_CONFIG_HOME; Windows ignores it.
  set("XDG_CONFIG_HOME", platform::path_text(root() / "config"));
}

UserSandbox::~UserSandbox() {
  for (const auto& key : keys_) {
    try {
      platform::delete_registry_key(key);
    } catch (const OsError&) {
    }
  }
}

void UserSandbox::set(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    environment_.set(name, *value);
  else
    environment_.unset(name);
}

void make_managed(const fs::path& directory, const std::string& version, const std::string& exe) {
  write_file(directory / "_internal" / "kivo-install.json", dump_line(is::marker_record(version)));
  write_file(directory / u8path(exe), "program");
}

Json receipt_for(const fs::path& directory, const std::string& version) {
  Json files = Json::object();
  files["栗栗助手.exe"] = std::string(64, 'a');
  files["_internal/kivo-install.json"] = std::string(64, 'b');
  files["卸载栗栗助手.exe"] = std::string(64, 'c');
  return Json{{"schema", 1},
              {"product", "KivoAssistant"},
              {"id", uuid4_hex()},
              {"installation", platform::path_text(directory)},
              {"version", version},
              {"files", files}};
}

void write_receipt(const fs::path& directory, const Json& receipt) {
  write_file(directory / ".kivo-installation.json", dump_line(receipt));
}

void write_entry(UserSandbox& sandbox, const std::string& name, const std::optional<fs::path>& location) {
  std::string key = std::string(is::REGISTRY_BASE) + "\\" + name;
  sandbox.forget_key(key);
  auto entry = platform::RegistryKey::create(key);
  entry.set_string("DisplayName", "test");
  if (location) entry.set_string("InstallLocation", platform::path_text(*location));
}

bool registry_entry_exists(const fs::path& directory) {
  const std::string key = is::registry_key(directory);
  bool found = true;
  try {
    platform::RegistryKey::open(key);
  } catch (const OsError& error) {
    if (!platform::registry_missing(error)) throw;
    found = false;
  }
#ifdef _WIN32
  // SystemRoot, not WINDIR: the sandbox points WINDIR into the test folder.
  auto windir = platform::get_environment("SystemRoot");
  platform::SpawnOptions reg;
  reg.program = platform::path_from_text(windir ? *windir : std::string("C:\\windows")) / "system32" / "reg.exe";
  reg.arguments = {"query", "HKCU\\" + key, "/v", "InstallLocation"};
  reg.stdin_mode = platform::Stdio::kNull;
  platform::RunResult result = platform::run_capture(reg, 60);
  EXPECT_EQ(result.exit_code == 0, found) << key << "\n" << result.out << result.err;
  if (found) {
    EXPECT_NE(result.out.find("REG_SZ"), std::string::npos) << result.out;
  }
#endif
  return found;
}

}  // namespace kivo::testing
