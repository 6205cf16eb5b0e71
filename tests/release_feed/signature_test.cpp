// The platform's ECDSA P-256 signatures: key files, signing, verifying, and signatures made by
// the other system's backend (fixed below) verifying here.
#include <cctype>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/text.h"
#include "platform/fs.h"
#include "platform/signature.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kivo::testing {
namespace {

namespace pf = kivo::platform;

// One fixed key pair and, for one message, a signature made with it by each backend.
constexpr const char* kPrivateKey =
    "ecdsa-p256-private 67d4667fe41abcfb243e955168aa0e0e04a976d439a134697e44853d827348d7 "
    "047cf18980b554fb51402af13b59b8989afcef0b7ea493a8fdd2fdfc8d48016bcc17e21b146b72ac14f2665292dcee2888a65ab4"
    "4326f8c385b6d7a9b178de47ad\n";
constexpr const char* kPublicKey =
    "ecdsa-p256-public "
    "047cf18980b554fb51402af13b59b8989afcef0b7ea493a8fdd2fdfc8d48016bcc17e21b146b72ac14f2665292dcee2888a65ab4"
    "4326f8c385b6d7a9b178de47ad\n";
constexpr const char* kMessage = "kivo signature cross-check\n";
constexpr const char* kSignatureByOpenSsl =
    "d95a4a0822b84033ccd942024e556f70ac38356dc978a00083712465570f159b"
    "9373c302d21447c10858040564afb607807a67c6d9e9c579aed3f5957c9677d3";
constexpr const char* kSignatureByCng =
    "5abfbf1d194d67a5e7843e069d0315077fc1f69a56cfde9544f86360a81d5e2b"
    "7338060164b394ccae04aeb4842f2b9754a69d570691d417fa73d2546cd6243f";

pf::Signature signature_from_hex(const std::string& hex) {
  pf::Signature signature{};
  EXPECT_EQ(128u, hex.size());
  for (std::size_t i = 0; i < signature.size() && 2 * i + 1 < hex.size(); ++i)
    signature[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return signature;
}

TEST(Signature, VerifiesWhatEitherBackendSignedWithTheFixedKey) {
  const pf::PublicKey key = pf::parse_public_key(kPublicKey);
  for (const char* hex : {kSignatureByOpenSsl, kSignatureByCng}) {
    SCOPED_TRACE(hex);
    pf::Signature signature = signature_from_hex(hex);
    EXPECT_TRUE(pf::verify(key, kMessage, signature));
    EXPECT_FALSE(pf::verify(key, std::string(kMessage) + ".", signature));
    signature[40] ^= 1;
    EXPECT_FALSE(pf::verify(key, kMessage, signature));
  }
  // What this backend signs with the same key file verifies too; printed so that a new fixed
  // signature can be taken from either system's run.
  const pf::Signature mine = pf::sign(pf::parse_private_key(kPrivateKey), kMessage);
  std::printf("signature of the fixed message made here: %s\n", to_hex(mine.data(), mine.size()).c_str());
  EXPECT_TRUE(pf::verify(key, kMessage, mine));
}

TEST(Signature, FreshKeysSignAndTheirFilesReadBack) {
  const pf::PrivateKey key = pf::generate_private_key();
  const pf::PrivateKey read = pf::parse_private_key(pf::private_key_text(key));
  EXPECT_EQ(key.secret, read.secret);
  EXPECT_EQ(key.public_key.point, pf::parse_public_key(pf::public_key_text(key.public_key)).point);
  const pf::Signature signature = pf::sign(read, "message");
  EXPECT_TRUE(pf::verify(key.public_key, "message", signature));
  EXPECT_FALSE(pf::verify(pf::generate_private_key().public_key, "message", signature));
  // Out-of-range numbers (zero, all ones) are no signature, not an error.
  pf::Signature zero{}, ones{};
  ones.fill(0xff);
  EXPECT_FALSE(pf::verify(key.public_key, "message", zero));
  EXPECT_FALSE(pf::verify(key.public_key, "message", ones));
}

TEST(Signature, KeyFilesOfAnyOtherFormAndPointsOffTheCurveAreRefused) {
  const std::string point = std::string(kPublicKey).substr(18, 130);
  const std::string secret = std::string(kPrivateKey).substr(19, 64);
  std::string upper_point = point;
  for (char& c : upper_point) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string text;
    bool is_public;
  };
  const Case cases[] = {
      {"", true},
      {"ecdsa-p256-public " + point.substr(0, 128), true},                          // short
      {"ecdsa-p256-public " + point + "00", true},                                  // long
      {"ecdsa-p256-public 03" + point.substr(2), true},                             // compressed tag
      {"ecdsa-p256-public " + upper_point, true},                                   // upper-case hex
      {"ecdsa-p256-private " + secret + " " + point, true},                         // a private key
      {"ecdsa-p256-public " + point + "\n\n", true},                                // two line ends
      {"ecdsa-p256-public " + point, false},                                        // a public key
      {"ecdsa-p256-private " + secret + point, false},                              // no separator
      {"ecdsa-p256-private " + secret.substr(2) + " " + point, false},              // short secret
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THROW(c.is_public ? (void)pf::parse_public_key(c.text) : (void)pf::parse_private_key(c.text),
                 ValidationError);
  }
  EXPECT_NO_THROW(pf::parse_public_key("ecdsa-p256-public " + point + "\r\n"));
  EXPECT_NO_THROW(pf::parse_public_key("ecdsa-p256-public " + point));

  // Well formed, but X and Y of no point of the curve: refused where the system checks points on
  // import (Wine's CNG does not), and in no case does it verify a signature.
  pf::PublicKey off_curve = pf::parse_public_key(kPublicKey);
  off_curve.point[64] ^= 1;
  for (const char* hex : {kSignatureByOpenSsl, kSignatureByCng}) {
    try {
      EXPECT_FALSE(pf::verify(off_curve, kMessage, signature_from_hex(hex)));
      EXPECT_TRUE(under_wine()) << "a point off the curve was imported";
    } catch (const ValidationError& error) {
      EXPECT_STREQ("invalid public key", error.what());
    }
  }
}

TEST(Signature, PrivateKeyFileIsTheOwnersAloneAndNeverOverwritten) {
  TempDir tmp;
  const fs::path path = tmp / "signing.key";
  pf::write_private_file(path, kPrivateKey);
  EXPECT_EQ(kPrivateKey, read_file(path));
#ifndef _WIN32
  struct stat st{};
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777u);
#endif
  EXPECT_THROW(pf::write_private_file(path, "other"), OsError);
  EXPECT_EQ(kPrivateKey, read_file(path));
}

}  // namespace
}  // namespace kivo::testing
