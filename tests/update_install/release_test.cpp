/*
 * Tests extract_release and verify_stage against ZIP archives that ZipWriter builds inside each
 * test. pack writes the items to a fixed archive path and returns the release descriptor (version,
 * size, SHA-256, filename) that extraction checks the archive against. extract unpacks into a
 * stage directory using the fixture's ExtractOptions, whose free_space hook tests replace. The
 * cases follow extraction's order. The archive's identity is checked first. A layout pass must
 * then refuse before anything is written, which stage_empty confirms. The writing pass follows,
 * and its reader errors and missing required files leave written files in place. Last,
 * verify_stage compares a stage with the returned manifest of file digests.
 */
#include "core/update_install/release.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/text.h"
#include "core/foundation/paths.h"
#include "core/update_install/zip_reader.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "tests/support/test_support.h"
#include "tools/kivo/zip_writer.h"

namespace kivo::update_install {
namespace {

using kivo::testing::TempDir;
using kivo::testing::u8path;
using kivo::testing::read_file;
using kivo::testing::validation_message;
using kivo::testing::write_file;
using tools::ZipWriteEntry;

const std::string kVersion = "2.02.4";

// Digests bytes held in memory, so the expected manifest value does not depend on what is on disk
// later.
std::string to_hex_sha256(const std::string& bytes) {
  platform::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  auto digest = hash.finish();
  return to_hex(digest.data(), digest.size());
}
// Every entry of a good release lies under this one root directory, whose name contains kVersion.
const std::string kRoot = "栗栗助手2.02.4-联网版/";

struct Item {
  ZipWriteEntry entry;
  std::string data;
};

// Content is the data, a colon and the path, so each file differs. For example, file("先看这里.txt")
// holds "data:先看这里.txt". Empty data stays empty.
Item file(const std::string& below_root, std::string data = "data", std::uint32_t mode = 0644) {
  ZipWriteEntry e;
  e.name = kRoot + below_root;
  e.external_attributes = tools::unix_file_attributes(mode);
  return {e, data.empty() ? std::string() : data + ":" + below_root};
}

// Takes the name as given, without the root, so tests can write names that escape or bypass it. It
// also accepts any attribute word, such as a non-regular file type in the high 16 bits.
Item raw(const std::string& name, std::uint32_t attributes = tools::unix_file_attributes(0644)) {
  ZipWriteEntry e;
  e.name = name;
  e.external_attributes = attributes;
  return {e, "raw"};
}

// Stored with method 0 and no content, and marked as a directory in the Unix attributes.
Item directory(const std::string& name) {
  ZipWriteEntry e;
  e.name = name;
  e.method = 0;
  e.external_attributes = tools::unix_directory_attributes();
  return {e, ""};
}

// The smallest good release, in the order a packer writes it.
std::vector<Item> good_release() {
  // Zero attributes carry no file type, yet a good release must still extract this entry as a
  // plain file.
  Item no_unix_bits = file("_internal/cloud-probe-profile.json");
  no_unix_bits.entry.external_attributes = 0;  // made on a system that records none
  return {directory(kRoot),
          file("栗栗助手2.02.4.exe", "program", 0755),
          directory(kRoot + "_internal/"),
          file("_internal/kivo-updater.exe", "updater", 0755),
          no_unix_bits,
          file("_internal/assets/release-public.hex"),
          directory(kRoot + "_internal/empty/"),
          file("先看这里.txt"),
          file("第三方许可/zlib.txt")};
}

class ReleaseTest : public ::testing::Test {
 protected:
  // Extraction needs the stage to exist already; stage_empty lists it.
  ReleaseTest() { std::filesystem::create_directories(stage()); }

  std::filesystem::path archive() const { return dir_ / "栗栗助手-release.zip"; }
  std::filesystem::path stage() const { return dir_ / ".kivo-update-0123456789abcdef0123456789abcdef/new"; }

  // Writes the archive and returns its descriptor.
  Json pack(const std::vector<Item>& items) {
    {
      // The writer is closed at the end of this block, before the archive's size and digest are
      // read.
      tools::ZipWriter writer(archive());
      for (const auto& item : items) writer.add(item.entry, item.data);
      writer.finish();
    }
    Json release;
    release["version"] = kVersion;
    // The size comes from the finished file, taken without following links.
    release["size"] = platform::status_nofollow(archive()).size;
    release["sha256"] = sha256(archive());
    release["filename"] = "KivoAssistant-2.02.4-pc-beta.zip";
    return release;
  }

