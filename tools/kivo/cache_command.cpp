/*
 * Reports on a download-cache folder for the `kivo cache` command. cache_command parses the
 * arguments, checks that DIR is a directory and whether it is an owned cache, then collects every
 * copy name found either as an archive or through its ".cache.json" sidecar. Each copy goes
 * through describe_copy, which reads the sidecar, the pinning transactions and their states,
 * verifies the archive and derives a pruning reason. The copies are listed newest version first,
 * either as indented JSON or through text_report.
 */
#include "tools/kivo/cache_command.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/pruning.h"
#include "platform/fs.h"
#include "tools/kivo/output.h"

namespace kivo::tools {

namespace {

namespace fs = std::filesystem;
namespace pf = kivo::platform;
namespace rc = kivo::release_cache;
namespace upd = kivo::update_install;

void progress(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Prefixes the message with the error's kind, giving "Kind: message".
std::string error_text(const std::exception& error) { return error_kind(error) + ": " + error.what(); }

// Fields that fail to parse stay 0, so "2.1" gives {2, 1, 0} and a text that is not a version
// gives {0, 0, 0}, which sorts last.
std::array<int, 3> triple(const std::string& version) {
  std::array<int, 3> parts{};
  std::sscanf(version.c_str(), "%d.%d.%d", &parts[0], &parts[1], &parts[2]);
  return parts;
}

// The state in a pinning transaction's status record, or null when it cannot be read.
Json transaction_state(const std::string& plan) {
  // The status record sits beside the plan file; any read or parse failure gives null, which
  // text_report shows as "state unknown".
  try {
    fs::path status = pf::path_from_text(plan).parent_path() / pf::path_from_text(std::string(upd::STATUS_NAME));
    Json record = rc::detail::read(status, rc::RECORD_LIMIT);
    return member_string(record, "state");
  } catch (const std::exception&) {
    return nullptr;
  }
}

Json describe_copy(const fs::path& dir, const std::string& name, bool has_archive) {
  fs::path archive = dir / pf::path_from_text(name);
  Json copy = Json::object();
  copy["filename"] = name;
  // The name comes from a list that only holds names accepted by copy_version, so the dereference
  // has a value.
  copy["version"] = *rc::copy_version(name);
  copy["size"] = nullptr;
  if (has_archive) copy["size"] = pf::status_nofollow(archive).size;
  copy["record"] = "missing";
  copy["partial"] = false;
  // Drops the four-character archive extension, so that the partial-download files are looked for
  // under the same base name.
  std::string base = name.substr(0, name.size() - 4);
  for (const char* suffix : {".part", ".part.json", ".reuse.part"})
    if (pf::status_nofollow(dir / pf::path_from_text(base + suffix)).exists) copy["partial"] = true;
  copy["transactions"] = Json::array();
  copy["pruning"] = nullptr;

  fs::path sidecar = rc::sidecar_path(archive);
  // Without a sidecar the copy stays "missing" with pruning null, which the text report shows as
  // never pruned.
  if (!pf::status_nofollow(sidecar).exists) return copy;
  Json record;
  try {
    record = rc::detail::read(sidecar);
    // A sidecar with no transactions array counts as pinned by no transaction rather than as
    // invalid.
    const Json& rows = record.contains("transactions") && record["transactions"].is_array() ? record["transactions"]
                                                                                              : Json::array();
    for (const Json& row : rows) {
      Json pin = Json::object();
      pin["plan"] = row.is_object() && row.contains("plan") ? row["plan"] : Json(nullptr);
      pin["sha256"] = row.is_object() && row.contains("sha256") ? row["sha256"] : Json(nullptr);
      pin["state"] = pin["plan"].is_string() ? transaction_state(pin["plan"].get<std::string>()) : Json(nullptr);
      copy["transactions"].push_back(pin);
    }
    // Verification hashes the whole archive, so progress goes to stderr first and stdout stays
    // clean for the report.
    if (has_archive) progress("kivo cache: verifying " + name + " ...");
    // Throws when the archive does not match its record; the catch then marks the copy invalid and
    // skips the pruning analysis.
    rc::detail::validated(archive, record, true);
    copy["record"] = "verified";
  } catch (const std::exception& error) {
    copy["record"] = "invalid";
    copy["record_error"] = error_text(error);
    return copy;
  }
  // What keeps the copy from pruning; null when every pin proves an intact committed install.
  try {
    std::optional<std::string> reason = rc::detail::reference_reason(record);
    copy["pruning"] = reason ? Json(*reason) : Json("removable_when_not_newest");
  } catch (const std::exception& error) {
    copy["pruning"] = "unknown: " + error_text(error);
  }
  // A partial download overrides whatever reason came before it.
  if (copy["partial"] == true) copy["pruning"] = "partial_present";
  return copy;
}

std::string text_report(const Json& report) {
  std::string text = "download cache " + report["directory"].get<std::string>() + "\n";
  // A cache that is not owned is still listed; only the exit code and this line differ.
  if (report["owned"] != true) {
    text += "  not an owned download cache: " + report["ownership_error"].get<std::string>() + "\n";
  }
  if (report["copies"].empty()) text += "  no download copies\n";
  for (const Json& copy : report["copies"]) {
    text += "\n" + copy["filename"].get<std::string>() + "\n";
    text += "  version      " + copy["version"].get<std::string>() + "\n";
    text += "  size         " + (copy["size"].is_null() ? std::string("(copy missing)") : std::to_string(copy["size"].get<std::uint64_t>()) + " bytes") + "\n";
    std::string record = copy["record"].get<std::string>();
    if (record == "verified") record = "verifies (name, size and SHA-256 match)";
    if (record == "missing") record = "none (not a recorded download copy; never pruned)";
    if (copy.contains("record_error")) record += " - " + copy["record_error"].get<std::string>();
    text += "  record       " + record + "\n";
    if (copy["partial"] == true) text += "  partial      a partial download of this copy exists\n";
    if (copy["transactions"].empty()) text += "  pinned by    no transaction\n";
    for (const Json& pin : copy["transactions"])
      text += "  pinned by    " + (pin["plan"].is_string() ? pin["plan"].get<std::string>() : dump_line(pin["plan"])) +
              " (" + (pin["state"].is_string() ? pin["state"].get<std::string>() : std::string("state unknown")) + ")\n";
    if (copy["pruning"].is_string()) text += "  pruning      " + copy["pruning"].get<std::string>() + "\n";
  }
  return text;
}

}  // namespace

// Exit codes are 0 for help or an owned cache, 2 for bad usage, and 1 for an unreadable directory
// or a cache that is not owned.
int cache_command(const std::vector<std::string>& args) {
  bool json = false;
  std::vector<std::string> rest;
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      print(CACHE_USAGE);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "kivo cache: unknown option '%s'\n\n%s", arg.c_str(), CACHE_USAGE);
      return 2;
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() != 1) {
    std::fprintf(stderr, "kivo cache: give exactly one DIR\n\n%s", CACHE_USAGE);
    return 2;
  }

