/*
 * Signs and verifies messages with ECDSA on P-256 through Windows CNG, and writes files that only
 * the current user can open. A single provider handle is opened on first use and shared by every
 * key operation. Each sign or verify call first turns the caller's raw key bytes into a CNG key
 * that lives only for that call, then works on the SHA-256 digest of the message rather than on
 * the message itself. generate_private_key goes the other way, exporting a fresh key pair and
 * splitting the blob into the point and the scalar.
 */
#include "platform/signature.h"

#include "platform/crypto.h"
#include "platform/win32/win_error.h"

#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kivo::platform {

namespace {

using win32::throw_last;

// Only negative NTSTATUS values, which are the error codes, reach this function. A status of
// 0xC0000001 produces the text "X failed (NTSTATUS 0xC0000001)".
[[noreturn]] void fail(const char* what, NTSTATUS status) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(status));
  throw RuntimeError(std::string(what) + " failed (NTSTATUS 0x" + code + ")");
}

// One ECDSA P-256 provider for the whole process.
BCRYPT_ALG_HANDLE ecdsa_provider() {
  // A function-local static is initialised only once, even when several threads call at the same
  // time. If the lambda throws, the static is left uninitialised, so the next call tries to open
  // the provider again.
  static BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    NTSTATUS status = ::BCryptOpenAlgorithmProvider(&h, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
    if (status < 0) fail("BCryptOpenAlgorithmProvider(ECDSA_P256)", status);
    return h;
  }();
  return handle;
}

// Destroys the key handle when the scope ends, so an exception thrown after the import does not
// leak the key.
struct Key {
  BCRYPT_KEY_HANDLE handle = nullptr;
  ~Key() {
    if (handle) ::BCryptDestroyKey(handle);
  }
};

// CNG's key blob: a header, then X, Y and, for a private key, the secret scalar.
void import_key(Key& key, const PublicKey& point, const std::array<std::uint8_t, 32>* secret) {
  // The header is followed by 32 bytes of X and 32 bytes of Y, plus 32 bytes of secret for a
  // private key. That gives header+64 for a public blob and header+96 for a private one, the same
  // size generate_private_key exports.
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64 + (secret ? 32 : 0));
  BCRYPT_ECCKEY_BLOB header{secret ? static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P256_MAGIC)
                                   : static_cast<ULONG>(BCRYPT_ECDSA_PUBLIC_P256_MAGIC),
                            32};
  std::memcpy(blob.data(), &header, sizeof header);
  // Byte 0 of the point is the format prefix that generate_private_key sets to 4, so only bytes 1
  // to 64 (X then Y) are copied.
  std::memcpy(blob.data() + sizeof header, point.point.data() + 1, 64);
  if (secret) std::memcpy(blob.data() + sizeof header + 64, secret->data(), 32);
  NTSTATUS status = ::BCryptImportKeyPair(ecdsa_provider(), nullptr, secret ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                          &key.handle, blob.data(), static_cast<ULONG>(blob.size()), 0);
  // The blob is wiped before the status is checked, so the secret does not stay in freed heap
  // memory on either the success path or the throwing path.
  SecureZeroMemory(blob.data(), blob.size());
  if (status < 0) throw ValidationError(secret ? "invalid private key" : "invalid public key");
}

std::array<std::uint8_t, 32> digest(std::string_view message) {
  Sha256 hash;
  hash.update(message.data(), message.size());
  return hash.finish();
}

}  // namespace

