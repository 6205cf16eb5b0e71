/*
 * Records every rename of an update in a checksummed journal beside the plan, so that a crash at
 * any moment leaves a state that can be decided and undone. A journal knows four slot roots:
 * installation, stage and backup are taken from the plan, and failed lies in the work directory.
 * begin() writes a "prepared" record with the installation's first fingerprint, and open()
 * re-reads the plan and record and refuses any that fail a check. Each move() first settles any
 * earlier pending move, then stores the new one as pending before renaming, and settle() then uses
 * fingerprints to decide whether it happened. rollback() replays the recorded moves backwards
 * until the installation matches its first fingerprint, and commit() needs a verified start
 * acknowledgement.
 */
#include "core/update_recovery/journal.h"

#include <algorithm>
#include <array>
#include <exception>

#include "common/clock.h"
#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/startup_answers.h"
#include "core/foundation/work_dir.h"
#include "core/update_recovery/durable.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
using update_install::plain_path;
using update_install::program_entry;
using update_install::same_path;

namespace {

constexpr const char* kOutOfScope = "拒绝移动更新范围以外的文件";
constexpr const char* kBadReference = "恢复路径类型无效";
constexpr const char* kNotProgram = "恢复记录包含非程序路径";
constexpr const char* kBadOperation = "恢复移动记录无效";
constexpr const char* kBadDirection = "恢复移动方向无效";
constexpr const char* kUnsettled = "移动结果与记录不一致或有未知文件，请保留现场后修复";
constexpr const char* kOutOfOrder = "恢复顺序不一致";
constexpr const char* kChanged = "文件已变化或目标存在未知文件，未覆盖";
constexpr const char* kIntegrity = "旧版完整性未能确认，保留全部恢复文件";
constexpr const char* kChecksum = "恢复记录校验失败，未修改任何文件";

// Every state that open() and state() accept; the first three are the final states of FINAL.
constexpr std::array<std::string_view, 10> kStates = {"failed",   "restored", "installed",  "startup",
                                                      "prepared", "starting", "replacing",  "restoring",
                                                      "unconfirmed", "recovery_required"};

// Forward directions, by source and destination slot. "failed" to "installation" is allowed only
// as the undo of "installation" to "failed", which the reverse rule covers.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDirections = {{
    {"stage", "installation"},
    {"backup", "installation"},
    {"installation", "stage"},
    {"installation", "backup"},
    {"installation", "failed"},
}};

// Checks only the forward table; validate_operation() also accepts an undo whose reversed
// direction appears here.
bool allowed(std::string_view source, std::string_view destination) {
  return std::any_of(kDirections.begin(), kDirections.end(),
                     [&](const auto& d) { return d.first == source && d.second == destination; });
}

// References compare member by member: a record read back from its canonical form lists
// "entry" before "slot", one built in memory the other way round.
bool same_reference(const Json& a, const Json& b) {
  return field(a, "slot") == field(b, "slot") && field(a, "entry") == field(b, "entry");
}

// A missing member and a non-text member both become nullopt, so open() also requires the record's
// id to be text.
std::optional<std::string> optional_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// An unsigned JSON number is compared as unsigned, so a negative expected value never matches it;
// the schema may parse as either kind.
bool is_integer_equal(const Json& value, std::int64_t expected) {
  if (!is_integer(value)) return false;
  if (value.is_number_unsigned()) return expected >= 0 && value.get<std::uint64_t>() == static_cast<std::uint64_t>(expected);
  return value.get<std::int64_t>() == expected;
}

}  // namespace

bool is_journal_state(std::string_view state) {
  return std::find(kStates.begin(), kStates.end(), state) != kStates.end();
}

