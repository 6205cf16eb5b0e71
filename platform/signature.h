// ECDSA P-256 signatures over SHA-256 through the system's own cryptography (OpenSSL on Linux,
// CNG on Windows), and the key files both backends read.
//
// A signature is 64 bytes, r then s, each a 32-byte big-endian number: the form CNG produces,
// and the same bytes on both backends. Key files are one line of text, the same bytes on both
// systems:
//   public key   "ecdsa-p256-public " + 130 hex digits of the uncompressed point (04, X, Y)
//   private key  "ecdsa-p256-private " + 64 hex digits of the secret scalar + " " + the public
//                key's 130 hex digits
// each followed by a line feed (a reader also takes a carriage return before it, or none).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

using Signature = std::array<std::uint8_t, 64>;

struct PublicKey {
  std::array<std::uint8_t, 65> point{};  // 04, X, Y
};

struct PrivateKey {
  std::array<std::uint8_t, 32> secret{};
  PublicKey public_key;
};

// A fresh key pair from the system's random source.
PrivateKey generate_private_key();

// The signature of SHA-256(`message`). Raises RuntimeError when the system refuses the key.
Signature sign(const PrivateKey& key, std::string_view message);

// True iff `signature` signs SHA-256(`message`) under `key`. A point that is not on the curve
// raises ValidationError "invalid public key"; a signature that does not verify, whatever its
// bytes, is false.
bool verify(const PublicKey& key, std::string_view message, const Signature& signature);

// Key file text (see above) and its reading. A reader raises ValidationError "invalid public key
// file" / "invalid private key file" for anything but the form above; the point itself is checked
// only when it is used.
std::string public_key_text(const PublicKey& key);
std::string private_key_text(const PrivateKey& key);
PublicKey parse_public_key(std::string_view text);
PrivateKey parse_private_key(std::string_view text);

// Creates the new file `path` (failing when anything is there) that only the current user can
// read and write, and writes `bytes` into it, forced to the disk.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace kivo::platform
