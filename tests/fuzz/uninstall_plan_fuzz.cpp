// The uninstall plan (plan.json of a worker directory in the temporary directory) as the worker
// loads it (load_uninstall_plan), over a managed installation with its receipt. The target hands
// the reader the bytes' own digest, and every "@RECEIPT_ID@" becomes the receipt's identity.
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/uninstall_install/worker.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace store = kivo::installation_store;
namespace upd = kivo::update_install;

fs::path plan_path;
std::string receipt_id;

double created_clock() { return kCreated; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& root = scratch("uninstall_plan");
  // The worker directory belongs in the temporary directory.
  fs::create_directories(root / "tmp");
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  const fs::path target = root / "app";
  fs::create_directories(target);
  const fs::path exe = platform::path_from_text("栗栗助手.exe");
  write_file(target / exe, "program");
  write_file(root / "kivo-updater.exe", "updater");
  store::stage_maintenance(target, target, "1.0.0", Json{{"栗栗助手.exe", upd::sha256(target / exe)}},
                           root / "kivo-updater.exe");
  receipt_id = store::read_receipt(target)["id"].get<std::string>();
  plan_path = uninstall_install::prepare_uninstall(target, false, target / platform::path_from_text(std::string(store::UNINSTALLER)),
                                                   created_clock);
  if (seed_directory()) {
    seed("keep-data", read_file(plan_path), {{receipt_id, "@RECEIPT_ID@"}});
    const fs::path second = uninstall_install::prepare_uninstall(
        target, true, target / platform::path_from_text(std::string(store::UNINSTALLER)), created_clock);
    seed("clear-data", read_file(second), {{receipt_id, "@RECEIPT_ID@"}});
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(plan_path, expand(std::string_view(reinterpret_cast<const char*>(data), size), {{"@RECEIPT_ID@", receipt_id}}));
  const std::string digest = upd::sha256(plan_path);
  only<ValidationError, OsError>([&] {
    Json plan = uninstall_install::load_uninstall_plan(plan_path, digest, fuzz_clock);
    check(plan.is_object(), "a loaded uninstall plan is an object");
  });
  return 0;
}
