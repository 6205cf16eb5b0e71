// Feeds arbitrary bytes to the ZIP reader as an archive: listing and reading every entry must
// either succeed or raise one of the system's own errors, within the declared sizes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.h"
#include "core/update_install/zip_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kivo::update_install;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    ZipReader reader(memory_source(bytes));
    for (const auto& entry : reader.entries()) {
      std::uint64_t produced = 0;
      try {
        reader.read(entry, [&](const char*, std::size_t n) {
          if (n > ZipReader::kChunk) __builtin_trap();
          produced += n;
          if (produced > entry.uncompressed_size) __builtin_trap();
        });
      } catch (const kivo::Error&) {
      }
    }
  } catch (const kivo::Error&) {
  }
  return 0;
}