// The journal file is the recovery record in the plan's own directory, and that directory is the
// work directory.
MoveJournal::MoveJournal(const fs::path& plan_path, Json&& plan_value, std::string plan_digest, RenameFn rename_fn)
    : path(plain_path(
          update_install::work_file(pf::absolute_path(plan_path).parent_path(), update_install::RECOVERY_NAME))),
      digest(std::move(plan_digest)),
      rename(rename_fn ? std::move(rename_fn)
                       : RenameFn([](const fs::path& s, const fs::path& d) { update_install::rename_released(s, d); })),
      work(path.parent_path()) {
  // member_string raises for a missing or non-text member, so a plan without one of the three
  // roots yields no journal.
  auto directory = [&](const char* key) { return plain_path(pf::path_from_text(member_string(plan_value, key))); };
  roots = {{"installation", directory("installation")},
           {"stage", directory("stage")},
           {"backup", directory("backup")},
           {"failed", plain_path(update_install::work_file(work, update_install::FAILED_NAME))}};
  // Moved only after the roots are read, because the lambda above reads plan_value.
  plan = std::move(plan_value);
}

// A linear search of the four roots; a slot name outside them is a bad reference.
const fs::path& MoveJournal::root(std::string_view slot) const {
  for (const auto& [name, directory] : roots)
    if (name == slot) return directory;
  throw ValidationError(kBadReference);
}

// Copies the plan and delegates to the overload below.
MoveJournal MoveJournal::begin(const fs::path& plan_path, const Json& plan, const std::string& digest,
                               RenameFn rename, const FingerprintFn& fingerprint) {
  return begin(plan_path, Json(plan), digest, std::move(rename), fingerprint);
}

MoveJournal MoveJournal::begin(const fs::path& plan_path, Json&& plan, const std::string& digest, RenameFn rename,
                               const FingerprintFn& fingerprint) {
  MoveJournal journal(plan_path, std::move(plan), digest, std::move(rename));
  // Whatever raises below, the plan goes back to the caller. A guard rather than a handler, so
  // that the error travels on untouched: a process that ends on it ends where it was raised.
  struct GiveBack {
    Json& to;
    Json& from;
    bool kept = false;
    ~GiveBack() {
      if (!kept) to = std::move(from);
    }
  } give_back{plan, journal.plan};
  // An existing record, finished or not, is never overwritten, so a second transaction cannot hide
  // an unfinished one.
  if (pf::status_nofollow(journal.path).exists)
    throw ValidationError("已有更新恢复记录，请先在安装器中点击“恢复未完成更新”");
  const fs::path& installation = journal.root("installation");
  // nullopt here (no installation) is stored as null, and rollback then counts an absent
  // installation as the restored state.
  auto initial = fingerprint ? fingerprint(installation) : tree_hash(installation);
  Json record = Json::object();
  record["schema"] = 1;
  record["id"] = member_string(journal.plan, "id");
  record["plan_sha256"] = digest;
  record["state"] = "prepared";
  record["initial"] = initial ? Json(*initial) : Json(nullptr);
  record["operations"] = Json::array();
  record["pending"] = nullptr;
  record["child"] = nullptr;
  journal.write(std::move(record));
  // Set only after the record is on disk; before that, any raise returns the plan to the caller.
  give_back.kept = true;
  return journal;
}

MoveJournal MoveJournal::open(const fs::path& plan_path, const std::optional<std::string>& expected,
                              RenameFn rename) {
  // The plan must still match the expected digest, and its own digest is the one the record must
  // name.
  CheckedPlan checked = detail::plan(plan_path, expected);
  MoveJournal journal(plan_path, std::move(checked.plan), std::move(checked.digest), std::move(rename));

  const std::optional<std::string> bytes = update_install::read_record(journal.path, JOURNAL_SIZE_LIMIT);
  // A record for which read_record gives no bytes is refused before parsing.
  if (!bytes) throw ValidationError("恢复记录大小异常");
  Json envelope = parse_json(*bytes);
  if (!envelope.is_object() || !field(envelope, "record").is_object())
    throw ValidationError("恢复记录格式无效，未修改任何文件");
  Json& record = envelope["record"];

  const Json& sha = field(envelope, "sha256");
  const Json& state = field(record, "state");
  const Json& initial = field(record, "initial");
  const Json& operations = field(record, "operations");
  // The envelope digest must be that of the canonical record, and the record must name this plan
  // by id and digest, carry a known state, and stay within the operations limit.
  const bool valid = sha.is_string() && sha.get<std::string>() == pf::sha256_hex(detail::canonical(record)) &&
                     is_integer_equal(field(record, "schema"), 1) &&
                     optional_text(field(record, "id")) == optional_text(field(journal.plan, "id")) &&
                     field(record, "id").is_string() &&
                     optional_text(field(record, "plan_sha256")) == journal.digest && state.is_string() &&
                     is_journal_state(state.get<std::string>()) && (initial.is_null() || is_digest_json(initial)) &&
                     operations.is_array() && operations.size() <= JOURNAL_OPERATIONS_LIMIT;
  if (!valid) throw ValidationError(kChecksum);

  // settle() drops the operation that an undo reverses rather than appending the undo, so a stored
  // history holds only forward moves; an undo flag that is true or not boolean means the order is
  // broken.
  for (const Json& op : operations) {
    if (!op.is_object()) throw ValidationError(kBadOperation);
    const Json& undo = field(op, "undo");
    if (!undo.is_boolean() || undo.get<bool>()) throw ValidationError("恢复历史顺序无效");
  }
  for (const Json& op : operations) journal.validate_operation(op);
  // Only the pending move may be an undo.
  if (!field(record, "pending").is_null()) journal.validate_operation(record["pending"]);

  // data is set only after every check has passed.
  journal.data = std::move(record);
  return journal;
}

