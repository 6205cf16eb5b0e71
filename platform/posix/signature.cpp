/*
 * ECDSA over the P-256 curve with SHA-256, built on OpenSSL's provider key APIs, with keys kept as
 * raw bytes: a 32-byte secret scalar and an encoded public point. Each sign and verify call
 * rebuilds an EVP key from those bytes through import_key, so no OpenSSL object outlives a call.
 * Signatures are 64 bytes, r then s, and are converted to and from the DER form that OpenSSL signs
 * and verifies. write_private_file saves bytes to a new file that only its owner can open.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "common/errors.h"
#include "platform/posix/posix_error.h"

namespace kivo::platform {

using posix::throw_errno;

namespace {

// Deleter for Owned: overload resolution picks the OpenSSL free routine by pointer type, and
// BIGNUMs are cleared before freeing because one may hold the secret scalar.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// An EVP key from the raw point and, for a private key, the secret scalar. The point is decoded
// on the curve here, so a point off the curve fails to import.
Owned<EVP_PKEY> import_key(const PublicKey& key, const std::array<std::uint8_t, 32>* secret) {
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  // BN_bin2bn reads the 32 bytes big-endian; a null scalar counts as a failure only when a secret
  // was given.
  Owned<BIGNUM> scalar(secret ? BN_bin2bn(secret->data(), static_cast<int>(secret->size()), nullptr) : nullptr);
  if (!build || (secret && !scalar) ||
      !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, key.point.data(), key.point.size()) ||
      (secret && !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get())))
    throw RuntimeError("ECDSA key parameters could not be built");
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // The selection asks for a key pair only when a secret is present, so the secret scalar and the
  // public point are imported together.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, secret ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    throw ValidationError(secret ? "invalid private key" : "invalid public key");
  // raw is owned only after fromdata succeeded; on failure it was never assigned and nothing
  // leaks.
  Owned<EVP_PKEY> pkey(raw);
  // A public key must be a point of the curve's group, not merely decodable.
  Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1)
    throw ValidationError(secret ? "invalid private key" : "invalid public key");
  return pkey;
}

}  // namespace

PrivateKey generate_private_key() {
  Owned<EVP_PKEY> pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!pkey) throw RuntimeError("ECDSA P-256 key generation failed");
  PrivateKey key;
  BIGNUM* raw = nullptr;
  // The call allocates a new BIGNUM into raw, which the next line takes ownership of.
  if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1)
    throw RuntimeError("ECDSA P-256 key export failed");
  Owned<BIGNUM> scalar(raw);
  std::size_t length = 0;
  // BN_bn2binpad left-pads to exactly 32 bytes, so a scalar with leading zero bytes still fills
  // the secret. The point format is set to uncompressed before the public key is read, and the
  // length check rejects any other size.
  if (BN_bn2binpad(scalar.get(), key.secret.data(), static_cast<int>(key.secret.size())) != 32 ||
      EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, "uncompressed") != 1 ||
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, key.public_key.point.data(),
                                      key.public_key.point.size(), &length) != 1 ||
      length != key.public_key.point.size())
    throw RuntimeError("ECDSA P-256 key export failed");
  return key;
}

Signature sign(const PrivateKey& key, std::string_view message) {
  Owned<EVP_PKEY> pkey = import_key(key.public_key, &key.secret);
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // DER of two 32-byte integers is at most 72 bytes: each integer up to 33 bytes with a sign byte
  // plus a 2-byte header, and a 2-byte sequence header.
  std::array<unsigned char, 80> der{};
  std::size_t der_length = der.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &der_length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw RuntimeError("ECDSA signing failed");
  // OpenSSL writes the DER sequence of r and s; the signature's form is the two fixed-size numbers.
  const unsigned char* cursor = der.data();
  Owned<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
  Signature signature{};
  // r fills bytes 0 to 31 and s bytes 32 to 63, each left-padded with zeros.
  if (!parsed || BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), signature.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), signature.data() + 32, 32) != 32)
    throw RuntimeError("ECDSA signature could not be encoded");
  return signature;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  Owned<EVP_PKEY> pkey = import_key(key, nullptr);
  Owned<ECDSA_SIG> parsed(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so on any failure here they
  // are freed by hand.
  if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    throw RuntimeError("ECDSA signature could not be decoded");
  }
  unsigned char* der = nullptr;
  // With der null, i2d_ECDSA_SIG allocates the buffer, which der_owner frees with OPENSSL_free.
  int der_length = i2d_ECDSA_SIG(parsed.get(), &der);
  if (der_length <= 0) throw RuntimeError("ECDSA signature could not be decoded");
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der_owner(der, [](unsigned char* p) { OPENSSL_free(p); });
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1)
    throw RuntimeError("ECDSA verification could not start");
  // A mismatch (0) and an error (negative) both give false rather than an exception.
  return EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_length),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // Created with the owner's bits alone: no moment exists in which another user could open it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno("open", path);
  // Closes the descriptor on every exit, including each throw below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::fchmod(fd, 0600) != 0) throw_errno("fchmod", path);  // whatever the umask took away
  std::size_t done = 0;
  // write may store fewer bytes than asked; the loop resumes at done until all are written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) throw_errno("write", path);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) throw_errno("fsync", path);
}

}  // namespace kivo::platform
