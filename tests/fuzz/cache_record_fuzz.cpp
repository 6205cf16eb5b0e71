// The download cache's records: the sidecar record of a download copy (detail::read, then
// detail::validated against the archive, with the digest) and the cache owner marker
// (detail::owned), and registered_archive, which reads both. An input that starts with "M" is the
// owner marker (the sidecar record stays the one the cache wrote); any other input is the sidecar
// record (the owner marker stays the one the cache wrote).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/foundation/paths.h"
#include "core/release_cache/cache_records.h"
#include "core/release_cache/download_cache.h"
#include "platform/fs.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;
namespace cache = kivo::release_cache;
namespace upd = kivo::update_install;

fs::path directory;
fs::path archive;
fs::path sidecar;
fs::path marker;
std::string valid_sidecar;
std::string valid_marker;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  directory = scratch("cache_record") / "cache";
  fs::create_directories(directory);
  archive = directory / "KivoAssistant-2.0.0-pc-beta.zip";
  write_file(archive, std::string(300, 'z'));
  sidecar = cache::sidecar_path(archive);
  marker = directory / std::string(cache::MARKER_NAME);
  const Json descriptor = {{"filename", "KivoAssistant-2.0.0-pc-beta.zip"},
                           {"version", "2.0.0"},
                           {"size", 300},
                           {"sha256", upd::sha256(archive)}};
  if (!cache::record_verified(archive, descriptor, true)) {
    std::fprintf(stderr, "the cache fixture could not be recorded\n");
    std::abort();
  }
  valid_sidecar = read_file(sidecar);
  valid_marker = read_file(marker);
  if (seed_directory()) {
    seed("sidecar", valid_sidecar);
    seed("marker", "M" + valid_marker);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  const bool is_marker = !input.empty() && input.front() == 'M';
  write_file(marker, is_marker ? input.substr(1) : valid_marker);
  write_file(sidecar, is_marker ? valid_sidecar : input);
  only<ValidationError, OsError>([&] { cache::detail::owned(directory); });
  only<ValidationError, OsError>([&] {
    Json record = cache::detail::read(sidecar);
    check(record.is_object(), "a read cache record is an object");
    cache::detail::validated(archive, record, true);
  });
  only<ValidationError, OsError>([&] { cache::registered_archive(archive); });
  return 0;
}
