/*
 * Tests ZipReader on archives that ZipWriter builds in memory and that are read through
 * memory_source. Constructing a reader lists the entries. Construction already refuses input that
 * is no archive, an invalid UTF-8 name, or a declared entry count over the given limit. read then
 * streams one entry's contents to a callback in pieces and refuses damaged data only at that
 * point, so the tests check listing and reading separately. Entries can be read more than once and
 * in any order.
 */
#include "core/update_install/zip_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tools/kivo/zip_writer.h"

namespace kivo::update_install {
namespace {

using tools::ZipWriteEntry;
using tools::ZipWriter;

std::string random_bytes(std::size_t size, unsigned seed) {
  // A seeded generator gives the same bytes on every run, and random bytes barely compress.
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Joins the pieces that read hands to the callback; if asked, it also records the largest piece.
std::string read_all(ZipReader& reader, const ZipEntry& entry, std::size_t* largest_piece = nullptr) {
  std::string out;
  reader.read(entry, [&](const char* data, std::size_t size) {
    if (largest_piece) *largest_piece = std::max(*largest_piece, size);
    out.append(data, size);
  });
  return out;
}

struct ZipItem {
  ZipWriteEntry entry;
  std::string data;
};

std::string archive_of(const std::vector<ZipItem>& items, bool zip64 = false) {
  std::string bytes;
  ZipWriter writer(bytes);
  for (const auto& item : items) writer.add(item.entry, item.data);
  writer.finish(zip64);
  return bytes;
}

// Method 8 is deflate and 0 stores; entries default to a regular file with mode 0755.
ZipWriteEntry named(std::string name, std::uint16_t method = 8) {
  ZipWriteEntry e;
  e.name = std::move(name);
  e.method = method;
  e.external_attributes = tools::unix_file_attributes(0755);
  return e;
}

// The declared count is refused before any entry is read: here the directory it points to is
// not even a central directory, so building entries first would end in "damaged" instead.
TEST(ZipReaderLimit, DeclaredCountIsTestedBeforeAnyEntryIsRead) {
  // The 1000000-byte stored entry makes the archive longer than the 920046 bytes the forged
  // directory will claim.
  std::string bytes = archive_of({{named("a", 0), std::string(1000000, 'x')}});
  // With no archive comment, the end-of-central-directory record is the last 22 bytes.
  const std::size_t end = bytes.size() - 22;
  // Writes value little-endian over width bytes.
  auto put = [&](std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  const std::uint32_t declared = 20001;
  // Offsets 8 and 10 hold the entry counts on this disk and in total, 12 the directory size and 16
  // its offset. 20001 entries at the 46-byte minimum make 920046 bytes at offset 0, where the
  // local header sits.
  put(end + 8, declared, 2);
  put(end + 10, declared, 2);
  put(end + 12, declared * 46, 4);
  put(end + 16, 0, 4);
  // With a limit of 20000 the count alone is refused. With a limit of 20001 the reader goes on and
  // fails on the damage.
  EXPECT_THROW(ZipReader(memory_source(bytes), 20000), ZipEntryLimit);
  EXPECT_THROW(ZipReader(memory_source(bytes), declared), ZipError);
}

class ZipRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(ZipRoundTrip, Read_EntriesInOrderWithContentsAndAttributes) {
  // 1300000 bytes, larger than one chunk, so reading takes several pieces.
  const std::string big = random_bytes(600000, 1) + std::string(700000, 'x');
  // This name is flagged as not UTF-8 below. The expected name shows it converted and its
  // backslash turned into a slash.
  ZipWriteEntry cp437 = named(std::string("dir\\caf\x82\x80.txt", 13), 0);
  cp437.utf8 = false;
  // A name with an embedded NUL; the reader keeps only the part before it.
  ZipWriteEntry cut = named(std::string("short\0../../evil", 16));
  ZipWriteEntry directory = named("root/empty/", 0);
  directory.external_attributes = tools::unix_directory_attributes();
  std::string bytes = archive_of({{named("root/栗栗助手.exe"), big},
                                  {named("root/stored.bin", 0), "stored"},
                                  {named("root/empty.txt"), ""},
                                  {cp437, "cp"},
                                  {cut, "cut"},
                                  {directory, ""}},
                                 GetParam());
  ZipReader reader(memory_source(bytes));
  const auto& entries = reader.entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].name, "root/栗栗助手.exe");
  EXPECT_EQ(entries[1].name, "root/stored.bin");
  EXPECT_EQ(entries[3].name, "dir/caféÇ.txt");
  EXPECT_EQ(entries[4].name, "short");
  EXPECT_TRUE(entries[5].is_directory());
  // file_type is the file-type bits of the Unix mode: 0x4000 for a directory, 0x8000 for a regular
  // file.
  EXPECT_EQ(entries[5].file_type(), 0x4000u);
  EXPECT_EQ(entries[0].file_type(), 0x8000u);
  EXPECT_EQ(entries[0].unix_mode() & 0777, 0755u);
  EXPECT_EQ(entries[0].uncompressed_size, big.size());

  std::size_t largest = 0;
  EXPECT_EQ(read_all(reader, entries[0], &largest), big);
  EXPECT_LE(largest, ZipReader::kChunk);
  EXPECT_EQ(read_all(reader, entries[1]), "stored");
  EXPECT_EQ(read_all(reader, entries[2]), "");
  EXPECT_EQ(read_all(reader, entries[3]), "cp");
  EXPECT_EQ(read_all(reader, entries[4]), "cut");
  // Entries can be read again and out of order.
  EXPECT_EQ(read_all(reader, entries[1]), "stored");
}

INSTANTIATE_TEST_SUITE_P(Classic, ZipRoundTrip, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Zip64, ZipRoundTrip, ::testing::Values(true));

TEST(ZipReader, Open_RefusesWhatIsNoArchive) {
  const std::string good = archive_of({{named("a.txt"), "abc"}});
  // Empty input, a bare signature, random bytes, a cut end record and an archive with its central
  // directory removed all fail on construction. Bytes after the end record are accepted.
  for (const std::string& bytes : {std::string(), std::string("PK"), random_bytes(5000, 2),
                                   good.substr(0, good.size() - 10),  // end record cut
                                   good.substr(0, 40) + good.substr(good.size() - 22)}) {  // directory gone
    EXPECT_THROW(ZipReader(memory_source(bytes)), ZipError) << bytes.size();
  }
  EXPECT_NO_THROW(ZipReader(memory_source(good + std::string("trailing comment-less garbage"))).entries());
}

TEST(ZipReader, Open_RefusesInvalidUtf8Name) {
  std::string bytes = archive_of({{named("bad\xff.txt"), "x"}});
  EXPECT_THROW(ZipReader(memory_source(bytes)), ZipError);
}

// Damaged or hostile entries: listed fine, refused when read.
TEST(ZipReader, Read_RefusesDamagedEntries) {
  struct Case {
    const char* what;
    ZipWriteEntry entry;
    std::string data;
  };
  const std::string text(300000, 'z');
  std::vector<Case> cases;
  // Each case is one 300000-byte entry with a single field forged over the writer's defaults.
  auto add = [&](const char* what, auto change, std::uint16_t method = 8) {
    ZipWriteEntry e = named("root/file.bin", method);
    change(e);
    cases.push_back({what, e, text});
  };
  add("bad CRC", [](ZipWriteEntry& e) { e.crc32 = 12345; });
  add("bad CRC stored", [](ZipWriteEntry& e) { e.crc32 = 12345; }, 0);
  add("local header names another file", [](ZipWriteEntry& e) { e.local_name = "root/other.bin"; });
  add("bomb declared small", [](ZipWriteEntry& e) { e.declared_size = 1000; });
  add("declared larger", [](ZipWriteEntry& e) { e.declared_size = 400000; });
  add("stored sizes differ", [](ZipWriteEntry& e) { e.declared_size = 10; }, 0);
  add("encrypted", [](ZipWriteEntry& e) { e.extra_flags = 1; });
  // Sets flag bits 0 and 6, which mark the entry as encrypted with strong encryption.
  add("strong encryption", [](ZipWriteEntry& e) { e.extra_flags = 0x41; });
  // Method 12 is bzip2, which the reader refuses.
  add("bzip2", [](ZipWriteEntry&) {}, 12);
  for (const auto& c : cases) {
    const std::string bytes = archive_of({{c.entry, c.data}});
    ZipReader reader(memory_source(bytes));
    ASSERT_EQ(reader.entries().size(), 1u) << c.what;
    EXPECT_THROW(read_all(reader, reader.entries()[0]), ZipError) << c.what;
  }
}

TEST(ZipReader, Read_RefusesCorruptOrTruncatedDeflateData) {
  const std::string data = random_bytes(1000, 3) + std::string(100000, 'q');
  std::string bytes = archive_of({{named("a"), data}});
  // The data starts after the 30-byte local header and the 1-byte name.
  std::string corrupt = bytes;
  // Bytes 40 to 79 lie inside the deflate data, which begins at byte 31.
  for (std::size_t i = 40; i < 80; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
  ZipReader damaged(memory_source(corrupt));
  EXPECT_THROW(read_all(damaged, damaged.entries()[0]), ZipError);

  // A compressed size that ends the stream early.
  ZipReader fine(memory_source(bytes));
  ZipEntry shortened = fine.entries()[0];
  // read accepts a modified copy of an entry, so a forged compressed size can be tested. A size of
  // 20 bytes ends the stream early, and the archive's whole length reaches past the end of the
  // bytes.
  shortened.compressed_size = 20;
  EXPECT_THROW(read_all(fine, shortened), ZipError);
  ZipEntry outside = fine.entries()[0];
  outside.compressed_size = bytes.size();
  EXPECT_THROW(read_all(fine, outside), ZipError);
}

}  // namespace
}  // namespace kivo::update_install
