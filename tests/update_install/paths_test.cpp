/*
 * Tests the path and file helpers of the update installer. They cover the executable-name rule and
 * program entries, checks on relative names taken from an update package, atomic JSON writing
 * through a fixed temporary name, plain-path resolution that refuses links, process stamps, rename
 * retries under a deadline, platform-aware path comparison, and SHA-256 of single files and of
 * many files side by side. ArmedFaults makes a numbered call to a platform file operation fail
 * with a chosen error, so failure paths run without a real full disk or locked file. FakeTime
 * swaps the clock and sleep in RenameOptions, so deadline tests run instantly and record each
 * wait.
 */
#include "core/foundation/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/sha256_lanes.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/faults.h"
#include "tests/support/test_support.h"

namespace kivo::update_install {
namespace {

using kivo::testing::read_file;
using kivo::testing::TempDir;
using kivo::testing::write_file;
namespace fault = kivo::testing::fault;
namespace pf = kivo::platform;

// The table marks the limits of the name: lower-case .exe only, an optional three-part version of
// one to three ASCII digits per part (999 passes, 1234 and a full-width digit fail), and nothing
// before the name or after .exe.
TEST(AppExe, MatchesWholeNamesCaseSensitively) {
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"栗栗助手.exe", true},   {"栗栗助手2.02.4.exe", true},  {"栗栗助手999.999.999.exe", true},
      {"栗栗助手.EXE", false},  {"栗栗助手2.02.exe", false},   {"栗栗助手1234.0.0.exe", false},
      {"x栗栗助手.exe", false}, {"栗栗助手.exe.bak", false},   {"栗栗助手2.0.1a.exe", false},
      {"栗栗助手..exe", false}, {"栗栗助手２.0.1.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_exe(c.name), c.match) << c.name;
    // The is_app_exe function and the APP_EXE pattern must agree on every case.
    EXPECT_EQ(std::regex_match(std::string(c.name), APP_EXE), c.match) << c.name;
  }
}

// Entries are compared with their exact case, so "_Internal" and an upper-case .EXE count as user
// data.
TEST(ProgramEntry, TellsProgramFromUserData) {
  for (const char* yes : {"_internal", "先看这里.txt", "第三方许可", "栗栗助手.exe", "栗栗助手2.02.4.exe",
                          ".kivo-installation.json", "卸载栗栗助手.exe"})
    EXPECT_TRUE(program_entry(yes)) << yes;
  for (const char* no : {"data", "栗栗助手.EXE", "config.json", "_Internal", "kivo-updater.exe"})
    EXPECT_FALSE(program_entry(no)) << no;
}

TEST(RelativeName, AcceptsSafeNamesAndRefusesTheRest) {
  // A trailing slash is dropped and the rest is split on "/" into components.
  EXPECT_EQ(relative_name("栗栗助手2.0.1-联网版/_internal/"),
            (std::vector<std::string>{"栗栗助手2.0.1-联网版", "_internal"}));
  // Near-misses of device names pass: an extra letter or digit, a device word that is only part of
  // the stem, and superscript four or a superscript after a non-device name.
  for (const char* ok : {"console.txt", "lpt10", "com0", "a/b/c", "conx", "a/.hidden", "nul x.txt", "COM⁴", "com1¹"})
    EXPECT_NO_THROW(relative_name(ok)) << ok;
  // Refused alike: empty, absolute or drive-prefixed paths, backslashes, empty, "." or ".."
  // components, a trailing dot or space, reserved or control characters, and device stems in any
  // case, with or without an extension.
  for (const char* bad : {"", "/a", "a\\b", "a//b", "a/../b", "a/b.", "a /b", "CON", "con.txt", "Nul.tar.gz", "a:b",
                          "a/b?", "..", ".", "a/\x01", "COM1", "lpt9.x", "a*", "a|b", "a<b", "a>b", "a\"b", "C:/x",
                          // devices that Windows opens despite the space or the superscript digit
                          "nul .txt", "con .txt", "aux  .dll", "a/PRN .x.y", "COM¹", "lpt².txt", "Com³"}) {
    try {
      relative_name(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const ValidationError& e) {
      // Every refusal carries the same message.
      EXPECT_STREQ(e.what(), "更新包路径不安全");
    }
  }
}

TEST(WriteJson, ReplacesAtomicallyAndKeepsTargetOnFailure) {
  TempDir dir;
  auto plan = dir / "plan.json";
  // The stamp is above 2^53, so the reread value shows that integers are written and read without
  // passing through a double.
  write_json(plan, Json::object({{"名", "栗栗助手"}, {"stamp", 133790000000000001ULL}}));
  EXPECT_EQ(read_file(plan), "{\"名\": \"栗栗助手\", \"stamp\": 133790000000000001}");
  // After a successful replace the temporary file no longer exists.
  EXPECT_FALSE(std::filesystem::exists(dir / "plan.tmp"));
  EXPECT_EQ(member_uint(parse_json(read_file(plan)), "stamp"), 133790000000000001ULL);

  kivo::testing::ArmedFaults faults;
  // The first replace fails with a full disk, so the target keeps its old content and the new text
  // stays in plan.tmp.
  faults.arm(pf::FsOp::kReplace, 1, fault::kDiskFull);
  EXPECT_THROW(write_json(plan, Json::object({{"x", 1}})), OsError);
  EXPECT_EQ(read_file(plan), "{\"名\": \"栗栗助手\", \"stamp\": 133790000000000001}");
  EXPECT_EQ(read_file(dir / "plan.tmp"), "{\"x\": 1}");
}

// A reader holding the record open makes Windows refuse the replace (error 5 even with delete
// sharing); the write waits the reader out instead of failing the transaction.
TEST(WriteJson, WaitsOutAReaderThatHoldsTheRecordOpen) {
  TempDir dir;
  auto status = dir / "status.json";
  write_json(status, Json::object({{"state", "ready"}}));
  {
    kivo::testing::ArmedFaults faults;
    // A single access-denied refusal of the replace is retried, and the write still lands.
    faults.arm(pf::FsOp::kReplace, 1, fault::kAccessDenied);
    write_json(status, Json::object({{"state", "probe"}}));
    EXPECT_EQ(read_file(status), "{\"state\": \"probe\"}");
  }
  // A real shared reader holds the record for about 300 ms while another thread waits to release
  // it; write_json must wait instead of throwing.
  auto reader = std::make_unique<pf::File>(pf::File::open_shared_read(status));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  EXPECT_NO_THROW(write_json(status, Json::object({{"state", "preserve"}})));
  release.join();
  EXPECT_EQ(read_file(status), "{\"state\": \"preserve\"}");
}

// A link planted at the fixed temporary name is removed as itself; its target keeps its content.
TEST(WriteJson, PlantedTemporaryLinkIsNotFollowed) {
  TempDir dir;
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  write_file(dir / "victim.txt", "keep me");
  // The link at status.tmp points at the victim file; the write must remove the link itself,
  // leaving the victim unchanged and status.json a regular file.
  std::filesystem::create_symlink(dir / "victim.txt", dir / "status.tmp");
  write_json(dir / "status.json", Json::object({{"state", "probe"}}));
  EXPECT_EQ(read_file(dir / "victim.txt"), "keep me");
  EXPECT_EQ(read_file(dir / "status.json"), "{\"state\": \"probe\"}");
  EXPECT_TRUE(pf::status_nofollow(dir / "status.json").is_regular);
  // A leftover regular temporary file is replaced the same way.
  write_file(dir / "status.tmp", "left over");
  write_json(dir / "status.json", Json::object({{"state", "preserve"}}));
  EXPECT_EQ(read_file(dir / "status.json"), "{\"state\": \"preserve\"}");
}

TEST(WriteJson, TemporaryNameReplacesLastExtension) {
  // Only the last extension is swapped, so ".kivo-installation.json" becomes
  // ".kivo-installation.tmp", and a name without one gets ".tmp" added.
  EXPECT_EQ(json_temp_path("d/status.json").filename(), "status.tmp");
  EXPECT_EQ(json_temp_path("d/.kivo-installation.json").filename(), ".kivo-installation.tmp");
  EXPECT_EQ(json_temp_path("d/plain").filename(), "plain.tmp");
}

TEST(PlainPath, NormalisesAndAcceptsMissingPathsUnderPlainDirectories) {
  TempDir dir;
  auto missing = dir.path() / "a" / ".." / "b" / "c";
  // ".." is resolved on the path text, since neither a nor b exists.
  EXPECT_EQ(plain_path(missing), dir.path() / "b" / "c");
  EXPECT_TRUE(same_path(plain_path(dir.path() / "x" / "."), dir.path() / "x"));
}

TEST(PlainPath, RefusesLinksOnThePathOrAnAncestor) {
  TempDir dir;
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  // Refused alike: a directory link itself, a path below a link that does not exist yet, and a
  // link to a missing target.
  for (auto path : {dir / "link", dir.path() / "link" / "not-yet" / "x", dir / "dangling"}) {
    try {
      plain_path(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "更新目录不能是链接或重定向目录");
    }
  }
}

TEST(PlainPath, ReparseAttributeDecidesEvenWithoutALinkTag) {
  pf::FileStatus junction;
  junction.exists = true;
  junction.attributes = 0x10 | 0x400;  // a directory carrying FILE_ATTRIBUTE_REPARSE_POINT
  // The attribute bit alone decides, even though is_directory and the link flag are unset; a plain
  // directory or a default status is not a redirect.
  EXPECT_TRUE(detail::is_redirect(junction));
  pf::FileStatus directory;
  directory.exists = true;
  directory.is_directory = true;
  directory.attributes = 0x10;
  EXPECT_FALSE(detail::is_redirect(directory));
  EXPECT_FALSE(detail::is_redirect(pf::FileStatus{}));
}

TEST(ProcessStamp, IdentifiesTheLiveProcessOnly) {
  auto own = process_stamp(pf::current_pid());
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(*own, 9007199254740992ULL);  // present-day stamps exceed 2^53
  // A second reading for the same live process gives the same stamp.
  EXPECT_EQ(process_stamp(pf::current_pid()), own);
  // This pid is not expected to belong to a running process, so it yields no stamp.
  EXPECT_FALSE(process_stamp(0x7ffffff0u).has_value());
}

// The clock starts at 100, and each sleep is recorded and advances it by exactly the requested
// seconds.
struct FakeTime {
  double now = 100.0;
  std::vector<double> sleeps;
  RenameOptions options() {
    RenameOptions o;
    o.clock = [this] { return now; };
    o.sleep = [this](double s) {
      sleeps.push_back(s);
      now += s;
    };
    return o;
  }
};

TEST(RenameReleased, RetriesSharingAndLockViolationsWithinTheDeadline) {
  TempDir dir;
  write_file(dir / "a", "x");
  kivo::testing::ArmedFaults faults;
  FakeTime time;
  // The first two renames fail with a sharing and then a lock violation, and the third succeeds,
  // so two 0.3-second waits are recorded.
  faults.arm(pf::FsOp::kRename, 1, fault::kSharingViolation).arm(pf::FsOp::kRename, 2, fault::kLockViolation);
  rename_released(dir / "a", dir / "b", time.options());
  EXPECT_EQ(time.sleeps, (std::vector<double>{0.3, 0.3}));
  EXPECT_TRUE(std::filesystem::exists(dir / "b"));
}

TEST(RenameReleased, GivesUpAtTheDeadlineAndNeverRetriesOtherErrors) {
  TempDir dir;
  write_file(dir / "a", "x");
  kivo::testing::ArmedFaults faults;
  {
    FakeTime time;
    // Every attempt fails, so the error comes after the clock passes 12 seconds past its start of
    // 100, overshooting by at most one 0.3-second wait: 112 to 112.3.
    for (int n = 1; n <= 100; ++n) faults.arm(pf::FsOp::kRename, n, fault::kSharingViolation);
    try {
      rename_released(dir / "a", dir / "b", time.options());
      FAIL();
    } catch (const OsError& e) {
      EXPECT_EQ(e.winerror(), kErrorSharingViolation);
    }
    EXPECT_GE(time.now, 112.0);
    EXPECT_LE(time.now, 112.3 + 1e-9);
    // Clears the armed faults so that unused numbered faults do not hit the next block.
    faults.disarm();
  }
  {
    FakeTime time;
    // Access denied is not retried, so no wait is recorded.
    faults.arm(pf::FsOp::kRename, 1, fault::kAccessDenied);
    EXPECT_THROW(rename_released(dir / "a", dir / "b", time.options()), OsError);
    EXPECT_TRUE(time.sleeps.empty());
    faults.disarm();
  }
  // An existing destination is refused at once without waiting, and its content is kept.
  write_file(dir / "b", "y");
  FakeTime time;
  EXPECT_THROW(rename_released(dir / "a", dir / "b", time.options()), OsError);
  EXPECT_TRUE(time.sleeps.empty());
  EXPECT_EQ(read_file(dir / "b"), "y");
}

TEST(PathEquality, ComparesComponentsWithThePlatformsCaseRule) {
  TempDir dir;
  auto base = dir.path();
  EXPECT_TRUE(path_within(base / "a" / "b", base / "a"));
  EXPECT_TRUE(path_within(base / "a", base / "a"));
  // Comparison is by component, so "ab" is not within "a" even though its text starts with "a".
  EXPECT_FALSE(path_within(base / "ab", base / "a"));
#ifdef _WIN32
  // Windows compares names without case.
  EXPECT_TRUE(same_path(base / "Apps" / "Demo", base / "apps" / "DEMO"));
#else
  EXPECT_FALSE(same_path(base / "Apps" / "Demo", base / "apps" / "DEMO"));
#endif
}

TEST(Sha256, StreamsFileContent) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  // A 3 MiB file spans many reads and checks that the digest is built from a stream.
  write_file(dir / "big", std::string(3 << 20, 'q'));
  EXPECT_EQ(sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(dir / "big").size(), 64u);
  EXPECT_THROW(sha256(dir / "missing"), OsError);
}

// Sizes around the 64-byte block, the 56-byte padding edge and the 64 KiB read, many small files
// so that lanes are refilled, a file that cannot be opened among them, and files long enough to
// be finished on one stream when the others have run out.
TEST(Sha256, EveryFileHashedSideBySideMatchesItsStreamedDigest) {
  TempDir dir;
  std::vector<std::size_t> sizes = {0,
                                    1,
                                    55,
                                    56,
                                    63,
                                    64,
                                    65,
                                    119,
                                    120,
                                    127,
                                    128,
                                    4095,
                                    65535,
                                    65536,
                                    65537,
                                    65536 * 3 + 57,
                                    12345,
                                    999,
                                    2,
                                    (1u << 20) + 13,
                                    (2u << 20) + 64,
                                    (3u << 20) + 5};
  // A fixed seed keeps the extra sizes and the file contents the same from run to run.
  std::mt19937 random(7);
  for (int i = 0; i < 60; ++i) sizes.push_back(random() % 200000);
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes(sizes[i], '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    paths.push_back(dir / ("f" + std::to_string(i)));
    write_file(paths.back(), bytes);
  }
  // The missing path at index 17 must fail only in its own slot; the results keep the order of the
  // inputs.
  paths.insert(paths.begin() + 17, dir / "missing");
  std::vector<FileDigest> found = sha256_each(paths);
  ASSERT_EQ(found.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i == 17) {
      // The error is held as an exception pointer and rethrown here to check its type.
      EXPECT_THROW(std::rethrow_exception(found[i].error), OsError);
      continue;
    }
    ASSERT_FALSE(found[i].error) << i;
    EXPECT_EQ(found[i].hex(), sha256(paths[i])) << "file " << i << ", " << fs::file_size(paths[i]) << " bytes";
  }
}

