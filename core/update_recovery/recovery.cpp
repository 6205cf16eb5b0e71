#include "core/update_recovery/recovery.h"

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_recovery/backup_prune.h"
#include "core/update_recovery/discovery.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal_plan.h"
#include "core/update_recovery/lock_pair.h"
#include "platform/fs.h"

namespace kivo::update_recovery {

namespace pf = kivo::platform;
namespace upd = kivo::update_install;
using update_install::plain_path;

namespace {

constexpr std::string_view kNoEvidence = "旧事务缺少可核验的移动前记录，请保留备份人工检查";
constexpr std::string_view kPreparedCancelled = "未开始替换的准备事务已取消，原文件未改变";

using pf::present;

}  // namespace

Json recover_transaction(const fs::path& plan_path, const std::optional<std::string>& expected,
                         const RecoverOptions& options) {
  // 1-2. The plan check raises to the caller; nothing has been written.
  const CheckedPlan checked = detail::plan(plan_path, expected);
  const fs::path plan_file = plain_path(plan_path);
  const fs::path work = plan_file.parent_path();
  // The locks are named from the plan's text exactly as the install driver names them.
  const fs::path installation_text = pf::path_from_text(member_string(checked.plan, "installation"));
  const fs::path installation = plain_path(installation_text);
  auto result = [&](std::string_view state, std::string_view message) {
    return detail::record(plan_file, checked.digest, installation, state, message);
  };

  // 3. A busy lock raises to the caller; both are given back on every way out.
  detail::LockPair locks(installation_text);

  // 4. A running installation: nothing is ended and nothing is written, not even the status.
  const auto running = options.processes ? options.processes(installation)
                                         : update_processes::installation_processes(installation);
  if (!running.empty()) return result("blocked", kBlockedMessage);

  const fs::path status_path = upd::work_file(work, upd::STATUS_NAME);
  try {
    // 6. A transaction that never journalled.
    if (!present(upd::work_file(work, upd::RECOVERY_NAME))) {
      if (present(upd::work_file(work, upd::BACKUP_NAME)) || present(upd::work_file(work, upd::PROGRAM_SWAP_NAME)))
        throw ValidationError(std::string(kNoEvidence));
      upd::write_json(status_path, Json{{"state", "failed"}, {"message", std::string(kPreparedCancelled)}});
      return result("failed", kCancelledMessage);
    }
    // 7-8. A finished journal is reported as it stands: nothing moves, nothing is written.
    MoveJournal journal = MoveJournal::open(plan_file, checked.digest, options.rename);
    const std::string state = journal.data["state"].get<std::string>();
    if (is_final(state)) return result(state, kAlreadyFinishedMessage);

    // 9-11. The journal alone decides: a crash may have left a move half-recorded.
    journal.settle();
    std::string outcome;
    std::string_view message;
    if (journal.verified_ack()) {
      journal.commit();
      // Pruning is maintenance: it records its own failures and never changes the outcome.
      try {
        if (options.prune) options.prune(journal);
        else prune_after_commit(journal);
      } catch (const std::exception&) {
      }
      outcome = "installed";
      message = kCommittedMessage;
    } else {
      journal.rollback();
      outcome = "restored";
      message = kRestoredMessage;
    }
    // 12. A failed write here gives "recovery_required" although the journal is final; a second
    // recovery then reports the final state.
    upd::write_json(status_path, Json{{"state", outcome}, {"recovered", true}, {"message", std::string(message)}});
    return result(outcome, message);
  } catch (const std::exception& error) {
    // 13. Only the kinds that recovery expects are turned into a result; anything else (a
    // programming fault, memory exhaustion) is not a recovery outcome.
    const bool expected_kind = dynamic_cast<const OsError*>(&error) || dynamic_cast<const ValidationError*>(&error) ||
                               dynamic_cast<const Json::exception*>(&error);
    if (!expected_kind) throw;
    Json failed = result("recovery_required", std::string(kRecoveryRequiredPrefix) + error.what());
    Json written = failed;
    written["exception_type"] = error_kind(error);
    try {
      durable_write(upd::work_file(work, upd::RECOVERY_ERROR_NAME), written);
    } catch (const OsError&) {
    }
    return failed;
  }
}

}  // namespace kivo::update_recovery
