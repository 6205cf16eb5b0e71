// The status record (status.json of a work directory) as the installation overview shows it
// (installation_store::detail::latest_update) and as discovery takes a transaction's state from it
// when there is no journal (discover_transactions over a prepared transaction).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/installation_store/overview.h"
#include "core/update_install/install.h"
#include "core/update_recovery/discovery.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_fixture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace upd = kivo::update_install;

// transaction and status_file are set once in LLVMFuzzerInitialize, and every input reuses them,
// so each run overwrites the same status.json inside the same work directory.
Transaction transaction;
fs::path status_file;

// The record goes through the installer's own writer, and the bytes it left on disk become the
// seed, so each seed has exactly the on-disk form that a real status record has.
void seed_record(const std::string& name, const Json& record) {
  upd::write_json(status_file, record);
  seed(name, read_file(status_file));
}

void write_seeds() {
  // The seeds cover three kinds of record: a progress state with its progress message, a failure
  // record built by failure_status, and an installed record carrying its optional fields.
  seed_record("replacing", Json{{"state", "replacing"}, {"message", std::string(upd::progress_message("replacing"))}});
  seed_record("failed", upd::failure_status(ValidationError("新版启动检查失败"), true, "probe"));
  seed_record("installed", Json{{"state", "installed"},
                                {"version", "2.0.0"},
                                {"installation", platform::path_text(transaction.installation)},
                                {"executable", platform::path_text(transaction.installation / platform::path_from_text("栗栗助手.exe"))},
                                {"exe_sha256", transaction.plan["files"]["栗栗助手.exe"]},
                                {"shortcut_warning", "入口登记未完成"},
                                {"cache_cleanup", Json{{"state", "done"}}}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transaction = make_transaction(scratch("status"));
  status_file = upd::work_file(transaction.work, upd::STATUS_NAME);
  // When asked only for seeds, the target writes them after the transaction exists (the installed
  // seed names its paths) and exits before any fuzzing.
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Each input, passed through expand, replaces status.json whole, while the plan and the rest of
  // the transaction stay as make_transaction left them.
  write_file(status_file, expand(std::string_view(reinterpret_cast<const char*>(data), size)));
  only<ValidationError, OsError>([&] {
    Json shown = installation_store::detail::latest_update(transaction.work);
    check(shown.is_object(), "the shown status is an object");
    // An empty object means nothing is shown, and any other shown status must carry a message.
    if (!shown.empty()) check(shown.contains("message"), "a shown status has a message");
  });
  only<ValidationError, OsError>([&] {
    auto rows = update_recovery::discover_transactions(transaction.installation);
    // Only the status bytes change between runs, so discovery must still list the single
    // transaction that was prepared, whatever the record holds.
    check(rows.size() == 1, "discovery lists the one transaction");
    check(rows[0]["state"].is_string(), "a discovered row has a state");
  });
  return 0;
}
