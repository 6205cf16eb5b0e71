// The build identity file as a program reads it beside itself (build_identity::read_metadata),
// then what preparation keeps of it for a plan (diagnostic_identity::normalize_producer).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "common/json.h"
#include "core/build_identity/build_identity.h"
#include "core/diagnostic_identity/diagnostic_identity.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kivo;
using namespace kivo::fuzz;

// Set once in LLVMFuzzerInitialize; every input overwrites this one file.
fs::path identity_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  identity_file = scratch("build_identity") / "assets" / "build-identity.json";
  fs::create_directories(identity_file.parent_path());
  // When a seed directory is requested, the two seeds are written and the process exits without
  // fuzzing.
  if (seed_directory()) {
    // The text the build writes (cmake/write_build_identity.cmake), for a checkout and outside one.
    seed("checkout", "{\"version\": \"" + std::string(build_identity::VERSION) +
                         "\", \"build_id\": \"b5d4e81c0ffee0123456789abcdef0123456789a.modified\", "
                         "\"source_fingerprint\": \"" + std::string(64, 'f') + "\", \"build_type\": \"RelWithDebInfo\"}\n");
    // Second seed: the text written for a build made outside a checkout.
    seed("unbuilt", "{\"version\": \"" + std::string(build_identity::VERSION) +
                        "\", \"build_id\": \"unbuilt-no-revision\", \"source_fingerprint\": \"" +
                        std::string(64, '0') + "\", \"build_type\": \"Release\"}\n");
    std::exit(0);
  }
  return 0;
}

// Each input is expanded and written as the identity file, then read back as a program would read
// it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_file(identity_file, expand(std::string_view(reinterpret_cast<const char*>(data), size)));
  // ValidationError and OsError are the expected ways to reject an input; anything else escapes.
  only<ValidationError, OsError>([&] {
    Json meta = build_identity::read_metadata(identity_file);
    Json producer = diagnostic_identity::normalize_producer(meta);
    // A producer that is kept must be a non-empty object of at most three members.
    check(producer.is_null() || (producer.is_object() && !producer.empty() && producer.size() <= 3),
          "a normalized producer is null or holds only known members");
  });
  return 0;
}
