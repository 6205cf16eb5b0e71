// End-to-end fixture: a portable installation of the demo application and a release of a newer
// version packed with the kivo tool; the update is prepared by in-app preparation itself.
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


// Makes `dir` a program folder of the demo application as a release carries it: the program as
// `exe_name` with its data file `config`, the updater, the required runtime files and a readme.
void make_program(const fs::path& dir, const Json& config, const std::string& exe_name);
// The demo application's data files of the usual update, 2.0.0 to 2.1.0 (`extra` merged into the
// new one). Both versions end by themselves after a while, so that no test leaves a program
// behind that it did not start.
Json old_config();
Json new_config(Json extra = Json::object());

// Packs `program` with the kivo tool into the release archive `archive`; returns its descriptor.
Json pack_release(const fs::path& program, const std::string& version, const fs::path& archive);

// The old program folder and the packed release of one pair of versions, made once and shared by
// fixtures that each install a copy of the old program: packing is the costly part. The events
// files are the pair's; each fixture made from the pair empties them.
class ReleasePair {
 public:
  // The usual pair: old_config() installed, new_config() released.
  ReleasePair();

  kivo::testing::TempDir dir;
  Json old_config;
  fs::path old_program;
  fs::path old_events;
  fs::path new_events;
  fs::path archive;
  fs::path descriptor_path;
  Json descriptor;
  std::string new_version;
};

class UpdateFixture {
 public:
  // `old_config` and `new_config` are the demo application's data files of the two versions
  // (each needs "version"); both get an "events" file in the sandbox.
  UpdateFixture(Json old_config, Json new_config);
  // An installation of the pair's old program (its data file with `old_extra` merged in) that
  // the pair's release updates; `apps` is the parent of the installation when given.
  explicit UpdateFixture(const ReleasePair& pair, Json old_extra = Json::object(),
                         std::optional<fs::path> apps = std::nullopt);

  // Prepares the update as production does: the installed program runs with --update-from
  // (only preparing) and exits, so the plan's owner has gone. Returns the plan digest and sets
  // plan_path, work, id and manifest.
  std::string prepare();
  // Prepares in this test process, which stays the plan's owner and keeps running.
  std::string prepare_in_this_process(bool wait_owner_handoff);

  // Runs the real updater on the plan and returns its exit code (-1 when it had to be killed).
  int run_updater(double timeout = 240);
  // Starts the real updater on the plan without waiting for it.
  platform::Child start_updater();
  // Runs the real updater on the plan and returns its exit code (-1 when it had to be killed) and
  // the text of the dialogs it showed.
  struct Reported {
    int code = -1;
    std::string dialog;
  };
  Reported run_updater_reporting(double timeout = 240);

  // The event lines of the old or the new program so far (each a JSON object).
  std::vector<Json> events(bool new_program) const;
  // Waits up to `seconds` for an event of that name from the old or the new program.
  std::optional<Json> wait_event(bool new_program, const std::string& event, double seconds) const;

  // Starts the installed program as its shortcut would, without waiting for it.
  platform::Child start_installed(std::vector<std::string> arguments = {}) const;
  // The fingerprint the installation must have after a successful update: the staged release and
  // the user's files (read from the installation before the update).
  std::string expected_new_fingerprint() const;

  Json status() const;
  // Reads the plan at `plan` into the members above; returns its digest.
  std::string adopt(const fs::path& plan);
  std::optional<std::string> fingerprint(const fs::path& path) const;

  kivo::testing::TempDir sandbox;
  fs::path apps;          // parent of the installation and the work directory
  fs::path installation;  // apps/Demo
  fs::path work;          // apps/.kivo-update-<id>
  fs::path plan_path;
  fs::path old_events;
  fs::path new_events;
  fs::path archive;
  fs::path descriptor_path;
  Json descriptor;
  std::string id;
  std::string digest;
  std::string old_version;
  std::string new_version;
  Json manifest;
  std::string initial_fingerprint;
};

}  // namespace kivo::e2e