  Json extract(const Json& release) { return extract_release(archive(), release, stage(), options_); }

  bool stage_empty() const { return platform::list_directory(stage()).empty(); }

  TempDir dir_;
  ExtractOptions options_;
};

TEST_F(ReleaseTest, Extract_GoodReleaseGivesManifestAndVerifies) {
  Json manifest = extract(pack(good_release()));
  std::vector<std::string> names;
  // The manifest holds files only, in archive order. The directories are absent from it, although
  // _internal/empty is still created.
  for (const auto& [name, digest] : manifest.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"栗栗助手2.02.4.exe", "_internal/kivo-updater.exe",
                                             "_internal/cloud-probe-profile.json",
                                             "_internal/assets/release-public.hex", "先看这里.txt",
                                             "第三方许可/zlib.txt"}));
  EXPECT_EQ(manifest["栗栗助手2.02.4.exe"], sha256(stage() / u8path("栗栗助手2.02.4.exe")));
  EXPECT_EQ(read_file(stage() / "_internal/kivo-updater.exe"), "updater:_internal/kivo-updater.exe");
  EXPECT_TRUE(platform::status_nofollow(stage() / "_internal/empty").is_directory);
  // Both forms of verify_stage are exercised: a stage with a manifest, and a plan holding them as
  // stage and files.
  verify_stage(stage(), manifest);

