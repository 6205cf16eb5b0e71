// End-to-end fixture: a portable installation of the demo application, and a work directory
// prepared for an update exactly as in-app preparation builds it (release packed with the kivo
// tool, extracted and hashed into the stage, executable renamed, updater copied, plan written).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::e2e {

namespace fs = std::filesystem;

// Built programs, passed in by the build.
fs::path demo_app();
fs::path kivo_tool();
fs::path updater();

// A process that has exited: its id and the stamp it had while it ran.
struct Owner {
  std::uint32_t pid = 0;
  std::uint64_t stamp = 0;
};
Owner exited_owner();

// Makes `dir` a program folder of the demo application as a release carries it: the program as
// `exe_name` with its data file `config`, the updater, the required runtime files and a readme.
void make_program(const fs::path& dir, const Json& config, const std::string& exe_name);
// Packs `program` with the kivo tool into the release archive `archive`; returns its descriptor.
Json pack_release(const fs::path& program, const std::string& version, const fs::path& archive);

class UpdateFixture {
 public:
  // `old_config` and `new_config` are the demo application's data files of the two versions
  // (each needs "version"); both get an "events" file in the sandbox.
  UpdateFixture(Json old_config, Json new_config);

  // Writes plan.json for an update of the installation by `owner`; `extra` members are added
  // (e.g. wait_owner_handoff). Returns the plan digest.
  std::string write_plan(const Owner& owner, const Json& extra = Json::object());

  // Runs the real updater on the plan and returns its exit code (-1 when it had to be killed).
  int run_updater(double timeout = 240);
  // Starts the real updater on the plan without waiting for it.
  platform::Child start_updater();

  // The event lines of the old or the new program so far (each a JSON object).
  std::vector<Json> events(bool new_program) const;
  // Waits up to `seconds` for an event of that name from the old or the new program.
  std::optional<Json> wait_event(bool new_program, const std::string& event, double seconds) const;

  Json status() const;
  std::optional<std::string> fingerprint(const fs::path& path) const;

  kivo::testing::TempDir sandbox;
  fs::path apps;          // parent of the installation and the work directory
  fs::path installation;  // apps/Demo
  fs::path work;          // apps/.kivo-update-<id>
  fs::path plan_path;
  fs::path old_events;
  fs::path new_events;
  std::string id;
  std::string digest;
  std::string old_version;
  std::string new_version;
  Json manifest;
  std::string initial_fingerprint;
};

}  // namespace kivo::e2e
