// Power-loss simulation over long samples: for each scenario, transactions are run and recorded
// again and again, and the disk states of a power loss after every recorded change are checked,
// until `count` disk states per scenario have been checked.
//
// Usage: power_loss_bench SEED COUNT [SANDBOX] [SCENARIO...]
// Prints the counts per scenario and every violation (up to a few per run); exits 1 on any.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/power_loss/scenarios.h"

namespace pl = kivo::power_loss;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: power_loss_bench SEED COUNT [SANDBOX] [SCENARIO...]\n");
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
  const std::uint64_t count = std::strtoull(argv[2], nullptr, 10);
  fs::path base = argc > 3 ? fs::path(argv[3]) : (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  const fs::path sandbox = base / ("kivo-power-loss-bench-" + kivo::uuid4_hex());
  std::vector<pl::Scenario> chosen;
  for (int i = 4; i < argc; ++i)
    for (pl::Scenario s : pl::kScenarios)
      if (pl::scenario_name(s) == std::string(argv[i])) chosen.push_back(s);
  if (chosen.empty()) chosen.assign(std::begin(pl::kScenarios), std::end(pl::kScenarios));

  std::uint64_t violations = 0;
  for (pl::Scenario scenario : chosen) {
    const auto started = std::chrono::steady_clock::now();
    std::uint64_t states = 0, points = 0, runs = 0, found = 0;
    for (std::uint64_t round = 0; states < count; ++round) {
      pl::SimulationOptions options;
      options.seed = seed + round;
      options.enumerate_limit = 512;
      options.samples = 48;
      pl::SimulationResult result = pl::simulate(scenario, sandbox, options);
      states += result.states;
      points += result.crash_points;
      found += result.violations;
      ++runs;
      for (const auto& message : result.messages) std::printf("VIOLATION %s\n", message.c_str());
      std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %llu runs, %llu crash points, %llu disk states, %llu violations, %.1f s\n",
                pl::scenario_name(scenario), static_cast<unsigned long long>(runs),
                static_cast<unsigned long long>(points), static_cast<unsigned long long>(states),
                static_cast<unsigned long long>(found), seconds);
    std::fflush(stdout);
    violations += found;
  }
  std::error_code ignored;
  fs::remove_all(sandbox, ignored);
  return violations ? 1 : 0;
}
