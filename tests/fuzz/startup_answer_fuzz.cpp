// The new program's two answers to the updater: the probe answer (probe.json) and the start-up
// acknowledgement (started.json), as the driver reads them (read_answer, then
// probe_answer_matches / acknowledgement_matches), and the acknowledgement as an opened move
// journal judges it (MoveJournal::verified_ack over a journal in state "startup").
// Every "@PID@" in an input becomes the started child's process id.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/foundation/startup_answers.h"
#include "core/foundation/work_dir.h"
#include "core/update_install/launch.h"
#include "core/update_recovery/journal.h"
#include "platform/env.h"
#include "tests/fuzz/fuzz_fixture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace upd = kivo::update_install;
namespace rec = kivo::update_recovery;

constexpr std::int64_t kChildPid = 4242;

Transaction transaction;
fs::path probe_file;
fs::path ack_file;

void write_seeds() {
  upd::write_probe_answer(probe_file, "2.0.0 (beta)");
  seed("probe", read_file(probe_file));
  platform::set_environment(std::string(upd::ACK_VARIABLE), platform::path_text(ack_file));
  upd::startup_ack("2.0.0");
  seed("ack", read_file(ack_file), {{std::to_string(::getpid()), "@PID@"}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transaction = make_transaction(scratch("startup_answer"));
  probe_file = upd::work_file(transaction.work, upd::PROBE_NAME);
  ack_file = upd::work_file(transaction.work, upd::STARTED_NAME);
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  // The update as far as the start of the new program, so that the journal waits for its answer.
  rec::MoveJournal journal = rec::MoveJournal::begin(transaction.plan_path, transaction.plan, transaction.digest);
  journal.move(transaction.installation, upd::work_file(transaction.work, upd::BACKUP_NAME));
  journal.move(transaction.stage, transaction.installation);
  journal.state("startup", Json{{"child", Json{{"pid", kChildPid}}}});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = expand(std::string_view(reinterpret_cast<const char*>(data), size),
                                   {{"@PID@", std::to_string(kChildPid)}});
  write_file(probe_file, bytes);
  write_file(ack_file, bytes);
  only<ValidationError, OsError>([&] {
    Json answer = upd::read_answer(probe_file);
    if (upd::probe_answer_matches(answer, "2.0.0")) check(answer.size() == 2, "a matching probe answer has two members");
    if (upd::acknowledgement_matches(answer, "2.0.0", kChildPid))
      check(answer.size() == 3 && answer["pid"] == kChildPid, "a matching acknowledgement names the child");
  });
  only<ValidationError, OsError>([&] {
    rec::MoveJournal journal = rec::MoveJournal::open(transaction.plan_path, transaction.digest);
    const bool verified = journal.verified_ack();
    check(!verified || upd::acknowledgement_matches(parse_json(bytes), "2.0.0", kChildPid),
          "the journal verifies only a matching acknowledgement");
  });
  return 0;
}
