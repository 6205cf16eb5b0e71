/*
 * Implements kivo info and kivo installations, both of which only read. info resolves its argument
 * to a program file with executable_of and fills InfoOptions from the flags. Unless a version is
 * given or --source is set, it also takes the version from the directory's install marker. It then
 * prints the record from client_installation_info, as JSON or as aligned text built by describe.
 * installations lists registered_targets with each marker version and registry key. Usage errors
 * print the usage text to standard error and return 2.
 */
#include "tools/kivo/info_command.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/overview.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/registration.h"
#include "platform/fs.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace is = kivo::installation_store;
namespace upd = kivo::update_install;

constexpr const char* kInfoUsage =
    "usage: kivo info INSTALLATION [--json] [--version V] [--build-id ID] [--source]\n"
    "\n"
    "Shows what INSTALLATION is (a managed installation, a portable copy or a run from sources),\n"
    "its version and identity, the user's other registered installations and the outcome of the\n"
    "newest update transaction of that directory. Reads a bounded number of small records and\n"
    "changes nothing.\n"
    "\n"
    "  INSTALLATION    the installation directory, or the program file in it to describe\n"
    "  --json          print the overview record instead of text\n"
    "  --version V     the running version to compare with the receipt (default: the version of\n"
    "                  the directory's install marker)\n"
    "  --build-id ID   the running build id to show\n"
    "  --source        describe a run from sources (reads nothing)\n"
    "\n"
    "Exit status: 0 when everything could be read, 1 when part of the records could not be read\n"
    "(the summary says which kind of error), 2 on a usage error.\n";

constexpr const char* kInstallationsUsage =
    "usage: kivo installations [--json]\n"
    "\n"
    "Lists the current user's registered installations that are managed installations now, in\n"
    "the order the registry gives them, with the version of each install marker.\n"
    "\n"
    "  --json   print [{\"path\", \"version\", \"key\"}, ...] instead of text\n"
    "\n"
    "Exit status: 0 when the list could be read (also when it is empty), 1 when the registry could\n"
    "not be read, 2 on a usage error.\n";

// Prints the message and the given usage text to standard error and returns the usage exit status
// 2.
int info_usage(const char* text, const std::string& message) {
  std::fprintf(stderr, "kivo: %s\n\n%s", message.c_str(), text);
  return 2;
}

// The program file to describe: the given file, or the directory's "栗栗助手.exe", or else its
// only versioned program (the first by name when there are several).
fs::path executable_of(const fs::path& given) {
  auto status = pf::status_nofollow(given);
  // Anything that is not a directory, including a path that does not exist, is taken as the
  // program file as it stands.
  if (!status.is_directory) return given;
  fs::path plain = given / pf::path_from_text("栗栗助手.exe");
  // The fixed plain program name wins whenever it exists in the directory.
  if (pf::status_nofollow(plain).exists) return plain;
  std::vector<std::string> names;
  for (const auto& name : pf::list_directory(given))
    if (upd::is_app_exe(name)) names.push_back(name);
  // Sorting gives a stable choice among several versioned programs: of two names a and b, a is
  // picked.
  std::sort(names.begin(), names.end());
  // With no versioned program, the plain name is returned even though it does not exist, which
  // leaves the failure to the overview.
  return names.empty() ? plain : given / pf::path_from_text(names.front());
}

