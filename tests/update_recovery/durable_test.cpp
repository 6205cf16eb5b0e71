/*
 * Tests tree_hash, which fingerprints a file or directory tree from names, kinds and contents,
 * returns nullopt for a missing path and refuses links anywhere below the root. They also cover
 * durable_write, which writes canonical JSON bytes through a temporary file that replaces the
 * target. The write retries while a reader holds the target open and, on failure, keeps the old
 * target and leaves the temporary file behind. ArmedFaults injects single failures into chosen
 * file-system operations.
 */
#include "core/update_recovery/durable.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/fs.h"
#include "tests/support/faults.h"
#include "tests/support/test_support.h"

namespace kivo::update_recovery {
namespace {

using kivo::testing::TempDir;
using kivo::testing::read_file;
using kivo::testing::write_file;
namespace pf = kivo::platform;

// Holds an empty directory whose name contains a space, a root file and a file one level down with
// the same contents.
void make_example_tree(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "a b");
  write_file(root / "a.txt", "abc");
  write_file(root / "b" / "c.txt", "abc");
}

TEST(TreeHash, PublishedFingerprints) {
  TempDir dir;
  std::filesystem::create_directories(dir / "empty");
  write_file(dir / "abc", "abc");
  make_example_tree(dir / "tree");
  // These fixed values pin the fingerprint format, so any change to the encoding fails here.
  EXPECT_EQ(tree_hash(dir / "empty"), "4b66bf93b3932a9539880b2421e35019af9daf84363a0246280ffcac173b2678");
  EXPECT_EQ(tree_hash(dir / "abc"), "bf70a02ab595f4ff75365ff15a59f7b907c11d7991f0952b3e12c90693701a7b");
  EXPECT_EQ(tree_hash(dir / "tree"), "703c591a7ddea8127cceb0148ba4b2374421ea910730c32b42305f0e9c7b1ee9");
  EXPECT_EQ(tree_hash(dir / "missing"), std::nullopt);
}

TEST(TreeHash, DependsOnNamesKindsAndContentOnly) {
  TempDir dir;
  make_example_tree(dir / "tree");
  const auto original = tree_hash(dir / "tree");

  // Renaming changes the hash, and renaming back restores it exactly.
  std::filesystem::rename(dir / "tree" / "a b", dir / "tree" / "a_b");
  EXPECT_NE(tree_hash(dir / "tree"), original);
  std::filesystem::rename(dir / "tree" / "a_b", dir / "tree" / "a b");
  EXPECT_EQ(tree_hash(dir / "tree"), original);

  // Modification times are left out of the hash.
  std::filesystem::last_write_time(dir / "tree" / "a.txt", std::filesystem::file_time_type::clock::now() -
                                                               std::chrono::hours(48));
  EXPECT_EQ(tree_hash(dir / "tree"), original);

  std::filesystem::create_directory(dir / "tree" / "b" / "new");
  EXPECT_NE(tree_hash(dir / "tree"), original);

  write_file(dir / "empty-file", "");
  std::filesystem::create_directory(dir / "empty-dir");
  // An empty file and an empty directory hash differently, so the kind of each entry counts.
  EXPECT_NE(tree_hash(dir / "empty-file"), tree_hash(dir / "empty-dir"));
}

TEST(TreeHash, RefusesLinksAnywhereBelowTheRoot) {
  TempDir dir;
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  make_example_tree(dir / "tree");
  // A dangling link two levels below the root is enough to refuse the whole tree.
  std::filesystem::create_symlink(dir / "nowhere", dir / "tree" / "b" / "dangling");
  try {
    tree_hash(dir / "tree");
    FAIL();
  } catch (const ValidationError& e) {
    EXPECT_STREQ(e.what(), "更新目录不能是链接或重定向目录");
  }
}

TEST(DurableWrite, WritesCanonicalBytes) {
  TempDir dir;
  Json value = Json::object({{"z", 1700000000.0}, {"a", "栗"}});
  durable_write(dir / "recovery.json", value);
  // Keys are sorted, and an integral double keeps its ".0".
  EXPECT_EQ(read_file(dir / "recovery.json"), "{\"a\":\"栗\",\"z\":1700000000.0}");
  // A successful write leaves no temporary file next to the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Re-reading and re-encoding an integral time must give the same bytes.
  EXPECT_EQ(detail::canonical(parse_json(read_file(dir / "recovery.json"))), read_file(dir / "recovery.json"));
}

// The journal is read by other processes while an update runs (discovery, a progress window, a
// scanner); a reader that holds it open makes Windows refuse the replace (error 5 even with
// delete sharing), and the write waits it out instead of failing the update.
TEST(DurableWrite, WaitsOutAReaderThatHoldsTheRecordOpen) {
  TempDir dir;
  durable_write(dir / "recovery.json", Json::object({{"v", 1}}));
  {
    kivo::testing::ArmedFaults faults;
    // The first replace fails with access denied once, and the write retries instead of throwing.
    faults.arm(pf::FsOp::kReplace, 1, kivo::testing::fault::kAccessDenied);
    durable_write(dir / "recovery.json", Json::object({{"v", 2}}));
    EXPECT_EQ(read_file(dir / "recovery.json"), "{\"v\":2}");
  }
  // The reader keeps the file open for about 300 ms, and the write has to outlast it.
  auto reader = std::make_unique<pf::File>(pf::File::open_shared_read(dir / "recovery.json"));
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    reader.reset();
  });
  EXPECT_NO_THROW(durable_write(dir / "recovery.json", Json::object({{"v", 3}})));
  release.join();
  EXPECT_EQ(read_file(dir / "recovery.json"), "{\"v\":3}");
}

TEST(DurableWrite, FailureLeavesTargetIntactAndTemporaryFileBehind) {
  TempDir dir;
  durable_write(dir / "recovery.json", Json::object({{"v", 1}}));
  // Each operation fails once with disk full; each time the target still holds v 1.
  for (pf::FsOp op : {pf::FsOp::kWrite, pf::FsOp::kSync, pf::FsOp::kReplace}) {
    kivo::testing::ArmedFaults faults;
    faults.arm(op, 1, kivo::testing::fault::kDiskFull);
    EXPECT_THROW(durable_write(dir / "recovery.json", Json::object({{"v", 2}})), OsError);
    faults.disarm();
    EXPECT_EQ(read_file(dir / "recovery.json"), "{\"v\":1}");
  }
  int temporaries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name != "recovery.json") {
      EXPECT_EQ(name.rfind("recovery.json.", 0), 0u) << name;
      // A temporary name is the target name, a dot and 36 more characters.
      EXPECT_EQ(name.size(), std::string("recovery.json.").size() + 32 + 4) << name;
      ++temporaries;
    }
  }
  // Three failed writes leave three temporaries.
  EXPECT_EQ(temporaries, 3);
  // A value that cannot be encoded is refused with ValidationError before any file operation.
  EXPECT_THROW(durable_write(dir / "bad.json", Json(std::string("\xED\xA0\x80"))), ValidationError);
}

TEST(FinalStates, AreExactlyTheThree) {
  for (const char* state : {"failed", "restored", "installed"}) EXPECT_TRUE(is_final(state));
  // Matching is exact and case-sensitive, and an empty state is not final.
  for (const char* state : {"starting", "recovery_required", "Installed", ""}) EXPECT_FALSE(is_final(state));
}

}  // namespace
}  // namespace kivo::update_recovery