TEST(Sha256, OneStreamBlockCodeMatchesTheSystemHash) {
  std::mt19937 random(11);
  for (std::size_t size : {0u, 55u, 56u, 64u, 200u, 4096u + 17u}) {
    std::string message(size, '\0');
    for (char& c : message) c = static_cast<char>(random());
    // SHA-256 padding: a 0x80 byte, zeros until the length is 56 mod 64, then the bit length as
    // eight big-endian bytes. A 55-byte message pads to 64 bytes (one block); a 56-byte one pads
    // to 128 (two blocks).
    std::string padded = message + '\x80';
    while (padded.size() % 64 != 56) padded += '\0';
    for (int k = 7; k >= 0; --k) padded += static_cast<char>((std::uint64_t{size} * 8) >> (8 * k));
    const auto* data = reinterpret_cast<const std::uint8_t*>(padded.data());
    const std::size_t blocks = padded.size() / 64;
    std::uint32_t fast[8], portable[8];
    std::copy(std::begin(detail::SHA256_INITIAL), std::end(detail::SHA256_INITIAL), fast);
    std::copy(std::begin(detail::SHA256_INITIAL), std::end(detail::SHA256_INITIAL), portable);
    // The state carries over between calls, as it does when a file moves off the lanes.
    detail::sha256_blocks(fast, data, blocks / 2);
    detail::sha256_blocks(fast, data + 64 * (blocks / 2), blocks - blocks / 2);
    detail::sha256_blocks_portable(portable, data, blocks);
    std::uint8_t bytes[32];
    // The state words are written out big-endian, so byte i takes its bits from word i/4.
    for (int i = 0; i < 32; ++i) bytes[i] = static_cast<std::uint8_t>(fast[i / 4] >> (24 - 8 * (i % 4)));
    const std::string hex = to_hex(bytes, sizeof bytes);
    EXPECT_EQ(hex, pf::sha256_hex(message)) << size;
    // The two block functions must also agree word for word, not only on the final hex digest.
    EXPECT_TRUE(std::equal(std::begin(fast), std::end(fast), std::begin(portable))) << size;
  }
}

}  // namespace
}  // namespace kivo::update_install
