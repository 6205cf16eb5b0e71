/*
 * Runs after a transaction commits and removes older backups of the same installation, keeping the
 * newest one that is still usable. prune_after_commit discovers the installed transactions, opens
 * each journal and keeps those that pass completed, then chooses which backups to keep from
 * usability and commit times. For each older backup, prune_one saves a cleanup inventory built
 * from the old version's receipt into that journal before deleting anything. It then deletes only
 * listed files whose digests still match, followed by the empty directories. Errors of the
 * expected kinds become "retained" rows rather than propagating, and every row is written to a
 * work file.
 */
#include "core/update_recovery/backup_prune.h"

#include <algorithm>
#include <limits>
#include <set>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_recovery/discovery.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal_plan.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using update_install::plain_path;
using update_install::same_path;

namespace {

// These texts become the reason of a "retained" row through error.what() in prune_after_commit, so
// each one names the backup's fate as well as the cause.
constexpr const char* kMismatch = "备份与原记录不一致，保留";
constexpr const char* kNoReceipt = "旧版缺少有效安装文件清单，备份完整保留";
constexpr const char* kBadReceipt = "旧版安装清单或目录绑定无效，备份完整保留";
constexpr const char* kBadReceiptFiles = "旧版文件清单包含非法路径或指纹，备份完整保留";
constexpr const char* kReceiptDiffers = "旧版清单与文件不符，备份完整保留";
constexpr const char* kBadCleanup = "清理记录格式无效，保留";
constexpr const char* kCleanupNotProgram = "清理记录包含非程序文件，保留";
constexpr const char* kCleanupDigest = "清理文件指纹无效，保留";
constexpr const char* kReceiptChanged = "旧版安装文件清单已变化，停止清理";
constexpr const char* kForeignDirectories = "清理目录不属于原文件清单，停止清理";
constexpr const char* kChangedBefore = "已登记的备份文件发生变化，停止清理";
constexpr const char* kChangedDuring = "清理前文件发生变化，保留";

// A receipt is a small file; anything near this size is not one.
constexpr std::uint64_t kReceiptLimit = 8u << 20;

// Compares two JSON integers by value, whether they are stored signed or unsigned, so a pid or
// schema written either way matches; any non-integer gives false.
bool integer_equals(const Json& value, const Json& other) {
  if (!is_integer(value) || !is_integer(other)) return false;
  // A negative signed value can never equal an unsigned one; without this test, converting -1 to
  // uint64_t would give 18446744073709551615 and match that value.
  if (value.is_number_unsigned() || other.is_number_unsigned()) {
    if ((value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) ||
        (other.is_number_integer() && !other.is_number_unsigned() && other.get<std::int64_t>() < 0))
      return false;
    return value.get<std::uint64_t>() == other.get<std::uint64_t>();
  }
  return value.get<std::int64_t>() == other.get<std::int64_t>();
}

bool is_version(const std::string& text) {
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t start = pos;
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') ++pos;
    if (pos == start) return false;
    if (part < 2) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
  }
  return pos == text.size();
}

// The relative path's file inside `root`, after the link check of the whole path, which below
// `root` refuses mount points too.
fs::path inside(const fs::path& root, const std::string& relative) {
  // Each component comes from upd::relative_name, so a name it rejects raises before any path is
  // built; old_receipt has already filtered names through the same function.
  fs::path path = root;
  for (const std::string& part : upd::relative_name(relative)) path /= pf::path_from_text(part);
  return upd::plain_path_below(root, path);
}

// Every ancestor directory of a relative name, the root itself excluded.
void add_ancestors(const std::string& relative, std::set<std::string>& out) {
  // For "a/b/c.exe" this inserts "a" and "a/b"; a top-level name inserts nothing.
  for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1))
    out.insert(relative.substr(0, slash));
}

// Copies into a std::map so the two file sets in prune_one are compared by key and value alone.
std::map<std::string, Json> as_map(const Json& object) {
  std::map<std::string, Json> out;
  for (const auto& [key, value] : object.items()) out.emplace(key, value);
  return out;
}

// The journal's moves from the installation into the backup.
std::vector<const Json*> backup_moves(const MoveJournal& journal) {
  // The pointers point into journal.data and stay valid only while that journal is alive and
  // unchanged.
  std::vector<const Json*> moves;
  for (const Json& op : member_array(journal.data, "operations"))
    if (field(field(op, "source"), "slot") == "installation" && field(field(op, "destination"), "slot") == "backup")
      moves.push_back(&op);
  return moves;
}

