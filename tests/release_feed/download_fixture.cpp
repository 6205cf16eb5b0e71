/*
 * Makes seeded pseudo-random release bytes, identical for equal seeds, and the matching descriptor
 * naming kArchiveName with version 1.2.3, the byte count and the SHA-256 hex digest.
 */
#include "tests/release_feed/download_fixture.h"

#include <random>

#include "platform/crypto.h"

namespace kivo::testing {

std::string release_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  // Keeps the low eight bits of each 32-bit draw.
  for (char& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

Json descriptor_for(const std::string& bytes) {
  return Json{{"filename", kArchiveName},
              {"version", "1.2.3"},
              {"size", static_cast<std::uint64_t>(bytes.size())},
              {"sha256", platform::sha256_hex(bytes)}};
}

}  // namespace kivo::testing
