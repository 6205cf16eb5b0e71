// One kill-and-recover round with the real executables: the real updater applies a real update of
// the demo application and is killed (SIGKILL / TerminateProcess) at a chosen journal save or after
// a chosen delay; then the real `kivo-updater --recover` runs, twice. Shared by the end-to-end test
// and the stress program.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kivo::e2e {

struct KillPoint {
  // Kill as soon as the journal on disk shows this state (and, with `pending`, a recorded move not
  // yet settled)...
  std::optional<std::string> state;
  bool pending = false;
  // ...or this many seconds after the updater was started.
  double delay = 0;
};

struct RoundResult {
  std::string outcome;              // "old", "new" or "other"
  std::vector<std::string> faults;  // every broken promise; empty for a sound round
  bool killed = false;              // false when the updater had ended before the kill
  std::string recovered_state;      // the state the first recovery reported
  double update_seconds = 0;        // from the updater's start to its kill or end
};

// Runs one round in a fresh sandbox and checks everything that a recovery promises. The new
// program acknowledges at once and ends by itself `new_program_seconds` after opening, as a user
// would close it; recovery refuses until then.
RoundResult kill_and_recover(const KillPoint& point, double new_program_seconds = 1);

}  // namespace kivo::e2e