// The kind prefix goes into the journal's cleanup error, while the result row keeps only what().
std::string describe(const std::exception& error) { return error_kind(error) + ": " + error.what(); }

// Only these kinds are recorded as a retained backup; any other exception propagates out of
// prune_after_commit.
bool expected_kind(const std::exception& error) {
  return dynamic_cast<const OsError*>(&error) || dynamic_cast<const ValidationError*>(&error) ||
         dynamic_cast<const Json::exception*>(&error);
}

// plan_path is left out for a failure that happens before any single plan is involved.
Json result_row(const std::optional<std::string>& plan_path, std::string_view state, const std::string& reason) {
  Json row = Json::object();
  if (plan_path) row["plan_path"] = *plan_path;
  row["state"] = std::string(state);
  row["reason"] = reason;
  return row;
}

}  // namespace

// A receipt entry counts as program-owned when its first component is _internal or a DOCUMENTS
// name, or when it is a top-level application executable or the uninstaller; relative_name may
// raise ValidationError for a bad name.
bool detail::receipt_program_file(std::string_view name) {
  const std::vector<std::string> parts = upd::relative_name(name);
  const std::string& first = parts.front();
  if (first == "_internal") return true;
  if (std::find(upd::DOCUMENTS.begin(), upd::DOCUMENTS.end(), first) != upd::DOCUMENTS.end()) return true;
  return parts.size() == 1 && (upd::is_app_exe(first) || first == upd::UNINSTALLER_NAME);
}

// A journal counts as finished only when it is installed, has nothing pending, has a verified
// program and a commit time, and when the started acknowledgement on disk hashes to ack_sha256 and
// holds exactly version, pid and ready, agreeing with the plan's version and the child's pid.
bool detail::completed(const MoveJournal& journal) {
  const Json& data = journal.data;
  const Json& pending = field(data, "pending");
  const Json& ack_sha = field(data, "ack_sha256");
  if (field(data, "state") != "installed" || !pending.is_null() || field(data, "installed_program_verified") != true ||
      !field(data, "committed_at").is_number() || !ack_sha.is_string())
    return false;
  // A missing, unreadable or oversized acknowledgement yields nullopt, and the journal then counts
  // as not completed.
  const std::optional<std::string> bytes =
      upd::read_record(plain_path(upd::work_file(journal.work, upd::STARTED_NAME)), JOURNAL_SIZE_LIMIT);
  if (!bytes || pf::sha256_hex(*bytes) != ack_sha.get<std::string>()) return false;
  const Json ack = parse_json(*bytes);
  return ack.is_object() && ack.size() == 3 && field(ack, "version") == field(journal.plan, "version") &&
         integer_equals(field(ack, "pid"), field(field(data, "child"), "pid")) && field(ack, "ready") == true;
}

// Checks that the backup directory holds exactly what the journal moved into it, with each tree
// hash as recorded. A move with an empty destination entry means the whole backup directory was
// one move, so it must be the only move and its hash covers the whole directory.
bool detail::verified_backup(const MoveJournal& journal) {
  const fs::path backup = plain_path(journal.root("backup"));
  if (!pf::status_nofollow(backup).is_directory) return false;
  const std::vector<const Json*> moves = backup_moves(journal);
  if (moves.empty()) return false;
  const bool whole = std::any_of(moves.begin(), moves.end(),
                                 [](const Json* op) { return field(field(*op, "destination"), "entry") == ""; });
  if (whole) return moves.size() == 1 && tree_hash(backup) == field(*moves.front(), "hash").get<std::string>();

  std::set<std::string> entries;
  for (const Json* op : moves)
    if (!entries.insert(field(field(*op, "destination"), "entry").get<std::string>()).second) return false;
  const std::vector<std::string> names = pf::list_directory(backup);
  // The set comparison demands the same names, and the size comparison also rejects a listing that
  // repeats a name.
  if (std::set<std::string>(names.begin(), names.end()) != entries || names.size() != entries.size()) return false;
  for (const Json* op : moves) {
    const fs::path entry = journal.resolve(field(*op, "destination"));
    if (tree_hash(entry) != field(*op, "hash").get<std::string>()) return false;
  }
  return true;
}

