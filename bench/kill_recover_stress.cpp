// Kill-and-recover stress: repeats the end-to-end kill round (the real updater applies a real
// update of the demo application, is killed at a random instant, and the real `kivo-updater
// --recover` runs twice) for a given number of rounds, and counts how each round ended. Any round
// that ends neither exactly old nor exactly new, or breaks another promise of recovery, is a fault.
//
// usage: kill_recover_stress [--rounds N] [--seed S]
// Prints a progress line every 25 rounds and the counts at the end; exits 1 when a round faulted.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "tests/e2e/kill_round.h"

// The new program's life after it acknowledged: short, so that rounds follow each other quickly,
// long enough for the updater's 0.15 s acknowledgement polls to see it running.
constexpr double kNewProgramSeconds = 0.5;

int main(int argc, char** argv) {
  int rounds = 2000;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    else if (flag == "--seed") seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: kill_recover_stress [--rounds N] [--seed S]\n");
      return 2;
    }
  }
  if (argc % 2 == 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: kill_recover_stress [--rounds N] [--seed S]\n");
    return 2;
  }

  using kivo::e2e::KillPoint;
  using kivo::e2e::RoundResult;
  const double started = kivo::monotonic_seconds();
  // One update left alone gives the span over which kill instants are drawn.
  RoundResult whole = kivo::e2e::kill_and_recover({std::nullopt, false, 600}, kNewProgramSeconds);
  const double span = whole.update_seconds * 1.1;
  std::printf("calibration: an unkilled update takes %.2f s (outcome %s); kill instants in [0, %.2f] s\n",
              whole.update_seconds, whole.outcome.c_str(), span);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> instant(0, span);

  std::map<std::string, int> outcomes;
  std::map<std::string, int> recovered;
  int faulted = 0, unkilled = 0;
  for (int round = 1; round <= rounds; ++round) {
    const double delay = instant(random);
    RoundResult result;
    try {
      result = kivo::e2e::kill_and_recover({std::nullopt, false, delay}, kNewProgramSeconds);
    } catch (const std::exception& error) {
      result.outcome = "error";
      result.faults.push_back(std::string("round raised: ") + error.what());
    }
    ++outcomes[result.outcome];
    ++recovered[result.recovered_state];
    unkilled += !result.killed;
    if (!result.faults.empty() || (result.outcome != "old" && result.outcome != "new")) {
      ++faulted;
      std::printf("round %d (kill after %.3f s): outcome %s\n", round, delay, result.outcome.c_str());
      for (const std::string& fault : result.faults) std::printf("  fault: %s\n", fault.c_str());
    }
    if (round % 25 == 0 || round == rounds) {
      std::printf("%d rounds in %.0f s: old %d, new %d, other %d, faulted %d\n", round,
                  kivo::monotonic_seconds() - started, outcomes["old"], outcomes["new"],
                  round - outcomes["old"] - outcomes["new"], faulted);
      std::fflush(stdout);
    }
  }
  std::printf("\nrounds %d: old %d, new %d, other %d; rounds with a fault %d; updater ended before its kill %d\n",
              rounds, outcomes["old"], outcomes["new"], rounds - outcomes["old"] - outcomes["new"], faulted, unkilled);
  std::printf("first recovery answered:\n");
  for (const auto& [message, count] : recovered) std::printf("  %5d  %s\n", count, message.c_str());
  return faulted == 0 ? 0 : 1;
}