// Any error reading or parsing the marker yields nullopt, so a missing marker just leaves the
// version unknown.
std::optional<std::string> marker_version_of(const fs::path& directory) {
  try {
    return is::marker_version(is::read_install_marker(directory));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Falls back whenever the value is null, missing or not a string.
std::string text_or(const Json& value, const std::string& fallback) {
  return value.is_string() ? value.get<std::string>() : fallback;
}

std::string describe(const Json& info) {
  std::string out;
  // Each label is padded to fifteen columns so the values line up.
  auto line = [&](const char* label, const std::string& value) {
    out += label;
    out += value;
    out += "\n";
  };
  line("Installation   ", info["installation"].get<std::string>());
  line("Program        ", info["executable"].get<std::string>());
  line("Kind           ", info["mode"].get<std::string>());
  std::string version = info["version"].get<std::string>();
  if (version.empty()) version = "(not given)";
  // An empty version shows as (not given), and a non-empty build id is appended, as in 2.1.0
  // (build 42).
  if (!info["build_id"].get<std::string>().empty()) version += " (build " + info["build_id"].get<std::string>() + ")";
  line("Version        ", version);
  line("Identity       ", text_or(info["installation_id"], "(none)"));
  line("Summary        ", info["message"].get<std::string>());
  const Json& rows = info["registered_installations"];
  // Exactly one row reads "installation"; any other count, including 0, reads "installations".
  out += "Registered     " + std::to_string(rows.size()) + (rows.size() == 1 ? " installation\n" : " installations\n");
  for (const auto& row : rows)
    out += "  " + row["path"].get<std::string>() + "  " + text_or(row["version"], "(no version)") + "\n";
  const Json& latest = info["latest_update"];
  // An empty latest_update record means no update transaction was found.
  if (latest.empty()) {
    line("Newest update  ", "(none found)");
  } else {
    // value() is used for state, so a missing state key gives null and prints (no state).
    std::string text = text_or(latest.value("state", Json()), "(no state)") + ": " + text_or(latest["message"], "");
    if (latest.contains("version") && latest["version"].is_string()) text += " (version " + latest["version"].get<std::string>() + ")";
    line("Newest update  ", text);
  }
  return out;
}

}  // namespace

int info_command(const std::vector<std::string>& args) {
  std::optional<std::string> target;
  bool json = false;
  is::InfoOptions options;
  std::optional<std::string> version;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      print(kInfoUsage);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg == "--source") {
      // --source turns frozen off, which also skips reading the marker version below.
      options.frozen = false;
    } else if (arg == "--version" || arg == "--build-id") {
      if (i + 1 >= args.size()) return info_usage(kInfoUsage, arg + " needs a value");
      if (arg == "--version")
        version = args[++i];
      else
        options.build_id = args[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return info_usage(kInfoUsage, "unknown option '" + arg + "'");
    } else if (target) {
      return info_usage(kInfoUsage, "info takes exactly one INSTALLATION");
    } else {
      target = arg;
    }
  }
  if (!target) return info_usage(kInfoUsage, "info takes exactly one INSTALLATION");

  fs::path executable = executable_of(pf::path_from_text(*target));
  // An explicit --version wins. Otherwise a frozen run reads the version from the marker in the
  // program's directory, and an unreadable marker gives an empty version.
  if (version)
    options.version = *version;
  else if (options.frozen)
    options.version = marker_version_of(executable.parent_path()).value_or("");

  Json info = is::client_installation_info(executable, options);
  print(json ? dump_indented(info) + "\n" : describe(info));
  // Incomplete reading is detected by a fixed phrase inside the overview's message, so the exit
  // status depends on that message's exact wording.
  bool incomplete = info["message"].get<std::string>().find(" 安装或更新记录未能完整读取：") != std::string::npos;
  return incomplete ? 1 : 0;
}

int installations_command(const std::vector<std::string>& args) {
  bool json = false;
  for (const auto& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print(kInstallationsUsage);
      return 0;
    }
    // Only --json is accepted, and repeating it changes nothing.
    if (arg != "--json") return info_usage(kInstallationsUsage, "unexpected argument '" + arg + "'");
    json = true;
  }
  Json rows = Json::array();
  for (const auto& directory : is::registered_targets()) {
    auto version = marker_version_of(directory);
    rows.push_back(Json{{"path", pf::path_text(directory)},
                        {"version", version ? Json(*version) : Json()},
                        {"key", "HKEY_CURRENT_USER\\" + is::registry_key(directory)}});
  }
  if (json) {
    print(dump_indented(rows) + "\n");
    return 0;
  }
  // An empty list still counts as success.
  if (rows.empty()) {
    print("No registered installations.\n");
    return 0;
  }
  for (const auto& row : rows) print(row["path"].get<std::string>() + "  " + text_or(row["version"], "(no version)") + "\n");
  return 0;
}

}  // namespace kivo::tools
