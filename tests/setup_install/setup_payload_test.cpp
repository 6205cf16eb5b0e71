/*
 * Tests the setup program format. write_setup_program appends a release archive, its JSON
 * descriptor and a fixed-size trailer to a PE stub. read_setup_payload finds and verifies these
 * parts while reporting progress, and copy_setup_archive then extracts the archive. The fixture
 * builds an archive of more than 3 MiB and a descriptor that matches its size and SHA-256. The
 * tests check a round trip, including one after a signature is appended, the refusal of any single
 * changed byte, and the refusal of mismatched inputs without leaving an output or .partial file.
 */
#include "core/setup_install/setup_payload.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/json.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"

namespace kivo::setup_install {
namespace {

using kivo::testing::read_file;
using kivo::testing::validation_message;
using kivo::testing::write_file;
namespace pf = kivo::platform;

// A PE header just long enough for the security directory, which a code-signing tool points at
// the signature it appends.
std::string pe_stub() {
  std::string stub(512, '\0');
  stub[0] = 'M';
  stub[1] = 'Z';
  // e_lfanew at 0x3c is set to 64, so the "PE\0\0" signature and COFF header start at offset 64.
  stub[0x3c] = 64;
  stub.replace(64, 4, std::string("PE\0\0", 4));
  // The optional header starts 24 bytes after the signature; magic 0x020b (little-endian) marks it
  // as PE32+.
  stub[64 + 24] = 0x0b;
  stub[64 + 25] = 0x02;
  return stub + "the setup program's code";
}

void set_security_directory(std::string& program, std::uint32_t offset, std::uint32_t size) {
  for (int i = 0; i < 4; ++i) {
    // In a PE32+ optional header the data directories begin 112 bytes in, and the security
    // directory is entry 4 (4 × 8 = 32). Its offset and size are written little-endian.
    program[64 + 24 + 112 + 32 + i] = static_cast<char>(offset >> (8 * i));
    program[64 + 24 + 112 + 36 + i] = static_cast<char>(size >> (8 * i));
  }
}

class SetupPayloadTest : public ::testing::Test {
 protected:
  kivo::testing::TempDir dir;
  fs::path stub = dir.path() / "stub.exe";
  fs::path archive = dir.path() / "release.zip";
  fs::path descriptor = dir.path() / "release.json";
  fs::path program = dir.path() / "setup.exe";
  std::string archive_bytes = std::string(3 << 20, 'z') + "the end of the archive";

  void SetUp() override {
    write_file(stub, pe_stub());
    write_file(archive, archive_bytes);
    write_file(descriptor, dump_line(Json{{"version", "2.1.0"},
                                          {"size", archive_bytes.size()},
                                          {"sha256", pf::sha256_hex(archive_bytes)},
                                          {"filename", "release.zip"}}));
  }

  void expect_carries_release(const fs::path& path) {
    // The progress callback must never go backwards or pass the total, and it must end after every
    // archive and descriptor byte has been read.
    std::uint64_t last = 0;
    SetupPayload payload = read_setup_payload(path, [&](std::uint64_t done, std::uint64_t total) {
      EXPECT_GE(done, last);
      EXPECT_LE(done, total);
      last = done;
    });
    EXPECT_EQ(payload.descriptor, read_file(descriptor));
    EXPECT_EQ(last, archive_bytes.size() + payload.descriptor.size());
    const fs::path copy = dir.path() / "copy.zip";
    // This helper runs twice in one test, and the copy must start from nothing each time.
    fs::remove(copy);
    copy_setup_archive(path, payload, copy);
    EXPECT_EQ(read_file(copy), archive_bytes);
  }
};

TEST_F(SetupPayloadTest, CarriesTheReleaseAndSurvivesASignature) {
  write_setup_program(stub, archive, descriptor, program);
  expect_carries_release(program);
  std::string bytes = read_file(program);
  EXPECT_EQ(bytes.rfind(pe_stub(), 0), 0u);
  // A signing tool appends its certificate table at a multiple of 8 and points the security
  // directory at it; the release stays where it was and is still found.
  EXPECT_EQ(bytes.size() % 8, 0u);
  const auto unsigned_size = static_cast<std::uint32_t>(bytes.size());
  // The security directory is pointed at the old end with size 24, and 24 bytes are then appended,
  // as a signing tool would do.
  set_security_directory(bytes, unsigned_size, 24);
  bytes += std::string(24, '\x5a');
  const fs::path signed_program = dir.path() / "signed.exe";
  write_file(signed_program, bytes);
  expect_carries_release(signed_program);
}

// One changed byte anywhere in what the program carries is found before a byte of it is used.
TEST_F(SetupPayloadTest, OneChangedByteIsRefused) {
  write_setup_program(stub, archive, descriptor, program);
  const std::string good = read_file(program);
  // The trailer is the last SETUP_TRAILER_BYTES of the file; the offsets below are relative to it
  // and to the start of the archive.
  const std::size_t start = pe_stub().size(), trailer = good.size() - SETUP_TRAILER_BYTES;
  const std::size_t descriptor_at = start + archive_bytes.size();
  struct Case {
    std::string name;
    std::size_t offset;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"first archive byte", start, kSetupDamaged},
      {"last archive byte", descriptor_at - 1, kSetupDamaged},
      {"descriptor", descriptor_at + 3, kSetupDamaged},
      {"archive size", trailer + 32, kSetupDamaged},
      {"descriptor size", trailer + 40, kSetupDamaged},
      {"format", trailer + 16, kSetupDamaged},
      {"digest", trailer + 60, kSetupDamaged},
      {"magic", trailer + 2, kSetupIncomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    // Flipping the lowest bit changes exactly one byte. A changed magic makes the file
    // unrecognisable (incomplete), while every other field is caught as damage.
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
    write_file(program, bad);
    EXPECT_EQ(validation_message([&] { read_setup_payload(program); }), c.message);
  }
  // A cut-off download, and the bare setup executable, carry nothing usable.
  write_file(program, good.substr(0, good.size() - 1));
  EXPECT_EQ(validation_message([&] { read_setup_payload(program); }), kSetupIncomplete);
  EXPECT_EQ(validation_message([&] { read_setup_payload(stub); }), kSetupIncomplete);
}

TEST_F(SetupPayloadTest, PackingRefusesWhatDoesNotBelongTogether) {
  write_setup_program(stub, archive, descriptor, program);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    fs::path stub;
  };
  const std::vector<Case> cases = {
      {"descriptor not JSON", [&] { write_file(descriptor, "version 2.1.0"); }, stub},
      {"no version", [&] { write_file(descriptor, R"({"size": 1})"); }, stub},
      {"other size", [&] { write_file(archive, archive_bytes + "x"); }, stub},
      {"other digest", [&] { archive_bytes[7] = 'y'; write_file(archive, archive_bytes); }, stub},
      {"stub already carries a release", [] {}, program},
  };
  // Several cases change archive_bytes or the files, so each case first restores both from these
  // copies.
  const std::string archive_before = archive_bytes;
  const std::string descriptor_before = read_file(descriptor);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    archive_bytes = archive_before;
    write_file(archive, archive_before);
    write_file(descriptor, descriptor_before);
    c.arrange();
    const fs::path out = dir.path() / "out.exe";
    // The last case uses the already-packed program as the stub, which must be refused.
    EXPECT_THROW(write_setup_program(c.stub, archive, descriptor, out), ValidationError);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(dir.path() / "out.exe.partial"));
  }
}

}  // namespace
}  // namespace kivo::setup_install
