// The move journal (recovery.json) as MoveJournal::open reads it, then the acknowledgement check
// that recovery makes on an opened journal (verified_ack), over a prepared transaction.
//
// An input that starts with "R" is a journal record: the target wraps it in the envelope with the
// record's true digest, so the fuzzer reaches the checks behind the digest comparison; every
// "@PLAN_SHA256@" in it becomes the fixture plan's digest. Any other input is the file itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/update_recovery/durable.h"
#include "core/update_recovery/journal.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_fixture.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace upd = kivo::update_install;
namespace rec = kivo::update_recovery;

constexpr std::int64_t kChildPid = 4242;

Transaction transaction;
fs::path journal_file;

std::string hex_digest(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  auto sum = hash.finish();
  return to_hex(sum.data(), sum.size());
}

// The seed of the journal as it stands: its record, in record form.
void seed_record(const std::string& name) {
  Json envelope = parse_json(read_file(journal_file));
  seed(name, "R" + dump_indented(envelope["record"]), {{transaction.digest, "@PLAN_SHA256@"}});
}

void write_seeds() {
  rec::MoveJournal journal = rec::MoveJournal::begin(transaction.plan_path, transaction.plan, transaction.digest);
  seed_record("prepared");
  journal.move(transaction.installation, upd::work_file(transaction.work, upd::BACKUP_NAME));
  seed_record("old-moved");
  journal.move(transaction.stage, transaction.installation);
  journal.state("starting");
  seed_record("starting");
  journal.state("startup", Json{{"child", Json{{"pid", kChildPid}}}});
  seed_record("startup");
  journal.commit();
  seed_record("installed");
  seed("envelope", read_file(journal_file), {{transaction.digest, "@PLAN_SHA256@"}});
}

// The bytes of recovery.json for an input.
std::string journal_bytes(std::string_view input) {
  std::string text = expand(input, {{"@PLAN_SHA256@", transaction.digest}});
  if (text.empty() || text.front() != 'R') return text;
  try {
    Json record = parse_json(std::string_view(text).substr(1));
    Json envelope = Json::object();
    envelope["record"] = record;
    envelope["sha256"] = hex_digest(rec::detail::canonical(record));
    return rec::detail::canonical(envelope);
  } catch (const ValidationError&) {
    return text.substr(1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  transaction = make_transaction(scratch("journal"));
  journal_file = upd::work_file(transaction.work, upd::RECOVERY_NAME);
  // The new program's acknowledgement, so that verified_ack() goes on to compare the files.
  write_file(upd::work_file(transaction.work, upd::STARTED_NAME),
             dump_line(Json{{"version", "2.0.0"}, {"pid", kChildPid}, {"ready", true}}));
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(journal_file, journal_bytes(std::string_view(reinterpret_cast<const char*>(data), size)));
  only<ValidationError, OsError>([&] {
    rec::MoveJournal journal = rec::MoveJournal::open(transaction.plan_path, transaction.digest);
    check(journal.data.is_object(), "an opened journal's record is an object");
    check(rec::is_journal_state(journal.data["state"].get<std::string>()), "an opened journal has a known state");
    journal.verified_ack();
  });
  return 0;
}
