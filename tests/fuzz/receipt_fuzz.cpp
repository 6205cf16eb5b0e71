// The installation receipt (read_receipt) and the install marker (read_install_marker, then
// marker_version and the directory state that rests on it) of an installation directory. Each
// input is written as both files, so one corpus holds receipts and markers alike.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/installation_store/receipt.h"
#include "core/installation_store/targets.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace store = kivo::installation_store;
namespace upd = kivo::update_install;

// The installation directory the readers are pointed at; receipt_file and marker_file are files
// inside it, named by the store's constants.
fs::path target;
fs::path receipt_file;
fs::path marker_file;

void write_seeds() {
  const fs::path updater = scratch("receipt") / "kivo-updater.exe";
  write_file(updater, "updater");
  // Only the program's entry is a real digest; the other three are fixed 64-character strings, so
  // the seed's manifest names files that are not on disk.
  Json manifest = Json{{"栗栗助手.exe", upd::sha256(target / platform::path_from_text("栗栗助手.exe"))},
                       {"_internal/core.dll", std::string(64, 'c')},
                       {"先看这里.txt", std::string(64, 'd')},
                       {"data/save.db", std::string(64, 'e')}};
  // The receipt seed is whatever stage_maintenance leaves at receipt_file, so it has the shape the
  // store itself writes.
  store::stage_maintenance(target, target, "1.2.3", manifest, updater);
  seed("receipt", read_file(receipt_file));
  store::write_install_marker(target, "1.2.3");
  seed("marker", read_file(marker_file));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  target = scratch("receipt") / "app";
  fs::create_directories(target / "_internal");
  // The program file must exist before write_seeds, which hashes it.
  write_file(target / platform::path_from_text("栗栗助手.exe"), "program");
  receipt_file = target / std::string(store::RECEIPT);
  marker_file = target / platform::path_from_text(std::string(store::MARKER));
  if (seed_directory()) {
    write_seeds();
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  // The same bytes go to both files, so a receipt-shaped input also reaches the marker reader, and
  // the reverse.
  write_file(receipt_file, bytes);
  write_file(marker_file, bytes);
  only<ValidationError, OsError>([&] {
    Json receipt = store::read_receipt(target);
    // A receipt that reads without error must list only names that the store counts as program
    // files.
    for (const auto& [name, digest] : receipt["files"].items()) check(store::program_file(name), "a listed file is a program file");
  });
  only<ValidationError, OsError>([&] {
    Json marker = store::read_install_marker(target);
    // marker_version may return nothing; only a returned version is checked.
    if (auto version = store::marker_version(marker)) check(store::is_version(*version), "a marker version is a version");
  });
  // directory_state sees whatever both files now hold, and only its error kinds are checked.
  only<ValidationError, OsError>([&] { store::directory_state(target); });
  return 0;
}
