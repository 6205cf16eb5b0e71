/*
 * Builds the prepared update that the journal, plan and start-up targets read. The installation
 * gets an old program, user data and an install marker at 1.0.0; the stage beside it gets the two
 * new files, which the plan lists with their SHA-256 digests. The plan is written by its own
 * writer, and the digest of the written file is kept so readers can be handed the value they
 * compare against.
 */
#include "tests/fuzz/fuzz_fixture.h"

#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/receipt.h"
#include "core/update_install/plan.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/fuzz/fuzz_support.h"

namespace kivo::fuzz {

namespace upd = kivo::update_install;
namespace pf = kivo::platform;

Transaction make_transaction(const fs::path& root) {
  Transaction t;
  t.installation = root / "app";
  t.work = upd::work_dir_for(t.installation, kTransactionId);
  t.stage = upd::work_file(t.work, upd::STAGE_NAME);
  t.plan_path = upd::work_file(t.work, upd::PLAN_NAME);
  const fs::path exe = pf::path_from_text("栗栗助手.exe");
  fs::create_directories(t.installation / "data");
  fs::create_directories(t.stage / "_internal");
  write_file(t.installation / exe, "old program");
  write_file(t.installation / "data" / "save.db", "user data");
  installation_store::write_install_marker(t.installation, "1.0.0");
  write_file(t.stage / exe, "new program");
  write_file(t.stage / "_internal" / "core.dll", "new core");

  upd::UpdatePlanFields fields;
  fields.id = kTransactionId;
  fields.created = kCreated;
  fields.installation = t.installation;
  fields.executable = "栗栗助手.exe";
  fields.version = "2.0.0";
  fields.owner_pid = pf::current_pid();
  // value_or(1) still gives the plan a stamp when process_stamp yields none.
  fields.owner_stamp = pf::process_stamp(fields.owner_pid).value_or(1);
  fields.files = Json{{"栗栗助手.exe", upd::sha256(t.stage / exe)},
                      {"_internal/core.dll", upd::sha256(t.stage / "_internal" / "core.dll")}};
  fields.current_version = "1.0.0";
  t.plan = upd::make_update_plan(fields);
  upd::write_json(t.plan_path, t.plan);
  t.digest = upd::sha256(t.plan_path);
  return t;
}

}  // namespace kivo::fuzz
