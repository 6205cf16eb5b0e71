// Streaming SHA-256 of the platform layer (OpenSSL on Linux, CNG on Windows).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/text.h"

namespace kivo::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // Ends the stream; the object must not be updated afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 64 lowercase hex digits of the SHA-256 of `bytes`.
inline std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}

}  // namespace kivo::platform