  Json plan;
  plan["stage"] = platform::path_text(stage());
  plan["files"] = manifest;
  verify_stage(plan);
#ifndef _WIN32
  // The 0755 entry stays executable for its owner, and the 0644 one does not.
  auto perms = std::filesystem::status(stage() / u8path("栗栗助手2.02.4.exe")).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
  auto plain = std::filesystem::status(stage() / u8path("先看这里.txt")).permissions();
  EXPECT_EQ(plain & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
#endif
}

TEST_F(ReleaseTest, Extract_RefusesWrongArchiveBeforeOpeningIt) {
  Json release = pack(good_release());
  Json one_short = release;
  one_short["size"] = release["size"].get<std::uint64_t>() + 1;  // the file is one byte shorter
  EXPECT_EQ(validation_message([&] { extract(one_short); }), "安装包校验失败");
  Json other_digest = release;
  // A digest of the right length that does not match the archive.
  other_digest["sha256"] = std::string(64, '0');
  EXPECT_EQ(validation_message([&] { extract(other_digest); }), "安装包校验失败");

  // Not even a ZIP file: the identity check still comes first.
  write_file(archive(), "not a zip at all");
  EXPECT_EQ(validation_message([&] { extract(release); }), "安装包校验失败");
  // None of the three refusals writes into the stage.
  EXPECT_TRUE(stage_empty());
}

// Refusals of the first pass, each on the otherwise good release; none writes anything.
TEST_F(ReleaseTest, Extract_RefusesLayoutBeforeWriting) {
  struct Case {
    const char* what;
    std::vector<Item> extra;
    std::string message;
  };
  // The cases cover names that climb out of the root or are unsafe on Windows, entries outside the
  // version root, and non-regular file types given in the mode's high 16 bits. They also cover a
  // root that is a file, paths that collide after full case folding (ß against SS) or as both
  // directory and file, and program files of another name or inside a data folder.
  const std::vector<Case> cases = {
      {"parent component", {raw(kRoot + "_internal/../../x")}, "更新包路径不安全"},
      {"climbs out", {raw("../x")}, "更新包路径不安全"},
      {"backslashes climb out", {raw(kRoot + "_internal\\..\\..\\evil.dll")}, "更新包路径不安全"},
      {"absolute", {raw("/etc/passwd")}, "更新包路径不安全"},
      {"drive letter", {raw("C:/Windows/evil.dll")}, "更新包路径不安全"},
      {"drive-relative", {raw(kRoot + "_internal/C:evil.dll")}, "更新包路径不安全"},
      {"device name", {raw(kRoot + "_internal/con.txt")}, "更新包路径不安全"},
      {"device name aux", {raw(kRoot + "_internal/AUX")}, "更新包路径不安全"},
      {"trailing dot", {raw(kRoot + "_internal/a.")}, "更新包路径不安全"},
      {"stream name", {raw(kRoot + "_internal/a.dll:stream")}, "更新包路径不安全"},
      {"readme beside the root", {raw("readme.txt")}, "更新包版本目录不匹配"},
      {"another version's root", {raw("栗栗助手2.02.3-联网版/_internal/x")}, "更新包版本目录不匹配"},
      {"symbolic link", {raw(kRoot + "_internal/link", 0xA1FFu << 16)}, "更新包含特殊文件"},
      {"fifo", {raw(kRoot + "_internal/fifo", 0x11A4u << 16)}, "更新包含特殊文件"},
      {"root as a file", {raw("栗栗助手2.02.4-联网版")}, "无效的更新包根目录"},
      {"case-folded twin", {file("_internal/A.dll"), file("_internal/a.dll")}, "更新包含重复路径"},
      {"full case folding", {file("_internal/straße"), file("_internal/STRASSE")}, "更新包含重复路径"},
      {"directory and file", {directory(kRoot + "_internal/x/"), file("_internal/x")}, "更新包含重复路径"},
      {"a data folder", {file("data/settings.json")}, "更新包包含非程序文件"},
      {"fixed program name", {file("栗栗助手.exe")}, "更新包包含非程序文件"},
      {"another version's program", {file("栗栗助手2.02.3.exe")}, "更新包包含非程序文件"},
  };
  for (const auto& c : cases) {
    // Each case adds its entries to an otherwise good release, so only the added entries can cause
    // the refusal.
    std::vector<Item> items = good_release();
    items.insert(items.end(), c.extra.begin(), c.extra.end());
    // A later well-formed file proves that nothing at all was written, not just nothing after.
    items.push_back(file("_internal/late.txt"));
    Json release = pack(items);
    EXPECT_EQ(validation_message([&] { extract(release); }), c.message) << c.what;
    EXPECT_TRUE(stage_empty()) << c.what;
  }
}

TEST_F(ReleaseTest, Extract_EntryLimit) {
  // Exactly 20000 entries pass the limit (and fail later, on a name, before writing); 20001 fail.
  for (std::size_t count : {20000u, 20001u}) {
    std::vector<Item> items = good_release();
    while (items.size() < count - 1) items.push_back(directory(kRoot + "_internal/d" + std::to_string(items.size()) + "/"));
    items.push_back(raw("../x"));
    Json release = pack(items);
    EXPECT_EQ(validation_message([&] { extract(release); }), count == 20000 ? "更新包路径不安全" : "更新包展开大小异常");
    EXPECT_TRUE(stage_empty());
  }
}

TEST_F(ReleaseTest, Extract_SizeAndSpaceLimits) {
  const std::uint64_t limit = MAX_EXPANDED_BYTES;
  struct Case {
    std::uint64_t declared;  // total declared by two big entries besides the good release
    std::int64_t free_delta;  // against exactly the required space
    std::string message;
  };
  // The good release's declared content bytes; directories add nothing.
  std::uint64_t good_total = 0;
  for (const auto& item : good_release()) good_total += item.data.size();
  const std::vector<Case> cases = {
      {limit - good_total, 0, "更新包路径不安全"},      // exactly 2 GiB in total passes
      {limit - good_total + 1, 0, "更新包展开大小异常"},  // one byte more fails
      {1000, 0, "更新包路径不安全"},                      // exactly enough space passes
      {1000, -1, "磁盘空间不足，原程序未改变"},           // one byte less fails
  };
  for (const auto& c : cases) {
    std::vector<Item> items = good_release();
    Item a = file("_internal/big-a.bin"), b = file("_internal/big-b.bin");
    // Splits the declared total across two entries whose halves always add back to c.declared; for
    // example, 1001 gives 500 and 501.
    a.entry.declared_size = c.declared / 2;
    b.entry.declared_size = c.declared - c.declared / 2;
    items.push_back(a);
    items.push_back(b);
    // The unsafe name comes last with no data, so getting past the size and space checks shows up
    // as the path refusal, and nothing is written.
    items.push_back(raw("../x"));
    items.back().data.clear();  // declares nothing
    Json release = pack(items);
    const std::uint64_t total = good_total + c.declared;
    // Expected demand is twice the expanded total plus SPACE_RESERVE. For example, declared 1000
    // needs 2 * (good_total + 1000) + SPACE_RESERVE, and offering one byte less must fail.
    const std::uint64_t required = 2 * total + SPACE_RESERVE;
    std::uint64_t offered = c.free_delta < 0 ? required - 1 : required;
    // offered is captured by reference, but the hook is replaced on each iteration, so it reads
    // the current case's value. It also insists that the queried path is the stage.
    options_.free_space = [&](const std::filesystem::path& path) {
      EXPECT_TRUE(same_path(path, stage()));
      return offered;
    };
    EXPECT_EQ(validation_message([&] { extract(release); }), c.message) << c.declared << " " << c.free_delta;
    EXPECT_TRUE(stage_empty());
  }
}

TEST_F(ReleaseTest, Extract_MissingRequiredFileAfterFullExtraction) {
  for (const std::string& missing : {std::string("_internal/assets/release-public.hex"), std::string("栗栗助手2.02.4.exe"),
                                     std::string("_internal/kivo-updater.exe")}) {
    TempDir fresh;
    std::vector<Item> items;
    for (auto& item : good_release())
      if (item.entry.name != kRoot + missing) items.push_back(item);
    Json release = pack(items);
    std::filesystem::path target = fresh / "new";
    std::filesystem::create_directories(target);
    // Required files are checked only after all the others are written, so zlib.txt is present in
    // the target despite the refusal.
    EXPECT_EQ(validation_message([&] { extract_release(archive(), release, target); }), "新版缺少必要运行文件") << missing;
    EXPECT_EQ(read_file(target / u8path("第三方许可/zlib.txt")), "data:第三方许可/zlib.txt") << missing;
  }
}

// The reader's own errors fail the second pass and leave what was written in place.
TEST_F(ReleaseTest, Extract_HostileDataFailsWithReaderError) {
  struct Case {
    const char* what;
    std::function<void(ZipWriteEntry&)> change;
  };
  const std::vector<Case> cases = {
      {"bad CRC", [](ZipWriteEntry& e) { e.crc32 = 7; }},
      {"local header names another file", [](ZipWriteEntry& e) { e.local_name = kRoot + "_internal/evil.dll"; }},
      {"bomb declared small", [](ZipWriteEntry& e) { e.declared_size = 4; }},
      {"encrypted", [](ZipWriteEntry& e) { e.extra_flags = 1; }},
  };
  for (const auto& c : cases) {
    TempDir fresh;
    std::vector<Item> items = good_release();
    // The hostile entry comes last and is large, so the files before it are written before the
    // reader fails on it.
    Item hostile = file("_internal/hostile.bin", std::string(100000, 'b'));
    c.change(hostile.entry);
    items.push_back(hostile);
    Json release = pack(items);
    std::filesystem::path target = fresh / "new";
    std::filesystem::create_directories(target);
    EXPECT_THROW(extract_release(archive(), release, target), ZipError) << c.what;
    // A reader error does not remove files already written.
    EXPECT_TRUE(platform::status_nofollow(target / "_internal/kivo-updater.exe").is_regular) << c.what;
  }
}

TEST_F(ReleaseTest, Extract_ExistingTargetFileIsAnOsError) {
  Json release = pack(good_release());
  // Extraction does not overwrite an existing file: it fails with an OsError, and the file keeps
  // its content.
  write_file(stage() / "_internal/kivo-updater.exe", "already here");
  EXPECT_THROW(extract(release), OsError);
  EXPECT_EQ(read_file(stage() / "_internal/kivo-updater.exe"), "already here");
}

// The archive is checked and extracted through one handle that no writer can use meanwhile, and
// the manifest holds the digests of the bytes that were written, not of what the stage holds later.
TEST_F(ReleaseTest, Extract_ArchiveHeldAgainstWritersAndDigestsFromWrittenBytes) {
  Json release = pack(good_release());
  bool looked = false;
  // free_space runs during extraction while the archive is held open, so it serves as the point to
  // inspect that handle.
  options_.free_space = [&](const std::filesystem::path&) -> std::uint64_t {
    looked = true;
#ifdef _WIN32
    // A writer that shares everything is still refused while extraction holds the archive.
    HANDLE writer = ::CreateFileW(archive().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD code = ::GetLastError();
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
#else
    // One descriptor holds the archive, and no child process inherits it.
    int held = 0;
    // Counts this process's descriptors that resolve to the archive path.
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      auto target = std::filesystem::read_symlink(fd.path(), error);
      if (error || target != archive()) continue;
      ++held;
      int flags = ::fcntl(std::stoi(fd.path().filename().string()), F_GETFD);
      // FD_CLOEXEC makes the descriptor close on exec, so a child process started later does not
      // get it.
      EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd.path();
    }
    EXPECT_EQ(held, 1);
#endif
    // No space limit, so extraction runs to the end.
    return UINT64_MAX;
  };
#ifndef _WIN32
  // Someone with write access to the stage replaces each file as soon as the next one is begun.
  std::vector<std::filesystem::path> written;
  // On each new file, overwrites the previously created one, which is complete by then.
  platform::set_fs_recorder([&](const platform::FsChange& change) {
    if (change.kind != platform::FsChange::Kind::kCreate) return;
    if (!written.empty()) std::ofstream(written.back(), std::ios::binary | std::ios::trunc) << "substituted";
    written.push_back(change.path);
  });
  struct StopRecording {
    // Clears the recorder even when an ASSERT leaves the test early.
    ~StopRecording() { platform::set_fs_recorder({}); }
  } stop;
#endif
  Json manifest = extract(release);
  EXPECT_TRUE(looked);
  // This is the digest of the bytes extraction wrote, even though the file on disk was
  // substituted.
  EXPECT_EQ(manifest["_internal/kivo-updater.exe"], to_hex_sha256("updater:_internal/kivo-updater.exe"));
#ifndef _WIN32
  platform::set_fs_recorder({});
  // At least three files were created, so the first one was substituted while extraction
  // continued.
  ASSERT_GT(written.size(), 2u);
  EXPECT_EQ(read_file(written.front()), "substituted");
  // verify_stage reads the disk, so it sees the substitution.
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "待安装文件校验失败");
#endif
}

