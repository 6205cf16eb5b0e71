// Backup pruning after a commit: removes the program files of older backups of the same
// installation, but only of transactions whose commit is proven, and always keeps the newest usable
// backup and everything newer. It removes only files that the old installation's receipt lists and
// whose digests still match, and only directories that this leaves empty; never a work directory,
// a journal, the receipt itself or a file the receipt does not list (user data stays).
//
// The plan of a removal is saved as the `cleanup` sub-record of the old journal before the first
// deletion, so a pruning interrupted at any instant is finished by the next one. Pruning is
// maintenance: it never fails the transaction that calls it.
//
// Requires: the caller holds the install lock file of the installation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/json.h"
#include "core/update_recovery/journal.h"

namespace kivo::update_recovery {

inline constexpr std::string_view kKeptNewest = "保留最近可用的原版备份";
inline constexpr std::string_view kRemovedOlder = "已核验的较旧程序备份";

namespace detail {

struct OldReceipt {
  std::map<std::string, std::string> files;  // relative name -> digest
  Json files_json;                           // the same map as it was read
  std::string sha256;                        // digest of the receipt file
};

// The program-file rule of an installation receipt: a runtime file under "_internal", a
// documentation entry, an application executable or the uninstaller. Raises the safe-name check's
// ValidationError for an unsafe name.
bool receipt_program_file(std::string_view name);

// True iff the journal's commit is proven (state, commit members and the acknowledgement file).
// Reading started.json may raise.
bool completed(const MoveJournal& journal);
// True iff the backup directory holds exactly, and unchanged, what the journal moved into it.
bool verified_backup(const MoveJournal& journal);
// A verified backup that could run as a program: it has "_internal" and an application executable.
bool usable_backup(const MoveJournal& journal);
// The old receipt in the backup directory, checked; raises with the reason to keep the backup.
OldReceipt old_receipt(const MoveJournal& journal);
// A new cleanup sub-record in state "planned" for the backup; raises when a listed file differs.
Json cleanup_inventory(const MoveJournal& journal);
// Removes the listed files of one backup and the directories this empties, recording the work in
// the journal's cleanup sub-record; raises with the reason for keeping what is left.
void prune_one(MoveJournal& journal);

}  // namespace detail

// Prunes older backups after `current` was committed and returns the result rows ({plan_path,
// state "retained"/"removed", reason}); writes them to backup-cleanup.json in current's work
// directory. Never raises for OS, validation or malformed-record errors.
std::vector<Json> prune_after_commit(MoveJournal& current);

}  // namespace kivo::update_recovery
