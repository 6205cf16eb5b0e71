// Stand-in until explicit recovery exists: the same decisions, made with the move journal's own
// open, settle, verified_ack, commit and rollback; no discovery, no locks, no records written.
#include "tests/power_loss/recovery_call.h"

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/fs.h"

namespace kivo::power_loss {

namespace ur = kivo::update_recovery;
namespace pf = kivo::platform;

Json recover(const std::filesystem::path&, const std::filesystem::path& plan_path, const std::string& digest) {
  const auto work = plan_path.parent_path();
  try {
    if (!pf::status_nofollow(work / "recovery.json").exists) {
      if (pf::status_nofollow(work / "previous").exists || pf::status_nofollow(work / "program-swap.json").exists)
        return Json{{"state", "recovery_required"}, {"message", "no journal"}};
      return Json{{"state", "failed"}, {"message", ""}};
    }
    ur::MoveJournal journal = ur::MoveJournal::open(plan_path, digest);
    const std::string state = journal.data["state"].get<std::string>();
    if (ur::is_final(state)) return Json{{"state", state}, {"message", ""}};
    journal.settle();
    if (journal.verified_ack()) {
      journal.commit();
      return Json{{"state", "installed"}, {"message", ""}};
    }
    journal.rollback();
    return Json{{"state", "restored"}, {"message", ""}};
  } catch (const ValidationError& error) {
    return Json{{"state", "recovery_required"}, {"message", error.what()}};
  } catch (const OsError& error) {
    return Json{{"state", "recovery_required"}, {"message", error.what()}};
  }
}

std::string finished_check(const std::filesystem::path&) { return ""; }

}  // namespace kivo::power_loss