TEST_F(ReleaseTest, VerifyStage_CatchesEveryDifference) {
  Json manifest = extract(pack(good_release()));
  verify_stage(stage(), manifest);

  // A file the manifest does not list changes the listing, even a hidden temporary file.
  write_file(stage() / ".leftover.tmp", "x");
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "待安装文件清单变化");
  std::filesystem::remove(stage() / ".leftover.tmp");

  // Files below directories count as well, including inside a directory that was empty.
  write_file(stage() / "_internal/empty/deep/file.txt", "x");
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "待安装文件清单变化");
  std::filesystem::remove_all(stage() / "_internal/empty/deep");

  std::filesystem::create_directories(stage() / "_internal/new-empty-dir");
  verify_stage(stage(), manifest);  // directories are not compared

  std::string original = read_file(stage() / "_internal/kivo-updater.exe");
  std::string changed = original;
  // Flipping one bit keeps the listing the same but changes the digest.
  changed[0] = static_cast<char>(changed[0] ^ 1);
  write_file(stage() / "_internal/kivo-updater.exe", changed);
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "待安装文件校验失败");
  write_file(stage() / "_internal/kivo-updater.exe", original);

  // A missing file changes the listing rather than failing a digest.
  std::filesystem::remove(stage() / u8path("先看这里.txt"));
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "待安装文件清单变化");
}

