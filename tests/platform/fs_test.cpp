// The file layer's own guarantees: the extended-length path form, bounded record reads through one
// open that does not follow links, copies that do not follow links, and the process stamp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "platform/fs.h"
#include "platform/long_path.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#endif

namespace kivo::platform {
namespace {

using kivo::testing::TempDir;
using kivo::testing::read_file;
using kivo::testing::write_file;

TEST(LongPath, ExtendedFormTable) {
  struct Case {
    std::wstring path, current, expected;
  };
  const std::vector<Case> cases = {
      {L"C:\\a\\b", L"", L"\\\\?\\C:\\a\\b"},
      {L"C:/a//b/", L"", L"\\\\?\\C:\\a\\b"},
      {L"C:\\a\\.\\b\\..\\c", L"", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\a", L"", L"\\\\?\\C:\\a"},
      {L"C:\\", L"", L"\\\\?\\C:\\"},
      // Exact names: the trailing dot or space is part of the name, not trimmed.
      {L"C:\\dir\\name.", L"", L"\\\\?\\C:\\dir\\name."},
      {L"C:\\dir\\name ", L"", L"\\\\?\\C:\\dir\\name "},
      {L"C:\\dir\\...", L"", L"\\\\?\\C:\\dir\\..."},
      {L"\\\\server\\share\\dir\\f", L"", L"\\\\?\\UNC\\server\\share\\dir\\f"},
      {L"//server/share", L"", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\server\\share\\..\\..\\f", L"", L"\\\\?\\UNC\\server\\share\\f"},
      {L"\\\\?\\C:\\x\\..\\y", L"", L"\\\\?\\C:\\x\\..\\y"},
      {L"\\??\\C:\\x", L"", L"\\??\\C:\\x"},
      {L"\\\\.\\pipe\\p", L"", L"\\\\.\\pipe\\p"},
      {L"rel\\f", L"C:\\cwd", L"\\\\?\\C:\\cwd\\rel\\f"},
      {L"..\\f", L"C:\\cwd\\sub", L"\\\\?\\C:\\cwd\\f"},
      {L".", L"C:\\cwd", L"\\\\?\\C:\\cwd"},
      {L"\\top", L"D:\\cwd", L"\\\\?\\D:\\top"},
      {L"\\top", L"\\\\s\\sh\\cwd", L"\\\\?\\UNC\\s\\sh\\top"},
      {L"rel", L"\\\\s\\sh\\cwd", L"\\\\?\\UNC\\s\\sh\\cwd\\rel"},
      {L"D:rel", L"D:\\cwd", L"\\\\?\\D:\\cwd\\rel"},
      {L"E:rel", L"D:\\cwd", L"\\\\?\\E:\\rel"},
      {L"", L"C:\\cwd", L""},
      {L"rel", L"", L"rel"},
  };
  for (const Case& c : cases) {
    const std::string shown(c.path.begin(), c.path.end());
    EXPECT_EQ(extended_length_path(c.path, c.current), c.expected) << shown;
  }
  EXPECT_EQ(ordinary_path(L"\\\\?\\C:\\a"), L"C:\\a");
  EXPECT_EQ(ordinary_path(L"\\\\?\\UNC\\s\\sh\\x"), L"\\\\s\\sh\\x");
  EXPECT_EQ(ordinary_path(L"C:\\a"), L"C:\\a");
}

// The case that left users without a program: a file created at run time deep under _internal,
// moved under the work directory's `previous`, whose path there reaches 260 characters. Every
// Win32 call gets that path in the extended form, unchanged but for the prefix.
TEST(LongPath, FileUnderPreviousAtTwoHundredSixtyCharacters) {
  const std::wstring work = L"C:\\Users\\someone\\AppData\\Local\\Programs\\.kivo-update-0123456789abcdef";
  std::wstring path = work + L"\\previous\\_internal\\plugins\\cache";
  while (path.size() < 250) path += L"\\deep";
  path += L"\\";
  path += std::wstring(260 - path.size(), L'x');
  ASSERT_EQ(path.size(), 260u);
  EXPECT_EQ(extended_length_path(path, L""), L"\\\\?\\" + path);
  EXPECT_EQ(extended_length_path(path + L"\\more.dat", L""), L"\\\\?\\" + path + L"\\more.dat");
}

#ifdef _WIN32
// On the real file system: "name." and "name" are two entries, each addressed as itself, and a
// path far beyond 260 characters is created, read and removed.
TEST(LongPath, ExactNamesAndDeepPathsOnDisk) {
  TempDir dir;
  const fs::path dotted = dir.path() / L"name.";
  const fs::path plain = dir.path() / L"name";
  File::open(dotted, File::Mode::kCreateExclusive).write_all("dot", 3);
  File::open(plain, File::Mode::kCreateExclusive).write_all("plain", 5);
  std::vector<std::string> names = list_directory(dir.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"name", "name."}));
  EXPECT_EQ(read_bounded(dotted, 100), "dot");
  EXPECT_EQ(platform::absolute_path(dotted), dotted);
  remove_file(dotted);
  EXPECT_FALSE(status_nofollow(dotted).exists);
  EXPECT_EQ(read_bounded(plain, 100), "plain");

  fs::path deep = dir.path();
  while (deep.wstring().size() < 300) {
    deep /= L"segment-of-a-deep-tree";
    platform::create_directory(deep);
  }
  const fs::path file = deep / L"file.dat";
  File::open(file, File::Mode::kCreateExclusive).write_all("deep", 4);
  EXPECT_EQ(read_bounded(file, 100), "deep");
  platform::copy_file_keep_times(file, deep / L"copy.dat");
  EXPECT_TRUE(status_nofollow(deep / L"copy.dat").is_regular);
  remove_file(file);
  remove_file(deep / L"copy.dat");
  // The test directory's own removal cannot reach below the ordinary path limit, so the deep
  // tree is taken down here, deepest level first.
  for (fs::path level = deep; level != dir.path(); level = level.parent_path()) platform::remove_empty_directory(level);
}
#endif

TEST(ReadBounded, SizeTestedOnTheOpenFile) {
  TempDir dir;
  const fs::path record = dir / "record.json";
  write_file(record, "0123456789");
  EXPECT_EQ(read_bounded(record, 10), "0123456789");
  EXPECT_EQ(read_bounded(record, 9), std::nullopt);
  write_file(dir / "empty.json", "");
  EXPECT_EQ(read_bounded(dir / "empty.json", 0), "");
  EXPECT_THROW(read_bounded(dir / "missing.json", 10), OsError);
  platform::create_directory(dir / "folder.json");
  EXPECT_THROW(read_bounded(dir / "folder.json", 10), OsError);
}

// The kinds a listing reports are those status_nofollow() finds entry by entry; a link, to a file
// or to a directory, is a redirect and never its target's kind.
TEST(ListDirectoryEntries, KindsAgreeWithEachEntrysStatus) {
  TempDir dir;
  write_file(dir / "file.txt", "x");
  platform::create_directory(dir / "folder");
  const bool links = kivo::testing::can_create_symlinks(dir.path());
  if (links) {
    fs::create_symlink(dir / "file.txt", dir / "file-link");
    fs::create_directory_symlink(dir / "folder", dir / "folder-link");
  }
  std::map<std::string, EntryKind> kinds;
  for (const DirectoryEntry& entry : list_directory_entries(dir.path())) kinds[entry.name] = entry.kind;
  std::map<std::string, EntryKind> expected = {{"file.txt", EntryKind::kRegular}, {"folder", EntryKind::kDirectory}};
  if (links) expected.insert({{"file-link", EntryKind::kRedirect}, {"folder-link", EntryKind::kRedirect}});
  for (auto& [name, kind] : kinds)
    if (kind == EntryKind::kUnknown) kind = expected[name];  // a file system that does not say
  EXPECT_EQ(kinds, expected);
}

// A directory on which another file system is mounted is a redirect to a listing and a mount
// point to status_nofollow(), whether it is another device (a tmpfs) or a bind mount of the same
// one; its neighbour and the files inside the mounted file system are ordinary.
TEST(ListDirectoryEntries, MountedDirectoriesAreRedirects) {
  TempDir dir;
  fs::create_directories(dir / "disk");
  fs::create_directories(dir / "bound");
  fs::create_directories(dir / "plain" / "inner");
  kivo::testing::ScopedMount disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  kivo::testing::ScopedMount bound(dir / "bound", dir / "plain");
  ASSERT_TRUE(bound.mounted()) << bound.why_not();
  fs::create_directories(dir / "disk" / "inner");
  std::map<std::string, EntryKind> kinds;
  for (const DirectoryEntry& entry : list_directory_entries(dir.path())) kinds[entry.name] = entry.kind;
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{
                       {"bound", EntryKind::kRedirect}, {"disk", EntryKind::kRedirect}, {"plain", EntryKind::kDirectory}}));
  for (const char* name : {"disk", "bound"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(status_nofollow(dir / name).is_mount_point);
    EXPECT_FALSE(status_nofollow(dir / name / "inner").is_mount_point);
    EXPECT_EQ(list_directory_entries(dir / name).at(0).kind, EntryKind::kDirectory);
  }
  EXPECT_FALSE(status_nofollow(dir / "plain").is_mount_point);
}

// A link where a record belongs is refused by the open itself, and so is its target's content.
TEST(ReadBounded, RefusesLinksAndSpecialFiles) {
  TempDir dir;
  if (!kivo::testing::can_create_symlinks(dir.path())) GTEST_SKIP() << "symbolic links unavailable here";
  write_file(dir / "elsewhere.json", "{\"secret\":1}");
  fs::create_symlink(dir / "elsewhere.json", dir / "started.json");
  EXPECT_THROW(read_bounded(dir / "started.json", 1000), OsError);
  EXPECT_THROW(copy_file_keep_times(dir / "started.json", dir / "copy.json"), OsError);
  EXPECT_FALSE(status_nofollow(dir / "copy.json").exists);
#ifndef _WIN32
  // A FIFO would block a plain open until some writer came; it is refused at once.
  ASSERT_EQ(::mkfifo((dir / "status.json").c_str(), 0600), 0);
  EXPECT_THROW(read_bounded(dir / "status.json", 1000), OsError);
#endif
}

#ifndef _WIN32
// Reading our own file for its digest leaves its inode alone: where the system updates access
// times on the first read after a write, every verification would otherwise dirty every file of
// the stage, and the stage's flush before the first move would have to commit them all again.
TEST(FileOpen, ReadingLeavesTheAccessTimeAlone) {
  TempDir dir;
  write_file(dir / "file.bin", std::string(4096, 'x'));
  // An access time older than the last write: the case in which reading would update it.
  struct timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file.bin").c_str(), times, 0), 0);
  File file = File::open(dir / "file.bin", File::Mode::kRead);
  char buffer[4096];
  EXPECT_EQ(file.read(buffer, sizeof buffer), sizeof buffer);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1'000'000'000);
}

TEST(ProcessStamp, BootIdAndStartTicksOnly) {
  const std::string line = "42 (odd) name) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 987654 12345 67";
  const auto stamp = detail::linux_stamp(line, "0f5a3c1e-1111-2222-3333-444455556666");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp & (kStampTickSpan - 1), 987654u);
  EXPECT_GT(*stamp, 1ULL << 53);
  EXPECT_EQ(detail::linux_stamp(line, "0f5a3c1e-1111-2222-3333-444455556666"), stamp);
  EXPECT_NE(detail::linux_stamp(line, "9e2b7d00-1111-2222-3333-444455556666"), stamp);  // another boot
  std::string zombie = line;
  zombie.replace(zombie.find(") S ") + 2, 1, "Z");
  EXPECT_EQ(detail::linux_stamp(zombie, "x"), std::nullopt);
  EXPECT_EQ(detail::linux_stamp("garbage", "x"), std::nullopt);

  // The live stamp is exactly that of this process's own stat line: no wall-clock reading of
  // the boot time enters it, so a stepped clock cannot make two processes disagree.
  std::ifstream stat("/proc/self/stat"), boot("/proc/sys/kernel/random/boot_id");
  std::string self, boot_id;
  std::getline(stat, self);
  std::getline(boot, boot_id);
  EXPECT_EQ(process_stamp(current_pid()), detail::linux_stamp(self, boot_id));
}
#endif

}  // namespace
}  // namespace kivo::platform
