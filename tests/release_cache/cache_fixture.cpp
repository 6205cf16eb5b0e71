/*
 * Builds the on-disk fixtures the cache tests need: update transactions, owned cache directories,
 * and download copies with their sidecar records. make_transaction writes an installation with its
 * receipt once per installation name. It then writes a fresh work directory holding a plan, a
 * status record and a recovery journal whose digest covers the journal record's canonical form.
 * make_copy records each copy through record_verified and throws when that call refuses.
 * descriptor_of and sidecar_of read the files as they are now, so calling them after bytes change
 * describes the changed bytes.
 */
#include "tests/release_cache/cache_fixture.h"

#include <stdexcept>

#include "common/clock.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/foundation/work_dir.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "core/update_recovery/durable.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo::testing {

namespace upd = kivo::update_install;
namespace rc = kivo::release_cache;

namespace {

// SHA-256 of `bytes` as hex text; used only for the journal's digest of the canonical record.
std::string text_digest(const std::string& bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  auto digest = sha.finish();
  return to_hex(digest.data(), digest.size());
}

std::string path_string(const fs::path& path) { return platform::path_text(path); }

}  // namespace

Transaction make_transaction(const fs::path& root, const std::string& name, const std::string& state, bool committed,
                             const Json& more_files) {
  Transaction t;
  t.installation = platform::absolute_path(root / u8path(name));
  fs::path exe = t.installation / u8path("栗栗助手.exe");
  fs::path uninstaller = t.installation / u8path(std::string(upd::UNINSTALLER_NAME));
  fs::path receipt = t.installation / u8path(std::string(upd::RECEIPT_NAME));
  // An existing receipt means an earlier call made this installation, so a second transaction of
  // the same name reuses its program, uninstaller and receipt unchanged.
  if (!fs::exists(receipt)) {
    write_file(exe, "program of " + name);
    write_file(uninstaller, "uninstaller of " + name);
    Json files = Json::object();
    files["栗栗助手.exe"] = upd::sha256(exe);
    files[std::string(upd::UNINSTALLER_NAME)] = upd::sha256(uninstaller);
    Json record = Json{{"schema", 1},        {"product", "KivoAssistant"}, {"id", uuid4_hex()},
                       {"installation", path_string(t.installation)}, {"version", "1.0.0"}, {"files", files}};
    write_file(receipt, dump_line(record));
  }

  // Each call draws a new id, so each transaction gets its own work directory from work_dir_for,
  // even for the same installation.
  const std::string id = uuid4_hex();
  t.work = upd::work_dir_for(t.installation, id);
  fs::create_directories(t.work);
  t.plan = t.work / "plan.json";
  Json plan = Json{{"schema", 1},
                   {"id", id},
                   {"created", 1700000000.5},  // fixed, so that plans of one shape have one size
                   {"installation", path_string(t.installation)},
                   {"stage", path_string(t.work / "new")},
                   {"backup", path_string(t.work / "previous")},
                   {"executable", "栗栗助手.exe"},
                   {"version", "1.0.0"},
                   {"files", Json{{"栗栗助手.exe", upd::sha256(exe)}}}};
  // update merges more_files into the listed files; a key equal to the program's name replaces the
  // program's digest.
  plan["files"].update(more_files);
  write_file(t.plan, dump_line(plan));
  write_file(t.work / "status.json", dump_line(Json{{"state", state}, {"message", ""}}));
  // When not committed, the journal stays at startup with no verified program, so it does not
  // prove a commit.
  Json record = Json{{"schema", 1},
                     {"id", id},
                     {"plan_sha256", upd::sha256(t.plan)},
                     {"state", committed ? "installed" : "startup"},
                     {"initial", nullptr},
                     {"operations", Json::array()},
                     {"installed_program_verified", committed}};
  // The stored sha256 covers the canonical text of exactly this record, so the record must be
  // final before the digest is taken.
  update_recovery::durable_write(t.work / "recovery.json",
                                 Json{{"record", record}, {"sha256", text_digest(update_recovery::detail::canonical(record))}});
  return t;
}

void make_cache(const fs::path& cache) {
  fs::create_directories(cache);
  // The true argument lets owned write the ownership marker into the new directory; the record
  // tests read that marker back.
  rc::detail::owned(platform::absolute_path(cache), true);
}

fs::path make_copy(const fs::path& cache, const std::string& version, std::size_t size) {
  fs::path archive = platform::absolute_path(cache) / ("KivoAssistant-" + version + "-pc-beta.zip");
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + version.size() * 7 + version.back()) & 0xff);
  // The file is exactly `size` bytes when size is at least 2 plus the version's length: for
  // "1.0.0" and 4096 it is 2 + 5 + 4089 bytes, the 4096 the command test expects.
  write_file(archive, "PK" + version + bytes.substr(0, size - 2 - version.size()));
  // true records the copy as a new download; a refusal throws, so a broken setup fails the test at
  // once.
  if (!rc::record_verified(archive, descriptor_of(archive), true)) throw std::runtime_error("record_verified failed");
  return archive;
}

Json descriptor_of(const fs::path& archive) {
  std::string name = path_string(archive.filename());
  // copy_version's result is dereferenced unchecked, so `archive` must carry a download copy's
  // name.
  return Json{{"filename", name},
              {"version", *rc::copy_version(name)},
              {"size", fs::file_size(archive)},
              {"sha256", upd::sha256(archive)}};
}

Json sidecar_of(const fs::path& archive) { return parse_json(read_file(rc::sidecar_path(archive))); }

std::size_t pin_count(const fs::path& archive) { return sidecar_of(archive)["transactions"].size(); }

}  // namespace kivo::testing
