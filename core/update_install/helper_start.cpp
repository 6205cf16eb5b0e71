#include "core/update_install/helper_start.h"

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "core/foundation/work_dir.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace kivo::update_install {

namespace pf = kivo::platform;

namespace {

using pf::present;
using pf::remove_if_present;

// True iff the plan was prepared by this very process: same id and same creation stamp, so a
// later process that happens to get the owner's id does not pass.
bool owned_by_caller(const Json& plan) {
  std::uint32_t pid = pf::current_pid();
  auto stamp = pf::process_stamp(pid);
  return stamp && member_uint(plan, "owner_pid") == pid && member_uint(plan, "owner_stamp") == *stamp;
}

bool waits_for_handoff(const Json& plan) {
  auto it = plan.find("wait_owner_handoff");
  return it != plan.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

platform::Child start_helper(const fs::path& plan_path, const StartHelperOptions& options) {
  // The updater runs in the work directory, so it gets the absolute plan path: a relative one
  // would name another file from there.
  const fs::path checked = plain_path(plan_path);
  const std::string digest = sha256(checked);
  load_plan(checked, digest, options.clock);
  const fs::path work_dir = checked.parent_path();
  remove_if_present(work_file(work_dir, STATUS_NAME));
  remove_if_present(work_file(work_dir, CANCEL_NAME));

  pf::SpawnOptions spawn;
  spawn.program = work_file(work_dir, UPDATER_NAME);
  spawn.arguments = {pf::path_text(checked), digest};
  spawn.working_directory = work_dir;
  spawn.hidden_window = true;
  spawn.stdin_mode = pf::Stdio::kNull;
  spawn.stdout_mode = pf::Stdio::kNull;
  spawn.stderr_mode = pf::Stdio::kNull;
  return options.spawn(spawn);
}

fs::path cancel_prepared_update(const fs::path& plan_path, const fs::path& installation, std::string_view version,
                                const CancelOptions& options) {
  const fs::path checked = plain_path(plan_path);
  const Json plan = load_plan(checked, sha256(checked), options.clock);
  const fs::path work_dir = checked.parent_path();

  bool untouched = true;
  for (auto name : {STATUS_NAME, OWNER_READY_NAME, RECOVERY_NAME, PROGRAM_SWAP_NAME, BACKUP_NAME})
    untouched = untouched && !present(work_file(work_dir, name));
  bool ours =
      same_path(plain_path(pf::path_from_text(member_string(plan, "installation"))), plain_path(installation)) &&
      member_string(plan, "version") == version && owned_by_caller(plan) && waits_for_handoff(plan);
  if (!(ours && untouched)) throw ValidationError("自动更新取消记录不属于本次待交接事务，已保留原计划");

  const fs::path retired = plain_path(work_file(work_dir, CANCELLED_PLAN_NAME));
  if (present(retired)) throw ValidationError("已有取消计划，未覆盖任何更新记录");

  // The marker comes first: should the rename fail, an updater already started on this plan
  // still stops before it moves anything.
  const fs::path marker = work_file(work_dir, CANCEL_NAME);
  if (!present(marker)) {
    try {
      pf::File::open(marker, pf::File::Mode::kCreateExclusive).close();
    } catch (const OsError&) {
      if (!present(marker)) throw;
    }
  }
  pf::rename_no_replace(checked, retired);
  return retired;
}

}  // namespace kivo::update_install
