/*
 * Computes SHA-256 digests through the Windows CNG API. Each Sha256 creates its own hash object
 * from one algorithm provider, which is opened on first use and kept for the whole process. update
 * feeds bytes into that object, and finish writes the 32-byte digest. Any failing call throws
 * RuntimeError.
 */
#include "platform/crypto.h"

#include "platform/win32/win_error.h"

#include <bcrypt.h>

namespace kivo::platform {

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {
// One algorithm provider for the whole process; opening it is the expensive part.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A static local is initialized once, even across threads. If the lambda throws, the next call
  // tries to open the provider again.
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0)
      throw RuntimeError("BCryptOpenAlgorithmProvider(SHA256) failed");
    return h;
  }();
  return handle;
}
}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (::BCryptCreateHash(sha256_provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0)
    throw RuntimeError("BCryptCreateHash failed");
}

Sha256::~Sha256() {
  if (impl_->hash) ::BCryptDestroyHash(impl_->hash);
}

void Sha256::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const UCHAR*>(data);
  while (size > 0) {
    // ULONG lengths force the data into chunks: 0x90000000 bytes go in as 0x40000000, 0x40000000
    // and then 0x10000000.
    ULONG chunk = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    if (::BCryptHashData(impl_->hash, const_cast<PUCHAR>(p), chunk, 0) < 0) throw RuntimeError("BCryptHashData failed");
    p += chunk;
    size -= chunk;
  }
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  if (::BCryptFinishHash(impl_->hash, out.data(), 32, 0) < 0) throw RuntimeError("BCryptFinishHash failed");
  return out;
}

}  // namespace kivo::platform
