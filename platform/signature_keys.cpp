// The key files' text, the same on every backend.
#include <cstddef>

#include "common/errors.h"
#include "common/text.h"
#include "platform/signature.h"

namespace kivo::platform {

namespace {

constexpr std::string_view kPublicLabel = "ecdsa-p256-public ";
constexpr std::string_view kPrivateLabel = "ecdsa-p256-private ";

// The text without one trailing line end ("\n" or "\r\n").
std::string_view without_line_end(std::string_view text) {
  // The "\n" is stripped before the "\r", so both "\r\n" and a lone trailing "\r" go, but at most
  // one of each.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// Lowercase hex only, so that one key has exactly one text.
template <std::size_t N>
bool parse_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Needs exactly two digits per byte: 130 for the 65-byte point, 64 for the 32-byte secret.
  if (text.size() != 2 * N) return false;
  // Uppercase digits map to -1 and are rejected like any other character.
  auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (std::size_t i = 0; i < N; ++i) {
    int high = value(text[2 * i]), low = value(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    // The high nibble comes first, so "4f" gives 4*16+15 = 79.
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

// Only the leading 04 byte is checked here; whether the point lies on the curve is tested later,
// when the key is used.
bool parse_point(std::string_view text, PublicKey& key) { return parse_hex(text, key.point) && key.point[0] == 4; }

}  // namespace

std::string public_key_text(const PublicKey& key) {
  return std::string(kPublicLabel) + to_hex(key.point.data(), key.point.size()) + "\n";
}

std::string private_key_text(const PrivateKey& key) {
  return std::string(kPrivateLabel) + to_hex(key.secret.data(), key.secret.size()) + " " +
         to_hex(key.public_key.point.data(), key.public_key.point.size()) + "\n";
}

PublicKey parse_public_key(std::string_view text) {
  text = without_line_end(text);
  PublicKey key;
  // On text shorter than the label, substr yields a shorter prefix, so the comparison fails
  // instead of throwing.
  if (text.substr(0, kPublicLabel.size()) != kPublicLabel || !parse_point(text.substr(kPublicLabel.size()), key))
    throw ValidationError("invalid public key file");
  return key;
}

PrivateKey parse_private_key(std::string_view text) {
  text = without_line_end(text);
  PrivateKey key;
  const std::size_t secret_end = kPrivateLabel.size() + 64;
  if (text.substr(0, kPrivateLabel.size()) != kPrivateLabel || text.size() <= secret_end || text[secret_end] != ' ' ||
      !parse_hex(text.substr(kPrivateLabel.size(), 64), key.secret) ||
      !parse_point(text.substr(secret_end + 1), key.public_key))
    throw ValidationError("invalid private key file");
  return key;
}

}  // namespace kivo::platform
