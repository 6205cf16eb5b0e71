// A ZIP archive reader of our own over zlib.
//
// Extraction needs full control over what an archive may contain, so this reader exposes every
// central-directory entry exactly as recorded (names decoded, sizes and attributes raw) and leaves
// every policy decision to its caller. What it does enforce is the integrity of what it reads:
// an entry yields exactly its declared number of bytes with the recorded CRC-32, and the local
// header in front of the data must name the same file as the central directory. Stored and
// deflated entries are read; encrypted entries and other methods are refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "platform/fs.h"

namespace kivo::update_install {

// A damaged, unsupported or unreadable ZIP structure; OS read failures stay OsError.
class ZipError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "BadZipFile"; }
};

// An archive that declares more entries than its reader accepts.
class ZipEntryLimit : public ZipError {
 public:
  using ZipError::ZipError;
};

// Random-access bytes of an archive.
class ZipSource {
 public:
  virtual ~ZipSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `buffer` with `length` bytes from `offset`; raises ZipError when the archive ends first.
  virtual void read_at(std::uint64_t offset, void* buffer, std::size_t length) = 0;
};

// The file at `path`, opened so that nothing can write it while it is read; raises OsError when it
// cannot be opened or read.
std::unique_ptr<ZipSource> file_source(const std::filesystem::path& path);
// An archive the caller has already opened (and perhaps checked through the same handle).
std::unique_ptr<ZipSource> file_source(platform::File file);
// Bytes that the caller keeps alive for the source's lifetime (fuzzing, tests).
std::unique_ptr<ZipSource> memory_source(std::string_view bytes);

struct ZipEntry {
  // Decoded name: UTF-8 when general-purpose bit 11 is set, otherwise code page 437; cut at the
  // first zero byte; backslashes read as "/".
  std::string name;
  std::string raw_name;  // the stored bytes, for the local-header comparison
  std::uint16_t creator = 0;  // "version made by"
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t external_attributes = 0;

  bool is_directory() const { return !name.empty() && name.back() == '/'; }
  // The Unix mode recorded in the upper half of the external attributes (0 when none).
  std::uint32_t unix_mode() const { return external_attributes >> 16; }
  // The Unix file-type bits of that mode (mask S_IFMT).
  std::uint32_t file_type() const { return unix_mode() & 0xF000; }
};

class ZipReader {
 public:
  static constexpr std::size_t kChunk = 262144;

  // Reads the end of the central directory (with the ZIP64 records) and every central-directory
  // entry in order. Raises ZipError for anything that is not a readable single-volume archive and
  // ZipEntryLimit, before any entry is read, when the declared count exceeds `max_entries`.
  explicit ZipReader(std::unique_ptr<ZipSource> source, std::uint64_t max_entries = UINT64_MAX);
  static ZipReader open(const std::filesystem::path& path, std::uint64_t max_entries = UINT64_MAX) {
    return ZipReader(file_source(path), max_entries);
  }

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Streams the entry's uncompressed bytes to `sink` in pieces of at most kChunk bytes, as they
  // are produced. ZipError is raised as soon as the entry runs past its declared size, and after
  // the last piece when its size or CRC-32 is wrong, so on an error the caller must treat what it
  // has received as void. Encrypted entries and methods other than stored and deflate are refused
  // before any byte is delivered.
  void read(const ZipEntry& entry, const std::function<void(const char* data, std::size_t size)>& sink);

 private:
  std::uint64_t data_offset(const ZipEntry& entry);
  void read_stored(const ZipEntry& entry, std::uint64_t offset, const std::function<void(const char*, std::size_t)>& sink);
  void read_deflated(const ZipEntry& entry, std::uint64_t offset,
                     const std::function<void(const char*, std::size_t)>& sink);

  std::unique_ptr<ZipSource> source_;
  std::vector<ZipEntry> entries_;
  std::vector<unsigned char> in_;
  std::vector<unsigned char> out_;
};

namespace detail {
// A stored entry name as text: UTF-8 (validated) or code page 437, cut at the first zero byte,
// backslashes turned into "/". Raises ZipError for invalid UTF-8.
std::string decode_entry_name(std::string_view raw, bool utf8);
}  // namespace detail

}  // namespace kivo::update_install
