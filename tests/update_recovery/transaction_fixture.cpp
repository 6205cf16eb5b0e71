/*
 * Builds on disk a transaction as preparation leaves it: every path is derived from the parent
 * directory and a fresh random id, an old installation is written unless `new_install` is set, and
 * the stage receives the new program files. Each staged program file has its sha256 entered in the
 * plan's manifest, while copies of the user's data go into the stage without being listed. The
 * plan is written through rewrite_plan, which also records the file's digest; a test that edits a
 * plan must go through rewrite_plan again, or recovery will see a digest that no longer matches.
 */
#include "tests/update_recovery/transaction_fixture.h"

#include "common/clock.h"
#include "core/foundation/paths.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

Transaction make_transaction(const fs::path& parent, const TransactionOptions& options) {
  Transaction t;
  t.parent = parent;
  t.installation = parent / "app";
  t.id = uuid4_hex();
  t.work = parent / (".kivo-update-" + t.id);
  t.stage = t.work / "new";
  t.backup = t.work / "previous";
  t.plan_path = t.work / "plan.json";

  if (!options.new_install) {
    write_file(t.installation / u8path("栗栗助手.exe"), "old program");
    write_file(t.installation / "_internal" / "core.dll", "old core");
    write_file(t.installation / "_internal" / "sub" / "old.dat", "old data");
    write_file(t.installation / u8path("先看这里.txt"), "old readme");
    write_file(t.installation / "data" / "save.db", "user data");
    write_file(t.installation / "config.json", "{\"user\": true}");
  }
  Json files = Json::object();
  // Manifest keys are the relative names exactly as given, with forward slashes, and each value
  // hashes the bytes just written.
  auto stage_file = [&](const std::string& name, const std::string& bytes) {
    write_file(t.stage / u8path(name), bytes);
    files[name] = update_install::sha256(t.stage / u8path(name));
  };
  stage_file("栗栗助手.exe", "new program");
  stage_file("_internal/core.dll", "new core");
  stage_file("本次更新.txt", "what is new");
  if (!options.new_install) {
    // User entries go into the stage unlisted, so the manifest covers only program files.
    write_file(t.stage / "data" / "save.db", "user data");
    write_file(t.stage / "config.json", "{\"user\": true}");
  }

  Json plan = Json::object();
  plan["schema"] = 1;
  plan["id"] = t.id;
  plan["created"] = wall_seconds();
  plan["installation"] = platform::path_text(t.installation);
  plan["stage"] = platform::path_text(t.stage);
  plan["backup"] = platform::path_text(t.backup);
  plan["executable"] = "栗栗助手.exe";
  plan["version"] = "2.0.0";
  // The owner is the test process itself; its stamp is dereferenced without a check.
  plan["owner_pid"] = platform::current_pid();
  plan["owner_stamp"] = *platform::process_stamp(platform::current_pid());
  plan["files"] = files;
  plan["shutdown_assistant"] = true;
  plan["producer_build"] = Json::object();
  plan["current_version"] = "1.0.0";
  // The plan is written before the Transaction is returned, so `digest` always describes plan.json
  // as it lies on disk.
  rewrite_plan(t, plan);
  return t;
}

void rewrite_plan(Transaction& transaction, const Json& plan) {
  // The digest is taken from the written file rather than from the Json, so it matches whatever
  // bytes write_json produced.
  update_install::write_json(transaction.plan_path, plan);
  transaction.plan = plan;
  transaction.digest = update_install::sha256(transaction.plan_path);
}

void write_ack(const Transaction& transaction, const Json& ack) {
  // The acknowledgement goes to started.json in the work directory, which is where recovery looks
  // for proof that the new program started.
  update_install::write_json(transaction.work / "started.json", ack);
}

}  // namespace kivo::testing
