#include "core/foundation/paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "common/errors.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "tests/support/faults.h"
#include "tests/support/test_support.h"

namespace kivo::update_install {
namespace {

using kivo::testing::TempDir;
using kivo::testing::read_file;
using kivo::testing::write_file;
namespace fault = kivo::testing::fault;
namespace pf = kivo::platform;

TEST(AppExe, MatchesWholeNamesCaseSensitively) {
  struct Case {
    const char* name;
    bool match;
  } cases[] = {
      {"栗栗助手.exe", true},        {"栗栗助手2.02.4.exe", true},   {"栗栗助手999.999.999.exe", true},
      {"栗栗助手.EXE", false},       {"栗栗助手2.02.exe", false},     {"栗栗助手1234.0.0.exe", false},
      {"x栗栗助手.exe", false},      {"栗栗助手.exe.bak", false},     {"栗栗助手2.0.1a.exe", false},
      {"栗栗助手..exe", false},      {"栗栗助手２.0.1.exe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_app_exe(c.name), c.match) << c.name;
    EXPECT_EQ(std::regex_match(std::string(c.name), APP_EXE), c.match) << c.name;
  }
}

TEST(ProgramEntry, TellsProgramFromUserData) {
  for (const char* yes : {"_internal", "先看这里.txt", "第三方许可", "栗栗助手.exe", "栗栗助手2.02.4.exe",
                          ".kivo-installation.json", "卸载栗栗助手.exe"})
    EXPECT_TRUE(program_entry(yes)) << yes;
  for (const char* no : {"data", "栗栗助手.EXE", "config.json", "_Internal", "kivo-updater.exe"})
    EXPECT_FALSE(program_entry(no)) << no;
}

TEST(RelativeName, AcceptsSafeNamesAndRefusesTheRest) {
  EXPECT_EQ(relative_name("栗栗助手2.0.1-联网版/_internal/"),
            (std::vector<std::string>{"栗栗助手2.0.1-联网版", "_internal"}));
  for (const char* ok : {"console.txt", "lpt10", "com0", "a/b/c", "conx", "a/.hidden", "nul x.txt", "COM⁴", "com1¹"})
    EXPECT_NO_THROW(relative_name(ok)) << ok;
  for (const char* bad : {"", "/a", "a\\b", "a//b", "a/../b", "a/b.", "a /b", "CON", "con.txt", "Nul.tar.gz",
                          "a:b", "a/b?", "..", ".", "a/\x01", "COM1", "lpt9.x", "a*", "a|b", "a<b", "a>b",
                          "a\"b", "C:/x",
                          // devices that Windows opens despite the space or the superscript digit
                          "nul .txt", "con .txt", "aux  .dll", "a/PRN .x.y", "COM¹", "lpt².txt", "Com³"}) {
    try {
      relative_name(bad);
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const ValidationError& e) {
      EXPECT_STREQ(e.what(), "更新包路径不安全");
    }
  }
}

TEST(WriteJson, ReplacesAtomicallyAndKeepsTargetOnFailure) {
  TempDir dir;
  auto plan = dir / "plan.json";
  write_json(plan, Json::object({{"名", "栗栗助手"}, {"stamp", 133790000000000001ULL}}));
  EXPECT_EQ(read_file(plan), "{\"名\": \"栗栗助手\", \"stamp\": 133790000000000001}");
  EXPECT_FALSE(std::filesystem::exists(dir / "plan.tmp"));
  EXPECT_EQ(member_uint(parse_json(read_file(plan)), "stamp"), 133790000000000001ULL);

  kivo::testing::ArmedFaults faults;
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
    faults.arm(pf::FsOp::kReplace, 1, fault::kAccessDenied);
    write_json(status, Json::object({{"state", "probe"}}));
    EXPECT_EQ(read_file(status), "{\"state\": \"probe\"}");
  }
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
  EXPECT_EQ(json_temp_path("d/status.json").filename(), "status.tmp");
  EXPECT_EQ(json_temp_path("d/.kivo-installation.json").filename(), ".kivo-installation.tmp");
  EXPECT_EQ(json_temp_path("d/plain").filename(), "plain.tmp");
}

TEST(PlainPath, NormalisesAndAcceptsMissingPathsUnderPlainDirectories) {
  TempDir dir;
  auto missing = dir.path() / "a" / ".." / "b" / "c";
  EXPECT_EQ(plain_path(missing), dir.path() / "b" / "c");
  EXPECT_TRUE(same_path(plain_path(dir.path() / "x" / "."), dir.path() / "x"));
}

TEST(PlainPath, RefusesLinksOnThePathOrAnAncestor) {
  TempDir dir;
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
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
  EXPECT_EQ(process_stamp(pf::current_pid()), own);
  EXPECT_FALSE(process_stamp(0x7ffffff0u).has_value());
}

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
    for (int n = 1; n <= 100; ++n) faults.arm(pf::FsOp::kRename, n, fault::kSharingViolation);
    try {
      rename_released(dir / "a", dir / "b", time.options());
      FAIL();
    } catch (const OsError& e) {
      EXPECT_EQ(e.winerror(), kErrorSharingViolation);
    }
    EXPECT_GE(time.now, 112.0);
    EXPECT_LE(time.now, 112.3 + 1e-9);
    faults.disarm();
  }
  {
    FakeTime time;
    faults.arm(pf::FsOp::kRename, 1, fault::kAccessDenied);
    EXPECT_THROW(rename_released(dir / "a", dir / "b", time.options()), OsError);
    EXPECT_TRUE(time.sleeps.empty());
    faults.disarm();
  }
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
  EXPECT_FALSE(path_within(base / "ab", base / "a"));
#ifdef _WIN32
  EXPECT_TRUE(same_path(base / "Apps" / "Demo", base / "apps" / "DEMO"));
#else
  EXPECT_FALSE(same_path(base / "Apps" / "Demo", base / "apps" / "DEMO"));
#endif
}

TEST(Sha256, StreamsFileContent) {
  TempDir dir;
  write_file(dir / "abc", "abc");
  write_file(dir / "big", std::string(3 << 20, 'q'));
  EXPECT_EQ(sha256(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(dir / "big").size(), 64u);
  EXPECT_THROW(sha256(dir / "missing"), OsError);
}

}  // namespace
}  // namespace kivo::update_install