// Beyond matching the journal, a usable backup has an _internal directory and a top-level
// application executable; only such a backup can be chosen as the one kept.
bool detail::usable_backup(const MoveJournal& journal) {
  if (!verified_backup(journal)) return false;
  const fs::path backup = plain_path(journal.root("backup"));
  if (!pf::status_nofollow(backup / "_internal").is_directory) return false;
  const std::vector<std::string> names = pf::list_directory(backup);
  return std::any_of(names.begin(), names.end(), [](const std::string& name) { return upd::is_app_exe(name); });
}

// Reads and validates the old version's receipt inside the backup. The raw bytes' sha256 is
// returned so that prune_one can detect a receipt that changed after the inventory was saved.
detail::OldReceipt detail::old_receipt(const MoveJournal& journal) {
  const fs::path file = plain_path(journal.root("backup") / pf::path_from_text(std::string(upd::RECEIPT_NAME)));
  if (!pf::status_nofollow(file).is_regular) throw ValidationError(kNoReceipt);
  const std::optional<std::string> bytes = upd::read_record(file, kReceiptLimit);
  Json receipt;
  // A missing or oversized file and a parse failure all collapse into kBadReceipt; *bytes below is
  // reached only after bytes was found present here.
  try {
    if (!bytes) throw ValidationError(kBadReceipt);
    receipt = parse_json(*bytes);
  } catch (const ValidationError&) {
    throw ValidationError(kBadReceipt);
  }
  const Json& installation = field(receipt, "installation");
  const Json& files = field(receipt, "files");
  bool valid = receipt.is_object() && integer_equals(field(receipt, "schema"), Json(1)) &&
               field(receipt, "product") == "KivoAssistant" && field(receipt, "id").is_string() &&
               upd::is_transaction_id(field(receipt, "id").get<std::string>()) && field(receipt, "version").is_string() &&
               is_version(field(receipt, "version").get<std::string>()) && installation.is_string() &&
               pf::path_from_text(installation.get<std::string>()).is_absolute() && files.is_object() &&
               files.contains(std::string(upd::UNINSTALLER_NAME));
  if (valid) {
    // The receipt must belong to the installation this journal moved from, compared as the same
    // path.
    valid = same_path(plain_path(pf::path_from_text(installation.get<std::string>())), journal.root("installation"));
    bool has_program = false;
    for (const auto& [name, digest] : files.items()) has_program = has_program || upd::is_app_exe(name);
    valid = valid && has_program;
  }
  if (!valid) throw ValidationError(kBadReceipt);

  OldReceipt out;
  for (const auto& [name, digest] : files.items()) {
    bool program = false;
    // A name rejected by relative_name counts as not a program file and raises kBadReceiptFiles
    // below, just as a user file does.
    try {
      program = receipt_program_file(name);
    } catch (const ValidationError&) {
    }
    if (!program || !is_digest_json(digest)) throw ValidationError(kBadReceiptFiles);
    out.files.emplace(name, digest.get<std::string>());
  }
  out.files_json = files;
  out.sha256 = pf::sha256_hex(*bytes);
  return out;
}

// Builds the cleanup record saved into the journal. Every listed file must already be present as a
// regular file with its receipt digest, and the directories recorded are exactly the ancestors of
// the listed files.
Json detail::cleanup_inventory(const MoveJournal& journal) {
  const OldReceipt receipt = old_receipt(journal);
  const fs::path backup = journal.root("backup");
  std::set<std::string> directories;
  for (const auto& [name, digest] : receipt.files) {
    const fs::path file = inside(backup, name);
    if (!pf::status_nofollow(file).is_regular || upd::sha256(file) != digest) throw ValidationError(kReceiptDiffers);
    add_ancestors(name, directories);
  }
  Json record = Json::object();
  record["schema"] = 1;
  record["state"] = "planned";
  record["files"] = receipt.files_json;
  record["directories"] = Json(std::vector<std::string>(directories.begin(), directories.end()));
  record["error"] = "";
  record["receipt_sha256"] = receipt.sha256;
  return record;
}