  fs::path dir;
  try {
    // The path is normalized before the directory check, and any failure from either step is
    // reported the same way.
    dir = upd::plain_path(pf::path_from_text(rest[0]));
    if (!pf::status_nofollow(dir).is_directory) throw ValidationError("not a directory");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "kivo cache: cannot read %s: %s\nGive the folder that holds the download copies.\n",
                 rest[0].c_str(), error.what());
    return 1;
  }
  Json report = Json::object();
  report["directory"] = pf::path_text(dir);
  report["owned"] = true;
  report["ownership_error"] = nullptr;
  try {
    rc::detail::owned(dir);
  } catch (const std::exception& error) {
    report["owned"] = false;
    report["ownership_error"] = error.what();
  }

  // A map keeps each name once and in name order, which the stable sort below preserves among
  // equal versions.
  std::map<std::string, bool> names;  // copy name -> whether the archive exists
  for (const std::string& name : pf::list_directory(dir)) {
    // An archive listed after its sidecar overwrites a false entry with true, so the result does
    // not depend on the listing order.
    if (rc::copy_version(name)) names[name] = true;
    const std::string suffix = ".cache.json";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      // For example, "app-2.1.0.cache.json" stands for the copy "app-2.1.0.zip", recorded as false
      // when no such archive was seen.
      std::string copy = name.substr(0, name.size() - suffix.size()) + ".zip";
      if (rc::copy_version(copy) && !names.count(copy)) names[copy] = false;
    }
  }
  std::vector<std::pair<std::string, bool>> ordered(names.begin(), names.end());
  // The comparison uses the parsed numbers, so 2.10.0 sorts before 2.9.0, newest first.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return triple(*rc::copy_version(a.first)) > triple(*rc::copy_version(b.first));
  });
  report["copies"] = Json::array();
  for (const auto& [name, exists] : ordered) report["copies"].push_back(describe_copy(dir, name, exists));

  print(json ? dump_indented(report) + "\n" : text_report(report));
  // Copies are reported even when ownership fails, but the exit status still signals the failure.
  return report["owned"] == true ? 0 : 1;
}

}  // namespace kivo::tools