TEST_F(ReleaseTest, Links_RefusedForArchiveStageAndInsideStage) {
  if (!kivo::testing::can_create_symlinks(dir_.path())) GTEST_SKIP() << "no symbolic links here";
  Json release = pack(good_release());
  // The stage reached through a link is refused, and so is the archive; neither refusal writes to
  // the real stage.
  std::filesystem::create_directory_symlink(stage(), dir_ / "stage-link");
  EXPECT_EQ(validation_message([&] { extract_release(archive(), release, dir_ / "stage-link", options_); }),
            "更新目录不能是链接或重定向目录");
  std::filesystem::create_symlink(archive(), dir_ / "archive-link.zip");
  EXPECT_EQ(validation_message([&] { extract_release(dir_ / "archive-link.zip", release, stage(), options_); }),
            "更新目录不能是链接或重定向目录");
  EXPECT_TRUE(stage_empty());

  Json manifest = extract(release);
  // A directory link inside the stage that points outside it is refused by verify_stage.
  std::filesystem::create_directory_symlink(dir_.path(), stage() / "_internal/empty/out");
  EXPECT_EQ(validation_message([&] { verify_stage(stage(), manifest); }), "更新目录不能是链接或重定向目录");
}

}  // namespace
}  // namespace kivo::update_install
