// The transactions whose power losses are simulated, and the invariant checked in every disk
// state: after discovery and recovery the installation is exactly the old tree or exactly the
// new one, "installed" only when the acknowledgement had reached the disk, every record recovery
// reads is complete or absent, and neither discovery nor recovery raises.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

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

}  // namespace kivo::power_loss
