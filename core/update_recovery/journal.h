// The move journal: the only evidence from which an interrupted transaction is finished or undone.
//
// Every change a transaction makes to an installation is a rename of one tree between four slots
// (installation, stage, backup, failed). Before each rename the journal durably records the move
// with the fingerprint of what is moved; after the rename, or after a crash, settle() decides from
// the contents of both places alone whether the move happened. The journal never copies or deletes.
//
// File recovery.json in the work directory holds the canonical JSON of {"record", "sha256"}, the
// digest covering the canonical record. Every save replaces the whole file through
// durable_write(), so a reader sees either the previous or the new complete version.
//
// Requires: the caller holds the installation locks; one thread of one process uses a journal.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "core/update_recovery/journal_plan.h"

namespace kivo::update_recovery {

namespace fs = std::filesystem;

// Moves one path to another without replacing; the default is rename_released().
using RenameFn = std::function<void(const fs::path& source, const fs::path& destination)>;

inline constexpr std::uint64_t JOURNAL_SIZE_LIMIT = 8388608;
inline constexpr std::size_t JOURNAL_OPERATIONS_LIMIT = 1024;

// The states a saved journal may carry.
bool is_journal_state(std::string_view state);

class MoveJournal {
 public:
  // Creates recovery.json beside `plan_path` for a plan already loaded (load_plan) and saves it
  // in state "prepared" with the installation's current fingerprint as `initial`. Raises when a
  // journal already exists there; nothing is written then.
  // `fingerprint`, when given, takes the installation's fingerprint in place of tree_hash(), so
  // that a caller can do other work while the same bytes are hashed.
  using FingerprintFn = std::function<std::optional<std::string>(const fs::path&)>;
  static MoveJournal begin(const fs::path& plan_path, const Json& plan, const std::string& digest,
                           RenameFn rename = nullptr, const FingerprintFn& fingerprint = nullptr);
  // The same, taking the caller's plan instead of a copy of it: a plan of 40,000 files is not held
  // twice. When it raises, `plan` is the caller's again, as it was.
  static MoveJournal begin(const fs::path& plan_path, Json&& plan, const std::string& digest, RenameFn rename = nullptr,
                           const FingerprintFn& fingerprint = nullptr);

  // Checks the plan with detail::plan(), then reads and checks the journal. The first failing
  // check raises and nothing is changed.
  static MoveJournal open(const fs::path& plan_path, const std::optional<std::string>& expected = std::nullopt,
                          RenameFn rename = nullptr);

  // Stamps `updated` and writes the envelope durably. On failure the file keeps its previous
  // version and `data` is left as it was before the call.
  void save();

  // Sets `state` and the given further members, then saves; on failure `data` is unchanged.
  void state(std::string_view value, const Json& members = Json::object());

  // The {slot, entry} reference of a path: a slot's directory, or a program entry directly inside
  // one. Raises "拒绝移动更新范围以外的文件" for anything else.
  Json reference(const fs::path& path) const;
  // The path of a reference, after the link check; raises unless it is well formed.
  fs::path resolve(const Json& reference) const;
  // Raises unless `op` is a well-formed operation in an allowed direction.
  void validate_operation(const Json& op) const;

  // Decides from both places' contents whether the pending move happened and records that.
  void settle();

  // Moves one tree under the journal: settle, check, record as pending, rename, settle. Every
  // check runs before anything is recorded; the pending record is on disk before the rename.
  // `taken` is the source's fingerprint when the caller has just taken it with nothing moved
  // since (the installation's `initial`, right after begin); it stands in for hashing the same
  // bytes a second time. The moved tree is still fingerprinted when the move settles.
  void move(const fs::path& source, const fs::path& destination, bool undo = false,
            const std::optional<std::string>& expected = std::nullopt,
            const std::optional<std::string>& taken = std::nullopt);

  // Undoes every applied operation, last first, unless the installation already matches
  // `initial`, then requires it to match and marks the journal "restored".
  void rollback();

  // True iff the started program acknowledged its start and the installed program entries hold
  // exactly the plan's files with their digests. A missing or mismatching acknowledgement answers
  // false; a matching acknowledgement over files that differ raises.
  bool verified_ack() const;

  // Marks the journal "installed" after verified_ack(); raises "尚未收到新版启动回执，保留原版备份"
  // and changes nothing otherwise.
  void commit();

  // The directory of a slot.
  const fs::path& root(std::string_view slot) const;

  fs::path path;        // recovery.json
  Json plan;            // the plan object
  std::string digest;   // the plan's digest
  RenameFn rename;      // the rename the moves go through
  fs::path work;        // the work directory
  std::vector<std::pair<std::string, fs::path>> roots;  // slot -> directory, in SLOTS order
  Json data;            // the journal record

 private:
  // Takes `plan_value` only once nothing else can fail, so that a plan refused here stays the caller's.
  MoveJournal(const fs::path& plan_path, Json&& plan_value, std::string plan_digest, RenameFn rename_fn);
  // Writes `next` as the new record and adopts it only once it is on the disk.
  void write(Json next);
  // The acknowledgement's bytes when it verifies (see verified_ack), otherwise nullopt.
  std::optional<std::string> verified_ack_bytes() const;
};

}  // namespace kivo::update_recovery