// The digest covers the canonical record alone, so open() recomputes it from the record it parses.
void MoveJournal::write(Json next) {
  next["updated"] = wall_seconds();
  Json envelope = Json::object();
  envelope["record"] = next;
  envelope["sha256"] = pf::sha256_hex(detail::canonical(next));
  durable_write(path, envelope);
  // data changes only after durable_write returns, so after a failed write memory still matches
  // the record left on disk.
  data = std::move(next);
}

void MoveJournal::save() { write(data); }

// The members are merged over a copy of the record and replace existing keys of the same name.
void MoveJournal::state(std::string_view value, const Json& members) {
  // A journal in a state that open() refuses could no longer be recovered.
  if (!is_journal_state(value)) throw ValidationError("unknown journal state: " + std::string(value));
  Json next = data;
  next["state"] = std::string(value);
  for (const auto& [key, member] : members.items()) next[key] = member;
  write(std::move(next));
}

// The first root that matches wins: the root itself gives entry "", and a direct child whose name
// program_entry accepts gives that name; any other path is out of scope.
Json MoveJournal::reference(const fs::path& target) const {
  const fs::path safe = plain_path(target);
  const std::string name = pf::path_text(safe.filename());
  for (const auto& [slot, directory] : roots) {
    if (same_path(safe, directory)) return Json{{"slot", slot}, {"entry", ""}};
    if (same_path(safe.parent_path(), directory) && program_entry(name)) return Json{{"slot", slot}, {"entry", name}};
  }
  throw ValidationError(kOutOfScope);
}

// The inverse of reference(): exactly two members, a known slot, and an entry that is empty or a
// single program name.
fs::path MoveJournal::resolve(const Json& ref) const {
  const Json& slot = field(ref, "slot");
  const Json& entry = field(ref, "entry");
  if (!ref.is_object() || ref.size() != 2 || !slot.is_string() || !entry.is_string() ||
      std::find(SLOTS.begin(), SLOTS.end(), slot.get<std::string>()) == SLOTS.end())
    throw ValidationError(kBadReference);
  const std::string& name = entry.get_ref<const std::string&>();
  if (name.empty()) return plain_path(root(slot.get<std::string>()));
  // Any error relative_name raises is reported with the same non-program message.
  try {
    if (update_install::relative_name(name).size() != 1) throw ValidationError(kNotProgram);
  } catch (const ValidationError&) {
    throw ValidationError(kNotProgram);
  }
  if (!program_entry(name)) throw ValidationError(kNotProgram);
  return plain_path(root(slot.get<std::string>()) / pf::path_from_text(name));
}

