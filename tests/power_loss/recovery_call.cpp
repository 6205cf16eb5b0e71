/*
 * Runs recovery the way the installer does. Discovery must list the given plan, must not call it
 * invalid and must report the same plan digest; only then does recovery run, with a process lister
 * that reports nothing running. A second check asks discovery afterwards whether every transaction
 * it still lists counts as finished.
 */
#include "tests/power_loss/recovery_call.h"

#include <stdexcept>

#include "core/update_recovery/discovery.h"
#include "core/update_recovery/recovery.h"
#include "platform/fs.h"

namespace kivo::power_loss {

namespace ur = kivo::update_recovery;
namespace pf = kivo::platform;

Json recover(const std::filesystem::path& installation, const std::filesystem::path& plan_path,
             const std::string& digest) {
  // The installer offers recovery for what discovery reports, with the digest discovery read.
  std::optional<std::string> found;
  bool listed = false;
  // Each row for the plan path is checked; if several carry a string digest, the last one read
  // wins.
  for (const Json& row : ur::discover_transactions(installation)) {
    if (row.value("plan_path", "") != pf::path_text(plan_path)) continue;
    listed = true;
    if (row.value("state", "") == "invalid") throw std::logic_error("discovery: " + row.value("message", ""));
    if (row["plan_sha256"].is_string()) found = row["plan_sha256"].get<std::string>();
  }
  if (!listed) throw std::logic_error("discovery does not list the transaction");
  // A row with no string digest leaves `found` empty, which never equals a digest, so it also
  // fails here.
  if (found != digest) throw std::logic_error("discovery reports another plan digest");
  ur::RecoverOptions options;
  options.processes = [](const std::filesystem::path&) { return std::vector<update_processes::ProcessRow>{}; };
  return ur::recover_transaction(plan_path, found, options);
}

std::string finished_check(const std::filesystem::path& installation) {
  for (const Json& row : ur::discover_transactions(installation))
    if (!ur::row_finished(row))
      return "after recovery discovery reports " + row.value("state", "") + ": " + row.value("plan_path", "");
  return "";
}

}  // namespace kivo::power_loss
