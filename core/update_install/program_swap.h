// The program-entry swap: the fallback of the install driver when the installation directory
// cannot be moved as a whole (a window or program holds the directory itself).
//
// The installation directory stays where it is; only its program entries move, one root entry at
// a time: first every old entry into the backup directory, then every new entry out of the stage.
// The user's own entries never move. Each step is written to the swap record program-swap.json in
// the work directory, evidence for people and for recovery. The moves go through `rename`, which
// in the driver is the move journal's move(), so every entry move is journalled durably as well.
//
// Requires: the caller holds the installation locks.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::update_install {

namespace fs = std::filesystem;

class ProgramSwap {
 public:
  using RenameFn = std::function<void(const fs::path& source, const fs::path& destination)>;

  // Passes the three directories through the link check; the swap record goes into the backup
  // directory's parent, the work directory. Nothing is written.
  ProgramSwap(const fs::path& installation, const fs::path& stage_directory, const fs::path& backup_directory,
              RenameFn rename_fn);

  // Writes the swap record with `state` and the current lists (atomic JSON write).
  void save(std::string_view state);

  // Performs the swap. On a failure after the first move it puts back everything it moved and
  // raises the first error unchanged; when putting back fails too it raises ProgramRecoveryError
  // (whose nested cause is the restore's error) and the installation is a mixture that the
  // journal and the swap record describe.
  void replace();

  // Moves every entry of `new_` and then of `old` back, last moved first. A failing rename ends it
  // with its error; the lists then name exactly the entries not yet put back.
  void restore();

  // Writes the record with state "restoring", ignoring an OS error.
  void record_restore();

  fs::path target;  // the installation directory
  fs::path stage;   // the stage directory
  fs::path backup;  // the backup directory
  RenameFn rename;
  std::vector<std::string> old;   // installation entries moved into the backup so far, in order
  std::vector<std::string> new_;  // stage entries moved into the installation so far, in order
  fs::path journal;               // the swap record
};

}  // namespace kivo::update_install