// Both references must resolve, and the operation must have exactly four members, a digest-form
// hash and the same entry on both sides. For example, failed to installation passes only with undo
// true, because installation to failed is forward.
void MoveJournal::validate_operation(const Json& op) const {
  const Json& source = field(op, "source");
  const Json& destination = field(op, "destination");
  resolve(source);
  resolve(destination);
  const Json& undo = field(op, "undo");
  const bool shape = op.size() == 4 && op.contains("source") && op.contains("destination") && op.contains("hash") &&
                     op.contains("undo") && undo.is_boolean() && is_digest_json(field(op, "hash")) &&
                     source["entry"] == destination["entry"];
  if (!shape) throw ValidationError(kBadOperation);
  const std::string& from = source["slot"].get_ref<const std::string&>();
  const std::string& to = destination["slot"].get_ref<const std::string&>();
  if (!allowed(from, to) && !(undo.get<bool>() && allowed(to, from))) throw ValidationError(kBadDirection);
}

// Decides the pending move from fingerprints alone: if the source still holds the hash and the
// destination is empty, it did not happen; if the source is gone and the destination holds the
// hash, it happened; any other case raises.
void MoveJournal::settle() {
  const Json& pending = field(data, "pending");
  if (pending.is_null()) return;
  const fs::path source = resolve(pending["source"]);
  const fs::path destination = resolve(pending["destination"]);
  const auto at_source = tree_hash(source);
  const auto at_destination = tree_hash(destination);
  const std::string& hash = pending["hash"].get_ref<const std::string&>();

  bool happened;
  if (at_source == hash && !at_destination) happened = false;
  else if (!at_source && at_destination == hash) happened = true;
  else throw ValidationError(kUnsettled);

  Json next = data;
  Json& operations = next["operations"];
  // An applied undo must exactly reverse the last recorded move, with the same references swapped
  // and the same hash, and that move is then removed.
  if (happened && pending["undo"].get<bool>()) {
    if (operations.empty()) throw ValidationError(kOutOfOrder);
    const Json& last = operations.back();
    if (!same_reference(field(last, "destination"), pending["source"]) ||
        !same_reference(field(last, "source"), pending["destination"]) || field(last, "hash") != pending["hash"])
      throw ValidationError(kOutOfOrder);
    operations.erase(operations.end() - 1);
  } else if (happened) {
    // An applied forward move is appended; a move that did not happen is just cleared.
    operations.push_back(pending);
  }
  next["pending"] = nullptr;
  write(std::move(next));
}

void MoveJournal::move(const fs::path& source, const fs::path& destination, bool undo,
                       const std::optional<std::string>& expected, const std::optional<std::string>& taken) {
  // Settling first leaves at most one pending move at a time.
  settle();
  Json from = reference(source);
  Json to = reference(destination);
  const fs::path from_path = resolve(from);
  const fs::path to_path = resolve(to);
  // When `taken` is given, hashing is skipped but the source must still exist. A missing source, a
  // hash that differs from `expected`, or an occupied destination refuses the move before anything
  // is written.
  const auto hash = !taken ? tree_hash(from_path) : pf::status_nofollow(from_path).exists ? taken : std::nullopt;
  if (!hash || (expected && *expected != *hash) || pf::status_nofollow(to_path).exists) throw ValidationError(kChanged);

  Json op = Json::object();
  op["source"] = std::move(from);
  op["destination"] = std::move(to);
  op["hash"] = *hash;
  op["undo"] = undo;
  // Checked before it is stored, so the journal never holds a pending move that open() would
  // refuse.
  validate_operation(op);

  Json next = data;
  next["pending"] = op;
  next["state"] = undo ? "restoring" : "replacing";
  write(std::move(next));
  // The pending record is on the disk: from here a crash leaves a move that settle() can decide.
  try {
    rename(from_path, to_path);
    // settle() is about to record the move as applied: the rename must be on the disk first, or a
    // power loss could keep that record and lose the move, which could then never be undone.
    pf::sync_directory(to_path.parent_path());
    if (!same_path(from_path.parent_path(), to_path.parent_path())) pf::sync_directory(from_path.parent_path());
  } catch (...) {
    settle();
    throw;
  }
  settle();
}

