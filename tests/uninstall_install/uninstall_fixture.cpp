/*
 * Builds a throwaway per-user profile for the uninstall tests: one temporary directory with home,
 * local, tmp and apps folders, the environment variables for those locations pointed into it, and
 * a shell sandbox below "shell" for the shortcut folders. install writes program files, an
 * uninstaller and a receipt that lists each of them with its SHA-256 digest. work_dir fabricates
 * an update work directory beside an installation, and link writes a shortcut into one of the
 * shell sandbox's two slots. snapshot reads the whole tree back into a map, so tests can compare
 * the sandbox before and after an operation.
 */
#include "tests/uninstall_install/uninstall_fixture.h"

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "tests/setup_install/shell_sandbox.h"

namespace kivo::testing {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;

std::string text(const fs::path& path) { return pf::path_text(path); }

UninstallSandbox::UninstallSandbox() {
  // The folders are created before any variable is pointed at them, so every redirected location
  // already exists.
  for (const char* folder : {"home", "local", "tmp", "apps"}) fs::create_directories(dir_.path() / folder);
  environment_.set("HOME", home()).set("USERPROFILE", home()).set("LOCALAPPDATA", local());
  environment_.set("TMPDIR", temp()).set("TMP", temp()).set("TEMP", temp());
  environment_.unset("XDG_CONFIG_HOME");  // the registry stand-in lives below HOME
  // The shell sandbox is created last, after the environment has been redirected into the sandbox.
  shell_.emplace(dir_.path() / "shell");
}

// The shell sandbox gives its variables back first, then the environment is as before.
UninstallSandbox::~UninstallSandbox() = default;

fs::path UninstallSandbox::temp() const { return dir_.path() / "tmp"; }
fs::path UninstallSandbox::local() const { return dir_.path() / "local"; }
fs::path UninstallSandbox::home() const { return dir_.path() / "home"; }

std::string installation_name() { return under_wine() ? "kivo-app" : "栗栗助手"; }

std::map<std::string, std::string> program_files() {
  return {{"栗栗助手.exe", "app"},
          {"_internal/kivo-install.json", R"({"schema":1,"version":"1.0.0"})"},
          {"_internal/lib/core.dll", "core"},
          {"_internal/lib/deep/data.bin", "deep"},
          {"先看这里.txt", "readme"}};
}

// Digests are taken from the bytes just written, so a test that later rewrites a file makes it
// stop matching its receipt entry.
Json UninstallSandbox::install(const fs::path& target, const std::map<std::string, std::string>& files,
                               const std::optional<fs::path>& uninstaller, const std::string& id) {
  fs::create_directories(target);
  Json listed = Json::object();
  for (const auto& [name, bytes] : files) {
    const fs::path path = target / u8path(name);
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    listed[name] = upd::sha256(path);
  }
  const fs::path exe = target / u8path("卸载栗栗助手.exe");
  // Without an executable to copy, the uninstaller is a small text placeholder; in both cases it
  // is hashed and listed like the program files.
  if (uninstaller) fs::copy_file(*uninstaller, exe, fs::copy_options::overwrite_existing);
  else write_file(exe, "uninstaller");
  listed["卸载栗栗助手.exe"] = upd::sha256(exe);
  Json receipt = Json::object();
  receipt["schema"] = 1;
  receipt["product"] = "KivoAssistant";
  // An empty id gets a fresh random hex id, so repeated installs differ unless the test passes an
  // id.
  receipt["id"] = id.empty() ? uuid4_hex() : id;
  // The receipt records the absolute path, so a receipt copied into another directory no longer
  // names that directory.
  receipt["installation"] = text(pf::absolute_path(target));
  receipt["version"] = "1.0.0";
  receipt["files"] = listed;
  write_file(target / ".kivo-installation.json", dump_line(receipt));
  return receipt;
}

fs::path UninstallSandbox::work_dir(const fs::path& target, const std::string& id, const std::string& installation,
                                    const std::string& backup) {
  // The directory is ".kivo-update-" plus the id, placed in the installation's parent. For
  // example, an id of 32 'a' under apps gives apps/.kivo-update-aaa…a. The plan's strings are
  // written as given and are not checked against the directory.
  const fs::path work = target.parent_path() / (".kivo-update-" + id);
  fs::create_directories(work / "previous" / "_internal");
  write_file(work / "previous" / "_internal" / "old.dll", "old");
  Json plan = Json::object();
  plan["id"] = id;
  plan["installation"] = installation;
  plan["backup"] = backup;
  write_file(work / "plan.json", dump_line(plan));
  return work;
}

fs::path UninstallSandbox::link(const std::string& slot, const std::string& target_path) {
  // Any slot name other than "Desktop" selects the Programs link.
  const fs::path link = slot == "Desktop" ? shell_->desktop_link() : shell_->programs_link();
  const fs::path target = pf::path_from_text(target_path);
  // The folder of the target is given as the link's working directory.
  pf::write_link(link, target_path, text(target.parent_path()), target_path, 0);
  return link;
}

std::map<std::string, std::string> UninstallSandbox::snapshot() const {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(dir_.path()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    std::string key = text(path.lexically_relative(dir_.path()));
    const std::string name = text(path.filename());
    // Lock files are names that start with ".kivo-install-" and end with ".lock". The size check
    // keeps the compare position inside the name.
    if (name.rfind(".kivo-install-", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0)
      continue;
    // A link is recorded by its target and is not descended, so nothing it points at is read or
    // listed below it.
    if (it->is_symlink()) {
      items[key] = "-> " + text(fs::read_symlink(path));
      it.disable_recursion_pending();
    } else if (it->is_directory()) {
      items[key] = "<dir>";
    } else {
      // Keys are paths relative to the sandbox root, and regular files map to their full contents.
      items[key] = read_file(path);
    }
  }
  return items;
}

}  // namespace kivo::testing
