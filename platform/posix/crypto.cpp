/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The constructor creates and
 * initialises one digest context, update feeds it bytes over any number of calls, and finish
 * writes the 32-byte result. Every OpenSSL failure raises RuntimeError.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>

#include "common/errors.h"

namespace kivo::platform {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 initialisation failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  // Besides the call's own result, the written length must be exactly 32, so a short digest never
  // passes as a full one.
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &len) != 1 || len != 32)
    throw RuntimeError("SHA-256 finalisation failed");
  return out;
}

}  // namespace kivo::platform