// Already matching the first fingerprint, as after a crash during an earlier rollback, the history
// is left as it is and the state is simply set.
void MoveJournal::rollback() {
  settle();
  const Json& initial_value = field(data, "initial");
  const std::optional<std::string> initial = optional_text(initial_value);
  const fs::path& installation = root("installation");
  if (tree_hash(installation) != initial) {
    while (!data["operations"].empty()) {
      const std::size_t before = data["operations"].size();
      const Json last = data["operations"].back();
      // Passes the recorded hash as expected, so a tree changed since its move stops the rollback
      // instead of being moved back.
      move(resolve(last["destination"]), resolve(last["source"]), true, last["hash"].get<std::string>());
      // A rename that reports success without moving the tree would otherwise repeat forever.
      if (data["operations"].size() >= before) throw ValidationError(kIntegrity);
    }
  }
  // Also catches a history that was emptied while the installation still differs.
  if (tree_hash(installation) != initial) throw ValidationError(kIntegrity);
  state("restored");
}

// Gives nullopt when no child was recorded, or the acknowledgement is missing, unreadable or does
// not match version and pid. It raises when the installed file set or any digest differs from the
// plan.
std::optional<std::string> MoveJournal::verified_ack_bytes() const {
  const Json& child = field(data, "child");
  if (child.is_null()) return std::nullopt;
  const std::int64_t pid = member_int(child, "pid");
  const std::string& version = member_string(plan, "version");

  std::string bytes;
  Json ack;
  try {
    // An acknowledgement is a few dozen bytes; anything near the journal's own limit is not one.
    std::optional<std::string> read =
        update_install::read_record(plain_path(update_install::work_file(work, update_install::STARTED_NAME)), JOURNAL_SIZE_LIMIT);
    if (!read) return std::nullopt;
    bytes = std::move(*read);
    ack = parse_json(bytes);
  } catch (const ValidationError&) {
    return std::nullopt;
  } catch (const OsError&) {
    return std::nullopt;
  }
  if (!update_install::acknowledgement_matches(ack, version, pid)) return std::nullopt;

  const fs::path& installation = root("installation");
  const Json& files = member_object(plan, "files");
  {
    std::vector<std::string> installed;
    // Only program entries count; other names in the installation, such as user data, do not
    // affect the comparison.
    for (const std::string& name : pf::list_directory(installation)) {
      if (!program_entry(name)) continue;
      const fs::path entry = plain_path(installation / pf::path_from_text(name));
      pf::FileStatus status = pf::status_nofollow(entry);
      if (status.is_regular) installed.push_back(name);
      else if (status.is_directory) update_install::collect_file_names(entry, name, installed);
    }
    if (!update_install::same_names(installed, files)) throw ValidationError("新版文件集合已变化，无法确认更新成功");
  }
  std::vector<const std::string*> names;
  names.reserve(files.size());
  for (const auto& item : files.items()) names.push_back(&item.key());
  // The files are hashed in parallel and judged in the plan's order, each as if checked in turn:
  // its link check, then its digest's form, then its digest. The link check runs on the hashing
  // threads, as the first step of each file.
  const std::vector<update_install::FileDigest> digests = update_install::sha256_each(
      names.size(), [&](std::size_t k) { return plain_path(installation / pf::path_from_text(*names[k])); });
  // Results are judged in plan order, so with several faults the first in plan order raises,
  // whatever thread finished first.
  std::size_t i = 0;
  for (const auto& [name, value] : files.items()) {
    const update_install::FileDigest& result = digests[i++];
    if (!value.is_string()) {
      plain_path(installation / pf::path_from_text(name));  // its link check comes first
      throw MalformedRecord("plan member files: digest of " + name + " is not text");
    }
    if (result.error) std::rethrow_exception(result.error);
    if (result.hex() != value.get_ref<const std::string&>()) throw ValidationError("新版文件指纹不一致，未执行恢复");
  }
  // The exact bytes that were read, so commit() records the digest of what was verified.
  return bytes;
}

bool MoveJournal::verified_ack() const { return verified_ack_bytes().has_value(); }

// Refuses without a verified acknowledgement, so "installed" is written only after the new files
// and the start receipt have been checked.
void MoveJournal::commit() {
  auto ack = verified_ack_bytes();
  if (!ack) throw ValidationError("尚未收到新版启动回执，保留原版备份");
  Json next = data;
  next["state"] = "installed";
  next["installed_program_verified"] = true;
  next["ack_sha256"] = pf::sha256_hex(*ack);
  next["committed_at"] = wall_seconds();
  write(std::move(next));
}

}  // namespace kivo::update_recovery