// Deletes the program files of one older backup in numbered steps that can be resumed. Any step
// may raise, leaving the files not yet deleted in place.
void detail::prune_one(MoveJournal& journal) {
  // 1.
  const fs::path backup = plain_path(journal.root("backup"));
  // 2. The inventory is on the disk before the first deletion. Once it exists the backup need no
  // longer be verified: an earlier attempt may already have removed some of its files.
  if (!journal.data.contains("cleanup")) {
    // The backup is verified only before the first inventory, because later attempts may find
    // files already removed.
    if (!verified_backup(journal)) throw ValidationError(kMismatch);
    journal.data["cleanup"] = cleanup_inventory(journal);
    // If the save fails, the record is dropped again from memory too, so memory matches the disk
    // and the next attempt builds a fresh inventory.
    try {
      journal.save();
    } catch (...) {
      journal.data.erase("cleanup");
      throw;
    }
  }
  // 3-5.
  const Json& cleanup = journal.data["cleanup"];
  const Json& state = field(cleanup, "state");
  const Json& files = field(cleanup, "files");
  const Json& directories = field(cleanup, "directories");
  if (!cleanup.is_object() || !integer_equals(field(cleanup, "schema"), Json(1)) || !state.is_string() ||
      (state != "planned" && state != "failed" && state != "removed") || !files.is_object() || !directories.is_array())
    throw ValidationError(kBadCleanup);
  // False for a non-string or a name that relative_name or program_entry rejects, so a hand-edited
  // record cannot point outside the program entries.
  auto program_path = [](const Json& name) {
    if (!name.is_string()) return false;
    try {
      return upd::program_entry(upd::relative_name(name.get<std::string>()).front());
    } catch (const ValidationError&) {
      return false;
    }
  };
  for (const auto& [name, digest] : files.items())
    if (!program_path(Json(name))) throw ValidationError(kCleanupNotProgram);
  for (const Json& directory : directories)
    if (!program_path(directory)) throw ValidationError(kCleanupNotProgram);
  for (const auto& [name, digest] : files.items())
    if (!is_digest_json(digest)) throw ValidationError(kCleanupDigest);

  // 6-7. The receipt and the recorded sets must still agree exactly.
  const OldReceipt receipt = old_receipt(journal);
  if (as_map(receipt.files_json) != as_map(files) || receipt.sha256 != field(cleanup, "receipt_sha256"))
    throw ValidationError(kReceiptChanged);
  std::set<std::string> ancestors;
  for (const auto& [name, digest] : receipt.files) add_ancestors(name, ancestors);
  std::set<std::string> recorded;
  for (const Json& directory : directories) recorded.insert(directory.get<std::string>());
  // The recorded directories must be exactly the ancestors of the receipt's files; an extra
  // directory would let the later removal reach beyond them.
  if (recorded != ancestors) throw ValidationError(kForeignDirectories);

  // 8. Check all before deleting any; a file already gone was removed by an earlier attempt.
  for (const auto& [name, digest] : receipt.files) {
    const fs::path file = inside(backup, name);
    const pf::FileStatus status = pf::status_nofollow(file);
    if (!status.exists) continue;
    if (!status.is_regular || upd::sha256(file) != digest) throw ValidationError(kChangedBefore);
  }
  // 9. From here on every deleted file is a listed file whose digest matched just before.
  for (const auto& [name, digest] : receipt.files) {
    // Each file is checked again just before its removal, because it may have changed since the
    // first pass.
    const fs::path file = inside(backup, name);
    const pf::FileStatus status = pf::status_nofollow(file);
    if (!status.exists) continue;
    if (!status.is_regular || upd::sha256(file) != digest) throw ValidationError(kChangedDuring);
    pf::remove_file(file);
  }
  // 10. Deepest first; a directory that still holds anything (user data) stays.
  std::vector<std::string> order(recorded.begin(), recorded.end());
  // The depth is the count of slashes, so "_internal/a/b" (depth 2) is removed before
  // "_internal/a" (depth 1); equal depths go in reverse order so the sequence is fixed.
  auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
  std::sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    if (depth(a) != depth(b)) return depth(a) > depth(b);
    return a > b;
  });
  for (const std::string& relative : order) {
    const fs::path directory = inside(backup, relative);
    // A directory that is no longer a real directory, or that still holds something, is left in
    // place.
    if (pf::status_nofollow(directory).is_directory && pf::list_directory(directory).empty())
      pf::remove_empty_directory(directory);
  }
  // 11.
  if (pf::status_nofollow(backup).is_directory && pf::list_directory(backup).empty())
    pf::remove_empty_directory(backup);
  // 12.
  Json& record = journal.data["cleanup"];
  record["state"] = "removed";
  record["error"] = "";
  record["finished_at"] = wall_seconds();
  journal.save();
}

