// The update plan as the updater loads it (load_plan) and as recovery, discovery and the
// installation overview check it (update_recovery::detail::plan), from bytes written to the
// plan.json of a prepared transaction. The target hands each reader the bytes' own digest, so the
// fuzzer reaches the checks behind the digest comparison.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "core/foundation/paths.h"
#include "core/update_install/plan.h"
#include "core/update_recovery/journal_plan.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_fixture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace upd = kivo::update_install;

Transaction transaction;

void write_seeds() {
  seed("update", read_file(transaction.plan_path));

  upd::UpdatePlanFields update;
  update.id = kTransactionId;
  update.created = kCreated;
  update.installation = transaction.installation;
  update.executable = "栗栗助手.exe";
  update.version = "2.0.0";
  update.owner_pid = 1234;
  update.owner_stamp = 5678;
  update.files = transaction.plan["files"];
  update.current_version = "1.0.0";
  update.wait_owner_handoff = true;
  update.download_cache_archive = scratch("plan") / "cache" / "KivoAssistant-2.0.0-pc-beta.zip";
  seed("update-handoff-cache", dump_indented(upd::make_update_plan(update)));

  upd::SetupPlanFields setup;
  static_cast<upd::PlanCommon&>(setup) = static_cast<const upd::PlanCommon&>(update);
  setup.new_install = false;
  setup.source_version = "1.0.0";
  setup.shortcut_targets = Json{{"Desktop", platform::path_text(scratch("plan") / "other" / platform::path_from_text("栗栗助手.exe"))}};
  seed("setup-shortcuts", dump_indented(upd::make_setup_plan(setup)));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transaction = make_transaction(scratch("plan"));
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  write_file(transaction.plan_path, bytes);
  const std::string digest = upd::sha256(transaction.plan_path);
  only<ValidationError, OsError>([&] {
    Json plan = upd::load_plan(transaction.plan_path, digest, fuzz_clock);
    check(plan.is_object(), "a loaded plan is an object");
  });
  only<ValidationError, OsError>([&] {
    auto checked = update_recovery::detail::plan(transaction.plan_path, digest);
    check(checked.digest == digest, "the checked plan carries the file's digest");
  });
  return 0;
}
