// The demo main application as a program folder for tests: one binary, configured per test by
// "_internal/demo-app.json" (see tools/demo_app/main.cpp for its members).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "platform/fs.h"
#include "platform/spawn.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

// The demo application built beside the tests: build/<dir>/tools/kivo_demo_app[.exe].
inline fs::path demo_app_binary() {
  fs::path self = platform::current_executable();
  return self.parent_path().parent_path() / "tools" / (std::string("kivo_demo_app") + self.extension().string());
}

// Copies the demo application into `folder` as `name` and writes its data file; returns the
// executable's path.
inline fs::path install_demo_app(const fs::path& folder, const Json& config,
                                 const std::string& name = "栗栗助手.exe") {
  fs::create_directories(folder / "_internal");
  fs::path exe = folder / u8path(name);
  fs::copy_file(demo_app_binary(), exe, fs::copy_options::overwrite_existing);
  write_file(folder / "_internal" / "demo-app.json", dump_line(config));
  return exe;
}

// The events a demo application appended to its "events" file so far.
inline std::vector<Json> demo_events(const fs::path& events) {
  std::vector<Json> out;
  if (!fs::exists(events)) return out;
  std::istringstream lines(read_file(events));
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(parse_json(line));
  return out;
}

}  // namespace kivo::testing