PrivateKey generate_private_key() {
  Key key;
  NTSTATUS status = ::BCryptGenerateKeyPair(ecdsa_provider(), &key.handle, 256, 0);
  if (status < 0) fail("BCryptGenerateKeyPair", status);
  status = ::BCryptFinalizeKeyPair(key.handle, 0);
  if (status < 0) fail("BCryptFinalizeKeyPair", status);
  std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 96);
  ULONG length = 0;
  status = ::BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), static_cast<ULONG>(blob.size()),
                             &length, 0);
  if (status < 0) fail("BCryptExportKey", status);
  BCRYPT_ECCKEY_BLOB header;
  std::memcpy(&header, blob.data(), sizeof header);
  // Checks that CNG used exactly 32-byte X, Y and scalar fields, which is the layout the copies
  // below assume.
  if (length != blob.size() || header.cbKey != 32) throw RuntimeError("BCryptExportKey gave an unexpected key blob");
  PrivateKey out;
  // The value 4 marks an uncompressed point, meaning X and Y are given in full.
  out.public_key.point[0] = 4;
  std::memcpy(out.public_key.point.data() + 1, blob.data() + sizeof header, 64);
  std::memcpy(out.secret.data(), blob.data() + sizeof header + 64, 32);
  SecureZeroMemory(blob.data(), blob.size());
  return out;
}

Signature sign(const PrivateKey& key, std::string_view message) {
  Key imported;
  import_key(imported, key.public_key, &key.secret);
  auto hash = digest(message);
  Signature signature{};
  ULONG length = 0;
  NTSTATUS status = ::BCryptSignHash(imported.handle, nullptr, hash.data(), static_cast<ULONG>(hash.size()),
                                     signature.data(), static_cast<ULONG>(signature.size()), &length, 0);
  if (status < 0) fail("BCryptSignHash", status);
  // The signature is r followed by s, and it must fill the fixed-size Signature exactly.
  if (length != signature.size()) throw RuntimeError("BCryptSignHash gave a signature of unexpected length");
  return signature;
}

bool verify(const PublicKey& key, std::string_view message, const Signature& signature) {
  Key imported;
  import_key(imported, key, nullptr);
  auto hash = digest(message);
  NTSTATUS status = ::BCryptVerifySignature(imported.handle, nullptr, hash.data(), static_cast<ULONG>(hash.size()),
                                            const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  // STATUS_INVALID_SIGNATURE, and any other refusal of an imported key (r or s out of range, say),
  // means the same: not signed by this key.
  return status >= 0;
}

void write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  // A protected DACL with one entry, full access for the current user: nothing is inherited from
  // the folder, so no other account (administrators' groups included) is granted access.
  win32::Handle token;
  {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) throw_last("OpenProcessToken", path);
    token.reset(raw);
  }
  DWORD needed = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &needed);
  // The first GetTokenInformation call only reports the size it needs. The size of at least 1
  // keeps data() valid; if no size was reported, the second call fails and throws.
  std::vector<unsigned char> user(needed ? needed : 1);
  if (!::GetTokenInformation(token.get(), TokenUser, user.data(), needed, &needed))
    throw_last("GetTokenInformation", path);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  // The ACL needs room for its header, one allow entry and the user's SID.
  std::vector<unsigned char> acl_bytes(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid));
  PACL acl = reinterpret_cast<PACL>(acl_bytes.data());
  SECURITY_DESCRIPTOR descriptor;
  if (!::InitializeAcl(acl, static_cast<DWORD>(acl_bytes.size()), ACL_REVISION) ||
      !::AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      !::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
    throw_last("SetSecurityDescriptorDacl", path);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
  // CREATE_NEW fails when anything already stands at the path, so an existing file never ends up
  // with these contents. Share mode 0 keeps other opens out while the data is written.
  win32::Handle file(::CreateFileW(win32::long_path(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) throw_last("CreateFileW", path);
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    DWORD written = 0;
    // Each write is capped at 0x10000000 bytes so the count fits in a DWORD. For example, 5 GiB is
    // written in 20 chunks, and short writes simply loop again.
    DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
    if (!::WriteFile(file.get(), data, chunk, &written, nullptr)) throw_last("WriteFile", path);
    data += written;
    left -= written;
  }
  // Flushing here means an error in writing the data to disk is thrown from this call rather than
  // lost.
  if (!::FlushFileBuffers(file.get())) throw_last("FlushFileBuffers", path);
}

}  // namespace kivo::platform