// Prunes older backups only when the current journal itself counts as completed, and returns one
// row for each plan considered. A failure outside any single plan gives one row with no plan path.
std::vector<Json> prune_after_commit(MoveJournal& current) {
  std::vector<Json> rows;
  try {
    if (detail::completed(current)) {
      struct Candidate {
        std::string plan_path;
        MoveJournal journal;
        double committed_at;
        bool usable;
      };
      std::vector<Candidate> candidates;
      for (const Json& row : discover_transactions(current.root("installation"))) {
        // Only installed transactions can hold a committed backup; other states are skipped
        // without a row.
        if (row["state"] != "installed") continue;
        const std::string plan_path = row["plan_path"].get<std::string>();
        try {
          MoveJournal journal =
              MoveJournal::open(pf::path_from_text(plan_path), row["plan_sha256"].get<std::string>(), current.rename);
          // Pruning never reads a plan's file list, and every candidate is kept until the end: a
          // list of 40,000 files each would stay in memory for nothing.
          journal.plan.erase("files");
          if (!detail::completed(journal)) continue;
          const bool usable = detail::usable_backup(journal);
          const double at = member_number(journal.data, "committed_at");
          candidates.push_back({plan_path, std::move(journal), at, usable});
        } catch (const std::exception& error) {
          if (!expected_kind(error)) throw;
          rows.push_back(result_row(plan_path, "retained", error.what()));
        }
      }
      // The commit being made now is the newest, whatever the wall clock says: a clock set back
      // by a day after an earlier commit must not make this transaction's own backup look the
      // oldest. Only when that backup is not usable do the commit times choose, and a time later
      // than this commit's shows that they cannot: then every backup stays.
      const Candidate* self = nullptr;
      // The current transaction is found among the candidates by its work directory rather than by
      // its commit time.
      for (const Candidate& c : candidates)
        if (same_path(c.journal.work, current.work)) self = &c;
      // Example: if self is unusable and committed at 1000, with A usable at 900 and B usable at
      // 800, A is newest and B is pruned. If another candidate carries 1100, the times disagree
      // and nothing is pruned.
      const Candidate* newest = self && self->usable ? self : nullptr;
      bool times_disagree = false;
      if (!newest) {
        for (const Candidate& c : candidates) {
          if (c.usable && (!newest || c.committed_at > newest->committed_at)) newest = &c;
          if (self && c.committed_at > self->committed_at) times_disagree = true;
        }
      }
      if (newest) {
        const double keep_from = times_disagree ? -std::numeric_limits<double>::infinity() : newest->committed_at;
        for (Candidate& c : candidates) {
          // A candidate committed later than the kept one, which can happen when self is kept
          // despite a clock set back, is retained as well.
          if (c.committed_at >= keep_from) {
            rows.push_back(result_row(c.plan_path, "retained", std::string(kKeptNewest)));
            continue;
          }
          try {
            // The candidate's own journal is changed and saved by prune_one, so a later run
            // resumes from its cleanup record.
            detail::prune_one(c.journal);
            rows.push_back(result_row(c.plan_path, "removed", std::string(kRemovedOlder)));
          } catch (const std::exception& error) {
            if (!expected_kind(error)) throw;
            rows.push_back(result_row(c.plan_path, "retained", error.what()));
            // A failure before the inventory was saved leaves no cleanup record, so there is
            // nothing to mark as failed.
            if (c.journal.data.contains("cleanup") && c.journal.data["cleanup"].is_object()) {
              c.journal.data["cleanup"]["state"] = "failed";
              c.journal.data["cleanup"]["error"] = describe(error);
              try {
                // A failed save is ignored so that the row for this candidate and the remaining
                // candidates are still processed.
                c.journal.save();
              } catch (const OsError&) {
              }
            }
          }
        }
      }
    }
  } catch (const std::exception& error) {
    if (!expected_kind(error)) throw;
    rows.push_back(result_row(std::nullopt, "retained", describe(error)));
  }
  try {
    // The result rows are still returned when the write fails, since OsError and ValidationError
    // are ignored here.
    durable_write(upd::work_file(current.work, upd::BACKUP_CLEANUP_NAME),
                  Json{{"results", Json(rows)}, {"at", wall_seconds()}});
  } catch (const OsError&) {
  } catch (const ValidationError&) {
  }
  return rows;
}

}  // namespace kivo::update_recovery
