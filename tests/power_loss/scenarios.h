// The transactions whose power losses are simulated, and the invariant checked in every disk
// state: after discovery and recovery the installation is exactly the old tree or exactly the
// new one, "installed" only when the acknowledgement had reached the disk, every record recovery
// reads is complete or absent, and neither discovery nor recovery raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace kivo::power_loss {

namespace fs = std::filesystem;

enum class Scenario { kUpdate, kRollback, kSwap, kInterruptedRecovery, kSetup };
inline constexpr Scenario kScenarios[] = {Scenario::kUpdate, Scenario::kRollback, Scenario::kSwap,
                                          Scenario::kInterruptedRecovery, Scenario::kSetup};
const char* scenario_name(Scenario scenario);

struct SimulationOptions {
  std::uint64_t seed = 1;
  std::uint64_t enumerate_limit = 64;  // enumerate a crash point's states up to this many
  int samples = 8;                     // otherwise sample this many distinct states
  int point_stride = 1;                // check every n-th crash point (the last one always)
};

struct SimulationResult {
  int crash_points = 0;
  std::uint64_t states = 0;
  std::uint64_t violations = 0;
  std::vector<std::string> messages;  // the first few violations, each with its disk state
};

// Runs the scenario's transaction once in `sandbox` while recording, then checks the disk states
// of a power loss after every recorded change.
SimulationResult simulate(Scenario scenario, const fs::path& sandbox, const SimulationOptions& options);

// One chosen disk state of a scenario, for tests that reproduce a violation found by sampling: a
// power loss right after the first recorded change that `after` matches (after the last change
// when `after` is empty), losing what
// DiskModel::losing() loses for `lost_entries` and `lost_data`.
struct DiskState {
  std::function<bool(const platform::FsChange&)> after;
  std::vector<std::string> lost_entries;
  std::vector<std::string> lost_data;
};

// The violation in that state ("" when there is none), with what the state lost.
std::string check_disk_state(Scenario scenario, const fs::path& sandbox, const DiskState& state);

}  // namespace kivo::power_loss
