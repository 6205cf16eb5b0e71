// Kill-and-recover stress: repeats the end-to-end kill round (the real updater applies a real
// update of the demo application, is killed at a random instant, and the real `kivo-updater
// --recover` runs twice) for a given number of rounds, and counts how each round ended. Any round
// that ends neither exactly old nor exactly new, or breaks another promise of recovery, is a fault.
//
// usage: kill_recover_stress [--rounds N] [--seed S]
// Prints a progress line every 25 rounds and the counts at the end; exits 1 when a round faulted.
#include <algorithm>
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
  // Updates left alone give the span over which kill instants are drawn. The span follows the
  // machine's load: every 50 rounds one more update is left alone (and counted like any round), and
  // the span is 1.5 times the longest of the recent ones, so that kills reach past the commit.
  std::vector<double> recent;
  auto calibrate = [&] {
    RoundResult whole = kivo::e2e::kill_and_recover({std::nullopt, false, 600}, kNewProgramSeconds);
    recent.push_back(whole.update_seconds);
    if (recent.size() > 4) recent.erase(recent.begin());
    return whole;
  };
  for (int i = 0; i < 2; ++i) calibrate();
  auto span = [&] { return 1.5 * *std::max_element(recent.begin(), recent.end()); };
  std::printf("calibration: an unkilled update takes %.2f s; kill instants in [0, %.2f] s\n", recent.back(), span());
  std::mt19937 random(seed);
  std::map<std::string, int> outcomes;
  std::map<std::string, int> recovered;
  int faulted = 0, unkilled = 0, blocked = 0, locked = 0;
  for (int round = 1; round <= rounds; ++round) {
    const bool alone = round % 50 == 0;
    const double delay = alone ? 600 : std::uniform_real_distribution<double>(0, span())(random);
    RoundResult result;
    try {
      result = alone ? calibrate() : kivo::e2e::kill_and_recover({std::nullopt, false, delay}, kNewProgramSeconds);
    } catch (const std::exception& error) {
      result.outcome = "error";
      result.faults.push_back(std::string("round raised: ") + error.what());
    }
    ++outcomes[result.outcome];
    ++recovered[result.recovered_state];
    unkilled += !result.killed;
    blocked += result.refused_blocked;
    locked += result.refused_locked;
    if (!result.faults.empty() || (result.outcome != "old" && result.outcome != "new")) {
      ++faulted;
      std::printf("round %d (kill after %.3f s): outcome %s\n", round, delay, result.outcome.c_str());
      for (const std::string& fault : result.faults) std::printf("  fault: %s\n", fault.c_str());
    }
    if (round % 25 == 0 || round == rounds) {
      std::printf("%d rounds in %.0f s: old %d, new %d, other %d, faulted %d; kill span %.2f s\n", round,
                  kivo::monotonic_seconds() - started, outcomes["old"], outcomes["new"],
                  round - outcomes["old"] - outcomes["new"], faulted, span());
      std::fflush(stdout);
    }
  }
  std::printf("\nrounds %d: old %d, new %d, other %d; rounds with a fault %d; updater ended before its kill %d\n",
              rounds, outcomes["old"], outcomes["new"], rounds - outcomes["old"] - outcomes["new"], faulted, unkilled);
  std::printf("recoveries refused and retried: %d while the new program ran, %d while the install lock was held\n",
              blocked, locked);
  std::printf("first recovery answered:\n");
  for (const auto& [message, count] : recovered) std::printf("  %5d  %s\n", count, message.c_str());
  return faulted == 0 ? 0 : 1;
}
